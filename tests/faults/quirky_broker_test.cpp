// Brokers that bend the protocol, as mqfeed meets them: one that answers
// QoS 2 with PUBACK, as if it had taken the message at QoS 1; one that
// closes the connection on every QoS 2 PUBLISH; and a mosquitto whose
// in-flight limit is below ours, which --max-inflight must respect.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "broker.h"
#include "fault_helpers.h"
#include "process.h"
#include "rule_broker.h"

using namespace faults;
using test_support::Broker;
using test_support::DowngradingProxy;
using test_support::Input;
using test_support::Process;
using test_support::RuleBroker;

namespace {

const std::string kConnack("\x20\x02\x00\x00", 4);

int packet_type(const std::string& p) { return static_cast<unsigned char>(p[0]) >> 4; }

// A QoS 1/2 PUBLISH's packet id and payload, on a topic of one byte.
std::string payload_of(const std::string& p) { return p.substr(2 + 2 + 1 + 2); }
std::string id_of(const std::string& p) { return p.substr(2 + 2 + 1, 2); }

}  // namespace

TEST(QuirkyBroker, Qos2AnsweredWithPubackDeliversEachLineOnceAndEndsAtOnce) {
    std::mutex mu;
    std::map<std::string, int> seen;  // payload -> times
    RuleBroker broker([&](const std::string& p) -> RuleBroker::Answer {
        switch (packet_type(p)) {
        case 1: return {kConnack};
        case 3: {
            std::lock_guard lock(mu);
            ++seen[payload_of(p)];
            return {std::string("\x40\x02", 2) + id_of(p)};  // PUBACK, as for QoS 1
        }
        case 12: return {std::string("\xd0\x00", 2)};
        case 14: return {"", true};
        default: return {};
        }
    });
    constexpr int kLines = 1000;
    auto start = Clock::now();
    Process feed(mqfeed_args(broker.port(), "t", 2, {"--verbose"}), Input::text(numbered_lines(kLines)));
    auto status = feed.wait(Millis(30000));
    ASSERT_TRUE(status) << feed.output();
    EXPECT_TRUE(status->exited_with(0)) << status->describe() << "\n" << feed.output();
    EXPECT_LT(since(start), Millis(8000)) << "the stop waited for acknowledgements that had come";
    std::lock_guard lock(mu);
    EXPECT_EQ(seen.size(), size_t(kLines));
    for (const auto& [payload, times] : seen) EXPECT_EQ(times, 1) << payload << " arrived " << times << " times";
    EXPECT_EQ(count_occurrences(feed.output(), "The server answered QoS 2 with QoS 1 acknowledgements\n"), 1);
}

TEST(QuirkyBroker, APubackingBrokerInFrontOfMosquittoDeliversNothingTwice) {
    Broker broker;
    DowngradingProxy proxy(broker.port());
    Process tap(mqtap_args(broker.port(), "down/t", 2, {"--clientid", "down-tap"}));
    ASSERT_TRUE(wait_subscribed(broker, "down-tap", Millis(5000)));
    constexpr int kLines = 2000;
    Process feed(mqfeed_args(proxy.port(), "down/t", 2, {"--clientid", "down-feed"}),
                 Input::text(numbered_lines(kLines)));
    auto status = feed.wait(Millis(30000));
    ASSERT_TRUE(status) << feed.output();
    EXPECT_TRUE(status->exited_with(0)) << status->describe() << "\n" << feed.output();
    const Tally t = tally_at_stop(tap, kLines, Millis(10000));
    EXPECT_EQ(t.missing, 0);
    EXPECT_EQ(t.duplicates, 0);
}

TEST(QuirkyBroker, ClosingOnEveryQos2PublishIsNamedAfterTheFailure) {
    RuleBroker broker([](const std::string& p) -> RuleBroker::Answer {
        switch (packet_type(p)) {
        case 1: return {kConnack};
        case 3: return {"", (p[0] & 0x06) == 0x04};  // a QoS 2 PUBLISH: the connection ends
        case 12: return {std::string("\xd0\x00", 2)};
        case 14: return {"", true};
        default: return {};
        }
    });
    // More lines than the window holds: mqfeed waits for room, finds the
    // connection lost, and its reconnect meets the same end.
    Process feed(mqfeed_args(broker.port(), "t", 2), Input::text(numbered_lines(100)));
    auto status = feed.wait(Millis(30000));
    ASSERT_TRUE(status) << "mqfeed hung";
    EXPECT_TRUE(status->exited_with(1)) << status->describe();
    const std::string out = feed.output();
    const std::string why = "The server closed the connection on a QoS 2 publish; it may not support QoS 2\n";
    ASSERT_NE(out.find(why), std::string::npos) << out;
    // Right after a failure line.
    const std::string before = out.substr(0, out.find(why));
    const std::string failure = before.substr(before.rfind('\n', before.size() - 2) + 1);
    EXPECT_TRUE(failure.rfind("Failed to", 0) == 0 || failure.find("not acknowledged") != std::string::npos)
        << out;
}

TEST(QuirkyBroker, MaxInflightBelowTheBrokersLimitLosesNothing) {
    // Its queue for the subscriber is large, so that only the publisher's
    // side of the limit is tried.
    Broker broker({"max_inflight_messages 5", "max_queued_messages 100000"});
    Process tap(mqtap_args(broker.port(), "lim/t", 2, {"--clientid", "lim-tap"}));
    ASSERT_TRUE(wait_subscribed(broker, "lim-tap", Millis(5000)));
    constexpr int kLines = 5000;
    Process feed(mqfeed_args(broker.port(), "lim/t", 2, {"--clientid", "lim-feed", "--max-inflight", "5"}),
                 Input::text(numbered_lines(kLines)));
    auto status = feed.wait(Millis(60000));
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited_with(0)) << feed.output();
    const Tally t = tally_at_stop(tap, kLines, Millis(20000));
    EXPECT_EQ(t.missing, 0);
    EXPECT_EQ(t.duplicates, 0);
    EXPECT_EQ(t.out_of_order, 0);
    EXPECT_EQ(broker.log().find("dropped"), std::string::npos);
}
