// With a service thread, messages published behind one in flight wait for
// its ack and then go out together: in order, resent in order after a
// reconnect (DUP only on those that were sent), and ahead of a later QoS 0
// message. QoS 0 messages held while the socket is backed up go whole and
// in order, the last of them without another publish, as does every
// batch of a stream.
#include <future>
#include <gtest/gtest.h>
#include <thread>

#include "client_helpers.h"

using namespace client_test;
using test_support::FakeBroker;
using test_support::hex;

namespace {

int ignore_message(void*, char*, int, ReceivedMessage*) { return 1; }

class Held : public ::testing::Test {
protected:
    void connect() {
        client.options.keepalive_interval = 0;
        client.options.one_in_flight = 0;
        MQTTClient_setCallbacks(client.handle(), nullptr, nullptr, ignore_message, nullptr);
        ASSERT_EQ(handshake(client, fake, connack(0)), MQTT_OK);
    }

    // Connected, with "m1" written and in flight; its packet id.
    int connect_with_m1_in_flight() {
        connect();
        EXPECT_EQ(client.publish("t", "m1", 1), MQTT_OK);
        return expect_publish("m1", false);
    }

    // The next packet, which must be a QoS 1 PUBLISH of payload on "t".
    int expect_publish(const std::string& payload, bool dup) {
        std::string got = fake.read_packet();
        int id = got.size() > 4 ? packet_id_of(got) : 0;
        EXPECT_EQ(hex(got), hex(publish_packet(dup ? 0x0a : 0x02, "t", id, payload)));
        return id;
    }

    FakeBroker fake;
    Client client{fake.uri()};
};

TEST_F(Held, WaitForTheAckGoInOrderAndAreResentInOrderAfterAReconnect) {
    int m1 = connect_with_m1_in_flight();
    ASSERT_EQ(client.publish("t", "m2", 1), MQTT_OK);
    ASSERT_EQ(client.publish("t", "m3", 1), MQTT_OK);
    EXPECT_TRUE(fake.silent_for(Millis(200))) << "sent before the message in flight was acked";
    fake.send(ack_packet(0x40, m1));
    int m2 = expect_publish("m2", false);
    int m3 = expect_publish("m3", false);

    ASSERT_EQ(client.publish("t", "m4", 1), MQTT_OK);  // held behind m2 and m3
    fake.close();
    ASSERT_EQ(handshake(client, fake, connack(0)), MQTT_OK);
    EXPECT_EQ(expect_publish("m2", true), m2);
    EXPECT_EQ(expect_publish("m3", true), m3);
    int m4 = expect_publish("m4", false);
    fake.send(ack_packet(0x40, m2) + ack_packet(0x40, m3) + ack_packet(0x40, m4));
    EXPECT_EQ(MQTTClient_drain(client.handle(), 2000), 0);
}

TEST_F(Held, AQos0MessageTakesTheHeldOnesAlongAhead) {
    int m1 = connect_with_m1_in_flight();
    ASSERT_EQ(client.publish("t", "m2", 1), MQTT_OK);
    ASSERT_EQ(client.publish("t", "z", 0), MQTT_OK);
    int m2 = expect_publish("m2", false);
    EXPECT_EQ(hex(fake.read_packet()), hex(publish_packet(0x00, "t", 0, "z")));
    fake.send(ack_packet(0x40, m1) + ack_packet(0x40, m2));
    EXPECT_EQ(MQTTClient_drain(client.handle(), 2000), 0);
}

TEST_F(Held, Qos0MessagesHeldWhileTheSocketIsBackedUpGoWholeAndInOrder) {
    connect();
    const std::string filler(100, 'x');  // short enough for a one-byte length
    constexpr int kMessages = 30000;  // more than the socket takes while nothing is read
    auto publisher = std::async(std::launch::async, [&] {
        bool ok = true;
        for (int i = 0; i < kMessages; ++i)
            ok = ok && client.publish("t", std::to_string(i) + filler, 0) == MQTT_OK;
        ok = ok && client.publish("t", "m1", 1) == MQTT_OK;
        for (int i = 0; i < 3; ++i)
            ok = ok && client.publish("t", "tail" + std::to_string(i), 0) == MQTT_OK;
        return ok;
    });
    OnExit unblock([&] { fake.close(); });  // a failed check must not leave the publisher stuck
    std::this_thread::sleep_for(Millis(300));
    for (int i = 0; i < kMessages; ++i)
        ASSERT_EQ(fake.read_packet(), publish_packet(0x00, "t", 0, std::to_string(i) + filler)) << "message " << i;
    int m1 = expect_publish("m1", false);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(hex(fake.read_packet()), hex(publish_packet(0x00, "t", 0, "tail" + std::to_string(i))));
    EXPECT_TRUE(publisher.get());
    fake.send(ack_packet(0x40, m1));
    EXPECT_EQ(MQTTClient_drain(client.handle(), 2000), 0);
}

// A message that follows another closely waits in a batch, which the
// service thread writes if no publish follows: each time, also while that
// thread goes between its short and its long waits.
TEST_F(Held, EachBatchGoesOutWithoutAnotherPublish) {
    connect();
    for (int i = 0; i < 300; ++i) {
        const std::string first = "a" + std::to_string(i), second = "b" + std::to_string(i);
        ASSERT_EQ(client.publish("t", first, 0), MQTT_OK);
        ASSERT_EQ(client.publish("t", second, 0), MQTT_OK);
        ASSERT_EQ(hex(fake.read_packet()), hex(publish_packet(0x00, "t", 0, first))) << i;
        ASSERT_EQ(hex(fake.read_packet(Millis(1000))), hex(publish_packet(0x00, "t", 0, second))) << i;
        std::this_thread::sleep_for(std::chrono::microseconds(i % 7 * 50));
    }
}

}  // namespace
