// MQTT 5 packets a server sends, written out by hand, with and without
// properties and in each short form the protocol allows, and what the
// decoder makes of them whole, cut short, and followed by more.
#include <gtest/gtest.h>

#include "decode_tables.h"

namespace {

using mqtt::PacketType;
using mqtt::PropertyId;

// A CONNACK's properties: the protocol's defaults, with what the packet says.
mqtt::Properties connack_saying(uint64_t present, void (*set)(mqtt::Properties&)) {
    // The packet's own values go on top of connack_defaults(), so a case names only what its bytes
    // change, and a CONNACK that sends just a reason string still expects the defaults for the
    // rest. set is a plain function pointer, so the lambdas given to it must capture nothing.
    mqtt::Properties p = connack_defaults();
    // The mask is replaced, not added to. It has to list the same identifiers that set fills in:
    // the mask and the fields are written separately, and nothing here ties one to the other.
    p.present = present;
    set(p);
    return p;
}

// The whole-packet test and the prefix test read this one table. A field left out of a case is
// still checked, against its default in Expected: no reason_code means 0x00 is expected, no block
// means an empty property block. A new packet must keep its remaining length at 127 or less,
// because the prefix test takes the header to be two bytes long.
const std::vector<AcceptCase>& accepted() {
    using T = PacketType;
    using enum PropertyId;
    // Designated initializers must follow the order in which the fields are declared. block counts
    // the property bytes without the length in front of them. In the QoS 1 PUBLISH the expiry
    // takes 5 bytes, the content type 7 and the user property 7, so block is 19 (0x13). With 5 for
    // the topic, 2 for the packet id, 1 for the block's length and 3 of payload, the remaining
    // length is 30 (0x1E).
    static const std::vector<AcceptCase> table = {
        {"CONNACK accepted, no properties", {0x20, 0x03, 0x00, 0x00, 0x00},
         {.type = T::Connack, .properties = connack_defaults()}},
        {"CONNACK session present", {0x20, 0x03, 0x01, 0x00, 0x00},
         {.type = T::Connack, .session_present = true, .properties = connack_defaults()}},
        {"CONNACK refused, not authorized, with a reason string",
         {0x20, 0x0A, 0x00, 0x87, 0x07, 0x1F, 0x00, 0x04, 'd', 'e', 'n', 'y'},
         {.type = T::Connack,
          .reason_code = 0x87,
          .properties = connack_saying(ids({ReasonString}),
                                       [](auto& p) { p.reason_string = "deny"; }),
          .block = 7}},
        {"CONNACK with the server's limits and an assigned client id",
         {0x20, 0x11, 0x00, 0x00, 0x0E, 0x21, 0x00, 0x05, 0x24, 0x01, 0x22, 0x00, 0x0A, 0x12, 0x00,
          0x03, 'c', 'i', 'd'},
         {.type = T::Connack,
          .properties = connack_saying(ids({ReceiveMaximum, MaximumQos, TopicAliasMaximum,
                                            AssignedClientIdentifier}),
                                       [](auto& p) {
                                           // The four properties take 3, 2, 3 and 6 bytes, which
                                           // gives the block of 14. With the flags, the reason
                                           // code and the block's length that makes a remaining
                                           // length of 17 (0x11). Two-byte values are big-endian,
                                           // so 0x00 0x05 is 5.
                                           p.receive_maximum = 5;
                                           p.maximum_qos = 1;
                                           p.topic_alias_maximum = 10;
                                           p.assigned_client_id = "cid";
                                       }),
          .block = 14}},
        // A server of 3.1.1 answers a CONNECT of 5 in its own form.
        {"CONNACK of 3.1.1: unacceptable protocol version", {0x20, 0x02, 0x00, 0x01},
         {.type = T::Connack, .return_code = 1, .reason_code = 0x84}},
        {"CONNACK of 3.1.1: not authorized", {0x20, 0x02, 0x00, 0x05},
         {.type = T::Connack, .return_code = 5, .reason_code = 0x87}},
        {"PUBLISH QoS 0, no properties", {0x30, 0x06, 0x00, 0x01, 't', 0x00, 'h', 'i'},
         {.type = T::Publish, .topic = "t", .payload = bytes_of("hi")}},
        {"PUBLISH QoS 1 with expiry, content type and a user property",
         {0x32, 0x1E, 0x00, 0x03, 'a', '/', 'b', 0x01, 0x02, 0x13, 0x02, 0x00, 0x00, 0x00, 0x3C, 0x03,
          0x00, 0x04, 't', 'e', 'x', 't', 0x26, 0x00, 0x01, 'k', 0x00, 0x01, 'v', 'x', 'y', 'z'},
         {.type = T::Publish,
          .flags = 0x02,
          .packet_id = 0x0102,
          .qos = 1,
          .topic = "a/b",
          .payload = bytes_of("xyz"),
          .properties = {.present = ids({MessageExpiryInterval, ContentType, UserProperty}),
                         .message_expiry = 60,
                         .content_type = "text"},
          .block = 19}},
        {"PUBLISH by topic alias, with an empty topic",
         {0x30, 0x07, 0x00, 0x00, 0x03, 0x23, 0x00, 0x01, 'p'},
         {.type = T::Publish,
          .payload = bytes_of("p"),
          .properties = {.present = ids({TopicAlias}), .topic_alias = 1},
          .block = 3}},
        {"PUBLISH QoS 2 sets an alias, two subscription ids",
         {0x34, 0x0D, 0x00, 0x01, 't', 0x00, 0x05, 0x07, 0x23, 0x00, 0x02, 0x0B, 0x01, 0x0B, 0x02},
         {.type = T::Publish,
          .flags = 0x04,
          .packet_id = 5,
          .qos = 2,
          .topic = "t",
          .properties = {.present = ids({TopicAlias, SubscriptionIdentifier}),
                         .topic_alias = 2,
                         .subscription_id = 1},
          .block = 7}},
        {"PUBACK success in its short form", {0x40, 0x02, 0x00, 0x01},
         {.type = T::Puback, .packet_id = 1}},
        {"PUBACK with a reason code only", {0x40, 0x03, 0x00, 0x01, 0x10},
         {.type = T::Puback, .packet_id = 1, .reason_code = 0x10}},
        {"PUBACK quota exceeded, empty properties", {0x40, 0x04, 0x00, 0x01, 0x97, 0x00},
         {.type = T::Puback, .packet_id = 1, .reason_code = 0x97}},
        // As mosquitto answers a PUBLISH above its message_size_limit: a
        // failure the protocol lists for other packets is still a failure.
        {"PUBACK packet too large", {0x40, 0x03, 0x00, 0x01, 0x95},
         {.type = T::Puback, .packet_id = 1, .reason_code = 0x95}},
        {"PUBREC with a reason string",
         {0x50, 0x0A, 0x00, 0x02, 0x80, 0x06, 0x1F, 0x00, 0x03, 'b', 'a', 'd'},
         {.type = T::Pubrec,
          .packet_id = 2,
          .reason_code = 0x80,
          .properties = {.present = ids({ReasonString}), .reason_string = "bad"},
          .block = 6}},
        {"PUBREL packet id not found", {0x62, 0x03, 0x00, 0x03, 0x92},
         {.type = T::Pubrel, .flags = 0x02, .packet_id = 3, .reason_code = 0x92}},
        {"PUBCOMP with a user property",
         {0x70, 0x0B, 0x00, 0x04, 0x00, 0x07, 0x26, 0x00, 0x01, 'a', 0x00, 0x01, 'b'},
         {.type = T::Pubcomp,
          .packet_id = 4,
          .properties = {.present = ids({UserProperty})},
          .block = 7}},
        {"SUBACK granted QoS 1", {0x90, 0x04, 0x00, 0x01, 0x00, 0x01},
         {.type = T::Suback, .packet_id = 1, .payload = {0x01}}},
        {"SUBACK one refused for its wildcard, with a reason string",
         {0x90, 0x0C, 0x00, 0x02, 0x05, 0x1F, 0x00, 0x02, 'n', 'o', 0x00, 0x02, 0xA2, 0x87},
         {.type = T::Suback,
          .packet_id = 2,
          .payload = {0x00, 0x02, 0xA2, 0x87},
          .properties = {.present = ids({ReasonString}), .reason_string = "no"},
          .block = 5}},
        {"UNSUBACK", {0xB0, 0x04, 0x00, 0x03, 0x00, 0x00},
         {.type = T::Unsuback, .packet_id = 3, .payload = {0x00}}},
        {"UNSUBACK two filters, one without a subscription",
         {0xB0, 0x05, 0x00, 0x03, 0x00, 0x11, 0x00},
         {.type = T::Unsuback, .packet_id = 3, .payload = {0x11, 0x00}}},
        {"PINGRESP", {0xD0, 0x00}, {.type = T::Pingresp}},
        {"DISCONNECT normal, nothing after the header", {0xE0, 0x00}, {.type = T::Disconnect}},
        {"DISCONNECT with a reason code only", {0xE0, 0x01, 0x8B},
         {.type = T::Disconnect, .reason_code = 0x8B}},
        {"DISCONNECT session taken over, empty properties", {0xE0, 0x02, 0x8E, 0x00},
         {.type = T::Disconnect, .reason_code = 0x8E}},
        {"DISCONNECT use another server, with its reference and a reason",
         {0xE0, 0x11, 0x9C, 0x0F, 0x1C, 0x00, 0x05, 'o', 't', 'h', 'e', 'r', 0x1F, 0x00, 0x04, 'm',
          'o', 'v', 'e'},
         {.type = T::Disconnect,
          .reason_code = 0x9C,
          .properties = {.present = ids({ServerReference, ReasonString}),
                         .server_reference = "other",
                         .reason_string = "move"},
          .block = 15}},
        {"AUTH success, nothing after the header", {0xF0, 0x00}, {.type = T::Auth}},
        {"AUTH continue, with a method",
         {0xF0, 0x07, 0x18, 0x05, 0x15, 0x00, 0x02, 'x', 'y'},
         {.type = T::Auth,
          .reason_code = 0x18,
          .properties = {.present = ids({AuthenticationMethod}), .authentication_method = "xy"},
          .block = 5}},
    };
    return table;
}

// A packet that does not decode ends the helper's loop, so the cases after it go unread. A wrong
// field only marks its own case, and the loop goes on.
TEST(Decode5, ReadsEachPacketAServerSends) {
    expect_each_read(accepted(), decode5);
}

// The short forms make this hard: the first four bytes of the PUBACK with 0x97 could pass for a
// complete success form, but their length byte says 4, so the answer must be Incomplete with
// needed at 6. The decoder has to go by the length, not by what the bytes so far could mean.
TEST(Decode5, EveryPrefixOfAPacketIsIncomplete) {
    expect_every_prefix_incomplete(accepted(), decode5);
}

TEST(Decode5, PointsIntoTheInputInsteadOfCopying) {
    // PUBLISH "a/b" QoS 1: expiry, content type, a user property, payload
    DecodeRun run = decode5({0x32, 0x1E, 0x00, 0x03, 'a', '/', 'b', 0x01, 0x02, 0x13, 0x02, 0x00,
                             0x00, 0x00, 0x3C, 0x03, 0x00, 0x04, 't', 'e', 'x', 't', 0x26, 0x00,
                             0x01, 'k', 0x00, 0x01, 'v', 'x', 'y', 'z'});
    ASSERT_EQ(run.result, mqtt::Decode::Ok);
    // run.in is the copy the decoder read, so offsets are measured from it and not from the list
    // passed in.
    const uint8_t* in = run.in.bytes().data();
    // Ten bytes come before the block: 2 of fixed header, 5 of topic with its length, 2 of packet
    // id and 1 of block length. raw starts after that length byte.
    EXPECT_EQ(run.packet.properties.raw.data(), in + 10);
    // The expiry fills 10 to 14, the content type's identifier is at 15 and its string length at
    // 16 and 17.
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(run.packet.properties.content_type.data()), in + 18);
    // The payload begins where the 19-byte block ends: 10 + 19.
    EXPECT_EQ(run.packet.payload.data(), in + 29);

