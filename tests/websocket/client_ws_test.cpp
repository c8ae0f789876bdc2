// The client over ws:// against a scripted WebSocket server: the Upgrade
// request, masked frames out, packets split over frames and joined in
// them, pings, a close, frames that break the rules and handshakes that go
// wrong. Each ends with its own status, within the connect time-out.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>

#include "client_helpers.h"
#include "fake_ws_server.h"

namespace ws_test {
namespace {

using client_test::Client;
using client_test::connack;
using client_test::connect_packet;
using client_test::publish_packet;
using test_support::hex;

// Connects in the background; the test plays the server meanwhile.
std::future<int> connect_async(Client& client) {
    return std::async(std::launch::async, [&] { return client.connect(); });
}

TEST(WsClient, UpgradeRequestThenMaskedBinaryFrames) {
    FakeWsServer server;
    Client client(server.uri("/mqtt/x?token=1"), "ws1");
    client.options.keepalive_interval = 30;
    auto connected = connect_async(client);
    std::string request = server.accept_upgrade();
    EXPECT_EQ(request.substr(0, request.find("\r\n")), "GET /mqtt/x?token=1 HTTP/1.1");
    EXPECT_NE(request.find("\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"), std::string::npos);
    EXPECT_NE(request.find("\r\nSec-WebSocket-Protocol: mqtt\r\n"), std::string::npos);
    ASSERT_TRUE(server.switch_protocols());
    auto frame = server.read_frame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->first, 0x82);
    EXPECT_TRUE(frame->masked);
    EXPECT_EQ(hex(frame->payload), hex(connect_packet("ws1", 30, true)));
    ASSERT_TRUE(server.send(server_frame(0x82, connack(0))));
    ASSERT_EQ(connected.get(), MQTT_OK);

    // A message larger than a frame goes in several, each with its own mask.
    const std::string payload(200000, 'p');
    ASSERT_EQ(client.publish("big", payload, 0), MQTT_OK);
    std::string stream;
    std::set<std::string> masks;
    const std::string expected = publish_packet(0x30, "big", 0, payload);
    while (stream.size() < expected.size()) {
        auto part = server.read_frame();
        ASSERT_TRUE(part);
        ASSERT_EQ(part->first, 0x82);
        ASSERT_TRUE(part->masked);
        masks.insert(part->mask);
        stream += part->payload;
    }
    EXPECT_EQ(stream, expected);
    EXPECT_GE(masks.size(), 3u);
}

TEST(WsClient, PacketsSplitOverFramesAndJoinedInThem) {
    FakeWsServer server;
    Client client(server.uri());
    auto connected = connect_async(client);
    ASSERT_TRUE(server.accept_upgrade().size());
    // The CONNACK comes with the answer's head, in a fragmented message
    // with a ping in the middle of it.
    std::string ack = connack(0);
    ASSERT_TRUE(server.switch_protocols(server_frame(0x02, ack.substr(0, 1)) + server_frame(0x89, "beat") +
                                        server_frame(0x00, ack.substr(1, 1)) + server_frame(0x80, ack.substr(2))));
    // The ping is answered as soon as it is read, before the CONNECT goes.
    auto pong = server.read_frame();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->first, 0x8a);
    EXPECT_TRUE(pong->masked);
    EXPECT_EQ(pong->payload, "beat");
    EXPECT_FALSE(server.read_packet().empty());
    ASSERT_EQ(connected.get(), MQTT_OK);

    // Three packets in two frames, the middle one cut between them, and one
    // packet byte by byte.
    std::string joined = publish_packet(0x30, "t", 0, "one") + publish_packet(0x30, "t", 0, "two") +
                         publish_packet(0x30, "t", 0, "three");
    size_t cut = joined.size() / 2;
    ASSERT_TRUE(server.send(server_frame(0x82, joined.substr(0, cut)) + server_frame(0x82, joined.substr(cut))));
    std::string single = publish_packet(0x30, "t", 0, "four");
    std::string bytewise;
    for (char c : single) bytewise += server_frame(0x82, std::string(1, c));
    ASSERT_TRUE(server.send(bytewise));
    for (const char* expected : {"one", "two", "three", "four"}) {
        auto r = client.receive(Millis(5000));
        ASSERT_EQ(r.rc, MQTT_OK);
        ASSERT_TRUE(r.arrived) << expected;
        EXPECT_EQ(r.payload, expected);
    }
}

