// The client under MQTT 5 against the scripted fake broker: the exact
// CONNECT with its properties, what the CONNACK allows and forbids, the
// topic alias on the wire, reason codes coming back, the server's
// DISCONNECT and ours.
#include <future>
#include <gtest/gtest.h>

#include "client_helpers.h"

using namespace client_test;
using test_support::FakeBroker;
using test_support::hex;

namespace {

// A CONNACK of remaining length 3: no session present, reason code 0 and a property length of 0,
// so the server states no limits. Tests that need a limit pass their own CONNACK to connect().
const std::string kAccepted = bytes({0x20, 0x03, 0x00, 0x00, 0x00});

class Mqtt5 : public ::testing::Test {
protected:
    // Keep-alive 0 keeps PINGREQs out of the byte comparisons, and one_in_flight 0 leaves the
    // window to the server's Receive Maximum.
    void SetUp() override {
        client.options.protocol_version = 5;
        client.options.keepalive_interval = 0;
        client.options.one_in_flight = 0;
    }

    // ASSERT_EQ in a helper leaves the helper, not the test, so a failed handshake is recorded and
    // the test body still runs on.
    void connect(const std::string& connack = kAccepted) { ASSERT_EQ(handshake(client, fake, connack), MQTT_OK); }

    // Declared before the client because the client is built from its URI; destruction runs the
    // other way round.
    FakeBroker fake;
    Client client{fake.uri()};
};

}  // namespace

TEST_F(Mqtt5, TheConnectCarriesItsProperties) {
    UserProperty user{"a", "b"};
    ConnectProperties props = CONNECT_PROPERTIES_INIT;
    props.session_expiry = 300;
    props.user_property_count = 1;
    props.user_properties = &user;
    ASSERT_EQ(MQTTClient_setConnectProperties(client.handle(), &props), MQTT_OK);
    std::string seen;
    ASSERT_EQ(handshake(client, fake, kAccepted, &seen), MQTT_OK);
    // Remaining length 0x1b is 27: 10 bytes up to the keep-alive, 1 for the property length, 12 of
    // properties and 4 for client id "c1". The 12 are session expiry 300 (11 0000012c, 5 bytes)
    // and the user property a=b (7 bytes). The receive maximum, left at its initial value, is not
    // written.
    EXPECT_EQ(hex(seen), "101b" "00044d515454" "05" "02" "0000"
                         "0c" "110000012c" "26000161000162"
                         "00026331");
}

TEST_F(Mqtt5, TheConnectMayAnnounceAReceiveMaximum) {
    ConnectProperties props = CONNECT_PROPERTIES_INIT;
    props.session_expiry = 300;
    props.receive_maximum = 20;
    ASSERT_EQ(MQTTClient_setConnectProperties(client.handle(), &props), MQTT_OK);
    std::string seen;
    ASSERT_EQ(handshake(client, fake, kAccepted, &seen), MQTT_OK);
    EXPECT_EQ(hex(seen), "1017" "00044d515454" "05" "02" "0000"
                         "08" "110000012c" "210014"
                         "00026331");
    // A Receive Maximum travels as a two-byte integer, so these are the nearest values below and
    // above what fits.
    for (int bad : {-1, 65536}) {
        props.receive_maximum = bad;
        EXPECT_EQ(MQTTClient_setConnectProperties(client.handle(), &props), MQTT_ERR_BAD_PROPERTY) << bad;
    }
}

TEST_F(Mqtt5, ARefusedConnectReturnsItsReasonCode) {
    // The server's code comes back unchanged as a positive result, which reasonName can turn into
    // text.
    EXPECT_EQ(handshake(client, fake, bytes({0x20, 0x03, 0x00, 0x86, 0x00})), 0x86);
    EXPECT_STREQ(MQTTClient_reasonName(0x86), "Bad User Name or Password");
}

