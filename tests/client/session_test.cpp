// The session against the scripted fake broker: hostile packets end the
// connection cleanly, keep-alive, QoS 2 delivered once, QoS 1 resent after
// a reconnect, a full window waits for its ack.
#include <atomic>
#include <gtest/gtest.h>

#include "client_helpers.h"
#include "eventually.h"

using namespace client_test;
using test_support::eventually;
using test_support::FakeBroker;
using test_support::hex;

namespace {

// Shared by the plain tests and, through inheritance, by the parameterised ones. No callbacks are
// set here, so the client reads and writes inside its calls: a test must call receive, drain or
// the like before the client reacts to what the fake broker sent.
class Session : public ::testing::Test {
protected:
    // Sets the keep-alive to 0 so that no ping mixes with the expected packets, and leaves the
    // other options alone. A test therefore sets its options before calling this; one that needs
    // pings calls handshake itself.
    void connect() {
        client.options.keepalive_interval = 0;
        ASSERT_EQ(handshake(client, fake, connack(0)), MQTT_OK);
    }

    FakeBroker fake;
    Client client{fake.uri()};
};

// One row of the table below. The name becomes part of the test's name, so it must be unique and
// made of letters, digits and underscores.
struct Hostile {
    const char* name;
    std::string bytes;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of its raw
// bytes.
void PrintTo(const Hostile& param, std::ostream* out) { *out << param.name; }

class HostilePacket : public Session, public ::testing::WithParamInterface<Hostile> {};

}  // namespace

TEST_P(HostilePacket, EndsTheConnectionWithoutACrash) {
    connect();
    // The handshake is complete by now, so each row meets a client in its normal connected state.
    ASSERT_TRUE(fake.send(GetParam().bytes));
    Received got = client.receive(Millis(3000));
    EXPECT_NE(got.rc, MQTT_OK) << "receive did not report the connection lost";
    EXPECT_FALSE(got.arrived);
    // Checked from the broker's side too: reporting an error while keeping the socket open would
    // not be enough.
    EXPECT_TRUE(fake.wait_closed(Millis(2000))) << "the client kept the connection";
    EXPECT_EQ(MQTTClient_isConnected(client.handle()), 0);
    EXPECT_NE(client.publish("t", "x", 1), MQTT_OK);
}

// Each row breaks one rule. For example, 0xff four times keeps the continuation bit set past the
// fourth length byte, the limit of the format; publish_topic_past_end claims a 16-byte topic
// (0x0010) in a body of 3 bytes; 0x36 has both QoS bits set; and 0x60 lacks the flag bits 0010
// that a PUBREL must carry.
INSTANTIATE_TEST_SUITE_P(
    Table, HostilePacket,
    ::testing::Values(Hostile{"reserved_type_0", bytes({0x00, 0x00})},
                      Hostile{"reserved_type_15", bytes({0xf0, 0x00})},
                      Hostile{"length_over_four_bytes", bytes({0x30, 0xff, 0xff, 0xff, 0xff, 0x01})},
                      Hostile{"second_connack", connack(0)},
                      Hostile{"pingreq_from_server", bytes({0xc0, 0x00})},
                      Hostile{"subscribe_from_server", bytes({0x82, 0x06, 0, 1, 0, 1, 't', 0})},
                      Hostile{"publish_qos_3", bytes({0x36, 0x06, 0, 1, 't', 0, 1, 'x'})},
                      Hostile{"publish_topic_past_end", bytes({0x30, 0x03, 0x00, 0x10, 't'})},
                      Hostile{"publish_topic_bad_utf8", bytes({0x30, 0x04, 0, 1, 0xff, 'x'})},
                      Hostile{"publish_qos1_id_0", bytes({0x32, 0x06, 0, 1, 't', 0, 0, 'x'})},
                      Hostile{"pubrel_wrong_flags", bytes({0x60, 0x02, 0, 1})},
                      Hostile{"puback_short", bytes({0x40, 0x01, 0x00})},
                      Hostile{"pingresp_with_body", bytes({0xd0, 0x01, 0x00})}),
    [](const auto& info) { return std::string(info.param.name); });

namespace {

// Global because the callback is a plain function, and atomic because the service thread raises it
// while the test thread reads it.
std::atomic<int> lost_calls{0};
void on_lost(void*, char*) { ++lost_calls; }
int on_arrived(void*, char*, int, ReceivedMessage*) { return 1; }

}  // namespace

// Without callbacks the calls do the network work; with them a service thread does.
class KeepAlive : public Session, public ::testing::WithParamInterface<bool> {};

TEST_P(KeepAlive, PingsWhenQuietAndAMissingPingrespIsALostConnection) {
    bool service_thread = GetParam();
    // Both modes can run in one process, so the count of an earlier run must not carry over.
    lost_calls = 0;
    if (service_thread) MQTTClient_setCallbacks(client.handle(), nullptr, on_lost, on_arrived, nullptr);
    // handshake is called directly here because connect() would set the interval back to 0.
    client.options.keepalive_interval = 1;
    ASSERT_EQ(handshake(client, fake, connack(0)), MQTT_OK);

    std::atomic<bool> stop{false};
    // Stands in for a program that keeps calling receive: without a service thread, no ping would
    // go out between calls. It returns true once receive reports the loss. With a service thread
    // the loop is skipped and the result is false.
    auto waiter = std::async(std::launch::async, [&] {
        while (!stop && !service_thread)
            if (client.receive(Millis(100)).rc != MQTT_OK) return true;
        return false;
    });
    // Taken after the handshake, the last traffic. With an interval of 1 second the ping is due
    // about then; 900 ms leaves some tolerance for an early timer, and the read gives up after
    // 2500 ms.
    auto quiet_since = std::chrono::steady_clock::now();
    EXPECT_EQ(hex(fake.read_packet(Millis(2500))), "c000");
    EXPECT_GE(std::chrono::steady_clock::now() - quiet_since, Millis(900));
    // Answering the first ping shows that a PINGRESP clears the wait; the second ping is then left
    // open to provoke the loss.
    fake.send(bytes({0xd0, 0x00}));
    EXPECT_EQ(hex(fake.read_packet(Millis(2500))), "c000") << "no second ping after the first was answered";
    // This one stays unanswered.
    bool lost = eventually([&] { return MQTTClient_isConnected(client.handle()) == 0; }, Millis(4000));
    // Set before the get, so the waiter ends even if the loss was never noticed.
    stop = true;
    bool receive_failed = waiter.get();
    EXPECT_TRUE(lost);
    if (service_thread)  // the callback runs just after the flag drops
        EXPECT_TRUE(eventually([] { return lost_calls == 1; }, Millis(1000))) << lost_calls;
    else
        EXPECT_TRUE(receive_failed);
    EXPECT_NE(client.publish("t", "x", 1), MQTT_OK);
}

INSTANTIATE_TEST_SUITE_P(Modes, KeepAlive, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "service_thread" : "inside_calls"; });

