// A connect that fails says why: both programs keep their failure line as
// it was on its stream, and one line on standard error names the cause and
// the server, for each server tried. A table of the usual causes: a name
// that does not resolve, a port where nothing listens, certificates that
// are not trusted, for another name or expired, a WebSocket path the server
// does not serve, and every refusal a CONNACK can carry.
#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "fake_broker.h"
#include "tls_fixture.h"

namespace tls_test {
namespace {

using test_support::FakeBroker;
using test_support::Process;

const Millis kWait(20000);

// Resolving this needs no name server (an empty label ends it at once),
// so it fails the same on every machine.
const char* const kUnresolvable = "no..such.host";

struct Program {
    const char* name;
    const char* path;
};
const Program kPrograms[] = {{"mqfeed", MQFEED_PATH}, {"mqtap", MQTAP_PATH}};

// The line that stays as it was, on standard output: mqfeed's start and
// its bare line (a reason code under MQTT 5), mqtap's return code.
std::string failure_line(const Program& program, int rc) {
    char reason[96] = "";
    if (rc >= 0x80)
        std::snprintf(reason, sizeof reason, ", reason code 0x%02X (%s)", rc, MQTTClient_reasonName(rc));
    if (std::string(program.name) == "mqtap")
        return rc >= 0x80 ? std::string("Failed to connect") + reason + "\n"
                          : "Failed to connect, return code " + std::to_string(rc) + "\n";
    return std::string("Using topic t\nConnecting\nFailed to connect") + reason + "\n";
}

struct Case {
    std::string name;
    std::vector<std::string> args;   // after the topic
    int rc;                          // what the connect returned
    std::string causes;              // standard error, "PROGRAM" standing for the program's name
    std::function<void(FakeBroker&)> serve = {};  // the fake server's side, if any
};

std::string for_program(std::string text, const Program& program) {
    for (size_t at = text.find("PROGRAM"); at != std::string::npos; at = text.find("PROGRAM", at))
        text.replace(at, 7, program.name);
    return text;
}

void run_case(const Case& c, FakeBroker* fake) {
    for (const Program& program : kPrograms) {
        SCOPED_TRACE(c.name + " " + program.name);
        std::vector<std::string> args = {program.path, "t"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Process run(args);
        if (c.serve) c.serve(*fake);
        auto status = run.wait(kWait);
        ASSERT_TRUE(status) << "still running";
        EXPECT_TRUE(status->exited_with(1)) << status->describe();
        EXPECT_EQ(run.output(), failure_line(program, c.rc));
        EXPECT_EQ(run.errors(), for_program(c.causes, program));
    }
}

std::string port_of(int port) { return std::to_string(port); }

// The CONNACK a server refuses with: 3.1.1's return code, or MQTT 5's
// reason code with no properties.
std::function<void(FakeBroker&)> refuse_with(int code, bool v5, int connects = 1) {
    return [=](FakeBroker& fake) {
        for (int i = 0; i < connects; ++i) {
            ASSERT_TRUE(fake.accept());
            ASSERT_FALSE(fake.read_packet().empty());
            fake.send(v5 ? test_support::bytes({0x20, 3, 0, code, 0}) : test_support::bytes({0x20, 2, 0, code}));
            fake.wait_closed();
        }
    };
}

TEST(FailureLines, NameTheCauseAndTheServer) {
    TlsBroker broker;
    const std::string ca = broker.certificates().file("ca.pem");
    const int nobody = test_support::free_port();
    const std::string refused = "127.0.0.1:" + port_of(nobody);
    auto tls_on = [&](Server server) {
        return std::vector<std::string>{"--host", "localhost", "--port", port_of(broker.port(server)), "--cafile", ca};
    };
    auto at = [&](Server s) { return "PROGRAM: localhost:" + port_of(broker.port(s)) + ": "; };
    const Case cases[] = {
        {"unresolvable", {"--host", kUnresolvable}, MQTT_ERR_RESOLVE,
         std::string("PROGRAM: ") + kUnresolvable + ": name not known\n"},
        {"refused", {"--host", "127.0.0.1", "--port", port_of(nobody)}, MQTT_ERR_CONNECT,
         "PROGRAM: " + refused + ": connection refused\n"},
        {"untrusted", tls_on(Server::untrusted), MQTT_ERR_TLS_UNTRUSTED,
         at(Server::untrusted) + "TLS: the server's certificate is not trusted (unable to get local issuer certificate)\n"},
        {"self_signed", tls_on(Server::self_signed), MQTT_ERR_TLS_UNTRUSTED,
         at(Server::self_signed) + "TLS: the server's certificate is not trusted (self-signed certificate)\n"},
        {"other_name", tls_on(Server::other_name), MQTT_ERR_TLS_HOSTNAME,
         at(Server::other_name) + "TLS: the server's certificate is for another host name\n"},
        {"expired", tls_on(Server::expired), MQTT_ERR_TLS_UNTRUSTED,
         at(Server::expired) + "TLS: the server's certificate is not trusted (certificate has expired)\n"},
        {"unix_socket_missing", {"--host", "unix:/nonexistent/mqtt.sock"}, MQTT_ERR_CONNECT,
         "PROGRAM: unix:/nonexistent/mqtt.sock: no such file or directory\n"},
        // One line per server of the list, in the order tried.
        {"two_servers_two_causes", {"--host", std::string(kUnresolvable) + "," + refused}, MQTT_ERR_CONNECT,
         std::string("PROGRAM: ") + kUnresolvable + ": name not known\nPROGRAM: " + refused +
             ": connection refused\n"},
    };
    for (const Case& c : cases) run_case(c, nullptr);
}

TEST(FailureLines, WebSocketPathTheServerDoesNotServe) {
    FakeBroker fake;
    const Case c{"websocket_404", {"--host", "ws://127.0.0.1/nowhere", "--port", port_of(fake.port())},
                 MQTT_ERR_WS_HANDSHAKE,
                 "PROGRAM: ws://127.0.0.1:" + port_of(fake.port()) +
                     "/nowhere: the server answered the WebSocket upgrade with 404 Not Found\n",
                 [](FakeBroker& server) {
                     ASSERT_TRUE(server.accept());
                     server.read(1, Millis(5000));
                     server.send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
                     server.wait_closed();
                 }};
    run_case(c, &fake);
}

TEST(FailureLines, EveryRefusalOfA311Connack) {
    FakeBroker fake;
    const std::string server = "PROGRAM: 127.0.0.1:" + port_of(fake.port()) + ": ";
    const std::vector<std::string> args = {"--host", "127.0.0.1", "--port", port_of(fake.port())};
    const char* const causes[] = {"unacceptable protocol version (CONNACK 1)", "client identifier rejected (CONNACK 2)",
                                  "server unavailable (CONNACK 3)", "bad user name or password (CONNACK 4)",
                                  "not authorised (CONNACK 5)"};
    for (int code = 1; code <= 5; ++code) {
        // Refused the protocol level, the client tries 3.1 on the same server.
        run_case({"connack_" + std::to_string(code), args, code, server + causes[code - 1] + "\n",
                  refuse_with(code, false, code == 1 ? 2 : 1)},
                 &fake);
    }
}

TEST(FailureLines, UsualReasonCodesOfAnMqtt5Connack) {
    FakeBroker fake;
    const std::string server = "PROGRAM: 127.0.0.1:" + port_of(fake.port()) + ": ";
    const std::vector<std::string> args = {"--host", "127.0.0.1", "--port", port_of(fake.port()), "--protocol", "5"};
    const std::pair<int, const char*> codes[] = {
        {0x80, "Unspecified error"},        {0x84, "Unsupported Protocol Version"},
        {0x85, "Client Identifier not valid"}, {0x86, "Bad User Name or Password"},
        {0x87, "Not authorized"},           {0x88, "Server unavailable"},
        {0x89, "Server busy"},              {0x8A, "Banned"},
        {0x8C, "Bad authentication method"}, {0x97, "Quota exceeded"},
    };
    for (const auto& [code, name] : codes) {
        char cause[96];
        std::snprintf(cause, sizeof cause, "%s (CONNACK reason code 0x%02X)\n", name, code);
        run_case({"connack5_" + std::to_string(code), args, code, server + cause, refuse_with(code, true)}, &fake);
    }
}

// The records behind those lines keep the numbers: the certificate check's
// result, the HTTP status.
TEST(FailureLines, RecordsKeepTheDetailsNumber) {
    TlsBroker broker;
    Client expired(broker.uri(Server::expired));
    const std::string ca = broker.certificates().file("ca.pem");
    expired.tls.trust_store = ca.c_str();
    EXPECT_EQ(expired.connect(), MQTT_ERR_TLS_UNTRUSTED);
    const ConnectFailure* f = nullptr;
    ASSERT_EQ(MQTTClient_connectFailures(expired.handle(), &f), 1);
    EXPECT_EQ(f[0].kind, MQTT_FAILURE_CERTIFICATE);
    EXPECT_EQ(f[0].detail, 10);  // X509_V_ERR_CERT_HAS_EXPIRED

    FakeBroker fake;
    Client ws("ws://127.0.0.1:" + port_of(fake.port()) + "/mqtt");
    ws.options.tls = nullptr;
    auto answer = std::async(std::launch::async, [&] {
        if (!fake.accept()) return;
        fake.read(1, Millis(5000));
        fake.send("HTTP/1.1 404 Not Found\r\n\r\n");
        fake.wait_closed();
    });
    EXPECT_EQ(ws.connect(), MQTT_ERR_WS_HANDSHAKE);
    answer.get();
    ASSERT_EQ(MQTTClient_connectFailures(ws.handle(), &f), 1);
    EXPECT_EQ(f[0].kind, MQTT_FAILURE_HTTP);
    EXPECT_EQ(f[0].detail, 404);
}

// With 2>&1 the failure line comes first: standard output is flushed
// before the causes are written.
TEST(FailureLines, KeepTheirOrderInOneStream) {
    const int nobody = test_support::free_port();
    Process feed({"sh", "-c", std::string("exec ") + MQFEED_PATH + " t --port " + port_of(nobody) + " 2>&1"});
    ASSERT_TRUE(feed.wait(kWait));
    EXPECT_EQ(feed.output(), "Using topic t\nConnecting\nFailed to connect\nmqfeed: localhost:" + port_of(nobody) +
                                 ": connection refused\n");
}

// mqtap --json keeps standard output for records: its failure line goes to
// standard error, and the cause follows it there.
TEST(FailureLines, FollowMqtapsJsonFailureLineOnStandardError) {
    const int nobody = test_support::free_port();
    Process tap({MQTAP_PATH, "t", "--json", "--host", "127.0.0.1", "--port", port_of(nobody)});
    auto status = tap.wait(kWait);
    ASSERT_TRUE(status && status->exited_with(1));
    EXPECT_EQ(tap.output(), "");
    EXPECT_EQ(tap.errors(),
              "Failed to connect, return code -13\nmqtap: 127.0.0.1:" + port_of(nobody) + ": connection refused\n");
}

}  // namespace
}  // namespace tls_test
