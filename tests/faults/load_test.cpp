// Fifty publishers and fifty subscribers on one broker at once, each pair
// on a topic of its own, at QoS 1: every line arrives, once.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>

#include "eventually.h"
#include "fault_helpers.h"
#include "process.h"

namespace faults {
namespace {

using test_support::Input;
using test_support::Process;

TEST(Load, FiftyPairsDeliverEverything) {
    constexpr int kPairs = 50;
    constexpr int kLines = 1000;
    test_support::Broker broker;
    auto name = [](const char* kind, int i) { return std::string("load-") + kind + "-" + std::to_string(i); };

    std::vector<std::unique_ptr<Process>> taps, feeds;
    for (int i = 0; i < kPairs; ++i)
        taps.push_back(std::make_unique<Process>(
            mqtap_args(broker.port(), "load/" + std::to_string(i), 1, {"--clientid", name("tap", i)})));
    for (int i = 0; i < kPairs; ++i) ASSERT_TRUE(wait_subscribed(broker, name("tap", i), Millis(15000))) << i;

    const std::string input = numbered_lines(kLines);
    for (int i = 0; i < kPairs; ++i)
        feeds.push_back(std::make_unique<Process>(
            mqfeed_args(broker.port(), "load/" + std::to_string(i), 1, {"--clientid", name("feed", i)}),
            Input::text(input)));
    for (int i = 0; i < kPairs; ++i) {
        auto status = feeds[i]->wait(Millis(30000));
        ASSERT_TRUE(status) << name("feed", i) << " still runs";
        EXPECT_TRUE(status->exited_with(0)) << name("feed", i) << ": " << status->describe();
    }
    // All taps are told to stop at once: each takes up to its receive time-out.
    for (int i = 0; i < kPairs; ++i)
        test_support::eventually([&] { return tally(taps[i]->output(), kLines).distinct == kLines; }, Millis(10000));
    for (auto& tap : taps) tap->send_signal(SIGTERM);
    for (int i = 0; i < kPairs; ++i) {
        SCOPED_TRACE(name("tap", i));
        auto status = taps[i]->wait(Millis(5000));
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->exited_with(0)) << status->describe();
        Tally t = tally(taps[i]->output(), kLines);
        EXPECT_EQ(t.missing, 0);
        EXPECT_EQ(t.duplicates, 0);
        EXPECT_EQ(t.other, std::vector<std::string>{"Stopping"});
    }
}

}  // namespace
}  // namespace faults
