// The library under MQTT 5 against a real mosquitto: a round trip at every
// QoS that carries the message's properties, a server's Receive Maximum
// below our window obeyed with nothing dropped, and a refused password
// with its reason code.
#include <gtest/gtest.h>

#include "broker.h"
#include "client_helpers.h"

using namespace client_test;
using namespace test_support;

namespace {

void speak_5(Client& c) {
    c.options.protocol_version = 5;
    c.options.one_in_flight = 0;
}

struct Captured {
    std::string payload;
    std::string content_type;
    long expiry = -1;
    std::vector<std::pair<std::string, std::string>> users;
};

// One receive, with the message's properties copied out.
bool receive_with_properties(Client& c, Captured& out) {
    char* topic = nullptr;
    int topic_len = 0;
    ReceivedMessage* m = nullptr;
    MQTTClient_receive(c.handle(), &topic, &topic_len, &m, 5000);
    if (!m) return false;
    out.payload.assign(static_cast<const char*>(m->payload), static_cast<size_t>(m->payload_len));
    out.content_type = m->content_type ? m->content_type : "";
    out.expiry = m->message_expiry;
    for (int i = 0; i < m->user_property_count; ++i)
        out.users.emplace_back(m->user_properties[i].name, m->user_properties[i].value);
    MQTTClient_freeMessage(&m);
    MQTTClient_free(topic);
    return true;
}

class Broker5 : public ::testing::TestWithParam<int> {};

}  // namespace

TEST_P(Broker5, AMessageCarriesItsPropertiesThroughTheBroker) {
    const int qos = GetParam();
    Broker broker;
    Client sub(broker.uri(), "sub5"), pub(broker.uri(), "pub5");
    speak_5(sub);
    speak_5(pub);
    ASSERT_EQ(sub.connect(), MQTT_OK);
    ASSERT_EQ(sub.subscribe("v5/#", 2), MQTT_OK);
    ASSERT_EQ(pub.connect(), MQTT_OK);
    UserProperty users[] = {{"site", "north"}, {"site", "south"}};
    PublishProperties props = PUBLISH_PROPERTIES_INIT;
    props.user_property_count = 2;
    props.user_properties = users;
    props.content_type = "text/plain";
    props.message_expiry = 600;
    ASSERT_EQ(MQTTClient_setPublishProperties(pub.handle(), &props), MQTT_OK);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(pub.publish("v5/line", "m" + std::to_string(i), qos), MQTT_OK);
    EXPECT_EQ(MQTTClient_drain(pub.handle(), 5000), 0);
    for (int i = 0; i < 3; ++i) {
        Captured got;
        ASSERT_TRUE(receive_with_properties(sub, got)) << "message " << i;
        EXPECT_EQ(got.payload, "m" + std::to_string(i));
        EXPECT_EQ(got.content_type, "text/plain");
        EXPECT_GT(got.expiry, 500);
        EXPECT_EQ(got.users, (std::vector<std::pair<std::string, std::string>>{{"site", "north"}, {"site", "south"}}));
    }
}

INSTANTIATE_TEST_SUITE_P(Qos, Broker5, ::testing::Values(0, 1, 2));

TEST(Broker5Limits, AReceiveMaximumBelowOurWindowIsObeyed) {
    // Beyond its limit in flight this broker drops QoS 2 messages without
    // a word under 3.1.1; under 5 it says its limit in the CONNACK.
    Broker broker({"max_inflight_messages 5"});
    Client sub(broker.uri(), "sub5"), pub(broker.uri(), "pub5");
    speak_5(sub);
    speak_5(pub);
    ASSERT_EQ(sub.connect(), MQTT_OK);
    ASSERT_EQ(sub.subscribe("lim/t", 2), MQTT_OK);
    ASSERT_EQ(pub.connect(), MQTT_OK);
    constexpr int kMessages = 500;
    for (int i = 0; i < kMessages; ++i) ASSERT_EQ(pub.publish("lim/t", std::to_string(i), 2), MQTT_OK) << i;
    // Without a service thread the last handshakes run inside a call.
    EXPECT_EQ(MQTTClient_drain(pub.handle(), 5000), 0);
    for (int i = 0; i < kMessages; ++i) {
        Received got = sub.receive(Millis(5000));
        ASSERT_TRUE(got.arrived) << "message " << i << " lost";
        ASSERT_EQ(got.payload, std::to_string(i));
    }
    EXPECT_EQ(broker.log().find("dropped"), std::string::npos) << broker.log();
}

TEST(Broker5Limits, ARefusedPasswordGivesItsReasonCode) {
    Broker probe;  // for its directory
    const std::string passwords = probe.dir() + "/passwords";
    ASSERT_EQ(std::system(("mosquitto_passwd -b -c " + passwords + " user right >/dev/null 2>&1").c_str()), 0);
    Broker broker({"allow_anonymous false", "password_file " + passwords});
    Client client(broker.uri(), "c5");
    speak_5(client);
    client.options.username = "user";
    client.options.password = "wrong";
    int rc = client.connect();
    EXPECT_TRUE(rc == 0x86 || rc == 0x87) << rc;
    client.options.password = "right";
    EXPECT_EQ(client.connect(), MQTT_OK);
}
