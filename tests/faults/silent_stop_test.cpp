// A stop signal while the broker is alive but answers nothing (SIGSTOP):
// the DISCONNECT and, under 3.1.1, the clean connect that drops a kept
// session must not hold the program up, and a session left on the server
// is named on standard error.
#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <thread>

#include "fault_helpers.h"
#include "process.h"
#include "proxy.h"
#include "temp_dir.h"

namespace faults {
namespace {

using test_support::Broker;
using test_support::Input;
using test_support::Process;

// The wait in progress (mqtap's receive time-out), then about 2 s of work
// on the server.
const Millis kBounded(3000);

// The program's end after a stop signal, and how long it took to come.
struct Stopped {
    std::optional<test_support::ExitStatus> status;
    Millis took;
};

Stopped stop(Process& program, int signal, Millis within) {
    const auto start = Clock::now();
    program.send_signal(signal);
    auto status = program.wait(within);
    return {status, since(start)};
}

struct Case {
    bool tap;  // mqtap, else mqfeed
    int qos;
    int signal;
};

std::string name_of(const testing::TestParamInfo<Case>& info) {
    return std::string(info.param.tap ? "mqtap" : "mqfeed") + "_qos" + std::to_string(info.param.qos) +
           (info.param.signal == SIGINT ? "_sigint" : "_sigterm");
}

// mqtap keeps its session above QoS 0, mqfeed at QoS 2.
bool keeps_session(const Case& c) {
    return c.tap ? c.qos > 0 : c.qos == 2;
}

class SilentServerStop : public testing::TestWithParam<Case> {};

TEST_P(SilentServerStop, EndsPromptlyAndNamesASessionLeftBehind) {
    const Case c = GetParam();
    const std::string id = c.tap ? "silent-stop-tap" : "silent-stop-feed";
    Broker broker;
    Process program(c.tap ? mqtap_args(broker.port(), "silent/stop", c.qos, {"--clientid", id})
                          : mqfeed_args(broker.port(), "silent/stop", c.qos, {"--clientid", id}),
                    Input::pipe());
    // Up to the connection the run goes on with: the kept session's connect.
    if (c.tap)
        ASSERT_TRUE(wait_subscribed(broker, id, Millis(5000)));
    else
        ASSERT_TRUE(broker.wait_for_log(keeps_session(c) ? "as " + id + " (p2, c0" : "as " + id + " (",
                                        Millis(5000)));

    broker.pause();
    auto [status, took] = stop(program, c.signal, Millis(20000));
    broker.resume();
    ASSERT_TRUE(status) << "still running with a silent broker";
    EXPECT_LT(took, kBounded);
    EXPECT_TRUE(status->exited_with(0)) << status->describe();
    EXPECT_EQ(program.output(), c.tap ? "Stopping\n" : "Using topic silent/stop\nConnecting\nConnected\nStopping\n");
    const std::string program_name = c.tap ? "mqtap" : "mqfeed";
    EXPECT_EQ(program.errors(),
              keeps_session(c) ? program_name + ": the kept session of " + id + " is left on the server\n" : "");
}

INSTANTIATE_TEST_SUITE_P(Cases, SilentServerStop,
                         testing::Values(Case{true, 0, SIGTERM}, Case{true, 1, SIGTERM}, Case{true, 2, SIGTERM},
                                         Case{true, 0, SIGINT}, Case{true, 1, SIGINT}, Case{true, 2, SIGINT},
                                         Case{false, 0, SIGTERM}, Case{false, 1, SIGTERM}, Case{false, 2, SIGTERM},
                                         Case{false, 0, SIGINT}, Case{false, 1, SIGINT}, Case{false, 2, SIGINT}),
                         name_of);

// The clean connect that drops the session goes to the server in use alone:
// two more silent servers in the list would add a second each.
TEST(SilentServerStop, TheOtherServersOfAListDoNotStretchIt) {
    Broker in_use, second, third;
    second.pause();
    third.pause();
    const std::string hosts = "127.0.0.1:" + std::to_string(in_use.port()) + ",127.0.0.1:" +
                              std::to_string(second.port()) + ",127.0.0.1:" + std::to_string(third.port());
    Process tap({MQTAP_PATH, "silent/list", "--host", hosts, "--qos", "1", "--clientid", "silent-list"});
    ASSERT_TRUE(wait_subscribed(in_use, "silent-list", Millis(5000)));

    in_use.pause();
    auto [status, took] = stop(tap, SIGTERM, Millis(20000));
    in_use.resume();
    second.resume();
    third.resume();
    ASSERT_TRUE(status) << "still running with silent brokers";
    EXPECT_LT(took, kBounded);
    EXPECT_TRUE(status->exited_with(0)) << status->describe();
    EXPECT_EQ(tap.errors(), "mqtap: the kept session of silent-list is left on the server\n");
}

// Messages in flight keep their documented 10 s wait for acknowledgements;
// the work on the server after it is bounded as without them.
TEST(SilentServerStop, MqfeedWaitsForItsMessagesInFlightFirst) {
    Broker broker;
    Process feed(mqfeed_args(broker.port(), "silent/stop", 2, {"--clientid", "silent-stop-inflight"}),
                 Input::pipe());
    ASSERT_TRUE(broker.wait_for_log("as silent-stop-inflight (p2, c0", Millis(5000)));
    broker.pause();
    ASSERT_TRUE(feed.write_input("unanswered\n"));
    // The line has been read and sent once the broker's socket holds it.
    std::this_thread::sleep_for(Millis(300));

    auto [status, took] = stop(feed, SIGTERM, Millis(30000));
    broker.resume();
    ASSERT_TRUE(status) << "still running with a silent broker";
    EXPECT_GE(took, Millis(9500));
    EXPECT_LT(took, Millis(10000) + kBounded);
    EXPECT_TRUE(status->exited_with(1)) << status->describe();
    EXPECT_EQ(last_line(feed.output()), "1 message not acknowledged");
    EXPECT_EQ(feed.errors(), "mqfeed: the kept session of silent-stop-inflight is left on the server\n");
}

// With --spool a thread of its own makes the first connect. A stop while it
// waits on a server that took the connection and answers nothing ends within
// the same bound, not the connect time-out, with the spool's count; a run
// that never connected names no session on the server: it knows of none.
TEST(SilentServerStop, MqfeedWithASpoolStopsDuringAConnectAttempt) {
    for (const int lines : {0, 3}) {
        SCOPED_TRACE(lines);
        Broker broker;
        broker.pause();
        test_support::TempDir dir;
        Process feed(mqfeed_args(broker.port(), "silent/spool", 1, {"--spool", dir.path()}), Input::pipe());
        for (int i = 0; i < lines; ++i) ASSERT_TRUE(feed.write_input("spooled " + std::to_string(i) + "\n"));
        // The lines read, the attempt waiting for its CONNACK (its lines
        // are still in the buffer of standard output).
        std::this_thread::sleep_for(Millis(1000));

        auto [status, took] = stop(feed, SIGTERM, Millis(40000));
        broker.resume();
        ASSERT_TRUE(status) << "still running with a silent broker";
        EXPECT_LT(took, kBounded);
        EXPECT_TRUE(status->exited_with(lines > 0 ? 3 : 0)) << status->describe();
        EXPECT_EQ(last_line(feed.output()), lines > 0 ? "3 messages spooled for the next run" : "Stopping");
        EXPECT_EQ(feed.errors(), "");
    }
}

// A run that was connected and whose spool is empty, stopped while its
// reconnect waits on a silent server: its kept session is named.
TEST(SilentServerStop, MqfeedWithASpoolNamesTheSessionItLeavesDuringAReconnect) {
    Broker broker;
    test_support::Proxy proxy(broker.port());
    test_support::TempDir dir;
    Process feed(mqfeed_args(proxy.port(), "silent/spool", 1, {"--spool", dir.path(), "--clientid", "silent-spool"}),
                 Input::pipe());
    ASSERT_TRUE(broker.wait_for_log("as silent-spool (", Millis(5000)));
    broker.pause();
    proxy.cut();
    // The reconnect through the proxy waits for a CONNACK that never comes.
    ASSERT_TRUE(test_support::eventually([&] { return proxy.connections() >= 2; }, Millis(5000)));

    auto [status, took] = stop(feed, SIGTERM, Millis(40000));
    broker.resume();
    ASSERT_TRUE(status) << "still running with a silent broker";
    EXPECT_LT(took, kBounded);
    EXPECT_TRUE(status->exited_with(0)) << status->describe();
    EXPECT_EQ(feed.errors(), "mqfeed: the kept session of silent-spool is left on the server\n");
}

// The end of the input with nothing spooled and no server ever reached.
TEST(SilentServerStop, MqfeedWithASpoolThatNeverConnectedNamesNoSession) {
    test_support::TempDir dir;
    Process feed(mqfeed_args(test_support::free_port(), "silent/spool", 2, {"--spool", dir.path()}), Input::none());
    auto status = feed.wait(Millis(10000));
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited_with(0)) << status->describe();
    EXPECT_EQ(feed.errors(), "");
}

}  // namespace
}  // namespace faults
