// Fuzz target for the packet decoder: arbitrary bytes read as the stream of
// packets a server sends, once as MQTT 3.1.1 and once as MQTT 5. Besides not
// crashing or reading out of bounds, a packet it accepts must lie inside
// the input, and so must every string and property it points to; any
// shorter prefix of it must ask for more bytes; an accepted PUBLISH, and an
// ack under 3.1.1, must be byte for byte what the encoder writes for its
// fields (each has only one valid form); and an ack or DISCONNECT under 5,
// which may come in longer forms, must decode to the same again once the
// encoder has written it in its shortest.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "codec/codec.h"

namespace {

using mqtt::PacketType;
using mqtt::Protocol;

constexpr size_t kMaxPacket = 1 << 20;

void require(bool condition) {
    if (!condition) __builtin_trap();
}

bool inside(std::span<const uint8_t> whole, const void* part, size_t size) {
    auto* p = static_cast<const uint8_t*>(part);
    return size == 0 || (p >= whole.data() && p + size <= whole.data() + whole.size());
}
bool inside(std::span<const uint8_t> whole, std::string_view part) {
    return inside(whole, part.data(), part.size());
}

bool is_ack(PacketType type) {
    return type == PacketType::Puback || type == PacketType::Pubrec || type == PacketType::Pubrel ||
           type == PacketType::Pubcomp;
}

void require_properties_inside(std::span<const uint8_t> packet, const mqtt::Properties& p) {
    require(inside(packet, p.raw.data(), p.raw.size()));
    for (std::string_view s : {p.content_type, p.response_topic, p.correlation_data,
                               p.assigned_client_id, p.response_information,
                               p.authentication_method, p.authentication_data, p.server_reference,
                               p.reason_string})
        require(inside(p.raw, s.data(), s.size()));
    mqtt::PropertyReader reader(p.raw);
    mqtt::Property property;
    while (reader.next(property))
        require(inside(p.raw, property.text.data(), property.text.size()) &&
                inside(p.raw, property.value.data(), property.value.size()));
}

void require_same_as_encoded(std::span<const uint8_t> in, Protocol protocol, const mqtt::Packet& p) {
    std::vector<uint8_t> out;
    if (p.type == PacketType::Publish) {
        mqtt::encode_publish_head(out,
                                  {.topic = p.topic, .qos = p.qos, .retain = p.retain, .dup = p.dup,
                                   .packet_id = p.packet_id, .protocol = protocol,
                                   .properties = p.properties.raw},
                                  p.payload.size());
        out.insert(out.end(), p.payload.begin(), p.payload.end());
    } else if (is_ack(p.type) && protocol != Protocol::Mqtt5) {
        mqtt::encode_ack(out, p.type, p.packet_id);
    } else {
        return;
    }
    require(std::equal(out.begin(), out.end(), in.begin(), in.end()));
}

void require_round_trip5(const mqtt::Packet& p) {
    std::vector<uint8_t> out;
    if (is_ack(p.type))
        mqtt::encode_ack(out, Protocol::Mqtt5, p.type, p.packet_id, p.reason_code, p.properties.raw);
    else if (p.type == PacketType::Disconnect)
        mqtt::encode_disconnect(out, Protocol::Mqtt5, p.reason_code, p.properties.raw);
    else
        return;
    mqtt::Packet again;
    size_t consumed = 0, needed = 0;
    require(mqtt::decode_packet(out, kMaxPacket, Protocol::Mqtt5, again, consumed, needed) ==
            mqtt::Decode::Ok);
    require(consumed == out.size() && again.type == p.type && again.packet_id == p.packet_id &&
            again.reason_code == p.reason_code &&
            std::equal(again.properties.raw.begin(), again.properties.raw.end(),
                       p.properties.raw.begin(), p.properties.raw.end()));
}

void require_prefixes_incomplete(std::span<const uint8_t> packet, Protocol protocol) {
    for (size_t n : {size_t(0), size_t(1), size_t(2), packet.size() - 1}) {
        if (n >= packet.size()) continue;
        mqtt::Packet p;
        size_t consumed = 0, needed = 0;
        require(mqtt::decode_packet(packet.first(n), kMaxPacket, protocol, p, consumed, needed) ==
                mqtt::Decode::Incomplete);
        require(needed == 0 || needed == packet.size());
    }
}

void decode_stream(std::span<const uint8_t> in, Protocol protocol) {
    for (;;) {
        mqtt::Packet p;
        size_t consumed = 0, needed = 0;
        mqtt::Decode result = mqtt::decode_packet(in, kMaxPacket, protocol, p, consumed, needed);
        if (result == mqtt::Decode::Incomplete) require(needed == 0 || needed > in.size());
        if (result != mqtt::Decode::Ok) return;
        require(consumed >= 2 && consumed <= in.size());
        std::span<const uint8_t> packet = in.first(consumed);
        require(inside(packet, p.topic));
        require(inside(packet, p.payload.data(), p.payload.size()));
        require_properties_inside(packet, p.properties);
        require(p.type != PacketType::Publish || mqtt::valid_topic_name(p.topic) ||
                (protocol == Protocol::Mqtt5 && p.topic.empty() && p.properties.topic_alias > 0));
        require_same_as_encoded(packet, protocol, p);
        if (protocol == Protocol::Mqtt5) require_round_trip5(p);
        require_prefixes_incomplete(packet, protocol);
        in = in.subspan(consumed);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> in(data, size);
    decode_stream(in, Protocol::Mqtt311);
    decode_stream(in, Protocol::Mqtt5);
    return 0;
}
