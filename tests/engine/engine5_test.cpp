// The engine under MQTT 5, fed packets written out by hand and decoded as
// a server's: what the CONNACK allows and asks, reason codes that refuse a
// message, the server's DISCONNECT, the topic alias, and the properties a
// delivery carries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/engine.h"
#include "hex.h"

using mqtt::Bytes;
using mqtt::Engine;
using test_support::hex;
using mqtt::Packet;
using mqtt::Protocol;

namespace {

// Each test feeds server bytes through feed or connect, then reads the engine's state or what it
// encodes. The engine lives for one test, so a second connect is a reconnect that meets the
// messages left in flight by the first.
class V5 : public ::testing::Test {
protected:
    // Feeds one packet; it must decode as MQTT 5.
    bool feed(std::vector<uint8_t> bytes) {
        // The decoded packet holds views into these bytes, so they are kept until the test ends.
        // Growing held_ moves the inner vectors, which leaves their heap buffers where they are.
        held_.push_back(std::move(bytes));
        const std::vector<uint8_t>& in = held_.back();
        Packet p;
        size_t used = 0, needed = 0;
        EXPECT_EQ(mqtt::decode_packet(in, mqtt::kMaxPacket, Protocol::Mqtt5, p, used, needed), mqtt::Decode::Ok);
        // False means the connection is over, through a protocol fault or the server's own
        // DISCONNECT.
        return engine.on_packet(p);
    }

    // The default CONNACK has flags 0, reason 0 and no properties, so it sets no limits and offers
    // no aliases. A nonzero expiry makes the session a kept one, which decides what a later clean
    // start does with messages in flight.
    void connect(std::vector<uint8_t> connack = {0x20, 0x03, 0x00, 0x00, 0x00}, long expiry = 0, bool clean = true) {
        engine.begin_connection({.protocol = Protocol::Mqtt5, .clean = clean, .session_expiry = expiry, .keepalive = 10});
        ASSERT_TRUE(feed(std::move(connack)));
        plan.clear();
        engine.resend_plan(plan);
    }

    // accept gives null when the window is full, so call this only while there is room. sending
    // marks the message as gone; without it a PUBACK would not end the message and a resend would
    // carry no DUP.
    mqtt::Outbound* sent(int qos, std::string_view topic = "t") {
        mqtt::Outbound* slot = engine.accept(topic, qos, false, {});
        Engine::sending(slot);
        return slot;
    }

    // Encodes a QoS 0 head, so the hex has no packet id. The call changes the engine: where
    // aliases are allowed, the first one for a topic binds the alias that the next one uses.
    std::string head(std::string_view topic) {
        std::vector<uint8_t> out;
        engine.encode_head(out, topic, 0, false, 0, 0);
        return hex(out);
    }

    mqtt::Tuning tuning;
    Engine engine{tuning};
    std::vector<Bytes> plan;
    std::vector<std::vector<uint8_t>> held_;  // what the decoded packets point into
};

}  // namespace

TEST_F(V5, ARefusedConnectGivesItsReasonCode) {
    engine.begin_connection({.protocol = Protocol::Mqtt5});
    ASSERT_TRUE(feed({0x20, 0x03, 0x00, 0x87, 0x00}));
    EXPECT_EQ(engine.connack_code(), 0x87);
}

TEST_F(V5, TheServersReceiveMaximumBoundsTheWindow) {
    connect({0x20, 0x06, 0x00, 0x00, 0x03, 0x21, 0x00, 0x05});
    for (int i = 0; i < 5; ++i) sent(1);
    EXPECT_TRUE(engine.full(1));
}

TEST_F(V5, WhatTheConnackForbidsIsRefusedBeforeSending) {
    // Maximum QoS 1, no retained messages, packets of 20 bytes at most.
    connect({0x20, 0x0C, 0x00, 0x00, 0x09, 0x24, 0x01, 0x25, 0x00, 0x27, 0x00, 0x00, 0x00, 0x14});
    EXPECT_EQ(engine.check_publish("t", 2, false, 1), MQTT_ERR_QOS_NOT_SUPPORTED);
    EXPECT_EQ(engine.check_publish("t", 1, true, 1), MQTT_ERR_RETAIN_NOT_SUPPORTED);
    // Header byte 1, remaining length 1, topic 2 + 1, packet id 2, property length 1 and payload
    // 12 make the 20.
    EXPECT_EQ(engine.check_publish("t", 1, false, 12), MQTT_OK);  // 20 bytes in all
    EXPECT_EQ(engine.check_publish("t", 1, false, 13), MQTT_ERR_PACKET_TOO_LARGE);
}

