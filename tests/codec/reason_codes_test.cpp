// MQTT 5 reason codes: the names failure lines show, and which code a
// server may send in which packet, as the protocol's tables list them.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "codec/reason_codes.h"

namespace {

using mqtt::PacketType;

TEST(ReasonCodes, ShowsNumberAndName) {
    struct Case {
        PacketType type;
        uint8_t code;
        const char* text;
    };
    const std::vector<Case> table = {
        {PacketType::Connack, 0x87, "0x87 (Not authorized)"},
        {PacketType::Connack, 0x86, "0x86 (Bad User Name or Password)"},
        {PacketType::Connack, 0x84, "0x84 (Unsupported Protocol Version)"},
        {PacketType::Puback, 0x97, "0x97 (Quota exceeded)"},
        {PacketType::Pubrec, 0x10, "0x10 (No matching subscribers)"},
        {PacketType::Pubcomp, 0x92, "0x92 (Packet Identifier not found)"},
        {PacketType::Suback, 0xA2, "0xA2 (Wildcard Subscriptions not supported)"},
        {PacketType::Suback, 0x9E, "0x9E (Shared Subscriptions not supported)"},
        {PacketType::Unsuback, 0x11, "0x11 (No subscription existed)"},
        {PacketType::Disconnect, 0x8E, "0x8E (Session taken over)"},
        {PacketType::Disconnect, 0x9C, "0x9C (Use another server)"},
        {PacketType::Auth, 0x18, "0x18 (Continue authentication)"},
        // 0x00 says what it means in its packet
        {PacketType::Puback, 0x00, "0x00 (Success)"},
        {PacketType::Disconnect, 0x00, "0x00 (Normal disconnection)"},
        {PacketType::Suback, 0x00, "0x00 (Granted QoS 0)"},
        {PacketType::Suback, 0x02, "0x02 (Granted QoS 2)"},
        // a client's codes have names too
        {PacketType::Disconnect, 0x04, "0x04 (Disconnect with Will Message)"},
        {PacketType::Auth, 0x19, "0x19 (Re-authenticate)"},
        // and a code the protocol does not define only its number
        {PacketType::Connack, 0x05, "0x05"},
        {PacketType::Disconnect, 0xFF, "0xFF"},
    };
    for (const auto& c : table) {
        EXPECT_EQ(mqtt::reason_text(c.type, c.code), c.text);
    }
    EXPECT_EQ(mqtt::reason_name(PacketType::Puback, 0x8A), std::string("Banned"));
    EXPECT_EQ(mqtt::reason_name(PacketType::Puback, 0x03), nullptr);
}

TEST(ReasonCodes, AllowsEachPacketOnlyItsOwnCodes) {
    struct Case {
        PacketType type;
        std::vector<uint8_t> codes;  // what a server may send in it
    };
    const std::vector<uint8_t> puback = {0x00, 0x10, 0x80, 0x83, 0x87, 0x90, 0x91, 0x97, 0x99};
    const std::vector<uint8_t> pubrel = {0x00, 0x92};
    const std::vector<Case> table = {
        {PacketType::Connack, {0x00, 0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89,
                               0x8A, 0x8C, 0x90, 0x95, 0x97, 0x99, 0x9A, 0x9B, 0x9C, 0x9D, 0x9F}},
        {PacketType::Puback, puback},
        {PacketType::Pubrec, puback},
        {PacketType::Pubrel, pubrel},
        {PacketType::Pubcomp, pubrel},
        {PacketType::Suback, {0x00, 0x01, 0x02, 0x80, 0x83, 0x87, 0x8F, 0x91, 0x97, 0x9E, 0xA1, 0xA2}},
        {PacketType::Unsuback, {0x00, 0x11, 0x80, 0x83, 0x87, 0x8F, 0x91}},
        // not 0x04: a client's, with its will
        {PacketType::Disconnect, {0x00, 0x80, 0x81, 0x82, 0x83, 0x87, 0x89, 0x8B, 0x8C, 0x8D,
                                  0x8E, 0x8F, 0x90, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
                                  0x9A, 0x9B, 0x9C, 0x9D, 0x9E, 0x9F, 0xA0, 0xA1, 0xA2}},
        // not 0x19: only a client asks to authenticate again
        {PacketType::Auth, {0x00, 0x18}},
        // packets that carry no reason code
        {PacketType::Publish, {}},
        {PacketType::Pingresp, {}},
    };
    for (const auto& c : table) {
        for (int code = 0; code < 256; ++code) {
            bool listed = std::find(c.codes.begin(), c.codes.end(), code) != c.codes.end();
            EXPECT_EQ(mqtt::reason_allowed(c.type, uint8_t(code)), listed)
                << "packet type " << int(c.type) << ", code " << code;
        }
    }
}

}  // namespace
