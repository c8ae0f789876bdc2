// The broker keeps the connection alive (it answers pings) but stops
// acknowledging: the publisher must wait on its full window instead of
// sending more, and SIGTERM must still stop it within the bounded wait.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "fake_broker.h"
#include "fault_helpers.h"
#include "hostile_broker.h"
#include "process.h"

namespace faults {
namespace {

using test_support::Input;
using test_support::Process;

// Messages the library keeps in flight: a default mosquitto drops QoS 2
// messages beyond 20.
int window(int qos) { return qos == 1 ? 256 : 20; }

class StalledAcks : public testing::TestWithParam<int> {};

TEST_P(StalledAcks, PublisherWaitsOnItsWindowAndStillStops) {
    // CONNACK, then an answer to every ping and to nothing else, on every
    // connection: also a reconnect would meet a broker that never acks.
    test_support::HostileBroker broker(
        {"ackless", test_support::bytes({0x20, 0x02, 0x00, 0x00}), test_support::Tail::pong, "", 0, false, {}});
    const int kWindow = window(GetParam());
    Process feed(mqfeed_args(broker.port(), "stalled/acks", GetParam(), {"--clientid", "stalled-feed"}),
                 Input::pipe());
    ASSERT_TRUE(feed.write_input(numbered_lines(2 * kWindow)));
    ASSERT_TRUE(test_support::eventually([&] { return broker.received(3) >= kWindow; }, Millis(5000)));
    std::this_thread::sleep_for(Millis(1000));
    EXPECT_EQ(broker.received(3), kWindow) << "the window did not hold";

    auto start = Clock::now();
    feed.send_signal(SIGTERM);
    auto status = feed.wait(Millis(15000));
    ASSERT_TRUE(status) << "mqfeed blocked on its full window ignores SIGTERM";
    EXPECT_LT(since(start), Millis(11000));
    EXPECT_TRUE(status->exited_with(1)) << status->describe();
    // The window's messages, and the chunk whose publish the signal ended.
    EXPECT_NE(feed.output().find("Stopping\n" + std::to_string(kWindow + 1) + " messages not acknowledged\n"),
              std::string::npos)
        << feed.output();
}

INSTANTIATE_TEST_SUITE_P(Qos, StalledAcks, testing::Values(1, 2),
                         [](const auto& info) { return "qos" + std::to_string(info.param); });

}  // namespace
}  // namespace faults