TEST_F(Session, Qos2SentTwiceIsDeliveredOnce) {
    connect();
    std::vector<Received> messages;
    // Sends one packet as the server, gives the client two calls to handle it, and compares its
    // answer. Whatever is delivered on the way is collected in messages, so a duplicate would be
    // counted. The ASSERTs leave this lambda, not the test.
    auto step = [&](const std::string& from_server, const std::string& expected_answer) {
        ASSERT_TRUE(fake.send(from_server));
        // The answer goes out within the next call, once its short delay is over.
        for (Millis wait : {Millis(500), Millis(20)}) {
            // The first call takes in the packet; the second, short one lets a delayed answer go
            // out.
            Received got = client.receive(wait);
            ASSERT_EQ(got.rc, MQTT_OK);
            if (got.arrived) messages.push_back(got);
        }
        EXPECT_EQ(hex(fake.read_packet(Millis(2000))), hex(expected_answer));
    };
    step(publish_packet(0x04, "t", 7, "x"), ack_packet(0x50, 7));
    // The copy must still be answered with a PUBREC, since the server may have missed the first,
    // but must not be handed out again.
    step(publish_packet(0x0c, "t", 7, "x"), ack_packet(0x50, 7));  // DUP set
    // PUBREL ends the exchange for id 7 and is answered with PUBCOMP.
    step(ack_packet(0x62, 7), ack_packet(0x70, 7));
    // Once the handshake is over the id is free: a new message may reuse it.
    step(publish_packet(0x04, "t", 7, "y"), ack_packet(0x50, 7));
    step(ack_packet(0x62, 7), ack_packet(0x70, 7));
    // Gives a wrongly queued duplicate the chance to appear before the count is checked.
    for (int i = 0; i < 3; ++i) {
        Received got = client.receive(Millis(100));
        if (got.arrived) messages.push_back(got);
    }
    // Three PUBLISH packets went in and two messages come out: the first "x" and the "y" that
    // reused the id.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].payload, "x");
    EXPECT_EQ(messages[0].topic, "t");
    EXPECT_EQ(messages[0].qos, 2);
    EXPECT_EQ(messages[1].payload, "y");
}

