// The engine's side of the queue beyond the window, in virtual time: a
// queued message waits behind a window that a new connection resends within
// a lower limit, then takes a fresh packet id; it goes with the properties
// it was queued with and its topic named, never an alias; what the server's
// CONNACK forbids for it is measured with its own properties and counted as
// a refusal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine_packets.h"
#include "hex.h"

using mqtt::Bytes;
using mqtt::Engine;
using mqtt::PacketType;
using mqtt::Protocol;
using engine_test::ack;
using test_support::hex;

namespace {

Bytes text(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Feeds a CONNACK under MQTT 5, decoded as a server's.
void connect5(Engine& engine, std::vector<uint8_t> connack) {
    engine.begin_connection({.protocol = Protocol::Mqtt5, .clean = false});
    mqtt::Packet p;
    size_t used = 0, needed = 0;
    ASSERT_EQ(mqtt::decode_packet(connack, mqtt::kMaxPacket, Protocol::Mqtt5, p, used, needed), mqtt::Decode::Ok);
    ASSERT_TRUE(engine.on_packet(p));
    std::vector<Bytes> plan;
    engine.resend_plan(plan);
}

}  // namespace

TEST(EngineQueue, AQueuedMessageWaitsBehindTheResentWindowThenTakesAFreshId) {
    mqtt::Tuning tuning;
    Engine engine{tuning};
    engine.begin_connection({.clean = false});
    ASSERT_TRUE(engine.on_packet(engine_test::connack(0)));
    std::vector<mqtt::Outbound*> window;
    for (int i = 0; i < 5; ++i) {
        window.push_back(engine.accept("t", 1, false, text("m")));
        Engine::sending(window.back());
    }
    EXPECT_TRUE(engine.takes_queued(1));
    engine.cap_in_flight(2);
    engine.begin_connection({.clean = false});
    ASSERT_TRUE(engine.on_packet(engine_test::connack(0, true)));
    std::vector<Bytes> out;
    engine.resend_plan(out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_FALSE(engine.takes_queued(1)) << "the window's rest waits to go again";
    ASSERT_TRUE(engine.on_packet(ack(PacketType::Puback, window[0]->id)));
    ASSERT_TRUE(engine.on_packet(ack(PacketType::Puback, window[1]->id)));
    EXPECT_FALSE(engine.takes_queued(1)) << "room, but the window's rest goes first";
    out.clear();
    engine.take_held(out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_FALSE(engine.takes_queued(1)) << "full again";
    for (int i = 2; i < 4; ++i) ASSERT_TRUE(engine.on_packet(ack(PacketType::Puback, window[i]->id)));
    out.clear();
    engine.take_held(out);
    ASSERT_EQ(out.size(), 1u) << "the last of the window";
    ASSERT_TRUE(engine.takes_queued(1));
    mqtt::Outbound* q = engine.accept_queued("q", 1, false, {}, text("x"));
    ASSERT_NE(q, nullptr);
    EXPECT_NE(q->id, window[4]->id) << "an id of its own beside the one still out";
    EXPECT_EQ(hex(q->packet), "3206000171000" + std::to_string(q->id) + "78");
    EXPECT_FALSE(engine.takes_queued(1));
}

TEST(EngineQueue, AQueuedMessageGoesWithItsOwnPropertiesAndItsTopicNamed) {
    mqtt::Tuning tuning;
    Engine engine{tuning};
    // Topic Alias Maximum 5: a publish of the handle binds alias 1.
    connect5(engine, {0x20, 0x06, 0x00, 0x00, 0x03, 0x22, 0x00, 0x05});
    const uint8_t expiry[] = {0x02, 0, 0, 0, 60};
    engine.set_publish_properties(expiry);
    mqtt::Outbound* p = engine.accept("t", 1, false, text("p"));
    EXPECT_EQ(hex(p->packet), "320f0001740001" "08" "020000003c230001" "70") << "the handle's, with the alias";
    const uint8_t utf8[] = {0x01, 0x01};
    mqtt::Outbound* q = engine.accept_queued("t", 1, false, utf8, text("x"));
    EXPECT_EQ(hex(q->packet), "320900017400020201" "01" "78") << "as it was queued, the topic named";
}

TEST(EngineQueue, WhatTheConnackForbidsIsMeasuredWithTheQueuedPropertiesAndCounted) {
    mqtt::Tuning tuning;
    Engine engine{tuning};
    // Maximum QoS 1, no retained messages, packets of 20 bytes at most.
    connect5(engine, {0x20, 0x0C, 0x00, 0x00, 0x09, 0x24, 0x01, 0x25, 0x00, 0x27, 0x00, 0x00, 0x00, 0x14});
    const uint8_t utf8[] = {0x01, 0x01};
    EXPECT_EQ(engine.check_queued("t", 1, false, {}, 12), MQTT_OK);  // 20 bytes in all
    EXPECT_EQ(engine.check_queued("t", 1, false, utf8, 12), MQTT_ERR_PACKET_TOO_LARGE);
    EXPECT_EQ(engine.check_queued("t", 2, false, {}, 1), MQTT_ERR_QOS_NOT_SUPPORTED);
    EXPECT_EQ(engine.check_queued("t", 1, true, {}, 1), MQTT_ERR_RETAIN_NOT_SUPPORTED);
    const struct {
        int status, reason;
    } cases[] = {{MQTT_ERR_PACKET_TOO_LARGE, 0x95}, {MQTT_ERR_QOS_NOT_SUPPORTED, 0x9B}, {MQTT_ERR_RETAIN_NOT_SUPPORTED, 0x9A}};
    for (const auto& c : cases) {
        engine.refuse_queued(c.status);
        int last = 0;
        EXPECT_EQ(engine.take_refusals(last), 1);
        EXPECT_EQ(last, c.reason);
    }
}