    // The table states a user property only as present. Its name and value are read by walking the
    // block, as done here.
    mqtt::PropertyReader reader(run.packet.properties.raw);
    mqtt::Property p;
    // Counted because the checks inside the loop would never run, and so never fail, if the reader
    // gave no user property.
    int users = 0;
    while (reader.next(p)) {
        if (p.id != PropertyId::UserProperty) continue;
        ++users;
        // For a user property, text is the name and value is what it is set to. The property
        // starts at 22, and one byte of identifier and two of length come before the name.
        EXPECT_EQ(reinterpret_cast<const uint8_t*>(p.text.data()), in + 25);
        EXPECT_EQ(p.text, "k");
        EXPECT_EQ(p.value, "v");
    }
    EXPECT_EQ(users, 1);
}

// MQTT 5 lets a body stop before its reason code, so the first byte of the next packet could be
// taken for one. In the first input that byte is 0x40, the start of a PUBACK.
TEST(Decode5, TakesOnlyTheFirstOfSeveralPackets) {
    // A DISCONNECT that leaves out its reason code ends at its length,
    // not at the end of the input.
    DecodeRun run = decode5({0xE0, 0x00, 0x40, 0x02, 0x00, 0x01});
    ASSERT_EQ(run.result, mqtt::Decode::Ok);
    EXPECT_EQ(run.packet.type, PacketType::Disconnect);
    EXPECT_EQ(run.consumed, 2u);

    // A short PUBACK is not read on into the next packet.
    run = decode5({0x40, 0x02, 0x00, 0x01, 0xD0, 0x00});
    ASSERT_EQ(run.result, mqtt::Decode::Ok);
    // Reading on would give 0xD0 here, the first byte of the PINGRESP that follows.
    EXPECT_EQ(run.packet.reason_code, 0x00);
    EXPECT_EQ(run.consumed, 4u);
}

