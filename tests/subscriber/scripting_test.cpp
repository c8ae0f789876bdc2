// mqtap for scripts: help and version, --count, --no-retained, --json read
// back by python3, and a standard output that fails or whose reader goes.
#include "mqtt_double.h"
#include "help_text.h"
#include "hex.h"
#include "program_runner.h"
#include "subscriber_calls.h"
#include "subscriber_main.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace subscriber_calls;
using test_support::hex;

// Takes the delivery by value, so it can wrap a message() call in place; message() itself sets
// neither of these two fields.
Delivery with_flags(Delivery delivery, int qos, bool retained)
{
    delivery.qos = qos;
    delivery.retained = retained;
    return delivery;
}

class SubscriberScripting : public testing::Test {
protected:
    void SetUp() override { mqtt_double::reset(); }
};

TEST_F(SubscriberScripting, HelpListsEveryOptionOnALineOfItsOwnAndExits0)
{
    // The first argument only, whatever follows it.
    const ProgramRun run = run_program(subscriber_main, {"--help", "--qos", "5"});
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(run.calls.empty());
    EXPECT_EQ(help_text_faults(run.out, "Usage: mqtap topicname <options>, where options are:",
                               with_shared_options({"--qos <0|1|2>", "--host <hostname>", "--port <port>",
                                                    "--clientid <id>", "--username <name>", "--password <password>",
                                                    "--delimiter <delim>", "--showtopics <on|off>",
                                                    "--keepalive <seconds>", "--count <n>", "--timeout <seconds>",
                                                    "--json", "--no-retained", "--filter <filter>",
                                                    "--exclude <filter>", "--quiet", "--durable",
                                                     "--session-expiry <seconds>", "--subscribe-only", "--sync"})),
              std::vector<std::string>{});
}

TEST_F(SubscriberScripting, VersionComesFromTheBuild)
{
    const ProgramRun run = run_program(subscriber_main, {"--version"});
    EXPECT_EQ(run.status, 0);
    // MQ_VERSION has to be a string literal, as it is joined to its neighbours at compile time.
    EXPECT_EQ(run.out, "mqtap " MQ_VERSION "\n");
    EXPECT_TRUE(run.calls.empty());
}

