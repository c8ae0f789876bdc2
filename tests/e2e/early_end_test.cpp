// Pipelines that end early, against mosquitto and its log: mqtap into a
// head that exits, or onto a full disk, stops in order and leaves no
// session behind; mqfeed goes on publishing when its reader goes.
#include <gtest/gtest.h>

#include "peer_clients.h"
#include "peers.h"
#include "programs.h"
#include "temp_dir.h"

namespace e2e {
namespace {

using test_support::Input;
using test_support::Process;
using test_support::read_file;

std::unique_ptr<TestServer> mosquitto() {
    std::string unavailable;
    return start_server(BrokerKind::mosquitto, unavailable);
}

// The words as one shell command line, each quoted.
std::string shell_words(const std::vector<std::string>& words) {
    std::string line;
    for (const auto& word : words) line += " '" + word + "'";
    return line;
}

std::vector<std::string> program_command(const char* program, const TestServer& server, const std::string& topic,
                                         const std::vector<std::string>& options) {
    std::vector<std::string> words = {program, topic, "--host", "127.0.0.1", "--port", std::to_string(server.port())};
    words.insert(words.end(), options.begin(), options.end());
    return words;
}

// True when the marks stand in the text in this order.
bool in_order(const std::string& text, const std::vector<std::string>& marks) {
    std::size_t at = 0;
    for (const auto& mark : marks) {
        at = text.find(mark, at);
        if (at == std::string::npos) return false;
        at += mark.size();
    }
    return true;
}

// The orderly stop of a kept session, as the broker logs it: the kept
// session's DISCONNECT, then a clean connect that drops it, disconnected
// too; and no connection that just closed.
void expect_session_dropped(const TestServer& server, const std::string& id) {
    const std::string log = server.log();
    EXPECT_TRUE(in_order(log, {" as " + id + " (p2, c0", "Received DISCONNECT from " + id, " as " + id + " (p2, c1",
                               "Received DISCONNECT from " + id}))
        << log;
    EXPECT_EQ(count_of(log, "Client " + id + " closed its connection"), 0) << log;
}

// A message published now would be queued for a session the broker kept,
// and a subscriber resuming that session would get it at once.
void expect_nothing_queued(const TestServer& server, const std::string& id, const std::string& topic) {
    ASSERT_EQ(peer_publish(server, topic, "queued", 1), 0);
    Process resumed({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(server.port()), "-t", topic, "-q", "1",
                     "-i", id, "-c", "-C", "1", "-W", "1"});
    auto status = resumed.wait(kWait);
    ASSERT_TRUE(status) << "mosquitto_sub still running";
    EXPECT_EQ(resumed.output(), "");
    EXPECT_TRUE(status->exited_with(27)) << status->describe();
}

// At the default QoS 2, with a kept session above QoS 0.
TEST(TapIntoHead, StopsInOrderOnceHeadHasItsLines) {
    auto server = mosquitto();
    test_support::TempDir dir;
    const std::string id = unique_id("headjob"), topic = "e2e/head";
    const std::string tap = shell_words(program_command(MQTAP_PATH, *server, topic, {"--clientid", id}));
    Process pipeline({"sh", "-c", "{" + tap + "; echo $? > " + dir.file("status") + "; } | head -n 2"});
    ASSERT_TRUE(server->subscribed(id, 1, kWait)) << pipeline.errors();
    for (const char* payload : {"one", "two", "three"}) ASSERT_EQ(peer_publish(*server, topic, payload, 1), 0);

    ASSERT_TRUE(exits_cleanly(pipeline, kWait)) << pipeline.errors();
    EXPECT_EQ(pipeline.output(), "one\ntwo\n");
    EXPECT_EQ(read_file(dir.file("status")), "0\n");
    EXPECT_EQ(pipeline.errors(), "");
    expect_session_dropped(*server, id);
    expect_nothing_queued(*server, id, topic);
}

TEST(TapOntoFullDisk, SaysSoOnStandardErrorAndStopsInOrder) {
    auto server = mosquitto();
    const std::string id = unique_id("fulljob"), topic = "e2e/full";
    const std::string tap = shell_words(program_command(MQTAP_PATH, *server, topic, {"--clientid", id}));
    Process program({"sh", "-c", "exec" + tap + " > /dev/full"});
    ASSERT_TRUE(server->subscribed(id, 1, kWait)) << program.errors();
    ASSERT_EQ(peer_publish(*server, topic, "lost", 1), 0);

    auto status = program.wait(kWait);
    ASSERT_TRUE(status) << "still running";
    EXPECT_TRUE(status->exited_with(1)) << status->describe();
    EXPECT_EQ(program.errors(), "Failed to write to standard output: No space left on device\n");
    expect_session_dropped(*server, id);
    expect_nothing_queued(*server, id, topic);
}

// With --verbose its progress lines fill the pipe long before the input
// is published, so that the later writes meet a reader that has gone.
TEST(FeedIntoHead, PublishesEveryLineAfterHeadHasGone) {
    auto server = mosquitto();
    test_support::TempDir dir;
    const auto lines = numbered_lines(20000);
    test_support::write_file(dir.file("input"), joined(lines));
    PeerSub peer(*server, "e2e/feedhead", 1, static_cast<int>(lines.size()));
    const std::string feed =
        shell_words(program_command(MQFEED_PATH, *server, "e2e/feedhead", {"--qos", "1", "--verbose"}));
    Process pipeline({"sh", "-c", "{" + feed + " < " + dir.file("input") + "; echo $? > " + dir.file("status") +
                                      "; } | head -n 1"});

    ASSERT_TRUE(exits_cleanly(pipeline, kWait)) << pipeline.errors();
    EXPECT_EQ(pipeline.output(), "URL is 127.0.0.1:" + std::to_string(server->port()) + "\n");
    EXPECT_EQ(read_file(dir.file("status")), "0\n");
    ASSERT_TRUE(peer.has(lines.size(), kWait)) << peer.lines().size() << " of " << lines.size();
    std::vector<std::string> expected;
    for (const auto& line : lines) expected.push_back(test_support::peer_line(line + "\n", 1, false));
    EXPECT_TRUE(peer.lines() == expected);
}

}  // namespace
}  // namespace e2e