TEST_F(Session, Qos1AcksEachMessage) {
    connect();
    // An id above 255 shows that both of its bytes are echoed in order. The payload starts with a
    // zero byte and needs its explicit length: handled as a C string it would be empty.
    ASSERT_TRUE(fake.send(publish_packet(0x02, "a/b", 0x1234, std::string("\0z", 2))));
    Received got = client.receive(Millis(1000));
    ASSERT_TRUE(got.arrived);
    EXPECT_EQ(got.topic, "a/b");
    EXPECT_EQ(got.payload, std::string("\0z", 2));
    EXPECT_FALSE(client.receive(Millis(20)).arrived);  // the ack goes meanwhile
    EXPECT_EQ(hex(fake.read_packet(Millis(2000))), hex(ack_packet(0x40, 0x1234)));
}

TEST_F(Session, UnacknowledgedQos1IsResentWithDupAfterAReconnect) {
    // Lets m2 go out while m1 is still unacknowledged, so that two messages are there to be
    // resent.
    client.options.one_in_flight = 0;
    connect();
    ASSERT_EQ(client.publish("t", "m1", 1), MQTT_OK);
    ASSERT_EQ(client.publish("t", "m2", 1), MQTT_OK);
    std::string first = fake.read_packet();
    std::string second = fake.read_packet();
    // 9 bytes are the type, the length, 2 + 1 for topic "t", 2 for the id and 2 of payload.
    ASSERT_EQ(first.size(), 9u) << hex(first);
    ASSERT_EQ(second.size(), 9u) << hex(second);
    EXPECT_EQ(hex(first), hex(publish_packet(0x02, "t", packet_id_of(first), "m1")));
    EXPECT_EQ(hex(second), hex(publish_packet(0x02, "t", packet_id_of(second), "m2")));
    EXPECT_NE(packet_id_of(first), packet_id_of(second));
    EXPECT_NE(packet_id_of(first), 0);

    fake.close();  // no PUBACK ever came
    ASSERT_EQ(handshake(client, fake, connack(0)), MQTT_OK);
    // DUP is bit 3 of the first byte, so 0x32 becomes 0x3a. Everything else, the packet id
    // included, must be the same as before, and the whole packets are compared.
    first[0] = static_cast<char>(first[0] | 0x08);
    second[0] = static_cast<char>(second[0] | 0x08);
    EXPECT_EQ(hex(fake.read_packet()), hex(first)) << "oldest first, with DUP";
    EXPECT_EQ(hex(fake.read_packet()), hex(second));
    fake.send(ack_packet(0x40, packet_id_of(first)) + ack_packet(0x40, packet_id_of(second)));
    // drain returns the number of messages still in flight, so 0 means that both acks were
    // matched.
    EXPECT_EQ(MQTTClient_drain(client.handle(), 2000), 0);
}

TEST_F(Session, FullWindowWaitsForTheAck) {
    // A window of one: the second publish has to wait for the first PUBACK.
    client.options.one_in_flight = 1;
    connect();
    ASSERT_EQ(client.publish("t", "m1", 1), MQTT_OK);
    std::string first = fake.read_packet();
    ASSERT_FALSE(first.empty());
    auto second = std::async(std::launch::async, [&] { return client.publish("t", "m2", 1); });
    // A failed assertion must not leave the publish waiting for an ack forever.
    OnExit unblock([&] { fake.close(); });
    EXPECT_EQ(second.wait_for(Millis(300)), std::future_status::timeout) << "publish did not wait for its window";
    EXPECT_TRUE(fake.silent_for(Millis(100)));
    // Acknowledging the first message is what lets the blocked publish return and m2 reach the
    // wire.
    fake.send(ack_packet(0x40, packet_id_of(first)));
    EXPECT_EQ(second.get(), MQTT_OK);
    std::string sent = fake.read_packet();
    EXPECT_EQ(hex(sent), hex(publish_packet(0x02, "t", packet_id_of(sent), "m2")));
}

