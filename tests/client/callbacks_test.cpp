// The callbacks run on the service thread: a message handed to the
// message-arrived callback belongs to the library (a callback that freed
// it as well would be a double free under ASan, one that leaked it a leak),
// and the connection-lost callback may connect again or destroy the handle.
#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>

#include "client_helpers.h"
#include "eventually.h"

using namespace client_test;
using test_support::eventually;
using test_support::FakeBroker;
using test_support::hex;

namespace {

struct Seen {
    std::mutex mu;
    std::string topic;
    std::string payload;
    std::atomic<int> calls{0};
};

int copy_message(void* context, char* topic, int topic_len, ReceivedMessage* message) {
    auto* seen = static_cast<Seen*>(context);
    std::lock_guard lock(seen->mu);
    seen->topic.assign(topic, static_cast<size_t>(topic_len));
    seen->payload.assign(static_cast<const char*>(message->payload), static_cast<size_t>(message->payload_len));
    ++seen->calls;
    return 1;
}

struct Reconnect {
    ClientHandle handle = nullptr;
    ConnectOptions* options = nullptr;
    std::atomic<int> result{-100};
    std::atomic<bool> connect_returned{false};
    std::atomic<bool> destroyed{false};
};

void connect_again(void* context, char*) {
    auto* r = static_cast<Reconnect*>(context);
    r->result = MQTTClient_connect(r->handle, r->options);
}

void destroy_handle(void* context, char*) {
    auto* r = static_cast<Reconnect*>(context);
    // No call may be under way: the connect that started this thread is
    // over (the test's word for it, which TSan can see).
    while (!r->connect_returned) std::this_thread::yield();
    MQTTClient_destroy(&r->handle);
    r->destroyed = true;
}

int ignore_message(void*, char*, int, ReceivedMessage*) { return 1; }

}  // namespace

TEST(Callbacks, AMessageArrivesThroughTheCallbackAndTheLibraryFreesIt) {
    FakeBroker fake;
    Client client(fake.uri());
    Seen seen;
    MQTTClient_setCallbacks(client.handle(), &seen, nullptr, copy_message, nullptr);
    client.options.keepalive_interval = 0;
    ASSERT_EQ(handshake(client, fake, connack(0)), MQTT_OK);
    ASSERT_TRUE(fake.send(publish_packet(0x02, "a/b", 5, std::string("p\0q", 3))));
    ASSERT_TRUE(eventually([&] { return seen.calls == 1; }, Millis(2000)));
    {
        std::lock_guard lock(seen.mu);
        EXPECT_EQ(seen.topic, "a/b");
        EXPECT_EQ(seen.payload, std::string("p\0q", 3));
    }
    EXPECT_EQ(hex(fake.read_packet()), hex(ack_packet(0x40, 5)));
}

TEST(Callbacks, TheLostCallbackMayConnectAgain) {
    FakeBroker fake;
    Client client(fake.uri());
    Reconnect r;
    r.handle = client.handle();
    r.options = &client.options;
    MQTTClient_setCallbacks(client.handle(), &r, connect_again, ignore_message, nullptr);
    client.options.keepalive_interval = 0;
    ASSERT_EQ(handshake(client, fake, connack(0)), MQTT_OK);
    fake.close();
    // The callback's connect comes to the same server.
    ASSERT_TRUE(fake.accept());
    EXPECT_EQ(hex(fake.read_packet()), hex(connect_packet("c1", 0, true)));
    ASSERT_TRUE(fake.send(connack(0)));
    ASSERT_TRUE(eventually([&] { return r.result != -100; }, Millis(3000)));
    EXPECT_EQ(r.result, MQTT_OK);
    EXPECT_EQ(MQTTClient_isConnected(client.handle()), 1);
    // The service thread serves the new connection: a QoS 1 message and its ack.
    ASSERT_EQ(client.publish("t", "after", 1), MQTT_OK);
    std::string sent = fake.read_packet();
    EXPECT_EQ(hex(sent), hex(publish_packet(0x02, "t", packet_id_of(sent), "after")));
    fake.send(ack_packet(0x40, packet_id_of(sent)));
    EXPECT_EQ(MQTTClient_drain(client.handle(), 2000), 0);
}

TEST(Callbacks, TheLostCallbackMayDestroyTheHandle) {
    FakeBroker fake;
    Reconnect r;
    ASSERT_EQ(MQTTClient_create(&r.handle, fake.uri().c_str(), "c1", MQTT_PERSISTENCE_NONE, nullptr), MQTT_OK);
    MQTTClient_setCallbacks(r.handle, &r, destroy_handle, ignore_message, nullptr);
    ConnectOptions options = CONNECT_OPTIONS_INIT;
    options.keepalive_interval = 0;
    options.connect_timeout = 2;
    auto connected = std::async(std::launch::async, [&] { return MQTTClient_connect(r.handle, &options); });
    ASSERT_TRUE(fake.accept());
    ASSERT_FALSE(fake.read_packet().empty());
    fake.send(connack(0));
    ASSERT_EQ(connected.get(), MQTT_OK);
    r.connect_returned = true;
    fake.close();
    EXPECT_TRUE(eventually([&] { return r.destroyed.load(); }, Millis(3000)));
    EXPECT_EQ(r.handle, nullptr);
}
