// Both programs under --protocol 5 against mosquitto: a round trip at every
// QoS with the message's properties seen by mqtap --json, the server's
// Receive Maximum obeyed, its refusals named by their reason codes, and a
// kept session that costs one CONNECT per connection.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <csignal>
#include <sstream>

#include "broker.h"
#include "eventually.h"
#include "peers.h"
#include "programs.h"
#include "proxy.h"

namespace e2e {
namespace {

using test_support::Broker;
using test_support::Input;
using test_support::Process;

bool subscribed(const Broker& broker, const std::string& id, int times = 1) {
    return test_support::eventually([&] { return count_of(broker.log(), "Sending SUBACK to " + id + "\n") >= times; },
                                    kWait);
}

// mosquitto_pub of one message; true once it ended well.
bool peer_publish(const Broker& broker, const std::string& topic, const std::string& payload, int qos) {
    Process pub({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-t", topic, "-m", payload,
                 "-q", std::to_string(qos)});
    auto status = pub.wait(kWait);
    return status && status->exited_with(0);
}

std::vector<nlohmann::json> json_lines(const std::string& output) {
    std::vector<nlohmann::json> records;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) records.push_back(nlohmann::json::parse(line));
    return records;
}

// The most QoS 2 messages of the client that the broker's log shows
// between their PUBLISH and its PUBCOMP at any one time.
int most_in_flight(const std::string& log, const std::string& id) {
    int now = 0, most = 0;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.find("Received PUBLISH from " + id + " (d0, q2") != std::string::npos) most = std::max(most, ++now);
        if (line.find("Sending PUBCOMP to " + id + " ") != std::string::npos) --now;
    }
    return most;
}

class Mqtt5RoundTrip : public ::testing::TestWithParam<int> {};

// The long topic goes once, then its alias: every record still names it.
TEST_P(Mqtt5RoundTrip, EveryLineArrivesWithItsProperties) {
    const int qos = GetParam();
    Broker broker;
    const std::string topic = "e2e/mqtt5/a-topic-long-enough-for-its-alias-to-pay";
    const auto lines = numbered_lines(300);
    const std::string tap_id = unique_id("e2e-tap5");
    Process tap = run_tap(broker.port(), topic,
                          {"--protocol", "5", "--json", "--clientid", tap_id, "--count", std::to_string(lines.size())});
    ASSERT_TRUE(subscribed(broker, tap_id));
    Process feed = run_feed(broker.port(), topic,
                            {"--protocol", "5", "--qos", std::to_string(qos), "--property", "site=north", "--property",
                             "site=south", "--expiry", "600", "--content-type", "text/plain"},
                            Input::text(joined(lines)));
    ASSERT_TRUE(exits_cleanly(feed, kWait)) << feed.output();
    ASSERT_TRUE(exits_cleanly(tap, kWait)) << tap.output().size() << " bytes written";

    const auto records = json_lines(tap.output());
    ASSERT_EQ(records.size(), lines.size());
    for (size_t i = 0; i < records.size(); ++i) {
        const auto& r = records[i];
        ASSERT_EQ(r["payload"], lines[i] + "\n") << i;
        EXPECT_EQ(r["topic"], topic) << i;
        const auto& p = r["properties"];
        EXPECT_EQ(p["content_type"], "text/plain") << i;
        EXPECT_GT(p["message_expiry"].get<long>(), 500) << i;
        EXPECT_EQ(p["user_properties"], nlohmann::json::parse(R"([["site","north"],["site","south"]])")) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Qos, Mqtt5RoundTrip, ::testing::Values(0, 1, 2),
                         [](const auto& info) { return "qos" + std::to_string(info.param); });

// Under 3.1.1 this broker drops QoS 2 messages beyond its limit without a
// word; under 5 its Receive Maximum holds mqfeed's window. The tap takes
// QoS 1 into an unbounded queue, so that what it misses can only be
// mqfeed's fault, not a queue the broker trimmed while the tap fell behind.
TEST(Mqtt5Limits, TheReceiveMaximumIsObeyedAndNothingDropped) {
    Broker broker({"max_inflight_messages 5", "max_queued_messages 0"});
    const auto lines = numbered_lines(2000);
    const std::string tap_id = unique_id("e2e-tap5"), feed_id = unique_id("e2e-feed5");
    Process tap = run_tap(broker.port(), "e2e/window",
                          {"--protocol", "5", "--qos", "1", "--clientid", tap_id, "--count",
                           std::to_string(lines.size()), "--delimiter"});
    ASSERT_TRUE(subscribed(broker, tap_id));
    Process feed = run_feed(broker.port(), "e2e/window", {"--protocol", "5", "--qos", "2", "--clientid", feed_id},
                            Input::text(joined(lines)));
    ASSERT_TRUE(exits_cleanly(feed, kWait)) << feed.output();
    ASSERT_TRUE(exits_cleanly(tap, kWait)) << tap.output().size() << " bytes written";
    EXPECT_TRUE(tap.output() == joined(lines) + "Stopping\n") << tap.output().size() << " bytes written";
    const std::string log = broker.log();
    EXPECT_EQ(count_of(log, "Received PUBLISH from " + feed_id), 2000);
    EXPECT_LE(most_in_flight(log, feed_id), 5);
}

TEST(Mqtt5Limits, AMessageAboveTheBrokersSizeLimitIsRefusedByName) {
    Broker broker({"message_size_limit 50"});
    Process feed = run_feed(broker.port(), "e2e/size", {"--protocol", "5", "--qos", "1"},
                            Input::text("short\n" + std::string(80, 'x') + "\n"));
    auto status = feed.wait(kWait);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited_with(1)) << status->describe();
    EXPECT_NE(feed.output().find("Failed to publish, reason code 0x95 (Packet too large)\n"), std::string::npos)
        << feed.output();
}

