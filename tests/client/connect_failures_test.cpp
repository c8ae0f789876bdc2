// What MQTTClient_connectFailures hands out: one record per server that the
// last connect tried and failed on, in the order tried, with the detail
// behind its status and the cause in words; none once a connect succeeds.
#include <cerrno>
#include <gtest/gtest.h>
#include <netdb.h>

#include "client_helpers.h"

using namespace client_test;
using test_support::FakeBroker;

namespace {

// Holds its own copies of the strings, so a result stays usable whatever the handle does next.
struct Seen {
    std::string server;
    int status;
    int kind;
    int detail;
    std::string cause;
};

std::vector<Seen> failures_of(ClientHandle handle) {
    const ConnectFailure* list = nullptr;
    const int count = MQTTClient_connectFailures(handle, &list);
    std::vector<Seen> seen;
    // A count of zero or less, an error status included, leaves the vector empty.
    for (int i = 0; i < count; ++i)
        seen.push_back({list[i].server, list[i].status, list[i].kind, list[i].detail, list[i].cause});
    return seen;
}

void expect_same(const std::vector<Seen>& got, const std::vector<Seen>& expected) {
    // Ends this helper before the loop could index past the shorter list. It returns only from
    // here; the calling test goes on.
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(expected[i].server);
        EXPECT_EQ(got[i].server, expected[i].server);
        EXPECT_EQ(got[i].status, expected[i].status);
        EXPECT_EQ(got[i].kind, expected[i].kind);
        EXPECT_EQ(got[i].detail, expected[i].detail);
        EXPECT_EQ(got[i].cause, expected[i].cause);
    }
}

}  // namespace

// Three servers fail in three ways within one connect: in the resolver, at the TCP connection and
// in the CONNACK. Each record must keep its own kind and detail.
TEST(ConnectFailures, OnePerServerTriedInTheirOrder) {
    const int nobody = test_support::free_port();
    FakeBroker fake;
    const std::string refused = "127.0.0.1:" + std::to_string(nobody);
    // The two dots enclose an empty label, which no valid host name has, so the lookup fails
    // without depending on a real domain.
    std::string uris[] = {"no..such.host:1883", refused, fake.uri()};
    // These point into the strings of uris, which must therefore stay unchanged and alive until
    // connect has returned.
    char* list[] = {uris[0].data(), uris[1].data(), uris[2].data()};
    Client client(uris[0]);
    client.options.server_uri_count = 3;
    client.options.server_uris = list;
    client.options.protocol_version = 4;
    // Only the third server reaches the fake broker, so one accept and one answer are enough, and
    // its refusal is what connect returns.
    EXPECT_EQ(handshake(client, fake, connack(MQTT_REFUSED_NOT_AUTHORIZED)), MQTT_REFUSED_NOT_AUTHORIZED);
    expect_same(failures_of(client.handle()),
                {{"no..such.host", MQTT_ERR_RESOLVE, MQTT_FAILURE_RESOLVER, EAI_NONAME, "name not known"},
                 {refused, MQTT_ERR_CONNECT, MQTT_FAILURE_ERRNO, ECONNREFUSED, "connection refused"},
                 {fake.uri(), MQTT_REFUSED_NOT_AUTHORIZED, MQTT_FAILURE_CONNACK, 5, "not authorised (CONNACK 5)"}});
}

// The servers before the one that accepted stay told; the next connect starts afresh.
TEST(ConnectFailures, KeptUntilTheNextConnect) {
    const int nobody = test_support::free_port();
    FakeBroker fake;
    const std::string refused = "127.0.0.1:" + std::to_string(nobody);
    std::string uris[] = {refused, fake.uri()};
    char* list[] = {uris[0].data(), uris[1].data()};
    Client client(uris[0]);
    client.options.server_uri_count = 2;
    client.options.server_uris = list;
    // The first address refuses and the second accepts: connect as a whole succeeds, yet the
    // failure on the way is still listed.
    EXPECT_EQ(handshake(client, fake, connack(0)), MQTT_OK);
    expect_same(failures_of(client.handle()),
                {{refused, MQTT_ERR_CONNECT, MQTT_FAILURE_ERRNO, ECONNREFUSED, "connection refused"}});

    // Again: it begins with the server in use, which accepts at once.
    EXPECT_EQ(handshake(client, fake, connack(0)), MQTT_OK);
    // A non-null start value that is never dereferenced; it proves that the call itself sets the
    // pointer to null when there is nothing to list.
    const ConnectFailure* none = reinterpret_cast<const ConnectFailure*>(1);
    EXPECT_EQ(MQTTClient_connectFailures(client.handle(), &none), 0);
    EXPECT_EQ(none, nullptr);
}

TEST(ConnectFailures, MqttFivesReasonCodeAndItsName) {
    FakeBroker fake;
    Client client(fake.uri());
    client.options.protocol_version = 5;
    // Written out because an MQTT 5 CONNACK is longer than the one connack builds: three bytes
    // follow the length, namely the flags, reason code 0x86 and an empty property list. The reason
    // code comes back from connect as it is.
    EXPECT_EQ(handshake(client, fake, bytes({0x20, 3, 0, 0x86, 0})), 0x86);
    expect_same(failures_of(client.handle()), {{fake.uri(), 0x86, MQTT_FAILURE_CONNACK, 0x86,
                                                "Bad User Name or Password (CONNACK reason code 0x86)"}});
}

TEST(ConnectFailures, NullArgumentsAreRefused) {
    const ConnectFailure* list = nullptr;
    EXPECT_EQ(MQTTClient_connectFailures(nullptr, &list), MQTT_ERR_NULL);
    FakeBroker fake;
    // Never connected, so the null list pointer has to be refused on a fresh handle as well.
    Client client(fake.uri());
    EXPECT_EQ(MQTTClient_connectFailures(client.handle(), nullptr), MQTT_ERR_NULL);
}
