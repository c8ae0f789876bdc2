// Fuzz target for the WebSocket frame reader: arbitrary bytes read as what
// a server sends. Besides not crashing or reading out of bounds, the
// reader must give the same stream bytes and end the same way whether the
// bytes come whole or in pieces (their sizes taken from the input itself),
// and never hand out more bytes than it was given.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "io/ws_frame.h"

namespace {

void require(bool condition) {
    if (!condition) __builtin_trap();
}

struct Result {
    std::vector<uint8_t> data;
    mqtt::ws::FrameReader::State state;
    std::string fault;
    uint16_t close_code;
    std::string pong;
    bool pong_owed;

    bool operator==(const Result&) const = default;
};

// Each piece in a heap block of its exact size.
Result read(const uint8_t* data, size_t size, size_t (*piece_size)(const uint8_t*, size_t, size_t)) {
    mqtt::ws::FrameReader reader;
    Result r;
    for (size_t at = 0; at < size;) {
        size_t n = std::min(size - at, std::max<size_t>(1, piece_size(data, size, at)));
        std::unique_ptr<uint8_t[]> piece(new uint8_t[n]);
        std::memcpy(piece.get(), data + at, n);
        size_t got = reader.decode(piece.get(), n);
        require(got <= n);
        r.data.insert(r.data.end(), piece.get(), piece.get() + got);
        at += n;
    }
    r.state = reader.state();
    r.fault = std::string(reader.fault());
    r.close_code = reader.close_code();
    r.pong_owed = reader.pong_owed();
    r.pong = r.pong_owed ? std::string(reader.pong_payload()) : "";
    require(r.pong.size() <= mqtt::ws::kMaxControl);
    require((r.state == mqtt::ws::FrameReader::State::Failed) == !r.fault.empty());
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Result whole = read(data, size, [](const uint8_t*, size_t size, size_t) { return size; });
    require(whole.data.size() <= size);
    // Byte by byte only while that stays quick.
    if (size <= 4096)
        require(read(data, size, [](const uint8_t*, size_t, size_t) { return size_t(1); }) == whole);
    Result pieces = read(data, size, [](const uint8_t* d, size_t, size_t at) { return size_t(d[at] % 17) * 61; });
    require(pieces == whole);
    return 0;
}
