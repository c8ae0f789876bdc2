// mqtap --durable against a real mosquitto that queues without limit: a
// run killed with SIGKILL at five moments and started again each time
// (mqtap --durable >> out), an orderly stop while lines are published,
// --count runs one after the other, and a broker that lost the session.
// Every line arrives; what comes twice is bounded by what the server had
// in flight to the run that was killed, and after an orderly stop nothing.
#include <gtest/gtest.h>

#include <csignal>
#include <random>

#include "fake_broker.h"
#include "fault_helpers.h"
#include "peer_clients.h"
#include "process.h"
#include "temp_dir.h"

#ifndef DURABLE_KILL_LINES
#define DURABLE_KILL_LINES 20000
#endif

namespace faults {
namespace {

using test_support::Broker;
using test_support::Input;
using test_support::Process;
using test_support::TempDir;

struct Durable {
    int qos;
    int protocol;  // 4: 3.1.1, 5
};

void PrintTo(const Durable& d, std::ostream* out) { *out << "qos" << d.qos << (d.protocol == 5 ? "_v5" : "_v311"); }

std::string case_name(const testing::TestParamInfo<Durable>& info) {
    std::ostringstream out;
    PrintTo(info.param, &out);
    return out.str();
}

std::vector<std::string> protocol_args(const Durable& d) {
    return d.protocol == 5 ? std::vector<std::string>{"--protocol", "5"} : std::vector<std::string>{};
}

int lines_in(const std::string& text) { return count_occurrences(text, "\n"); }

bool exits_with(Process& program, int status) {
    auto ended = program.wait(Millis(20000));
    return ended && ended->exited_with(status);
}

// The output without the "Stopping" line of each run.
std::string records_of(std::string out) {
    const std::string stops = "Stopping\n";
    for (size_t at; (at = out.find(stops)) != std::string::npos;) out.erase(at, stops.size());
    return out;
}

// mqtap --durable appending to one file, as a shell's >> does, run after run.
class DurableTap {
public:
    DurableTap(int port, const Durable& d, const std::string& id) : port_(port), d_(d), id_(id) {}

