// The protocol engine on its own, in virtual time: each packet in each
// state, the resend plan after a reconnect, keep-alive over time, and the
// memory of its message slots. No socket and no clock: the time is made up.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine_packets.h"
#include "hex.h"

using mqtt::Bytes;
using mqtt::Clock;
using mqtt::Engine;
using mqtt::free_delivery;
using mqtt::Packet;
using mqtt::PacketType;
using engine_test::ack;
using engine_test::connack;
using test_support::hex;

namespace {

// The zero point of the made-up time; the tests express every moment as an offset from it.
const Clock::time_point t0{std::chrono::hours(1000)};

// The payload is a view of the caller's bytes, which must live until the engine has taken the
// packet.
Packet publish(int qos, uint16_t id, std::string_view payload = "x") {
    Packet p;
    p.type = PacketType::Publish;
    p.qos = qos;
    p.packet_id = id;
    p.topic = "t";
    p.payload = {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()};
    return p;
}

// The payload points into a static array, so it outlives this call. Each code has its own element,
// and a second packet with another code leaves the first one intact.
Packet suback(uint16_t id, uint8_t code) {
    static uint8_t codes[256];
    codes[code] = code;
    Packet p = ack(PacketType::Suback, id);
    p.payload = {&codes[code], 1};
    return p;
}

// Takes the owed acks out of the engine as well as showing them, so a second call shows what has
// been added since.
std::string acks_of(Engine& e) {
    std::vector<uint8_t> out;
    e.take_acks(out);
    return hex(out);
}

// An engine connected with a clean session, no keep-alive, the usual window.
class Connected : public ::testing::Test {
protected:
    void SetUp() override { connect(true); }

    // Also serves as a reconnect: called again, it starts a new connection on the same engine and
    // rebuilds the plan of what has to be sent again.
    void connect(bool clean, bool session_present = false) {
        engine.begin_connection({.clean = clean});
        ASSERT_TRUE(engine.on_packet(connack(0, session_present)));
        plan.clear();
        engine.resend_plan(plan);
    }

    // A QoS 1/2 message written at once, as a lone publish is.
    mqtt::Outbound* sent(int qos, std::string_view payload = "m") {
        mqtt::Outbound* slot = engine.accept("t", qos, false, {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()});
        // Without this step the engine regards the message as not yet sent, and a PUBACK for its
        // id would not end it.
        Engine::sending(slot);
        return slot;
    }

    // Hex strings let one comparison check the number, the order and the bytes of the planned
    // packets.
    std::vector<std::string> plan_hex() const {
        std::vector<std::string> out;
        for (Bytes b : plan) out.push_back(hex(b));
        return out;
    }

    // Declared before the engine because the engine is built from it.
    mqtt::Tuning tuning;
    Engine engine{tuning};
    std::vector<Bytes> plan;
};

}  // namespace

// The code is -1 until the server answers. Starting a new connection also clears the fault left by
// the early PUBLISH, so the same engine can go on.
TEST(EngineConnack, ComesFirstAndOnlyOnce) {
    mqtt::Tuning tuning;
    Engine e(tuning);
    e.begin_connection({});
    EXPECT_FALSE(e.on_packet(publish(0, 0))) << "a PUBLISH before CONNACK";
    e.begin_connection({});
    EXPECT_EQ(e.connack_code(), -1);
    ASSERT_TRUE(e.on_packet(connack(0, false)));
    EXPECT_EQ(e.connack_code(), 0);
    EXPECT_FALSE(e.on_packet(connack(0, false))) << "a second CONNACK";
}

TEST(EngineConnack, RefusalCodesComeBackAsTheyAre) {
    mqtt::Tuning tuning;
    for (int code = 1; code <= 5; ++code) {
        Engine e(tuning);
        e.begin_connection({});
        // A refused connection is no protocol fault: on_packet() accepts the packet, and the
        // caller learns of the refusal from the code.
        ASSERT_TRUE(e.on_packet(connack(code)));
        EXPECT_EQ(e.connack_code(), code);
    }
}

