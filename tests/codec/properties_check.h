// Compares every field of decoded properties with the expected ones, so that
// a value kept in the wrong field shows.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>

#include "codec/properties.h"

// Compares decoded properties field by field with expected ones for the codec tests. Expected
// values are written as designated initializers: ids() builds the mask of properties that were in
// the block, and connack_defaults() gives the values to expect when a CONNACK names none.
// expect_properties() then checks both the mask and the values.
inline uint64_t ids(std::initializer_list<mqtt::PropertyId> list) {
    uint64_t bits = 0;
    // Bit n stands for identifier n, so an id given twice changes nothing. The 64-bit one matters:
    // TopicAlias is 0x23, bit 35, beyond a 32-bit shift.
    for (mqtt::PropertyId id : list) bits |= uint64_t(1) << uint8_t(id);
    return bits;
}

// What a CONNACK without properties means.
inline mqtt::Properties connack_defaults() {
    // 268435460 is the largest remaining length, 268435455, plus the type byte and four length
    // bytes.
    return {.receive_maximum = 65535,
            .maximum_qos = 2,
            .retain_available = 1,
            .maximum_packet_size = 268435460,
            .wildcard_subscription_available = 1,
            .subscription_id_available = 1,
            .shared_subscription_available = 1};
}

inline void expect_properties(const mqtt::Properties& got, const mqtt::Properties& want) {
    // Tells a property sent with its default value from one that was absent. The raw block is not
    // compared here.
    EXPECT_EQ(got.present, want.present);
    EXPECT_EQ(got.payload_format, want.payload_format);
    EXPECT_EQ(got.message_expiry, want.message_expiry);
    EXPECT_EQ(got.topic_alias, want.topic_alias);
    EXPECT_EQ(got.subscription_id, want.subscription_id);
    EXPECT_EQ(got.content_type, want.content_type);
    EXPECT_EQ(got.response_topic, want.response_topic);
    EXPECT_EQ(got.correlation_data, want.correlation_data);
    EXPECT_EQ(got.session_expiry, want.session_expiry);
    EXPECT_EQ(got.receive_maximum, want.receive_maximum);
    EXPECT_EQ(got.maximum_qos, want.maximum_qos);
    EXPECT_EQ(got.retain_available, want.retain_available);
    EXPECT_EQ(got.maximum_packet_size, want.maximum_packet_size);
    EXPECT_EQ(got.topic_alias_maximum, want.topic_alias_maximum);
    EXPECT_EQ(got.server_keep_alive, want.server_keep_alive);
    EXPECT_EQ(got.wildcard_subscription_available, want.wildcard_subscription_available);
    EXPECT_EQ(got.subscription_id_available, want.subscription_id_available);
    EXPECT_EQ(got.shared_subscription_available, want.shared_subscription_available);
    EXPECT_EQ(got.assigned_client_id, want.assigned_client_id);
    EXPECT_EQ(got.response_information, want.response_information);
    EXPECT_EQ(got.authentication_method, want.authentication_method);
    EXPECT_EQ(got.authentication_data, want.authentication_data);
    EXPECT_EQ(got.server_reference, want.server_reference);
    EXPECT_EQ(got.reason_string, want.reason_string);
}