// decode5 starts with a fresh Packet at each call, which would hide leftovers, so this test calls
// decode_packet itself, twice with the same p.
TEST(Decode5, KeepsNothingOfThePacketBefore) {
    Bytes connack = {0x20, 0x0A, 0x00, 0x87, 0x07, 0x1F, 0x00, 0x04, 'd', 'e', 'n', 'y'};
    Bytes ack = {0x40, 0x02, 0x00, 0x01};
    // Both buffers live to the end of the test, because a decoded packet points into its input and
    // p is still read after the second call.
    ExactBuffer first(connack), second(ack);
    mqtt::Packet p;
    size_t consumed = 0, needed = 0;
    // This leaves p with reason code 0x87, a reason string and a block of 7 bytes, none of which
    // the PUBACK sends.
    ASSERT_EQ(mqtt::decode_packet(first.bytes(), kNoLimit, mqtt::Protocol::Mqtt5, p, consumed, needed),
              mqtt::Decode::Ok);
    ASSERT_EQ(mqtt::decode_packet(second.bytes(), kNoLimit, mqtt::Protocol::Mqtt5, p, consumed, needed),
              mqtt::Decode::Ok);
    // Fields not named are expected at their defaults, so a reason code or property bytes left
    // from the CONNACK fail here.
    expect_packet(p, {.type = PacketType::Puback, .packet_id = 1}, "PUBACK after a CONNACK");
}

