// The library against a real mosquitto: byte-exact round trips at every
// QoS, checked against the mosquitto peer clients so that a fault shared by
// our sender and our receiver cannot hide; a broker that goes away and
// comes back; topics refused without sending.
#include <gtest/gtest.h>

#include "broker.h"
#include "client_helpers.h"
#include "peer_clients.h"

using namespace client_test;
using namespace test_support;

namespace {

// Fills 1 MiB with a pattern in which misplaced or lost bytes show: neighbouring values differ by
// 16 or 17 (0, 16, 32, 49, ...). Because 131 is odd, the pattern repeats only after 2048 bytes,
// and each run of 2048 holds every byte value eight times, zero included.
std::string megabyte() {
    std::string data(1 << 20, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) >> 3);
    return data;
}

struct RoundTrip {
    const char* name;
    std::string payload;
    int qos;
};

// GoogleTest finds this overload through the argument's namespace. Printing just the name keeps a
// megabyte of payload out of the log.
void PrintTo(const RoundTrip& trip, std::ostream* out) { *out << trip.name; }

class BrokerRoundTrip : public ::testing::TestWithParam<RoundTrip> {
protected:
    // GoogleTest builds a new fixture for each case, so no case sees another's messages. As a
    // member, the broker also outlives the clients that are local to the test body.
    Broker broker;
};

}  // namespace

TEST_P(BrokerRoundTrip, OurPublishReachesAPeerByteForByte) {
    const auto& [name, payload, qos] = GetParam();
    // The peer subscribes before we publish: the message is not retained, so a later subscriber
    // would never get it.
    PeerSubscriber peer(broker, {"rt/out", 2, 1, 15, {}});
    Client client(broker.uri(), "pub");
    ASSERT_EQ(client.connect(), MQTT_OK);
    ASSERT_EQ(client.publish("rt/out", payload, qos), MQTT_OK);
    // Without callbacks the acks are read inside the calls: drain runs the handshake.
    EXPECT_EQ(MQTTClient_drain(client.handle(), 5000), 0);
    ASSERT_TRUE(peer.wait(Millis(10000))) << "mosquitto_sub got nothing";
    // Guards the index below, and fails if the message was delivered twice.
    ASSERT_EQ(peer.lines().size(), 1u);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both payloads in full on a
    // mismatch.
    EXPECT_TRUE(peer.lines()[0] == peer_line(payload, qos, false)) << "payload differs (" << name << ")";
    EXPECT_EQ(MQTTClient_disconnect(client.handle(), 1000), MQTT_OK);
}

TEST_P(BrokerRoundTrip, APeersPublishReachesUsByteForByte) {
    const auto& [name, payload, qos] = GetParam();
    Client client(broker.uri(), "sub");
    ASSERT_EQ(client.connect(), MQTT_OK);
    // A broker delivers at the lower of the publish and subscription QoS. Subscribing at 2
    // therefore lets 0, 1 and 2 each arrive unchanged, which the QoS check below relies on.
    ASSERT_EQ(client.subscribe("rt/in", 2), MQTT_OK);
    ASSERT_EQ(peer_publish(broker, "rt/in", payload, qos).code, 0);
    Received got = client.receive(Millis(5000));
    ASSERT_EQ(got.rc, MQTT_OK);
    // Checked apart from rc, since a receive that merely times out can also return MQTT_OK.
    ASSERT_TRUE(got.arrived);
    EXPECT_EQ(got.topic, "rt/in");
    EXPECT_EQ(got.qos, qos);
    EXPECT_EQ(got.payload.size(), payload.size());
    EXPECT_TRUE(got.payload == payload) << "payload differs (" << name << ")";
    // Delivered once, also at QoS 2.
    EXPECT_FALSE(client.receive(Millis(300)).arrived);
}

// The zero-byte payloads need the explicit length 6: built from the bare literal, the string would
// end at its leading zero and become a second empty case. The names from the lambda become part of
// the test names, so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Payloads, BrokerRoundTrip,
    ::testing::Values(RoundTrip{"zeros_q0", std::string("\0a\0\0b\0", 6), 0},
                      RoundTrip{"zeros_q1", std::string("\0a\0\0b\0", 6), 1},
                      RoundTrip{"zeros_q2", std::string("\0a\0\0b\0", 6), 2},
                      RoundTrip{"empty_q0", "", 0}, RoundTrip{"empty_q1", "", 1}, RoundTrip{"empty_q2", "", 2},
                      RoundTrip{"megabyte_q0", megabyte(), 0}, RoundTrip{"megabyte_q1", megabyte(), 1},
                      RoundTrip{"megabyte_q2", megabyte(), 2}),
    [](const auto& info) { return std::string(info.param.name); });