// A wrong password, for both programs: the broker's reason in the line.
TEST(Mqtt5Refusals, AWrongPasswordNamesItsReasonCode) {
    Broker probe;  // for its directory
    const std::string passwords = probe.dir() + "/passwords";
    ASSERT_EQ(std::system(("mosquitto_passwd -b -c " + passwords + " user right >/dev/null 2>&1").c_str()), 0);
    Broker broker({"allow_anonymous false", "password_file " + passwords});
    const std::vector<std::string> login = {"--protocol", "5", "--username", "user", "--password", "wrong"};
    Process feed = run_feed(broker.port(), "e2e/auth", login, Input::text("x\n"));
    Process tap = run_tap(broker.port(), "e2e/auth", login);
    for (Process* program : {&feed, &tap}) {
        auto status = program->wait(kWait);
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->exited_with(1)) << status->describe();
        const std::string out = program->output();
        EXPECT_TRUE(out.ends_with("Failed to connect, reason code 0x87 (Not authorized)\n") ||
                    out.ends_with("Failed to connect, reason code 0x86 (Bad User Name or Password)\n"))
            << out;
    }
}

// The session expiry says on the first CONNECT what 3.1.1 needs a second
// one for; after a cut the kept session brings what came meanwhile.
TEST(Mqtt5Session, AKeptSessionTakesOneConnectPerConnection) {
    Broker broker;
    test_support::Proxy proxy(broker.port());
    const std::string id = unique_id("e2e-tap5");
    Process tap = run_tap(proxy.port(), "e2e/kept", {"--protocol", "5", "--qos", "1", "--clientid", id, "--retry", "30"});
    ASSERT_TRUE(subscribed(broker, id));
    proxy.refuse(true);
    proxy.cut();
    ASSERT_TRUE(test_support::eventually([&] { return count_of(broker.log(), "Client " + id + " closed") >= 1; },
                                         kWait));
    ASSERT_TRUE(peer_publish(broker, "e2e/kept", "while away", 1));
    proxy.refuse(false);
    ASSERT_TRUE(tap.wait_for_output("while away\n", kWait)) << tap.output();
    tap.send_signal(SIGTERM);
    ASSERT_TRUE(exits_cleanly(tap, kWait));
    EXPECT_EQ(tap.output(), "while away\nStopping\n");

    const std::string log = broker.log();
    EXPECT_EQ(count_of(log, " as " + id + " (p5, c1"), 1) << log;
    EXPECT_EQ(count_of(log, " as " + id + " (p5, c0"), 1) << log;
    // One DISCONNECT: the orderly stop's, which ends the session.
    EXPECT_EQ(count_of(log, "Received DISCONNECT from " + id), 1) << log;
}

}  // namespace
}  // namespace e2e
