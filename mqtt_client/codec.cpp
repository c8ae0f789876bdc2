/*
 * Turns packet fields into wire bytes, and checks bytes from the server before slicing them into a
 * Packet. Encoders with a variable body work out the remaining length first, because it precedes
 * the body on the wire, so that sum and the writes after it must agree. Decoding runs from cheap
 * checks to costly ones: first byte, length, size limit, then the body once all of it is there. No
 * state is kept between calls, so after an incomplete packet the caller starts again from its
 * first byte with more input.
 */
#include "codec.h"

#include "wire.h"

namespace mqtt {

// Decodes each code point by hand and checks its range afterwards. C3 A9 gives 3 << 6 | 0x29 =
// 0xE9 and passes; C0 80 gives 0, below the 0x80 that two bytes must reach, and is refused. An
// empty string is valid.
bool valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const uint8_t* end = p + s.size();
    while (p < end) {
        uint8_t b = *p;
        if (b < 0x80) {
            if (b == 0) return false;  // [MQTT-1.5.3-2]
            ++p;
            continue;
        }
        size_t len;
        uint32_t cp;
        if ((b & 0xE0) == 0xC0) { len = 2; cp = b & 0x1F; }
        else if ((b & 0xF0) == 0xE0) { len = 3; cp = b & 0x0F; }
        else if ((b & 0xF8) == 0xF0) { len = 4; cp = b & 0x07; }
        else return false;
        // Must come before the loop, which reads up to three bytes past the lead byte.
        if (size_t(end - p) < len) return false;
        for (size_t i = 1; i < len; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = cp << 6 | (p[i] & 0x3F);
        }
        // Indexed by sequence length; entries 0 and 1 are never reached, as single bytes are
        // handled above.
        static constexpr uint32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < min_for_len[len] || cp > 0x10FFFF) return false;  // overlong or out of range
        if (cp >= 0xD800 && cp <= 0xDFFF) return false;             // [MQTT-1.5.3-1]
        p += len;
    }
    return true;
}

bool valid_topic_name(std::string_view topic) {
    return !topic.empty() && topic.size() <= 65535 && topic.find_first_of("+#") == topic.npos &&
           valid_utf8(topic);
}

// Splits at each slash and checks one level at a time. "a/#" passes, "#/a" fails because # is not
// last, and "a+/b" fails because + shares its level. Empty levels are allowed, so "/" passes.
bool valid_topic_filter(std::string_view filter) {
    if (filter.empty() || filter.size() > 65535 || !valid_utf8(filter)) return false;
    size_t level_start = 0;
    // Runs one step past the last character, so that the final level, which no slash ends, is
    // checked too.
    for (size_t i = 0; i <= filter.size(); ++i) {
        if (i < filter.size() && filter[i] != '/') continue;
        std::string_view level = filter.substr(level_start, i - level_start);
        bool has_wild = level.find_first_of("+#") != level.npos;
        if (has_wild && level.size() != 1) return false;
        if (level == "#" && i != filter.size()) return false;
        level_start = i + 1;
    }
    return true;
}

namespace {

void put_fixed_header(std::vector<uint8_t>& out, uint8_t first, size_t remaining) {
    uint8_t len[4];
    out.push_back(first);
    // encode_varint returns how many bytes it wrote, and just those are appended. Four bytes hold
    // at most 268435455, so remaining must not exceed that.
    out.insert(out.end(), len, len + encode_varint(uint32_t(remaining), len));
}

}  // namespace

void encode_connect(std::vector<uint8_t>& out, const ConnectFields& f) {
    std::string_view name = f.protocol_level == 3 ? "MQIsdp" : "MQTT";
    // Name with its length, level, flags, keep-alive, client id with its length. For level 4 and
    // the id "ab" that is 2 + 4 + 1 + 1 + 2 + 2 + 2 = 14. A field added below must be counted here
    // as well.
    size_t remaining = 2 + name.size() + 1 + 1 + 2 + 2 + f.client_id.size();
    if (f.has_username) remaining += 2 + f.username.size();
    if (f.has_password) remaining += 2 + f.password.size();
    put_fixed_header(out, 0x10, remaining);
    put_str(out, name);
    put_u8(out, f.protocol_level);
    // These bits tell the server which strings follow, so they must match the conditions on the
    // last two writes.
    put_u8(out, uint8_t((f.has_username ? 0x80 : 0) | (f.has_password ? 0x40 : 0) |
                        (f.clean_session ? 0x02 : 0)));
    put_u16(out, f.keepalive);
    put_str(out, f.client_id);
    if (f.has_username) put_str(out, f.username);
    if (f.has_password) put_str(out, f.password);
}

