// The acks of received messages wait a moment for more and go together.
// Still every message is acked, in order; a server that sends one message
// at a time and waits for each ack is answered; the acks owed go before
// DISCONNECT; and none is carried over to a new connection.
#include <atomic>
#include <future>
#include <gtest/gtest.h>

#include "client_helpers.h"

using namespace client_test;
using test_support::FakeBroker;
using test_support::hex;

namespace {

class InboundAcks : public ::testing::Test {
protected:
    void connect() {
        client.options.keepalive_interval = 0;
        ASSERT_EQ(handshake(client, fake, connack(0)), MQTT_OK);
    }

    // Receives the messages that the burst carried, then lets the acks go.
    void receive_all(int count) {
        for (int i = 1; i <= count; ++i) {
            Received got = client.receive(Millis(1000));
            ASSERT_TRUE(got.arrived) << "message " << i;
            EXPECT_EQ(got.payload, "m" + std::to_string(i));
        }
        EXPECT_FALSE(client.receive(Millis(20)).arrived);
    }

    void expect_acks(int type_byte, int count) {
        for (int id = 1; id <= count; ++id)
            EXPECT_EQ(hex(fake.read_packet()), hex(ack_packet(type_byte, id))) << "id " << id;
    }

    FakeBroker fake;
    Client client{fake.uri()};
};

struct Burst {
    int qos;
    int messages;  // below and above the batch that waits
};

void PrintTo(const Burst& b, std::ostream* out) { *out << "qos" << b.qos << "_" << b.messages; }

class BurstAcks : public InboundAcks, public ::testing::WithParamInterface<Burst> {};

}  // namespace

TEST_P(BurstAcks, EveryMessageIsAckedInOrder) {
    const Burst b = GetParam();
    connect();
    std::string burst;
    for (int id = 1; id <= b.messages; ++id)
        burst += publish_packet(b.qos << 1, "t", id, "m" + std::to_string(id));
    ASSERT_TRUE(fake.send(burst));
    receive_all(b.messages);
    expect_acks(b.qos == 1 ? 0x40 : 0x50, b.messages);
    if (b.qos == 2) {
        std::string releases;
        for (int id = 1; id <= b.messages; ++id) releases += ack_packet(0x62, id);
        ASSERT_TRUE(fake.send(releases));
        EXPECT_FALSE(client.receive(Millis(20)).arrived);
        expect_acks(0x70, b.messages);
    }
}

INSTANTIATE_TEST_SUITE_P(Bursts, BurstAcks, ::testing::Values(Burst{1, 3}, Burst{1, 20}, Burst{2, 3}, Burst{2, 20}));

TEST_F(InboundAcks, AServerThatWaitsForEachAckIsAnswered) {
    connect();
    constexpr int kMessages = 40;
    std::atomic<int> received{0};
    auto receiver = std::async(std::launch::async, [&] {
        while (received < kMessages) {
            if (!client.receive(Millis(2000)).arrived)
                return false;
            ++received;
        }
        return true;
    });
    for (int id = 1; id <= kMessages; ++id) {
        ASSERT_TRUE(fake.send(publish_packet(0x02, "t", id, "x")));
        ASSERT_EQ(hex(fake.read_packet(Millis(2000))), hex(ack_packet(0x40, id)));
    }
    EXPECT_TRUE(receiver.get());
}

TEST_F(InboundAcks, TheAcksOwedGoBeforeDisconnect) {
    connect();
    ASSERT_TRUE(fake.send(publish_packet(0x02, "t", 9, "x")));
    ASSERT_TRUE(client.receive(Millis(1000)).arrived);
    EXPECT_EQ(MQTTClient_disconnect(client.handle(), 0), MQTT_OK);
    EXPECT_EQ(hex(fake.read_packet()), hex(ack_packet(0x40, 9)));
    EXPECT_EQ(hex(fake.read_packet()), hex(bytes({0xe0, 0x00})));
}

TEST_F(InboundAcks, NoneIsCarriedOverToANewConnection) {
    connect();
    ASSERT_TRUE(fake.send(publish_packet(0x02, "t", 9, "x")));
    fake.close();  // before the ack can go
    ASSERT_TRUE(client.receive(Millis(1000)).arrived);
    EXPECT_NE(client.receive(Millis(2000)).rc, MQTT_OK);
    ASSERT_EQ(handshake(client, fake, connack(0)), MQTT_OK);
    EXPECT_EQ(client.receive(Millis(50)).rc, MQTT_OK);
    EXPECT_TRUE(fake.silent_for(Millis(100))) << "an ack of the old connection went on the new one";
}