TEST_F(V5, TheSizeLimitCountsTheTopicAndItsAlias) {
    // Topic aliases, packets of 20 bytes at most: a message that names its
    // topic (the first, and every one resent) also carries the alias.
    connect({0x20, 0x0B, 0x00, 0x00, 0x08, 0x22, 0x00, 0x0A, 0x27, 0x00, 0x00, 0x00, 0x14});
    // The alias property takes 3 more bytes, so 8 + 3 around the payload leave it 9, where the
    // test above had 12.
    EXPECT_EQ(engine.check_publish("t", 1, false, 9), MQTT_OK);  // 20 bytes with the alias
    EXPECT_EQ(engine.check_publish("t", 1, false, 10), MQTT_ERR_PACKET_TOO_LARGE);
}

TEST_F(V5, TheServerMayAskForItsOwnKeepAliveAndName) {
    connect({0x20, 0x0B, 0x00, 0x00, 0x08, 0x13, 0x00, 0x1E, 0x12, 0x00, 0x02, 'i', 'd'});
    EXPECT_EQ(engine.keepalive_seconds(), 30);
    EXPECT_EQ(engine.assigned_client_id(), "id");
}

TEST_F(V5, TheTopicGoesOnceAndThenItsAlias) {
    connect({0x20, 0x06, 0x00, 0x00, 0x03, 0x22, 0x00, 0x0A});  // Topic Alias Maximum 10
    // PUBLISH, topic "ab", properties: alias 1; then an empty topic and alias 1.
    EXPECT_EQ(head("ab"), "3008" "00026162" "03230001");
    EXPECT_EQ(head("ab"), "3006" "0000" "03230001");
    EXPECT_EQ(head("cd"), "3008" "00026364" "03230001") << "another topic binds the alias anew";
}

TEST_F(V5, WithoutAliasesTheTopicGoesEveryTime) {
    connect();
    EXPECT_EQ(head("ab"), "3005" "00026162" "00");
    EXPECT_EQ(head("ab"), "3005" "00026162" "00");
}

TEST_F(V5, AnAliasedMessageIsResentWithItsTopic) {
    connect({0x20, 0x06, 0x00, 0x00, 0x03, 0x22, 0x00, 0x0A});
    sent(1, "ab");
    mqtt::Outbound* second = sent(1, "ab");
    // This packet can't be replayed byte for byte after a reconnect: it names no topic, and an
    // alias ends with its connection.
    EXPECT_EQ(hex(second->packet), "3208" "0000" "0002" "03230001");
    connect({0x20, 0x03, 0x00, 0x00, 0x00});  // the new server takes no alias
    ASSERT_EQ(plan.size(), 2u);
    EXPECT_EQ(hex(plan[0]), "3a07" "00026162" "0001" "00") << "DUP, the topic, no alias";
    EXPECT_EQ(hex(plan[1]), "3a07" "00026162" "0002" "00");
}

TEST_F(V5, ARefusingAckEndsTheMessageAndIsCounted) {
    connect();
    mqtt::Outbound* q1 = sent(1);
    mqtt::Outbound* q2 = sent(2);
    // One byte holds the id because a new engine's first ids are small. Codes from 0x80 up refuse
    // the message.
    ASSERT_TRUE(feed({0x40, 0x03, 0x00, uint8_t(q1->id), 0x97}));  // PUBACK, Quota exceeded
    ASSERT_TRUE(feed({0x50, 0x03, 0x00, uint8_t(q2->id), 0x80}));  // PUBREC, Unspecified error
    EXPECT_EQ(engine.in_flight(), 0u);
    EXPECT_FALSE(engine.owes_pubrel()) << "a refused QoS 2 message gets no PUBREL";
    int last = 0;
    // Both refusals are counted, but last keeps only the newer code. Taking them resets the count.
    EXPECT_EQ(engine.take_refusals(last), 2);
    EXPECT_EQ(last, 0x80);
    EXPECT_EQ(engine.take_refusals(last), 0);
}

