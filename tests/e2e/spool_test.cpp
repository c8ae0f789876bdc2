// mqfeed --spool against mosquitto: with no server to take them, the lines
// it read stay in the spool, a stop says how many with an exit status of its
// own, a second mqfeed on the spool is refused, and the next run, once a
// server is there, sends them first, then its own input, in order. A run
// that finds the server away at its start keeps trying and sends all once
// the server comes; one whose spool is full stops reading until then, its
// log held to --spool-max, and the log shrinks back once it has drained;
// lines of --json go through it, their QoS 0 ones beside it. The broker
// here queues without limit for its subscriber, so that it drops none of a
// spool's burst.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unordered_map>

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

// The subscriber got every line once, in order, at that QoS; with resends,
// a line sent again after a cut (QoS 1) may come a second time, after it.
void expect_received_in_order(PeerSub& sub, const std::vector<std::string>& lines, int qos,
                              bool resends = false) {
    std::unordered_map<std::string, size_t> index;
    for (size_t i = 0; i < lines.size(); ++i) index[test_support::peer_line(lines[i] + "\n", qos, false)] = i;
    size_t next = 0;  // lines[next] is the first not arrived yet
    size_t seen = 0;  // of the subscriber's lines, those looked at
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (next < lines.size() && std::chrono::steady_clock::now() < deadline) {
        const auto got = sub.lines();
        for (; seen < got.size(); ++seen) {
            const auto at = index.find(got[seen]);
            ASSERT_TRUE(at != index.end()) << "not a line of the input: " << got[seen];
            if (at->second == next) {
                ++next;
                continue;
            }
            ASSERT_TRUE(resends && at->second < next) << "line " << at->second << " where " << next << " was due";
        }
        if (next < lines.size()) std::this_thread::sleep_for(Millis(100));
    }
    EXPECT_EQ(next, lines.size()) << "lines arrived of " << lines.size();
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
    const auto lines = lines_from(std::string(500, 'd') + " ", 10000);
    std::string unavailable;
    auto server = start_server(BrokerKind::mosquitto, unavailable);
    ASSERT_TRUE(server) << unavailable;
    PeerSub sub(*server, "e2e/spool", 1, 10000);
    test_support::Proxy proxy(server->port());
    proxy.refuse(true);
    // About 4,000 of the 10,000 lines fit.
    Process feed = run_feed(proxy.port(), "e2e/spool", {"--qos", "1", "--spool", dir.path(), "--spool-max", "2M", "--maxdatalen", "1000"},
                            Input::text(joined(lines)));
    EXPECT_FALSE(feed.wait_for_output("Stopping\n", Millis(1500))) << "read on beyond --spool-max";
    const auto log_size = [&] { return std::filesystem::file_size(dir.path() + "/messages.log"); };
    const auto held = log_size();
    EXPECT_GT(held, 1900u << 10);
    EXPECT_LT(held, (2u << 20) + (64u << 10)) << "the log grew beyond --spool-max";
    proxy.refuse(false);
    ASSERT_TRUE(exits_cleanly(feed, kWait)) << feed.output();
    expect_received_in_order(sub, lines, 1);
    EXPECT_LT(log_size(), held) << "the spool did not shrink back once its messages had gone";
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

// mqfeed's own disk full (a build of it whose spool's writes fail while a
// marker file exists): a line on standard error, reading waits, nothing
// goes; once the writes succeed again every line arrives, in order, once,
// and the log is sound: the next run finds nothing damaged and nothing left.
TEST(FeedSpool, AFullDiskHoldsTheReadingAndLosesNothing) {
    test_support::TempDir dir;
    const std::string spool = dir.path() + "/spool";
    const std::string full = dir.file("full");
    const auto first = lines_from("f ", 500);
    const auto second = lines_from("g ", 500);
    std::string unavailable;
    auto server = start_server(BrokerKind::mosquitto, unavailable);
    ASSERT_TRUE(server) << unavailable;
    PeerSub sub(*server, "e2e/spool", 1, 1000);
    const std::string id = unique_id("e2e-full");
    Process feed({FULL_DISK_MQFEED_PATH, full, "e2e/spool", "--port", std::to_string(server->port()), "--qos", "1",
                  "--spool", spool, "--clientid", id},
                 Input::pipe());
    ASSERT_TRUE(server->connected(id, kWait));
    test_support::write_file(full, "");
    ASSERT_TRUE(feed.write_input(joined(first)));
    const std::string said = "mqfeed: the spool " + spool + " cannot be written (a full disk?): reading waits\n";
    ASSERT_TRUE(test_support::eventually([&] { return feed.errors() == said; }, kWait)) << feed.errors();
    std::this_thread::sleep_for(Millis(300));
    EXPECT_EQ(sub.lines().size(), 0u) << "sent what the spool had not taken";
    std::filesystem::remove(full);
    ASSERT_TRUE(feed.write_input(joined(second)));
    feed.close_input();
    ASSERT_TRUE(exits_cleanly(feed, kWait)) << feed.output();
    EXPECT_EQ(feed.errors(), said) << "said once";
    std::vector<std::string> all = first;
    all.insert(all.end(), second.begin(), second.end());
    expect_received_in_order(sub, all, 1);

    Process next = run_feed(server->port(), "e2e/spool", {"--qos", "1", "--spool", spool, "--clientid", id},
                            Input::none());
    ASSERT_TRUE(exits_cleanly(next, kWait)) << next.output();
    EXPECT_EQ(next.output().find("store " + spool + ": "), std::string::npos) << next.output();
    std::this_thread::sleep_for(Millis(300));
    EXPECT_EQ(sub.lines().size(), all.size()) << "the next run sent more";
}

// A spool damaged under mqfeed while it drains, after it was opened: the
// line that stood there is lost, every other one goes, in order, and the
// run ends with status 1 and a line that says so (it had ended with 0,
// the rest of the spool dropped without a word).
TEST(FeedSpool, ASpoolDamagedWhileItDrainsFailsTheRunAndSendsTheRest) {
    test_support::TempDir dir;
    const std::string spool = dir.path() + "/spool";
    std::vector<std::string> lines;
    for (const std::string& l : lines_from("d ", 100)) lines.push_back(l + " " + std::string(8000, 'x'));
    const std::vector<std::string> options = {"--qos", "1", "--spool", spool, "--maxdatalen", "10000"};
    {
        Process feed = run_feed(test_support::free_port(), "e2e/spool", options, Input::text(joined(lines)));
        ASSERT_TRUE(feed.wait_for_output("Stopping\n", kWait));
        feed.send_signal(SIGTERM);
        auto status = feed.wait(kWait);
        ASSERT_TRUE(status && status->exited_with(3)) << feed.output();
    }
    std::string unavailable;
    auto server = start_server(BrokerKind::mosquitto, unavailable);
    ASSERT_TRUE(server) << unavailable;
    PeerSub sub(*server, "e2e/spool", 1, 99);
    test_support::Proxy proxy(server->port());
    proxy.refuse(true);
    Process feed = run_feed(proxy.port(), "e2e/spool", options, Input::none());
    ASSERT_TRUE(feed.wait_for_output("Stopping\n", kWait)) << feed.output();  // the spool is open
    const std::string log = spool + "/messages.log";
    std::string bytes = test_support::read_file(log);
    const size_t at = bytes.find(lines[60]);
    ASSERT_NE(at, std::string::npos);
    std::fstream file(log, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(std::streamoff(at + 100));
    file.put('y');
    file.close();
    proxy.refuse(false);
    auto status = feed.wait(kWait);
    ASSERT_TRUE(status && status->exited_with(1)) << feed.output() << feed.errors();
    EXPECT_EQ(feed.errors(), "mqfeed: the spool " + spool + " was damaged: 1 message lost\n");
    EXPECT_NE(feed.output().find("store " + spool + ": "), std::string::npos) << feed.output();
    std::vector<std::string> expected;
    for (size_t i = 0; i < lines.size(); ++i)
        if (i != 60) expected.push_back(test_support::peer_line(lines[i] + "\n", 1, false));
    ASSERT_TRUE(sub.has(expected.size(), kWait)) << sub.lines().size();
    EXPECT_TRUE(sub.lines() == expected);
}

// The server away for 20 s while a writer feeds mqfeed 5,000 lines a second:
// the path refused (new connections reset, the one there cut) or stalled
// (nothing forwarded, the connections kept). The writer is never held up,
// finishes while the server is still away, and every line arrives
// afterwards, in order. Each case takes about 25 s (label slow).
struct Outage {
    const char* name;
    bool stall;
    int qos;
};

void PrintTo(const Outage& o, std::ostream* out) { *out << o.name; }

class SpoolOutage : public testing::TestWithParam<Outage> {};

const int kLinesPerSecond = 5000;
const int kWriteSeconds = 15;
const Millis kConnectedFor(1000);  // the writer's first second goes straight through
const Millis kAway(20000);

TEST_P(SpoolOutage, TheWriterFinishesWhileTheServerIsAwayAndEveryLineArrivesAfterwards) {
    const Outage outage = GetParam();
    test_support::TempDir dir;
    const auto lines = lines_from("o ", kLinesPerSecond * kWriteSeconds);
    std::string unavailable;
    auto server = start_server(BrokerKind::mosquitto, unavailable);
    ASSERT_TRUE(server) << unavailable;
    PeerSub sub(*server, "e2e/outage", outage.qos, static_cast<int>(lines.size()) * 2);
    test_support::Proxy proxy(server->port());
    const std::string id = unique_id("e2e-outage");
    Process feed = run_feed(proxy.port(), "e2e/outage",
                            {"--qos", std::to_string(outage.qos), "--spool", dir.path(), "--clientid", id},
                            Input::pipe());
    ASSERT_TRUE(server->connected(id, kWait));

    // 50 lines every 10 ms, each batch on its own schedule.
    const auto start = std::chrono::steady_clock::now();
    std::atomic<bool> written{false};
    std::thread writer([&] {
        const size_t batch = kLinesPerSecond / 100;
        for (size_t i = 0; i < lines.size(); i += batch) {
            std::this_thread::sleep_until(start + Millis(10 * (i / batch)));
            std::string bytes;
            for (size_t k = i; k < i + batch && k < lines.size(); ++k) bytes += lines[k] + "\n";
            if (!feed.write_input(bytes)) return;
        }
        feed.close_input();
        written = true;
    });
    std::this_thread::sleep_until(start + kConnectedFor);
    if (outage.stall) {
        proxy.stall(true);
    } else {
        proxy.refuse(true);
        proxy.cut();
    }
    const auto back = start + kConnectedFor + kAway;
    const bool finished_while_away =
        test_support::eventually([&] { return written.load(); },
                                 std::chrono::duration_cast<Millis>(back - std::chrono::steady_clock::now()));
    const auto finished_at = std::chrono::steady_clock::now() - start;
    std::this_thread::sleep_until(back);
    proxy.stall(false);
    proxy.refuse(false);
    writer.join();
    ASSERT_TRUE(finished_while_away) << "the writer was held up while the server was away";
    // A writer held up even briefly would lag its schedule of 15 s.
    EXPECT_LT(finished_at, std::chrono::seconds(kWriteSeconds + 2));
    ASSERT_TRUE(exits_cleanly(feed, kWait)) << feed.output();
    expect_received_in_order(sub, lines, outage.qos, outage.qos == 1);
}

INSTANTIATE_TEST_SUITE_P(Outage, SpoolOutage,
                         testing::Values(Outage{"refused_qos1", false, 1}, Outage{"stalled_qos2", true, 2}),
                         [](const testing::TestParamInfo<Outage>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