// What an ack does to a message of ours, by the message's state.
struct AckCase {
    const char* name;
    int qos;                 // of our message; 0: none in flight
    // If false, the message is accepted but put on hold, so an ack for its id cannot be meant for
    // it.
    bool was_sent;
    // Packets that bring the message into the state under test; the acks they cause are dropped.
    std::vector<Packet> before;
    Packet packet;
    bool ok;                 // false: a protocol fault
    size_t in_flight_after;
    std::string acks_owed;   // hex
};

void PrintTo(const AckCase& c, std::ostream* out) { *out << c.name; }

// Connected already derives from Test, so the parameter comes in through WithParamInterface rather
// than TestWithParam, which would add a second Test base.
class AckTable : public Connected, public ::testing::WithParamInterface<AckCase> {};

TEST_P(AckTable, MovesTheWindowAsTheProtocolSays) {
    const AckCase& c = GetParam();
    if (c.qos > 0) {
        mqtt::Outbound* slot = engine.accept("t", c.qos, false, {});
        // The table names id 1 for our message and other numbers for unknown ones, so the first id
        // of a new engine must be 1.
        ASSERT_EQ(slot->id, 1);
        if (c.was_sent) Engine::sending(slot);
        else engine.hold(slot);
    }
    for (const Packet& p : c.before) ASSERT_TRUE(engine.on_packet(p));
    // Empties the owed acks, so that the last check sees the answer to the packet under test
    // alone. The repeated PUBREC would otherwise show two PUBRELs.
    acks_of(engine);
    EXPECT_EQ(engine.on_packet(c.packet), c.ok);
    EXPECT_EQ(engine.in_flight(), c.in_flight_after);
    EXPECT_EQ(acks_of(engine), c.acks_owed);
}

