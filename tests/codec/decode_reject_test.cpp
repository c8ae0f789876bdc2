// Remaining-length boundaries, and the inputs the decoder must refuse:
// Malformed ends the connection, so it must not be mistaken for Incomplete,
// which waits for more bytes.
#include <gtest/gtest.h>

#include "decode_tables.h"

namespace {

using mqtt::Decode;

// A QoS 0 PUBLISH to topic "t" whose remaining length is written out by hand.
Bytes publish_of_length(const LengthCase& c) {
    // The topic and its length take 3 bytes of the body, so remaining must be at least 3: with
    // less, the resize below would cut into the topic.
    Bytes packet = Bytes{0x30} + c.length_bytes + Bytes{0x00, 0x01, 't'};
    packet.resize(1 + c.length_bytes.size() + c.remaining);
    return packet;
}

TEST(RemainingLength, DecodesEachBoundaryOfItsEncoding) {
    for (const auto& c : remaining_length_boundaries()) {
        SCOPED_TRACE(c.remaining);
        Bytes packet = publish_of_length(c);
        DecodeRun run = decode(packet);
        ASSERT_EQ(run.result, Decode::Ok);
        EXPECT_EQ(run.consumed, packet.size());
        EXPECT_EQ(run.packet.topic, "t");
        // The boundaries start at 127, so the subtraction cannot wrap. At 127 the payload is 124
        // bytes.
        EXPECT_EQ(run.packet.payload.size(), c.remaining - 3);

        // With the length read and the body missing, the whole size is known.
        size_t header = 1 + c.length_bytes.size();
        // Only the type byte and the length bytes are kept, as if the body were still on its way.
        run = decode(Bytes(packet.begin(), packet.begin() + header));
        EXPECT_EQ(run.result, Decode::Incomplete);
        // needed is the size of the whole packet, not of the part still to come: for a remaining
        // length of 128 it is 131, though 3 of those bytes are already there.
        EXPECT_EQ(run.needed, packet.size());
    }
    // Zero is not among the boundaries, since the PUBLISH built above needs 3 bytes for its topic.
    // A PINGRESP has no body.
    DecodeRun empty = decode({0xD0, 0x00});  // remaining length 0
    EXPECT_EQ(empty.result, Decode::Ok);
    EXPECT_EQ(empty.consumed, 2u);
}

// The top bit of a length byte says that another follows and the low seven carry the value, so
// 0x82 0x00 means 2 just as 0x02 does. The PINGRESP, the PUBACK and the PUBLISH of five are right
// in everything else, so the form of the length alone must get them refused. Four bytes with the
// top bit set are already enough to refuse.
TEST(RemainingLength, RefusesOverlongAndNonMinimalForms) {
    expect_malformed({
        // [MQTT-1.5.5-1] at most four bytes
        {"fifth length byte", {0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
        {"fifth length byte not yet read", {0x30, 0x80, 0x80, 0x80, 0x80}},
        {"zero in five bytes", {0x30, 0x80, 0x80, 0x80, 0x80, 0x00}},
        // the shortest form only: a trailing zero byte adds nothing
        {"zero in two bytes", {0xD0, 0x80, 0x00}},
        {"two in two bytes", {0x40, 0x82, 0x00, 0x00, 0x01}},
        {"five in three bytes", {0x30, 0x85, 0x80, 0x00, 0x00, 0x01, 't', 'x', 'y'}},
        {"zero in four bytes", {0x30, 0x80, 0x80, 0x80, 0x00}},
    });
}

// This list holds for 3.1.1. 0xE0 and 0xF0 start a DISCONNECT and an AUTH, which decode5 accepts
// from a server, so the types refused depend on the protocol version.
TEST(Decode, RefusesTypesAClientNeverReceives) {
    // Refused on the first byte alone, without waiting for a body.
    for (uint8_t type : {0x00, 0x10, 0x80, 0xA0, 0xC0, 0xE0, 0xF0}) {
        // A decoder that looked at the type only after the length would answer Incomplete here.
        // The cast to int makes a failure print a number instead of a character.
        EXPECT_EQ(decode({type}).result, Decode::Malformed) << int(type);
        EXPECT_EQ(decode({type, 0x00}).result, Decode::Malformed) << int(type);
    }
    // 0x80 and 0xA0 above also lack the flags 0010 that SUBSCRIBE and UNSUBSCRIBE carry. Here
    // those flags are right and the bodies whole, which leaves the type as the reason to refuse.
    expect_malformed({
        {"CONNECT", {0x10, 0x0C, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x02, 0x00, 0x3C, 0x00, 0x00}},
        {"SUBSCRIBE", {0x82, 0x06, 0x00, 0x01, 0x00, 0x01, 't', 0x00}},
        {"UNSUBSCRIBE", {0xA2, 0x05, 0x00, 0x01, 0x00, 0x01, 't'}},
        {"PINGREQ", {0xC0, 0x00}},
        {"DISCONNECT", {0xE0, 0x00}},
        {"reserved 15", {0xF0, 0x00}},
    });
}

// In a PUBLISH the flags carry data: 8 for sent again, 6 for the QoS, 1 for retained. 0x36 sets
// both QoS bits, which gives 3, and 0x38 is sent again at QoS 0. The other types here need 0000,
// except PUBREL, which needs 0010.
TEST(Decode, RefusesWrongFixedHeaderFlags) {
    // [MQTT-2.2.2-2]
    expect_malformed({
        {"CONNACK", {0x21, 0x02, 0x00, 0x00}},
        {"PUBACK", {0x42, 0x02, 0x00, 0x01}},
        {"PUBREC", {0x58, 0x02, 0x00, 0x01}},
        {"PUBREL without its 0010", {0x60, 0x02, 0x00, 0x01}},  // [MQTT-3.6.1-1]
        {"PUBREL with 0011", {0x63, 0x02, 0x00, 0x01}},
        {"PUBCOMP", {0x71, 0x02, 0x00, 0x01}},
        {"SUBACK", {0x92, 0x03, 0x00, 0x01, 0x00}},
        {"UNSUBACK", {0xB2, 0x02, 0x00, 0x01}},
        {"PINGRESP", {0xD4, 0x00}},
        {"PUBLISH QoS 3", {0x36, 0x05, 0x00, 0x01, 't', 0x00, 0x01}},  // [MQTT-3.3.1-4]
        {"PUBLISH QoS 3 retained, sent again", {0x3F, 0x05, 0x00, 0x01, 't', 0x00, 0x01}},
        {"PUBLISH QoS 0 marked as sent again", {0x38, 0x03, 0x00, 0x01, 't'}},  // [MQTT-3.3.1-2]
    });
    // A bad first byte is refused before its body arrives.
    EXPECT_EQ(decode({0x36}).result, Decode::Malformed);
    // The length is read and the body has not come, which after a good first byte would be
    // Incomplete with needed at 4.
    EXPECT_EQ(decode({0x60, 0x02}).result, Decode::Malformed);
}

// The acknowledgements have their id first in the body. A PUBLISH has it after the topic, and only
// at QoS 1 and 2, so both of those are tried.
TEST(Decode, RefusesPacketIdZero) {
    // [MQTT-2.3.1-1]
    expect_malformed({
        {"PUBLISH QoS 1", {0x32, 0x05, 0x00, 0x01, 't', 0x00, 0x00}},
        {"PUBLISH QoS 2", {0x34, 0x06, 0x00, 0x01, 't', 0x00, 0x00, 'p'}},
        {"PUBACK", {0x40, 0x02, 0x00, 0x00}},
        {"PUBREC", {0x50, 0x02, 0x00, 0x00}},
        {"PUBREL", {0x62, 0x02, 0x00, 0x00}},
        {"PUBCOMP", {0x70, 0x02, 0x00, 0x00}},
        {"SUBACK", {0x90, 0x03, 0x00, 0x00, 0x00}},
        {"UNSUBACK", {0xB0, 0x02, 0x00, 0x00}},
    });
}

// Each packet is as long as its header says, so more bytes could not help: a topic length of 5
// with 2 bytes left is Malformed, not Incomplete. The shapes are those of 3.1.1. The CONNACK of
// three zero bytes is one decode5 accepts, reading the third as an empty property length. A SUBACK
// is checked to its last code, so 0x81 is refused after two good ones.
TEST(Decode, RefusesBodiesThatDisagreeWithTheirType) {
    expect_malformed({
        {"CONNACK too short", {0x20, 0x01, 0x00}},
        {"CONNACK too long", {0x20, 0x03, 0x00, 0x00, 0x00}},
        {"CONNACK reserved acknowledge flags", {0x20, 0x02, 0x02, 0x00}},
        {"CONNACK unknown return code", {0x20, 0x02, 0x00, 0x06}},
        {"CONNACK session present on a refusal", {0x20, 0x02, 0x01, 0x05}},  // [MQTT-3.2.2-4]
        {"PUBACK too short", {0x40, 0x01, 0x00}},
        {"PUBACK too long", {0x40, 0x03, 0x00, 0x01, 0x00}},
        {"PINGRESP with a body", {0xD0, 0x01, 0x00}},
        {"SUBACK without a return code", {0x90, 0x02, 0x00, 0x01}},
        {"SUBACK unknown return code", {0x90, 0x03, 0x00, 0x01, 0x03}},  // [MQTT-3.9.3-2]
        {"SUBACK unknown code after good ones", {0x90, 0x05, 0x00, 0x01, 0x00, 0x80, 0x81}},
        {"PUBLISH without a topic length", {0x30, 0x01, 0x00}},
        {"PUBLISH empty topic", {0x30, 0x02, 0x00, 0x00}},
        {"PUBLISH topic longer than the packet", {0x30, 0x04, 0x00, 0x05, 'a', 'b'}},
        {"PUBLISH QoS 1 without room for its id", {0x32, 0x03, 0x00, 0x01, 't'}},
        {"PUBLISH QoS 2 with half an id", {0x34, 0x04, 0x00, 0x01, 't', 0x01}},
    });
}

// 0xC0 0xAF spells the slash in two bytes where one is enough, and 0xED 0xA0 0x80 would be U+D800.
// In the cut sequence the topic's length is 2, so 0xAC already belongs to the payload: the check
// must stop at the topic's end and not borrow that byte to complete the character.
TEST(Decode, RefusesTopicsNoServerMaySend) {
    // [MQTT-3.3.2-2] no wildcards; [MQTT-1.5.3-1] [MQTT-1.5.3-2] well-formed UTF-8
    expect_malformed({
        {"single-level wildcard", {0x30, 0x05, 0x00, 0x03, 'a', '/', '+'}},
        {"multi-level wildcard", {0x30, 0x03, 0x00, 0x01, '#'}},
        {"nul", {0x30, 0x05, 0x00, 0x03, 'a', 0x00, 'b'}},
        {"overlong encoding", {0x30, 0x04, 0x00, 0x02, 0xC0, 0xAF}},
        {"surrogate", {0x30, 0x05, 0x00, 0x03, 0xED, 0xA0, 0x80}},
        {"sequence cut by the topic's end", {0x30, 0x06, 0x00, 0x02, 0xE2, 0x82, 0xAC, 'p'}},
        {"byte FF", {0x30, 0x03, 0x00, 0x01, 0xFF}},
    });
}

}  // namespace
