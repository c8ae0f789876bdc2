/*
 * Runs publisher_main as a whole and compares its exit status, its output and the client library
 * calls it makes, in order. run_program supplies arguments and input, while mqtt_double answers
 * for the library: script sets the results that calls of one name return in turn, and raise_during
 * delivers a signal within a numbered call. This state is shared, so the fixture resets it before
 * each test, and tests with several runs reset it between them. The expected calls are put
 * together from the pieces in publisher_calls.
 */
#include "mqtt_double.h"
#include "program_runner.h"
#include "publisher_calls.h"
#include "publisher_main.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <csignal>
#include <string>
#include <vector>

namespace {

using namespace publisher_calls;

class PublisherMain : public testing::Test {
protected:
    void SetUp() override { mqtt_double::reset(); }
};

TEST_F(PublisherMain, DefaultsAtQos0PublishEveryChunkWithoutYield)
{
    // The input ends without a delimiter, and the rest "b" is still published. The line feed stays
    // part of the first payload.
    const ProgramRun run = run_program(publisher_main, {"t"}, {"a\nb"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, start_lines + "Stopping\n");
    EXPECT_EQ(run.calls, (Calls{check_topic, create_default, set_callbacks, connect_call(), publish_call("a\n"),
                                publish_call("b"), drain, disconnect, destroy}));
}

TEST_F(PublisherMain, OptionsReachTheCallsAndVerboseShowsProgress)
{
    const ProgramRun run = run_program(publisher_main,
                                       {"t", "--qos", "1", "--retained", "--verbose", "--host", "h", "--port", "99",
                                        "--clientid", "c", "--username", "u", "--password", "p"},
                                       {"ab\nc"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "URL is h:99\n" + start_lines +
                           "Publishing data of length 3\nPublishing data of length 1\nStopping\n");
    // At QoS 1 each publish is followed by a yield, and the connection is checked before the
    // drain; at QoS 0 the run above does neither. The lengths 3 and 1 printed under --verbose
    // count the delimiter.
    EXPECT_EQ(run.calls, (Calls{check_topic, "create uri=h:99 clientid=c persistence=1 context=null", set_callbacks,
                                connect_call("u", "p"), publish_call("ab\n", 1, 1), "yield",
                                publish_call("c", 1, 1), "yield", "isConnected", drain, disconnect, destroy}));
}

// Empty input, or a stop while the first connect is still under way.
TEST_F(PublisherMain, NoChunkMeansNoPublish)
{
    // In the stopped run a line is waiting in the input, and the signal must keep it from being
    // published. Both runs still drain, disconnect and destroy.
    for (bool stop_during_connect : {false, true}) {
        mqtt_double::reset();
        if (stop_during_connect)
            mqtt_double::raise_during("connect", 1, SIGINT);
        const ProgramRun run = run_program(publisher_main, {"t"}, {stop_during_connect ? "a\n" : ""});
        EXPECT_EQ(run.status, 0) << stop_during_connect;
        EXPECT_EQ(run.out, start_lines + "Stopping\n") << stop_during_connect;
        EXPECT_EQ(run.calls, (Calls{check_topic, create_default, set_callbacks, connect_call(), drain, disconnect,
                                    destroy}))
            << stop_during_connect;
    }
}

TEST_F(PublisherMain, FailedPublishReconnectsAndSendsTheSameBytesAgain)
{
    // The first publish fails with -3 and the second succeeds.
    mqtt_double::script("publish", {-3, 0});
    const ProgramRun run = run_program(publisher_main, {"t", "--qos", "2", "--retained"}, {"ab\n"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, start_lines + "Connecting\nConnected\nStopping\n");
    // At QoS 2 the clean first session is replaced by a kept one, which the
    // reconnect resumes and the stop drops.
    const std::string resume = connect_call("null", "null", 0);
    // The reconnect uses the same connect as the start, so the session is kept, and the payload,
    // QoS and retained flag are the same in both publishes. After the drain the connection is
    // checked once more before the kept session is ended.
    EXPECT_EQ(run.calls, (Calls{check_topic, create_default, set_callbacks, "setFreshStart", resume,
                                publish_call("ab\n", 2, 1), resume, publish_call("ab\n", 2, 1), "yield",
                                "isConnected", drain, "isConnected", end_session, drop, disconnect,
                                destroy}));
}

// With --rate the messages the reconnect sends again are counted first: the
// library says how many are unacknowledged before it is asked to reconnect.
TEST_F(PublisherMain, RateCountsWhatAReconnectSendsAgain)
{
    // "a" goes out, "b" fails once and is sent again after the reconnect.
    mqtt_double::script("publish", {0, -3, 0});
    const ProgramRun run =
        run_program(publisher_main, {"t", "--json", "--rate", "1000"}, {"{\"payload\":\"a\"}\n{\"payload\":\"b\"}\n"});
    EXPECT_EQ(run.status, 0);
    const std::string resume = connect_call("null", "null", 0);
    // The drain with timeout 0 must stand between the failed publish and the connect; the later
    // drain belongs to the stop. The session is a kept one here although both messages go out at
    // QoS 0.
    EXPECT_EQ(run.calls, (Calls{check_topic, create_default, set_callbacks, "setFreshStart", resume,
                                publish_call("a", 0, 0), publish_call("b", 0, 0), "drain timeout=0", resume,
                                publish_call("b", 0, 0), drain, "isConnected", end_session, drop, disconnect,
                                destroy}));
}

// A signal ends a publish that waits on a full window: without a stop
// request the publish is made again, with one the chunk counts as not
// acknowledged, and no reconnect is made for it.
TEST_F(PublisherMain, PublishCutShortBySignal)
{
    // -25 is what an interrupted publish returns. No signal is raised in this run, so no stop is
    // requested and the publish is repeated on the same connection.
    mqtt_double::script("publish", {-25, 0});
    ProgramRun run = run_program(publisher_main, {"t", "--qos", "1"}, {"a\n"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, start_lines + "Stopping\n");
    EXPECT_EQ(run.calls, (Calls{check_topic, create_default, set_callbacks, connect_call(), publish_call("a\n", 1),
                                publish_call("a\n", 1), "yield", "isConnected", drain, disconnect, destroy}));

    mqtt_double::reset();
    mqtt_double::script("publish", {-25});
    // The same result, now with a stop request: "a" is not tried again and "b" is not published at
    // all.
    mqtt_double::raise_during("publish", 1, SIGTERM);
    run = run_program(publisher_main, {"t", "--qos", "1"}, {"a\nb\n"});
    EXPECT_EQ(run.status, 1);
    // No drain result is scripted, so the one message counted is the chunk whose publish was cut
    // short.
    EXPECT_EQ(run.out, start_lines + "Stopping\n1 message not acknowledged\n");
    EXPECT_EQ(run.calls, (Calls{check_topic, create_default, set_callbacks, connect_call(), publish_call("a\n", 1),
                                "yield", "isConnected", drain, disconnect, destroy}));
}

TEST_F(PublisherMain, SecondFailedPublishIsReportedAndTheNextChunkFollows)
{
    // A chunk gets one reconnect and one more try. The code reported is that of the second try,
    // -9, and the exit status stays 1 although "b" then goes through.
    mqtt_double::script("publish", {-3, -9});
    const ProgramRun run = run_program(publisher_main, {"t"}, {"a\nb\n"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, start_lines + "Connecting\nConnected\nFailed to publish, return code -9\nStopping\n");
    EXPECT_EQ(run.calls, (Calls{check_topic, create_default, set_callbacks, connect_call(), publish_call("a\n"),
                                connect_call(), publish_call("a\n"), publish_call("b\n"), drain, disconnect,
                                destroy}));
}

// A failed connect ends the process at once, with nothing cleaned up.
TEST_F(PublisherMain, FailedConnectOrReconnectExits1)
{
    // The two lists are the results of successive connect and publish calls, so {0, -13} lets the
    // start succeed and the reconnect fail.
    struct Case {
        std::vector<int> connects;
        std::vector<int> publishes;
        std::string out;
        Calls calls;
    };
    // A positive result such as 5 counts as a failed connect just as a negative one does. Each
    // call list stops at the failing connect.
    const Case cases[] = {
        {{5}, {}, "Using topic t\nConnecting\nFailed to connect\n",
         {check_topic, create_default, set_callbacks, connect_call()}},
        {{0, -13}, {-3}, start_lines + "Connecting\nFailed to connect\n",
         {check_topic, create_default, set_callbacks, connect_call(), publish_call("a\n"), connect_call()}},
    };
    for (const Case& c : cases) {
        mqtt_double::reset();
        mqtt_double::script("connect", c.connects);
        mqtt_double::script("publish", c.publishes);
        const ProgramRun run = run_program(publisher_main, {"t"}, {"a\nb\n"});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.calls, c.calls);
    }
}

TEST_F(PublisherMain, UnacknowledgedMessagesAtTheStopAreCounted)
{
    // The drain returns how many messages are left without an ack. The connection is checked again
    // after it; as it is still up, a reconnect would resend nothing and the 2 are reported.
    mqtt_double::script("drain", {2});
    const ProgramRun run = run_program(publisher_main, {"t", "--qos", "1"}, {"a\n"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, start_lines + "Stopping\n2 messages not acknowledged\n");
    EXPECT_EQ(run.calls, (Calls{check_topic, create_default, set_callbacks, connect_call(), publish_call("a\n", 1),
                                "yield", "isConnected", drain, "isConnected", disconnect, destroy}));
}

// A connection lost during the wait for the acks is made again while the
// wait has time left: the messages it resends are acknowledged after all.
TEST_F(PublisherMain, LostConnectionDuringTheStopsWaitIsMadeAgain)
{
    mqtt_double::script("drain", {2, 0});
    // The link is up before the drain, which leaves 2 messages, and is found lost afterwards. The
    // reconnect leads to a second drain that returns 0, so nothing is reported and the status is
    // 0.
    mqtt_double::script("isConnected", {1, 0, 0});
    const ProgramRun run = run_program(publisher_main, {"t", "--qos", "1"}, {"a\n"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, start_lines + "Stopping\nConnecting\nConnected\n");
    // Connects and drains are only counted, one of each before the loss and one after, so the test
    // does not depend on how often isConnected is asked.
    EXPECT_EQ(std::count(run.calls.begin(), run.calls.end(), connect_call()), 2);
    // Only the start of the call is matched, which leaves its timeout out of the comparison.
    EXPECT_EQ(std::count_if(run.calls.begin(), run.calls.end(),
                            [](const std::string& call) { return call.rfind("drain ", 0) == 0; }),
              2);
}

// Messages in flight on a lost connection are resent by a reconnect.
TEST_F(PublisherMain, LostConnectionAtTheStopIsMadeAgainBeforeDraining)
{
    // Here the loss shows at the first check, before any drain, so one drain after the reconnect
    // is enough.
    mqtt_double::script("isConnected", {0});
    const ProgramRun run = run_program(publisher_main, {"t", "--qos", "1"}, {"a\n"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, start_lines + "Stopping\nConnecting\nConnected\n");
    EXPECT_EQ(run.calls, (Calls{check_topic, create_default, set_callbacks, connect_call(), publish_call("a\n", 1),
                                "yield", "isConnected", connect_call(), drain, disconnect, destroy}));
}

TEST_F(PublisherMain, InvalidTopicIsRefusedBeforeAnythingIsCreated)
{
    mqtt_double::script("checkTopic", {-8});
    const ProgramRun run = run_program(publisher_main, {"t"}, {"a\n"});
    EXPECT_EQ(run.status, 1);
    // The topic line is not printed either, as the check comes before it.
    EXPECT_EQ(run.out, "Invalid topic: status -8\n");
    EXPECT_EQ(run.calls, (Calls{check_topic}));
}

TEST_F(PublisherMain, FailedCreateIsReportedAndTheHandleNotUsed)
{
    // After a failed create there is no client, so callbacks, connect and even destroy must be
    // left out.
    mqtt_double::script("create", {-4});
    const ProgramRun run = run_program(publisher_main, {"t"}, {"a\n"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "Using topic t\nFailed to create client, return code -4\n");
    EXPECT_EQ(run.calls, (Calls{check_topic, create_default}));
}

TEST_F(PublisherMain, LongServerUriIsHandedOverWhole)
{
    // Long enough to show a URI cut to a fixed size: the port stands at the end and would be the
    // first part lost.
    const std::string host(300, 'h');
    const ProgramRun run = run_program(publisher_main, {"t", "--host", host, "--port", "12345"}, {""});
    EXPECT_EQ(run.status, 0);
    // Stops the test here if the create call is missing, since calls[1] would otherwise read past
    // the end.
    ASSERT_GE(run.calls.size(), 2u);
    EXPECT_EQ(run.calls[1], "create uri=" + host + ":12345 clientid=publisher persistence=1 context=null");
}

// After either signal an interrupt ends the process at once; a second
// termination signal is only one more stop request.
TEST_F(PublisherMain, SecondSignalDuringTheStop)
{
    struct Case {
        int first;
        int second;
        int status;
    };
    // The first signal arrives during the connect and the second during the drain of the stop.
    // Ending by the interrupt gives 128 plus the signal number, which is 130 for SIGINT.
    for (const Case& c : {Case{SIGTERM, SIGINT, 128 + SIGINT}, Case{SIGINT, SIGINT, 128 + SIGINT},
                          Case{SIGTERM, SIGTERM, 0}}) {
        mqtt_double::reset();
        mqtt_double::raise_during("connect", 1, c.first);
        mqtt_double::raise_during("drain", 1, c.second);
        const ProgramRun run = run_program(publisher_main, {"t"}, {"a\n"});
        EXPECT_EQ(run.status, c.status) << c.first << " then " << c.second;
    }
}

// A stop must not wait for input that may never come.
TEST_F(PublisherMain, SignalWhileWaitingForInputPublishesWhatWasRead)
{
    for (int signal : {SIGINT, SIGTERM}) {
        mqtt_double::reset();
        ProgramInput input{"a\nbc"};
        // The input does not end after "bc", so only the signal can get the program out of the
        // read. "bc" has no delimiter yet and is published as it is.
        input.stay_open = true;
        input.signal_when_waiting = signal;
        const ProgramRun run = run_program(publisher_main, {"t"}, input);
        EXPECT_EQ(run.status, 0) << signal;
        EXPECT_EQ(run.out, start_lines + "Stopping\n");
        EXPECT_EQ(run.calls, (Calls{check_topic, create_default, set_callbacks, connect_call(), publish_call("a\n"),
                                    publish_call("bc"), drain, disconnect, destroy}));
    }
}

} // namespace