void encode_publish_head(std::vector<uint8_t>& out, std::string_view topic, int qos, bool retain,
                         bool dup, uint16_t packet_id, size_t payload_len) {
    // Counts the payload although it is not written here; the caller must append exactly
    // payload_len bytes. Topic "a/b" at QoS 1 with 10 bytes gives 2 + 3 + 2 + 10 = 17.
    size_t remaining = 2 + topic.size() + (qos > 0 ? 2 : 0) + payload_len;
    put_fixed_header(out, uint8_t(0x30 | (dup ? 0x08 : 0) | qos << 1 | (retain ? 1 : 0)), remaining);
    put_str(out, topic);
    if (qos > 0) put_u16(out, packet_id);
}

void encode_ack(std::vector<uint8_t>& out, PacketType type, uint16_t packet_id) {
    // The protocol demands flag bits 0010 for PUBREL, so type 6 becomes 0x62, while the other acks
    // have zero flags.
    uint8_t first = uint8_t(uint8_t(type) << 4 | (type == PacketType::Pubrel ? 0x02 : 0));
    out.push_back(first);
    out.push_back(2);
    put_u16(out, packet_id);
}

void encode_subscribe(std::vector<uint8_t>& out, uint16_t packet_id, std::string_view filter,
                      int qos) {
    // 0x82 is type 8 with its required flags 0010. The sum covers the id, one filter with its
    // length, and the QoS byte.
    put_fixed_header(out, 0x82, 2 + 2 + filter.size() + 1);
    put_u16(out, packet_id);
    put_str(out, filter);
    put_u8(out, uint8_t(qos));
}

void encode_pingreq(std::vector<uint8_t>& out) {
    out.push_back(0xC0);
    out.push_back(0);
}

void encode_disconnect(std::vector<uint8_t>& out) {
    out.push_back(0xE0);
    out.push_back(0);
}

size_t max_publish_payload(size_t topic_len, int qos) {
    size_t overhead = 2 + topic_len + (qos > 0 ? 2 : 0);
    // Compared before subtracting, as the unsigned difference would otherwise wrap to a huge size.
    return overhead >= kMaxRemaining ? 0 : kMaxRemaining - overhead;
}

