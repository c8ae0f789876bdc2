// mqfeed against a real broker, checked by mosquitto_sub: the chunks that
// arrive, their QoS and retained flag, whole files, stops and lost links.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <set>
#include <sys/syscall.h>

#include "fake_broker.h"
#include "peer_clients.h"
#include "peers.h"
#include "programs.h"
#include "proxy.h"

namespace e2e {
namespace {

using test_support::Input;
using test_support::Process;
using test_support::peer_line;

const std::string kTopic = "e2e/feed";

std::unique_ptr<TestServer> mosquitto() {
    std::string unavailable;
    return start_server(BrokerKind::mosquitto, unavailable);
}

// The lines the peer should print if each payload arrives as one message with this QoS and
// retained flag.
std::vector<std::string> peer_lines(const std::vector<std::string>& payloads, int qos, bool retained) {
    std::vector<std::string> lines;
    for (const auto& payload : payloads) lines.push_back(peer_line(payload, qos, retained));
    return lines;
}

// One input and the exact messages it must become. Chunks keep their delimiters, so joined
// together they give the input again.
struct ChunkCase {
    const char* name;
    std::string input;
    std::vector<std::string> options;
    int qos;
    bool retained;
    std::vector<std::string> chunks;
};

// GoogleTest finds this overload by the parameter's type and prints the case name instead of the
// raw bytes of the struct.
void PrintTo(const ChunkCase& c, std::ostream* out) { *out << c.name; }

class FeedChunks : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(FeedChunks, ArriveAsPublished) {
    const ChunkCase& c = GetParam();
    // The peer is set up before the feed starts, because a broker does not pass a message that is
    // not retained to a subscription made later.
    auto server = mosquitto();
    // An MQTT 5 subscriber that keeps the retained flag as published; a
    // 3.1.1 one would see it cleared on live messages.
    PeerSub peer(*server, kTopic, 2, std::max<int>(1, static_cast<int>(c.chunks.size())), {"-V", "mqttv5", "--retain-as-published"});
    auto options = c.options;
    options.insert(options.end(), {"--verbose", "--qos", std::to_string(c.qos)});
    if (c.retained) options.push_back("--retained");
    Process feed = run_feed(server->port(), kTopic, options, Input::text(c.input));