// In the owed acks, "62020001" is a PUBREL: type and flags 0x62, two bytes to follow, id 1. Acks
// for unknown ids are tolerated, and PUBREC and PUBREL are even answered, while an ack that
// contradicts the message's QoS or handshake state is a fault. The exception is a PUBACK for QoS
// 2, which ends the message.
INSTANTIATE_TEST_SUITE_P(
    Acks, AckTable,
    ::testing::Values(
        AckCase{"puback_for_qos1", 1, true, {}, ack(PacketType::Puback, 1), true, 0, ""},
        AckCase{"puback_unknown_id", 1, true, {}, ack(PacketType::Puback, 9), true, 1, ""},
        AckCase{"puback_for_a_message_not_sent", 1, false, {}, ack(PacketType::Puback, 1), true, 1, ""},
        AckCase{"puback_for_qos2_takes_it_as_qos1", 2, true, {}, ack(PacketType::Puback, 1), true, 0, ""},
        AckCase{"pubrec_owes_pubrel", 2, true, {}, ack(PacketType::Pubrec, 1), true, 1, "62020001"},
        AckCase{"pubrec_unknown_still_owes_pubrel", 0, false, {}, ack(PacketType::Pubrec, 7), true, 0, "62020007"},
        AckCase{"pubrec_repeated_owes_pubrel_again", 2, true, {ack(PacketType::Pubrec, 1)}, ack(PacketType::Pubrec, 1), true, 1, "62020001"},
        AckCase{"pubrec_for_qos1_is_a_fault", 1, true, {}, ack(PacketType::Pubrec, 1), false, 1, ""},
        AckCase{"pubcomp_before_pubrec_is_a_fault", 2, true, {}, ack(PacketType::Pubcomp, 1), false, 1, ""},
        AckCase{"pubcomp_after_pubrec", 2, true, {ack(PacketType::Pubrec, 1)}, ack(PacketType::Pubcomp, 1), true, 0, ""},
        AckCase{"pubcomp_unknown_id", 0, false, {}, ack(PacketType::Pubcomp, 4), true, 0, ""},
        AckCase{"pubrel_for_an_id_not_received", 0, false, {}, ack(PacketType::Pubrel, 5), true, 0, "70020005"},
        AckCase{"unsuback", 0, false, {}, ack(PacketType::Unsuback, 3), true, 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A PUBACK for a QoS 2 message is taken as its end, and the quirk flag is what lets the caller
// know that the server works at the lower level.
TEST_F(Connected, ServerQuirksAreNoted) {
    sent(2);
    ASSERT_TRUE(engine.on_packet(ack(PacketType::Puback, 1)));
    EXPECT_EQ(engine.quirks(), MQTT_QUIRK_QOS2_AS_QOS1);
}

// A server that closes on every QoS 2 PUBLISH: noted once it did so on two
// connections in a row; a close after a QoS 2 answer, or with only QoS 1
// out, is an ordinary loss.
TEST_F(Connected, ClosingOnQos2PublishesTwiceInARowIsNoted) {
    sent(1);
    engine.closed_by_server();
    connect(true);
    // The first close had QoS 1 alone in flight and does not count. This message makes the second
    // close count as one, which is not enough yet.
    sent(2);
    engine.closed_by_server();
    EXPECT_EQ(engine.quirks(), 0);
    connect(true);
    // No new message is needed: the reconnect planned the unanswered QoS 2 message again, so this
    // close is the second in a row.
    engine.closed_by_server();
    EXPECT_EQ(engine.quirks(), MQTT_QUIRK_CLOSES_ON_QOS2);
}

TEST_F(Connected, AnAnsweredQos2MessageIsNoSuchClose) {
    mqtt::Outbound* first = sent(2);
    sent(2);
    // One PUBREC shows that the server does handle QoS 2, so the close that follows does not
    // count, even with the other message unanswered. The later close is then at most the first of
    // a row.
    ASSERT_TRUE(engine.on_packet(ack(PacketType::Pubrec, first->id)));
    engine.closed_by_server();
    connect(true);
    engine.closed_by_server();
    EXPECT_EQ(engine.quirks(), 0);
}

TEST_F(Connected, TheCapOnMessagesInFlightHoldsFromTheNextConnection) {
    // Set on a live connection, the cap takes effect with the next begin_connection(), hence the
    // reconnect before the check.
    engine.cap_in_flight(5);
    connect(true);
    // The QoS alternates between 1 and 2, which shows that the cap counts both kinds together:
    // three of one and two of the other fill it.
    for (int i = 0; i < 5; ++i) sent(i % 2 + 1);
    EXPECT_TRUE(engine.full(1));
    EXPECT_TRUE(engine.full(2));
}

// These types travel from client to server in this protocol version, so receiving one ends the
// connection. Under MQTT 5 a DISCONNECT from the server is legal.
TEST_F(Connected, ServerOnlyPacketsAreAFault) {
    for (PacketType type : {PacketType::Connect, PacketType::Subscribe, PacketType::Pingreq, PacketType::Disconnect})
        EXPECT_FALSE(engine.on_packet(ack(type, 1))) << int(type);
}

TEST_F(Connected, InboundQos1IsDeliveredAndAcked) {
    ASSERT_TRUE(engine.on_packet(publish(1, 0x1234, "hello")));
    EXPECT_EQ(engine.inbound_acks(), 1);
    // 0x40 is PUBACK, followed by the length 2 and the id 0x1234. The ack is owed as soon as the
    // message is queued, before anyone has popped it.
    EXPECT_EQ(acks_of(engine), "40021234");
    auto d = engine.pop();
    ASSERT_TRUE(d);
    EXPECT_EQ(std::string(d->topic), "t");
    EXPECT_EQ(std::string(static_cast<const char*>(d->message->payload), 5), "hello");
    EXPECT_EQ(d->message->qos, 1);
    free_delivery(*d);
}

// The id is remembered from the PUBLISH until the PUBREL. A repeat in between is answered with
// another PUBREC but not queued again, which is why two packets leave one message and two acks.
TEST_F(Connected, InboundQos2SentTwiceIsDeliveredOnceUntilReleased) {
    ASSERT_TRUE(engine.on_packet(publish(2, 7)));
    ASSERT_TRUE(engine.on_packet(publish(2, 7)));
    EXPECT_EQ(engine.queued(), 1u);
    EXPECT_EQ(engine.releases_pending(), 1u);
    EXPECT_EQ(acks_of(engine), "5002000750020007");
    ASSERT_TRUE(engine.on_packet(ack(PacketType::Pubrel, 7)));
    EXPECT_EQ(acks_of(engine), "70020007");
    EXPECT_EQ(engine.releases_pending(), 0u);
    // After the PUBREL the same id means a new message, so it is queued as the second one.
    ASSERT_TRUE(engine.on_packet(publish(2, 7)));  // the id is free again
    EXPECT_EQ(engine.queued(), 2u);
    while (auto d = engine.pop()) free_delivery(*d);
}

// Held acks: a PUBREC waits for its message's release, and until it went no
// PUBREL can come; a kept session's held acks stay over a reconnect, a new
// session's are dropped.
TEST_F(Connected, HeldPubrecsGoWithTheirReleaseAndOnlyThenCanAPubrelCome) {
    engine.hold_acks(true);
    ASSERT_TRUE(engine.on_packet(publish(2, 7)));
    ASSERT_TRUE(engine.on_packet(publish(1, 8)));
    EXPECT_EQ(acks_of(engine), "");
    EXPECT_EQ(engine.releases_pending(), 0u);
    EXPECT_FALSE(engine.release(1)) << "released before it was handed out";
    auto first = engine.pop();
    ASSERT_TRUE(first);
    free_delivery(*first);
    ASSERT_TRUE(engine.release(1));
    EXPECT_TRUE(engine.take_released());
    EXPECT_EQ(acks_of(engine), "50020007");
    EXPECT_EQ(engine.releases_pending(), 1u);
    connect(false, true);
    ASSERT_TRUE(engine.on_packet(publish(1, 8)));  // sent again: the held ack answers it
    EXPECT_EQ(engine.queued(), 1u);
    auto second = engine.pop();
    ASSERT_TRUE(second);
    free_delivery(*second);
    ASSERT_TRUE(engine.release(1));
    EXPECT_EQ(acks_of(engine), "40020008");
    ASSERT_TRUE(engine.on_packet(publish(1, 9)));
    connect(true);
    EXPECT_EQ(engine.releases_pending(), 0u);
    while (auto d = engine.pop()) free_delivery(*d);
    ASSERT_TRUE(engine.release(1));
    EXPECT_EQ(acks_of(engine), "") << "an ack of the old session went on the new one";
}

// A SUBACK for another id is ignored without a fault, and the code stays -1. The refusal 0x80
// counts as an answer too, so the caller must look at the code and not just at whether one came.
TEST_F(Connected, SubackOfTheAwaitedIdOnly) {
    uint16_t id = engine.begin_subscribe();
    ASSERT_TRUE(engine.on_packet(suback(uint16_t(id + 1), 0)));
    EXPECT_EQ(engine.suback_code(), -1);
    EXPECT_FALSE(engine.suback_answered());
    ASSERT_TRUE(engine.on_packet(suback(id, 0x80)));
    EXPECT_EQ(engine.suback_code(), 0x80);
    EXPECT_TRUE(engine.suback_answered());
    engine.end_subscribe();
    EXPECT_FALSE(engine.suback_answered());
}

// What a disconnect looks at before it closes without waiting for the
// server: each answer the server still owes, and messages it sent that were
// not taken yet, say that it may send on; once all is answered it owes
// nothing. A granted subscription, or a session the server held, may bring
// messages unasked. A kept session outlives the connection, a clean one does not.
TEST_F(Connected, WhatTheServerStillOwesIsKnownUntilItIsAnswered) {
    EXPECT_FALSE(engine.server_owes());
    EXPECT_FALSE(engine.keeps_session());
    EXPECT_FALSE(engine.subscribed());

    mqtt::Outbound* ours = sent(1);
    EXPECT_TRUE(engine.server_owes()) << "our QoS 1 message unacknowledged";
    ASSERT_TRUE(engine.on_packet(ack(PacketType::Puback, ours->id)));
    EXPECT_FALSE(engine.server_owes());

    ours = sent(2);
    ASSERT_TRUE(engine.on_packet(ack(PacketType::Pubrec, ours->id)));
    EXPECT_TRUE(engine.server_owes()) << "the PUBCOMP of our QoS 2 message";
    ASSERT_TRUE(engine.on_packet(ack(PacketType::Pubcomp, ours->id)));
    EXPECT_FALSE(engine.server_owes());

    ASSERT_TRUE(engine.on_packet(publish(2, 7)));
    EXPECT_TRUE(engine.server_owes()) << "a message not taken yet";
    while (auto d = engine.pop()) free_delivery(*d);
    EXPECT_TRUE(engine.server_owes()) << "the PUBREL of a QoS 2 message received";
    ASSERT_TRUE(engine.on_packet(ack(PacketType::Pubrel, 7)));
    EXPECT_FALSE(engine.server_owes());

    uint16_t id = engine.begin_subscribe();
    EXPECT_TRUE(engine.server_owes()) << "the SUBACK";
    ASSERT_TRUE(engine.on_packet(suback(id, 0x80)));
    EXPECT_FALSE(engine.server_owes());
    EXPECT_FALSE(engine.subscribed()) << "refused";
    engine.end_subscribe();
    id = engine.begin_subscribe();
    ASSERT_TRUE(engine.on_packet(suback(id, 1)));
    EXPECT_TRUE(engine.subscribed());
    engine.end_subscribe();

    engine.ping_sent(t0);
    EXPECT_TRUE(engine.server_owes()) << "the PINGRESP";
    ASSERT_TRUE(engine.on_packet(ack(PacketType::Pingresp, 0)));
    EXPECT_FALSE(engine.server_owes());

    connect(false);
    EXPECT_TRUE(engine.keeps_session());
    EXPECT_FALSE(engine.subscribed()) << "a new connection, a new session";
    connect(false, true);
    EXPECT_TRUE(engine.subscribed()) << "the session held may hold subscriptions";
}

TEST_F(Connected, AcksOwedOnALostConnectionAreDropped) {
    ASSERT_TRUE(engine.on_packet(publish(1, 3)));
    // Acks refer to ids of the connection that brought them, so starting a new one discards what
    // was still owed.
    engine.begin_connection({});
    EXPECT_FALSE(engine.owes_acks());
    while (auto d = engine.pop()) free_delivery(*d);
}

TEST_F(Connected, ResendWithoutSessionSendsEveryMessageAgainOldestFirst) {
    mqtt::Outbound* q1 = sent(1, "a");
    mqtt::Outbound* q2 = sent(2, "b");
    // The message is past its PUBREC here, so on a kept session a PUBREL alone would be enough to
    // finish it.
    ASSERT_TRUE(engine.on_packet(ack(PacketType::Pubrec, q2->id)));  // awaits PUBCOMP
    mqtt::Outbound* held = engine.accept("t", 1, false, {});
    engine.hold(held);
    // The server reports no session and so knows nothing of the earlier PUBREC; a lone PUBREL
    // would lose the message.
    connect(true, false);
    // DUP on those that went before, the whole QoS 2 message again, none on the held one.
    EXPECT_EQ(plan_hex(), (std::vector<std::string>{"3a06000174000161", "3c06000174000262", "32050001740003"}));
    // Being in the plan counts as being sent, so the held message must not go out a second time by
    // the other way.
    EXPECT_FALSE(engine.has_held());
    ASSERT_TRUE(engine.on_packet(ack(PacketType::Pubrec, q2->id)));  // the handshake starts over
    EXPECT_EQ(acks_of(engine), "62020002");
    (void)q1;
}

TEST_F(Connected, ResendToAKeptSessionFinishesWithPubrel) {
    // The session must be opened without the clean flag, or the server would have nothing to
    // resume after the cut.
    connect(false);
    mqtt::Outbound* q1 = sent(1, "a");
    mqtt::Outbound* q2 = sent(2, "b");
    ASSERT_TRUE(engine.on_packet(ack(PacketType::Pubrec, q2->id)));
    connect(false, true);
    // The QoS 1 message goes again with DUP, 0x3a being 0x32 plus 0x08. The QoS 2 message, which
    // the server has already confirmed, needs just its PUBREL, 0x62.
    EXPECT_EQ(plan_hex(), (std::vector<std::string>{"3a06000174000161", "62020002"}));
    ASSERT_TRUE(engine.on_packet(ack(PacketType::Pubcomp, q2->id)));
    ASSERT_TRUE(engine.on_packet(ack(PacketType::Puback, q1->id)));
    EXPECT_EQ(engine.in_flight(), 0u);
}

// Asking for a clean session after a kept one gives up both directions: our unacknowledged
// messages and the ids received but not released. Deliveries still queued have to be freed by the
// test.
TEST_F(Connected, ACleanSessionAfterAKeptOneSendsNothingOfTheOld) {
    connect(false);
    sent(1, "a");
    sent(2, "b");
    ASSERT_TRUE(engine.on_packet(publish(2, 9)));  // received, not yet released
    connect(true);
    EXPECT_TRUE(plan.empty());
    EXPECT_EQ(engine.in_flight(), 0u);
    EXPECT_EQ(engine.releases_pending(), 0u);
    while (auto d = engine.pop()) free_delivery(*d);
}

// With clean sessions on both sides of the loss there was no kept session to give up, so the
// unacknowledged message stays in flight and is planned again.
TEST_F(Connected, ACleanReconnectAfterACleanOneStillResends) {
    sent(1, "a");
    connect(true);
    EXPECT_EQ(plan.size(), 1u);
}

TEST_F(Connected, OneInFlightLimitsTheWindow) {
    engine.begin_connection({.one_in_flight = true});
    ASSERT_TRUE(engine.on_packet(connack(0)));
    sent(1);
    EXPECT_TRUE(engine.full(1));
    // A full window shows as a null slot, which callers have to check before they use it.
    EXPECT_EQ(engine.accept("t", 1, false, {}), nullptr);
}

// QoS 2 has a smaller window of its own, so filling it leaves room for QoS 1. The PUBREC alone
// does not free a place; the message stays in flight until the PUBCOMP.
TEST_F(Connected, WindowLimitsAndLowWater) {
    for (size_t i = 0; i < tuning.qos2_window; ++i) sent(2);
    EXPECT_TRUE(engine.full(2));
    EXPECT_FALSE(engine.full(1));
    EXPECT_FALSE(engine.room_for(2));
    ASSERT_TRUE(engine.on_packet(ack(PacketType::Pubrec, 1)));
    ASSERT_TRUE(engine.on_packet(ack(PacketType::Pubcomp, 1)));
    EXPECT_TRUE(engine.room_for(2)) << "QoS 2 goes on at the first free slot";
}

// A full window acked in a scrambled order, past the wrap of the packet
// ids: each ack ends its own message and no other, and no two messages in
// flight share an id.
TEST_F(Connected, AFullWindowTakesItsAcksInAnyOrderAcrossTheIdWrap) {
    std::vector<uint16_t> ids;
    while (!engine.full(1)) ids.push_back(sent(1)->id);
    ASSERT_EQ(ids.size(), tuning.window);
    // A fixed start value makes the scrambled order the same in each run, so a failing step can be
    // repeated.
    unsigned pick = 12345;
    // More steps than the 65,535 usable ids, so the numbering wraps while the window is full.
    for (int step = 0; step < 70000; ++step) {
        pick = pick * 1103515245u + 12345u;
        // The low bits of such a generator repeat after few steps, so they are shifted out before
        // the remainder is taken.
        size_t at = (pick >> 8) % ids.size();
        uint16_t done = ids[at];
        ASSERT_TRUE(engine.on_packet(ack(PacketType::Puback, done)));
        ASSERT_EQ(engine.in_flight(), ids.size() - 1) << "step " << step;
        // The second ack for the same id must find nothing to end, so the count stays one below
        // the full window.
        ASSERT_TRUE(engine.on_packet(ack(PacketType::Puback, done)));
        ASSERT_EQ(engine.in_flight(), ids.size() - 1) << "a repeated ack ended another message";
        mqtt::Outbound* next = engine.accept("t", 1, false, {});
        ASSERT_NE(next, nullptr) << "step " << step;
        Engine::sending(next);
        ids[at] = next->id;
        // Zero is not a valid packet id in MQTT, so the numbering has to skip it when it wraps.
        ASSERT_NE(next->id, 0);
        // The new id has just replaced the finished one in the list, so exactly one match is right
        // and two would mean a clash.
        ASSERT_EQ(std::count(ids.begin(), ids.end(), next->id), 1) << "id " << next->id << " in use twice";
    }
    uint16_t spare = engine.begin_subscribe();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), spare), 0) << "a full window leaves the subscribe an id";
}