TEST_F(Mqtt5, TheTopicGoesOnceThenItsAlias) {
    // Property 0x22 with value 2 is the Topic Alias Maximum; it permits the client to use aliases
    // 1 and 2.
    connect(bytes({0x20, 0x06, 0x00, 0x00, 0x03, 0x22, 0x00, 0x02}));
    ASSERT_EQ(client.publish("sensors/line", "1", 0), MQTT_OK);
    ASSERT_EQ(client.publish("sensors/line", "2", 0), MQTT_OK);
    // Remaining length 0x13 is 19: 2 + 12 for the topic, 1 + 3 for the property that sets alias 1,
    // 1 of payload. The second packet has an empty topic and the same alias, which brings it down
    // to 7.
    EXPECT_EQ(hex(fake.read_packet()), hex(bytes({0x30, 0x13, 0x00, 0x0c}) + "sensors/line" + bytes({0x03, 0x23, 0x00, 0x01}) + "1"));
    EXPECT_EQ(hex(fake.read_packet()), hex(bytes({0x30, 0x07, 0x00, 0x00, 0x03, 0x23, 0x00, 0x01}) + "2"));
}

TEST_F(Mqtt5, TheServersReceiveMaximumHoldsTheWindow) {
    // Property 0x21 sets the Receive Maximum to 1, so one unacknowledged QoS 1 message fills the
    // window.
    connect(bytes({0x20, 0x06, 0x00, 0x00, 0x03, 0x21, 0x00, 0x01}));
    ASSERT_EQ(client.publish("t", "m1", 1), MQTT_OK);
    std::string first = fake.read_packet();
    auto second = std::async(std::launch::async, [&] { return client.publish("t", "m2", 1); });
    // Declared after the future, so it runs first on the way out: closing the connection ends a
    // blocked publish, and the future's destructor, which waits for its task, can finish.
    OnExit unblock([&] { fake.close(); });
    EXPECT_EQ(second.wait_for(Millis(300)), std::future_status::timeout) << "more in flight than the server takes";
    fake.send(ack_packet(0x40, packet_id_of(first)));
    EXPECT_EQ(second.get(), MQTT_OK);
}

TEST_F(Mqtt5, WhatTheServerForbidsIsRefusedAndTheConnectionStays) {
    // Maximum QoS 1, packets of 20 bytes at most.
    connect(bytes({0x20, 0x0A, 0x00, 0x00, 0x07, 0x24, 0x01, 0x27, 0x00, 0x00, 0x00, 0x14}));
    EXPECT_EQ(client.publish("t", "x", 2), MQTT_ERR_QOS_NOT_SUPPORTED);
    EXPECT_EQ(client.publish("t", std::string(100, 'x'), 1), MQTT_ERR_PACKET_TOO_LARGE);
    // Both refusals happen before anything is written; a server would answer such packets by
    // dropping the connection.
    EXPECT_TRUE(fake.silent_for(Millis(100)));
    EXPECT_EQ(MQTTClient_isConnected(client.handle()), 1);
}

TEST_F(Mqtt5, ARefusedSubscriptionReturnsItsReasonCode) {
    connect();
    // subscribe blocks until its SUBACK, so it runs on another thread while this one plays the
    // server.
    auto result = std::async(std::launch::async, [&] { return client.subscribe("a/#", 1); });
    std::string sent = fake.read_packet();
    ASSERT_GE(sent.size(), 4u);
    // Bytes 2 and 3 of the SUBSCRIBE are its packet id, which the SUBACK must repeat; then come an
    // empty property block and the reason code.
    fake.send(bytes({0x90, 0x04, sent[2], sent[3], 0x00, 0xA2}));
    EXPECT_EQ(result.get(), 0xA2);
}

TEST_F(Mqtt5, ASubscribeCarriesTheRetainHandlingAsked) {
    EXPECT_EQ(MQTTClient_setRetainHandling(client.handle(), 3), MQTT_ERR_BAD_ARGUMENT);
    ASSERT_EQ(MQTTClient_setRetainHandling(client.handle(), 1), MQTT_OK);
    connect();
    auto result = std::async(std::launch::async, [&] { return client.subscribe("a", 1); });
    std::string sent = fake.read_packet();
    ASSERT_GE(sent.size(), 4u);
    // Options byte: QoS 1, retain handling 1 (bits 4-5).
    EXPECT_EQ(hex(sent.substr(4)), "00" "000161" "11");
    fake.send(bytes({0x90, 0x04, sent[2], sent[3], 0x00, 0x01}));
    EXPECT_EQ(result.get(), MQTT_OK);
}

