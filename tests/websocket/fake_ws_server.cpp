/*
 * Plays the server's end of a WebSocket connection with hand-built bytes, so that a test controls
 * each frame. accept_upgrade keeps the request head in request_, and switch_protocols needs it
 * there to answer the client's key. After that read_frame decodes one frame at a time, and
 * read_packet gathers payloads in stream_ until an MQTT packet is whole. The reading calls turn
 * their time-out into one deadline that covers all their reads.
 */
#include "fake_ws_server.h"

#include <chrono>

#include "io/ws_handshake.h"

namespace ws_test {

namespace {

using Clock = std::chrono::steady_clock;
using test_support::left_until;

uint64_t big_endian(const std::string& bytes) {
    uint64_t v = 0;
    for (unsigned char c : bytes) v = v << 8 | c;
    return v;
}

// The size of the MQTT packet at the front of bytes, 0 while unknown.
size_t packet_size(const std::string& bytes) {
    // The length follows the type byte, seven bits per byte, lowest group first; a clear top bit
    // ends it. Bytes c1 02 give 0x41 + (2 << 7) = 321, so the packet takes 1 + 2 + 321 = 324
    // bytes.
    size_t length = 0;
    for (size_t i = 1; i < bytes.size() && i <= 4; ++i) {
        length |= static_cast<size_t>(bytes[i] & 0x7f) << (7 * (i - 1));
        if (!(bytes[i] & 0x80)) return 1 + i + length;
    }
    return 0;
}

}  // namespace

std::string FakeWsServer::accept_upgrade(Millis timeout) {
    // Nothing from an earlier connection may leak into this one.
    request_.clear();
    stream_.clear();
    auto deadline = Clock::now() + timeout;
    if (!raw_.accept(timeout)) return "";
    while (request_.find("\r\n\r\n") == std::string::npos) {
        // Byte by byte, so that frames sent right behind the head stay unread for read_frame.
        std::string byte = raw_.read(1, left_until(deadline));
        if (byte.empty()) return "";
        request_ += byte;
    }
    return request_;
}

bool FakeWsServer::switch_protocols(const std::string& more) {
    return send(switching_answer(request_) + more);
}

bool FakeWsServer::open(std::string* connect) {
    if (accept_upgrade().empty() || !switch_protocols()) return false;
    std::string packet = read_packet();
    if (connect) *connect = packet;
    return !packet.empty();
}

std::optional<Frame> FakeWsServer::read_frame(Millis timeout) {
    auto deadline = Clock::now() + timeout;
    std::string head = raw_.read(2, left_until(deadline));
    if (head.size() < 2) return std::nullopt;
    Frame f;
    f.first = static_cast<unsigned char>(head[0]);
    f.masked = head[1] & 0x80;
    uint64_t length = head[1] & 0x7f;
    if (length >= 126) {
        size_t n = length == 126 ? 2 : 8;
        std::string extended = raw_.read(n, left_until(deadline));
        if (extended.size() < n) return std::nullopt;
        length = big_endian(extended);
    }
    if (f.masked) {
        f.mask = raw_.read(4, left_until(deadline));
        if (f.mask.size() < 4) return std::nullopt;
    }
    f.payload = raw_.read(length, left_until(deadline));
    if (f.payload.size() < length) return std::nullopt;
    if (f.masked)
        for (size_t i = 0; i < f.payload.size(); ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ f.mask[i % 4]);
    return f;
}

std::string FakeWsServer::read_packet(Millis timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        // Looks in stream_ before reading, since one frame may have brought several packets.
        size_t size = packet_size(stream_);
        if (size && stream_.size() >= size) {
            std::string packet = stream_.substr(0, size);
            stream_.erase(0, size);
            return packet;
        }
        auto frame = read_frame(left_until(deadline));
        if (!frame) return "";
        // Binary and continuation payloads count; other frames, pings among them, are dropped
        // unanswered.
        if ((frame->first & 0x0f) == 2 || (frame->first & 0x0f) == 0) stream_ += frame->payload;
    }
}

std::string server_frame(int first, const std::string& payload) {
    std::string out(1, static_cast<char>(first));
    size_t n = payload.size();
    if (n < 126) {
        out += static_cast<char>(n);
    } else if (n <= 0xffff) {
        // 126 announces a two-byte length, high byte first: 200 goes out as 7e 00 c8.
        out += static_cast<char>(126);
        out += static_cast<char>(n >> 8);
        out += static_cast<char>(n);
    } else {
        out += static_cast<char>(127);
        for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>(n >> shift);
    }
    return out + payload;
}

std::string switching_answer(const std::string& request) {
    const std::string name = "Sec-WebSocket-Key: ";
    size_t at = request.find(name);
    // A key is 16 bytes in base64, hence 24 characters.
    std::string key = at == std::string::npos ? "" : request.substr(at + name.size(), 24);
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " + mqtt::ws::accept_for(key) + "\r\nSec-WebSocket-Protocol: mqtt\r\n\r\n";
}

}  // namespace ws_test
