// A client with several servers: the first connect tries them in order, a
// reconnect after a loss goes on with the next one and round the list, a
// refusal that every server would repeat ends the round, and the options
// say which server took the connection.
#include <gtest/gtest.h>

#include "client_helpers.h"

using namespace client_test;
using test_support::FakeBroker;

namespace {

class Servers : public ::testing::Test {
protected:
    void SetUp() override {
        uris_ = {a.uri(), b.uri()};
        list_ = {uris_[0].data(), uris_[1].data()};
        client.options.server_uri_count = 2;
        client.options.server_uris = list_.data();
        client.options.keepalive_interval = 0;
    }

    FakeBroker a, b;
    Client client{"127.0.0.1:1"};  // the URI of create gives way to the list
    std::vector<std::string> uris_;
    std::vector<char*> list_;
};

}  // namespace

TEST_F(Servers, AReconnectAfterALossGoesRoundTheList) {
    ASSERT_EQ(handshake(client, a, connack(0)), MQTT_OK);
    EXPECT_EQ(std::string(client.options.returned_server_uri), a.uri());
    a.close();
    EXPECT_NE(client.receive(Millis(2000)).rc, MQTT_OK);
    ASSERT_EQ(handshake(client, b, connack(0)), MQTT_OK);
    EXPECT_EQ(std::string(client.options.returned_server_uri), b.uri());
    b.close();
    EXPECT_NE(client.receive(Millis(2000)).rc, MQTT_OK);
    ASSERT_EQ(handshake(client, a, connack(0)), MQTT_OK);
}

TEST_F(Servers, ADeliberateReconnectStaysWithItsServer) {
    ASSERT_EQ(handshake(client, a, connack(0)), MQTT_OK);
    ASSERT_EQ(MQTTClient_disconnect(client.handle(), 0), MQTT_OK);
    ASSERT_EQ(handshake(client, a, connack(0)), MQTT_OK);
}

TEST_F(Servers, AServerThatIsDownIsPassedBy) {
    std::string down = "127.0.0.1:" + std::to_string(test_support::free_port());
    uris_[0] = down;
    list_[0] = uris_[0].data();
    ASSERT_EQ(handshake(client, b, connack(0)), MQTT_OK);
    EXPECT_EQ(std::string(client.options.returned_server_uri), b.uri());
}

TEST_F(Servers, ABadPasswordEndsTheRound) {
    EXPECT_EQ(handshake(client, a, connack(MQTT_REFUSED_CREDENTIALS)), MQTT_REFUSED_CREDENTIALS);
    EXPECT_FALSE(b.accept(Millis(300))) << "the next server was tried after a refused password";
}
