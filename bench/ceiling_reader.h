// Whole packets out of a connection read in large blocks. The bytes come
// from the network: every length is checked, and a packet that cannot be
// sound ends the run.
#pragma once

#include "ceiling_wire.h"

namespace ceiling {

struct Packet {
    unsigned char header;
    const unsigned char* body;  // valid until the next fill()
    size_t size;
};

class PacketReader {
public:
    // Packets whose body is longer than max_body are refused.
    PacketReader(int fd, size_t max_body);
    // One read, after what is there; keeps a partial packet for the next.
    void fill();
    // The next complete packet already read, if there is one.
    bool next(Packet& packet);

private:
    int fd_;
    size_t max_body_;
    Bytes buffer_;
    size_t begin_ = 0, end_ = 0;
};

// The packet id that opens an acknowledgement's or a PUBLISH's variable part.
inline unsigned read_id(const unsigned char* p) { return static_cast<unsigned>(p[0] << 8 | p[1]); }

}  // namespace ceiling
