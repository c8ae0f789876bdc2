// Connecting against the scripted fake broker: the exact CONNECT, the
// server's refusals returned as they are, the fall-back to 3.1, the
// time-out, and options refused before a single byte goes out.
#include <chrono>
#include <gtest/gtest.h>

#include "client_helpers.h"

using namespace client_test;
using test_support::FakeBroker;
using test_support::hex;

TEST(Connect, SendsTheExactConnectAndAcceptsConnack) {
    FakeBroker fake;
    Client client(fake.uri(), "c1");
    client.options.keepalive_interval = 7;
    client.options.protocol_version = 4;
    std::string seen;
    EXPECT_EQ(handshake(client, fake, connack(0), &seen), MQTT_OK);
    // Compared as hex so that a mismatch can be read. The body has 10 bytes up to the keep-alive
    // and 4 for the client id, which makes the packet start with 10 0e.
    EXPECT_EQ(hex(seen), hex(connect_packet("c1", 7, true)));
    EXPECT_EQ(MQTTClient_isConnected(client.handle()), 1);
}

// The will goes in every CONNECT, from the record as it is at each connect.
TEST(Connect, ALastWillGoesInTheConnect) {
    FakeBroker fake;
    Client client(fake.uri(), "c1");
    client.options.keepalive_interval = 7;
    client.options.protocol_version = 4;
    WillOptions will = WILL_OPTIONS_INIT;
    will.topic = "w/t";
    will.payload = "gone";
    // Counts the four letters without the terminating NUL.
    will.payload_len = 4;
    will.qos = 2;
    will.retained = 1;
    // Only the pointer is stored, so the record and the strings it refers to must outlive the
    // connect that reads them.
    client.options.will = &will;
    std::string seen;
    // The will adds 5 bytes of topic and 6 of payload, each with its two-byte length, to the 14 of
    // a plain CONNECT: 25 in all, the 0x19 in the expected bytes.
    EXPECT_EQ(handshake(client, fake, connack(0), &seen), MQTT_OK);
    // Flags 0x36: retain, QoS 2, will, clean.
    EXPECT_EQ(hex(seen), "101900044d5154540436000700026331" "0003772f74" "0004676f6e65");
}

class Refusal : public ::testing::TestWithParam<int> {};

TEST_P(Refusal, CodeComesBackFromConnect) {
    FakeBroker fake;
    Client client(fake.uri());
    client.options.protocol_version = 4;  // no fall-back: code 1 must come back too
    EXPECT_EQ(handshake(client, fake, connack(GetParam())), GetParam());
    EXPECT_EQ(MQTTClient_isConnected(client.handle()), 0);
    // QoS 1 would allow a message to be kept for later, but after a refusal publish has to report
    // failure.
    EXPECT_NE(client.publish("t", "x", 1), MQTT_OK);
}

// The five refusal codes of an MQTT 3.1.1 CONNACK; 0 is the one that accepts.
INSTANTIATE_TEST_SUITE_P(Codes, Refusal, ::testing::Values(1, 2, 3, 4, 5));

TEST(Connect, FallsBackTo31WhenTheServerRefusesTheProtocolLevel) {
    FakeBroker fake;
    Client client(fake.uri(), "c1");
    client.options.keepalive_interval = 9;
    // The shared handshake answers a single connection, and this connect needs two, so the
    // broker's part is played step by step here. Should an ASSERT leave the test early, the
    // future's destructor waits for connect to end before the client, declared earlier, is
    // destroyed.
    auto result = std::async(std::launch::async, [&] { return client.connect(); });
    ASSERT_TRUE(fake.accept());
    EXPECT_EQ(hex(fake.read_packet()), hex(connect_packet("c1", 9, true, 4)));
    fake.send(connack(MQTT_REFUSED_PROTOCOL));
    // The server closes after a refusal; the offer of 3.1 comes on a new connection.
    fake.close();
    ASSERT_TRUE(fake.accept());
    // Level 3 also changes the protocol name to "MQIsdp", so more than one byte differs from the
    // first offer.
    EXPECT_EQ(hex(fake.read_packet()), hex(connect_packet("c1", 9, true, 3)));
    fake.send(connack(0));
    EXPECT_EQ(result.get(), MQTT_OK);
}

TEST(Connect, NoConnackWithinTheTimeoutFails) {
    FakeBroker fake;
    Client client(fake.uri());
    client.options.connect_timeout = 1;
    // Taken before the thread starts, so the measured time covers the whole connect, TCP part
    // included.
    auto start = std::chrono::steady_clock::now();
    auto result = std::async(std::launch::async, [&] { return client.connect(); });
    ASSERT_TRUE(fake.accept());
    // The CONNECT is read and deliberately left unanswered; the connection stays open, so only the
    // time-out can end the wait.
    EXPECT_FALSE(fake.read_packet().empty());
    int rc = result.get();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(rc, MQTT_ERR_TIMEOUT) << MQTTClient_strerror(rc);
    // The time-out is one second: the lower bound shows that connect really waited, and the upper
    // one leaves room for a slow machine.
    EXPECT_GE(took, Millis(900));
    EXPECT_LT(took, Millis(2500));
    EXPECT_EQ(MQTTClient_isConnected(client.handle()), 0);
}