// Past 64 messages in flight the payloads share a budget: small messages
// fill the whole window, large ones stop at 64.
TEST_F(Connected, LargeMessagesBeyondSixtyFourKeepToTheByteBudget) {
    const std::string large(16 * 1024, 'l');
    size_t count = 0;
    // Each payload is 16 KiB, so the loop ends at 64 messages, or 1 MiB, although the window has
    // places left.
    while (!engine.full(1)) {
        sent(1, large);
        ++count;
    }
    EXPECT_EQ(count, 64u);
    EXPECT_FALSE(engine.room_for(1));
    ASSERT_TRUE(engine.on_packet(ack(PacketType::Puback, 1)));
    EXPECT_TRUE(engine.room_for(1)) << "back under the budget";
    while (!engine.full(1)) sent(1, "s");
    EXPECT_EQ(engine.in_flight(), tuning.window);
}

TEST_F(Connected, ALargeMessageGivesItsBufferBackOnceDone) {
    std::string big(1 << 20, 'b');
    mqtt::Outbound* slot = sent(1, big);
    // At least the payload's 1,048,576 bytes, because the stored packet also has a header.
    EXPECT_GE(engine.buffered(), big.size());
    ASSERT_TRUE(engine.on_packet(ack(PacketType::Puback, slot->id)));
    sent(1, "small");
    // After the large message is done and a small one has followed, the memory held in all is
    // within what a single slot may keep.
    EXPECT_LE(engine.buffered(), tuning.slot_keep);
}

