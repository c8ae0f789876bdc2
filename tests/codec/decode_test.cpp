// Packets a server sends, written out by hand, and what the decoder makes of
// them whole, cut short, and followed by more.
#include <gtest/gtest.h>

#include <string>

#include "decode_run.h"

namespace {

using mqtt::PacketType;

struct Expected {
    PacketType type;
    uint8_t flags = 0;
    uint16_t packet_id = 0;
    bool session_present = false;
    uint8_t return_code = 0;
    int qos = 0;
    bool retain = false;
    bool dup = false;
    std::string topic{};
    Bytes payload{};
};

struct AcceptCase {
    const char* what;
    Bytes bytes;
    Expected expected;
};

const std::vector<AcceptCase>& accepted() {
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

void expect_packet(const mqtt::Packet& p, const Expected& e, const char* what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(p.type, e.type);
    EXPECT_EQ(p.flags, e.flags);
    EXPECT_EQ(p.packet_id, e.packet_id);
    EXPECT_EQ(p.session_present, e.session_present);
    EXPECT_EQ(p.return_code, e.return_code);
    EXPECT_EQ(p.qos, e.qos);
    EXPECT_EQ(p.retain, e.retain);
    EXPECT_EQ(p.dup, e.dup);
    EXPECT_EQ(p.topic, e.topic);
    EXPECT_EQ(Bytes(p.payload.begin(), p.payload.end()), e.payload);
}

TEST(Decode, ReadsEachPacketAServerSends) {
    for (const auto& c : accepted()) {
        DecodeRun run = decode(c.bytes);
        ASSERT_EQ(run.result, mqtt::Decode::Ok) << c.what;
        EXPECT_EQ(run.consumed, c.bytes.size()) << c.what;
        expect_packet(run.packet, c.expected, c.what);
    }
}

TEST(Decode, PointsIntoTheInputInsteadOfCopying) {
    DecodeRun run = decode({0x30, 0x04, 0x00, 0x01, 't', 'p'});
    ASSERT_EQ(run.result, mqtt::Decode::Ok);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(run.packet.topic.data()), run.in.bytes().data() + 4);
    EXPECT_EQ(run.packet.payload.data(), run.in.bytes().data() + 5);
}

// Bytes arrive in pieces: any strict prefix of a valid packet asks for more,
// and once the length is read it says how much in all.
TEST(Decode, EveryPrefixOfAPacketIsIncomplete) {
    for (const auto& c : accepted()) {
        size_t header = 2;  // every table packet has a one-byte length
        for (size_t n = 0; n < c.bytes.size(); ++n) {
            DecodeRun run = decode(Bytes(c.bytes.begin(), c.bytes.begin() + n));
            ASSERT_EQ(run.result, mqtt::Decode::Incomplete) << c.what << ", " << n << " bytes";
            EXPECT_EQ(run.needed, n < header ? 0 : c.bytes.size()) << c.what << ", " << n << " bytes";
        }
    }
}

TEST(Decode, TakesOnlyTheFirstOfSeveralPackets) {
    Bytes stream = {0x40, 0x02, 0x00, 0x01, 0xD0, 0x00, 0x30};
    DecodeRun run = decode(stream);
    ASSERT_EQ(run.result, mqtt::Decode::Ok);
    EXPECT_EQ(run.packet.type, PacketType::Puback);
    EXPECT_EQ(run.consumed, 4u);

    // A PUBLISH body ends where its length says, not at the end of the input.
    run = decode({0x30, 0x04, 0x00, 0x01, 't', 'p', 0xD0, 0x00});
    ASSERT_EQ(run.result, mqtt::Decode::Ok);
    EXPECT_EQ(run.consumed, 6u);
    EXPECT_EQ(Bytes(run.packet.payload.begin(), run.packet.payload.end()), bytes_of("p"));
}

TEST(Decode, LengthIncompleteUntilItsLastByteArrives) {
    for (const Bytes& head : {Bytes{0x30}, Bytes{0x30, 0x80}, Bytes{0x30, 0xFF, 0xFF},
                              Bytes{0x30, 0xFF, 0xFF, 0xFF}}) {
        DecodeRun run = decode(head);
        EXPECT_EQ(run.result, mqtt::Decode::Incomplete) << head.size();
        EXPECT_EQ(run.needed, 0u) << head.size();
    }
}

TEST(Decode, PacketOfExactlyTheLimitIsAcceptedOneMoreIsNot) {
    Bytes publish = {0x30, 0x05, 0x00, 0x01, 't', 'a', 'b'};
    EXPECT_EQ(decode(publish, publish.size()).result, mqtt::Decode::Ok);
    EXPECT_EQ(decode(publish, publish.size() - 1).result, mqtt::Decode::Malformed);
    // The limit applies as soon as the header is known, not after the body.
    EXPECT_EQ(decode({0x30, 0x05, 0x00}, 6).result, mqtt::Decode::Malformed);
}

}  // namespace
