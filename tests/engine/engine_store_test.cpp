// The engine's side of a directory store and of a new connection's limits,
// in virtual time: what the store must learn (PUBREC, done, a session
// dropped), messages restored with their own ids, held messages that wait
// for their sync, and a window resent within a lowered limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine_packets.h"
#include "hex.h"

using mqtt::Bytes;
using mqtt::Engine;
using mqtt::PacketType;
using engine_test::ack;
using test_support::hex;

namespace {

Bytes text(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Starts on a connection with a kept session and with store events on. The tests move messages
// through their states and read from events() what a store would have to record.
class EngineStore : public ::testing::Test {
protected:
    void SetUp() override {
        engine.keep_store_events(true);
        connect(false);
    }
    // Always asks for a kept session; session_present is the server's answer and decides whether a
    // QoS 2 message past its PUBREC goes again whole or as a PUBREL. The plan comes back as hex
    // copies.
    std::vector<std::string> connect(bool session_present) {
        engine.begin_connection({.clean = false});
        EXPECT_TRUE(engine.on_packet(engine_test::connack(0, session_present)));
        std::vector<Bytes> plan;
        engine.resend_plan(plan);
        std::vector<std::string> out;
        for (Bytes b : plan) out.push_back(hex(b));
        return out;
    }
    mqtt::Outbound* sent(int qos, std::string_view payload) {
        mqtt::Outbound* slot = engine.accept("t", qos, false, text(payload));
        Engine::sending(slot);
        return slot;
    }
    // Taking empties the engine's record, so a second call returns only what came after the first.
    Engine::StoreEvents events() {
        Engine::StoreEvents e;
        engine.take_store_events(e);
        return e;
    }

    mqtt::Tuning tuning;
    Engine engine{tuning};
};

using Ids = std::vector<uint16_t>;

}  // namespace

TEST_F(EngineStore, TheStoreLearnsOfEachPubrecAndEachMessageDone) {
    mqtt::Outbound* a = sent(1, "a");
    mqtt::Outbound* b = sent(2, "b");
    mqtt::Outbound* c = engine.accept("t", 1, false, text("c"));
    ASSERT_TRUE(engine.on_packet(ack(PacketType::Pubrec, b->id)));
    ASSERT_TRUE(engine.on_packet(ack(PacketType::Pubrec, b->id)));  // again: no second mark
    ASSERT_TRUE(engine.on_packet(ack(PacketType::Puback, a->id)));
    engine.unsent(c, c->seq);  // never went: the caller has it
    Engine::StoreEvents e = events();
    EXPECT_EQ(e.released, (Ids{2}));
    // Ids follow the order of accept, so a, b and c are 1, 2 and 3. An unsent message counts as
    // done too, while b still awaits its PUBCOMP.
    EXPECT_EQ(e.done, (Ids{1, 3}));
    EXPECT_FALSE(e.cleared);
    EXPECT_TRUE(events().empty()) << "taken once";
    // A server without the session gets b whole again: no longer released.
    EXPECT_EQ(connect(false), (std::vector<std::string>{"3c06000174000262"}));
    // This takes back the mark reported earlier. A store that kept it would restore b as a PUBREL,
    // for a server that no longer knows the message.
    EXPECT_EQ(events().unreleased, (Ids{2}));
    ASSERT_TRUE(engine.on_packet(ack(PacketType::Pubrec, b->id)));
    ASSERT_TRUE(engine.on_packet(ack(PacketType::Pubcomp, b->id)));
    e = events();
    EXPECT_EQ(e.released, (Ids{2}));
    EXPECT_EQ(e.done, (Ids{2}));
}

TEST_F(EngineStore, ACleanStartAfterAKeptSessionClearsTheStore) {
    sent(1, "a");
    engine.begin_connection({.clean = true});
    ASSERT_TRUE(engine.on_packet(engine_test::connack(0, false)));
    std::vector<Bytes> plan;
    engine.resend_plan(plan);
    EXPECT_TRUE(plan.empty());
    EXPECT_TRUE(events().cleared);
}

TEST_F(EngineStore, RestoredMessagesKeepTheirIdsGoWithDupAndTakeNoSlotTwice) {
    // An engine with nothing in flight, as after a restart. The messages are restored after the
    // CONNACK and before resend_plan, which then includes them.
    Engine fresh{tuning};
    fresh.begin_connection({.clean = false});
    ASSERT_TRUE(fresh.on_packet(engine_test::connack(0, true)));
    EXPECT_TRUE(fresh.restore(7, 1, true, false, "t", {}, text("a")));
    EXPECT_TRUE(fresh.restore(9, 2, false, true, "t", {}, text("b")));
    // 263 and 7 differ by 256 and share a slot, so the second is turned away and the message
    // already there stays. Id 0, tried next, is not a valid packet id.
    EXPECT_FALSE(fresh.restore(7 + 256, 1, false, false, "t", {}, text("c"))) << "slot of 7";
    EXPECT_FALSE(fresh.restore(0, 1, false, false, "t", {}, text("c")));
    std::vector<Bytes> plan;
    fresh.resend_plan(plan);
    ASSERT_EQ(plan.size(), 2u);
    EXPECT_EQ(hex(plan[0]), "3b06000174000761") << "DUP and retained, its own id";
    EXPECT_EQ(hex(plan[1]), "62020009") << "its PUBREC had come: PUBREL";
    // A new message takes an id of its own, and an ack for a restored one ends it.
    mqtt::Outbound* n = fresh.accept("t", 1, false, text("n"));
    EXPECT_NE(n->id, 7);
    EXPECT_NE(n->id, 9);
    ASSERT_TRUE(fresh.on_packet(ack(PacketType::Puback, 7)));
    // Three were in flight, two restored and one new; the ack for 7 leaves 9 and n.
    EXPECT_EQ(fresh.in_flight(), 2u);
}

TEST_F(EngineStore, AHeldMessageWaitsForItsSyncAndThoseAfterItWaitToo) {
    sent(1, "a");
    for (uint64_t number : {1, 2, 3}) {
        mqtt::Outbound* s = engine.accept("t", 1, false, text("h"));
        // stored_at is what take_held compares with its bound: a bound of 2 lets 1 and 2 go, and
        // the call returns false because 3 is left.
        s->stored_at = number;
        engine.hold(s);
    }
    std::vector<Bytes> out;
    EXPECT_FALSE(engine.take_held(out, 2)) << "the third waits";
    EXPECT_EQ(out.size(), 2u);
    EXPECT_TRUE(engine.has_held());
    out.clear();
    EXPECT_TRUE(engine.take_held(out, 3));
    EXPECT_EQ(out.size(), 1u);
    EXPECT_FALSE(engine.has_held());
}

TEST_F(EngineStore, AWindowResentWithinALowerLimitSendsTheRestAsAcksMakeRoom) {
    std::vector<mqtt::Outbound*> window;
    for (int i = 0; i < 5; ++i) window.push_back(sent(1, "m"));
    engine.cap_in_flight(2);
    std::vector<std::string> plan = connect(true);
    ASSERT_EQ(plan.size(), 2u) << "within the cap";
    // Three of the five still have to be resent, which has_backlog tells. has_held stays false
    // while the two already out fill the cap.
    EXPECT_TRUE(engine.has_backlog());
    EXPECT_FALSE(engine.has_held()) << "no room yet";
    ASSERT_TRUE(engine.on_packet(ack(PacketType::Puback, window[0]->id)));
    std::vector<Bytes> out;
    engine.take_held(out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(hex(out[0]), "3a0600017400036d") << "the third, DUP";
    ASSERT_TRUE(engine.on_packet(ack(PacketType::Puback, window[1]->id)));
    ASSERT_TRUE(engine.on_packet(ack(PacketType::Puback, window[2]->id)));
    out.clear();
    engine.take_held(out);
    // Ids 2 and 3 were the two out; their acks make room for 4 and 5, which empties the backlog.
    EXPECT_EQ(out.size(), 2u);
    EXPECT_FALSE(engine.has_backlog());
}