// Keep-alive over time: what is due at each moment, from a quiet connection.
struct Tick {
    // Milliseconds after t0. Ticks are listed in the order of time, as in a real connection.
    int at_ms;
    enum { Check, Sent, Received, PingSent, Pingresp } what;
    // Read for Check ticks alone; the others move the state forward and ignore it.
    Engine::Ping expect = Engine::Ping::Nothing;
};

class KeepAliveOverTime : public ::testing::TestWithParam<std::vector<Tick>> {};

TEST_P(KeepAliveOverTime, PingsWhenQuietAndGivesUpOnAMissingAnswer) {
    mqtt::Tuning tuning;
    Engine e(tuning);
    e.begin_connection({.keepalive = 10});
    ASSERT_TRUE(e.on_packet(connack(0)));
    // The engine is given the times of the last traffic with each call, so the test keeps them
    // itself, as the owner of a connection would.
    Clock::time_point sent = t0, received = t0;
    for (const Tick& tick : GetParam()) {
        Clock::time_point now = t0 + std::chrono::milliseconds(tick.at_ms);
        switch (tick.what) {
        case Tick::Check: EXPECT_EQ(e.keep_alive(now, sent, received), tick.expect) << "at " << tick.at_ms; break;
        case Tick::Sent: sent = now; break;
        case Tick::Received: received = now; break;
        // A ping is also traffic, so it moves the time of the last sending as well as starting the
        // wait for its answer.
        case Tick::PingSent: e.ping_sent(now); sent = now; break;
        case Tick::Pingresp: ASSERT_TRUE(e.on_packet(ack(PacketType::Pingresp, 0))); received = now; break;
        }
    }
}