TEST(Connect, RefusedTcpConnectionFailsAtOnce) {
    int port = test_support::free_port();
    // There is no broker's part to play, so connect can run on the test's own thread.
    Client client("127.0.0.1:" + std::to_string(port));
    int rc = client.connect();
    EXPECT_EQ(rc, MQTT_ERR_CONNECT) << MQTTClient_strerror(rc);
}

struct BadOption {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything; a will they
    // set has to come from storage that outlives the call.
    void (*spoil)(ConnectOptions&);
    int expected;
};

// A good will with one thing spoilt; it lives as long as the test.
const WillOptions* spoilt_will(void (*spoil)(WillOptions&)) {
    static WillOptions will;
    // As large as the longest length in the table, 65536, so that even the oversized case
    // describes memory that exists.
    static const char payload[65536] = {};
    // The record is shared by all will cases in the process, so it is reset each time; otherwise
    // one case's damage would show up in the next.
    will = WILL_OPTIONS_INIT;
    will.topic = "w";
    will.payload = payload;
    spoil(will);
    return &will;
}

// GoogleTest finds this by argument type and prints the case's name instead of the struct's raw
// bytes.
void PrintTo(const BadOption& param, std::ostream* out) { *out << param.name; }

class BadOptions : public ::testing::TestWithParam<BadOption> {};

TEST_P(BadOptions, RefusedBeforeAnyByteIsSent) {
    FakeBroker fake;
    Client client(fake.uri());
    GetParam().spoil(client.options);
    int rc = client.connect();
    EXPECT_EQ(rc, GetParam().expected) << MQTTClient_strerror(rc);
    // Connect has already returned, but a connection it had opened would still be waiting in the
    // listener's queue, so a short wait is enough to find it.
    EXPECT_FALSE(fake.accept(Millis(200))) << "a connection was opened";
}

// Each row spoils one field of otherwise good options. The numeric limits follow the wire format:
// keep-alive and will payload length are 16-bit fields, so 70000 and 65536 do not fit, and QoS
// ends at 2. The names become part of the test names, so they must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, BadOptions,
    ::testing::Values(BadOption{"tag", [](ConnectOptions& o) { o.tag[3] = 'X'; }, MQTT_ERR_BAD_STRUCT},
                      BadOption{"version", [](ConnectOptions& o) { o.version = 99; }, MQTT_ERR_BAD_STRUCT},
                      BadOption{"keepalive_high", [](ConnectOptions& o) { o.keepalive_interval = 70000; },
                                MQTT_ERR_BAD_KEEPALIVE},
                      BadOption{"keepalive_negative", [](ConnectOptions& o) { o.keepalive_interval = -1; },
                                MQTT_ERR_BAD_KEEPALIVE},
                      BadOption{"username_utf8", [](ConnectOptions& o) { o.username = "\xff\xfe"; },
                                MQTT_ERR_BAD_UTF8},
                      BadOption{"will_tag",
                                [](ConnectOptions& o) { o.will = spoilt_will([](WillOptions& w) { w.tag[3] = 'X'; }); },
                                MQTT_ERR_BAD_STRUCT},
                      BadOption{"will_wildcard",
                                [](ConnectOptions& o) { o.will = spoilt_will([](WillOptions& w) { w.topic = "a/#"; }); },
                                MQTT_ERR_BAD_TOPIC},
                      BadOption{"will_no_topic",
                                [](ConnectOptions& o) { o.will = spoilt_will([](WillOptions& w) { w.topic = nullptr; }); },
                                MQTT_ERR_NULL},
                      BadOption{"will_qos",
                                [](ConnectOptions& o) { o.will = spoilt_will([](WillOptions& w) { w.qos = 3; }); },
                                MQTT_ERR_BAD_QOS},
                      BadOption{"will_payload",
                                [](ConnectOptions& o) { o.will = spoilt_will([](WillOptions& w) { w.payload_len = 65536; }); },
                                MQTT_ERR_PAYLOAD_SIZE},
                      BadOption{"will_delay",
                                [](ConnectOptions& o) { o.will = spoilt_will([](WillOptions& w) { w.delay = -1; }); },
                                MQTT_ERR_BAD_ARGUMENT}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Connect, UnparsableUriIsRefusedByCreate) {
    // In turn: nothing at all, a port that is no number, a bracket never closed, and a scheme that
    // is not MQTT's.
    for (const char* uri : {"", "host:abc", "[::1:1883", "ftp://host:1883"}) {
        ClientHandle handle = nullptr;
        EXPECT_EQ(MQTTClient_create(&handle, uri, "c1", MQTT_PERSISTENCE_NONE, nullptr), MQTT_ERR_BAD_URI) << uri;
        // Reached with a handle only if create accepted the address after all; the loop goes on
        // after a failed EXPECT, so the handle is released here.
        if (handle) MQTTClient_destroy(&handle);
    }
}

// The broker is listening, so these calls fail because connect was never called, not because the
// server is out of reach. The exact status is left open except that it must not be MQTT_OK.
TEST(Connect, CallsOnANeverConnectedHandleFail) {
    FakeBroker fake;
    Client client(fake.uri());
    EXPECT_NE(client.receive(Millis(100)).rc, MQTT_OK);
    EXPECT_NE(client.publish("t", "x", 0), MQTT_OK);
    EXPECT_EQ(MQTTClient_isConnected(client.handle()), 0);
}