    ASSERT_TRUE(exits_cleanly(feed, kWait)) << feed.output();
    ASSERT_TRUE(peer.has(c.chunks.size(), kWait)) << feed.output();
    EXPECT_EQ(peer.lines(), peer_lines(c.chunks, c.qos, c.retained));
    // The verbose lines name every chunk, so one too many would show here.
    std::string expected = "URL is 127.0.0.1:" + std::to_string(server->port()) + "\nUsing topic " + kTopic +
                           "\nConnecting\nConnected\n";
    // The length includes the delimiter: "bc" with its line feed is announced as 3.
    for (const auto& chunk : c.chunks) expected += "Publishing data of length " + std::to_string(chunk.size()) + "\n";
    EXPECT_EQ(feed.output(), expected + "Stopping\n");
}

// With its line feed this makes 251 bytes, which the limit of 100 cuts into 100, 100 and 51.
const std::string k250(250, 'x');

// The expected chunks show the rules: a chunk ends after a delimiter or at the length limit, but a
// delimiter right at its start does not end it. So four line feeds after "bc" give "bc" with one,
// then a pair, then one that leads "def". With a limit of 5, "abcd<>" is cut inside its delimiter,
// and the left-over ">" is plain data. Inputs with zero bytes are built with explicit lengths, as
// a plain literal would stop at the first zero.
INSTANTIATE_TEST_SUITE_P(
    Mosquitto, FeedChunks,
    ::testing::Values(
        ChunkCase{"lines_and_a_last_unfinished_one", "a\nbc\n\n\n\ndef", {}, 0, false,
                  {"a\n", "bc\n", "\n\n", "\ndef"}},
        ChunkCase{"long_line_cut_at_maxdatalen", k250 + "\n", {}, 1, false,
                  {k250.substr(0, 100), k250.substr(100, 100), k250.substr(200) + "\n"}},
        ChunkCase{"line_of_maxdatalen_leaves_its_feed",
                  std::string(99, 'n') + "\n" + std::string(100, 'm') + "\n", {}, 1, false,
                  {std::string(99, 'n') + "\n", std::string(100, 'm'), "\n"}},
        ChunkCase{"zero_bytes_are_payload", std::string("a\0b\n\0\0\n", 7), {}, 2, false,
                  {std::string("a\0b\n", 4), std::string("\0\0\n", 3)}},
        ChunkCase{"two_byte_delimiter_cut_by_the_limit", "abcd<>ef<>", {"--delimiter", "<>", "--maxdatalen", "5"}, 1,
                  false, {"abcd<", ">ef<>"}},
        ChunkCase{"empty_delimiter_gives_single_bytes", "ab\n", {"--delimiter", ""}, 1, false, {"a", "b", "\n"}},
        ChunkCase{"retained_at_qos_1", "r1\nr2\n", {}, 1, true, {"r1\n", "r2\n"}},
        ChunkCase{"retained_at_qos_2", "r\n", {}, 2, true, {"r\n"}},
        ChunkCase{"empty_input_publishes_nothing", "", {}, 0, false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

struct FileCase {
    BrokerKind broker;
    int qos;
};

void PrintTo(const FileCase& c, std::ostream* out) { *out << "qos " << c.qos; }

class FeedWholeFile : public ::testing::TestWithParam<FileCase> {};

// Checks order and completeness over a long run: any lost, repeated or swapped line makes the
// final comparison fail.
TEST_P(FeedWholeFile, HundredThousandLinesArriveInOrder) {
    std::string unavailable;
    auto server = start_server(GetParam().broker, unavailable);
    // A broker that cannot be started skips the test and gives the reason, instead of failing it.
    if (!server) GTEST_SKIP() << unavailable;
    const int qos = GetParam().qos;
    const auto lines = numbered_lines(100000);
    test_support::TempDir dir;
    test_support::write_file(dir.file("input"), joined(lines));
    std::vector<std::string> chunks;
    for (const auto& line : lines) chunks.push_back(line + "\n");

    PeerSub peer(*server, kTopic, 2, static_cast<int>(lines.size()));
    Process feed = run_feed(server->port(), kTopic, {"--qos", std::to_string(qos)}, Input::file(dir.file("input")));
    ASSERT_TRUE(exits_cleanly(feed, kWait)) << feed.output();
    // Without --verbose neither the URL line nor a line for each chunk is printed, so the whole
    // output is these four lines.
    EXPECT_EQ(feed.output(), "Using topic " + kTopic + "\nConnecting\nConnected\nStopping\n");
    ASSERT_TRUE(peer.has(lines.size(), kWait)) << peer.lines().size() << " of " << lines.size();
    // Compared inside EXPECT_TRUE so that a mismatch does not print two lists of 100000 lines.
    EXPECT_TRUE(peer.lines() == peer_lines(chunks, qos, false));
}

INSTANTIATE_TEST_SUITE_P(Mosquitto, FeedWholeFile,
                         ::testing::Values(FileCase{BrokerKind::mosquitto, 1}, FileCase{BrokerKind::mosquitto, 2}),
                         [](const auto& info) { return "qos" + std::to_string(info.param.qos); });
// A suite of its own, whose prefix keeps its qos1 test apart from the one above in the full test
// name.
INSTANTIATE_TEST_SUITE_P(Aedes, FeedWholeFile, ::testing::Values(FileCase{BrokerKind::aedes, 1}),
                         [](const auto& info) { return "qos" + std::to_string(info.param.qos); });

// True once the program's main thread waits in a read of its standard input.
bool waits_on_input(pid_t pid) {
    // Linux shows the number of the system call a thread is blocked in, then its arguments in
    // hexadecimal. A read of descriptor 0 therefore starts with this text, and a running process
    // shows none of it.
    const std::string reading = std::to_string(SYS_read) + " 0x0 ";
    return test_support::eventually(
        [&] {
            return test_support::read_file("/proc/" + std::to_string(pid) + "/syscall").rfind(reading, 0) == 0;
        },
        kWait);
}

// The parameter is the signal to send.
class FeedStops : public ::testing::TestWithParam<int> {};

TEST_P(FeedStops, WithinASecondOnAnIdlePipeLosingNothing) {
    auto server = mosquitto();
    PeerSub peer(*server, kTopic, 1, 2);
    Process feed = run_feed(server->port(), kTopic, {"--qos", "1"}, Input::pipe());
    // Only the first line is complete. "partial" has no delimiter, so the program holds it back,
    // and just one message can arrive before the signal.
    ASSERT_TRUE(feed.write_input("whole\npartial"));
    ASSERT_TRUE(peer.has(1, kWait));
    // Without this wait the signal could come before the program blocks, and the test would not
    // cover interrupting a read.
    ASSERT_TRUE(waits_on_input(feed.pid()));

    const auto signalled = std::chrono::steady_clock::now();
    feed.send_signal(GetParam());
    auto status = feed.wait(kWait);
    const auto took = std::chrono::steady_clock::now() - signalled;
    ASSERT_TRUE(status && status->exited_with(0)) << (status ? status->describe() : "running") << feed.output();
    EXPECT_LT(took, std::chrono::seconds(1));
    EXPECT_EQ(feed.output(), "Using topic " + kTopic + "\nConnecting\nConnected\nStopping\n");
    // The second message is the held-back "partial", which the program must still publish while
    // stopping.
    ASSERT_TRUE(peer.has(2, kWait));
    EXPECT_EQ(peer.lines(), peer_lines({"whole\n", "partial"}, 1, false));
}

INSTANTIATE_TEST_SUITE_P(Mosquitto, FeedStops, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return info.param == SIGINT ? "sigint" : "sigterm"; });

class FeedCut : public ::testing::TestWithParam<int> {};

// Lines may come twice after a cut (resent before their acknowledgement
// got through), but none may be missing, and the first copies keep the order.
TEST_P(FeedCut, MidStreamLosesNoLine) {
    const int qos = GetParam();
    auto server = mosquitto();
    test_support::Proxy proxy(server->port());
    const auto lines = numbered_lines(20000);
    // Five times the number of lines, which leaves room for those delivered twice.
    PeerSub peer(*server, kTopic, 2, 100000);
    proxy.cut_every(100000, test_support::Direction::client_to_server);
    Process feed = run_feed(proxy.port(), kTopic, {"--qos", std::to_string(qos)}, Input::text(joined(lines)));

    ASSERT_TRUE(exits_cleanly(feed, kWait)) << feed.output();
    // Three connections mean at least two cuts, so the run cannot pass without having reconnected.
    EXPECT_GE(proxy.connections(), 3);
    const std::string start = "Using topic " + kTopic + "\nConnecting\nConnected\n";
    EXPECT_EQ(feed.output().rfind(start, 0), 0u) << feed.output();
    // Equal counts mean that each "Connecting" is directly followed by "Connected", so no attempt
    // failed.
    EXPECT_EQ(count_of(feed.output(), "Connecting\nConnected\n"), count_of(feed.output(), "Connecting\n"));
    EXPECT_TRUE(feed.output().ends_with("Connected\nStopping\n")) << feed.output();

    std::vector<std::string> expected;
    for (const auto& line : lines) expected.push_back(peer_line(line + "\n", qos, false));
    // Each line with its first arrival only: A B A C becomes A B C. This works because the
    // numbered lines all differ, so a repeat can only be a second delivery.
    std::vector<std::string> first_copies;
    std::size_t received = 0;
    test_support::eventually(
        [&] {
            std::set<std::string> seen;
            // Each poll goes through the full list of arrivals again, so the result of the
            // previous poll must be dropped.
            first_copies.clear();
            auto arrived = peer.lines();
            received = arrived.size();
            for (const auto& line : arrived)
                if (seen.insert(line).second) first_copies.push_back(line);
            // Ends the wait once enough distinct lines are in. Copies that arrive later are
            // missing from the count printed below.
            return first_copies.size() >= expected.size();
        },
        kWait);
    EXPECT_TRUE(first_copies == expected) << first_copies.size() << " distinct lines of " << expected.size();
    std::cout << "[ info     ] " << proxy.connections() - 1 << " cuts, " << received - first_copies.size()
              << " lines delivered twice\n";
}

INSTANTIATE_TEST_SUITE_P(Mosquitto, FeedCut, ::testing::Values(1, 2),
                         [](const auto& info) { return "qos" + std::to_string(info.param); });

class FeedBrokerGone : public ::testing::TestWithParam<int> {};

// The parameter is the QoS.
TEST_P(FeedBrokerGone, ReconnectFailsAndEndsTheProgram) {
    auto server = mosquitto();
    const std::string id = unique_id("e2e-feed");
    // The pipe stays open, so the end of input cannot be what stops the program.
    Process feed = run_feed(server->port(), kTopic, {"--qos", std::to_string(GetParam()), "--clientid", id},
                            Input::pipe());
    // Stopping the broker earlier could make the first connect fail, and the test is about the
    // second.
    ASSERT_TRUE(server->connected(id, kWait));
    server->stop();
    // The loss shows at the next publish, or at the one after it once the
    // first went into the socket's buffer.
    bool ended = test_support::eventually(
        [&] {
            // Writes another line at every poll until the program has ended. The result is
            // ignored, since a write may fail once the reader is gone.
            feed.write_input("more\n");
            return !feed.running();
        },
        kWait);
    ASSERT_TRUE(ended);
    auto status = feed.wait(kWait);
    EXPECT_TRUE(status->exited_with(1)) << status->describe();
    // The second "Connecting" is the attempt after the loss. It appears once, so a single failed
    // reconnect ends the program with status 1.
    EXPECT_EQ(feed.output(), "Using topic " + kTopic + "\nConnecting\nConnected\nConnecting\nFailed to connect\n");
}

INSTANTIATE_TEST_SUITE_P(Mosquitto, FeedBrokerGone, ::testing::Values(0, 1),
                         [](const auto& info) { return "qos" + std::to_string(info.param); });

}  // namespace
}  // namespace e2e
