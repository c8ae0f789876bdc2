// mqtap against a real broker, fed by mosquitto_pub: its records byte for
// byte, long streams, lost links, a broker that goes, and stops.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <regex>

#include "peers.h"
#include "programs.h"
#include "proxy.h"

namespace e2e {
namespace {

using test_support::Process;

struct Message {
    std::string topic;
    std::string payload;
};

// One run of the program: its filter and options, what is published before and after it
// subscribes, and the exact bytes expected.
struct RecordCase {
    const char* name;
    std::string filter;
    std::vector<std::string> options;
    std::vector<Message> retained;  // published before the program subscribes
    std::vector<Message> live;
    std::string records;  // everything the program writes before "Stopping\n"
};

// Makes a failing test print the case's name instead of a dump of its fields.
void PrintTo(const RecordCase& c, std::ostream* out) { *out << c.name; }

using RecordParam = std::tuple<BrokerKind, RecordCase>;

class TapRecords : public ::testing::TestWithParam<RecordParam> {};

// The program's output once it holds the text, or what it holds when the wait ends.
std::string output_once(const Process& program, const std::string& text) {
    // Waits for the length, not the content, so wrong output of full length comes back at once and
    // the caller's comparison shows the difference.
    test_support::eventually([&] { return program.output().size() >= text.size(); }, kWait);
    return program.output();
}

// SIGTERM, then exit status 0 within the time-out.
bool stops_cleanly(Process& program) {
    program.send_signal(SIGTERM);
    return exits_cleanly(program, kWait);
}

// Runs one case in a fixed order: retained messages, the program, its SUBACK, live messages, then
// the stop. The order matters because a broker hands a new subscriber retained messages but not
// earlier ordinary ones.
TEST_P(TapRecords, ByteForByte) {
    const auto& [kind, c] = GetParam();
    std::string unavailable;
    auto server = start_server(kind, unavailable);
    if (!server) GTEST_SKIP() << unavailable;
    for (const auto& m : c.retained) ASSERT_EQ(peer_publish(*server, m.topic, m.payload, 1, {"-r"}), 0);

    // The id is what subscribed() looks for in the broker's log, so it has to differ from that of
    // other clients.
    const std::string id = unique_id("e2e-tap");
    // The case's options last: a bare --delimiter must end the command line.
    std::vector<std::string> options = {"--clientid", id};
    options.insert(options.end(), c.options.begin(), c.options.end());
    Process tap = run_tap(server->port(), c.filter, options);
    // A live message published before the broker has the subscription would be lost to the
    // program, and the case would wait in vain.
    ASSERT_TRUE(server->subscribed(id, 1, kWait)) << tap.output();
    for (const auto& m : c.live) ASSERT_EQ(peer_publish(*server, m.topic, m.payload, 1), 0);

    EXPECT_EQ(output_once(tap, c.records), c.records);
    ASSERT_TRUE(stops_cleanly(tap));
    // The second comparison covers the whole output after exit, so a surplus record that arrived
    // after the first one still fails the case.
    EXPECT_EQ(tap.output(), c.records + "Stopping\n");
}

// The counter is an int because an 8-bit one could not reach 256 and the loop would not end. The
// result includes zero and newline bytes.
std::string all_bytes() {
    std::string bytes;
    for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b));
    return bytes;
}

