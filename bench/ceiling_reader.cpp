/*
 * Cuts one connection's byte stream into packets without copying their bodies. fill() moves the
 * unread rest to the front and appends one read; next() then hands out pointers into the buffer.
 * Call next() until it returns false before filling again, or the buffer may have no room.
 */
#include "ceiling_reader.h"

#include <algorithm>
#include <cstring>

namespace ceiling {

namespace {
constexpr size_t max_fixed_header = 5;  // type byte and four length digits
}

PacketReader::PacketReader(int fd, size_t max_body)
    : fd_(fd), max_body_(max_body), buffer_(std::max(block_size, max_body + max_fixed_header)) {}

void PacketReader::fill() {
    if (begin_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    // A partial packet is shorter than the buffer, so there is always room.
    end_ += read_some(fd_, buffer_.data() + end_, buffer_.size() - end_);
}

bool PacketReader::next(Packet& packet) {
    size_t at = begin_ + 1, length = 0;
    for (unsigned shift = 0;; shift += 7) {
        if (at >= end_) return false;
        unsigned char digit = buffer_[at++];
        // Seven bits a digit, lowest first: 0xAC 0x02 gives 44 + 2 * 128 = 300.
        length |= static_cast<size_t>(digit & 0x7f) << shift;
        if (!(digit & 0x80)) break;
        if (shift == 21) fail("malformed packet length from broker");
    }
    if (length > max_body_) fail("packet from broker too large");
    // begin_ has not moved, so the packet is parsed afresh after the next fill().
    if (end_ - at < length) return false;
    packet = {buffer_[begin_], buffer_.data() + at, length};
    begin_ = at + length;
    return true;
}

}  // namespace ceiling