// Once the count is reached the orderly stop follows at once: no further
// wait, the kept session dropped.
TEST_F(SubscriberScripting, CountStopsOnceThatManyRecordsAreWritten)
{
    mqtt_double::script_receive({message("t", "a"), message("t", "b")});
    ProgramRun run = run_program(subscriber_main, {"t", "--count", "1"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "a\nStopping\n");
    // A single receive in the log shows that "b", though scripted, was never asked for.
    EXPECT_EQ(run.calls, concat({start, {subscribe_t, receive, "freeMessage set", "free t"}, stop}));

    mqtt_double::reset();
    std::vector<Delivery> deliveries;
    std::string records;
    for (int i = 0; i < 1001; ++i) {
        deliveries.push_back(message("t", std::to_string(i)));
        if (i % 100 == 0)
            deliveries.push_back(Delivery{}); // quiet waits count for nothing
        // Message 1000 is scripted but left out of the expected text, so a count that overshoots
        // by one shows up as an extra line.
        if (i < 1000)
            records += std::to_string(i) + "\n";
    }
    mqtt_double::script_receive(deliveries);
    run = run_program(subscriber_main, {"t", "--count", "1000"});
    EXPECT_EQ(run.status, 0);
    // Compared inside EXPECT_TRUE so that a mismatch prints a size instead of a thousand lines.
    EXPECT_TRUE(run.out == records + "Stopping\n") << run.out.size() << " bytes";
    // 1000 messages plus the quiet waits after 0, 100, ... 900, which are 10. Message 1000 and the
    // quiet wait after it lie beyond the stop.
    EXPECT_EQ(std::count(run.calls.begin(), run.calls.end(), receive), 1010);
}

// Retained messages are stale state: skipped, and not counted.
TEST_F(SubscriberScripting, NoRetainedSkipsRetainedMessagesWithoutCountingThem)
{
    // Were "old" skipped but still counted, the run would stop after "a"; were it written, it
    // would come first in the output. "c" is there to show that the stop comes at two.
    mqtt_double::script_receive({with_flags(message("t", "old"), 1, true), message("t", "a"), Delivery{},
                                 with_flags(message("t", "older"), 2, true), message("t", "b"), message("t", "c")});
    const ProgramRun run = run_program(subscriber_main, {"t", "--no-retained", "--count", "2"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "a\nb\nStopping\n");
}

// Every filter in one subscribe, again after a reconnect; the records name
// their topics; an excluded topic is neither written nor counted.
TEST_F(SubscriberScripting, FiltersAndExclusions)
{
    mqtt_double::script_receive({message("t", "a"), message("u/noisy", "n"), failed_wait(-3), message("u/x", "b"),
                                 message("v", "c")});
    const ProgramRun run =
        run_program(subscriber_main, {"t", "--filter", "u/+", "--filter", "v", "--exclude", "u/noisy", "--count", "3"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "t\ta\nu/x\tb\nv\tc\nStopping\n");
    const std::string subscribe_all = "subscribeMany t:2 u/+:2 v:2";
    EXPECT_EQ(std::count(run.calls.begin(), run.calls.end(), subscribe_all), 2);
    EXPECT_EQ(std::count(run.calls.begin(), run.calls.end(), subscribe_t), 0);
}

// A filter the server refuses leaves the others served; all refused is the
// failure of a refused subscribe.
TEST_F(SubscriberScripting, RefusedFiltersEndTheRunOnlyWhenAllAre)
{
    mqtt_double::script("granted", {0x80, 2});
    mqtt_double::script_receive({message("u", "a")});
    ProgramRun run = run_program(subscriber_main, {"t", "--filter", "u", "--count", "1"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "u\ta\nStopping\n");

    mqtt_double::reset();
    mqtt_double::script("granted", {0x80, 0x80});
    run = run_program(subscriber_main, {"t", "--filter", "u"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "Failed to subscribe, return code -15\n");

    mqtt_double::reset();
    mqtt_double::script("granted", {0x87, 0x97});
    run = run_program(subscriber_main, {"t", "--filter", "u", "--protocol", "5"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "Failed to subscribe, reason code 0x97 (Quota exceeded)\n");
}

// One payload with its flags and the member that must carry it. Valid UTF-8 counts as text even
// with control bytes or NULs in it; any other byte sequence must come as base64.
struct JsonCase {
    std::string payload;
    int qos;
    bool retained;
    bool text; // as "payload", else as "payload_base64"
};

// Runs python3 on the program's output: one line per record with the
// members read back, the payload's bytes in hex.
std::string read_back_with_python(const std::string& output)
{
    // The process id keeps test processes that run side by side from sharing files.
    const std::string dir = testing::TempDir() + "mqtap-json-" + std::to_string(getpid());
    const std::string records = dir + ".jsonl", script = dir + ".py", answer = dir + ".out";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before python3 opens it.
    std::ofstream(records, std::ios::binary) << output;
    // A raw line feed inside a record would split it and make json.loads fail. Joining the keys of
    // r gives them in the order they were written, so member order is checked too. Any failed
    // assert or exception ends the script with a non-zero status.
    std::ofstream(script) << R"(import base64, json, re, sys
data = open(sys.argv[1], 'rb').read()
assert data.endswith(b'\n'), 'no line feed at the end'
for line in data.split(b'\n')[:-1]:
    r = json.loads(line)
    text = 'payload' in r
    payload = r['payload'].encode('utf-8') if text else base64.b64decode(r['payload_base64'], validate=True)
    timed = re.fullmatch(r'\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z', r['time']) is not None
    print(r['topic'], r['qos'], r['retained'], 'text' if text else 'base64', ','.join(r), timed, payload.hex())
)";
    const int status = std::system(("timeout 60 python3 " + script + " " + records + " > " + answer).c_str());
    std::ifstream in(answer);
    std::string lines((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const std::string& file : {records, script, answer})
        std::remove(file.c_str());
    // The status is the raw wait status, so an exit code of 1 reads as 256. The message cannot
    // equal the expected lines, so the caller's comparison fails and shows it.
    return status == 0 ? lines : "python3 failed with status " + std::to_string(status);
}

TEST_F(SubscriberScripting, JsonCarriesEveryPayloadByteForByteWithItsQosAndRetainedFlag)
{
    std::string big_text(1 << 20, 'x');
    // Four bytes replace four, so the size stays at 1 MiB, with one character beyond the basic
    // plane in the middle of the plain ones.
    big_text.replace(1000, 4, "\xf0\x9f\x98\x80"); // U+1F600
    std::string big_binary(1 << 20, '\0');
    // The bytes run 0x80, 0x87, 0x8e and so on; as 7 is odd, each stretch of 256 holds every byte
    // value. The leading 0x80 is a continuation byte without a start, so the whole is not UTF-8.
    // The length is one more than a multiple of 3, so the base64 ends in padding.
    for (size_t i = 0; i < big_binary.size(); ++i)
        big_binary[i] = static_cast<char>(i * 7 + 0x80);
    // The payload with NULs is built with an explicit length, since a plain literal would end at
    // its first NUL.
    const JsonCase cases[] = {
        {"say \"hi\" \\ back\\slash \xc3\xa9 \xe2\x82\xac", 0, false, true},
        {"\x01\x08\x0c\x1b[0m\x1f\x7f", 1, true, true},
        {"a\tb\nc\r\n", 2, false, true},
        {std::string("\0a\0b\0", 5), 1, false, true},
        {"", 0, true, true},
        {"\xff\xfe", 1, false, false},
        {"\xc0\xaf", 2, true, false},         // overlong '/'
        {"\xed\xa0\x80", 0, false, false},    // a surrogate
        {"ab\xe2\x82", 1, false, false},      // cut short
        {"\xf4\x90\x80\x80", 2, false, false}, // past U+10FFFF
        {big_text, 1, false, true},
        {big_binary, 2, true, false},
    };
    std::vector<Delivery> deliveries;
    std::string expected;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const JsonCase& c = cases[i];
        // The index in the topic makes a lost, doubled or swapped record visible.
        const std::string topic = "t/" + std::to_string(i);
        deliveries.push_back(with_flags(message(topic, c.payload), c.qos, c.retained));
        // Must match the script's print line exactly. Case 5, the bytes ff fe, gives "t/5 1 False
        // base64 topic,qos,retained,payload_base64,time True fffe"; the empty payload of case 4
        // leaves a trailing space.
        expected += topic + " " + std::to_string(c.qos) + (c.retained ? " True " : " False ") +
                    (c.text ? "text topic,qos,retained,payload,time" : "base64 topic,qos,retained,payload_base64,time") +
                    " True " + hex(c.payload) + "\n";
    }
    mqtt_double::script_receive(deliveries);
    // No "topic is" line for the wildcard, no "Stopping": records alone.
    const ProgramRun run = run_program(subscriber_main, {"#", "--json"});
    EXPECT_EQ(run.status, 0);
    const std::string read_back = read_back_with_python(run.out);
    // Cut to 2000 characters because the two large payloads alone come to 4 MiB of hex.
    EXPECT_TRUE(read_back == expected) << read_back.substr(0, 2000);
}

// The runs below keep what the program writes to standard error in this
// file; set before run_program, which forks.
const std::string stderr_file = testing::TempDir() + "mqtap-stderr-" + std::to_string(getpid());

// Called from the main functions below, so that it acts in the forked child. O_TRUNC starts each
// run with an empty file, and after dup2 the extra descriptor is no longer needed.
void stderr_to_file()
{
    const int fd = open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDERR_FILENO);
    close(fd);
}

// Removes the file once read, so call it once per run: a second call finds nothing and returns an
// empty string.
std::string stderr_text()
{
    std::ifstream in(stderr_file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(stderr_file.c_str());
    return text;
}

int main_with_stderr(int argc, char** argv)
{
    stderr_to_file();
    return subscriber_main(argc, argv);
}

// Standard output into a pipe whose reader has gone.
int main_into_closed_pipe(int argc, char** argv)
{
    stderr_to_file();
    int ends[2];
    // 98 is a status that no case expects, so a failed setup cannot pass for a result.
    if (pipe(ends) != 0)
        return 98;
    // With the read end closed before the program starts, its first write already finds no reader.
    close(ends[0]);
    dup2(ends[1], STDOUT_FILENO);
    close(ends[1]);
    return subscriber_main(argc, argv);
}

// Every write to /dev/full fails with ENOSPC, which is where the expected "No space left on
// device" comes from.
int main_into_full_disk(int argc, char** argv)
{
    stderr_to_file();
    const int fd = open("/dev/full", O_WRONLY);
    dup2(fd, STDOUT_FILENO);
    close(fd);
    return subscriber_main(argc, argv);
}

TEST_F(SubscriberScripting, WithJsonOrQuietFailureLinesGoToStandardError)
{
    for (const char* option : {"--json", "--quiet"}) {
        mqtt_double::reset();
        mqtt_double::script("connect", {-6});
        const ProgramRun run = run_program(main_with_stderr, {"a/#", option});
        EXPECT_EQ(run.status, 1) << option;
        EXPECT_EQ(run.out, "") << option;
        EXPECT_EQ(stderr_text(), "Failed to connect, return code -6\n") << option;
    }
}

// --quiet: the plain records and nothing else, no "topic is", no "Stopping".
TEST_F(SubscriberScripting, QuietWritesTheRecordsAlone)
{
    mqtt_double::script_receive({message("a/b", "one"), message("a/c", "two")});
    const ProgramRun run = run_program(main_with_stderr, {"a/#", "--quiet", "--count", "2"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "a/b\tone\na/c\ttwo\n");
    EXPECT_EQ(stderr_text(), "");
}

// A reader that has gone ends the run in order, the kept session dropped,
// with status 0, found on a write or on a quiet wait; any other failed
// write is a failure, said on standard error.
TEST_F(SubscriberScripting, StandardOutputThatTakesNoMoreStopsInOrder)
{
    // waits is the part of the call log between the subscribe and the orderly stop, the only part
    // that differs between cases.
    struct Case {
        const char* name;
        MainFunction main_function;
        std::vector<Delivery> deliveries;
        std::vector<int> pending;
        int status;
        std::string errors;
        Calls waits;
    };
    const Calls message_wait = {receive, "freeMessage set", "free t"};
    // Where a second delivery is scripted, waits still holds one receive: the run must end at the
    // failed write, or at the quiet wait, before asking for it.
    const Case cases[] = {
        {"write into a closed pipe", main_into_closed_pipe, {message("t", "a"), message("t", "b")}, {}, 0, "",
         message_wait},
        {"quiet wait on a closed pipe", main_into_closed_pipe, {Delivery{}, message("t", "a")}, {}, 0, "",
         {receive}},
        {"write to a full disk", main_into_full_disk, {message("t", "a"), message("t", "b")}, {}, 1,
         "Failed to write to standard output: No space left on device\n", message_wait},
        // A signal with a record still in the buffer, more said to be queued.
        {"stop with a record in hand on a full disk", main_into_full_disk, {message("t", "a")}, {0, 1}, 1,
         "Failed to write to standard output: No space left on device\n", concat({message_wait, {receive}})},
    };
    for (const Case& c : cases) {
        mqtt_double::reset();
        mqtt_double::script_receive(c.deliveries);
        mqtt_double::script("pending", c.pending);
        const ProgramRun run = run_program(c.main_function, {"t"});
        EXPECT_EQ(run.status, c.status) << c.name;
        EXPECT_EQ(stderr_text(), c.errors) << c.name;
        // stop is expected in full even where the status is 1, so a failed write must not skip
        // dropping the session.
        EXPECT_EQ(run.calls, concat({start, {subscribe_t}, c.waits, stop})) << c.name;
    }
}

} // namespace