// One handle lives through the whole outage. It keeps the URI it was created with, so the second
// connect depends on the broker coming back at the same address.
TEST(BrokerRestart, PublishFailsWhileTheBrokerIsGoneAndWorksAfterAReconnect) {
    Broker broker;
    Client client(broker.uri(), "pub");
    // Callbacks set, as the publisher does: a service thread keeps the connection.
    MQTTClient_setCallbacks(client.handle(), nullptr, nullptr,
                            [](void*, char*, int, ReceivedMessage*) { return 1; },
                            nullptr);
    client.options.one_in_flight = 0;
    ASSERT_EQ(client.connect(), MQTT_OK);
    ASSERT_EQ(client.publish("r", "before", 1), MQTT_OK);
    EXPECT_EQ(MQTTClient_drain(client.handle(), 2000), 0);

    // The drain above comes first so that "before" is already acked. A QoS 1 message still in
    // flight here would be sent again after the reconnect and mix with "after".
    broker.stop();
    // The service thread notices while nobody calls; then publish must not write.
    EXPECT_TRUE(eventually([&] { return MQTTClient_isConnected(client.handle()) == 0; }, Millis(3000)));
    EXPECT_NE(client.publish("r", "while gone", 1), MQTT_OK);
    EXPECT_NE(client.connect(), MQTT_OK);

    broker.restart();
    // Started after the restart and before our reconnect, so that it is in place when "after" is
    // published.
    PeerSubscriber peer(broker, {"r", 1, 1, 10, {}});
    ASSERT_EQ(client.connect(), MQTT_OK);
    EXPECT_EQ(client.publish("r", "after", 1), MQTT_OK);
    ASSERT_TRUE(peer.wait(Millis(5000)));
    EXPECT_EQ(peer.lines().back(), peer_line("after", 1, false));
}

// payload_len is kept apart from the payload, which is the literal "x" in each row, so that a row
// can pass a length no real string has.
struct BadPublish {
    const char* name;
    std::string topic;
    int payload_len;
    int expected;
};

void PrintTo(const BadPublish& bad, std::ostream* out) { *out << bad.name; }

class BadPublishes : public ::testing::TestWithParam<BadPublish> {};

TEST_P(BadPublishes, RefusedWithoutSendingAndTheConnectionStays) {
    Broker broker;
    // The filter "#" matches whatever ordinary topic might slip through, so a wrongly sent message
    // would show up under any name.
    PeerSubscriber peer(broker, {"#", 1, 1, 10, {}});
    Client client(broker.uri(), "pub");
    ASSERT_EQ(client.connect(), MQTT_OK);
    const auto& bad = GetParam();
    // Calls the library directly, because Client::publish takes the length from a string's size
    // and could not pass -1.
    int rc = MQTTClient_publish(client.handle(), bad.topic.c_str(), bad.payload_len, "x", 1, 0, nullptr);
    EXPECT_EQ(rc, bad.expected) << MQTTClient_strerror(rc);
    // Had it gone out, mosquitto would have dropped us, and the peer would see it first.
    ASSERT_EQ(client.publish("good", "y", 1), MQTT_OK);
    ASSERT_TRUE(peer.wait(Millis(5000)));
    EXPECT_EQ(peer.lines(), std::vector<std::string>{peer_line("y", 1, false)});
}

// "#" and "+" are wildcards, valid in subscription filters but not in a topic to publish on. The
// byte 0xff never occurs in UTF-8, and c0 80 is an overlong form of U+0000. A topic's length
// travels in two bytes, so 65536 is one more than fits.
INSTANTIATE_TEST_SUITE_P(
    Table, BadPublishes,
    ::testing::Values(BadPublish{"empty", "", 1, MQTT_ERR_BAD_TOPIC},
                      BadPublish{"hash", "a/#", 1, MQTT_ERR_BAD_TOPIC},
                      BadPublish{"plus", "a/+/b", 1, MQTT_ERR_BAD_TOPIC},
                      BadPublish{"bad_utf8", "a/\xff", 1, MQTT_ERR_BAD_UTF8},
                      BadPublish{"nul_in_utf8", "a/\xc0\x80", 1, MQTT_ERR_BAD_UTF8},
                      BadPublish{"too_long", std::string(65536, 'a'), 1, MQTT_ERR_STRING_LENGTH},
                      BadPublish{"negative_length", "t", -1, MQTT_ERR_PAYLOAD_SIZE}),
    [](const auto& info) { return std::string(info.param.name); });
