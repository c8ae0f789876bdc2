// mqfeed --spool against mosquitto: with no server to take them, the lines
// it read stay in the spool, a stop says how many with an exit status of its
// own, a second mqfeed on the spool is refused, and the next run, once a
// server is there, sends them first, then its own input, in order. A run
// that finds the server away at its start keeps trying and sends all once
// the server comes; one whose spool is full stops reading until then; lines
// of --json go through it, their QoS 0 ones beside it. Fewer lines than a default mosquitto queues for a
// subscriber, so that the broker drops none of a burst.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "net.h"
#include "peer_clients.h"
#include "peers.h"
#include "programs.h"
#include "proxy.h"
#include "temp_dir.h"

namespace e2e {
namespace {

using test_support::Input;
using test_support::Millis;
using test_support::Process;

std::vector<std::string> lines_from(const std::string& prefix, int count) {
    std::vector<std::string> out;
    for (const std::string& l : numbered_lines(count)) out.push_back(prefix + l);
    return out;
}

// The subscriber got every line once, in order, at that QoS.
void expect_received_in_order(PeerSub& sub, const std::vector<std::string>& lines, int qos) {
    ASSERT_TRUE(sub.has(lines.size(), kWait)) << sub.lines().size();
    const auto got = sub.lines();
    for (size_t i = 0; i < lines.size(); ++i)
        ASSERT_EQ(got[i], test_support::peer_line(lines[i] + "\n", qos, false)) << i;
}

TEST(FeedSpool, WhatWasReadWithNoServerGoesFirstOnTheNextRunAndAStopSaysHowMany) {
    test_support::TempDir dir;
    const std::string spool = dir.path() + "/spool";
    const auto first = lines_from("a ", 600);
    const auto second = lines_from("b ", 300);
    const int nobody = test_support::free_port();
    {
        Process feed = run_feed(nobody, "e2e/spool", {"--qos", "1", "--spool", spool}, Input::text(joined(first)));
        ASSERT_TRUE(feed.wait_for_output("Stopping\n", kWait)) << "the input was read while no server took it";
        Process other = run_feed(nobody, "e2e/spool", {"--qos", "1", "--spool", spool}, Input::none());
        auto refused = other.wait(kWait);
        ASSERT_TRUE(refused && refused->exited_with(1));
        EXPECT_NE(other.output().find("store " + spool + ": in use by another handle or process: refused\n"),
                  std::string::npos)
            << other.output();
        feed.send_signal(SIGTERM);
        auto status = feed.wait(kWait);
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->exited_with(3)) << feed.output();
        EXPECT_NE(feed.output().find("600 messages spooled for the next run\n"), std::string::npos) << feed.output();
    }
    std::string unavailable;
    auto server = start_server(BrokerKind::mosquitto, unavailable);
    ASSERT_TRUE(server) << unavailable;
    PeerSub sub(*server, "e2e/spool", 1, 900);
    Process feed = run_feed(server->port(), "e2e/spool", {"--qos", "1", "--spool", spool}, Input::text(joined(second)));
    ASSERT_TRUE(exits_cleanly(feed, kWait)) << feed.output();
    std::vector<std::string> all = first;
    all.insert(all.end(), second.begin(), second.end());
    expect_received_in_order(sub, all, 1);
}

TEST(FeedSpool, AServerAwayAtTheStartIsTriedUntilItComes) {
    test_support::TempDir dir;
    const auto lines = lines_from("c ", 500);
    std::string unavailable;
    auto server = start_server(BrokerKind::mosquitto, unavailable);
    ASSERT_TRUE(server) << unavailable;
    PeerSub sub(*server, "e2e/spool", 2, 500);
    // A proxy that refuses connections, so that broker and subscriber stay
    // up: the first connect fails, and is tried again until it takes one.
    test_support::Proxy proxy(server->port());
    proxy.refuse(true);
    Process feed = run_feed(proxy.port(), "e2e/spool", {"--qos", "2", "--spool", dir.path()}, Input::text(joined(lines)));
    ASSERT_TRUE(feed.wait_for_output("Stopping\n", kWait)) << "the input was read while the server was away";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(proxy.connections(), 0);
    proxy.refuse(false);
    ASSERT_TRUE(exits_cleanly(feed, kWait)) << feed.output();
    expect_received_in_order(sub, lines, 2);
}

TEST(FeedSpool, AFullSpoolStopsTheReadingUntilTheServerTakesItsMessagesAndDropsNone) {
    test_support::TempDir dir;
    const auto lines = lines_from("d ", 900);
    std::string unavailable;
    auto server = start_server(BrokerKind::mosquitto, unavailable);
    ASSERT_TRUE(server) << unavailable;
    PeerSub sub(*server, "e2e/spool", 1, 900);
    test_support::Proxy proxy(server->port());
    proxy.refuse(true);
    // About 100 of the 900 lines fit.
    Process feed = run_feed(proxy.port(), "e2e/spool", {"--qos", "1", "--spool", dir.path(), "--spool-max", "8K"},
                            Input::text(joined(lines)));
    EXPECT_FALSE(feed.wait_for_output("Stopping\n", Millis(1500))) << "read on beyond --spool-max";
    proxy.refuse(false);
    ASSERT_TRUE(exits_cleanly(feed, kWait)) << feed.output();
    expect_received_in_order(sub, lines, 1);
}

TEST(FeedSpool, JsonLinesGoThroughTheSpoolInOrderAndAnUnendedLastLineIsALine) {
    test_support::TempDir dir;
    std::string unavailable;
    auto server = start_server(BrokerKind::mosquitto, unavailable);
    ASSERT_TRUE(server) << unavailable;
    PeerSub sub(*server, "e2e/json", 1, 409);  // the QoS 0 ones may come too
    // QoS 0 lines between them are not spooled: sent while connected, let go while not.
    std::string input;
    std::vector<std::string> spooled;
    for (int i = 0; i < 400; ++i) {
        spooled.push_back("j" + std::to_string(i));
        input += R"({"payload":")" + spooled.back() + R"(","qos":1})" "\n";
        if (i % 50 == 0) input += R"({"payload":"zero","qos":0})" "\n";
    }
    spooled.push_back("last");
    input += R"({"payload":"last","qos":1})";
    Process feed = run_feed(server->port(), "e2e/json", {"--json", "--spool", dir.path()}, Input::text(input));
    ASSERT_TRUE(exits_cleanly(feed, kWait)) << feed.output();
    const std::string last = test_support::peer_line("last", 1, false);
    ASSERT_TRUE(test_support::eventually(
        [&] {
            const auto lines = sub.lines();
            return !lines.empty() && lines.back() == last;
        },
        kWait))
        << sub.lines().size();
    std::vector<std::string> got;
    for (const std::string& line : sub.lines())
        if (line != test_support::peer_line("zero", 0, false)) got.push_back(line);
    ASSERT_EQ(got.size(), spooled.size());
    for (size_t i = 0; i < spooled.size(); ++i) ASSERT_EQ(got[i], test_support::peer_line(spooled[i], 1, false)) << i;
}

}  // namespace
}  // namespace e2e
