// MQTT 5 properties: which there are, which packet may carry each, and how
// they are read from the wire (checked, pointing into the packet) and
// written to it.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "codec/protocol.h"
#include "codec/wire.h"

namespace mqtt {

enum class PropertyId : uint8_t {
    PayloadFormatIndicator = 0x01,
    MessageExpiryInterval = 0x02,
    ContentType = 0x03,
    ResponseTopic = 0x08,
    CorrelationData = 0x09,
    SubscriptionIdentifier = 0x0B,
    SessionExpiryInterval = 0x11,
    AssignedClientIdentifier = 0x12,
    ServerKeepAlive = 0x13,
    AuthenticationMethod = 0x15,
    AuthenticationData = 0x16,
    RequestProblemInformation = 0x17,
    WillDelayInterval = 0x18,
    RequestResponseInformation = 0x19,
    ResponseInformation = 0x1A,
    ServerReference = 0x1C,
    ReasonString = 0x1F,
    ReceiveMaximum = 0x21,
    TopicAliasMaximum = 0x22,
    TopicAlias = 0x23,
    MaximumQos = 0x24,
    RetainAvailable = 0x25,
    UserProperty = 0x26,
    MaximumPacketSize = 0x27,
    WildcardSubscriptionAvailable = 0x28,
    SubscriptionIdentifierAvailable = 0x29,
    SharedSubscriptionAvailable = 0x2A,
};

// The will's properties within a CONNECT follow rules of their own; no
// packet has the type 0, so it stands for them.
constexpr PacketType kWillProperties = PacketType(0);

// One property as it stands on the wire; its strings point into the block.
struct Property {
    PropertyId id{};
    uint32_t number = 0;          // the value of an integer property
    std::string_view text{};      // a string, binary data, or a user property's name
    std::string_view value{};     // a user property's value
};

// The properties of one packet from a server. Each field holds what the
// property said, or 0 when it is absent; in a CONNACK an absent property
// holds what the protocol says its absence means. has() tells which. User
// properties, and the subscription identifiers after the first, are read
// from raw with a PropertyReader.
struct Properties {
    Bytes raw{};                  // the whole block, checked, without its length
    uint64_t present = 0;         // bit 1 << id for each property present

    // PUBLISH
    uint32_t payload_format = 0;  // 1: the payload is UTF-8
    uint32_t message_expiry = 0;  // seconds
    uint32_t topic_alias = 0;     // 0: none
    uint32_t subscription_id = 0; // the first
    std::string_view content_type{};
    std::string_view response_topic{};
    std::string_view correlation_data{};  // binary
    // CONNACK, with the meaning of an absent one
    uint32_t session_expiry = 0;       // the one the CONNECT asked for
    uint32_t receive_maximum = 0;      // 65535
    uint32_t maximum_qos = 0;          // 2
    uint32_t retain_available = 0;     // 1
    uint32_t maximum_packet_size = 0;  // kMaxPacket: no limit but the protocol's
    uint32_t topic_alias_maximum = 0;  // 0
    uint32_t server_keep_alive = 0;    // the client's own keep-alive
    uint32_t wildcard_subscription_available = 0;  // 1
    uint32_t subscription_id_available = 0;        // 1
    uint32_t shared_subscription_available = 0;    // 1
    std::string_view assigned_client_id{};
    std::string_view response_information{};
    // CONNACK, AUTH
    std::string_view authentication_method{};
    std::string_view authentication_data{};  // binary
    // CONNACK, DISCONNECT
    std::string_view server_reference{};
    // every packet with a reason code
    std::string_view reason_string{};

    bool has(PropertyId id) const { return present >> uint8_t(id) & 1; }
};

// Reads the property block at the cursor, its length first, as the
// properties of a packet of this type from a server: each must be one that
// packet may carry, at most once unless the protocol lets it repeat, with a
// number in range and strings of well-formed UTF-8, and the block must end
// inside the cursor's range. False on any fault; out then holds a part.
bool read_properties(Cursor& c, PacketType type, Properties& out);

// Walks a block that read_properties accepted (Properties::raw), one
// property after another in their order on the wire.
class PropertyReader {
public:
    explicit PropertyReader(Bytes block) : c_(block.data(), block.size()) {}
    // The next property; false at the end.
    bool next(Property& out);

private:
    Cursor c_;
};

// Builds the property block of one packet of this type that a client sends,
// refusing (false, nothing added) what the protocol forbids there: a
// property that packet may not carry, a second one where one is the most, a
// number out of range, a string that is not UTF-8 or longer than 65535
// bytes, or a block longer than a packet holds. The encoders take bytes().
class PropertyWriter {
public:
    explicit PropertyWriter(PacketType type) : type_(type) {}

    bool add(PropertyId id, uint32_t number);        // an integer property
    bool add(PropertyId id, std::string_view text);  // a string, or binary data
    bool add_user_property(std::string_view name, std::string_view value);

    Bytes bytes() const { return out_; }

private:
    bool admit(PropertyId id, size_t size);

    PacketType type_;
    uint64_t seen_ = 0;
    std::vector<uint8_t> out_;
};

}  // namespace mqtt