TEST_F(Session, Qos2OutboundRunsTheWholeHandshake) {
    connect();
    ASSERT_EQ(client.publish("t", "q2", 2), MQTT_OK);
    std::string sent = fake.read_packet();
    int id = packet_id_of(sent);
    EXPECT_EQ(hex(sent), hex(publish_packet(0x04, "t", id, "q2")));
    // With no service thread, something must read the PUBREC and write the PUBREL; drain does so
    // on its own thread while this one answers as the server.
    auto drained = std::async(std::launch::async, [&] { return MQTTClient_drain(client.handle(), 3000); });
    OnExit unblock([&] { fake.close(); });
    fake.send(ack_packet(0x50, id));
    EXPECT_EQ(hex(fake.read_packet()), hex(ack_packet(0x62, id)));
    fake.send(ack_packet(0x70, id));
    // The message counts as in flight until the PUBCOMP, so 0 comes after the full exchange.
    EXPECT_EQ(drained.get(), 0);
}

// After PUBREC the server holds the message; a reconnect to the same session
// must finish the handshake with PUBREL, not publish the message again.
TEST_F(Session, ReconnectToAKeptSessionResumesWithPubrel) {
    client.options.clean_session = 0;
    connect();
    ASSERT_EQ(client.publish("t", "q2", 2), MQTT_OK);
    int id = packet_id_of(fake.read_packet());
    fake.send(ack_packet(0x50, id));
    // Without a service thread the PUBREC is read inside a call.
    EXPECT_EQ(MQTTClient_drain(client.handle(), 300), 1);
    // The first PUBREL is taken off the old connection here, so the one read after the reconnect
    // is a new one.
    ASSERT_EQ(hex(fake.read_packet()), hex(ack_packet(0x62, id)));
    fake.close();
    // The second argument sets the session-present flag: the server still knows the id, and PUBREL
    // is the right way to go on.
    ASSERT_EQ(handshake(client, fake, connack(0, true)), MQTT_OK);
    EXPECT_EQ(hex(fake.read_packet()), hex(ack_packet(0x62, id)));
    // PUBCOMP now closes the exchange that began on the previous connection.
    fake.send(ack_packet(0x70, id));
    EXPECT_EQ(MQTTClient_drain(client.handle(), 2000), 0);
}

TEST_F(Session, DisconnectWaitsForInFlightAcksThenSaysGoodbye) {
    connect();
    ASSERT_EQ(client.publish("t", "m", 1), MQTT_OK);
    int id = packet_id_of(fake.read_packet());
    auto start = std::chrono::steady_clock::now();
    // 3000 ms is how long disconnect may wait for what is in flight.
    auto done = std::async(std::launch::async, [&] { return MQTTClient_disconnect(client.handle(), 3000); });
    OnExit unblock([&] { fake.close(); });
    EXPECT_TRUE(fake.silent_for(Millis(300))) << "DISCONNECT before the ack";
    fake.send(ack_packet(0x40, id));
    EXPECT_EQ(hex(fake.read_packet()), "e000");
    EXPECT_EQ(done.get(), MQTT_OK);
    // Well under the 3000 ms allowed: disconnect goes on as soon as the ack is in and does not sit
    // out its time.
    EXPECT_LT(std::chrono::steady_clock::now() - start, Millis(2000));
    EXPECT_TRUE(fake.wait_closed());
}

