// Both programs in scripts, against mosquitto: mqtap stopping after a count
// or a time-out, a capture with mqtap --json replayed by mqfeed --json, and
// mqfeed --whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>

#include "fake_broker.h"
#include "peer_clients.h"
#include "peers.h"
#include "programs.h"

namespace e2e {
namespace {

using test_support::Input;
using test_support::Process;
using test_support::peer_line;
using Clock = std::chrono::steady_clock;

// Each call starts a broker of its own, so no retained message or session of one test reaches
// another; the replay test calls it twice to have a source and a target.
std::unique_ptr<TestServer> mosquitto() {
    std::string unavailable;
    return start_server(BrokerKind::mosquitto, unavailable);
}

class TapCount : public ::testing::TestWithParam<int> {};

// A few more messages come than are counted; mqtap ends by itself.
TEST_P(TapCount, StopsByItselfAfterThatManyRecords) {
    const int count = GetParam();
    auto server = mosquitto();
    // The five surplus lines show that the count ends mqtap, not a lack of messages: with --count
    // 1 six lines are published, and one may be printed.
    const auto lines = numbered_lines(count + 5);
    const std::string id = unique_id("e2e-tap");
    Process tap = run_tap(server->port(), "e2e/count", {"--clientid", id, "--count", std::to_string(count)});
    // The messages are not retained, so one published before the broker has acknowledged the
    // subscription would never reach mqtap. The unique client id is what the broker's log is
    // searched for.
    ASSERT_TRUE(server->subscribed(id, 1, kWait));
    Process publisher = peer_publish_lines(*server, "e2e/count", 1);
    ASSERT_TRUE(publisher.write_input(joined(lines)));

    ASSERT_TRUE(exits_cleanly(tap, kWait)) << tap.output().size() << " bytes written";
    const std::vector<std::string> counted(lines.begin(), lines.begin() + count);
    // Compared whole, so a record beyond the count fails the test as much as a missing one. The
    // bare comparison keeps a failure at 1000 records down to a byte count.
    EXPECT_TRUE(tap.output() == joined(counted) + "Stopping\n") << tap.output().size() << " bytes written";
    // Closed only after the checks, so that the publisher's end plays no part in mqtap's stop.
    publisher.close_input();
}

INSTANTIATE_TEST_SUITE_P(Mosquitto, TapCount, ::testing::Values(1, 1000),
                         [](const auto& info) { return "count" + std::to_string(info.param); });

struct TimeoutCase {
    const char* name;
    int seconds;
    std::vector<std::string> more_options;
    std::vector<std::string> payloads;  // published once mqtap has subscribed
    // Also selects the timing check: 27 expects the full time-out to have passed, another status
    // an early end.
    int status;
    std::string output;
};

void PrintTo(const TimeoutCase& c, std::ostream* out) { *out << c.name; }

class TapTimeout : public ::testing::TestWithParam<TimeoutCase> {};

// The time counts from the subscription; ended by it the status is 27,
// ended by --count first it is 0.
TEST_P(TapTimeout, EndsAboutThatLongAfterSubscribing) {
    const TimeoutCase& c = GetParam();
    auto server = mosquitto();
    const std::string id = unique_id("e2e-tap");
    std::vector<std::string> options = {"--clientid", id, "--timeout", std::to_string(c.seconds)};
    options.insert(options.end(), c.more_options.begin(), c.more_options.end());
    Process tap = run_tap(server->port(), "e2e/timeout", options);
    ASSERT_TRUE(server->subscribed(id, 1, kWait));
    // Taken when the test sees the subscription in the broker's log, a little after mqtap's own
    // time may have begun. The measured time can therefore come out shorter than the time-out.
    const auto subscribed = Clock::now();
    // One publish completes before the next begins, which fixes the order of a and b in the
    // expected output.
    for (const auto& payload : c.payloads) ASSERT_EQ(peer_publish(*server, "e2e/timeout", payload, 1), 0);

    auto status = tap.wait(kWait);
    const auto took = Clock::now() - subscribed;
    ASSERT_TRUE(status && status->exited_with(c.status)) << (status ? status->describe() : "running");
    EXPECT_EQ(tap.output(), c.output);
    if (c.status == 27) {
        // The 200 ms below allow for the late start of the test's clock, the 2 s above for a slow
        // machine: a time-out of 1 s has to end between 0.8 s and 3 s.
        EXPECT_GE(took, std::chrono::seconds(c.seconds) - std::chrono::milliseconds(200));
        EXPECT_LT(took, std::chrono::seconds(c.seconds) + std::chrono::milliseconds(2000));
    } else {
        // With --timeout 30 the count must end the run within 15 s, so a run that sat out its
        // time-out cannot pass.
        EXPECT_LT(took, std::chrono::seconds(c.seconds) / 2);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Mosquitto, TapTimeout,
    ::testing::Values(TimeoutCase{"no_message", 1, {}, {}, 27, "Stopping\n"},
                      TimeoutCase{"messages_before_it", 2, {}, {"a", "b"}, 27, "a\nb\nStopping\n"},
                      TimeoutCase{"count_reached_first", 30, {"--count", "2"}, {"a", "b"}, 0, "a\nb\nStopping\n"}),
    [](const auto& info) { return std::string(info.param.name); });

struct Captured {
    std::string topic;
    std::string payload;
    int qos;
    bool retained;
};

// mosquitto_sub printing "%t %q %r %x", as MQTT 5 with the retained flag
// as published, once the broker has acknowledged its subscription.
std::unique_ptr<Process> topic_subscriber(const TestServer& server, const std::string& filter, int count) {
    const std::string id = unique_id("e2e-sub");
    // Subscribing at QoS 2 leaves each message at the QoS it was published with, as a broker
    // delivers at the lower of the two. Without --retain-as-published a broker clears the retained
    // flag on messages forwarded to an existing subscription, and the replayed retained ones would
    // show 0. It ends after count messages, or after 60 s.
    auto sub = std::make_unique<Process>(std::vector<std::string>{
        "mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(server.port()), "-t", filter, "-q", "2", "-i", id,
        "-V", "mqttv5", "--retain-as-published", "-F", "%t %q %r %x", "-C", std::to_string(count), "-W", "60"});
    // Thrown because a fatal gtest assertion can only stand in a function that returns void.
    if (!server.subscribed(id, 1, kWait)) throw std::runtime_error("mosquitto_sub did not subscribe");
    return sub;
}

std::string every_byte() {
    std::string bytes;
    // The counter is an int because an unsigned char would wrap from 255 to 0 and never end the
    // loop.
    for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b));
    return bytes;
}

// Retained state and live messages, text and binary, at every QoS, taken
// from one broker by mqtap --json and replayed into another by
// mqfeed --json, reach a subscriber there as they were.
TEST(CaptureAndReplay, CarriesEveryMessageByteForByte) {
    auto first = mosquitto();
    auto second = mosquitto();
    // The explicit length keeps the bytes from the leading zero on; built from the bare literal
    // the string would end there and be empty.
    const std::vector<Captured> retained = {{"cap/state/text", "on", 1, true},
                                            {"cap/state/bin", std::string("\0\xff\x10\x80", 4), 2, true}};
    const std::vector<Captured> live = {{"cap/a", "plain", 0, false},
                                        {"cap/b/c", "tab\there\nand a line feed", 1, false},
                                        {"cap/b/d", every_byte(), 2, false},
                                        {"cap/e", "", 1, false},
                                        {"cap/f", std::string("quote\" back\\ \xc3\xa9 zero\0end", 22), 2, false}};
    // Published before mqtap subscribes, so these come to it from the broker's retained store,
    // while the live ones wait until its subscription is acknowledged. Both kinds count towards
    // the total of 7.
    for (const auto& m : retained) ASSERT_EQ(peer_publish(*first, m.topic, m.payload, m.qos, {"-r"}), 0);
    const int total = static_cast<int>(retained.size() + live.size());

    const std::string id = unique_id("e2e-tap");
    Process tap = run_tap(first->port(), "cap/#", {"--clientid", id, "--json", "--count", std::to_string(total)});
    ASSERT_TRUE(first->subscribed(id, 1, kWait));
    for (const auto& m : live) ASSERT_EQ(peer_publish(*first, m.topic, m.payload, m.qos), 0);
    ASSERT_TRUE(exits_cleanly(tap, kWait)) << tap.output();
    const std::string capture = tap.output();
    EXPECT_EQ(count_of(capture, "\n"), total);
    // Seven records give seven line feeds, six of them followed by an opening brace. A raw line
    // feed from a payload, or a stop message among the records, would break one of the two counts.
    EXPECT_EQ(count_of(capture, "\n{"), total - 1) << "a line that is not a record:\n" << capture;

    // Subscribed before the replay starts, since the second broker would not keep the unretained
    // messages for a later subscriber.
    auto sub = topic_subscriber(*second, "cap/#", total);
    // The topic given here lies outside cap/#, so a record reaches the subscriber only if mqfeed
    // publishes it to the topic the record carries.
    Process feed = run_feed(second->port(), "replay", {"--json"}, Input::text(capture));
    ASSERT_TRUE(exits_cleanly(feed, kWait)) << feed.output();
    EXPECT_EQ(feed.output(), "Using topic replay\nConnecting\nConnected\nStopping\n");
    ASSERT_TRUE(exits_cleanly(*sub, kWait)) << sub->output();

    std::vector<std::string> expected;
    for (const auto* group : {&retained, &live})
        for (const auto& m : *group)
            expected.push_back(m.topic + " " + std::to_string(m.qos) + (m.retained ? " 1 " : " 0 ") +
                               test_support::hex(m.payload));
    std::vector<std::string> arrived;
    std::istringstream lines(sub->output());
    for (std::string line; std::getline(lines, line);) arrived.push_back(line);
    // Arrival order across topics and QoS levels is not part of this test, so both sides are
    // sorted. A lost or doubled message still shows, as sorting removes nothing.
    std::sort(expected.begin(), expected.end());
    std::sort(arrived.begin(), arrived.end());
    EXPECT_EQ(arrived, expected);
}

// The largest payload one message to the topic can carry at QoS 1: the
// largest packet, less the topic with its length and the packet id.
long largest_payload_at_qos1(const std::string& topic) {
    // The first 2 is the topic's length field, the last 2 the packet id. For the nine characters
    // of e2e/whole this gives 268435442.
    return 268435455L - 2 - static_cast<long>(topic.size()) - 2;
}

struct WholeRun {
    // Empty when mqfeed was still running at the end of the wait.
    std::optional<test_support::ExitStatus> status;
    std::string output;
    std::vector<std::string> arrived;  // up to and with a sentinel published after mqfeed ended
};

// mqfeed --whole at QoS 1 on a file, and what reached a subscriber.
WholeRun feed_whole(const std::string& input) {
    const std::string topic = "e2e/whole";
    auto server = mosquitto();
    PeerSub peer(*server, topic, 1, 2);
    Process feed = run_feed(server->port(), topic, {"--whole", "--qos", "1"}, Input::file(input));
    // Members in braces are initialised from left to right, so the output is read after the wait
    // and is complete once mqfeed has ended.
    WholeRun run{feed.wait(kWait), feed.output(), {}};
    // On the same topic and at the same QoS as mqfeed's message, so it arrives behind it. Once it
    // is there, a message missing before it was never sent, and no fixed pause is needed.
    EXPECT_EQ(peer_publish(*server, topic, "end", 1), 0);
    const std::string sentinel = peer_line("end", 1, false);
    test_support::eventually(
        [&] {
            // Stored on each try, so after a time-out the caller still gets what had arrived and
            // its comparison fails on that.
            run.arrived = peer.lines();
            return !run.arrived.empty() && run.arrived.back() == sentinel;
        },
        kWait);
    return run;
}

const std::string kWholeStart = "Using topic e2e/whole\nConnecting\nConnected\n";

TEST(FeedWhole, EmptyInputIsOneEmptyMessage) {
    test_support::TempDir dir;
    test_support::write_file(dir.file("input"), "");
    const WholeRun run = feed_whole(dir.file("input"));
    ASSERT_TRUE(run.status && run.status->exited_with(0)) << run.output;
    EXPECT_EQ(run.output, kWholeStart + "Stopping\n");
    EXPECT_EQ(run.arrived, (std::vector<std::string>{peer_line("", 1, false), peer_line("end", 1, false)}));
}

TEST(FeedWhole, TenMegabytesOfBinaryAreOneMessage) {
    // A fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 random(17);
    std::string bytes(10 << 20, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(random());
    test_support::TempDir dir;
    test_support::write_file(dir.file("input"), bytes);
    const WholeRun run = feed_whole(dir.file("input"));
    ASSERT_TRUE(run.status && run.status->exited_with(0)) << run.output;
    EXPECT_EQ(run.output, kWholeStart + "Stopping\n");
    // Fatal, because the next line indexes the first message. That line prints 100 characters at
    // most, not the whole payload.
    ASSERT_EQ(run.arrived.size(), 2u);
    EXPECT_TRUE(run.arrived[0] == peer_line(bytes, 1, false)) << run.arrived[0].substr(0, 100);
}

// A sparse file: its bytes cost no disk.
TEST(FeedWhole, InputOverTheLimitPublishesNothing) {
    const long limit = largest_payload_at_qos1("e2e/whole");
    test_support::TempDir dir;
    test_support::write_file(dir.file("input"), "");
    // Growing the file needs it to exist, hence the empty write before. At 268435443 bytes, one
    // over the limit, it tests the exact boundary.
    std::filesystem::resize_file(dir.file("input"), static_cast<std::uintmax_t>(limit) + 1);
    const WholeRun run = feed_whole(dir.file("input"));
    ASSERT_TRUE(run.status && run.status->exited_with(1)) << run.output;
    EXPECT_EQ(run.output, kWholeStart + "Input larger than the " + std::to_string(limit) +
                              " bytes one message can carry: nothing published\nStopping\n");
    // The sentinel alone: no shortened or split part of the input was published either.
    EXPECT_EQ(run.arrived, (std::vector<std::string>{peer_line("end", 1, false)}));
}

// Every read of a directory fails: each input mode says why and exits 1.
TEST(FeedReadFailure, DirectoryAsInputIsNamedWithItsReason) {
    auto server = mosquitto();
    test_support::TempDir dir;
    const std::pair<const char*, const char*> modes[] = {
        {"", "Failed to read standard input: Is a directory\n"},
        {"--json", "Failed to read standard input: Is a directory\n"},
        {"--whole", "Failed to read standard input: nothing published\n"},
    };
    for (const auto& [mode, line] : modes) {
        SCOPED_TRACE(mode);
        std::vector<std::string> options = {"--qos", "1"};
        if (*mode) options.push_back(mode);
        Process feed = run_feed(server->port(), "e2e/rd", options, Input::file(dir.path()));
        auto status = feed.wait(kWait);
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->exited_with(1)) << status->describe();
        // The input is read only after the connect, so the failure line stands between Connected
        // and Stopping, on standard output.
        EXPECT_EQ(feed.output(), "Using topic e2e/rd\nConnecting\nConnected\n" + std::string(line) + "Stopping\n");
        EXPECT_EQ(feed.errors(), "");
    }
}

// The README's capture: mqfeed's lines through a wildcard into a file with
// mqtap --quiet --delimiter. The file holds the records alone, also after
// the stop; bad usage and failures keep their documented ways.
TEST(TapQuiet, FileHoldsTheRecordsAlone) {
    auto server = mosquitto();
    const std::string id = unique_id("e2e-quiet");
    Process tap = run_tap(server->port(), "e2e/quiet/#", {"--clientid", id, "--qos", "1", "--quiet", "--delimiter"});
    ASSERT_TRUE(server->subscribed(id, 1, kWait));
    // The payloads bring their own line feed, as the lines of a feed do. With a bare --delimiter
    // mqtap adds none, so each record is topic, tab and payload.
    ASSERT_EQ(peer_publish(*server, "e2e/quiet/a", "21.5\n", 1), 0);
    ASSERT_EQ(peer_publish(*server, "e2e/quiet/b", "19.0\n", 1), 0);
    const std::string records = "e2e/quiet/a\t21.5\ne2e/quiet/b\t19.0\n";
    // Waits for both records before the signal, which could otherwise stop mqtap ahead of the
    // second. Surplus output ends the wait too and then fails the exact comparison.
    ASSERT_TRUE(test_support::eventually([&] { return tap.output().size() >= records.size(); }, kWait));
    tap.send_signal(SIGTERM);
    ASSERT_TRUE(exits_cleanly(tap, kWait));
    EXPECT_EQ(tap.output(), records);
    EXPECT_EQ(tap.errors(), "");

    // MQTT has QoS 0 to 2, so 3 is bad usage; the usage text goes to standard output even with
    // --quiet.
    Process bad = run_tap(server->port(), "e2e/quiet/#", {"--quiet", "--qos", "3"});
    auto status = bad.wait(kWait);
    ASSERT_TRUE(status && status->exited_with(1));
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(bad.output().rfind("MQTT mqtap\nUsage: mqtap topicname <options>", 0), 0u) << bad.output();
    EXPECT_EQ(bad.errors(), "");

    // A free port has no listener, so the connect fails. With --quiet the failure goes to standard
    // error and leaves standard output, the capture file in a script, empty.
    Process refused = run_tap(test_support::free_port(), "e2e/quiet/#", {"--quiet"});
    status = refused.wait(kWait);
    ASSERT_TRUE(status && status->exited_with(1));
    EXPECT_EQ(refused.output(), "");
    // The failure line, then its cause.
    EXPECT_EQ(refused.errors().rfind("Failed to connect, return code -13\nmqtap: ", 0), 0u) << refused.errors();
}

}  // namespace
}  // namespace e2e
