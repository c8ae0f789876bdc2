// The last will of both programs against mosquitto: published as given
// when the program dies without a word, not after an orderly stop, and a
// will the server refuses named as such.
#include <gtest/gtest.h>

#include <csignal>

#include "broker.h"
#include "peer_clients.h"
#include "peers.h"
#include "programs.h"
#include "proxy.h"

namespace e2e {
namespace {

using test_support::Input;
using test_support::Process;
using test_support::peer_line;

enum class Program { feed, tap };

void PrintTo(Program program, std::ostream* out) { *out << (program == Program::feed ? "mqfeed" : "mqtap"); }

// The program with these options as the client id; mqfeed waits on an
// input that stays open.
Process start(Program program, const TestServer& server, const std::string& id, std::vector<std::string> options) {
    options.insert(options.end(), {"--clientid", id});
    return program == Program::feed ? run_feed(server.port(), "e2e/will/data", options, Input::pipe())
                                    : run_tap(server.port(), "e2e/will/data", options);
}

// Once the broker has taken mqfeed's connection, or mqtap's subscription.
bool connected(Program program, const TestServer& server, const std::string& id) {
    return program == Program::feed ? server.connected(id, kWait) : server.subscribed(id, 1, kWait);
}

std::unique_ptr<TestServer> mosquitto() {
    std::string unavailable;
    auto server = start_server(BrokerKind::mosquitto, unavailable);
    if (!server) throw std::runtime_error(unavailable);
    return server;
}

class LastWill : public ::testing::TestWithParam<Program> {};

// A subscriber that was there gets it at its QoS (under 3.1.1 the broker
// clears the retained flag for a subscription that already exists); one
// that comes later gets the retained will with its flag.
TEST_P(LastWill, ASigkillPublishesItWithItsQosAndRetainedFlag) {
    auto server = mosquitto();
    const std::string topic = "e2e/will/kill";
    PeerSub there(*server, topic, 2, 1);
    const std::string id = unique_id("e2e-will");
    Process program = start(GetParam(), *server, id,
                            {"--will-topic", topic, "--will-payload", "gone", "--will-qos", "1", "--will-retain"});
    ASSERT_TRUE(connected(GetParam(), *server, id)) << program.output();
    program.send_signal(SIGKILL);
    ASSERT_TRUE(program.wait(kWait));
    ASSERT_TRUE(there.has(1, kWait));
    EXPECT_EQ(there.lines(), std::vector<std::string>{peer_line("gone", 1, false)});
    PeerSub later(*server, topic, 2, 1);
    ASSERT_TRUE(later.has(1, kWait));
    EXPECT_EQ(later.lines(), std::vector<std::string>{peer_line("gone", 1, true)});
}

// The DISCONNECT of the orderly stop drops the will: the first message on
// its topic is the one sent after the program has gone.
TEST_P(LastWill, AnOrderlyStopPublishesNone) {
    auto server = mosquitto();
    const std::string topic = "e2e/will/stop";
    PeerSub there(*server, topic, 1, 1);
    const std::string id = unique_id("e2e-will");
    Process program = start(GetParam(), *server, id, {"--will-topic", topic, "--will-payload", "gone"});
    ASSERT_TRUE(connected(GetParam(), *server, id)) << program.output();
    program.send_signal(SIGINT);
    ASSERT_TRUE(exits_cleanly(program, kWait)) << program.output();
    ASSERT_EQ(peer_publish(*server, topic, "after", 1), 0);
    ASSERT_TRUE(there.has(1, kWait));
    EXPECT_EQ(there.lines(), std::vector<std::string>{peer_line("after", 1, false)});
}

INSTANTIATE_TEST_SUITE_P(Programs, LastWill, ::testing::Values(Program::feed, Program::tap),
                         [](const auto& info) { return info.param == Program::feed ? "mqfeed" : "mqtap"; });

class WillOnACut : public ::testing::TestWithParam<const char*> {};

// A cut and a reconnect: under 3.1.1 the server publishes the will of the
// connection it lost; under 5 a will delay longer than the gap holds it back
// (the tap keeps its session above QoS 0), and the first message on the
// topic is the one sent after the reconnect.
TEST_P(WillOnACut, FiresUnder311AndWaitsOutItsDelayUnder5) {
    const bool v5 = std::string(GetParam()) == "5";
    auto server = mosquitto();
    test_support::Proxy proxy(server->port());
    const std::string topic = "e2e/will/cut";
    PeerSub there(*server, topic, 1, 1);
    const std::string id = unique_id("e2e-will");
    std::vector<std::string> options = {"--clientid", id, "--qos", "1", "--retry", "30", "--will-topic", topic,
                                        "--will-payload", "cut", "--protocol", GetParam()};
    if (v5) options.insert(options.end(), {"--will-delay", "60"});
    Process tap = run_tap(proxy.port(), "e2e/will/data", options);
    ASSERT_TRUE(server->subscribed(id, 1, kWait)) << tap.output();
    proxy.cut();
    ASSERT_TRUE(server->subscribed(id, 2, kWait)) << tap.output();
    ASSERT_EQ(peer_publish(*server, topic, "after", 1), 0);
    ASSERT_TRUE(there.has(1, kWait));
    EXPECT_EQ(there.lines(), std::vector<std::string>{v5 ? peer_line("after", 1, false) : peer_line("cut", 0, false)});
    tap.send_signal(SIGTERM);
    EXPECT_TRUE(exits_cleanly(tap, kWait)) << tap.output();
}

INSTANTIATE_TEST_SUITE_P(Protocols, WillOnACut, ::testing::Values("3.1.1", "5"),
                         [](const auto& info) { return std::string(info.param) == "5" ? "mqtt5" : "mqtt311"; });

struct RefusedWill {
    const char* name;
    std::string config;
    std::vector<std::string> options;
    std::string lines;  // the last lines of the program's output
};

void PrintTo(const RefusedWill& c, std::ostream* out) { *out << c.name; }

class WillRefusal : public ::testing::TestWithParam<std::tuple<Program, RefusedWill>> {};

// Under MQTT 5 a refusal of the will has reason codes of its own.
TEST_P(WillRefusal, IsNamedAsTheWills) {
    const auto& [program, c] = GetParam();
    test_support::Broker broker({c.config});
    std::vector<std::string> options = {"--protocol", "5", "--will-topic", "e2e/will/refused"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    Process run = program == Program::feed ? run_feed(broker.port(), "e2e/will", options, Input::text("x\n"))
                                           : run_tap(broker.port(), "e2e/will", options);
    auto status = run.wait(kWait);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited_with(1)) << status->describe();
    EXPECT_TRUE(run.output().ends_with(c.lines)) << run.output();
}

const RefusedWill refused_wills[] = {
    {"RetainNotSupported", "retain_available false", {"--will-retain"},
     "Failed to connect, reason code 0x9A (Retain not supported)\n"
     "The server refused the last will: Retain not supported\n"},
    {"QosNotSupported", "max_qos 1", {"--will-qos", "2"},
     "Failed to connect, reason code 0x9B (QoS not supported)\n"
     "The server refused the last will: QoS not supported\n"},
};

INSTANTIATE_TEST_SUITE_P(Table, WillRefusal,
                         ::testing::Combine(::testing::Values(Program::feed, Program::tap),
                                            ::testing::ValuesIn(refused_wills)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) == Program::feed ? "mqfeed_" : "mqtap_") +
                                    std::get<1>(info.param).name;
                         });

}  // namespace
}  // namespace e2e
