// The exact bytes each encoder writes, against packets written out by hand.
#include <gtest/gtest.h>

#include <string>

#include "codec/codec.h"
#include "exact_buffer.h"

namespace {

using mqtt::PacketType;

// Compares the encoders' output byte for byte with packets put together by hand, mostly through
// tables whose rows hold the input fields and the expected bytes. The two CONNECT tables share
// this row type, and the PUBLISH table has its own because its encoder takes loose arguments.
// Encoders append to the buffer, so a test uses a new one or clears it between packets, and the
// last test checks the appending itself. For PUBLISH only the head is produced, and the payload
// enters as a length.
struct ConnectCase {
    const char* what;
    mqtt::ConnectFields fields;
    Bytes expected;
};

TEST(EncodeConnect, WritesHeaderFlagsAndPayloadInOrder) {
    using namespace std::string_view_literals;
    const Bytes mqtt311 = Bytes{0x00, 0x04} + bytes_of("MQTT") + Bytes{0x04};
    const Bytes mqtt31 = Bytes{0x00, 0x06} + bytes_of("MQIsdp") + Bytes{0x03};
    // Fields a row leaves out show their defaults in the bytes: level 4, clean session (flag 0x02)
    // and a keep-alive of 60 (0x003C). The 3.1.1 variable header takes 10 bytes, so client id "c1"
    // gives 14 or 0x0E; the longer name of 3.1 adds 2. User name is flag 0x80 and password 0x40,
    // hence 0xC2 for both with a clean session. The flag decides whether the password is written:
    // an empty one still leaves its length 0x00 0x00.
    const std::vector<ConnectCase> table = {
        {"3.1.1, clean, keep-alive 60",
         {.client_id = "c1"},
         Bytes{0x10, 0x0E} + mqtt311 + Bytes{0x02, 0x00, 0x3C, 0x00, 0x02, 'c', '1'}},
        {"3.1 names its protocol MQIsdp",
         {.client_id = "c1", .protocol_level = 3},
         Bytes{0x10, 0x10} + mqtt31 + Bytes{0x02, 0x00, 0x3C, 0x00, 0x02, 'c', '1'}},
        {"persistent session, no keep-alive, empty client id",
         {.client_id = "", .clean_session = false, .keepalive = 0},
         Bytes{0x10, 0x0C} + mqtt311 + Bytes{0x00, 0x00, 0x00, 0x00, 0x00}},
        {"largest keep-alive",
         {.client_id = "c", .keepalive = 65535},
         Bytes{0x10, 0x0D} + mqtt311 + Bytes{0x02, 0xFF, 0xFF, 0x00, 0x01, 'c'}},
        {"user name only",
         {.client_id = "c", .has_username = true, .username = "user"},
         Bytes{0x10, 0x13} + mqtt311 + Bytes{0x82, 0x00, 0x3C, 0x00, 0x01, 'c'} +
             Bytes{0x00, 0x04} + bytes_of("user")},
        {"user name and a binary password, after the client id",
         {.client_id = "c",
          .has_username = true,
          .username = "u",
          .has_password = true,
          .password = "p\0w"sv},
         Bytes{0x10, 0x15} + mqtt311 + Bytes{0xC2, 0x00, 0x3C, 0x00, 0x01, 'c'} +
             Bytes{0x00, 0x01, 'u', 0x00, 0x03, 'p', 0x00, 'w'}},
        {"empty password is still sent",
         {.client_id = "c", .has_username = true, .username = "u", .has_password = true},
         Bytes{0x10, 0x12} + mqtt311 + Bytes{0xC2, 0x00, 0x3C, 0x00, 0x01, 'c'} +
             Bytes{0x00, 0x01, 'u', 0x00, 0x00}},
    };
    for (const auto& c : table) {
        Bytes out;
        mqtt::encode_connect(out, c.fields);
        EXPECT_EQ(out, c.expected) << c.what;
    }
}

// [MQTT-3.1.2-9] [MQTT-3.1.2-14] the will flag, its QoS in bits 3-4 and its
// retain bit; topic and payload after the client id, before the user name.
TEST(EncodeConnect, AWillGoesAfterTheClientIdWithItsFlags) {
    const Bytes mqtt311 = Bytes{0x00, 0x04} + bytes_of("MQTT") + Bytes{0x04};
    const Bytes bye = bytes_of("bye");
    static const mqtt::WillFields retained_qos1 = {.topic = "w", .payload = {bye.data(), bye.size()},
                                                    .qos = 1, .retain = true};
    static const mqtt::WillFields empty_qos2 = {.topic = "w", .qos = 2};
    // Flags 0xAE are user name 0x80, will retain 0x20, QoS 1 as 0x08, will 0x04 and clean session
    // 0x02. The second row's 0x16 has QoS 2 as 0x10. The fields take the will by pointer, so it
    // must be a named object that lives until the row is encoded.
    const std::vector<ConnectCase> table = {
        {"QoS 1, retained, with a user name after it",
         {.client_id = "c", .has_username = true, .username = "u", .will = &retained_qos1},
         Bytes{0x10, 0x18} + mqtt311 + Bytes{0xAE, 0x00, 0x3C, 0x00, 0x01, 'c'} +
             Bytes{0x00, 0x01, 'w', 0x00, 0x03, 'b', 'y', 'e', 0x00, 0x01, 'u'}},
        {"QoS 2, an empty payload still has its length",
         {.client_id = "c", .will = &empty_qos2},
         Bytes{0x10, 0x12} + mqtt311 + Bytes{0x16, 0x00, 0x3C, 0x00, 0x01, 'c'} +
             Bytes{0x00, 0x01, 'w', 0x00, 0x00}},
    };
    for (const auto& c : table) {
        Bytes out;
        mqtt::encode_connect(out, c.fields);
        EXPECT_EQ(out, c.expected) << c.what;
    }
}

TEST(EncodeConnect, LongClientIdTakesATwoByteLength) {
    // 200 bytes is enough to push the remaining length past 127, the most that one length byte can
    // carry.
    std::string id(200, 'i');
    Bytes out;
    mqtt::encode_connect(out, {.client_id = id});
    // 10 bytes of variable header, 2 + 200 of client id: 212 = 0xD4 0x01
    Bytes head = {0x10, 0xD4, 0x01, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x02, 0x00, 0x3C, 0x00, 0xC8};
    // The size is asserted first because the next line takes head.size() bytes from out, which
    // would run past the end if the packet came out shorter.
    ASSERT_EQ(out.size(), head.size() + id.size());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + head.size()), head);
}

