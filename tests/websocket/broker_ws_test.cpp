// Both programs over ws:// and wss:// against a real broker (aedes with
// aedes-server-factory, behind node's TLS for wss://), with MQTT.js as a
// WebSocket peer on the same broker: text, every byte value and a 1 MB
// message at each QoS; a client certificate over wss://; cut connections
// and an idle one kept alive.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "aedes_broker.h"
#include "fake_broker.h"
#include "fault_helpers.h"
#include "proxy.h"
#include "tls_fixture.h"

namespace ws_test {
namespace {

using test_support::AedesBroker;
using test_support::AedesListener;
using test_support::Input;
using test_support::Millis;
using test_support::Process;

const Millis kWait(30000);

// The certificates of one run, made once for all the tests here.
const tls_test::Certificates& certificates() {
    static const tls_test::Certificates made;
    return made;
}

AedesListener listener(const std::string& scheme, const std::string& client_ca = "") {
    if (scheme == "ws") return {AedesListener::Kind::ws, "", "", ""};
    return {AedesListener::Kind::wss, certificates().file("server.pem"), certificates().file("server.key"), client_ca};
}

// The TLS options both programs need for wss://, nothing for ws://.
std::vector<std::string> trust(const std::string& scheme) {
    if (scheme == "ws") return {};
    return {"--cafile", certificates().file("ca.pem")};
}

Process program(const char* path, const std::string& scheme, int port, const std::vector<std::string>& args,
                Input input = Input::none()) {
    std::vector<std::string> all = {path, "ws/t", "--host", scheme + "://localhost/mqtt", "--port",
                                    std::to_string(port)};
    for (const auto& part : {trust(scheme), args}) all.insert(all.end(), part.begin(), part.end());
    return Process(all, std::move(input));
}

Process mqttjs(std::vector<std::string> args) {
    args.insert(args.begin(), {"node", MQTTJS_PEER, AEDES_PREFIX});
    return Process(args);
}

std::string mqttjs_url(const std::string& scheme, int port) {
    return scheme + "://localhost:" + std::to_string(port) + "/mqtt";
}

std::string hex(const std::string& bytes) { return test_support::hex(bytes); }

// Each line's first bytes, for a readable failure.
std::string abridged(const std::string& text) {
    std::string out;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        out += text.substr(at, std::min<size_t>(end - at, 60)) + (end - at > 60 ? "...\n" : "\n");
        at = end + 1;
    }
    return out;
}

class WsBroker : public ::testing::TestWithParam<std::tuple<std::string, int>> {
protected:
    void SetUp() override {
        std::string unavailable = AedesBroker::unavailable(AEDES_PREFIX);
        if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    }
};

TEST_P(WsBroker, BothProgramsAndMqttJsOnOneBroker) {
    const auto& [scheme, qos] = GetParam();
    const std::string q = std::to_string(qos);
    AedesBroker broker(AEDES_SCRIPT, AEDES_PREFIX, listener(scheme));

    std::string every_byte;
    for (int b = 0; b < 256; ++b)
        if (b != '\n') every_byte += static_cast<char>(b);
    std::string large(1 << 20, '\0');
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);
    const std::vector<std::string> chunks = {"over a websocket\n", every_byte + "\n", large + "\n"};
    std::string input;
    for (const auto& c : chunks) input += c;

    std::vector<std::string> peer_args = {"sub", mqttjs_url(scheme, broker.port()), "ws/t", q, "3"};
    if (scheme == "wss") peer_args.push_back(certificates().file("ca.pem"));
    Process peer = mqttjs(peer_args);
    ASSERT_TRUE(peer.wait_for_output("subscribed\n", kWait)) << peer.output() << peer.errors();
    const std::string tap_id = "ws-tap-" + scheme + q;
    Process tap = program(MQTAP_PATH, scheme, broker.port(), {"--qos", q, "--clientid", tap_id, "--delimiter"});
    ASSERT_TRUE(broker.wait_for_log("subscribed " + tap_id + " ws/t " + q, kWait)) << tap.output() << broker.log();

    Process feed = program(MQFEED_PATH, scheme, broker.port(), {"--qos", q, "--maxdatalen", "1100000"},
                           Input::text(input));
    ASSERT_TRUE(feed.wait(kWait)) << feed.output();
    EXPECT_EQ(feed.output(), "Using topic ws/t\nConnecting\nConnected\nStopping\n");

    // MQTT.js got the same bytes at the same QoS.
    ASSERT_TRUE(peer.wait(kWait)) << peer.output() << peer.errors();
    std::string expected;
    for (const auto& c : chunks) expected += std::to_string(c.size()) + " " + q + " " + hex(c) + "\n";
    EXPECT_TRUE(peer.output() == "subscribed\n" + expected) << abridged(peer.output());