using P = Engine::Ping;
// With a keep-alive of 10 s, a ping at 10,000 ms without an answer is overdue at 15,000. In the
// answered case the older time counts: sent at 10,000 and received at 10,100 makes the next ping
// due at 20,000.
INSTANTIATE_TEST_SUITE_P(
    Timelines, KeepAliveOverTime,
    ::testing::Values(
        // Quiet: a ping after the interval, lost half an interval after it.
        std::vector<Tick>{{9999, Tick::Check, P::Nothing}, {10000, Tick::Check, P::Send}, {10000, Tick::PingSent},
                          {14999, Tick::Check, P::Nothing}, {15000, Tick::Check, P::Overdue}},
        // Answered: the next ping one interval after the traffic.
        std::vector<Tick>{{10000, Tick::PingSent}, {10100, Tick::Pingresp}, {19999, Tick::Check, P::Nothing},
                          {20000, Tick::Check, P::Send}},
        // Only one direction busy: the quieter one decides.
        std::vector<Tick>{{5000, Tick::Sent}, {9000, Tick::Sent}, {10000, Tick::Check, P::Send}},
        // Both directions busy: no ping.
        std::vector<Tick>{{6000, Tick::Sent}, {6000, Tick::Received}, {15999, Tick::Check, P::Nothing}}));

