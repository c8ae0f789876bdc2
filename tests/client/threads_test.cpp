// Several threads on one handle: one of them reads at a time, so two
// receivers share one stream without losing or doubling a message, a
// receiver survives another thread's reconnects, and a wake-up meant for
// every sleeper reaches each of them. The TSan build runs these too.
#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "client_helpers.h"
#include "client/service.h"

using namespace client_test;
using test_support::FakeBroker;

// Both receivers put their payloads into one multiset, which keeps duplicates, so the counts at
// the end show a doubled message as well as a lost one.
TEST(Threads, TwoReceiversShareOneStream) {
    FakeBroker fake;
    Client client(fake.uri());
    client.options.keepalive_interval = 0;
    ASSERT_EQ(handshake(client, fake, connack(0)), MQTT_OK);
    constexpr int kMessages = 20000;
    std::mutex mu;
    std::multiset<std::string> got;
    std::atomic<bool> failed{false};
    auto receiver = [&] {
        for (;;) {
            {
                std::lock_guard lock(mu);
                // Checked under the lock before each receive. Both threads can pass at 19,999; the
                // one that then gets nothing comes back here after its 200 ms wait and leaves.
                if (got.size() >= kMessages) return;
            }
            Received r = client.receive(Millis(200));
            if (r.rc != MQTT_OK) {
                failed = true;
                return;
            }
            if (r.arrived) {
                std::lock_guard lock(mu);
                got.insert(r.payload);
            }
        }
    };
    std::thread a(receiver), b(receiver);
    std::string burst;
    for (int i = 0; i < kMessages; ++i) {
        burst += publish_packet(0x00, "t", 0, "m" + std::to_string(i));
        // Sends go out in batches of a little over 4096 bytes; the test on the last index flushes
        // the remainder, which may be shorter.
        if (burst.size() > 4096 || i == kMessages - 1) {
            ASSERT_TRUE(fake.send(burst));
            burst.clear();
        }
    }
    a.join();
    b.join();
    EXPECT_FALSE(failed) << "a receive saw the connection lost";
    ASSERT_EQ(got.size(), size_t(kMessages));
    // The size alone is not enough: one message doubled and another lost would still add up to
    // 20,000.
    for (int i = 0; i < kMessages; ++i) EXPECT_EQ(got.count("m" + std::to_string(i)), 1u) << i;
}

TEST(Threads, AReceiverSurvivesReconnectsOnAnotherThread) {
    FakeBroker fake;
    Client client(fake.uri());
    client.options.keepalive_interval = 0;
    ASSERT_EQ(handshake(client, fake, connack(0)), MQTT_OK);
    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    std::thread receiver([&] {
        while (!stop) {
            // A receive may fail while the other thread is between connections. That is no test
            // failure here; the short sleep keeps the loop from spinning until the link is back.
            if (client.receive(Millis(5)).rc != MQTT_OK) std::this_thread::sleep_for(Millis(1));
            ++calls;
        }
    });
    for (int i = 0; i < 20; ++i) {
        fake.send(publish_packet(0x00, "t", 0, "x"));
        EXPECT_EQ(handshake(client, fake, connack(0)), MQTT_OK) << "reconnect " << i;
    }
    stop = true;
    receiver.join();
    EXPECT_GT(calls.load(), 0);
    EXPECT_EQ(MQTTClient_isConnected(client.handle()), 1);
}

TEST(Threads, AWakeUpReachesEverySleeper) {
    mqtt::Tuning tuning;
    mqtt::Service service(tuning);
    std::mutex mu;
    for (int round = 0; round < 50; ++round) {
        bool ready[2] = {false, false};
        std::atomic<int> asleep{0};
        auto sleeper = [&](int me) {
            mqtt::Lock lock(mu);
            auto deadline = mqtt::Clock::now() + std::chrono::seconds(5);
            // Counted with mu held, so the waker, which needs mu as well, cannot change ready
            // between this count and the first check of it.
            ++asleep;
            while (!ready[me] && mqtt::Clock::now() < deadline) service.sleep(lock, deadline);
            return ready[me];
        };
        // The async policy matters: a deferred sleeper would not start before get(), and the wait
        // for asleep to reach 2 would never end.
        auto first = std::async(std::launch::async, sleeper, 0);
        auto second = std::async(std::launch::async, sleeper, 1);
        while (asleep < 2) std::this_thread::yield();
        std::this_thread::sleep_for(Millis(1));
        auto start = std::chrono::steady_clock::now();
        {
            mqtt::Lock lock(mu);
            ready[0] = true;  // meant for the first; the second must not swallow it
            service.wake_all(lock);
        }
        // A sleeper whose wake-up was lost still returns true once its 5 s deadline passes, since
        // ready is set by then. Only this 1 s limit tells the two cases apart.
        EXPECT_EQ(first.wait_for(Millis(1000)), std::future_status::ready) << "round " << round;
        EXPECT_LT(std::chrono::steady_clock::now() - start, Millis(1000));
        {
            mqtt::Lock lock(mu);
            ready[1] = true;
            service.wake_all(lock);
        }
        // Both results are collected before the round ends, because the sleepers use ready and
        // asleep by reference.
        EXPECT_TRUE(first.get());
        EXPECT_TRUE(second.get());
    }
}
