// The network goes silent both ways without closing: each side must find
// out by its keep-alive within 1.5 times the interval, reconnect when the
// path comes back, and exit with status 1 when the reconnect fails.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "eventually.h"
#include "fault_helpers.h"
#include "peer_clients.h"
#include "process.h"
#include "proxy.h"

namespace faults {
namespace {

using test_support::Broker;
using test_support::eventually;
using test_support::Input;
using test_support::Process;
using test_support::Proxy;

// 1.5 keep-alive intervals, and what scheduling may add on a busy machine.
Millis within(int keepalive) { return Millis(keepalive * 1500 + 700); }

// Stalls the path and waits until the program's reconnect reaches the
// proxy; returns how long that took.
Millis stall_until_reconnect(Proxy& proxy, Millis limit) {
    const int before = proxy.connections();
    auto start = Clock::now();
    proxy.stall(true);
    eventually([&] { return proxy.connections() > before; }, limit);
    return since(start);
}

TEST(SilentNetwork, MqtapNoticesAndReconnectsWhenThePathReturns) {
    Broker broker;
    Proxy proxy(broker.port());
    Process tap(mqtap_args(proxy.port(), "silent/tap", 1, {"--keepalive", "2", "--clientid", "silent-tap"}));
    ASSERT_TRUE(wait_subscribed(broker, "silent-tap", Millis(5000)));

    EXPECT_LE(stall_until_reconnect(proxy, Millis(10000)), within(2));
    proxy.stall(false);

    ASSERT_TRUE(wait_subscribed(broker, "silent-tap", Millis(10000), 2)) << tap.output();
    ASSERT_TRUE(test_support::peer_publish(broker, "silent/tap", "after", 1).exited_with(0));
    EXPECT_TRUE(tap.wait_for_output("after\n", Millis(5000))) << tap.output();
    tap.send_signal(SIGTERM);
    auto status = tap.wait(Millis(5000));
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited_with(0)) << status->describe();
}

TEST(SilentNetwork, MqtapExitsWhenItsReconnectFails) {
    Broker broker;
    Proxy proxy(broker.port());
    Process tap(mqtap_args(proxy.port(), "silent/tap", 1, {"--keepalive", "2", "--clientid", "silent-tap"}));
    ASSERT_TRUE(wait_subscribed(broker, "silent-tap", Millis(5000)));

    auto start = Clock::now();
    proxy.stall(true);
    proxy.refuse(true);
    auto status = tap.wait(Millis(10000));
    ASSERT_TRUE(status) << "mqtap did not notice the silent network";
    EXPECT_LE(since(start), within(2));
    EXPECT_TRUE(status->exited_with(1)) << status->describe();
    EXPECT_EQ(tap.output().rfind("Failed to connect, return code ", 0), 0u) << tap.output();
    // The proxy takes the reconnect and resets it: before our CONNECT went
    // out, or while we waited for the CONNACK.
    const std::string server = "mqtap: 127.0.0.1:" + std::to_string(proxy.port()) + ": ";
    EXPECT_TRUE(tap.errors() == server + "the connection was closed before the server's CONNACK\n" ||
                tap.errors() == server + "connection reset by peer\n")
        << tap.errors();
}

// mqfeed's keep-alive is 10 s: this case takes some 15 s.
TEST(SilentNetwork, MqfeedNoticesReconnectsAndLosesNothing) {
    Broker broker;
    Proxy proxy(broker.port());
    Process tap(mqtap_args(broker.port(), "silent/feed", 1, {"--clientid", "silent-feed-tap"}));
    ASSERT_TRUE(wait_subscribed(broker, "silent-feed-tap", Millis(5000)));
    Process feed(mqfeed_args(proxy.port(), "silent/feed", 1, {"--clientid", "silent-feed"}), Input::pipe());
    const std::string lines = numbered_lines(200);
    std::size_t written = 0;
    auto write_line = [&] {
        if (written < lines.size()) feed.write_input(lines.substr(written, 13));
        written += 13;
    };
    write_line();
    ASSERT_TRUE(broker.wait_for_log("as silent-feed (", Millis(5000)));

    // Lines go on arriving while the path is silent; the window fills and
    // the publisher waits for the keep-alive to call the connection lost.
    std::thread writer([&] {
        for (int i = 0; i < 250 && proxy.connections() < 2; ++i) {
            write_line();
            std::this_thread::sleep_for(Millis(100));
        }
    });
    Millis took = stall_until_reconnect(proxy, Millis(25000));
    writer.join();
    EXPECT_LE(took, within(10));
    proxy.stall(false);
    while (written < lines.size()) write_line();
    feed.close_input();

    auto status = feed.wait(Millis(15000));
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited_with(0)) << status->describe() << "\n" << feed.output();
    EXPECT_TRUE(eventually([&] { return tally(tap.output(), 200).missing == 0; }, Millis(5000)))
        << tally(tap.output(), 200).missing << " lines missing";
}

// The library's service thread (a client with callbacks) and the calls of
// a client without one find a silent connection alike.
class SilentLibrary : public testing::TestWithParam<bool> {};

int ignore_message(void*, char*, int, ReceivedMessage*) { return 1; }

TEST_P(SilentLibrary, LostWithinOneAndAHalfKeepAlives) {
    const bool service_thread = GetParam();
    Broker broker;
    Proxy proxy(broker.port());
    LibraryClient client("127.0.0.1:" + std::to_string(proxy.port()));
    client.options.keepalive_interval = 2;
    if (service_thread) MQTTClient_setCallbacks(client.handle(), nullptr, nullptr, ignore_message, nullptr);
    ASSERT_EQ(client.connect(), MQTT_OK);

    proxy.stall(true);
    auto start = Clock::now();
    int delivered = 0;
    bool lost = eventually(
        [&] {
            if (service_thread) return MQTTClient_isConnected(client.handle()) == 0;
            return client.receive(Millis(50), &delivered) != MQTT_OK;
        },
        Millis(8000));
    EXPECT_TRUE(lost);
    EXPECT_LE(since(start), within(2));
}

INSTANTIATE_TEST_SUITE_P(Modes, SilentLibrary, testing::Bool(),
                         [](const auto& info) { return info.param ? "service_thread" : "calls_only"; });

}  // namespace
}  // namespace faults