TEST(RemainingLength5, DecodesEachBoundaryOfItsEncoding) {
    // The last boundary makes a packet of 268435460 bytes, held once in packet and again in the
    // copy inside run, so the loop needs more than 512 MiB at its end.
    for (const auto& c : remaining_length_boundaries()) {
        SCOPED_TRACE(c.remaining);
        // A QoS 0 PUBLISH to "t" without properties: 4 bytes before the payload.
        Bytes packet = Bytes{0x30} + c.length_bytes + Bytes{0x00, 0x01, 't', 0x00};
        // The remaining length does not count the type byte or its own bytes, so they are added:
        // for 128 the packet has 1 + 2 + 128 = 131 bytes. What resize adds is the payload.
        packet.resize(1 + c.length_bytes.size() + c.remaining);
        DecodeRun run = decode5(packet);
        ASSERT_EQ(run.result, mqtt::Decode::Ok);
        EXPECT_EQ(run.consumed, packet.size());
        // For 128 the payload is 124 bytes. The smallest boundary is 127, so this unsigned
        // subtraction cannot wrap.
        EXPECT_EQ(run.packet.payload.size(), c.remaining - 4);
    }
}

TEST(PropertyLength, DecodesEachBoundaryOfItsEncoding) {
    struct BlockCase {
        size_t block;
        Bytes remaining_bytes;  // 3 of topic, the block's length and itself, 1 of payload
        Bytes block_length_bytes;
    };
    // The block's length bytes count towards the remaining length too: for 127 it is 3 + 1 + 127 +
    // 1 = 132, written 0x84 0x01, and for 128 it is 3 + 2 + 128 + 1 = 134, written 0x86 0x01. A
    // new row needs both lengths worked out this way.
    const std::vector<BlockCase> table = {
        {127, {0x84, 0x01}, {0x7F}},
        {128, {0x86, 0x01}, {0x80, 0x01}},
        {16383, {0x85, 0x80, 0x01}, {0xFF, 0x7F}},
        {16384, {0x87, 0x80, 0x01}, {0x80, 0x80, 0x01}},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.block);
        // One user property fills the block: 6 bytes and its value.
        size_t value = c.block - 6;
        // The value's length goes high byte first: for a block of 16384 it is 16378, written 0x3F
        // 0xFA. Two bytes hold no more than 65535, which bounds the block this single property can
        // fill.
        Bytes property = Bytes{0x26, 0x00, 0x01, 'k', uint8_t(value >> 8), uint8_t(value)} +
                         Bytes(value, 'v');
        // At QoS 0 there is no packet id, so the block's length follows the topic directly. The
        // one byte after the block shows whether the decoder ended the block too early or too
        // late.
        Bytes packet = Bytes{0x30} + c.remaining_bytes + Bytes{0x00, 0x01, 't'} +
                       c.block_length_bytes + property + bytes_of("p");
        DecodeRun run = decode5(packet);
        ASSERT_EQ(run.result, mqtt::Decode::Ok);
        EXPECT_EQ(run.consumed, packet.size());
        EXPECT_EQ(run.packet.properties.raw.size(), c.block);
        EXPECT_EQ(Bytes(run.packet.payload.begin(), run.packet.payload.end()), bytes_of("p"));
        mqtt::PropertyReader reader(run.packet.properties.raw);
        mqtt::Property p;
        ASSERT_TRUE(reader.next(p));
        EXPECT_EQ(p.value.size(), value);
        // The property fills the block exactly, so the reader must stop there and not take the
        // payload's byte for another identifier.
        EXPECT_FALSE(reader.next(p));
    }
}

}  // namespace
