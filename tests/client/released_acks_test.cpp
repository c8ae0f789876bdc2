// Acks held until the program releases its messages: none goes before its
// release, they go in the order the messages came, a copy sent again while
// its first is unreleased waits for the same release, a message never
// released is never acknowledged, and a callback may release.
#include <atomic>
#include <thread>
#include <gtest/gtest.h>

#include "client_helpers.h"
#include "eventually.h"

using namespace client_test;
using test_support::eventually;
using test_support::FakeBroker;
using test_support::hex;

namespace {

class ReleasedAcks : public ::testing::Test {
protected:
    void connect() {
        client.options.keepalive_interval = 0;
        ASSERT_EQ(MQTTClient_holdAcks(client.handle(), 1), MQTT_OK);
        ASSERT_EQ(handshake(client, fake, connack(0)), MQTT_OK);
    }

    void receive(const std::string& payload) {
        Received got = client.receive(Millis(1000));
        ASSERT_TRUE(got.arrived) << payload;
        EXPECT_EQ(got.payload, payload);
    }

    // Fewer acks than a batch wait a moment, as a read's do, and go with the
    // next call that reads.
    void release(int count) {
        ASSERT_EQ(MQTTClient_release(client.handle(), count), MQTT_OK);
        std::this_thread::sleep_for(Millis(1));
        MQTTClient_yield();
    }

    bool silent() { return fake.silent_for(Millis(150)); }

    FakeBroker fake;
    Client client{fake.uri()};
};

}  // namespace

TEST_F(ReleasedAcks, EachAckWaitsForItsReleaseAndTheyGoInOrder) {
    connect();
    ASSERT_TRUE(fake.send(publish_packet(0x04, "t", 1, "a") + publish_packet(0x00, "t", 0, "b") +
                          publish_packet(0x02, "t", 2, "c") + publish_packet(0x02, "t", 3, "d")));
    receive("a");
    receive("b");
    receive("c");
    EXPECT_TRUE(silent()) << "an ack went before its release";
    release(2);  // the QoS 2 message and the QoS 0 one
    EXPECT_EQ(hex(fake.read_packet()), hex(ack_packet(0x50, 1)));
    EXPECT_TRUE(silent());
    // Not beyond what was handed out: d is still queued.
    EXPECT_EQ(MQTTClient_release(client.handle(), 2), MQTT_ERR_BAD_ARGUMENT);
    EXPECT_EQ(MQTTClient_release(client.handle(), -1), MQTT_ERR_BAD_ARGUMENT);
    receive("d");
    release(2);
    EXPECT_EQ(hex(fake.read_packet()), hex(ack_packet(0x40, 2)));
    EXPECT_EQ(hex(fake.read_packet()), hex(ack_packet(0x40, 3)));
}

TEST_F(ReleasedAcks, ACopySentAgainWaitsForTheFirstOnesRelease) {
    connect();
    ASSERT_TRUE(fake.send(publish_packet(0x04, "t", 7, "q2") + publish_packet(0x02, "t", 8, "q1")));
    receive("q2");
    receive("q1");
    // The server sends both again (DUP): neither is handed out twice, and
    // neither is answered before its first copy is released.
    ASSERT_TRUE(fake.send(publish_packet(0x0c, "t", 7, "q2") + publish_packet(0x0a, "t", 8, "q1")));
    EXPECT_FALSE(client.receive(Millis(100)).arrived);
    EXPECT_TRUE(silent());
    release(1);
    EXPECT_EQ(hex(fake.read_packet()), hex(ack_packet(0x50, 7)));
    EXPECT_TRUE(silent()) << "one PUBREC for both copies";
    // Once answered, a QoS 2 copy sent again still waits behind an unreleased message.
    ASSERT_TRUE(fake.send(publish_packet(0x0c, "t", 7, "q2")));
    EXPECT_FALSE(client.receive(Millis(100)).arrived);
    EXPECT_TRUE(silent());
    release(1);
    EXPECT_EQ(hex(fake.read_packet()), hex(ack_packet(0x40, 8)));
    EXPECT_EQ(hex(fake.read_packet()), hex(ack_packet(0x50, 7)));
}

TEST_F(ReleasedAcks, WhatIsNotReleasedIsNeverAcknowledged) {
    connect();
    ASSERT_TRUE(fake.send(publish_packet(0x02, "t", 1, "a") + publish_packet(0x02, "t", 2, "b")));
    receive("a");
    receive("b");
    ASSERT_EQ(MQTTClient_release(client.handle(), 1), MQTT_OK);
    EXPECT_EQ(MQTTClient_disconnect(client.handle(), 0), MQTT_OK);
    // Written by the release itself, or at the latest before DISCONNECT.
    EXPECT_EQ(hex(fake.read_packet()), hex(ack_packet(0x40, 1)));
    EXPECT_EQ(hex(fake.read_packet()), hex(bytes({0xe0, 0x00})));
}

TEST_F(ReleasedAcks, AKeptSessionsCopyIsAnsweredByTheHeldAckOnTheNewConnection) {
    connect();
    ASSERT_TRUE(fake.send(publish_packet(0x02, "t", 4, "a")));
    receive("a");
    fake.close();
    EXPECT_NE(client.receive(Millis(2000)).rc, MQTT_OK);
    client.options.clean_session = 0;
    ASSERT_EQ(handshake(client, fake, connack(0, true)), MQTT_OK);
    ASSERT_TRUE(fake.send(publish_packet(0x0a, "t", 4, "a")));
    EXPECT_FALSE(client.receive(Millis(100)).arrived) << "handed out twice";
    EXPECT_TRUE(silent());
    release(1);
    EXPECT_EQ(hex(fake.read_packet()), hex(ack_packet(0x40, 4)));
}

namespace {

// Releases every message from the message-arrived callback.
int release_at_once(void* context, char*, int, ReceivedMessage*) {
    auto* handle = static_cast<ClientHandle*>(context);
    return MQTTClient_release(*handle, 1) == MQTT_OK;
}

}  // namespace

TEST_F(ReleasedAcks, ACallbackMayRelease) {
    ClientHandle handle = client.handle();
    MQTTClient_setCallbacks(handle, &handle, nullptr, release_at_once, nullptr);
    connect();
    for (int id = 1; id <= 3; ++id) {
        ASSERT_TRUE(fake.send(publish_packet(0x02, "t", id, "x")));
        EXPECT_EQ(hex(fake.read_packet(Millis(2000))), hex(ack_packet(0x40, id)));
    }
}
