// The Upgrade request byte for byte, and which answers open the WebSocket.
#include <gtest/gtest.h>

#include <string>

#include "io/ws_handshake.h"

namespace {

using namespace mqtt::ws;

// The protocol's own example of a key and the accept that answers it.
const std::string kKey = "dGhlIHNhbXBsZSBub25jZQ==";
// 28 characters: the base64 of a 20-byte SHA-1 digest, the last one padding.
const std::string kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

TEST(Handshake, RequestAsksForTheMqttSubprotocol) {
    // The whole text is compared, so the order of the header lines, their spacing and the closing
    // empty line are all fixed here.
    EXPECT_EQ(upgrade_request("broker.example", "8080", "/mqtt", kKey),
              "GET /mqtt HTTP/1.1\r\n"
              "Host: broker.example:8080\r\n"
              "Upgrade: websocket\r\n"
              "Connection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
              "Sec-WebSocket-Version: 13\r\n"
              "Sec-WebSocket-Protocol: mqtt\r\n\r\n");
    // An IPv6 address goes into Host in brackets, because its own colons would run into the one
    // before the port: ::1 and 443 give [::1]:443. The line breaks on both sides of the searched
    // text keep a longer value from matching.
    EXPECT_NE(upgrade_request("::1", "443", "/", kKey).find("\r\nHost: [::1]:443\r\n"), std::string::npos);
}

TEST(Handshake, KeysAndTheirAccept) {
    EXPECT_EQ(accept_for(kKey), kAccept);
    // Two keys made in a row must differ, so a constant key of the right length would still fail.
    std::string a = make_key(), b = make_key();
    EXPECT_EQ(a.size(), 24u);  // 16 bytes in base64
    EXPECT_NE(a, b);
}

TEST(Handshake, HeadEndsAtTheEmptyLine) {
    // Header lines alone do not finish a head: 0 says that the empty line has not come yet.
    EXPECT_EQ(response_head_size("HTTP/1.1 101 OK\r\nA: b\r\n"), 0u);
    // 15 bytes of status line and two line ends of 2 bytes make 19. The byte 0x82 already belongs
    // to what follows the head and is not counted.
    EXPECT_EQ(response_head_size("HTTP/1.1 101 OK\r\n\r\n\x82\x00"), 19u);
}

// Header lines without a status line or the closing empty line, so that a case can set its own
// status before them and add a header after them. It is built from kAccept and must stay below it,
// since the globals of one file are initialised in order.
const std::string kGood = "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + kAccept +
                          "\r\nSec-WebSocket-Protocol: mqtt\r\n";

struct AnswerCase {
    const char* name;
    std::string head;
    bool accepted;
};

TEST(Handshake, WhichAnswersOpenTheWebSocket) {
    // A status is compared whole, so 1010 does not pass for 101. A repeated header is not settled
    // by its first line: a second accept or subprotocol that differs refuses the answer. Naming no
    // subprotocol at all is accepted.
    const AnswerCase cases[] = {
        {"as asked", "HTTP/1.1 101 Switching Protocols\r\n" + kGood + "\r\n", true},
        {"no reason phrase", "HTTP/1.1 101\r\n" + kGood + "\r\n", true},
        {"names in any case, lists, blanks",
         "HTTP/1.1 101 Switching Protocols\r\nupgrade:WebSocket\r\nCONNECTION: keep-alive, upgrade\r\n"
         "sec-websocket-accept:  " + kAccept + " \r\nServer: x\r\n\r\n",
         true},
        {"no subprotocol named", "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                 "Sec-WebSocket-Accept: " + kAccept + "\r\n\r\n",
         true},
        {"not found", "HTTP/1.1 404 Not Found\r\n" + kGood + "\r\n", false},
        {"status 1010", "HTTP/1.1 1010 OK\r\n" + kGood + "\r\n", false},
        {"HTTP/1.0", "HTTP/1.0 101 OK\r\n" + kGood + "\r\n", false},
        {"wrong accept", "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n",
         false},
        {"second accept differs", "HTTP/1.1 101 OK\r\n" + kGood + "Sec-WebSocket-Accept: x\r\n\r\n", false},
        {"no accept", "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", false},
        {"no upgrade", "HTTP/1.1 101 OK\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + kAccept + "\r\n\r\n",
         false},
        {"upgrade to another protocol", "HTTP/1.1 101 OK\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n"
                                        "Sec-WebSocket-Accept: " + kAccept + "\r\n\r\n",
         false},
        {"no connection upgrade", "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: close\r\n"
                                  "Sec-WebSocket-Accept: " + kAccept + "\r\n\r\n",
         false},
        {"other subprotocol", "HTTP/1.1 101 OK\r\n" + kGood + "Sec-WebSocket-Protocol: mqttv3.1\r\n\r\n", false},
        {"extension not offered", "HTTP/1.1 101 OK\r\n" + kGood + "Sec-WebSocket-Extensions: permessage-deflate\r\n\r\n",
         false},
        {"line without a colon", "HTTP/1.1 101 OK\r\n" + kGood + "garbage\r\n\r\n", false},
        {"no empty line", "HTTP/1.1 101 OK\r\n" + kGood, false},
    };
    for (const AnswerCase& c : cases) EXPECT_EQ(response_accepts(c.head, kAccept), c.accepted) << c.name;
    EXPECT_FALSE(response_accepts("HTTP/1.1 101 OK\r\n" + kGood + "\r\n", "")) << "no accept to compare with";
}

// What a refused answer is told as: its status line, which reaches a
// terminal, shown with visible ASCII only and at most 80 bytes of it.
TEST(Handshake, RefusedAnswersAreToldByTheirStatusLine) {
    // A status of 0 stands for a status line that could not be read as HTTP.
    struct Case {
        std::string head;
        int status;
        std::string text;
    };
    const std::string upgrade = "the server answered the WebSocket upgrade with ";
    // The escape byte becomes one question mark while the printable [2J after it stays. In the
    // long case the 80 bytes count from the status code: "500 " takes 4 and leaves 76 for the x's.
    // A 101 that fails on its headers gets a text of its own, as its status line would explain
    // nothing.
    const Case cases[] = {
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 404, upgrade + "404 Not Found"},
        {"HTTP/1.0 403\r\n\r\n", 403, upgrade + "403"},
        {"HTTP/1.1 400 Bad\x1b[2JRequest\r\n\r\n", 400, upgrade + "400 Bad?[2JRequest"},
        {"HTTP/1.1 500 " + std::string(200, 'x') + "\r\n\r\n", 500, upgrade + "500 " + std::string(76, 'x')},
        {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", 101,
         "the server's WebSocket upgrade is not one for MQTT"},
        {"SSH-2.0-OpenSSH_9.2\r\n\r\n", 0, "the server's answer to the WebSocket upgrade is not HTTP"},
        {"HTTP/1.1 4x4 Nope\r\n\r\n", 0, "the server's answer to the WebSocket upgrade is not HTTP"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(response_status(c.head), c.status) << c.head;
        EXPECT_EQ(refusal_text(c.head), c.text) << c.head;
    }
}

}  // namespace
