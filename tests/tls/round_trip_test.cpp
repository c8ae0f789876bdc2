// Messages over TLS arrive whole and in order at every QoS, while the
// sender's service thread reads acks on the same connection; keep-alive and
// loss detection work over TLS as over TCP.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "tls_fixture.h"

namespace tls_test {
namespace {

// Sizes around one TLS record (16384 bytes) and well past the socket buffers.
std::vector<std::string> payloads() {
    // Six large or boundary sizes and 300 short texts, 306 messages in all.
    std::vector<std::string> out;
    for (size_t size : {0, 1, 16383, 16384, 16385, 300000}) {
        std::string p(size, '\0');
        // The first byte is the size modulo 256, so 16383, 16384 and 16385 start with 255, 0 and
        // 1. As 131 is odd, the pattern repeats only after 256 bytes, and bytes lost or shifted
        // inside a payload show up.
        for (size_t i = 0; i < size; ++i) p[i] = static_cast<char>((i * 131 + size) & 0xff);
        out.push_back(p);
    }
    // The numbers make a lost, repeated or swapped message visible.
    for (int i = 0; i < 300; ++i) out.push_back("message " + std::to_string(i));
    return out;
}

// Counted on the library's service thread and read by the test, hence atomic. It has to be
// declared before the client that gets its address, so that it is destroyed after it.
struct Events {
    std::atomic<int> lost{0};
    std::atomic<int> complete{0};
};

void on_lost(void* context, char*) { ++static_cast<Events*>(context)->lost; }
// The senders subscribe to nothing, so no message is expected here.
int on_arrived(void*, char*, int, ReceivedMessage*) { return 1; }
void on_complete(void* context, int) { ++static_cast<Events*>(context)->complete; }

// Connects a publisher as the feeding program sets it up: callbacks, so
// that the library's service thread shares the connection with the caller.
void connect_with_service_thread(Client& client, Events& events, const std::string& ca, int keepalive = 60) {
    // Only the pointer is kept, so the caller's string must live until the connect is done.
    client.tls.trust_store = ca.c_str();
    client.options.keepalive_interval = keepalive;
    // Set before connecting, so that no loss or ack goes uncounted. A failed ASSERT leaves only
    // this function, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(MQTTClient_setCallbacks(client.handle(), &events, on_lost, on_arrived, on_complete), MQTT_OK);
    ASSERT_EQ(client.connect(), MQTT_OK);
}

class TlsRoundTrip : public ::testing::TestWithParam<int> {};

TEST_P(TlsRoundTrip, EveryMessageArrivesWholeInOrder) {
    const int qos = GetParam();
    TlsBroker broker;
    std::string ca = broker.certificates().file("ca.pem");
    std::string topic = "tls/qos" + std::to_string(qos);

    // The receiver has no callbacks and fetches its messages with MQTTClient_receive; it
    // subscribes before anything is sent.
    Client receiver(broker.uri(Server::good), "tls-receiver");
    receiver.tls.trust_store = ca.c_str();
    ASSERT_EQ(receiver.connect(), MQTT_OK);
    ASSERT_EQ(MQTTClient_subscribe(receiver.handle(), topic.c_str(), qos), MQTT_OK);

    Events events;
    // By address here and by name for the receiver, so both entries of the server certificate are
    // checked.
    Client sender(broker.uri(Server::good, "127.0.0.1"), "tls-sender");
    ASSERT_NO_FATAL_FAILURE(connect_with_service_thread(sender, events, ca));

    const auto sent = payloads();
    for (const auto& p : sent)
        ASSERT_EQ(MQTTClient_publish(sender.handle(), topic.c_str(), static_cast<int>(p.size()), p.data(), qos, 0,
                                     nullptr),
                  MQTT_OK);
    EXPECT_EQ(MQTTClient_drain(sender.handle(), 10000), 0);

    size_t got = 0;
    // A receive that times out returns MQTT_OK with no message, so without this deadline one lost
    // message would keep the loop going for ever.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (got < sent.size() && std::chrono::steady_clock::now() < deadline) {
        char* t = nullptr;
        int topic_len = 0;
        ReceivedMessage* m = nullptr;
        ASSERT_EQ(MQTTClient_receive(receiver.handle(), &t, &topic_len, &m, 1000), MQTT_OK);
        if (!m) continue;
        // Built with its length, as the payloads contain NUL bytes and the first is empty.
        std::string payload(static_cast<const char*>(m->payload), static_cast<size_t>(m->payload_len));
        EXPECT_EQ(m->qos, qos);
        // Comparing inside EXPECT_TRUE keeps a failure from printing up to 300000 bytes. The index
        // ties each message to its place, so a lost or repeated one makes those after it differ
        // too.
        EXPECT_TRUE(payload == sent[got]) << "message " << got << " of " << sent[got].size() << " bytes differs";
        ++got;
        // Message and topic belong to the caller and are released on each round.
        MQTTClient_freeMessage(&m);
        MQTTClient_free(t);
    }
    EXPECT_EQ(got, sent.size());
    EXPECT_EQ(events.lost.load(), 0);
    // The callback for the last ack may run just after drain saw it.
    if (qos > 0) {
        // QoS 0 has no acks, so the count is checked only above it: 306, one for each message.
        EXPECT_TRUE(test_support::eventually(
            [&] { return events.complete.load() == static_cast<int>(sent.size()); }, Millis(2000)))
            << events.complete.load();
    }
}

INSTANTIATE_TEST_SUITE_P(Qos, TlsRoundTrip, ::testing::Values(0, 1, 2));

TEST(TlsKeepAlive, IdleConnectionIsPingedAndStays) {
    TlsBroker broker;
    std::string ca = broker.certificates().file("ca.pem");
    Events events;
    Client sender(broker.uri(Server::good), "tls-idle");
    ASSERT_NO_FATAL_FAILURE(connect_with_service_thread(sender, events, ca, 1));

    EXPECT_TRUE(broker.broker().wait_for_log("Received PINGREQ from tls-idle", Millis(5000)));
    EXPECT_TRUE(broker.broker().wait_for_log("Sending PINGRESP to tls-idle", Millis(1000)));
    // Longer than the keep-alive of one second, so the connection must outlast a further idle
    // interval and not just the first ping.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(MQTTClient_isConnected(sender.handle()));
    EXPECT_EQ(events.lost.load(), 0);
}

TEST(TlsLoss, BrokerGoneIsALostConnection) {
    TlsBroker broker;
    std::string ca = broker.certificates().file("ca.pem");
    Events events;
    Client sender(broker.uri(Server::good), "tls-loss");
    // With a keep-alive of 30 seconds and only 5 allowed below, the loss has to be noticed from
    // the closed connection and not from a missing ping reply.
    ASSERT_NO_FATAL_FAILURE(connect_with_service_thread(sender, events, ca, 30));

    broker.broker().kill();
    EXPECT_TRUE(test_support::eventually([&] { return events.lost.load() == 1; }, Millis(5000)));
    EXPECT_FALSE(MQTTClient_isConnected(sender.handle()));
    // After the loss a publish must report an error and not accept the message.
    EXPECT_NE(MQTTClient_publish(sender.handle(), "tls/loss", 4, "gone", 1, 0, nullptr), MQTT_OK);
}

}  // namespace
}  // namespace tls_test
