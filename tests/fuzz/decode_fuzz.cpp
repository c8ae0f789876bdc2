// Fuzz target for the packet decoder: arbitrary bytes read as the stream of
// packets a server sends. Besides not crashing or reading out of bounds, a
// packet it accepts must lie inside the input, any shorter prefix of it must
// ask for more bytes, and an accepted PUBLISH or ack must be byte for byte
// what the encoder writes for its fields (each has only one valid form).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "codec.h"

namespace {

constexpr size_t kMaxPacket = 1 << 20;

void require(bool condition) {
    if (!condition) __builtin_trap();
}

bool inside(std::span<const uint8_t> whole, const void* part, size_t size) {
    auto* p = static_cast<const uint8_t*>(part);
    return size == 0 || (p >= whole.data() && p + size <= whole.data() + whole.size());
}

void require_same_as_encoded(std::span<const uint8_t> in, const mqtt::Packet& p) {
    std::vector<uint8_t> out;
    switch (p.type) {
    case mqtt::PacketType::Publish:
        mqtt::encode_publish_head(out, p.topic, p.qos, p.retain, p.dup, p.packet_id, p.payload.size());
        out.insert(out.end(), p.payload.begin(), p.payload.end());
        break;
    case mqtt::PacketType::Puback:
    case mqtt::PacketType::Pubrec:
    case mqtt::PacketType::Pubrel:
    case mqtt::PacketType::Pubcomp:
        mqtt::encode_ack(out, p.type, p.packet_id);
        break;
    default:
        return;
    }
    require(std::equal(out.begin(), out.end(), in.begin(), in.end()));
}

void require_prefixes_incomplete(std::span<const uint8_t> packet) {
    for (size_t n : {size_t(0), size_t(1), size_t(2), packet.size() - 1}) {
        if (n >= packet.size()) continue;
        mqtt::Packet p;
        size_t consumed = 0, needed = 0;
        require(mqtt::decode_packet(packet.first(n), kMaxPacket, p, consumed, needed) ==
                mqtt::Decode::Incomplete);
        require(needed == 0 || needed == packet.size());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> in(data, size);
    for (;;) {
        mqtt::Packet p;
        size_t consumed = 0, needed = 0;
        mqtt::Decode result = mqtt::decode_packet(in, kMaxPacket, p, consumed, needed);
        if (result == mqtt::Decode::Incomplete) require(needed == 0 || needed > in.size());
        if (result != mqtt::Decode::Ok) return 0;
        require(consumed >= 2 && consumed <= in.size());
        std::span<const uint8_t> packet = in.first(consumed);
        require(inside(packet, p.topic.data(), p.topic.size()));
        require(inside(packet, p.payload.data(), p.payload.size()));
        require(p.type != mqtt::PacketType::Publish || mqtt::valid_topic_name(p.topic));
        require_same_as_encoded(packet, p);
        require_prefixes_incomplete(packet);
        in = in.subspan(consumed);
    }
}
