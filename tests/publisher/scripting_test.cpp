// mqfeed for scripts: help and version, --whole, --json lines good and bad.
#include "mqtt_double.h"
#include "help_text.h"
#include "program_runner.h"
#include "publisher_calls.h"
#include "publisher_main.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

namespace {

using namespace publisher_calls;

// Runs publisher_main through run_program with a given command line and input, then compares the
// exit status, the whole printed text and the exact sequence of calls that the MQTT double logged.
// Both comparisons are strict, so an extra, missing or reordered call or line of output fails a
// test. The double keeps its log and scripted statuses outside the fixture, which is why it is
// reset before each test.
class PublisherScripting : public testing::Test {
protected:
    void SetUp() override { mqtt_double::reset(); }
};

TEST_F(PublisherScripting, HelpListsEveryOptionOnALineOfItsOwnAndExits0)
{
    // The first argument only, whatever follows it.
    const ProgramRun run = run_program(publisher_main, {"--help", "--qos", "5"});
    // A QoS of 5 is outside the 0, 1 or 2 that the help text names, so status 0 shows that the
    // arguments after --help were not checked.
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(run.calls.empty());
    // Compared with an empty list rather than tested for emptiness, so that a failure prints the
    // faults themselves.
    EXPECT_EQ(help_text_faults(run.out, "Usage: mqfeed topicname <options>, where options are:",
                               with_shared_options({"--retained", "--verbose", "--qos <0|1|2>", "--host <hostname>",
                                                    "--port <port>", "--clientid <id>", "--username <name>",
                                                    "--password <password>", "--maxdatalen <bytes>",
                                                    "--delimiter <delim>", "--whole", "--json", "--max-inflight <n>",
                                                    "--expiry <seconds>", "--content-type <text>",
                                                    "--keepalive <seconds>", "--rate <n>", "--spool <dir>", "--spool-max <size>"})),
              std::vector<std::string>{});
}

TEST_F(PublisherScripting, VersionComesFromTheBuild)
{
    const ProgramRun run = run_program(publisher_main, {"--version"});
    EXPECT_EQ(run.status, 0);
    // MQ_VERSION is joined to its neighbours by literal concatenation, so the build must define it
    // as a quoted string.
    EXPECT_EQ(run.out, "mqfeed " MQ_VERSION "\n");
    EXPECT_TRUE(run.calls.empty());
}

// Neither the delimiter nor --maxdatalen cuts it; an empty input is one
// empty message.
TEST_F(PublisherScripting, WholeInputIsOneMessage)
{
    // The explicit length 4 keeps the zero byte and what follows it; built from the bare literal,
    // the string would end after "b". The whole input is 150 + 2 + 4 = 156 bytes.
    const std::string input = std::string(150, 'a') + "\n\n" + std::string("b\0c\n", 4);
    for (const std::string& bytes : {input, std::string()}) {
        // SetUp runs once for the test, so the second pass needs its own reset or its log would
        // start with the calls of the first.
        mqtt_double::reset();
        const ProgramRun run = run_program(publisher_main, {"t", "--whole", "--qos", "1", "--retained"}, {bytes});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, start_lines + "Stopping\n");
        // One publish in either pass: len=156 in the first, len=0 with an empty payload in the
        // second.
        EXPECT_EQ(run.calls, (Calls{check_topic, create_default, set_callbacks, connect_call(),
                                    publish_call(bytes, 1, 1), "yield", "isConnected", drain, disconnect, destroy}));
    }
}

// Part of the input is not the message that was asked for.
TEST_F(PublisherScripting, WholeInputCutShortByAStopPublishesNothing)
{
    ProgramInput input{"begun"};
    // With the input held open the program never sees its end, so the signal finds it with five
    // bytes of an unfinished message.
    input.stay_open = true;
    input.signal_when_waiting = SIGTERM;
    const ProgramRun run = run_program(publisher_main, {"t", "--whole"}, input);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, start_lines + "Stopped before the end of input: nothing published\nStopping\n");
    // No publish stands between connect and drain, yet the orderly shutdown still runs to destroy.
    EXPECT_EQ(run.calls, (Calls{check_topic, create_default, set_callbacks, connect_call(), drain, disconnect,
                                destroy}));
}

TEST_F(PublisherScripting, WholeAndJsonTogetherAreRefused)
{
    const ProgramRun run = run_program(publisher_main, {"t", "--json", "--whole"}, {"{}\n"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "--whole and --json cannot be used together: --json reads one message per line\n");
    // The refusal comes before even the topic is checked.
    EXPECT_TRUE(run.calls.empty());
}

// Every line that is not a message is reported by its number and skipped;
// the others are published, each member that a line lacks taken from the
// command line. A line may ask for QoS 2, so the session is kept.
TEST_F(PublisherScripting, JsonLinesArePublishedAndBadOnesReportedByNumber)
{
    const std::string input =
        R"({"topic":"a/b","qos":1,"retained":false,"payload":"x\ny","time":"2026-12-24T00:00:00.000001Z"})" "\n"
        "not json\n"
        R"({"payload_base64":"AP8="})" "\n"
        "[1,2]\n"
        R"({"topic":7,"payload":""})" "\n"
        R"({"qos":3,"payload":""})" "\n"
        R"({"qos":1.0,"payload":""})" "\n"
        R"({"retained":1,"payload":""})" "\n"
        R"({"payload":5})" "\n"
        R"({"payload_base64":"AP8"})" "\n"
        R"({"payload":"a","payload_base64":"YQ=="})" "\n"
        R"({"topic":"x"})" "\n"
        R"({"topic":"bad/#","payload":"z"})" "\n"
        "\n"
        R"({"topic":"t\u0000x","payload":"z"})" "\n"
        R"({"payload":"\u0000last","qos":2})";
    mqtt_double::script("checkTopic", {0, 0, 0, -8});
    const ProgramRun run = run_program(publisher_main, {"t", "--json", "--retained"}, {input});
    // Bad lines make the status 1 even though three messages went out.
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, start_lines +
                           "Bad input line 2: not valid JSON\n"
                           "Bad input line 4: not a JSON object\n"
                           "Bad input line 5: topic is not a string\n"
                           "Bad input line 6: qos is not 0, 1 or 2\n"
                           "Bad input line 7: qos is not 0, 1 or 2\n"
                           "Bad input line 8: retained is not true or false\n"
                           "Bad input line 9: payload is not a string\n"
                           "Bad input line 10: payload_base64 is not base64\n"
                           "Bad input line 11: both payload and payload_base64\n"
                           "Bad input line 12: no payload or payload_base64\n"
                           "Bad input line 13: topic refused: status -8\n"
                           "Bad input line 14: not valid JSON\n"
                           "Bad input line 15: topic holds a zero byte\n"
                           "Stopping\n");
    EXPECT_EQ(run.calls,
              (Calls{check_topic, create_default, set_callbacks, "setFreshStart",
                     connect_call("null", "null", 0), "checkTopic a/b", publish_call("x\ny", 1, 0, "a/b"), "yield",
                     publish_call(std::string("\0\xff", 2), 0, 1), "checkTopic x", "checkTopic bad/#",
                     publish_call(std::string("\0last", 5), 2, 1), "yield", "isConnected", drain, "isConnected",
                     end_session, drop, disconnect, destroy}));
}

} // namespace
