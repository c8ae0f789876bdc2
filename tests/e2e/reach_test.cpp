// Both programs reach a mosquitto the other ways a local setup offers: a
// Unix socket (unix:PATH, unix://PATH) and IPv6 loopback named bare
// (--host ::1), and mqfeed takes a keep-alive of its own.
#include <gtest/gtest.h>

#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "broker.h"
#include "peer_clients.h"
#include "programs.h"
#include "server.h"

namespace e2e {
namespace {

using test_support::Broker;
using test_support::Input;
using test_support::Process;

// A mosquitto that also listens on a Unix socket in a directory of ours.
struct SocketBroker {
    test_support::TempDir dir;
    std::string path = dir.file("mqtt.sock");
    Broker broker{{"listener 0 " + path, "allow_anonymous true"}};
};

Process feed_at(const std::string& host, const std::string& topic, std::vector<std::string> options, Input input) {
    std::vector<std::string> args = {MQFEED_PATH, topic, "--host", host};
    args.insert(args.end(), options.begin(), options.end());
    return Process(args, std::move(input));
}

Process tap_at(const std::string& host, const std::string& topic, std::vector<std::string> options) {
    std::vector<std::string> args = {MQTAP_PATH, topic, "--host", host};
    args.insert(args.end(), options.begin(), options.end());
    return Process(args);
}

bool stops_cleanly(Process& program) {
    program.send_signal(SIGTERM);
    return exits_cleanly(program, kWait);
}

class UnixSocket : public ::testing::TestWithParam<int> {};

// Both programs on the socket, the one as unix:PATH, the other as unix://PATH.
TEST_P(UnixSocket, BothProgramsRoundTrip) {
    const std::string qos = std::to_string(GetParam());
    SocketBroker b;
    const std::string lines = joined(numbered_lines(500));
    Process tap = tap_at("unix:" + b.path, "unix/t", {"--qos", qos, "--clientid", "unix-tap", "--delimiter"});
    ASSERT_TRUE(b.broker.wait_for_log("Sending SUBACK to unix-tap", kWait)) << tap.output() << tap.errors();
    Process feed = feed_at("unix://" + b.path, "unix/t", {"--qos", qos, "--clientid", "unix-feed"}, Input::text(lines));
    ASSERT_TRUE(exits_cleanly(feed, kWait)) << feed.output() << feed.errors();
    EXPECT_EQ(feed.output(), "Using topic unix/t\nConnecting\nConnected\nStopping\n");
    EXPECT_TRUE(tap.wait_for_output(lines, kWait)) << tap.output().size();
    ASSERT_TRUE(stops_cleanly(tap));
    EXPECT_EQ(tap.output(), lines + "Stopping\n");
}

INSTANTIATE_TEST_SUITE_P(Qos, UnixSocket, ::testing::Values(0, 1, 2));

// A keep-alive of 1 s, four seconds of quiet: the pings are answered on the
// socket and neither program takes its connection for lost.
TEST(UnixSocketQuiet, BothKeepAQuietConnection) {
    SocketBroker b;
    const std::string host = "unix:" + b.path;
    Process tap = tap_at(host, "quiet/t", {"--qos", "1", "--clientid", "quiet-tap", "--keepalive", "1", "--delimiter"});
    ASSERT_TRUE(b.broker.wait_for_log("Sending SUBACK to quiet-tap", kWait));
    Process feed = feed_at(host, "quiet/t", {"--qos", "1", "--clientid", "quiet-feed", "--keepalive", "1"},
                           Input::pipe());
    ASSERT_TRUE(b.broker.wait_for_log("as quiet-feed (p2, c1, k1)", kWait)) << b.broker.log();
    ::sleep(4);
    ASSERT_TRUE(feed.write_input("after the quiet\n"));
    EXPECT_TRUE(tap.wait_for_output("after the quiet\n", kWait));

    const std::string log = b.broker.log();
    for (const char* id : {"quiet-tap", "quiet-feed"}) {
        SCOPED_TRACE(id);
        EXPECT_GE(count_of(log, std::string("Received PINGREQ from ") + id), 3);
        // Each connects once (mqtap with its kept session at once), and nothing more.
        EXPECT_EQ(count_of(log, std::string(" as ") + id + " "), 1) << log;
    }
    feed.close_input();
    ASSERT_TRUE(exits_cleanly(feed, kWait)) << feed.output() << feed.errors();
    ASSERT_TRUE(stops_cleanly(tap));
    EXPECT_EQ(feed.output(), "Using topic quiet/t\nConnecting\nConnected\nStopping\n");
    EXPECT_EQ(tap.output(), "after the quiet\nStopping\n");
}

// Whether this machine has IPv6 loopback to listen on.
bool ipv6_loopback() {
    int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return bound;
}

// Two colons and no brackets: an address, which takes --port.
TEST(BareIpv6, BothProgramsReachAMosquittoOnTheLoopback) {
    if (!ipv6_loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback (::1): nothing to test";
    const int port = test_support::free_port();
    Broker broker({"listener " + std::to_string(port) + " ::1", "allow_anonymous true"});
    const std::string p = std::to_string(port);
    Process tap = tap_at("::1", "v6/t", {"--port", p, "--qos", "1", "--clientid", "v6-tap"});
    ASSERT_TRUE(broker.wait_for_log("Sending SUBACK to v6-tap", kWait)) << tap.output() << tap.errors();
    Process feed = feed_at("::1", "v6/t", {"--port", p, "--qos", "1", "--verbose"}, Input::text("over six\n"));
    ASSERT_TRUE(exits_cleanly(feed, kWait)) << feed.output() << feed.errors();
    EXPECT_EQ(feed.output().rfind("URL is [::1]:" + p + "\n", 0), 0u) << feed.output();
    EXPECT_TRUE(tap.wait_for_output("over six\n", kWait));
    EXPECT_TRUE(broker.log().find("New client connected from ::1:") != std::string::npos) << broker.log();
    ASSERT_TRUE(stops_cleanly(tap));
}

}  // namespace
}  // namespace e2e
