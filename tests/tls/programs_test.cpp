// Both programs over TLS, trusting the test CA through SSL_CERT_FILE as a
// user would, checked against the mosquitto peer clients.
#include <gtest/gtest.h>

#include <csignal>

#include "peer_clients.h"
#include "tls_fixture.h"

namespace tls_test {
namespace {

using test_support::Input;
using test_support::Process;

const Millis kWait(10000);

// The program run with SSL_CERT_FILE naming the CA file.
Process run(const char* program, const std::string& ca, std::vector<std::string> args,
            Input input = Input::none()) {
    // env sets the variable for this child alone and then becomes the program itself, so a signal
    // sent to the process later reaches the program and not a wrapper.
    args.insert(args.begin(), {"env", "SSL_CERT_FILE=" + ca, program});
    return Process(args, std::move(input));
}

std::vector<std::string> server_args(const TlsBroker& broker, Server server) {
    // The mqtts scheme in the host is what asks for TLS here; no TLS option is passed.
    return {"--host", "mqtts://localhost", "--port", std::to_string(broker.port(server))};
}

// The parameter is the QoS, used alike by the peer, the tap and the feed.
class TlsPrograms : public ::testing::TestWithParam<int> {};

TEST_P(TlsPrograms, FeedAndTapRoundTrip) {
    const std::string qos = std::to_string(GetParam());
    // Each QoS gets a broker of its own, so the client id and the topic can be the same every time
    // without old log lines or messages getting in the way.
    TlsBroker broker;
    std::string ca = broker.certificates().file("ca.pem");
    const std::string topic = "tls/programs";
    // The second chunk needs its length because of the NUL, and the last has no newline, so it
    // must be sent when the input ends.
    const std::vector<std::string> chunks = {"one\n", std::string("t\0o\n", 4), "three"};
    std::string input;
    for (const auto& c : chunks) input += c;

    test_support::PeerSubscriber peer(
        broker.broker(), {topic, GetParam(), 3, 10,
                          {"-h", "localhost", "-p", std::to_string(broker.port(Server::good)), "--cafile", ca}});
    auto tap_args = server_args(broker, Server::good);
    tap_args.insert(tap_args.begin(), topic);
    tap_args.insert(tap_args.end(), {"--qos", qos, "--clientid", "tls-tap", "--delimiter"});
    Process tap = run(MQTAP_PATH, ca, tap_args);
    // Nothing is retained, so feeding before the tap is subscribed would lose messages.
    ASSERT_TRUE(broker.broker().wait_for_log("Sending SUBACK to tls-tap", kWait)) << tap.output();

    auto feed_args = server_args(broker, Server::good);
    feed_args.insert(feed_args.begin(), topic);
    feed_args.insert(feed_args.end(), {"--qos", qos});
    Process feed = run(MQFEED_PATH, ca, feed_args, Input::text(input));
    auto fed = feed.wait(kWait);
    ASSERT_TRUE(fed && fed->exited_with(0)) << feed.output();

    ASSERT_TRUE(peer.wait(kWait));
    std::vector<std::string> expected;
    // Publisher and subscriber use the same QoS, so the broker delivers at that level and does not
    // lower it.
    for (const auto& c : chunks) expected.push_back(test_support::peer_line(c, GetParam(), false));
    EXPECT_EQ(peer.lines(), expected);
    // The signal must wait until everything has been printed, or the exact comparison below could
    // miss the last messages.
    EXPECT_TRUE(tap.wait_for_output(input, kWait));
    tap.send_signal(SIGTERM);
    auto tapped = tap.wait(kWait);
    ASSERT_TRUE(tapped && tapped->exited_with(0));
    // Nothing is added after a message, so the output ends in "threeStopping\n".
    EXPECT_EQ(tap.output(), input + "Stopping\n");
}

INSTANTIATE_TEST_SUITE_P(Qos, TlsPrograms, ::testing::Values(0, 1, 2));

// A refused server certificate reaches the user as its own return code.
TEST(TlsProgramRefusals, TapNamesTheReason) {
    TlsBroker broker;
    // The first server's certificate is signed by a CA the tap does not trust, and the second pair
    // turns this round: a good server, but only the rogue CA trusted. In the third the signature
    // is fine but the certificate names other.example and not localhost, which has a code of its
    // own.
    for (auto [server, ca, code] : {std::tuple{Server::untrusted, "ca.pem", "-22"},
                                    std::tuple{Server::good, "rogue-ca.pem", "-22"},
                                    std::tuple{Server::other_name, "ca.pem", "-23"}}) {
        auto args = server_args(broker, server);
        args.insert(args.begin(), "tls/refused");
        Process tap = run(MQTAP_PATH, broker.certificates().file(ca), args);
        auto status = tap.wait(kWait);
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->exited_with(1)) << status->describe();
        EXPECT_NE(tap.output().find(std::string("Failed to connect, return code ") + code), std::string::npos)
            << tap.output();
    }
}

// Without a usable OpenSSL the programs still run, and a TLS or WebSocket
// server (whose handshake takes OpenSSL's SHA-1) is refused as unsupported
// before any connection is tried.
TEST(TlsUnavailable, TapSaysTlsIsUnsupported) {
    for (const char* host : {"mqtts://localhost", "ws://localhost/mqtt"}) {
        // The dynamic loader searches LD_LIBRARY_PATH before the system's directories, so the
        // libssl.so.3 without functions is found first. No server is started for this test.
        Process tap({"env", std::string("LD_LIBRARY_PATH=") + MISSING_OPENSSL_DIR, MQTAP_PATH, "tls/none", "--host",
                     host, "--port", "1"});
        auto status = tap.wait(kWait);
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->exited_with(1)) << status->describe();
        EXPECT_NE(tap.output().find("Failed to connect, return code -19"), std::string::npos) << host << tap.output();
    }
}

}  // namespace
}  // namespace tls_test
