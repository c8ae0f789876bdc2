// A handle with a directory store against a real mosquitto, with the
// service thread that mqfeed uses: a handle that goes with its window in
// flight leaves it to the next one on the directory, and with a kept
// session every message arrives at a peer subscriber once, at QoS 1 at
// least once.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "broker.h"
#include "client_helpers.h"
#include "peer_clients.h"
#include "store/store.h"
#include "temp_dir.h"

using namespace client_test;
using namespace test_support;

namespace {

std::unique_ptr<Client> stored_handle(const Broker& broker, const std::string& dir) {
    return serviced_store_handle(broker.uri(), "stored", dir);
}

}  // namespace

class StoredBroker : public ::testing::TestWithParam<int> {};

TEST_P(StoredBroker, AHandleGoneWithItsWindowInFlightLeavesItToTheNext) {
    int qos = GetParam();
    constexpr int kEach = 1500;
    // A connected subscriber that falls behind loses what a default broker
    // queues for it beyond 1,000 messages: no limit here.
    Broker broker{{"max_queued_messages 0"}};
    TempDir dir;
    // At QoS 1 the window may arrive twice: the subscriber waits out its
    // time instead of stopping at a count, long enough for the two handles'
    // work under a sanitizer's load.
    PeerSubscriber sub(broker, {.topic = "stored/t", .qos = qos, .count = qos == 2 ? 2 * kEach : 3 * kEach,
                                .seconds = qos == 2 ? 40 : 15, .extra = {}});
    std::string store = dir.path() + "/spool";
    for (char run : {'a', 'b'}) {
        auto c = stored_handle(broker, store);
        ASSERT_EQ(c->connect(), MQTT_OK);
        for (int i = 0; i < kEach; ++i)
            ASSERT_EQ(c->publish("stored/t", std::string(1, run) + std::to_string(i), qos), MQTT_OK);
        if (run == 'b') {
            EXPECT_EQ(MQTTClient_disconnect(c->handle(), 10000), MQTT_OK);
            continue;
        }
        // 'a' goes at once, its window in flight, as a killed process would.
        c.reset();
        std::unique_ptr<mqtt::store::Store> left;
        std::string report;
        ASSERT_EQ(mqtt::store::Store::open(store, "stored", left, report), MQTT_OK);
        EXPECT_GT(left->take_loaded().size(), 0u) << "nothing was in flight: the test shows nothing";
    }
    ASSERT_TRUE(sub.wait(Millis(45000)).has_value());
    std::map<std::string, int> seen;
    for (const std::string& line : sub.lines()) ++seen[line];
    EXPECT_LE(sub.lines().size(), size_t(2 * kEach + 256)) << "more than a window twice";
    for (char run : {'a', 'b'})
        for (int i = 0; i < kEach; ++i) {
            std::string payload = std::string(1, run) + std::to_string(i);
            int n = seen[peer_line(payload, qos, false)];
            if (qos == 2)
                EXPECT_EQ(n, 1) << payload;
            else
                EXPECT_GE(n, 1) << payload;
        }
}

INSTANTIATE_TEST_SUITE_P(Qos, StoredBroker, ::testing::Values(1, 2),
                         [](const auto& info) { return "qos" + std::to_string(info.param); });