    std::unique_ptr<Process> start(std::vector<std::string> extra = {}) {
        std::string command = "exec";
        std::vector<std::string> options = {"--durable", "--clientid", id_};
        for (const std::string& o : protocol_args(d_)) options.push_back(o);
        for (const std::string& o : extra) options.push_back(o);
        options.push_back("--delimiter");  // bare and last: mqfeed's payloads keep their line feeds
        for (const std::string& a : mqtap_args(port_, "durable/t", d_.qos, options)) command += " '" + a + "'";
        command += " >> '" + out() + "'";
        return std::make_unique<Process>(std::vector<std::string>{"/bin/sh", "-c", command});
    }
    std::string out() const { return dir_.file("out"); }
    std::string output() const { return test_support::read_file(out()); }

private:
    TempDir dir_;
    int port_;
    Durable d_;
    std::string id_;
};

class DurableRuns : public testing::TestWithParam<Durable> {
protected:
    // Queues without limit for an absent client, so that the test sees
    // our losses, not the broker's.
    Broker broker{{"max_queued_messages 0"}};
};

TEST_P(DurableRuns, KilledFiveTimesEveryLineArrivesInOrder) {
    const Durable d = GetParam();
    const int count = DURABLE_KILL_LINES;
    const std::string id = "kill-" + std::to_string(d.qos) + "-" + std::to_string(d.protocol);
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::cout << "kill moments from seed " << seed << "\n";
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> moment(1, count - 1);
    std::vector<int> moments;
    for (int k = 0; k < 5; ++k) moments.push_back(moment(random));
    std::sort(moments.begin(), moments.end());

    DurableTap tap(broker.port(), d, id);
    std::unique_ptr<Process> run = tap.start();
    ASSERT_TRUE(wait_subscribed(broker, id, Millis(5000)));
    TempDir input;
    test_support::write_file(input.file("lines"), numbered_lines(count));
    Process feed(mqfeed_args(broker.port(), "durable/t", 1), Input::file(input.file("lines")));
    for (int at : moments) {
        // Lines already in the file, not time, choose the moment.
        ASSERT_TRUE(test_support::eventually([&] { return lines_in(tap.output()) >= at; }, Millis(30000)))
            << "stuck before line " << at;
        run->send_signal(SIGKILL);
        ASSERT_TRUE(run->wait(Millis(5000)));
        run = tap.start();
    }
    EXPECT_TRUE(feed.wait(Millis(30000)));
    ASSERT_TRUE(test_support::eventually([&] { return tally(tap.output(), count).missing == 0; }, Millis(30000)))
        << tally(tap.output(), count).missing << " lines missing";
    run->send_signal(SIGTERM);
    ASSERT_TRUE(run->wait(Millis(5000)));
    const Tally t = tally(tap.output(), count);
    EXPECT_EQ(t.missing, 0);
    EXPECT_EQ(t.out_of_order, 0);
    // At most what the server had in flight to a killed run comes again:
    // what it sends again with DUP set. A kill may cut the last record short.
    const int resent = count_occurrences(broker.log(), "Sending PUBLISH to " + id + " (d1");
    EXPECT_LE(t.duplicates, resent);
    EXPECT_LE(t.other.size(), 5u);
    std::cout << "duplicates " << t.duplicates << " of " << resent << " sent again, cut lines " << t.other.size()
              << "\n";
}

TEST_P(DurableRuns, AnOrderlyStopResumesWithNothingLostOrTwice) {
    const Durable d = GetParam();
    const std::string id = "resume-" + std::to_string(d.qos) + "-" + std::to_string(d.protocol);
    const int count = 10000;
    DurableTap tap(broker.port(), d, id);
    if (d.protocol == 5) {
        ASSERT_TRUE(test_support::peer_publish(broker, "durable/t", "retained\n", 1, {"-r"}).exited_with(0));
    }
    {
        std::unique_ptr<Process> run = tap.start();
        ASSERT_TRUE(wait_subscribed(broker, id, Millis(5000)));
        run->send_signal(SIGTERM);
        ASSERT_TRUE(run->wait(Millis(5000)));
    }
    // Published while no mqtap runs, then live ones.
    TempDir input;
    test_support::write_file(input.file("away"), numbered_lines(count));
    Process away(mqfeed_args(broker.port(), "durable/t", 1), Input::file(input.file("away")));
    ASSERT_TRUE(away.wait(Millis(30000)));
    std::unique_ptr<Process> run = tap.start();
    ASSERT_TRUE(wait_subscribed(broker, id, Millis(5000), 2));
    ASSERT_TRUE(test_support::peer_publish(broker, "durable/t", "live\n", 1).exited_with(0));
    ASSERT_TRUE(test_support::eventually([&] { return tap.output().find("live\n") != std::string::npos; },
                                         Millis(30000)));
    run->send_signal(SIGTERM);
    ASSERT_TRUE(run->wait(Millis(5000)));
    std::string out = records_of(tap.output());
    // The retained message once in all under 5: the resume does not bring it again.
    if (d.protocol == 5) {
        EXPECT_EQ(count_occurrences(out, "retained\n"), 1);
        out.erase(out.find("retained\n"), 9);
    }
    const std::string expected = numbered_lines(count) + "live\n";
    if (d.qos == 2) {
        EXPECT_EQ(out, expected);
    } else {
        const Tally t = tally(out, count);
        EXPECT_EQ(t.missing, 0);
        EXPECT_EQ(t.out_of_order, 0);
        EXPECT_EQ(t.duplicates, 0) << "an orderly stop acknowledged what it wrote";
    }
}

TEST_P(DurableRuns, TenRunsOfCount100TakeEveryLineOnce) {
    const Durable d = GetParam();
    const std::string id = "count-" + std::to_string(d.qos) + "-" + std::to_string(d.protocol);
    const int count = 1000;
    DurableTap tap(broker.port(), d, id);
    {
        std::unique_ptr<Process> first = tap.start({"--subscribe-only"});
        ASSERT_TRUE(exits_with(*first, 0));
    }
    TempDir input;
    test_support::write_file(input.file("lines"), numbered_lines(count));
    Process feed(mqfeed_args(broker.port(), "durable/t", 1), Input::file(input.file("lines")));
    for (int k = 0; k < 10; ++k) {
        std::unique_ptr<Process> run = tap.start({"--count", "100"});
        ASSERT_TRUE(exits_with(*run, 0)) << "run " << k;
    }
    EXPECT_EQ(records_of(tap.output()), numbered_lines(count));
}

INSTANTIATE_TEST_SUITE_P(Sessions, DurableRuns,
                         testing::Values(Durable{1, 4}, Durable{2, 4}, Durable{1, 5}, Durable{2, 5}), case_name);

TEST(DurableSession, ABrokerThatLostItIsSaidAndTheRunGoesOn) {
    Broker broker;
    DurableTap tap(broker.port(), Durable{1, 4}, "lost-session");
    std::unique_ptr<Process> run = tap.start({"--retry", "10"});
    ASSERT_TRUE(wait_subscribed(broker, "lost-session", Millis(5000)));
    EXPECT_TRUE(test_support::eventually([&] { return run->errors().find("held no session") != std::string::npos; },
                                         Millis(5000)))
        << "the first run is told as well: " << run->errors() << tap.output();
    broker.restart();  // without persistence: the session is gone
    ASSERT_TRUE(wait_subscribed(broker, "lost-session", Millis(15000), 2));
    ASSERT_TRUE(test_support::peer_publish(broker, "durable/t", "after\n", 1).exited_with(0));
    ASSERT_TRUE(test_support::eventually([&] { return tap.output() == "after\n"; }, Millis(5000))) << tap.output();
    EXPECT_EQ(count_occurrences(run->errors(), "The server held no session for lost-session: what was published "
                                               "meanwhile may be gone\n"),
              2);
    run->send_signal(SIGTERM);
    EXPECT_TRUE(run->wait(Millis(5000)));
}

// Under 5 the run whose session another takes over ends, instead of
// taking it back (mosquitto 2.0.11 closes the old connection without the
// DISCONNECT that says so: a scripted server sends it).
TEST(DurableSession, ARunTakenOverUnder5EndsWithALineAndStatus1) {
    test_support::FakeBroker fake;
    Process tap(mqtap_args(fake.port(), "durable/t", 1, {"--durable", "--clientid", "taken", "--protocol", "5"}));
    ASSERT_TRUE(fake.accept());
    ASSERT_EQ(fake.read_packet().substr(0, 1), "\x10");
    ASSERT_TRUE(fake.send(test_support::bytes({0x20, 3, 1, 0, 0})));  // session present
    const std::string subscribe = fake.read_packet();
    ASSERT_EQ(subscribe.substr(0, 1), "\x82");
    ASSERT_TRUE(fake.send(test_support::bytes({0x90, 4, subscribe[2], subscribe[3], 0, 1})));
    ASSERT_TRUE(fake.send(test_support::bytes({0xe0, 2, 0x8e, 0})));
    ASSERT_TRUE(exits_with(tap, 1));
    EXPECT_EQ(tap.output(), "Disconnected by the server, reason code 0x8E (Session taken over)\n"
                            "Another client took over the session of taken: stopping\n");
    EXPECT_FALSE(fake.accept(Millis(300))) << "it took the session back";
}

// A session keeps the filters of earlier runs: what only they bring is
// acknowledged and not written.
TEST(DurableSession, AMessageOnlyAnEarlierRunsFilterTakesIsNotWritten) {
    Broker broker;
    auto run = [&](const std::string& filter) {
        std::vector<std::string> options = {"--durable", "--clientid", "filters", "--delimiter"};
        return std::make_unique<Process>(mqtap_args(broker.port(), filter, 1, options));
    };
    {
        std::unique_ptr<Process> earlier = run("durable/a");
        ASSERT_TRUE(wait_subscribed(broker, "filters", Millis(5000)));
        earlier->send_signal(SIGTERM);
        ASSERT_TRUE(exits_with(*earlier, 0));
    }
    std::unique_ptr<Process> now = run("durable/b");
    ASSERT_TRUE(wait_subscribed(broker, "filters", Millis(5000), 2));
    ASSERT_TRUE(test_support::peer_publish(broker, "durable/a", "old filter\n", 1).exited_with(0));
    ASSERT_TRUE(test_support::peer_publish(broker, "durable/b", "new filter\n", 1).exited_with(0));
    ASSERT_TRUE(now->wait_for_output("new filter\n", Millis(5000)));
    now->send_signal(SIGTERM);
    ASSERT_TRUE(exits_with(*now, 0));
    EXPECT_EQ(now->output(), "new filter\nStopping\n");
    // Acknowledged: the next run under the old filter does not get it again.
    std::unique_ptr<Process> again = run("durable/a");
    ASSERT_TRUE(wait_subscribed(broker, "filters", Millis(5000), 3));
    ASSERT_TRUE(test_support::peer_publish(broker, "durable/a", "later\n", 1).exited_with(0));
    ASSERT_TRUE(again->wait_for_output("later\n", Millis(5000)));
    again->send_signal(SIGTERM);
    ASSERT_TRUE(exits_with(*again, 0));
    EXPECT_EQ(again->output(), "later\nStopping\n");
}

// Readers of one shared subscription split the stream between them, each
// line to one of them, durable sessions or not.
TEST(SharedSubscription, TwoReadersSplitOneStream) {
    Broker broker;
    const int count = 2000;
    auto reader = [&](const std::string& id, bool durable) {
        std::vector<std::string> options = {"--clientid", id, "--delimiter"};
        if (durable) options.insert(options.begin(), "--durable");
        return std::make_unique<Process>(mqtap_args(broker.port(), "$share/readers/shared/t", 1, options));
    };
    std::unique_ptr<Process> one = reader("reader-1", true);
    std::unique_ptr<Process> two = reader("reader-2", false);
    ASSERT_TRUE(wait_subscribed(broker, "reader-1", Millis(5000)));
    ASSERT_TRUE(wait_subscribed(broker, "reader-2", Millis(5000)));
    TempDir input;
    test_support::write_file(input.file("lines"), numbered_lines(count));
    Process feed(mqfeed_args(broker.port(), "shared/t", 1), Input::file(input.file("lines")));
    ASSERT_TRUE(exits_with(feed, 0));
    ASSERT_TRUE(test_support::eventually(
        [&] { return tally(one->output() + two->output(), count).missing == 0; }, Millis(10000)));
    for (Process* p : {one.get(), two.get()}) {
        p->send_signal(SIGTERM);
        EXPECT_TRUE(exits_with(*p, 0));
    }
    const Tally t = tally(records_of(one->output()) + records_of(two->output()), count);
    EXPECT_EQ(t.missing, 0);
    EXPECT_EQ(t.duplicates, 0);
    EXPECT_GT(lines_in(records_of(one->output())), 0);
    EXPECT_GT(lines_in(records_of(two->output())), 0);
}

}  // namespace
}  // namespace faults
