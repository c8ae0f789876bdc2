// WebSocket framing as a client speaks it: what it sends is one masked
// frame per write, what the server sends is checked strictly. Pure: no I/O,
// no globals, every read bounded by the bytes given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace mqtt::ws {

enum class Opcode : uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

// The longest frame header, and the longest control-frame payload.
constexpr size_t kMaxHeader = 14;
constexpr size_t kMaxControl = 125;
// The close status of a close frame that carries none.
constexpr uint16_t kNoCloseCode = 1005;

// Writes the header of one final, masked frame into out (room for
// kMaxHeader); returns its size. The length takes its shortest form.
size_t encode_header(uint8_t* out, Opcode opcode, uint64_t length, const uint8_t mask[4]);

// dst = src masked as the payload bytes from offset on; dst and src may be
// the same. The mask repeats every four bytes of the whole payload.
void mask_copy(uint8_t* dst, const uint8_t* src, size_t n, const uint8_t mask[4], uint64_t offset);

// Reads the server's frames as they come, in pieces of any size. The
// payload of binary frames and their continuations is the stream above;
// pings are kept for their pong; a close frame or a frame that breaks the
// rules ends the stream.
class FrameReader {
public:
    enum class State { Open, Closed, Failed };

    // Decodes the n bytes at p in place: moves the stream's bytes among them
    // to the front of p and returns how many they are. Once the stream has
    // ended (state() not Open) nothing more is read, of these bytes or later ones.
    size_t decode(uint8_t* p, size_t n);

    State state() const { return state_; }
    // What broke the rules, once Failed; empty before.
    std::string_view fault() const { return fault_; }
    // The status the server closed with, once Closed.
    uint16_t close_code() const { return close_code_; }
    // The payload of the latest ping not answered yet: a server may send
    // several before the pong goes, and only the latest needs one.
    bool pong_owed() const { return pong_owed_; }
    std::string_view pong_payload() const
    {
        return {reinterpret_cast<const char*>(pong_), pong_len_};
    }
    void pong_sent() { pong_owed_ = false; }

private:
    // The checks of a header's first two bytes, then of its length; false,
    // with the reader Failed, when the frame breaks a rule.
    bool check_start();
    bool take_length();
    void end_frame();
    void fail(const char* why);

    uint8_t header_[kMaxHeader];
    size_t header_len_ = 0;  // bytes of the next frame's header gathered
    bool in_frame_ = false;  // its header is read, its payload is coming
    Opcode opcode_ = Opcode::Binary;
    bool fin_ = true;
    uint64_t left_ = 0;      // payload bytes of the frame still to come
    bool in_message_ = false;  // a binary message was begun and not finished

    uint8_t control_[kMaxControl];
    size_t control_len_ = 0;
    uint8_t pong_[kMaxControl];
    size_t pong_len_ = 0;
    bool pong_owed_ = false;

    State state_ = State::Open;
    const char* fault_ = "";
    uint16_t close_code_ = kNoCloseCode;
};

}  // namespace mqtt::ws