struct Ending {
    const char* name;
    std::string frames;   // what the server sends instead of the CONNACK
    int status;
    int close_code;       // of the close frame the client answers with
};

void PrintTo(const Ending& e, std::ostream* os) { *os << e.name; }

class WsEnding : public ::testing::TestWithParam<Ending> {};

// Before the CONNACK the status comes back from connect; the client answers
// with a close frame, then the connection ends.
TEST_P(WsEnding, BeforeConnackConnectSaysWhy) {
    const Ending& e = GetParam();
    FakeWsServer server;
    Client client(server.uri());
    client.options.connect_timeout = 5;
    auto connected = connect_async(client);
    ASSERT_TRUE(server.accept_upgrade().size());
    ASSERT_TRUE(server.switch_protocols());
    EXPECT_FALSE(server.read_packet().empty());
    ASSERT_TRUE(server.send(e.frames));
    ASSERT_EQ(connected.wait_for(std::chrono::seconds(4)), std::future_status::ready);
    int rc = connected.get();
    EXPECT_EQ(rc, e.status) << MQTTClient_strerror(rc);
    auto close = server.read_frame();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->first, 0x88);
    ASSERT_EQ(close->payload.size(), 2u);
    EXPECT_EQ((uint8_t(close->payload[0]) << 8) | uint8_t(close->payload[1]), e.close_code);
    EXPECT_TRUE(server.raw().wait_closed());
}

INSTANTIATE_TEST_SUITE_P(
    Frames, WsEnding,
    ::testing::Values(Ending{"close", server_frame(0x88, std::string("\x03\xe9going", 7)), MQTT_ERR_WS_CLOSED, 1001},
                      Ending{"masked", std::string("\x82\x84\x01\x02\x03\x04" "abcd", 10), MQTT_ERR_WS_FRAME, 1002},
                      Ending{"text", server_frame(0x81, connack(0)), MQTT_ERR_WS_FRAME, 1002},
                      Ending{"reserved_bits", server_frame(0xc2, connack(0)), MQTT_ERR_WS_FRAME, 1002}),
    [](const auto& info) { return std::string(info.param.name); });

// After the CONNACK a broken frame is a lost connection like any other.
TEST(WsClient, BrokenFrameLaterLosesTheConnection) {
    FakeWsServer server;
    Client client(server.uri());
    auto connected = connect_async(client);
    ASSERT_TRUE(server.open());
    ASSERT_TRUE(server.send(server_frame(0x82, connack(0))));
    ASSERT_EQ(connected.get(), MQTT_OK);
    ASSERT_TRUE(server.send(server_frame(0x82, publish_packet(0x30, "t", 0, "kept")) + server_frame(0x81, "x")));
    auto first = client.receive(Millis(5000));
    EXPECT_TRUE(first.arrived);
    EXPECT_EQ(first.payload, "kept");
    auto next = client.receive(Millis(5000));
    EXPECT_NE(next.rc, MQTT_OK);
    EXPECT_EQ(MQTTClient_isConnected(client.handle()), 0);
}

struct BadAnswer {
    const char* name;
    std::string answer;   // "": the server closes without one
    int status;
};

void PrintTo(const BadAnswer& b, std::ostream* os) { *os << b.name; }

class WsHandshake : public ::testing::TestWithParam<BadAnswer> {};

TEST_P(WsHandshake, RefusedWithItsStatus) {
    const BadAnswer& b = GetParam();
    FakeWsServer server;
    Client client(server.uri());
    client.options.connect_timeout = 1;
    auto start = std::chrono::steady_clock::now();
    auto connected = connect_async(client);
    ASSERT_TRUE(server.accept_upgrade().size());
    if (b.answer == "") server.raw().close();
    else if (b.answer != "silence") server.send(b.answer);
    int rc = connected.get();
    EXPECT_EQ(rc, b.status) << MQTTClient_strerror(rc);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, WsHandshake,
    ::testing::Values(BadAnswer{"not_found", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
                                MQTT_ERR_WS_HANDSHAKE},
                      BadAnswer{"wrong_accept",
                                "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
                                MQTT_ERR_WS_HANDSHAKE},
                      BadAnswer{"endless_head", "HTTP/1.1 101 OK\r\n" + std::string(9000, 'x'), MQTT_ERR_WS_HANDSHAKE},
                      BadAnswer{"closed", "", MQTT_ERR_WS_HANDSHAKE},
                      BadAnswer{"silence", "silence", MQTT_ERR_TIMEOUT}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ws_test