TEST_F(Mqtt5, ARefusedMessageIsCounted) {
    connect();
    ASSERT_EQ(client.publish("t", "m", 1), MQTT_OK);
    int id = packet_id_of(fake.read_packet());
    // The id is written as a zero high byte and a low byte, which holds for ids up to 255. This
    // PUBACK ends after its reason code, without a property length, as MQTT 5 allows.
    fake.send(bytes({0x40, 0x03, 0x00, id, 0x97}));
    // A refusal frees the window just as an ack does, and publish has already returned MQTT_OK, so
    // the refusal shows in the count read next.
    EXPECT_EQ(MQTTClient_drain(client.handle(), 2000), 0);
    int reason = 0;
    EXPECT_EQ(MQTTClient_refusals(client.handle(), &reason), 1);
    EXPECT_EQ(reason, 0x97);
}

TEST_F(Mqtt5, TheServersDisconnectIsReportedWithItsReason) {
    connect();
    // Length 8 is the reason code, a property length of 6, and the Reason String property 0x1F
    // with its two-byte length and "bye".
    fake.send(bytes({0xE0, 0x08, 0x8B, 0x06, 0x1F, 0x00, 0x03}) + "bye");
    // No callbacks are set, so the DISCONNECT is read inside this call; serverDisconnect has
    // something to report after it.
    EXPECT_NE(client.receive(Millis(2000)).rc, MQTT_OK);
    const char* text = nullptr;
    EXPECT_EQ(MQTTClient_serverDisconnect(client.handle(), &text), 0x8B);
    EXPECT_STREQ(text, "bye");
}

TEST_F(Mqtt5, AMalformedPacketIsAnsweredWithAReason) {
    connect();
    fake.send(bytes({0x00, 0x00}));
    EXPECT_NE(client.receive(Millis(2000)).rc, MQTT_OK);
    EXPECT_EQ(hex(fake.read_packet()), "e00181") << "DISCONNECT, Malformed Packet";
    // -1 tells that the server sent no DISCONNECT: the one on the wire was the client's own.
    EXPECT_EQ(MQTTClient_serverDisconnect(client.handle(), nullptr), -1);
}

TEST_F(Mqtt5, EndingTheSessionSaysSoInTheDisconnect) {
    ConnectProperties props = CONNECT_PROPERTIES_INIT;
    props.session_expiry = 300;
    ASSERT_EQ(MQTTClient_setConnectProperties(client.handle(), &props), MQTT_OK);
    connect();
    EXPECT_EQ(MQTTClient_endSession(client.handle(), 0), MQTT_OK);
    // The connect asked for an expiry of 300; the DISCONNECT overrides it with property 0x11 set
    // to 0, which ends the session at once.
    EXPECT_EQ(hex(fake.read_packet()), "e00700051100000000") << "session expiry 0";
}

TEST_F(Mqtt5, PropertiesTheProtocolForbidsAreRefused) {
    // The byte 0xff occurs in no valid UTF-8 string.
    UserProperty bad{"a", "\xff"};
    PublishProperties props = PUBLISH_PROPERTIES_INIT;
    props.user_property_count = 1;
    props.user_properties = &bad;
    EXPECT_EQ(MQTTClient_setPublishProperties(client.handle(), &props), MQTT_ERR_BAD_PROPERTY);
    // Taking the bad user property out leaves payload_format as the sole cause of the second
    // refusal; the protocol defines just 0 and 1 for it.
    props.user_property_count = 0;
    props.payload_format = 2;
    EXPECT_EQ(MQTTClient_setPublishProperties(client.handle(), &props), MQTT_ERR_BAD_PROPERTY);
}
