// The exact bytes each encoder writes under MQTT 5, against packets written
// out by hand: properties after the variable header, reason codes in the
// shortest form that carries them.
#include <gtest/gtest.h>

#include <string>

#include "codec/codec.h"
#include "exact_buffer.h"

namespace {

using mqtt::PacketType;
using mqtt::Protocol;

// Feeds field structs to the MQTT 5 encoders and compares the whole output with bytes assembled by
// hand, so that a wrong length, flag or order shows. The encoders append to the buffer they are
// given, so each table row starts with an empty one and is named by its what text on failure. Some
// rows hand properties to a 3.1.1 packet to show that they are dropped there. Properties and
// payloads go in through view(), which takes a vector's pointer and size, so those vectors are
// kept in constants, locals or table rows that outlive the call.
mqtt::Bytes view(const Bytes& b) { return {b.data(), b.size()}; }

// The first 7 bytes of the CONNECT variable header: the name with its two-byte length, then
// protocol level 5. With one byte of flags and two of keep-alive they make 10 bytes before the
// property length.
const Bytes kMqtt5 = Bytes{0x00, 0x04} + bytes_of("MQTT") + Bytes{0x05};
// The identifier 0x11, then 300 as four big-endian bytes (0x012C). This constant and the next
// three hold properties without the length in front; the encoder has to write that itself.
const Bytes kSessionExpiry300 = {0x11, 0x00, 0x00, 0x01, 0x2C};
const Bytes kReceiveMaximum20 = {0x21, 0x00, 0x14};
const Bytes kTopicAlias1 = {0x23, 0x00, 0x01};
const Bytes kReason = {0x1F, 0x00, 0x01, 'x'};

TEST(EncodeConnect5, PutsPropertiesBetweenKeepAliveAndClientId) {
    using namespace std::string_view_literals;
    const Bytes properties = kSessionExpiry300 + kReceiveMaximum20;
    struct Case {
        const char* what;
        mqtt::ConnectFields fields;
        Bytes expected;
    };
    // Remaining lengths can be added up by hand. The first row has 10 bytes up to the keep-alive,
    // 1 for the property length 0 and 4 for the client id, which is 15 or 0x0F. The second adds 5
    // + 3 bytes of properties and gives 23 or 0x17. In the third, flags 0xC0 are user name 0x80
    // and password 0x40, with the clean session bit 0x02 left off. Its password is an sv literal
    // so that the nul inside it counts.
    const std::vector<Case> table = {
        {"no properties: their length still goes",
         {.client_id = "c1", .protocol_level = 5},
         Bytes{0x10, 0x0F} + kMqtt5 + Bytes{0x02, 0x00, 0x3C, 0x00, 0x00, 0x02, 'c', '1'}},
        {"session expiry and receive maximum",
         {.client_id = "c1", .protocol_level = 5, .properties = view(properties)},
         Bytes{0x10, 0x17} + kMqtt5 + Bytes{0x02, 0x00, 0x3C, 0x08} + properties +
             Bytes{0x00, 0x02, 'c', '1'}},
        {"kept session, user name and password after the client id",
         {.client_id = "c",
          .protocol_level = 5,
          .clean_session = false,
          .keepalive = 0,
          .has_username = true,
          .username = "u",
          .has_password = true,
          .password = "p\0"sv,
          .properties = view(kSessionExpiry300)},
         Bytes{0x10, 0x1A} + kMqtt5 + Bytes{0xC0, 0x00, 0x00, 0x05} + kSessionExpiry300 +
             Bytes{0x00, 0x01, 'c', 0x00, 0x01, 'u', 0x00, 0x02, 'p', 0x00}},
    };
    for (const auto& c : table) {
        Bytes out;
        mqtt::encode_connect(out, c.fields);
        EXPECT_EQ(out, c.expected) << c.what;
    }
}

TEST(EncodeConnect5, PropertiesAreLeftOutBelow5) {
    Bytes out;
    // No protocol_level is given, so the default level 4 applies. After the keep-alive 0x00 0x3C
    // comes the client id at once: not even a zero property length may appear, or a 3.1.1 reader
    // would take that byte for part of the client id's length.
    mqtt::encode_connect(out, {.client_id = "c", .properties = view(kSessionExpiry300)});
    EXPECT_EQ(out, (Bytes{0x10, 0x0D, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x02, 0x00, 0x3C, 0x00,
                          0x01, 'c'}));
}

// [MQTT-3.1.3-9] under 5 the will's own properties come before its topic.
TEST(EncodeConnect5, AWillCarriesItsPropertiesBeforeItsTopic) {
    const Bytes delay30 = {0x18, 0x00, 0x00, 0x00, 0x1E};
    const Bytes x = bytes_of("x");
    const mqtt::WillFields with_delay = {.topic = "w", .payload = view(x), .properties = view(delay30)};
    const mqtt::WillFields without = {.topic = "w", .payload = view(x), .qos = 1};
    Bytes out;
    // Two property lengths appear here. The 0x00 after the keep-alive belongs to the CONNECT
    // itself, the 0x05 after the client id to the will. Flags 0x06 are the will bit 0x04 and clean
    // session 0x02.
    mqtt::encode_connect(out, {.client_id = "c", .protocol_level = 5, .will = &with_delay});
    EXPECT_EQ(out, (Bytes{0x10, 0x1A} + kMqtt5 + Bytes{0x06, 0x00, 0x3C, 0x00, 0x00, 0x01, 'c', 0x05} + delay30 +
                    Bytes{0x00, 0x01, 'w', 0x00, 0x01, 'x'}));
    out.clear();
    // A will without properties still writes its zero length between client id and topic. QoS 1
    // adds 0x08 to the flags, which gives 0x0E, and the remaining length falls by the 5 missing
    // bytes from 0x1A to 0x15.
    mqtt::encode_connect(out, {.client_id = "c", .protocol_level = 5, .will = &without});
    EXPECT_EQ(out, (Bytes{0x10, 0x15} + kMqtt5 + Bytes{0x0E, 0x00, 0x3C, 0x00, 0x00, 0x01, 'c', 0x00} +
                    Bytes{0x00, 0x01, 'w', 0x00, 0x01, 'x'}));
}

TEST(EncodePublishHead5, PutsPropertiesAfterThePacketId) {
    const Bytes topic = {0x00, 0x03, 'a', '/', 'b'};
    // A block of 128 bytes takes a length of two bytes.
    const Bytes long_block = Bytes{0x26, 0x00, 0x01, 'k', 0x00, 0x7A} + Bytes(122, 'v');
    struct Case {
        const char* what;
        mqtt::PublishFields fields;
        size_t payload_len;
        Bytes expected;
    };
    // The remaining length counts the payload although only the head is written. Without
    // properties a QoS 0 head counts 5 bytes of topic and 1 of property length, so payloads of 121
    // and 122 bytes sit on either side of the step from 127 to 128. The 128-byte block gives 5 + 2
    // + 128 = 135, written 0x87 0x01. First byte 0x3D is 0x30 with dup 0x08, QoS 2 as 0x04 and
    // retain 0x01.
    const std::vector<Case> table = {
        {"QoS 0, no properties", {.topic = "a/b", .protocol = Protocol::Mqtt5}, 2,
         Bytes{0x30, 0x08} + topic + Bytes{0x00}},
        {"QoS 1 with the topic and its alias",
         {.topic = "a/b", .qos = 1, .packet_id = 0x1234, .protocol = Protocol::Mqtt5,
          .properties = view(kTopicAlias1)},
         0, Bytes{0x32, 0x0B} + topic + Bytes{0x12, 0x34, 0x03} + kTopicAlias1},
        {"the alias alone, with an empty topic",
         {.qos = 2, .retain = true, .dup = true, .packet_id = 7, .protocol = Protocol::Mqtt5,
          .properties = view(kTopicAlias1)},
         1, Bytes{0x3D, 0x09, 0x00, 0x00, 0x00, 0x07, 0x03} + kTopicAlias1},
        {"a block of 128 bytes", {.topic = "a/b", .protocol = Protocol::Mqtt5, .properties = view(long_block)},
         0, Bytes{0x30, 0x87, 0x01} + topic + Bytes{0x80, 0x01} + long_block},
        {"remaining length 127", {.topic = "a/b", .protocol = Protocol::Mqtt5}, 121,
         Bytes{0x30, 0x7F} + topic + Bytes{0x00}},
        {"remaining length 128", {.topic = "a/b", .protocol = Protocol::Mqtt5}, 122,
         Bytes{0x30, 0x80, 0x01} + topic + Bytes{0x00}},
        {"remaining length 16384", {.topic = "a/b", .protocol = Protocol::Mqtt5}, 16378,
         Bytes{0x30, 0x80, 0x80, 0x01} + topic + Bytes{0x00}},
        {"remaining length 268435455", {.topic = "a/b", .protocol = Protocol::Mqtt5}, 268435449,
         Bytes{0x30, 0xFF, 0xFF, 0xFF, 0x7F} + topic + Bytes{0x00}},
        {"3.1.1 leaves the properties out",
         {.topic = "a/b", .qos = 1, .packet_id = 1, .properties = view(kTopicAlias1)}, 0,
         Bytes{0x32, 0x07} + topic + Bytes{0x00, 0x01}},
    };
    for (const auto& c : table) {
        Bytes out;
        mqtt::encode_publish_head(out, c.fields, c.payload_len);
        EXPECT_EQ(out, c.expected) << c.what;
        // publish_size must agree with the encoder on the whole packet, head and payload together.
        // Only the payload's length is passed in, so the row of 268435455 bytes needs no such
        // buffer.
        EXPECT_EQ(mqtt::publish_size(c.fields, c.payload_len), out.size() + c.payload_len) << c.what;
    }
}

TEST(EncodeAck5, WritesTheShortestFormThatCarriesReasonAndProperties) {
    struct Case {
        const char* what;
        Protocol protocol;
        PacketType type;
        uint8_t reason;
        Bytes properties;
        Bytes expected;
    };
    // Each form is a longer prefix of the full layout: packet id alone (2 bytes), then the reason
    // code (3), then a property length and the properties. A reason of 0x00 may be left out only
    // when no properties follow. With the 4-byte reason string it has to be written, because the
    // property length comes after it: 2 + 1 + 1 + 4 = 8.
    const std::vector<Case> table = {
        {"success alone is the 3.1.1 form", Protocol::Mqtt5, PacketType::Puback, 0x00, {},
         {0x40, 0x02, 0x12, 0x34}},
        {"a reason code without properties", Protocol::Mqtt5, PacketType::Pubrec, 0x10, {},
         {0x50, 0x03, 0x12, 0x34, 0x10}},
        {"PUBREL keeps its flags", Protocol::Mqtt5, PacketType::Pubrel, 0x92, {},
         {0x62, 0x03, 0x12, 0x34, 0x92}},
        {"success with a reason string", Protocol::Mqtt5, PacketType::Pubcomp, 0x00, kReason,
         Bytes{0x70, 0x08, 0x12, 0x34, 0x00, 0x04} + kReason},
        {"3.1.1 writes neither", Protocol::Mqtt311, PacketType::Puback, 0x10, kReason,
         {0x40, 0x02, 0x12, 0x34}},
    };
    for (const auto& c : table) {
        Bytes out;
        mqtt::encode_ack(out, c.protocol, c.type, 0x1234, c.reason, view(c.properties));
        EXPECT_EQ(out, c.expected) << c.what;
    }
}

// [MQTT-3.8.3-1] several filters follow each other, each with its options;
// the properties stand once, before the first.
TEST(EncodeSubscribe5, SeveralFiltersGoInOnePacket) {
    const mqtt::SubscribeEntry entries[] = {{"a", {.qos = 1}}, {"b/+", {.qos = 2, .no_local = true}}};
    Bytes out;
    // 13 bytes remain: packet id 2, property length 1, then 4 for "a" and 6 for "b/+", each filter
    // counted with its own length and its options byte. The last byte 0x06 is QoS 2 with no local
    // (0x04).
    mqtt::encode_subscribe(out, Protocol::Mqtt5, 7, entries);
    EXPECT_EQ(out, (Bytes{0x82, 0x0D, 0x00, 0x07, 0x00, 0x00, 0x01, 'a', 0x01, 0x00, 0x03, 'b', '/', '+', 0x06}));
    out.clear();
    // The same entries under 3.1.1 lose the property length, so 12 bytes remain, and the no local
    // bit, so the last byte is the bare QoS 0x02.
    mqtt::encode_subscribe(out, Protocol::Mqtt311, 7, entries);
    EXPECT_EQ(out, (Bytes{0x82, 0x0C, 0x00, 0x07, 0x00, 0x01, 'a', 0x01, 0x00, 0x03, 'b', '/', '+', 0x02}));
}

TEST(EncodeSubscribe5, WritesPropertiesAndSubscriptionOptions) {
    struct Case {
        const char* what;
        Protocol protocol;
        mqtt::SubscriptionOptions options;
        Bytes properties;
        Bytes expected;
    };
    const Bytes filter = {0x00, 0x03, 'a', '/', '#'};
    // The options byte 0x2E is QoS 2 + no local 4 + retain as published 8 + retain handling 2
    // shifted to 0x20. The subscription identifier row counts 2 + 1 + 2 + 5 + 1 = 11 bytes, with
    // the property length 0x02 ahead of the filter.
    const std::vector<Case> table = {
        {"QoS 1, no properties", Protocol::Mqtt5, {.qos = 1}, {},
         Bytes{0x82, 0x09, 0x00, 0x01, 0x00} + filter + Bytes{0x01}},
        // bits: QoS 0-1, no local 2, retain as published 3, retain handling 4-5
        {"every option", Protocol::Mqtt5,
         {.qos = 2, .no_local = true, .retain_as_published = true, .retain_handling = 2}, {},
         Bytes{0x82, 0x09, 0x00, 0x01, 0x00} + filter + Bytes{0x2E}},
        {"retain handling 1 alone", Protocol::Mqtt5, {.retain_handling = 1}, {},
         Bytes{0x82, 0x09, 0x00, 0x01, 0x00} + filter + Bytes{0x10}},
        {"a subscription identifier", Protocol::Mqtt5, {.qos = 0}, {0x0B, 0x05},
         Bytes{0x82, 0x0B, 0x00, 0x01, 0x02, 0x0B, 0x05} + filter + Bytes{0x00}},
        {"3.1.1 writes the QoS only", Protocol::Mqtt311,
         {.qos = 2, .no_local = true, .retain_handling = 2}, {0x0B, 0x05},
         Bytes{0x82, 0x08, 0x00, 0x01} + filter + Bytes{0x02}},
    };
    for (const auto& c : table) {
        Bytes out;
        // This call takes one filter and its options directly, where the test above passes an
        // array of entries. Both must give the same layout.
        mqtt::encode_subscribe(out, c.protocol, 1, "a/#", c.options, view(c.properties));
        EXPECT_EQ(out, c.expected) << c.what;
    }
}

TEST(EncodeDisconnect5, WritesTheShortestFormThatCarriesReasonAndProperties) {
    const Bytes expiry0 = {0x11, 0x00, 0x00, 0x00, 0x00};
    struct Case {
        const char* what;
        Protocol protocol;
        uint8_t reason;
        Bytes properties;
        Bytes expected;
    };
    // Without a packet id the shortest form has no body at all. A reason alone takes one byte.
    // Properties force the reason out even when it is 0x00, so the session expiry row has 1 + 1 +
    // 5 = 7 bytes.
    const std::vector<Case> table = {
        {"normal disconnection is the 3.1.1 form", Protocol::Mqtt5, 0x00, {}, {0xE0, 0x00}},
        {"an AUTH refused", Protocol::Mqtt5, mqtt::reason::ProtocolError, {}, {0xE0, 0x01, 0x82}},
        {"the session ends with the connection", Protocol::Mqtt5, 0x00, expiry0,
         Bytes{0xE0, 0x07, 0x00, 0x05} + expiry0},
        {"3.1.1 writes neither", Protocol::Mqtt311, 0x82, expiry0, {0xE0, 0x00}},
    };
    for (const auto& c : table) {
        Bytes out;
        mqtt::encode_disconnect(out, c.protocol, c.reason, view(c.properties));
        EXPECT_EQ(out, c.expected) << c.what;
    }
}

}  // namespace