// Payloads with zero bytes are built with an explicit length: std::string("a\0b\0", 4) keeps four
// bytes, where the form without a length would stop after "a". In these cases a wildcard filter
// adds a "topic is" line and a topic with a tab before each payload, unless --showtopics says
// otherwise.
const RecordCase kRecordCases[] = {
    {"plain_filter", "e2e/plain", {}, {}, {{"e2e/plain", "one"}, {"e2e/plain", "two"}}, "one\ntwo\n"},
    {"hash_filter_shows_topics", "e2e/#", {}, {}, {{"e2e/a", "one"}, {"e2e/b/c", "two"}},
     "topic is e2e/#\ne2e/a\tone\ne2e/b/c\ttwo\n"},
    // The message that does not match would come before "two" if it came at all.
    {"plus_filter_takes_one_level", "e2e/+/x", {}, {}, {{"e2e/a/x", "one"}, {"e2e/a/y", "no"}, {"e2e/b/x", "two"}},
     "topic is e2e/+/x\ne2e/a/x\tone\ne2e/b/x\ttwo\n"},
    {"wildcard_with_topics_off", "e2e/#", {"--showtopics", "off"}, {}, {{"e2e/a", "one"}}, "topic is e2e/#\none\n"},
    {"plain_with_topics_on", "e2e/plain", {"--showtopics", "on"}, {}, {{"e2e/plain", "one"}}, "e2e/plain\tone\n"},
    {"multi_character_delimiter", "e2e/plain", {"--delimiter", "<|>"}, {},
     {{"e2e/plain", "one"}, {"e2e/plain", "two"}}, "one<|>two<|>"},
    {"empty_delimiter", "e2e/plain", {"--delimiter", ""}, {}, {{"e2e/plain", "one"}, {"e2e/plain", "two"}},
     "onetwo"},
    {"bare_delimiter_last", "e2e/plain", {"--delimiter"}, {}, {{"e2e/plain", "one"}, {"e2e/plain", "two"}},
     "onetwo"},
    {"zero_bytes_written_whole", "e2e/plain", {}, {}, {{"e2e/plain", std::string("a\0b\0", 4)}},
     std::string("a\0b\0\n", 5)},
    {"every_byte_value", "e2e/plain", {}, {}, {{"e2e/plain", all_bytes()}}, all_bytes() + "\n"},
    {"empty_payloads", "e2e/#", {}, {}, {{"e2e/a", ""}, {"e2e/b", "z"}}, "topic is e2e/#\ne2e/a\t\ne2e/b\tz\n"},
    {"empty_payload_without_delimiter_writes_nothing", "e2e/plain", {"--delimiter"}, {},
     {{"e2e/plain", ""}, {"e2e/plain", "x"}, {"e2e/plain", ""}}, "x"},
    {"retained_then_live", "e2e/#", {}, {{"e2e/kept", "old"}}, {{"e2e/kept", "new"}},
     "topic is e2e/#\ne2e/kept\told\ne2e/kept\tnew\n"},
};

// Test names end in the case's name, which must therefore be unique in the table and made of
// letters, digits and underscores.
std::string record_name(const ::testing::TestParamInfo<RecordParam>& info) {
    return std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Mosquitto, TapRecords,
                         ::testing::Combine(::testing::Values(BrokerKind::mosquitto), ::testing::ValuesIn(kRecordCases)),
                         record_name);
// The same table runs against both brokers, so the expected bytes may not depend on which one
// delivers them.
INSTANTIATE_TEST_SUITE_P(Aedes, TapRecords,
                         ::testing::Combine(::testing::Values(BrokerKind::aedes), ::testing::ValuesIn(kRecordCases)),
                         record_name);

using StreamParam = std::tuple<BrokerKind, int>;

class TapWholeStream : public ::testing::TestWithParam<StreamParam> {};

// One mosquitto_pub -l connection publishes as fast as the broker takes it.
TEST_P(TapWholeStream, HundredThousandMessagesWrittenInOrder) {
    const auto [kind, qos] = GetParam();
    std::string unavailable;
    auto server = start_server(kind, unavailable);
    if (!server) GTEST_SKIP() << unavailable;
    // The same text serves as input and as expected output: each input line becomes one message,
    // and the program ends each record with a newline by default.
    const std::string records = joined(numbered_lines(100000));

    const std::string id = unique_id("e2e-tap");
    Process tap = run_tap(server->port(), "e2e/stream", {"--clientid", id, "--qos", std::to_string(qos)});
    ASSERT_TRUE(server->subscribed(id, 1, kWait));
    Process publisher = peer_publish_lines(*server, "e2e/stream", qos);
    // The publisher's input stays open for now, so it is still connected while the program catches
    // up.
    ASSERT_TRUE(publisher.write_input(records)) << publisher.errors();

    const std::string written = output_once(tap, records);
    // The count tells how many records are missing when the comparison below fails.
    EXPECT_EQ(count_of(written, "\n"), count_of(records, "\n")) << "records written";
    // EXPECT_TRUE on the comparison keeps a failure from printing both streams of 100,000 lines.
    EXPECT_TRUE(written == records);
    // End of input is what makes mosquitto_pub -l finish, so this has to come before the wait for
    // its exit.
    publisher.close_input();
    EXPECT_TRUE(exits_cleanly(publisher, kWait)) << publisher.errors();
    ASSERT_TRUE(stops_cleanly(tap));
}

