// Lines through a path that breaks every ~100,000 bytes, with publisher and
// subscriber both reconnecting: at QoS 1 and 2 every line must arrive;
// duplicates may only come from the resends after a cut, and only at QoS 1. MQ_SOAK_LINES
// (scripts/soak) overrides the build's count.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "eventually.h"
#include "fault_helpers.h"
#include "process.h"
#include "proxy.h"

namespace faults {
namespace {

using test_support::Input;
using test_support::Process;
using test_support::Proxy;

constexpr std::size_t kCutEvery = 100000;  // bytes, both directions together

int soak_lines() {
    const char* value = std::getenv("MQ_SOAK_LINES");
    int lines = value ? std::atoi(value) : 0;
    return lines > 0 ? lines : SOAK_LINES;
}

struct SoakCase {
    int qos;
    bool cut_subscriber;  // cut the subscriber's path too, not only the publisher's
};

class Soak : public testing::TestWithParam<SoakCase> {};

TEST_P(Soak, EveryLineArrivesThroughCuts) {
    const auto [qos, cut_subscriber] = GetParam();
    const int count = soak_lines();
    // A default mosquitto drops what it holds for a subscriber beyond 1000
    // messages; a subscriber that is reconnecting falls behind that fast.
    // The proxy is a TCP peer of its own: with Nagle on the broker's side
    // its delayed ACKs would hold up every burst of acks.
    test_support::Broker broker({"max_queued_messages 0", "set_tcp_nodelay true"});
    Proxy feed_path(broker.port()), tap_path(broker.port());
    feed_path.cut_every(kCutEvery);
    if (cut_subscriber) tap_path.cut_every(kCutEvery);

    test_support::TempDir dir;
    test_support::write_file(dir.file("input"), numbered_lines(count));
    Process tap(mqtap_args(tap_path.port(), "soak/lines", qos, {"--clientid", "soak-tap"}));
    ASSERT_TRUE(wait_subscribed(broker, "soak-tap", Millis(5000)));
    const int tap_connections = tap_path.connections();  // however many mqtap needed to start
    Process feed(mqfeed_args(feed_path.port(), "soak/lines", qos, {"--clientid", "soak-feed"}),
                 Input::file(dir.file("input")));

    // Bounded by progress, not by a total: the full count takes minutes.
    std::size_t seen = 0;
    auto last_progress = Clock::now();
    while (since(last_progress) < Millis(5000)) {
        std::size_t now = tap.output().size();
        if (now != seen) last_progress = Clock::now();
        seen = now;
        if (!feed.running() && tally(tap.output(), count).missing == 0) break;
        std::this_thread::sleep_for(Millis(200));
    }
    auto fed = feed.wait(Millis(15000));
    const int feed_cuts = feed_path.connections() - 1;
    const int tap_cuts = tap_path.connections() - tap_connections;
    tap.send_signal(SIGTERM);
    auto tapped = tap.wait(Millis(5000));

    Tally t = tally(tap.output(), count);
    std::printf("soak QoS %d: %d lines, %d missing, %d duplicates in %d bursts; cuts: publisher %d, subscriber %d\n",
                qos, count, t.missing, t.duplicates, t.duplicate_bursts, feed_cuts, tap_cuts);
    ASSERT_TRUE(fed) << "mqfeed still runs";
    EXPECT_TRUE(fed->exited_with(0)) << fed->describe() << "\n" << feed.output() << feed.errors();
    ASSERT_TRUE(tapped) << "mqtap still runs";
    EXPECT_TRUE(tapped->exited_with(0)) << tapped->describe();
    EXPECT_GT(feed_cuts, 0);
    EXPECT_EQ(t.missing, 0);
    // At QoS 1 each cut may bring one burst of resends, of any length (the
    // broker resends what it had in flight, the publisher what it had). At
    // QoS 2 both programs resume their sessions: nothing arrives twice.
    EXPECT_LE(t.duplicate_bursts, feed_cuts + tap_cuts);
    if (qos == 2) {
        EXPECT_EQ(t.duplicates, 0);
    }
    EXPECT_EQ(t.other, std::vector<std::string>{"Stopping"});
}

INSTANTIATE_TEST_SUITE_P(Paths, Soak,
                         testing::Values(SoakCase{1, false}, SoakCase{2, false}, SoakCase{1, true},
                                         SoakCase{2, true}),
                         [](const auto& info) {
                             return "qos" + std::to_string(info.param.qos) +
                                    (info.param.cut_subscriber ? "_both_cut" : "_publisher_cut");
                         });

}  // namespace
}  // namespace faults