TEST_F(Session, SubscribeWaitsForSubackAndReportsARefusal) {
    connect();
    // Runs one subscribe with the server answering code and returns the client's status. A
    // negative code would mean no answer: the connection is then closed so that the call can end.
    auto subscribe = [&](int code) {
        auto result = std::async(std::launch::async, [&] { return client.subscribe("a/#", 1); });
        OnExit unblock([&] { if (code < 0) fake.close(); });
        std::string sent = fake.read_packet();
        // 82, length, packet id, filter "a/#", requested QoS
        EXPECT_EQ(sent.size(), 10u) << hex(sent);
        EXPECT_EQ(hex(sent.substr(4)), hex(bytes({0, 3, 'a', '/', '#', 1})));
        // The SUBACK repeats the packet id from bytes 2 and 3 of the SUBSCRIBE; without it the
        // client could not match the answer to its request.
        if (code >= 0 && sent.size() >= 4) fake.send(bytes({0x90, 0x03, sent[2], sent[3], code}));
        return result.get();
    };
    EXPECT_EQ(subscribe(1), MQTT_OK);
    // 0x80 is the failure code of a SUBACK; here it is turned into the library's own status
    // instead of being returned as it came.
    EXPECT_EQ(subscribe(0x80), MQTT_ERR_SUB_REFUSED);
}

// One SUBSCRIBE for all the filters; the SUBACK's codes go back to their
// records in order, a refusal among them.
TEST_F(Session, SubscribeManySendsOnePacketAndHandsBackEachAnswer) {
    client.options.connect_timeout = 2;  // bounds the wait for a SUBACK that does not come
    connect();
    SubscribeFilter filters[] = {{"a/#", 1, -1}, {"b", 2, -1}, {"c/+", 0, -1}};
    // Sets each granted field back to -1, so that a value left from an earlier call cannot pass
    // for an answer, then replies with the given codes.
    auto subscribe = [&](std::vector<uint8_t> codes) -> int {
        for (auto& f : filters) f.granted = -1;
        auto result = std::async(std::launch::async, [&] { return MQTTClient_subscribeMany(client.handle(), 3, filters); });
        std::string sent = fake.read_packet();
        // 0x82 is SUBSCRIBE, and 0x12 is 18: 2 for the packet id, then 6, 4 and 6 for the three
        // filters, each with a two-byte length and a QoS byte.
        EXPECT_EQ(hex(sent.substr(0, 2)), "8212") << hex(sent);
        EXPECT_EQ(hex(sent.substr(4)),
                  hex(bytes({0, 3, 'a', '/', '#', 1, 0, 1, 'b', 2, 0, 3, 'c', '/', '+', 0})));
        if (sent.size() < 4) return MQTT_ERR_FAILURE;
        // The remaining length is the 2 bytes of id plus one byte for each code: 5 for the first
        // answer, 3 for the short one.
        std::vector<uint8_t> suback = {0x90, uint8_t(2 + codes.size()), uint8_t(sent[2]), uint8_t(sent[3])};
        suback.insert(suback.end(), codes.begin(), codes.end());
        fake.send(std::string(suback.begin(), suback.end()));
        return result.get();
    };
    // The call succeeds although one filter was refused: a caller has to look at each granted
    // field to learn of it.
    EXPECT_EQ(subscribe({1, 0x80, 0}), MQTT_OK);
    EXPECT_EQ(filters[0].granted, 1);
    EXPECT_EQ(filters[1].granted, 0x80);
    EXPECT_EQ(filters[2].granted, 0);
    // An answer to fewer filters than were asked for is the server's fault.
    EXPECT_EQ(subscribe({1}), MQTT_ERR_PROTOCOL);
    // A SUBACK with the wrong number of codes is rejected whole; its single code is not stored in
    // the first record.
    EXPECT_EQ(filters[0].granted, -1);
}

TEST_F(Session, SubscribeManyWithOneBadRecordSendsNothing) {
    connect();
    // The bad record comes second, so a client that checked and sent as it went would already have
    // sent the first.
    SubscribeFilter wildcard_inside[] = {{"a", 1, -1}, {"b#", 1, -1}};
    EXPECT_EQ(MQTTClient_subscribeMany(client.handle(), 2, wildcard_inside), MQTT_ERR_BAD_FILTER);
    SubscribeFilter bad_qos[] = {{"a", 1, -1}, {"b", 3, -1}};
    EXPECT_EQ(MQTTClient_subscribeMany(client.handle(), 2, bad_qos), MQTT_ERR_BAD_QOS);
    EXPECT_EQ(MQTTClient_subscribeMany(client.handle(), 0, bad_qos), MQTT_ERR_BAD_ARGUMENT);
    EXPECT_EQ(MQTTClient_subscribeMany(client.handle(), 1, nullptr), MQTT_ERR_NULL);
    // One check for all four calls: none of them wrote a byte.
    EXPECT_TRUE(fake.silent_for(Millis(200)));
}