std::string stream_name(const ::testing::TestParamInfo<StreamParam>& info) {
    return "qos" + std::to_string(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Mosquitto, TapWholeStream,
                         ::testing::Combine(::testing::Values(BrokerKind::mosquitto), ::testing::Values(0, 1, 2)),
                         stream_name);
INSTANTIATE_TEST_SUITE_P(Aedes, TapWholeStream,
                         ::testing::Combine(::testing::Values(BrokerKind::aedes), ::testing::Values(1)), stream_name);

// The reason can be dropped here, since start_server() returns for mosquitto before it touches
// that string.
std::unique_ptr<TestServer> mosquitto() {
    std::string unavailable;
    return start_server(BrokerKind::mosquitto, unavailable);
}

// The program goes through the proxy while the publisher talks to the broker directly, so the cut
// hits the program's link alone.
TEST(TapCut, ReconnectsSubscribesAgainAndGoesOn) {
    auto server = mosquitto();
    test_support::Proxy proxy(server->port());
    const std::string id = unique_id("e2e-tap");
    Process tap = run_tap(proxy.port(), "e2e/cut", {"--clientid", id});
    ASSERT_TRUE(server->subscribed(id, 1, kWait));
    // At QoS 0: at QoS 1 a cut that swallowed the acknowledgement would
    // rightly bring "before" a second time.
    ASSERT_EQ(peer_publish(*server, "e2e/cut", "before", 0), 0);
    // "before" must be written out before the cut, or it could be lost with the link at QoS 0.
    ASSERT_EQ(output_once(tap, "before\n"), "before\n");

    proxy.cut();
    // Two, because the SUBACK of the first connection is still in the log. Waiting for one would
    // return at once, before the program is back.
    ASSERT_TRUE(server->subscribed(id, 2, kWait)) << tap.output();
    ASSERT_EQ(peer_publish(*server, "e2e/cut", "after", 1), 0);
    EXPECT_EQ(output_once(tap, "before\nafter\n"), "before\nafter\n");
    ASSERT_TRUE(stops_cleanly(tap));
    EXPECT_EQ(tap.output(), "before\nafter\nStopping\n");
}

// Here the broker itself goes, so reconnecting cannot succeed, and the program has to end with
// status 1 rather than 0.
TEST(TapBrokerGone, ReconnectFailsWithItsLine) {
    auto server = mosquitto();
    const std::string id = unique_id("e2e-tap");
    Process tap = run_tap(server->port(), "e2e/gone", {"--clientid", id});
    ASSERT_TRUE(server->subscribed(id, 1, kWait));
    server->stop();
    auto status = tap.wait(std::chrono::seconds(5));
    ASSERT_TRUE(status) << "still running after the broker went";
    EXPECT_TRUE(status->exited_with(1)) << status->describe();
    // regex_match() has to match the whole output, so a record or a "Stopping" line beside the
    // failure line would fail the test. The number may be negative.
    EXPECT_TRUE(std::regex_match(tap.output(), std::regex("Failed to connect, return code -?[0-9]+\n")))
        << tap.output();
}

class TapStops : public ::testing::TestWithParam<int> {};

TEST_P(TapStops, WithinAboutASecond) {
    auto server = mosquitto();
    const std::string id = unique_id("e2e-tap");
    Process tap = run_tap(server->port(), "e2e/stop", {"--clientid", id});
    ASSERT_TRUE(server->subscribed(id, 1, kWait));
    // Taken before the signal goes out, so the measured time includes its delivery.
    const auto signalled = std::chrono::steady_clock::now();
    tap.send_signal(GetParam());
    // The longer kWait lets a slow stop still finish, so that the time check below can report it
    // apart from a hang.
    ASSERT_TRUE(exits_cleanly(tap, kWait));
    // The wait in progress ends within its second.
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::milliseconds(1500));
    EXPECT_EQ(tap.output(), "Stopping\n");
}

// The parameter is a bare signal number, so the name generator turns it into a readable test name.
INSTANTIATE_TEST_SUITE_P(Mosquitto, TapStops, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return info.param == SIGINT ? "sigint" : "sigterm"; });

}  // namespace
}  // namespace e2e