    // And what MQTT.js publishes reaches mqtap.
    const std::string from_js = std::string("from mqtt.js \0\xff\n", 16);
    std::vector<std::string> pub_args = {"pub", mqttjs_url(scheme, broker.port()), "ws/t", q, hex(from_js)};
    if (scheme == "wss") pub_args.insert(pub_args.end(), {"--ca", certificates().file("ca.pem")});
    Process publisher = mqttjs(pub_args);
    auto published = publisher.wait(kWait);
    ASSERT_TRUE(published && published->exited_with(0)) << publisher.output() << publisher.errors();

    EXPECT_TRUE(tap.wait_for_output(input + from_js, kWait)) << tap.output().size() << " bytes";
    tap.send_signal(SIGTERM);
    auto stopped = tap.wait(kWait);
    ASSERT_TRUE(stopped && stopped->exited_with(0)) << tap.output().substr(0, 300);
    EXPECT_TRUE(tap.output() == input + from_js + "Stopping\n") << tap.output().size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Schemes, WsBroker,
                         ::testing::Combine(::testing::Values("ws", "wss"), ::testing::Values(0, 1, 2)),
                         [](const auto& info) {
                             return std::get<0>(info.param) + "_qos" + std::to_string(std::get<1>(info.param));
                         });

class WsBrokerOnly : public WsBroker {};

// wss:// takes every TLS option of mqtts://: a broker that wants a client
// certificate gets ours, and refuses a program without one.
TEST_F(WsBrokerOnly, ClientCertificateOverWss) {
    AedesBroker broker(AEDES_SCRIPT, AEDES_PREFIX, listener("wss", certificates().file("ca.pem")));
    Process refused = program(MQTAP_PATH, "wss", broker.port(), {});
    auto ended = refused.wait(kWait);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->exited_with(1));
    EXPECT_EQ(refused.output(), "Failed to connect, return code -34\n");

    const std::vector<std::string> cert = {"--cert", certificates().file("client.pem"), "--key",
                                           certificates().file("client.key")};
    std::vector<std::string> tap_args = cert;
    tap_args.insert(tap_args.end(), {"--clientid", "wss-cert-tap"});
    Process tap = program(MQTAP_PATH, "wss", broker.port(), tap_args);
    ASSERT_TRUE(broker.wait_for_log("subscribed wss-cert-tap ws/t 2", kWait)) << tap.output() << broker.log();
    Process feed = program(MQFEED_PATH, "wss", broker.port(), cert, Input::text("with a certificate\n"));
    ASSERT_TRUE(feed.wait(kWait));
    EXPECT_TRUE(tap.wait_for_output("with a certificate\n\n", kWait)) << tap.output();
}

// Cut paths are reconnected with a new handshake and lose nothing at QoS
// 1; an idle mqtap with a keep-alive of one second stays connected. A cut
// may land in a reconnect's own handshake: both programs retry.
TEST_F(WsBrokerOnly, CutConnectionsResumeAndIdleOnesStay) {
    AedesBroker broker(AEDES_SCRIPT, AEDES_PREFIX, listener("ws"));
    test_support::Proxy feed_path(broker.port()), tap_path(broker.port());
    Process tap = program(MQTAP_PATH, "ws", tap_path.port(),
                          {"--qos", "1", "--clientid", "ws-cut-tap", "--keepalive", "2", "--retry", "10", "--delimiter"});
    ASSERT_TRUE(broker.wait_for_log("subscribed ws-cut-tap ws/t 1", kWait)) << tap.output();
    const std::string before = broker.log();
    std::this_thread::sleep_for(Millis(3000));
    EXPECT_EQ(broker.log(), before) << "the idle connection did not stay";

    const int count = 3000;
    feed_path.cut_every(30000);
    tap_path.cut_every(30000);
    Process feed = program(MQFEED_PATH, "ws", feed_path.port(), {"--qos", "1", "--retry", "10"},
                           Input::text(faults::numbered_lines(count)));
    ASSERT_TRUE(feed.wait(kWait)) << feed.output();
    EXPECT_TRUE(test_support::eventually([&] { return faults::tally(tap.output(), count).missing == 0; }, kWait));
    tap.send_signal(SIGTERM);
    ASSERT_TRUE(tap.wait(kWait));
    const faults::Tally t = faults::tally(tap.output(), count);
    EXPECT_EQ(t.missing, 0);
    EXPECT_GT(feed_path.connections(), 1);
    EXPECT_GT(tap_path.connections(), 1);
    EXPECT_EQ(t.other, std::vector<std::string>{"Stopping"});
}

}  // namespace
}  // namespace ws_test