namespace {

// Whether a packet may start with this byte when a server sends it; checked
// before the rest arrives, so that garbage is refused at once instead of
// waiting for a body that its length field announces.
bool valid_first_byte(uint8_t first) {
    uint8_t flags = first & 0x0F;
    switch (PacketType(first >> 4)) {
    case PacketType::Publish: {
        int qos = (flags >> 1) & 3;
        if (qos == 3) return false;                  // [MQTT-3.3.1-4]
        return !(qos == 0 && (flags & 0x08));        // [MQTT-3.3.1-2]
    }
    case PacketType::Pubrel:
        return flags == 2;  // [MQTT-3.6.1-1]
    case PacketType::Connack:
    case PacketType::Puback:
    case PacketType::Pubrec:
    case PacketType::Pubcomp:
    case PacketType::Suback:
    case PacketType::Unsuback:
    case PacketType::Pingresp:
        return flags == 0;  // [MQTT-2.2.2-2]
    default:
        return false;  // types a server never sends, and the reserved ones
    }
}

// Whether the remaining length fits the type: the fixed-size packets are
// refused as soon as their header shows a wrong size, not after a body that
// may never come.
bool valid_remaining(PacketType type, uint32_t remaining) {
    switch (type) {
    case PacketType::Pingresp: return remaining == 0;
    case PacketType::Publish: return remaining >= 2;   // topic length at least
    case PacketType::Suback: return remaining >= 3;    // id and one return code
    default: return remaining == 2;                   // CONNACK and the acks
    }
}

// Body of a packet whose whole size is known and whose header passed
// valid_first_byte and valid_remaining; p.type and p.flags are set.
bool decode_body(Cursor c, Packet& p) {
    switch (p.type) {
    case PacketType::Connack: {
        uint8_t ack_flags = c.u8();
        p.return_code = c.u8();
        p.session_present = ack_flags & 1;
        if ((ack_flags & 0xFE) || p.return_code > 5) return false;
        return !(p.session_present && p.return_code != 0);  // [MQTT-3.2.2-4]
    }
    case PacketType::Publish: {
        p.qos = (p.flags >> 1) & 3;
        p.dup = p.flags & 0x08;
        p.retain = p.flags & 0x01;
        p.topic = c.str();
        // The topic's own length field may point past the body, which ok() reveals;
        // valid_remaining only vouched for the two length bytes.
        if (!c.ok() || !valid_topic_name(p.topic)) return false;  // [MQTT-3.3.2-2]
        if (p.qos > 0) {
            p.packet_id = c.u16();
            if (!c.ok() || p.packet_id == 0) return false;  // [MQTT-2.3.1-1]
        }
        // Whatever is left is the payload, possibly nothing. Like the topic, it is a view that
        // lives as long as the input bytes.
        p.payload = {c.here(), c.left()};
        return true;
    }
    case PacketType::Suback: {
        p.packet_id = c.u16();
        // No ok() is needed, since valid_remaining has ensured at least three bytes.
        if (p.packet_id == 0) return false;
        p.payload = {c.here(), c.left()};
        for (uint8_t code : p.payload)
            if (code > 2 && code != 0x80) return false;  // [MQTT-3.9.3-2]
        return true;
    }
    case PacketType::Pingresp:
        return true;
    default:  // PUBACK, PUBREC, PUBREL, PUBCOMP, UNSUBACK: a packet id only
        p.packet_id = c.u16();
        return p.packet_id != 0;
    }
}

}  // namespace

// On Ok both out and consumed are set. On Incomplete neither is touched, so the caller keeps its
// bytes and retries.
Decode decode_packet(std::span<const uint8_t> in, size_t max_packet, Packet& out, size_t& consumed,
                     size_t& needed) {
    needed = 0;
    if (in.empty()) return Decode::Incomplete;
    if (!valid_first_byte(in[0])) return Decode::Malformed;
    uint32_t remaining = 0;
    size_t header = 1;
    for (int shift = 0;; shift += 7) {
        if (header > 4) return Decode::Malformed;  // a fifth length byte
        if (header >= in.size()) return Decode::Incomplete;
        uint8_t b = in[header++];
        // Seven bits a byte, lowest first: C8 01 gives 72 + (1 << 7) = 200. The top bit says that
        // another byte follows.
        remaining |= uint32_t(b & 0x7F) << shift;
        if (!(b & 0x80)) {
            // A last byte of 0 after another length byte adds nothing: 80 00 is a longer way to
            // write 0. A lone 0 is fine, as header is then 2.
            if (b == 0 && header > 2) return Decode::Malformed;  // not the shortest form
            break;
        }
    }
    if (!valid_remaining(PacketType(in[0] >> 4), remaining)) return Decode::Malformed;
    size_t total = header + remaining;
    // Tested before waiting for the body, so an oversized packet is refused from its header alone.
    if (total > max_packet) return Decode::Malformed;
    if (in.size() < total) {
        needed = total;
        return Decode::Incomplete;
    }
    // Clears what an earlier packet left, because decode_body sets just the fields of its own
    // type.
    out = Packet{};
    out.type = PacketType(in[0] >> 4);
    out.flags = in[0] & 0x0F;
    if (!decode_body(Cursor(in.data() + header, remaining), out)) return Decode::Malformed;
    consumed = total;
    return Decode::Ok;
}

}  // namespace mqtt