TEST_F(Session, NoSubackWithinTheTimeoutFails) {
    // The connect timeout also bounds the wait for a SUBACK.
    client.options.connect_timeout = 1;
    connect();
    auto start = std::chrono::steady_clock::now();
    auto result = std::async(std::launch::async, [&] { return client.subscribe("a", 0); });
    // Shows that the request did go out, so the failure that follows comes from the missing
    // answer.
    EXPECT_FALSE(fake.read_packet().empty());
    EXPECT_NE(result.get(), MQTT_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - start, Millis(2500));
}

// Writing into a connection the server has dropped must fail, not kill the process.
TEST_F(Session, PublishIntoADroppedConnectionRaisesNoSigpipe) {
    connect();
    fake.close();
    std::string payload(64 * 1024, 'p');
    int rc = MQTT_OK;
    // The first writes after the peer has closed can still succeed, because the kernel just
    // buffers them; the error shows once the peer's reset has arrived. Hence several large writes
    // with a short pause between them, until one fails.
    for (int i = 0; i < 20 && rc == MQTT_OK; ++i) {
        rc = client.publish("t", payload, 0);
        std::this_thread::sleep_for(Millis(10));
    }
    EXPECT_NE(rc, MQTT_OK);
}

// Connecting with a clean session after a kept one ends that session on
// both sides: what was in flight in it must not go out on the clean one,
// where the server would take it as new (twice at QoS 1).
TEST_F(Session, ACleanConnectAfterAKeptSessionSendsNothingOfIt) {
    client.options.clean_session = 0;
    client.options.one_in_flight = 0;
    connect();
    ASSERT_EQ(client.publish("t", "q1", 1), MQTT_OK);
    ASSERT_EQ(client.publish("t", "q2", 2), MQTT_OK);
    // Reading both packets shows that they were sent on the kept session, so they are in flight
    // and not merely waiting.
    ASSERT_FALSE(fake.read_packet().empty());
    ASSERT_FALSE(fake.read_packet().empty());
    // With a timeout of 0, drain serves as a plain count of what is in flight.
    EXPECT_EQ(MQTTClient_drain(client.handle(), 0), 2);
    client.options.clean_session = 1;
    ASSERT_EQ(handshake(client, fake, connack(0)), MQTT_OK);
    // The clean connect has already emptied the window, with no ack received.
    EXPECT_EQ(MQTTClient_drain(client.handle(), 0), 0);
    EXPECT_EQ(MQTTClient_disconnect(client.handle(), 0), MQTT_OK);
    // The DISCONNECT serves as a marker: bytes arrive in order, so a resent message would be read
    // ahead of it.
    EXPECT_EQ(hex(fake.read_packet()), "e000") << "the old session's messages went on the clean one";
}

TEST_F(Session, PendingCountsWhatReceiveHandsOutAtOnce) {
    connect();
    EXPECT_EQ(MQTTClient_pending(client.handle()), 0);
    // Sent in one piece, so the read that brings in "a" can take the other two with it.
    ASSERT_TRUE(fake.send(publish_packet(0x00, "t", 0, "a") + publish_packet(0x00, "t", 0, "b") +
                          publish_packet(0x00, "t", 0, "c")));
    ASSERT_EQ(client.receive(Millis(1000)).payload, "a");
    // The message already handed out is not counted, only the two still queued.
    EXPECT_EQ(MQTTClient_pending(client.handle()), 2);
    // A wait of 0 is enough, since a message counted as pending needs no further network read.
    EXPECT_EQ(client.receive(Millis(0)).payload, "b");
    EXPECT_EQ(client.receive(Millis(0)).payload, "c");
    EXPECT_EQ(MQTTClient_pending(client.handle()), 0);
}
