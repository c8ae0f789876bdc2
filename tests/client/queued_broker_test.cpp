// The queue beyond the window against a real mosquitto, moved by the
// service thread that mqfeed uses: messages queued before the connect and
// while it lives go out in their order, far more than a window; a handle
// gone with most of its queue still there leaves it to the next one, and at
// QoS 2 with a kept session every message arrives once.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>

#include "broker.h"
#include "client_helpers.h"
#include "peer_clients.h"
#include "temp_dir.h"

using namespace client_test;
using namespace test_support;

namespace {

std::unique_ptr<Client> queued_handle(const Broker& broker, const std::string& dir) {
    return serviced_store_handle(broker.uri(), "queued", dir);
}

int enqueue(Client& c, const std::string& payload, int qos) {
    return MQTTClient_enqueue(c.handle(), "queued/t", int(payload.size()), payload.data(), qos, 0);
}

// Until queue and window are empty, or the time is up.
bool drained(Client& c, Millis within) {
    auto until = std::chrono::steady_clock::now() + within;
    while (MQTTClient_queued(c.handle(), nullptr) > 0 || MQTTClient_drain(c.handle(), 10) > 0)
        if (std::chrono::steady_clock::now() > until) return false;
    return true;
}

}  // namespace

class QueuedBroker : public ::testing::TestWithParam<int> {};

TEST_P(QueuedBroker, TheQueueGoesInOrderAndAHandleGoneLeavesItsRestToTheNext) {
    int qos = GetParam();
    constexpr int kEach = 2000;
    // A connected subscriber that falls behind loses what a default broker
    // queues for it beyond 1,000 messages: no limit here.
    Broker broker{{"max_queued_messages 0"}};
    TempDir dir;
    // At QoS 1 the window may arrive twice: the subscriber waits out its
    // time instead of stopping at a count, long enough for the two handles'
    // work under a sanitizer's load (6 s was not).
    PeerSubscriber sub(broker, {.topic = "queued/t", .qos = qos, .count = qos == 2 ? 2 * kEach : 3 * kEach,
                                .seconds = qos == 2 ? 40 : 15, .extra = {}});
    std::string store = dir.path() + "/spool";
    {
        // Half queued before the connect, half while it lives; gone with most still queued.
        auto a = queued_handle(broker, store);
        for (int i = 0; i < kEach / 2; ++i) ASSERT_EQ(enqueue(*a, "a" + std::to_string(i), qos), MQTT_OK);
        ASSERT_EQ(a->connect(), MQTT_OK);
        for (int i = kEach / 2; i < kEach; ++i) ASSERT_EQ(enqueue(*a, "a" + std::to_string(i), qos), MQTT_OK);
        EXPECT_GT(MQTTClient_queued(a->handle(), nullptr), 0) << "the queue was gone: the test shows nothing";
    }
    auto b = queued_handle(broker, store);
    ASSERT_EQ(b->connect(), MQTT_OK);
    // What a left goes at once, well within a keep-alive interval.
    ASSERT_TRUE(drained(*b, Millis(3000)));
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(enqueue(*b, "b" + std::to_string(i), qos), MQTT_OK);
    ASSERT_TRUE(drained(*b, Millis(30000)));
    EXPECT_EQ(MQTTClient_disconnect(b->handle(), 1000), MQTT_OK);
    ASSERT_TRUE(sub.wait(Millis(45000)).has_value());
    // In order, each once: the window that a went with is resent first, and
    // a QoS 1 duplicate of it would show here as one line too many.
    std::vector<std::string> expected;
    for (char run : {'a', 'b'})
        for (int i = 0; i < kEach; ++i) expected.push_back(peer_line(std::string(1, run) + std::to_string(i), qos, false));
    std::vector<std::string> lines = sub.lines();
    if (qos == 1) {
        // At QoS 1 a message of the window may come twice: keep each first arrival.
        std::vector<std::string> once;
        std::set<std::string> seen;
        for (const std::string& l : lines)
            if (seen.insert(l).second) once.push_back(l);
        lines.swap(once);
    }
    EXPECT_EQ(lines, expected);
}

INSTANTIATE_TEST_SUITE_P(Qos, QueuedBroker, ::testing::Values(1, 2),
                         [](const auto& info) { return "qos" + std::to_string(info.param); });
