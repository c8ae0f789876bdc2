/*
 * Writes the HTTP request that turns a stream into a WebSocket and judges the answer. The caller
 * makes a key, derives from it the accept value to expect, and sends the request with that key. It
 * then collects bytes until response_head_size finds the end of the head, and passes the head to
 * response_accepts. If that refuses, response_status and refusal_text explain why from the status
 * line. The functions share no state, and those that need OpenSSL return an empty string when it
 * fails.
 */
#include "io/ws_handshake.h"

#include "io/openssl_api.h"

#include <cstdint>

namespace mqtt::ws {

namespace {

// What every server appends to the key before hashing it.
constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string base64(const unsigned char* data, size_t n)
{
    const OpenSsl* lib = openssl();
    if (!lib)
        return {};
    // Four characters stand for every three bytes begun, plus one for the NUL that EVP_EncodeBlock
    // writes: 16 bytes need 24 + 1, and the resize below drops the NUL.
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    int len = lib->EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
    out.resize(len > 0 ? static_cast<size_t>(len) : 0);
    return out;
}

// Folds ASCII letters alone, so the result does not depend on the locale.
char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_text(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// True when the comma-separated list holds the token, in any case.
bool has_token(std::string_view list, std::string_view token)
{
    // For "keep-alive, Upgrade" the first round compares "keep-alive" and the second "Upgrade",
    // its blank trimmed. Without a comma, substr takes the whole rest and the list ends.
    while (!list.empty()) {
        size_t comma = list.find(',');
        if (same_text(trim(list.substr(0, comma)), token))
            return true;
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    return false;
}

// "HTTP/1.1 101" and a reason, or nothing, after it.
bool switches_protocols(std::string_view status_line)
{
    constexpr std::string_view kStatus = "HTTP/1.1 101";
    // The character after the code is checked so that "HTTP/1.1 1010" does not pass as 101.
    return status_line.substr(0, kStatus.size()) == kStatus &&
           (status_line.size() == kStatus.size() || status_line[kStatus.size()] == ' ');
}

}  // namespace

std::string upgrade_request(std::string_view host, std::string_view port, std::string_view path,
                            std::string_view key)
{
    // A colon in the host marks an IPv6 address, whose own colons would otherwise run into the
    // port: "::1" and "8080" become "[::1]:8080".
    bool v6 = host.find(':') != std::string_view::npos;
    std::string r;
    r.reserve(256);
    r.append("GET ").append(path).append(" HTTP/1.1\r\nHost: ");
    r.append(v6 ? "[" : "").append(host).append(v6 ? "]:" : ":").append(port);
    r.append("\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ").append(key);
    r.append("\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: mqtt\r\n\r\n");
    return r;
}

std::string make_key()
{
    const OpenSsl* lib = openssl();
    unsigned char nonce[16];
    if (!lib || lib->RAND_bytes(nonce, sizeof nonce) != 1)
        return {};
    return base64(nonce, sizeof nonce);
}

std::string accept_for(std::string_view key)
{
    const OpenSsl* lib = openssl();
    if (!lib)
        return {};
    // The key is hashed as its base64 text, not as the 16 bytes behind it. The 20-byte digest
    // becomes 28 characters.
    std::string text(key);
    text.append(kGuid);
    unsigned char digest[20];
    unsigned int size = 0;
    if (lib->EVP_Digest(text.data(), text.size(), digest, &size, lib->EVP_sha1(), nullptr) != 1 ||
        size != sizeof digest)
        return {};
    return base64(digest, sizeof digest);
}

size_t response_head_size(std::string_view bytes)
{
    size_t end = bytes.find("\r\n\r\n");
    // The 4 counts the empty line in, so bytes after the returned size belong to the first frames.
    // A complete head is never 0 long.
    return end == std::string_view::npos ? 0 : end + 4;
}

bool response_accepts(std::string_view head, std::string_view accept)
{
    // An empty accept means that the hash could not be made; it must not match an empty header
    // value.
    if (accept.empty())
        return false;
    size_t eol = head.find("\r\n");
    if (eol == std::string_view::npos || !switches_protocols(head.substr(0, eol)))
        return false;
    bool upgrade = false, connection = false, accepted = false, ended = false;
    for (size_t at = eol + 2; at < head.size() && !ended;) {
        eol = head.find("\r\n", at);
        if (eol == std::string_view::npos)
            return false;
        std::string_view line = head.substr(at, eol - at);
        at = eol + 2;
        // The empty line ends the loop. A head that runs out before it leaves ended false and is
        // refused.
        ended = line.empty();
        if (ended)
            continue;
        size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            return false;
        std::string_view name = line.substr(0, colon);
        std::string_view value = trim(line.substr(colon + 1));
        // Every occurrence must agree: a second, different accept or
        // subprotocol is a wrong answer, not a choice.
        if (same_text(name, "Upgrade"))
            upgrade = same_text(value, "websocket");
        else if (same_text(name, "Connection"))
            connection = has_token(value, "upgrade");
        else if (same_text(name, "Sec-WebSocket-Accept")) {
            // Compared exactly, unlike the header names, because case carries meaning in base64.
            if (value != accept)
                return false;
            accepted = true;
        } else if (same_text(name, "Sec-WebSocket-Protocol")) {
            if (value != "mqtt")
                return false;
        } else if (same_text(name, "Sec-WebSocket-Extensions")) {
            if (!value.empty())
                return false;  // none was offered
        }
    }
    // A missing Upgrade, Connection or accept header fails here, while a missing subprotocol or
    // extensions header does not.
    return ended && upgrade && connection && accepted;
}

namespace {

// The status line's code and reason: "404 Not Found"; empty when the first
// line is no HTTP/1.x status line.
std::string_view status_of(std::string_view head)
{
    std::string_view line = head.substr(0, head.find("\r\n"));
    constexpr std::string_view kVersion = "HTTP/1.";
    // After the 7 characters of "HTTP/1." come the minor version, a blank and three digits, at
    // least 12 in all. The minor version itself may be anything, so a refusal by an HTTP/1.0
    // server can still be reported.
    if (line.substr(0, kVersion.size()) != kVersion || line.size() < kVersion.size() + 5 ||
        line[kVersion.size() + 1] != ' ')
        return {};
    std::string_view status = line.substr(kVersion.size() + 2);
    for (size_t i = 0; i < 3; ++i)
        if (i >= status.size() || status[i] < '0' || status[i] > '9')
            return {};
    return status;
}

}  // namespace

int response_status(std::string_view head)
{
    std::string_view status = status_of(head);
    // status_of has checked that the first three characters are digits, so "404 Not Found" gives
    // 400 + 0 + 4.
    return status.empty() ? 0 : (status[0] - '0') * 100 + (status[1] - '0') * 10 + (status[2] - '0');
}

std::string refusal_text(std::string_view head)
{
    std::string_view status = status_of(head);
    if (status.empty())
        return "the server's answer to the WebSocket upgrade is not HTTP";
    // A 101 can still be refused, for instance for a wrong accept value; quoting the status would
    // then look like success.
    if (status.substr(0, 3) == "101")
        return "the server's WebSocket upgrade is not one for MQTT";
    // Bytes above ASCII also turn into '?': they are below ' ' where char is signed and above '~'
    // where it is not.
    std::string shown;
    // The server's bytes reach a terminal: nothing but visible ASCII.
    for (char c : status.substr(0, 80))
        shown.push_back(c >= ' ' && c <= '~' ? c : '?');
    return "the server answered the WebSocket upgrade with " + shown;
}

}  // namespace mqtt::ws