TEST_F(V5, NoMatchingSubscribersIsNoRefusal) {
    connect();
    mqtt::Outbound* q1 = sent(1);
    ASSERT_TRUE(feed({0x40, 0x03, 0x00, uint8_t(q1->id), 0x10}));
    int last = 0;
    EXPECT_EQ(engine.take_refusals(last), 0);
    EXPECT_EQ(engine.in_flight(), 0u);
}

TEST_F(V5, TheServersDisconnectEndsTheConnectionWithItsReason) {
    connect();
    // Length 9 is the reason, a property length of 7, and the reason string 0x1F with two length
    // bytes and four characters. The packet is valid, yet feed gives false because the connection
    // ends.
    EXPECT_FALSE(feed({0xE0, 0x09, 0x8B, 0x07, 0x1F, 0x00, 0x04, 'b', 'y', 'e', '!'}));
    ASSERT_TRUE(engine.goodbye());
    EXPECT_EQ(engine.goodbye()->reason, 0x8B);
    EXPECT_EQ(engine.goodbye()->text, "bye!");
    connect();
    EXPECT_FALSE(engine.goodbye()) << "a new connection forgets it";
}

TEST_F(V5, AnAuthWeNeverAskedForIsAFault) {
    connect();
    EXPECT_FALSE(feed({0xF0, 0x00}));
    EXPECT_FALSE(engine.goodbye());
}

TEST_F(V5, ATopicAliasFromTheServerIsAFault) {
    connect();
    EXPECT_FALSE(feed({0x30, 0x07, 0x00, 0x01, 't', 0x03, 0x23, 0x00, 0x01}));
}

TEST_F(V5, ADeliveryCarriesTheMessagesProperties) {
    connect();
    ASSERT_TRUE(feed({0x30, 0x22, 0x00, 0x01, 't',
                      0x1C,                                      // properties
                      0x01, 0x01,                                // payload format: UTF-8
                      0x02, 0x00, 0x00, 0x00, 0x3C,              // expiry 60 s
                      0x03, 0x00, 0x04, 'j', 's', 'o', 'n',      // content type
                      0x26, 0x00, 0x01, 'k', 0x00, 0x01, 'v',    // user property k=v
                      0x26, 0x00, 0x01, 'k', 0x00, 0x01, 'w',    // and k=w
                      'h', 'i'}));
    auto d = engine.pop();
    ASSERT_TRUE(d);
    const ReceivedMessage& m = *d->message;
    EXPECT_EQ(std::string(static_cast<const char*>(m.payload), size_t(m.payload_len)), "hi");
    EXPECT_EQ(m.payload_format, 1);
    EXPECT_EQ(m.message_expiry, 60);
    EXPECT_STREQ(m.content_type, "json");
    // Properties the packet left out read as null, or as -1 for a length.
    EXPECT_EQ(m.response_topic, nullptr);
    EXPECT_EQ(m.correlation_len, -1);
    ASSERT_EQ(m.user_property_count, 2);
    EXPECT_STREQ(m.user_properties[1].name, "k");
    EXPECT_STREQ(m.user_properties[1].value, "w");
    // What pop hands out is the caller's to free, and m refers into it, so this follows the last
    // use of m.
    mqtt::free_delivery(*d);
}

TEST_F(V5, ACleanStartAfterAKeptSessionSendsNothingOfIt) {
    connect({0x20, 0x03, 0x00, 0x00, 0x00}, 300);
    sent(1);
    connect({0x20, 0x03, 0x00, 0x00, 0x00}, 300, false);
    EXPECT_EQ(plan.size(), 1u) << "the kept session resumes";
    // The message is dropped because the session before was a kept one; after an unkept one it
    // would go again, as in AnAliasedMessageIsResentWithItsTopic.
    connect({0x20, 0x03, 0x00, 0x00, 0x00}, 0, true);
    EXPECT_TRUE(plan.empty());
    EXPECT_EQ(engine.in_flight(), 0u);
}
