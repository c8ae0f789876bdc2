// Packets a server sends, written out by hand, and what the decoder makes of
// them whole, cut short, and followed by more.
#include <gtest/gtest.h>

#include "decode_tables.h"

namespace {

using mqtt::PacketType;

// The table for 3.1.1, read both whole and in prefixes. Fields a case leaves out are checked
// against their defaults in Expected, so these cases also expect reason_code 0x00 and no
// properties, even where a CONNACK is refused with a return code. Remaining lengths must stay at
// 127 or less for the prefix test.
const std::vector<AcceptCase>& accepted() {
    // The flags field is the low half of the first byte as it came, and qos, retain and dup are
    // the same bits taken apart: 0x3D gives flags 0x0D, which is dup (8), QoS 2 (4) and retain
    // (1). Packet ids are big-endian, so 0x01 0x00 is 256.
    static const std::vector<AcceptCase> table = {
        {"CONNACK accepted", {0x20, 0x02, 0x00, 0x00}, {.type = PacketType::Connack}},
        {"CONNACK session present",
         {0x20, 0x02, 0x01, 0x00},
         {.type = PacketType::Connack, .session_present = true}},
        {"CONNACK refused, bad protocol version",
         {0x20, 0x02, 0x00, 0x01},
         {.type = PacketType::Connack, .return_code = 1}},
        {"CONNACK refused, not authorized",
         {0x20, 0x02, 0x00, 0x05},
         {.type = PacketType::Connack, .return_code = 5}},
        {"PUBLISH QoS 0",
         {0x30, 0x07, 0x00, 0x03, 'a', '/', 'b', 'h', 'i'},
         {.type = PacketType::Publish, .topic = "a/b", .payload = bytes_of("hi")}},
        {"PUBLISH QoS 0 retained, empty payload",
         {0x31, 0x03, 0x00, 0x01, 't'},
         {.type = PacketType::Publish, .flags = 0x01, .retain = true, .topic = "t"}},
        {"PUBLISH QoS 1, payload with zero bytes",
         {0x32, 0x08, 0x00, 0x01, 't', 0x12, 0x34, 0x00, 'x', 0x00},
         {.type = PacketType::Publish,
          .flags = 0x02,
          .packet_id = 0x1234,
          .qos = 1,
          .topic = "t",
          .payload = {0x00, 'x', 0x00}}},
        {"PUBLISH QoS 2 sent again, retained",
         {0x3D, 0x06, 0x00, 0x01, 't', 0xFF, 0xFF, '!'},
         {.type = PacketType::Publish,
          .flags = 0x0D,
          .packet_id = 0xFFFF,
          .qos = 2,
          .retain = true,
          .dup = true,
          .topic = "t",
          .payload = bytes_of("!")}},
        {"PUBLISH QoS 1 sent again, UTF-8 topic",
         {0x3A, 0x07, 0x00, 0x03, 0xE2, 0x82, 0xAC, 0x00, 0x01},
         {.type = PacketType::Publish,
          .flags = 0x0A,
          .packet_id = 1,
          .qos = 1,
          .dup = true,
          .topic = "\xE2\x82\xAC"}},
        {"PUBACK", {0x40, 0x02, 0x00, 0x01}, {.type = PacketType::Puback, .packet_id = 1}},
        {"PUBREC", {0x50, 0x02, 0xAB, 0xCD}, {.type = PacketType::Pubrec, .packet_id = 0xABCD}},
        {"PUBREL", {0x62, 0x02, 0x00, 0x07}, {.type = PacketType::Pubrel, .flags = 0x02, .packet_id = 7}},
        {"PUBCOMP", {0x70, 0x02, 0x01, 0x00}, {.type = PacketType::Pubcomp, .packet_id = 0x0100}},
        {"SUBACK granted QoS 1",
         {0x90, 0x03, 0x00, 0x02, 0x01},
         {.type = PacketType::Suback, .packet_id = 2, .payload = {0x01}}},
        {"SUBACK several codes, one refused",
         {0x90, 0x06, 0x00, 0x03, 0x00, 0x01, 0x02, 0x80},
         {.type = PacketType::Suback, .packet_id = 3, .payload = {0x00, 0x01, 0x02, 0x80}}},
        {"UNSUBACK", {0xB0, 0x02, 0x00, 0x09}, {.type = PacketType::Unsuback, .packet_id = 9}},
        {"PINGRESP", {0xD0, 0x00}, {.type = PacketType::Pingresp}},
    };
    return table;
}

// The helper also requires consumed to equal the packet's size, so a decoder that reads the right
// fields but stops short still fails.
TEST(Decode, ReadsEachPacketAServerSends) {
    expect_each_read(accepted(), decode);
}

TEST(Decode, PointsIntoTheInputInsteadOfCopying) {
    DecodeRun run = decode({0x30, 0x04, 0x00, 0x01, 't', 'p'});
    ASSERT_EQ(run.result, mqtt::Decode::Ok);
    // The topic starts after 2 bytes of fixed header and 2 of topic length. The cast is there
    // because the topic's data is of another character type than the input.
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(run.packet.topic.data()), run.in.bytes().data() + 4);
    // The one-byte topic ends at 4, and at QoS 0 no packet id comes between it and the payload.
    EXPECT_EQ(run.packet.payload.data(), run.in.bytes().data() + 5);
}