// One call's loose arguments and the head it must give. packet_id is passed at QoS 0 too, where it
// must not show up, and payload_len stands for a payload that is never built.
struct PublishCase {
    const char* what;
    int qos;
    bool retain;
    bool dup;
    uint16_t packet_id;
    size_t payload_len;
    Bytes expected;
};

TEST(EncodePublishHead, WritesFlagsTopicAndPacketIdOnlyAboveQos0) {
    const Bytes topic = {0x00, 0x03, 'a', '/', 'b'};
    // The topic takes 5 bytes and a packet id 2 more, so payloads of 123, 16379 and (with an id)
    // 2097145 bytes land exactly on 128, 16384 and 2097152, where the length grows by a byte. The
    // low half of the first byte is dup 0x08, QoS shifted left by one, and retain 0x01: a resent
    // QoS 1 packet starts with 0x3A. The last two rows take their payload from max_publish_payload
    // for a 3-byte topic and must reach the largest length, 0xFF 0xFF 0xFF 0x7F.
    const std::vector<PublishCase> table = {
        {"QoS 0, no id", 0, false, false, 7, 2, Bytes{0x30, 0x07} + topic},
        {"QoS 0 retained, empty payload", 0, true, false, 0, 0, Bytes{0x31, 0x05} + topic},
        {"QoS 1 retained", 1, true, false, 0x1234, 2, Bytes{0x33, 0x09} + topic + Bytes{0x12, 0x34}},
        {"QoS 2", 2, false, false, 0xFFFF, 0, Bytes{0x34, 0x07} + topic + Bytes{0xFF, 0xFF}},
        {"QoS 1 resent", 1, false, true, 1, 0, Bytes{0x3A, 0x07} + topic + Bytes{0x00, 0x01}},
        {"QoS 2 resent retained", 2, true, true, 2, 0, Bytes{0x3D, 0x07} + topic + Bytes{0x00, 0x02}},
        {"length 128 takes two bytes", 0, false, false, 0, 123, Bytes{0x30, 0x80, 0x01} + topic},
        {"length 16384 takes three bytes", 0, false, false, 0, 16379,
         Bytes{0x30, 0x80, 0x80, 0x01} + topic},
        {"length 2097152 takes four bytes", 1, false, false, 9, 2097145,
         Bytes{0x32, 0x80, 0x80, 0x80, 0x01} + topic + Bytes{0x00, 0x09}},
        {"largest QoS 0 payload", 0, false, false, 0, mqtt::max_publish_payload(3, 0),
         Bytes{0x30, 0xFF, 0xFF, 0xFF, 0x7F} + topic},
        {"largest QoS 1 payload", 1, false, false, 5, mqtt::max_publish_payload(3, 1),
         Bytes{0x32, 0xFF, 0xFF, 0xFF, 0x7F} + topic + Bytes{0x00, 0x05}},
    };
    for (const auto& c : table) {
        Bytes out;
        mqtt::encode_publish_head(out, "a/b", c.qos, c.retain, c.dup, c.packet_id, c.payload_len);
        EXPECT_EQ(out, c.expected) << c.what;
    }
}

