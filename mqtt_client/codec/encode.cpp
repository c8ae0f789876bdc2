/*
 * Appends the client's packets to the caller's vector in one forward pass. The fixed header
 * carries the body's length ahead of the body, so each encoder with a variable body first adds up
 * the remaining length and then writes the parts in the order the protocol sets. Size and bytes
 * come from separate expressions, which must change together or the length field no longer matches
 * what follows. The overloads that take no protocol, and the 5 forms with nothing to add, end in
 * the same 3.1.1 bytes.
 */
#include <algorithm>

#include "codec/codec.h"
#include "codec/wire.h"

namespace mqtt {

namespace {

void put_fixed_header(std::vector<uint8_t>& out, uint8_t first, size_t remaining) {
    out.push_back(first);
    put_varint(out, uint32_t(remaining));
}

// A property block on the wire: its length, then the block.
size_t properties_size(Bytes properties) {
    return varint_size(uint32_t(properties.size())) + properties.size();
}
void put_properties(std::vector<uint8_t>& out, Bytes properties) {
    put_varint(out, uint32_t(properties.size()));
    out.insert(out.end(), properties.begin(), properties.end());
}

// The reason code and properties that end an ack or a DISCONNECT under 5:
// left out when they say nothing but success, the properties left out when
// there are none.
size_t reason_tail_size(Protocol protocol, uint8_t reason_code, Bytes properties) {
    // This also serves DISCONNECT, since Normal disconnection and Success are both 0 in MQTT 5.
    if (protocol != Protocol::Mqtt5 || (reason_code == reason::Success && properties.empty()))
        return 0;
    // The result tells put_reason_tail what to write: 0 nothing, 1 the reason code alone, more the
    // code and the block. A block of 10 bytes gives 1 + 1 + 10 = 12.
    return properties.empty() ? 1 : 1 + properties_size(properties);
}
void put_reason_tail(std::vector<uint8_t>& out, size_t size, uint8_t reason_code, Bytes properties) {
    if (size == 0) return;
    put_u8(out, reason_code);
    if (size > 1) put_properties(out, properties);
}

// Shared by encode_publish_head and publish_size, so the size held against a limit is the size
// sent. Topic "a/b" at QoS 1 with 10 payload bytes gives 2 + 3 + 2 + 10 = 17 under 3.1.1, and 18
// under 5 with no properties, whose zero length still takes a byte.
size_t publish_remaining(const PublishFields& f, size_t payload_len) {
    size_t properties = f.protocol == Protocol::Mqtt5 ? properties_size(f.properties) : 0;
    return 2 + f.topic.size() + (f.qos > 0 ? 2 : 0) + properties + payload_len;
}

}  // namespace

void encode_connect(std::vector<uint8_t>& out, const ConnectFields& f) {
    std::string_view name = f.protocol_level == 3 ? "MQIsdp" : "MQTT";
    bool v5 = f.protocol_level == uint8_t(Protocol::Mqtt5);
    const WillFields* will = f.will;
    // In order: the name with its length, the protocol level, the flags, the keepalive, and the
    // client identifier with its length. An empty identifier under 3.1.1 makes 12.
    size_t remaining = 2 + name.size() + 1 + 1 + 2 + 2 + f.client_id.size();
    if (v5) remaining += properties_size(f.properties);
    if (will) {
        remaining += 2 + will->topic.size() + 2 + will->payload.size();
        if (v5) remaining += properties_size(will->properties);
    }
    if (f.has_username) remaining += 2 + f.username.size();
    if (f.has_password) remaining += 2 + f.password.size();
    put_fixed_header(out, 0x10, remaining);
    put_str(out, name);
    put_u8(out, f.protocol_level);
    uint8_t flags = uint8_t((f.has_username ? 0x80 : 0) | (f.has_password ? 0x40 : 0) |
                            (f.clean_session ? 0x02 : 0));
    // The will's QoS fills bits 3 and 4, so it must be 0 to 2: a 4 would land on the retain bit.
    // QoS 2 with retain gives 0x34.
    if (will) flags |= uint8_t(0x04 | will->qos << 3 | (will->retain ? 0x20 : 0));
    put_u8(out, flags);
    put_u16(out, f.keepalive);
    if (v5) put_properties(out, f.properties);
    put_str(out, f.client_id);
    // The server tells these trailing fields apart only by the flags and their order: will, user
    // name, password.
    if (will) {
        if (v5) put_properties(out, will->properties);
        put_str(out, will->topic);
        put_u16(out, uint16_t(will->payload.size()));
        out.insert(out.end(), will->payload.begin(), will->payload.end());
    }
    if (f.has_username) put_str(out, f.username);
    if (f.has_password) put_str(out, f.password);
}

void encode_publish_head(std::vector<uint8_t>& out, const PublishFields& f, size_t payload_len) {
    // The length already counts the payload, so the caller must append exactly payload_len bytes
    // next. QoS 1 with dup and retain starts with 0x3B.
    put_fixed_header(out, uint8_t(0x30 | (f.dup ? 0x08 : 0) | f.qos << 1 | (f.retain ? 1 : 0)),
                     publish_remaining(f, payload_len));
    put_str(out, f.topic);
    if (f.qos > 0) put_u16(out, f.packet_id);
    if (f.protocol == Protocol::Mqtt5) put_properties(out, f.properties);
}

void encode_ack(std::vector<uint8_t>& out, Protocol protocol, PacketType type, uint16_t packet_id,
                uint8_t reason_code, Bytes properties) {
    size_t tail = reason_tail_size(protocol, reason_code, properties);
    if (tail == 0) return encode_ack(out, type, packet_id);
    // Reached only under 5 with something to tell. A PUBREC with code 0x80 and no properties has a
    // remaining length of 3, five bytes in all.
    put_fixed_header(out, uint8_t(uint8_t(type) << 4 | (type == PacketType::Pubrel ? 0x02 : 0)),
                     2 + tail);
    put_u16(out, packet_id);
    put_reason_tail(out, tail, reason_code, properties);
}

// The short form: every message that arrives is answered with one.
void encode_ack(std::vector<uint8_t>& out, PacketType type, uint16_t packet_id) {
    out.push_back(uint8_t(uint8_t(type) << 4 | (type == PacketType::Pubrel ? 0x02 : 0)));
    out.push_back(2);
    put_u16(out, packet_id);
}

void encode_subscribe(std::vector<uint8_t>& out, Protocol protocol, uint16_t packet_id,
                      std::string_view filter, const SubscriptionOptions& options,
                      Bytes properties) {
    const SubscribeEntry entry{filter, options};
    encode_subscribe(out, protocol, packet_id, {&entry, 1}, properties);
}

void encode_subscribe(std::vector<uint8_t>& out, Protocol protocol, uint16_t packet_id,
                      std::span<const SubscribeEntry> entries, Bytes properties) {
    bool v5 = protocol == Protocol::Mqtt5;
    size_t remaining = 2 + (v5 ? properties_size(properties) : 0);
    for (const SubscribeEntry& e : entries) remaining += 2 + e.filter.size() + 1;
    // The low bits of 0x82 are fixed flags that MQTT requires on a SUBSCRIBE. It also requires at
    // least one filter, so entries must not be empty.
    put_fixed_header(out, 0x82, remaining);
    put_u16(out, packet_id);
    if (v5) put_properties(out, properties);
    for (const SubscribeEntry& e : entries) {
        const SubscriptionOptions& o = e.options;
        uint8_t flags = uint8_t(o.qos);
        // Under 3.1.1 the bits above the QoS are reserved and must stay zero. Under 5, QoS 1 with
        // no_local and retain_handling 2 gives 0x01 | 0x04 | 0x20 = 0x25.
        if (v5)
            flags |= uint8_t((o.no_local ? 0x04 : 0) | (o.retain_as_published ? 0x08 : 0) |
                             o.retain_handling << 4);
        put_str(out, e.filter);
        put_u8(out, flags);
    }
}

void encode_subscribe(std::vector<uint8_t>& out, uint16_t packet_id, std::string_view filter,
                      int qos) {
    encode_subscribe(out, Protocol::Mqtt311, packet_id, filter, {.qos = qos});
}

void encode_pingreq(std::vector<uint8_t>& out) {
    out.push_back(0xC0);
    out.push_back(0);
}

void encode_disconnect(std::vector<uint8_t>& out, Protocol protocol, uint8_t reason_code,
                       Bytes properties) {
    size_t tail = reason_tail_size(protocol, reason_code, properties);
    put_fixed_header(out, 0xE0, tail);
    put_reason_tail(out, tail, reason_code, properties);
}

void encode_disconnect(std::vector<uint8_t>& out) {
    encode_disconnect(out, Protocol::Mqtt311);
}

size_t publish_size(const PublishFields& f, size_t payload_len) {
    size_t remaining = publish_remaining(f, payload_len);
    // The clamp keeps the cast to 32 bits from wrapping, which would make a huge length look
    // short. The unclamped remaining is still added, so an oversized PUBLISH yields more than
    // kMaxPacket and fails any comparison with a limit.
    return 1 + varint_size(uint32_t(std::min<size_t>(remaining, kMaxRemaining))) + remaining;
}

size_t max_publish_payload(size_t topic_len, int qos) {
    size_t overhead = 2 + topic_len + (qos > 0 ? 2 : 0);
    // Without the test the unsigned subtraction would wrap to a huge payload size for an overlong
    // topic.
    return overhead >= kMaxRemaining ? 0 : kMaxRemaining - overhead;
}

}  // namespace mqtt