// For a prefix of 0 or 1 byte needed must be 0, because the length has not been read. From 2 bytes
// on it is the size of the whole packet: any longer piece of the 9-byte PUBLISH to a/b gives 9.
TEST(Decode, EveryPrefixOfAPacketIsIncomplete) {
    expect_every_prefix_incomplete(accepted(), decode);
}

TEST(Decode, TakesOnlyTheFirstOfSeveralPackets) {
    // A PUBACK, a PINGRESP and the first byte of a PUBLISH, the way a read from a connection may
    // end in the middle of a packet. What follows the first packet must not change its result.
    Bytes stream = {0x40, 0x02, 0x00, 0x01, 0xD0, 0x00, 0x30};
    DecodeRun run = decode(stream);
    ASSERT_EQ(run.result, mqtt::Decode::Ok);
    EXPECT_EQ(run.packet.type, PacketType::Puback);
    // The caller finds the next packet at this offset, here the 0xD0 of the PINGRESP.
    EXPECT_EQ(run.consumed, 4u);

    // A PUBLISH body ends where its length says, not at the end of the input.
    run = decode({0x30, 0x04, 0x00, 0x01, 't', 'p', 0xD0, 0x00});
    ASSERT_EQ(run.result, mqtt::Decode::Ok);
    // Two bytes of header and the 4 the length gives. A payload has no length of its own, so
    // taking the rest of the input would add 0xD0 0x00 to it.
    EXPECT_EQ(run.consumed, 6u);
    EXPECT_EQ(Bytes(run.packet.payload.begin(), run.packet.payload.end()), bytes_of("p"));
}

TEST(Decode, LengthIncompleteUntilItsLastByteArrives) {
    // The last byte of each head is the type alone or has its top bit set, so another length byte
    // must follow. Three such length bytes are still Incomplete; a fourth would be Malformed.
    for (const Bytes& head : {Bytes{0x30}, Bytes{0x30, 0x80}, Bytes{0x30, 0xFF, 0xFF},
                              Bytes{0x30, 0xFF, 0xFF, 0xFF}}) {
        DecodeRun run = decode(head);
        EXPECT_EQ(run.result, mqtt::Decode::Incomplete) << head.size();
        // 0 stands for a size not yet known, so a caller cannot use it as a number of bytes to
        // wait for.
        EXPECT_EQ(run.needed, 0u) << head.size();
    }
}

TEST(Decode, PacketOfExactlyTheLimitIsAcceptedOneMoreIsNot) {
    // The limit counts the whole packet, not its remaining length: 2 bytes of header and 5 of body
    // make 7. A limit of 7 accepts it and 6 refuses it, though 6 is more than the 5 in the length
    // byte.
    Bytes publish = {0x30, 0x05, 0x00, 0x01, 't', 'a', 'b'};
    EXPECT_EQ(decode(publish, publish.size()).result, mqtt::Decode::Ok);
    EXPECT_EQ(decode(publish, publish.size() - 1).result, mqtt::Decode::Malformed);
    // The limit applies as soon as the header is known, not after the body.
    EXPECT_EQ(decode({0x30, 0x05, 0x00}, 6).result, mqtt::Decode::Malformed);
}

}  // namespace
