/*
 * Runs the subscriber's main function from its arguments to its exit against a scripted double of
 * the MQTT library. A test scripts what the library calls return, starts the program through
 * run_program and compares the exit status, the standard output and the log of calls. The script
 * has to be in place before run_program, and tests that run the program several times reset the
 * double between runs. Where the order of writing matters, the logged calls also carry the number
 * of bytes on standard output at that moment.
 */
#include "mqtt_double.h"
#include "program_runner.h"
#include "record_output.h"
#include "subscriber_calls.h"
#include "subscriber_main.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace subscriber_calls;

// SetUp runs once per test, not once per table row, so tests that loop over rows call reset again
// themselves.
class SubscriberMain : public testing::Test {
protected:
    void SetUp() override { mqtt_double::reset(); }
};

// Once the scripted deliveries are used up the double raises SIGTERM, so
// every run here ends with the stop sequence.
TEST_F(SubscriberMain, CallOrderFromConnectToStop)
{
    // The empty Delivery is a wait that ends without a message, so its receive has no freeMessage
    // or free after it. The last receive in the log is the one that finds the script used up.
    mqtt_double::script_receive({message("t", "hello"), Delivery{}});
    const ProgramRun run = run_program(subscriber_main, {"t"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "hello\nStopping\n");
    EXPECT_EQ(run.calls, concat({start, {subscribe_t, receive, "freeMessage set", "free t", receive, receive}, stop}));
}

// Follows each value to the call that takes it: host and port, joined as h:1, and the client id go
// to create, the keep-alive and credentials to connect, the QoS to subscribe.
TEST_F(SubscriberMain, OptionsReachTheCalls)
{
    const ProgramRun run = run_program(subscriber_main, {"t", "--host", "h", "--port", "1", "--clientid", "c",
                                                         "--qos", "0", "--keepalive", "30", "--username", "u",
                                                         "--password", "p"});
    EXPECT_EQ(run.status, 0);
    // At QoS 0 nothing is kept for a reconnect: one clean connect, as given.
    EXPECT_EQ(run.calls, (Calls{"create uri=h:1 clientid=c persistence=1 context=null", connect_call(30, "u", "p"),
                                "subscribe filter=t qos=0", receive, disconnect, destroy}));
}

struct RecordCase {
    const char* name;
    std::vector<std::string> args;
    std::vector<Delivery> deliveries;
    std::string out; // before "Stopping\n"
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RecordCase. Without it a failure would show the row as raw bytes.
void PrintTo(const RecordCase& c, std::ostream* os)
{
    *os << c.name;
}

class SubscriberRecords : public testing::TestWithParam<RecordCase> {};

TEST_P(SubscriberRecords, WritesEachMessageAsOneRecord)
{
    // Has to come before script_receive, or it would wipe the deliveries just scripted.
    mqtt_double::reset();
    mqtt_double::script_receive(GetParam().deliveries);
    const ProgramRun run = run_program(subscriber_main, GetParam().args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, GetParam().out + "Stopping\n");
}

// Payloads with zero bytes need an explicit length, since a plain literal would end at the first
// zero: length 4 gives a, 0, b, 0, and the line feed makes the record 5 bytes. A wildcard topic
// prints its "topic is" line even when --showtopics off takes the topic out of the records.
const RecordCase record_cases[] = {
    {"Plain", {"t"}, {message("t", "a"), message("t", "b")}, "a\nb\n"},
    {"Wildcard", {"s/#"}, {message("s/x", "a"), message("s/y/z", "b")}, "topic is s/#\ns/x\ta\ns/y/z\tb\n"},
    {"WildcardShowtopicsOff", {"s/+", "--showtopics", "off"}, {message("s/x", "a")}, "topic is s/+\na\n"},
    {"PlainShowtopicsOn", {"t", "--showtopics", "on"}, {message("t", "a")}, "t\ta\n"},
    {"ZeroBytesWrittenWhole", {"t"}, {message("t", std::string("a\0b\0", 4))}, std::string("a\0b\0\n", 5)},
    {"EmptyPayload", {"t"}, {message("t", "")}, "\n"},
    {"EmptyPayloadWithTopic", {"#"}, {message("t", "")}, "topic is #\nt\t\n"},
    {"EmptyPayloadNoDelimiter", {"t", "--delimiter"}, {message("t", "")}, ""},
    {"NoDelimiter", {"t", "--delimiter"}, {message("t", "ab"), message("t", "cd")}, "abcd"},
    {"NoDelimiterWithTopic", {"t", "--showtopics", "on", "--delimiter"}, {message("t", "ab")}, "t\tab"},
    {"MultiCharacterDelimiter", {"t", "--delimiter", "<|>"}, {message("t", "ab"), message("t", "cd")},
     "ab<|>cd<|>"},
    {"EmptyDelimiter", {"t", "--delimiter", ""}, {message("t", "ab"), message("t", "cd")}, "abcd"},
    {"WaitsWithoutMessageWriteNothing", {"t"}, {Delivery{}, message("t", "a"), Delivery{}}, "a\n"},
};

// The row's name becomes part of the test's name, so it must be unique in the table and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, SubscriberRecords, testing::ValuesIn(record_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Each connect or receive line as note_stdout_at_waits shows it.
std::string at(const std::string& call, int flushed)
{
    // Text still in the program's buffer is not counted in flushed: at(receive, 6) says that three
    // records of two bytes are out.
    return call + " stdout=" + std::to_string(flushed);
}

TEST_F(SubscriberMain, MessageWithFailedWaitIsFlushedBeforeReconnectAndSubscribedAgain)
{
    mqtt_double::note_stdout_at_waits();
    mqtt_double::script_receive({message("t", "m", -3)});
    const ProgramRun run = run_program(subscriber_main, {"t"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "m\nStopping\n");
    // The record is "m" and a line feed, two bytes. The count is 0 at the first receive and
    // already 2 at the second connect, so the record went out before the reconnect and not at the
    // next wait.
    EXPECT_EQ(run.calls, concat({{create_default, "setFreshStart", at(resume, 0), subscribe_t,
                                  at(receive, 0), "freeMessage set", "free t", at(resume, 2), subscribe_t,
                                  at(receive, 2), "isConnected", end_session, at(drop, 2), disconnect,
                                  destroy}}));
}

// Messages already queued are written together, but every record is out
// before a receive that may wait, and the last one before the stop's
// disconnect when --count is reached.
TEST_F(SubscriberMain, RecordsInHandAreWrittenBeforeEveryWait)
{
    mqtt_double::note_stdout_at_waits();
    // Asked before each receive: nothing queued, then two and one more.
    mqtt_double::script("pending", {0, 2, 1, 0});
    mqtt_double::script_receive({message("t", "a"), message("t", "b"), message("t", "c"), message("t", "d")});
    const ProgramRun run = run_program(subscriber_main, {"t", "--count", "4"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "a\nb\nc\nd\nStopping\n");
    const Calls message_taken = {"freeMessage set", "free t"};
    // After "a" two messages are queued and after "b" one, so both records stay in the buffer.
    // After "c" nothing is queued, so the three records go out together, 6 bytes, before the
    // receive that may wait. "d" reaches --count, and its record makes it 8 before the stop drops
    // the session.
    EXPECT_EQ(run.calls, concat({{create_default, "setFreshStart", at(resume, 0), subscribe_t},
                                 {at(receive, 0)}, message_taken, {at(receive, 0)}, message_taken,
                                 {at(receive, 0)}, message_taken, {at(receive, 6)}, message_taken,
                                 {"isConnected", end_session, at(drop, 8), disconnect, destroy}}));
}

// The acks wait for the records: a release per batch, for the messages whose
// records had reached standard output by then, a skipped one counted in its
// turn, and none for a message that --count leaves unwritten.
TEST_F(SubscriberMain, MessagesAreReleasedOnceTheirRecordsAreWritten)
{
    mqtt_double::note_releases();
    mqtt_double::script("pending", {0, 2, 1, 0});
    Delivery retained = message("t", "r");
    retained.retained = true;
    mqtt_double::script_receive({message("t", "a"), retained, message("t", "b"), message("t", "c"),
                                 message("t", "d")});
    const ProgramRun run = run_program(subscriber_main, {"t", "--count", "3", "--no-retained"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "a\nb\nc\nStopping\n");
    const Calls message_taken = {receive, "freeMessage set", "free t"};
    // The first batch is "a", the retained "r" and "b": three messages but two records, hence
    // count=3 at 4 bytes. "c" is the third record and reaches --count, so it is released alone at
    // 6 bytes and "d" is not received.
    EXPECT_EQ(run.calls, concat({{create_default, "holdAcks hold=1", "setFreshStart", resume, subscribe_t},
                                 message_taken, message_taken, message_taken,
                                 {"release count=3 stdout=4"}, message_taken, {"release count=1 stdout=6"},
                                 stop}));
}

// With --sync the file is synced after the batch's write and before its
// release, once per batch.
TEST_F(SubscriberMain, SyncComesBetweenTheWriteAndTheRelease)
{
    mqtt_double::note_releases();
    // Takes the place of the real sync so that the call shows up in the double's log. It must be
    // set before run_program for the run to see it.
    sync_output = [](int fd) {
        // Seeking by 0 from the current position moves nothing and returns the offset, here the
        // bytes written so far. This needs a seekable standard output; on a pipe lseek returns -1.
        mqtt_double::log_line("sync fd=" + std::to_string(fd) + " stdout=" +
                              std::to_string(lseek(STDOUT_FILENO, 0, SEEK_CUR)));
        return 0;
    };
    mqtt_double::script("pending", {0, 1, 0});
    mqtt_double::script_receive({message("t", "a"), message("t", "b"), message("t", "c")});
    const ProgramRun run = run_program(subscriber_main, {"t", "--count", "3", "--sync"});
    // The hook is global, so the real function is put back for later tests in the same process.
    sync_output = ::fdatasync;
    EXPECT_EQ(run.status, 0);
    const Calls message_taken = {receive, "freeMessage set", "free t"};
    // One message is still queued after "a" and none after "b", so these two form a batch of 4
    // bytes; "c" follows as a batch of its own that ends at 6.
    EXPECT_EQ(run.calls, concat({{create_default, "holdAcks hold=1", "setFreshStart", resume, subscribe_t},
                                 message_taken, message_taken, {"sync fd=1 stdout=4", "release count=2 stdout=4"},
                                 message_taken, {"sync fd=1 stdout=6", "release count=1 stdout=6"}, stop}));
}

// A failed connect ends the process at once, with nothing cleaned up.
TEST_F(SubscriberMain, FailedConnectOrSubscribeExits1)
{
    // connects and subscribes hold the results of successive calls. An empty list lets the calls
    // succeed, as the subscribe rows show by getting past the connect.
    struct Case {
        const char* name;
        std::vector<int> connects;
        std::vector<int> subscribes;
        std::vector<Delivery> deliveries;
        std::string out;
        Calls calls;
    };
    // In the rows with failed_wait the first connect and subscribe succeed and the broken wait
    // leads to a second round. {0, 5} therefore refuses the reconnect, and {0, -11} the subscribe
    // that follows it.
    const Case cases[] = {
        {"first connect", {-6}, {}, {}, "Failed to connect, return code -6\n", start},
        {"first connect refused", {3}, {}, {}, "Failed to connect, return code 3\n", start},
        {"reconnect", {0, 5}, {}, {failed_wait(-3)}, "Failed to connect, return code 5\n",
         concat({start, {subscribe_t, receive, resume}})},
        {"first subscribe", {}, {-15}, {}, "Failed to subscribe, return code -15\n", concat({start, {subscribe_t}})},
        {"subscribe after reconnect", {}, {0, -11}, {failed_wait(-3)}, "Failed to subscribe, return code -11\n",
         concat({start, {subscribe_t, receive, resume, subscribe_t}})},
    };
    for (const Case& c : cases) {
        mqtt_double::reset();
        mqtt_double::script("connect", c.connects);
        mqtt_double::script("subscribe", c.subscribes);
        mqtt_double::script_receive(c.deliveries);
        const ProgramRun run = run_program(subscriber_main, {"t"});
        EXPECT_EQ(run.status, 1) << c.name;
        EXPECT_EQ(run.out, c.out) << c.name;
        EXPECT_EQ(run.calls, c.calls) << c.name;
    }
}

// Under MQTT 5 the failure lines name the server's reason.
TEST_F(SubscriberMain, FailuresUnderMqtt5NameTheReason)
{
    struct Case {
        const char* name;
        std::vector<int> connects;
        std::vector<int> subscribes;
        std::string out;
    };
    // A positive result is printed as a reason code in hex with its name. A negative one is the
    // library's own status and keeps the "return code" form even under MQTT 5.
    const Case cases[] = {
        {"connect", {0x87}, {}, "Failed to connect, reason code 0x87 (Not authorized)\n"},
        {"subscribe", {}, {0xA2}, "Failed to subscribe, reason code 0xA2 (Wildcard Subscriptions not supported)\n"},
        {"library status", {-6}, {}, "Failed to connect, return code -6\n"},
    };
    for (const Case& c : cases) {
        mqtt_double::reset();
        mqtt_double::script("connect", c.connects);
        mqtt_double::script("subscribe", c.subscribes);
        const ProgramRun run = run_program(subscriber_main, {"t/#", "--protocol", "5", "--showtopics", "off"});
        EXPECT_EQ(run.status, 1) << c.name;
        EXPECT_EQ(run.out, "topic is t/#\n" + c.out) << c.name;
    }
}

// A server that refuses the will refuses it on every attempt: named as the
// will's, and not retried however long --retry would try.
TEST_F(SubscriberMain, ARefusedWillIsNamedAndNotRetried)
{
    // The first connect is accepted, so the refusal meets the reconnect after the failed wait,
    // where --retry would otherwise allow further attempts.
    mqtt_double::script("connect", {0, 0x9A});
    mqtt_double::script_receive({failed_wait(-3)});
    const ProgramRun run =
        run_program(subscriber_main, {"t", "--protocol", "5", "--retry", "60", "--will-topic", "w", "--will-retain"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "Failed to connect, reason code 0x9A (Retain not supported)\n"
                       "The server refused the last will: Retain not supported\n");
    const auto with_will = [](const std::string& call) {
        return call.starts_with("connect ") && call.find(" will=set ") != std::string::npos;
    };
    // One connect at the start and one after the failed wait; a third would be a retry.
    EXPECT_EQ(std::count_if(run.calls.begin(), run.calls.end(), with_will), 2);
}

// Standard output holds only records under --json: a refused property is
// told elsewhere.
TEST_F(SubscriberMain, RefusedPropertyEndsTheRunAndKeepsJsonOutputClean)
{
    for (bool json : {false, true}) {
        mqtt_double::reset();
        mqtt_double::script("setConnectProperties", {-1});
        std::vector<std::string> args = {"t", "--protocol", "5", "--property", "k=v"};
        if (json)
            args.push_back("--json");
        const ProgramRun run = run_program(subscriber_main, args);
        EXPECT_EQ(run.status, 1) << json;
        // Without --json the message must be on standard output, with --json it must be absent
        // from it.
        EXPECT_EQ(run.out.find("Invalid property") != std::string::npos, !json) << run.out;
    }
}

// A keep-alive that cannot go on the wire reaches the library saturated,
// never wrapped into range, so the library refuses it.
TEST_F(SubscriberMain, KeepaliveBeyond32BitsReachesTheLibraryOutOfRange)
{
    // 4294967306 is 2^32 + 10. Wrapped to 32 bits it would become 10, an ordinary keep-alive, and
    // the mistake would go unnoticed; the expected 2147483647 is INT_MAX.
    const ProgramRun run = run_program(subscriber_main, {"t", "--keepalive", "4294967306"});
    // Ends the test before calls[2] is read from a log that is too short. Index 2 is the connect,
    // after create and setFreshStart.
    ASSERT_GE(run.calls.size(), 3u);
    EXPECT_EQ(run.calls[2], connect_call(2147483647, "null", "null", 0));
}

// A failed create leaves no handle to pass on, so no connect, disconnect or destroy may follow it
// in the log.
TEST_F(SubscriberMain, FailedCreateIsReportedAndTheHandleNotUsed)
{
    mqtt_double::script("create", {-4});
    const ProgramRun run = run_program(subscriber_main, {"t"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "Failed to create client, return code -4\n");
    EXPECT_EQ(run.calls, (Calls{create_default}));
}

TEST_F(SubscriberMain, LongServerUriIsHandedOverWhole)
{
    // With ":12345" this makes an address of 306 characters, so a cut by a smaller fixed buffer
    // would show.
    const std::string host(300, 'h');
    const ProgramRun run = run_program(subscriber_main, {"t", "--host", host, "--port", "12345"});
    ASSERT_GE(run.calls.size(), 1u);
    EXPECT_EQ(run.calls[0], "create uri=" + host + ":12345 clientid=mqtap persistence=1 context=null");
}

// The stop request does not cut the connect sequence short: the subscribe still follows, then the
// stop sequence without a receive in between.
TEST_F(SubscriberMain, StopDuringConnectStillSubscribesThenStops)
{
    mqtt_double::raise_during("connect", 1, SIGINT);
    const ProgramRun run = run_program(subscriber_main, {"t"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Stopping\n");
    EXPECT_EQ(run.calls, concat({start, {subscribe_t}, stop}));
}

// After either signal an interrupt ends the process at once; a second
// termination signal is only one more stop request.
TEST_F(SubscriberMain, SecondSignal)
{
    // status is 128 plus the signal number, the shell's convention for a process ended by a
    // signal, or 0 after an orderly stop.
    struct Case {
        int first;
        int second;
        int status;
    };
    for (const Case& c : {Case{SIGTERM, SIGINT, 128 + SIGINT}, Case{SIGINT, SIGINT, 128 + SIGINT},
                          Case{SIGTERM, SIGTERM, 0}}) {
        mqtt_double::reset();
        mqtt_double::raise_during("connect", 1, c.first);
        // The subscribe still runs after a stop request during the connect, so raising the second
        // signal here fixes the order of the two.
        mqtt_double::raise_during("subscribe", 1, c.second);
        const ProgramRun run = run_program(subscriber_main, {"t"});
        EXPECT_EQ(run.status, c.status) << c.first << " then " << c.second;
    }
}

} // namespace
