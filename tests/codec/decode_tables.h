// The shapes of the decoder's tables, for 3.1.1 and 5 alike: a packet
// written out by hand with the fields it must give, a packet that must be
// refused, and the remaining-length boundaries.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decode_run.h"
#include "properties_check.h"

using Decoder = DecodeRun (*)(const Bytes&, size_t);

struct Expected {
    mqtt::PacketType type;
    uint8_t flags = 0;
    uint16_t packet_id = 0;
    bool session_present = false;
    uint8_t return_code = 0;
    uint8_t reason_code = 0;
    int qos = 0;
    bool retain = false;
    bool dup = false;
    std::string topic{};
    Bytes payload{};
    mqtt::Properties properties{};
    size_t block = 0;  // the size of the property block
};

struct AcceptCase {
    const char* what;
    Bytes bytes;
    Expected expected;
};

inline void expect_packet(const mqtt::Packet& p, const Expected& e, const char* what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(p.type, e.type);
    EXPECT_EQ(p.flags, e.flags);
    EXPECT_EQ(p.packet_id, e.packet_id);
    EXPECT_EQ(p.session_present, e.session_present);
    EXPECT_EQ(p.return_code, e.return_code);
    EXPECT_EQ(p.reason_code, e.reason_code);
    EXPECT_EQ(p.qos, e.qos);
    EXPECT_EQ(p.retain, e.retain);
    EXPECT_EQ(p.dup, e.dup);
    EXPECT_EQ(p.topic, e.topic);
    EXPECT_EQ(Bytes(p.payload.begin(), p.payload.end()), e.payload);
    expect_properties(p.properties, e.properties);
    EXPECT_EQ(p.properties.raw.size(), e.block);
}

inline void expect_each_read(const std::vector<AcceptCase>& table, Decoder decoder) {
    for (const auto& c : table) {
        DecodeRun run = decoder(c.bytes, kNoLimit);
        ASSERT_EQ(run.result, mqtt::Decode::Ok) << c.what;
        EXPECT_EQ(run.consumed, c.bytes.size()) << c.what;
        expect_packet(run.packet, c.expected, c.what);
    }
}

// Bytes arrive in pieces: any strict prefix of a valid packet asks for more,
// and once the length is read it says how much in all.
inline void expect_every_prefix_incomplete(const std::vector<AcceptCase>& table, Decoder decoder) {
    for (const auto& c : table) {
        size_t header = 2;  // every table packet has a one-byte length
        for (size_t n = 0; n < c.bytes.size(); ++n) {
            DecodeRun run = decoder(Bytes(c.bytes.begin(), c.bytes.begin() + n), kNoLimit);
            ASSERT_EQ(run.result, mqtt::Decode::Incomplete) << c.what << ", " << n << " bytes";
            EXPECT_EQ(run.needed, n < header ? 0 : c.bytes.size()) << c.what << ", " << n << " bytes";
        }
    }
}

struct RejectCase {
    const char* what;
    Bytes bytes;
};

inline void expect_malformed(const std::vector<RejectCase>& table, Decoder decoder = decode) {
    for (const auto& c : table) {
        DecodeRun run = decoder(c.bytes, kNoLimit);
        EXPECT_EQ(run.result, mqtt::Decode::Malformed) << c.what << " gave " << name_of(run.result);
    }
}

struct LengthCase {
    uint32_t remaining;
    Bytes length_bytes;
};

// [MQTT-1.5.5-1] each length where its encoding takes one byte more
inline const std::vector<LengthCase>& remaining_length_boundaries() {
    static const std::vector<LengthCase> table = {
        {127, {0x7F}},
        {128, {0x80, 0x01}},
        {16383, {0xFF, 0x7F}},
        {16384, {0x80, 0x80, 0x01}},
        {2097151, {0xFF, 0xFF, 0x7F}},
        {2097152, {0x80, 0x80, 0x80, 0x01}},
        {268435455, {0xFF, 0xFF, 0xFF, 0x7F}},
    };
    return table;
}
