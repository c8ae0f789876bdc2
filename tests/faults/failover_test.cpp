// Surviving a broker that restarts and a cluster node that dies: with
// --retry both programs keep trying, round their servers, and nothing is
// lost; a refusal that no retry can change ends the trying at once. A
// connection lost during mqtap's subscribe is reconnected like any other.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "fault_helpers.h"
#include "process.h"
#include "rule_broker.h"
#include "temp_dir.h"

namespace faults {
namespace {

using test_support::Broker;
using test_support::Input;
using test_support::Process;
using test_support::RuleBroker;

#ifndef FAILOVER_LINES
#define FAILOVER_LINES 200000
#endif

// Feeds the lines in blocks, calling at_half once half of them went.
void feed_lines(Process& feed, int count, const std::function<void()>& at_half) {
    const std::string text = numbered_lines(count);
    const size_t block = 13 * 1000;
    bool halfway = false;
    for (size_t at = 0; at < text.size(); at += block) {
        if (!halfway && at >= text.size() / 2) {
            halfway = true;
            at_half();
        }
        if (!feed.write_input(text.substr(at, block))) break;
    }
    feed.close_input();
}

enum class Duplicates { none, may_come, broker_may_send };

// A broker that keeps its sessions across a restart, and all it queues
// for a subscriber that falls behind (a default one drops beyond 1,000).
std::vector<std::string> keeping_broker(const test_support::TempDir& store) {
    return {"persistence true", "persistence_location " + store.path() + "/", "max_queued_messages 0"};
}

// mqfeed ends well, and every line reaches mqtap (with duplicates as said).
void expect_all_arrive(Process& feed, Process& tap, int count, Duplicates duplicates) {
    auto status = feed.wait(Millis(60000));
    ASSERT_TRUE(status) << "mqfeed did not end";
    EXPECT_TRUE(status->exited_with(0)) << status->describe() << "\n" << feed.output();
    EXPECT_GE(count_occurrences(feed.output(), "Connected\n"), 2) << "no reconnect:\n" << feed.output();
    const Tally t = tally_at_stop(tap, count, Millis(30000));
    EXPECT_EQ(t.missing, 0);
    EXPECT_EQ(t.out_of_order, 0);
    if (duplicates == Duplicates::none) {
        EXPECT_EQ(t.duplicates, 0);
    }
}

class Restart : public testing::TestWithParam<int> {};

}  // namespace

// Stopped in the middle of the stream: nothing is lost. (A mosquitto 2.0
// restarted from its persistence sends again, as new PUBLISHes, QoS 2
// messages that the subscriber had already completed, which the protocol
// bids it take as new; so duplicates are counted only in the case below.)
TEST_P(Restart, WithRetryEveryLineArrivesThroughABrokerRestart) {
    const int qos = GetParam();
    test_support::TempDir store;
    Broker broker(keeping_broker(store));
    Process tap(mqtap_args(broker.port(), "restart/t", qos, {"--clientid", "restart-tap", "--retry", "30", "--delimiter"}));
    ASSERT_TRUE(wait_subscribed(broker, "restart-tap", Millis(5000)));
    Process feed(mqfeed_args(broker.port(), "restart/t", qos, {"--clientid", "restart-feed", "--retry", "30"}),
                 Input::pipe());
    const int count = FAILOVER_LINES;
    feed_lines(feed, count, [&] {
        EXPECT_TRUE(tap.wait_for_output(numbered_line(0), Millis(10000)));
        broker.stop();
        std::this_thread::sleep_for(Millis(3000));
        broker.restart();
    });
    expect_all_arrive(feed, tap, count, qos == 1 ? Duplicates::may_come : Duplicates::broker_may_send);
}

// The broker restarts while the subscriber is caught up: at QoS 2 then
// nothing arrives twice either, the publisher's half-done handshakes
// included.
TEST(Restart, AtQos2NothingArrivesTwice) {
    test_support::TempDir store;
    Broker broker(keeping_broker(store));
    Process tap(mqtap_args(broker.port(), "restart/t", 2, {"--clientid", "restart-tap", "--retry", "30", "--delimiter"}));
    ASSERT_TRUE(wait_subscribed(broker, "restart-tap", Millis(5000)));
    Process feed(mqfeed_args(broker.port(), "restart/t", 2, {"--clientid", "restart-feed", "--retry", "30"}),
                 Input::pipe());
    const int count = FAILOVER_LINES / 10;
    feed_lines(feed, count, [&] {
        // Once mqfeed is under way: the input may run well ahead of it.
        EXPECT_TRUE(tap.wait_for_output(numbered_line(0), Millis(10000)));
        feed.send_signal(SIGSTOP);
        std::string before;
        do {
            before = tap.output();
            std::this_thread::sleep_for(Millis(300));
        } while (tap.output() != before);
        broker.stop();
        std::this_thread::sleep_for(Millis(3000));
        broker.restart();
        feed.send_signal(SIGCONT);
    });
    expect_all_arrive(feed, tap, count, Duplicates::none);
}

INSTANTIATE_TEST_SUITE_P(Qos, Restart, testing::Values(1, 2),
                         [](const auto& info) { return "qos" + std::to_string(info.param); });

TEST(Failover, MqfeedGoesOnThroughTheOtherNodeOfACluster) {
    Broker second({"max_queued_messages 0"});
    // The first node forwards the topic both ways to the second.
    Broker first({"max_queued_messages 0", "connection to-second",
                  "address 127.0.0.1:" + std::to_string(second.port()), "topic cluster/# both 1",
                  "cleansession true"});
    ASSERT_TRUE(second.wait_for_log("to-second", Millis(5000))) << "the bridge did not connect";
    Process tap(mqtap_args(second.port(), "cluster/t", 1, {"--clientid", "cluster-tap", "--delimiter"}));
    ASSERT_TRUE(wait_subscribed(second, "cluster-tap", Millis(5000)));
    const std::string hosts = "127.0.0.1:" + std::to_string(first.port()) + ",127.0.0.1:" + std::to_string(second.port());
    Process feed({MQFEED_PATH, "cluster/t", "--host", hosts, "--qos", "1", "--clientid", "cluster-feed", "--retry",
                  "30", "--verbose"},
                 Input::pipe());
    // Slowly enough that the bridge keeps up: what the first node took and
    // had not forwarded yet would die with it.
    constexpr int kLines = 2000;
    for (int i = 0; i < kLines; ++i) {
        if (i == kLines / 2) first.kill();
        ASSERT_TRUE(feed.write_input(numbered_line(i))) << i;
        if (i % 20 == 0) std::this_thread::sleep_for(Millis(10));
    }
    feed.close_input();
    auto status = feed.wait(Millis(60000));
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited_with(0)) << feed.output();
    EXPECT_NE(feed.output().find("Server is 127.0.0.1:" + std::to_string(second.port()) + "\n"), std::string::npos)
        << feed.output();
    EXPECT_EQ(tally_at_stop(tap, kLines, Millis(20000)).missing, 0);
}