// Without a keep-alive the due time is the clock's maximum, which a caller can use as a deadline
// like any other, and even 100 quiet hours bring no ping.
TEST(EngineKeepAlive, ZeroMeansNever) {
    mqtt::Tuning tuning;
    Engine e(tuning);
    e.begin_connection({});
    EXPECT_EQ(e.keep_alive_due(t0, t0), Clock::time_point::max());
    EXPECT_EQ(e.keep_alive(t0 + std::chrono::hours(100), t0, t0), P::Nothing);
}

// A kept session that must begin empty: when the server says it held one,
// nothing it sends is delivered or answered; when it held none, or for a
// connection that does not ask for a fresh start, all goes as usual.
TEST_F(Connected, AStaleSessionIsNeitherDeliveredNorAnswered) {
    struct Case {
        bool fresh;
        bool session_present;
        bool stale;
    };
    uint16_t id = 0;
    for (Case c : {Case{true, true, true}, Case{true, false, false}, Case{false, true, false}}) {
        engine.begin_connection({.clean = false, .fresh = c.fresh});
        ASSERT_TRUE(engine.on_packet(connack(0, c.session_present)));
        EXPECT_EQ(engine.stale(), c.stale);
        ASSERT_TRUE(engine.on_packet(publish(1, ++id)));
        ASSERT_TRUE(engine.on_packet(publish(2, ++id)));
        ASSERT_TRUE(engine.on_packet(ack(PacketType::Pubrel, ++id)));
        EXPECT_EQ(engine.queued(), c.stale ? 0u : 2u) << c.fresh << c.session_present;
        EXPECT_EQ(engine.owes_acks(), !c.stale) << c.fresh << c.session_present;
        while (auto d = engine.pop()) free_delivery(*d);
    }
}
