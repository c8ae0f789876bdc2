/*
 * Builds the headers and masked payloads of outgoing frames and takes apart incoming ones. Sending
 * keeps no state: the caller writes the header from encode_header, then passes the payload through
 * mask_copy with the same mask. Reading is a state machine that carries over between decode calls:
 * it gathers a header, has check_start and take_length judge it, moves or stores the payload, and
 * lets end_frame act on the finished frame. A fault or a close frame takes the state out of Open,
 * which stops decode.
 */
#include "io/ws_frame.h"

#include <algorithm>
#include <cstring>

namespace mqtt::ws {

namespace {

constexpr uint8_t kFin = 0x80;
constexpr uint8_t kReserved = 0x70;
constexpr uint8_t kMasked = 0x80;
constexpr uint8_t kLength16 = 126;
constexpr uint8_t kLength64 = 127;

bool is_control(Opcode op)
{
    return static_cast<uint8_t>(op) & 0x08;
}

bool known(Opcode op)
{
    switch (op) {
    case Opcode::Continuation:
    case Opcode::Text:
    case Opcode::Binary:
    case Opcode::Close:
    case Opcode::Ping:
    case Opcode::Pong:
        return true;
    }
    return false;
}

// The whole header's size, as far as the bytes gathered tell.
size_t header_size(const uint8_t* h, size_t have)
{
    // The second byte tells whether a longer length and a mask follow, so two bytes are asked for
    // first and decode asks again once it has them. An unmasked frame needs 4 bytes in all when
    // that byte is 126, and 10 when it is 127.
    if (have < 2)
        return 2;
    size_t size = 2 + ((h[1] & kMasked) ? 4 : 0);
    uint8_t len = h[1] & 0x7f;
    if (len == kLength16)
        size += 2;
    else if (len == kLength64)
        size += 8;
    return size;
}

uint64_t big_endian(const uint8_t* p, size_t n)
{
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i)
        v = v << 8 | p[i];
    return v;
}

}  // namespace

size_t encode_header(uint8_t* out, Opcode opcode, uint64_t length, const uint8_t mask[4])
{
    size_t n = 0;
    out[n++] = kFin | static_cast<uint8_t>(opcode);
    // Lengths up to 125 fit the second byte; 126 and 127 there announce a longer field, most
    // significant byte first. A binary payload of 200 bytes gives 0x82 0xfe 0x00 0xc8 and then the
    // mask, 8 bytes in all.
    if (length < kLength16) {
        out[n++] = kMasked | static_cast<uint8_t>(length);
    } else if (length <= 0xffff) {
        out[n++] = kMasked | kLength16;
        out[n++] = static_cast<uint8_t>(length >> 8);
        out[n++] = static_cast<uint8_t>(length);
    } else {
        out[n++] = kMasked | kLength64;
        for (int shift = 56; shift >= 0; shift -= 8)
            out[n++] = static_cast<uint8_t>(length >> shift);
    }
    std::memcpy(out + n, mask, 4);
    return n + 4;
}

void mask_copy(uint8_t* dst, const uint8_t* src, size_t n, const uint8_t mask[4], uint64_t offset)
{
    // Eight bytes at a time: the mask, turned to this offset, twice over.
    uint8_t turned[8];
    // From offset 5 this takes mask bytes 1, 2, 3, 0 and again 1, 2, 3, 0, so a payload copied in
    // several calls comes out as if masked in one.
    for (size_t i = 0; i < 8; ++i)
        turned[i] = mask[(offset + i) & 3];
    uint64_t word;
    // Copying through memcpy allows unaligned buffers, and since XOR keeps bytes apart, the
    // machine's byte order does not matter.
    std::memcpy(&word, turned, 8);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t v;
        std::memcpy(&v, src + i, 8);
        v ^= word;
        std::memcpy(dst + i, &v, 8);
    }
    // Here i is a multiple of eight, so i & 7 goes on from the start of turned.
    for (; i < n; ++i)
        dst[i] = src[i] ^ turned[i & 7];
}

void FrameReader::fail(const char* why)
{
    state_ = State::Failed;
    fault_ = why;
}

