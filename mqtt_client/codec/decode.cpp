#include "codec/codec.h"
#include "codec/wire.h"

namespace mqtt {

namespace {

// Whether a packet may start with this byte when a server sends it; checked
// before the rest arrives, so that garbage is refused at once instead of
// waiting for a body that its length field announces.
bool valid_first_byte(uint8_t first, bool v5) {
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
    case PacketType::Disconnect:
    case PacketType::Auth:
        return v5 && flags == 0;  // a server sends them only under 5
    default:
        return false;  // types a server never sends, and the reserved one
    }
}

// Whether the remaining length fits the type: the fixed-size packets are
// refused as soon as their header shows a wrong size, not after a body that
// may never come. Under 5 a property length (one byte at least) joins most,
// and an ack may leave out its reason code and properties.
bool valid_remaining(PacketType type, uint32_t remaining, bool v5) {
    switch (type) {
    case PacketType::Pingresp: return remaining == 0;
    case PacketType::Publish: return remaining >= (v5 ? 3u : 2u);  // topic length at least
    case PacketType::Suback: return remaining >= (v5 ? 4u : 3u);   // id and one return code
    case PacketType::Unsuback: return v5 ? remaining >= 4 : remaining == 2;
    case PacketType::Disconnect:
    case PacketType::Auth: return true;  // all of it may be left out
    default: return v5 ? remaining >= 2 : remaining == 2;  // CONNACK and the acks
    }
}

bool decode_publish(Cursor& c, Packet& p, bool v5) {
    p.qos = (p.flags >> 1) & 3;
    p.dup = p.flags & 0x08;
    p.retain = p.flags & 0x01;
    p.topic = c.str();
    // Under 5 an empty topic means the one a Topic Alias stands for.
    bool by_alias = v5 && p.topic.empty();
    if (!c.ok() || (!by_alias && !valid_topic_name(p.topic))) return false;  // [MQTT-3.3.2-2]
    if (p.qos > 0) {
        p.packet_id = c.u16();
        if (!c.ok() || p.packet_id == 0) return false;  // [MQTT-2.3.1-1]
    }
    if (v5 && !read_properties(c, PacketType::Publish, p.properties)) return false;
    if (by_alias && p.properties.topic_alias == 0) return false;
    p.payload = {c.here(), c.left()};
    return true;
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
    case PacketType::Publish:
        return decode_publish(c, p, false);
    case PacketType::Suback: {
        p.packet_id = c.u16();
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

// A 3.1.1 server's answer to a CONNECT of 5: a refusal in two bytes, its
// return code (1 to 5) told again as the reason code of 5 that means it.
bool connack_of_311(uint8_t code, Packet& p) {
    static constexpr uint8_t as_reason[] = {
        reason::Success,           reason::UnsupportedProtocolVersion,
        reason::ClientIdentifierNotValid, reason::ServerUnavailable,
        reason::BadUserNameOrPassword,    reason::NotAuthorized,
    };
    if (code == 0 || code > 5 || p.session_present) return false;
    p.return_code = code;
    p.reason_code = as_reason[code];
    return true;
}

// Whether a reason code may stand in this packet. An ack's failure is taken
// as one whatever its code: a common broker answers a PUBLISH above its
// size limit with PUBACK 0x95, which the protocol lists for CONNACK and
// DISCONNECT only. Success codes must fit, as they say what happened.
bool reason_fits(PacketType type, uint8_t code) {
    bool ack = bit(type) & (bit(PacketType::Puback) | bit(PacketType::Pubrec) | bit(PacketType::Pubrel) |
                            bit(PacketType::Pubcomp) | bit(PacketType::Suback) | bit(PacketType::Unsuback));
    return (ack && code >= 0x80) || reason_allowed(type, code);
}

// Under 5 the reason code and properties that follow an ack's packet id or
// make up a DISCONNECT or AUTH; the sender may leave out either from the end.
bool reason_and_properties(Cursor& c, Packet& p) {
    if (c.left() == 0) return true;
    p.reason_code = c.u8();
    if (!reason_fits(p.type, p.reason_code)) return false;
    return c.left() == 0 || (read_properties(c, p.type, p.properties) && c.left() == 0);
}

// SUBACK and UNSUBACK under 5: an id, properties, one reason code a filter.
bool reason_code_list(Cursor& c, Packet& p) {
    p.packet_id = c.u16();
    if (p.packet_id == 0 || !read_properties(c, p.type, p.properties) || c.left() == 0)
        return false;
    p.payload = {c.here(), c.left()};
    for (uint8_t code : p.payload)
        if (!reason_fits(p.type, code)) return false;
    return true;
}

bool decode_body5(Cursor c, Packet& p) {
    switch (p.type) {
    case PacketType::Connack: {
        uint8_t ack_flags = c.u8();
        uint8_t code = c.u8();
        p.session_present = ack_flags & 1;
        if (ack_flags & 0xFE) return false;  // [MQTT-3.2.2-1]
        if (c.left() == 0) return connack_of_311(code, p);
        p.reason_code = code;
        if (!reason_allowed(p.type, code) || (p.session_present && code != reason::Success))
            return false;  // [MQTT-3.2.2-6]
        return read_properties(c, p.type, p.properties) && c.left() == 0;
    }
    case PacketType::Publish:
        return decode_publish(c, p, true);
    case PacketType::Suback:
    case PacketType::Unsuback:
        return reason_code_list(c, p);
    case PacketType::Pingresp:
        return true;
    case PacketType::Disconnect:
    case PacketType::Auth:
        return reason_and_properties(c, p);
    default:  // PUBACK, PUBREC, PUBREL, PUBCOMP
        p.packet_id = c.u16();
        return p.packet_id != 0 && reason_and_properties(c, p);
    }
}

}  // namespace

Decode decode_packet(std::span<const uint8_t> in, size_t max_packet, Protocol protocol, Packet& out,
                     size_t& consumed, size_t& needed) {
    bool v5 = protocol == Protocol::Mqtt5;
    needed = 0;
    if (in.empty()) return Decode::Incomplete;
    if (!valid_first_byte(in[0], v5)) return Decode::Malformed;
    uint32_t remaining = 0;
    size_t header = 1;
    for (int shift = 0;; shift += 7) {
        if (header > 4) return Decode::Malformed;  // a fifth length byte
        if (header >= in.size()) return Decode::Incomplete;
        uint8_t b = in[header++];
        remaining |= uint32_t(b & 0x7F) << shift;
        if (!(b & 0x80)) {
            if (b == 0 && header > 2) return Decode::Malformed;  // not the shortest form
            break;
        }
    }
    if (!valid_remaining(PacketType(in[0] >> 4), remaining, v5)) return Decode::Malformed;
    size_t total = header + remaining;
    if (total > max_packet) return Decode::Malformed;
    if (in.size() < total) {
        needed = total;
        return Decode::Incomplete;
    }
    out = Packet{};
    out.type = PacketType(in[0] >> 4);
    out.flags = in[0] & 0x0F;
    Cursor body(in.data() + header, remaining);
    if (!(v5 ? decode_body5(body, out) : decode_body(body, out))) return Decode::Malformed;
    consumed = total;
    return Decode::Ok;
}

}  // namespace mqtt