TEST(MaxPublishPayload, FillsTheLargestRemainingLength) {
    // What is subtracted is the rest of the packet: 2 bytes of topic length, the topic, and 2 of
    // packet id above QoS 0. That is 2 + 3 = 5 here, 7 with an id, and 2 + 65535 + 2 = 65539 for
    // the longest topic.
    EXPECT_EQ(mqtt::max_publish_payload(3, 0), 268435455u - 5);
    EXPECT_EQ(mqtt::max_publish_payload(3, 1), 268435455u - 7);
    EXPECT_EQ(mqtt::max_publish_payload(3, 2), 268435455u - 7);
    EXPECT_EQ(mqtt::max_publish_payload(65535, 2), 268435455u - 65539);
}

TEST(EncodeAck, WritesTypeRequiredFlagsAndPacketId) {
    struct AckCase {
        PacketType type;
        Bytes expected;
    };
    const std::vector<AckCase> table = {
        {PacketType::Puback, {0x40, 0x02, 0x12, 0x34}},
        {PacketType::Pubrec, {0x50, 0x02, 0x12, 0x34}},
        {PacketType::Pubrel, {0x62, 0x02, 0x12, 0x34}},  // [MQTT-3.6.1-1]
        {PacketType::Pubcomp, {0x70, 0x02, 0x12, 0x34}},
    };
    for (const auto& c : table) {
        Bytes out;
        // The id 0x1234 has two different bytes, so writing them in the wrong order would show.
        mqtt::encode_ack(out, c.type, 0x1234);
        EXPECT_EQ(out, c.expected) << int(c.type);
    }
}

TEST(EncodeSubscribe, WritesRequiredFlagsIdFilterAndQos) {
    Bytes out;
    // 8 bytes remain: 2 of packet id, 2 + 3 of filter and 1 of QoS.
    mqtt::encode_subscribe(out, 1, "a/#", 2);
    // [MQTT-3.8.1-1] flags 0010
    EXPECT_EQ(out, (Bytes{0x82, 0x08, 0x00, 0x01, 0x00, 0x03, 'a', '/', '#', 0x02}));
    out.clear();
    mqtt::encode_subscribe(out, 0xBEEF, "+", 0);
    EXPECT_EQ(out, (Bytes{0x82, 0x06, 0xBE, 0xEF, 0x00, 0x01, '+', 0x00}));
}

TEST(EncodeControl, PingreqAndDisconnectAreTwoBytes) {
    Bytes out;
    mqtt::encode_pingreq(out);
    EXPECT_EQ(out, (Bytes{0xC0, 0x00}));
    out.clear();
    mqtt::encode_disconnect(out);
    EXPECT_EQ(out, (Bytes{0xE0, 0x00}));
}

TEST(Encode, AppendsAfterWhatIsAlreadyThere) {
    // The byte already in the buffer must survive, and the two packets must follow it without a
    // gap. This lets a caller gather several packets in one buffer.
    Bytes out = {0xAA};
    mqtt::encode_pingreq(out);
    mqtt::encode_ack(out, PacketType::Puback, 1);
    EXPECT_EQ(out, (Bytes{0xAA, 0xC0, 0x00, 0x40, 0x02, 0x00, 0x01}));
}

}  // namespace