TEST(Failover, AWrongPasswordEndsTheRetriesAtOnce) {
    test_support::TempDir store;
    const std::string passwords = store.file("passwords");
    ASSERT_EQ(std::system(("mosquitto_passwd -b -c " + passwords + " user first >/dev/null 2>&1").c_str()), 0);
    Broker broker({"allow_anonymous false", "password_file " + passwords});
    Process tap(mqtap_args(broker.port(), "auth/t", 1,
                           {"--clientid", "auth-tap", "--username", "user", "--password", "first", "--retry", "60"}));
    ASSERT_TRUE(wait_subscribed(broker, "auth-tap", Millis(5000)));
    // The password changes while the broker is down.
    broker.stop();
    ASSERT_EQ(std::system(("mosquitto_passwd -b " + passwords + " user second >/dev/null 2>&1").c_str()), 0);
    broker.restart();
    auto start = Clock::now();
    auto status = tap.wait(Millis(30000));
    ASSERT_TRUE(status) << "mqtap retried a refused password";
    EXPECT_LT(since(start), Millis(10000));
    EXPECT_TRUE(status->exited_with(1)) << status->describe();
    // Bad user name or password, or not authorised: the broker's choice.
    const std::string out = tap.output();
    EXPECT_TRUE(out.find("Failed to connect, return code 4\n") != std::string::npos ||
                out.find("Failed to connect, return code 5\n") != std::string::npos)
        << out;
}

