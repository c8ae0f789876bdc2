// Pure encoding and decoding of MQTT 3.1.1 packets: no I/O, no globals.
// Encoders append to a byte vector; the decoder reads one packet from the
// front of a byte range and points into it, copying nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace mqtt {

using Bytes = std::span<const uint8_t>;

// Largest value the four-byte remaining-length field carries, and so the
// largest packet: a fixed header of five bytes at most, then that many.
constexpr uint32_t kMaxRemaining = 268435455;
constexpr size_t kMaxPacket = 5 + kMaxRemaining;

enum class PacketType : uint8_t {
    Connect = 1, Connack, Publish, Puback, Pubrec, Pubrel, Pubcomp,
    Subscribe, Suback, Unsubscribe, Unsuback, Pingreq, Pingresp, Disconnect,
};

// True when s is well-formed UTF-8 without U+0000 and without surrogates,
// as MQTT requires of every string.
bool valid_utf8(std::string_view s);
// A topic name a client may publish to: 1..65535 bytes, valid UTF-8, no wildcard.
bool valid_topic_name(std::string_view topic);
// A topic filter: 1..65535 bytes, valid UTF-8, # only last and alone in its
// level, + alone in its level.
bool valid_topic_filter(std::string_view filter);

struct ConnectFields {
    std::string_view client_id{};
    uint8_t protocol_level = 4;  // 4: 3.1.1 ("MQTT"), 3: 3.1 ("MQIsdp")
    bool clean_session = true;
    uint16_t keepalive = 60;
    bool has_username = false;
    std::string_view username{};
    bool has_password = false;
    std::string_view password{};  // binary data allowed
};

// Encoders. Strings longer than 65535 bytes are the caller's to refuse first.
void encode_connect(std::vector<uint8_t>& out, const ConnectFields& f);
// Appends all of a PUBLISH but the payload; the payload follows directly.
void encode_publish_head(std::vector<uint8_t>& out, std::string_view topic, int qos, bool retain,
                         bool dup, uint16_t packet_id, size_t payload_len);
// PUBACK, PUBREC, PUBREL (with its required flags) or PUBCOMP.
void encode_ack(std::vector<uint8_t>& out, PacketType type, uint16_t packet_id);
void encode_subscribe(std::vector<uint8_t>& out, uint16_t packet_id, std::string_view filter,
                      int qos);
void encode_pingreq(std::vector<uint8_t>& out);
void encode_disconnect(std::vector<uint8_t>& out);

// Largest payload a PUBLISH to this topic can carry at this QoS.
size_t max_publish_payload(size_t topic_len, int qos);

// One packet from the server, pointing into the decoded bytes.
struct Packet {
    PacketType type{};
    uint8_t flags = 0;
    uint16_t packet_id = 0;       // PUBLISH (QoS > 0), acks, SUBACK
    bool session_present = false; // CONNACK
    uint8_t return_code = 0;      // CONNACK
    int qos = 0;                  // PUBLISH
    bool retain = false;          // PUBLISH
    bool dup = false;             // PUBLISH
    std::string_view topic;       // PUBLISH
    std::span<const uint8_t> payload;  // PUBLISH payload, SUBACK return codes
};

enum class Decode { Ok, Incomplete, Malformed };

// Decodes the packet at the front of in. Ok: out is filled and consumed
// holds its size. Incomplete: more bytes are needed (needed, when not 0,
// holds the whole packet's size once the header is known). Malformed: the
// bytes are not a valid server-to-client packet, or larger than max_packet.
Decode decode_packet(std::span<const uint8_t> in, size_t max_packet, Packet& out, size_t& consumed,
                     size_t& needed);

}  // namespace mqtt
