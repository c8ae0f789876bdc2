// Pure encoding and decoding of MQTT packets, 3.1, 3.1.1 and 5: no I/O, no
// globals. Encoders append to a byte vector; the decoder reads one packet
// from the front of a byte range and points into it, copying nothing.
// MQTT 5's properties and reason codes have units of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "codec/properties.h"
#include "codec/protocol.h"
#include "codec/reason_codes.h"
#include "codec/text.h"

namespace mqtt {

// A last will, as the CONNECT carries it after the client identifier.
struct WillFields {
    std::string_view topic{};
    Bytes payload{};              // binary, up to 65535 bytes
    int qos = 0;
    bool retain = false;
    Bytes properties{};           // under 5: a block of PropertyWriter(kWillProperties)
};

struct ConnectFields {
    std::string_view client_id{};
    uint8_t protocol_level = 4;  // 4: 3.1.1 ("MQTT"), 3: 3.1 ("MQIsdp"), 5: MQTT 5 ("MQTT")
    bool clean_session = true;   // under 5: clean start
    uint16_t keepalive = 60;
    bool has_username = false;
    std::string_view username{};
    bool has_password = false;
    std::string_view password{};  // binary data allowed
    Bytes properties{};           // under 5: a block of PropertyWriter(PacketType::Connect)
    const WillFields* will = nullptr;  // null: none
};

struct PublishFields {
    // Under 5 empty when the properties carry a Topic Alias the server
    // already knows.
    std::string_view topic{};
    int qos = 0;
    bool retain = false;
    bool dup = false;
    uint16_t packet_id = 0;  // above QoS 0
    Protocol protocol = Protocol::Mqtt311;
    Bytes properties{};      // under 5: a block of PropertyWriter(PacketType::Publish)
};

// What a subscription asks for under 5, besides its QoS.
struct SubscriptionOptions {
    int qos = 0;
    bool no_local = false;             // not our own messages back
    bool retain_as_published = false;  // keep the retain flag as the publisher set it
    uint8_t retain_handling = 0;       // 0: retained messages now, 1: only if new, 2: never
};

// Encoders. Strings longer than 65535 bytes are the caller's to refuse
// first. Under 3.1 and 3.1.1 the arguments that only 5 has (reason codes,
// properties, subscription options beyond the QoS) are not written.
void encode_connect(std::vector<uint8_t>& out, const ConnectFields& f);
// Appends all of a PUBLISH but the payload; the payload follows directly.
void encode_publish_head(std::vector<uint8_t>& out, const PublishFields& f, size_t payload_len);
inline void encode_publish_head(std::vector<uint8_t>& out, std::string_view topic, int qos,
                                bool retain, bool dup, uint16_t packet_id, size_t payload_len) {
    encode_publish_head(out, {topic, qos, retain, dup, packet_id}, payload_len);
}
// PUBACK, PUBREC, PUBREL (with its required flags) or PUBCOMP. Under 5 in
// the shortest form that carries the reason code and properties: a
// Success without properties is the same four bytes as under 3.1.1.
void encode_ack(std::vector<uint8_t>& out, Protocol protocol, PacketType type, uint16_t packet_id,
                uint8_t reason_code = reason::Success, Bytes properties = {});
void encode_ack(std::vector<uint8_t>& out, PacketType type, uint16_t packet_id);
void encode_subscribe(std::vector<uint8_t>& out, Protocol protocol, uint16_t packet_id,
                      std::string_view filter, const SubscriptionOptions& options,
                      Bytes properties = {});
// One SUBSCRIBE for several filters, each with its options, in their order.
struct SubscribeEntry {
    std::string_view filter;
    SubscriptionOptions options;
};
void encode_subscribe(std::vector<uint8_t>& out, Protocol protocol, uint16_t packet_id,
                      std::span<const SubscribeEntry> entries, Bytes properties = {});
void encode_subscribe(std::vector<uint8_t>& out, uint16_t packet_id, std::string_view filter,
                      int qos);
void encode_pingreq(std::vector<uint8_t>& out);
// Under 5 in the shortest form that carries the reason code and properties
// (a session expiry, a reason string): a normal disconnection without
// properties is the same two bytes as under 3.1.1. A client refuses an AUTH
// it never asked for with reason::ProtocolError.
void encode_disconnect(std::vector<uint8_t>& out, Protocol protocol,
                       uint8_t reason_code = reason::NormalDisconnection, Bytes properties = {});
void encode_disconnect(std::vector<uint8_t>& out);

// The size of the whole PUBLISH these fields and a payload of this length
// make, to hold against the server's Maximum Packet Size.
size_t publish_size(const PublishFields& f, size_t payload_len);
// Largest payload a 3.1.1 PUBLISH to this topic can carry at this QoS.
size_t max_publish_payload(size_t topic_len, int qos);

// One packet from the server, pointing into the decoded bytes.
struct Packet {
    PacketType type{};
    uint8_t flags = 0;
    uint16_t packet_id = 0;       // PUBLISH (QoS > 0), acks, SUBACK, UNSUBACK
    bool session_present = false; // CONNACK
    uint8_t return_code = 0;      // CONNACK under 3.1.1 (and a 3.1.1 answer under 5)
    uint8_t reason_code = 0;      // under 5: CONNACK, acks, DISCONNECT, AUTH; Success
                                  // (or Normal disconnection) when left out
    int qos = 0;                  // PUBLISH
    bool retain = false;          // PUBLISH
    bool dup = false;             // PUBLISH
    std::string_view topic;       // PUBLISH; under 5 empty when a Topic Alias stands for it
    std::span<const uint8_t> payload;  // PUBLISH payload; SUBACK, UNSUBACK codes (one a filter)
    Properties properties;        // under 5
};

enum class Decode { Ok, Incomplete, Malformed };

// Decodes the packet at the front of in, as the protocol given shapes it.
// Ok: out is filled and consumed holds its size. Incomplete: more bytes are
// needed (needed, when not 0, holds the whole packet's size once the header
// is known). Malformed: the bytes are not a valid server-to-client packet of
// that protocol, or larger than max_packet.
Decode decode_packet(std::span<const uint8_t> in, size_t max_packet, Protocol protocol, Packet& out,
                     size_t& consumed, size_t& needed);
// The same under 3.1.1 (and 3.1).
inline Decode decode_packet(std::span<const uint8_t> in, size_t max_packet, Packet& out,
                            size_t& consumed, size_t& needed) {
    return decode_packet(in, max_packet, Protocol::Mqtt311, out, consumed, needed);
}

}  // namespace mqtt