TEST(Failover, WithoutRetryTheOneReconnectFailsAsBefore) {
    Broker broker;
    Process tap(mqtap_args(broker.port(), "once/t", 1, {"--clientid", "once-tap"}));
    ASSERT_TRUE(wait_subscribed(broker, "once-tap", Millis(5000)));
    broker.stop();
    auto status = tap.wait(Millis(10000));
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited_with(1));
    EXPECT_EQ(tap.output(), "Failed to connect, return code -13\n");
}

// A stop signal while both programs retry a broker that is gone: the
// orderly stop at once, with mqfeed's unacknowledged line counted.
TEST(Failover, AStopDuringTheRetriesEndsInOrderAtOnce) {
    Broker broker;
    Process tap(mqtap_args(broker.port(), "stop/t", 1, {"--clientid", "stop-tap", "--retry", "30"}));
    ASSERT_TRUE(wait_subscribed(broker, "stop-tap", Millis(5000)));
    Process feed(mqfeed_args(broker.port(), "stop/t", 1, {"--clientid", "stop-feed", "--retry", "30"}), Input::pipe());
    ASSERT_TRUE(feed.write_input(numbered_line(0)));
    ASSERT_TRUE(tap.wait_for_output(numbered_line(0), Millis(5000)));
    broker.stop();
    ASSERT_TRUE(feed.write_input(numbered_line(1)));  // meets the lost connection
    std::this_thread::sleep_for(Millis(1500));
    ASSERT_TRUE(feed.running() && tap.running()) << "not retrying:\n" << feed.output() << tap.output();
    feed.send_signal(SIGTERM);
    tap.send_signal(SIGTERM);
    const auto fed = feed.wait(Millis(3000)), tapped = tap.wait(Millis(3000));
    ASSERT_TRUE(fed && tapped) << "a stop waited for the retries";
    EXPECT_TRUE(fed->exited_with(1)) << fed->describe();
    EXPECT_EQ(last_line(feed.output()), "1 message not acknowledged");
    EXPECT_TRUE(tapped->exited_with(0)) << tapped->describe();
    EXPECT_EQ(last_line(tap.output()), "Stopping");
}

// A server that closes the connection on the first `closes` SUBSCRIBEs
// and then grants it and sends one message. Once is a cut that happened to
// fall there: mqtap connects again and subscribes again. Again on the new
// connection is the server's refusal (the failure line, exit 1), unless
// --retry has time left.
struct SubscribeCut {
    const char* name;
    int closes;
    std::vector<std::string> extra;
    int connections;
    int status;
    const char* output;
};

class LostSubscribe : public testing::TestWithParam<SubscribeCut> {};

TEST_P(LostSubscribe, IsReconnectedAndSubscribedAgain) {
    const SubscribeCut& c = GetParam();
    std::atomic<int> subscribes{0};
    RuleBroker broker([&](const std::string& p) -> RuleBroker::Answer {
        switch (static_cast<unsigned char>(p[0]) >> 4) {
        case 1: return {std::string("\x20\x02\x00\x00", 4)};
        case 8:
            if (subscribes++ < c.closes) return {"", true};
            // SUBACK granting QoS 0, then a PUBLISH of "after" on t.
            return {std::string("\x90\x03", 2) + p.substr(2, 2) + std::string("\x00\x30\x08\x00\x01tafter", 11)};
        case 12: return {std::string("\xd0\x00", 2)};
        case 14: return {"", true};
        default: return {};
        }
    });
    Process tap(mqtap_args(broker.port(), "t", 0, c.extra));
    if (c.status == 0) {
        ASSERT_TRUE(tap.wait_for_output("after\n", Millis(10000))) << tap.output();
        tap.send_signal(SIGTERM);
    }
    auto status = tap.wait(Millis(10000));
    ASSERT_TRUE(status) << tap.output();
    EXPECT_TRUE(status->exited_with(c.status)) << status->describe();
    EXPECT_EQ(tap.output(), c.output);
    EXPECT_EQ(broker.connections(), c.connections);
}

INSTANTIATE_TEST_SUITE_P(
    Failover, LostSubscribe,
    testing::Values(SubscribeCut{"cut_once", 1, {}, 2, 0, "after\nStopping\n"},
                    SubscribeCut{"closed_each_time", 99, {}, 2, 1, "Failed to subscribe, return code -3\n"},
                    SubscribeCut{"closed_thrice_with_retry", 3, {"--retry", "5"}, 4, 0, "after\nStopping\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace faults