bool FrameReader::check_start()
{
    const uint8_t* h = header_;
    fin_ = h[0] & kFin;
    opcode_ = static_cast<Opcode>(h[0] & 0x0f);
    uint8_t len = h[1] & 0x7f;
    const char* fault = nullptr;
    // The first rule broken names the fault. in_message_ still speaks of the frames before this
    // one, because end_frame updates it after the payload.
    if (h[0] & kReserved)
        fault = "reserved bits set in a frame";
    else if (h[1] & kMasked)
        fault = "masked frame from the server";
    else if (opcode_ == Opcode::Continuation && !in_message_)
        fault = "continuation frame without a message";
    else if (opcode_ == Opcode::Binary && in_message_)
        fault = "new message inside a fragmented one";
    else if (opcode_ == Opcode::Text)
        fault = "text frame (MQTT travels in binary frames)";
    else if (!known(opcode_))
        fault = "frame with an unknown opcode";
    else if (is_control(opcode_) && !fin_)
        fault = "fragmented control frame";
    else if (is_control(opcode_) && len > kMaxControl)
        fault = "control frame longer than 125 bytes";
    if (fault)
        fail(fault);
    return !fault;
}

bool FrameReader::take_length()
{
    const uint8_t* h = header_;
    uint8_t len = h[1] & 0x7f;
    left_ = len;
    if (len == kLength16)
        left_ = big_endian(h + 2, 2);
    else if (len == kLength64)
        left_ = big_endian(h + 2, 8);
    if (left_ >> 63) {
        fail("frame length beyond 63 bits");
        return false;
    }
    // A 16-bit field holding 100 is refused, as 100 fits the second byte; so is a 64-bit field
    // holding 65535.
    if ((len == kLength16 && left_ < kLength16) || (len == kLength64 && left_ <= 0xffff)) {
        fail("frame length not in its shortest form");
        return false;
    }
    control_len_ = 0;
    return true;
}

void FrameReader::end_frame()
{
    in_frame_ = false;
    switch (opcode_) {
    case Opcode::Binary:
    case Opcode::Continuation:
        // Control frames leave in_message_ alone, so a ping between two fragments does not end the
        // message.
        in_message_ = !fin_;
        break;
    case Opcode::Ping:
        // The ping gets its own buffer because the next control frame reuses control_; a newer
        // ping replaces one still unanswered.
        std::memcpy(pong_, control_, control_len_);
        pong_len_ = control_len_;
        pong_owed_ = true;
        break;
    case Opcode::Close:
        if (control_len_ == 1) {
            fail("close frame with a one-byte status");
            return;
        }
        // The status is the first two bytes, so 0x03 0xe8 gives 1000; without them close_code_
        // keeps kNoCloseCode.
        if (control_len_ >= 2)
            close_code_ = static_cast<uint16_t>(big_endian(control_, 2));
        state_ = State::Closed;
        break;
    default:  // a pong: nothing is owed for it
        break;
    }
}

size_t FrameReader::decode(uint8_t* p, size_t n)
{
    size_t in = 0;
    size_t out = 0;
    while (state_ == State::Open) {
        if (!in_frame_) {
            // The header may come in pieces; the rules that its first two
            // bytes break are found before the rest is waited for.
            for (;;) {
                size_t need = header_size(header_, header_len_);
                if (header_len_ == need)
                    break;
                if (in == n)
                    return out;
                size_t take = std::min(need - header_len_, n - in);
                std::memcpy(header_ + header_len_, p + in, take);
                // True just once per header, when its second byte arrives, whether the bytes come
                // singly or together.
                bool started = header_len_ < 2 && header_len_ + take >= 2;
                header_len_ += take;
                in += take;
                if (started && !check_start())
                    return out;
            }
            // Only the count is reset: take_length still reads the bytes in header_.
            header_len_ = 0;
            if (!take_length())
                return out;
            in_frame_ = true;
        }
        // The minimum is taken in 64 bits, so a huge left_ is not cut down before the comparison.
        size_t take = static_cast<size_t>(std::min<uint64_t>(left_, n - in));
        if (is_control(opcode_)) {
            // check_start has capped a control payload at kMaxControl, so its pieces fit control_.
            std::memcpy(control_ + control_len_, p + in, take);
            control_len_ += take;
        } else {
            // out never passes in, since headers and control payloads are dropped, but the two
            // ranges may overlap, hence memmove.
            std::memmove(p + out, p + in, take);
            out += take;
        }
        in += take;
        left_ -= take;
        // A frame with an empty payload also ends here, without waiting for more bytes.
        if (left_ == 0)
            end_frame();
        else
            return out;  // every byte given is used
    }
    return out;
}

}  // namespace mqtt::ws
