// When a publisher that waits on a full QoS 1 window goes on, in virtual
// time: the window and the write policy together, as the reader runs them.
// Acks in bursts fill half the window before the publisher writes again, in
// one batch; acks that trickle (a server behind a relay holds its next acks
// back until data of ours reaches it) let it go on well before. Over a
// long round trip the window goes in whole turns and never slides.
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "engine/policy.h"
#include "engine/window.h"

using mqtt::Clock;
using mqtt::OutboundWindow;
using mqtt::WriteFacts;
using mqtt::WritePolicy;
using namespace std::chrono_literals;

namespace {

const Clock::time_point t0{std::chrono::hours(1000)};

struct Arrivals {
    Clock::duration every;  // one read of acks each time
    int acks;               // acks per read
    int reads;
};

struct Played {
    std::vector<size_t> writes;     // messages per write of the publisher, after the first window
    std::vector<size_t> freed_at;   // slots free when each write began
};

// The publisher fills the window, then waits: each read frees the oldest
// messages, the policy hears of it as the client tells it, and whenever
// there is room the publisher fills the window again in one write.
Played play(size_t window, Arrivals a, Clock::duration round_trip) {
    mqtt::Tuning tuning;
    OutboundWindow w;
    w.set_limits(window, 20);
    WritePolicy policy(tuning);
    policy.round_trip(round_trip);
    w.whole_turns(policy.far());
    std::deque<uint16_t> in_flight;
    uint64_t writes_begun = 0;
    Played out;
    const auto fill = [&] {
        size_t n = 0;
        while (mqtt::Outbound* s = w.acquire(1)) {
            s->sent = true;
            in_flight.push_back(s->id);
            ++n;
        }
        ++writes_begun;
        return n;
    };
    const auto facts = [&](bool room) {
        WriteFacts f;
        f.in_flight = w.count();
        f.may_defer_tcp_ack = room;  // a publisher with room is about to write
        f.writes_begun = writes_begun;
        return f;
    };
    const auto go_on = [&] {
        out.freed_at.push_back(window - w.count());
        out.writes.push_back(fill());
    };
    fill();
    Clock::time_point now = t0;
    for (int r = 0; r < a.reads; ++r) {
        Clock::time_point next = now + a.every;
        // What falls due before the next read: our TCP ack, or the slide.
        while (policy.due() <= next) {
            now = policy.due();
            mqtt::WriteStep step = policy.when_due(facts(false), now);
            if (step.slide) w.slide(true);
            if (w.room_for(1)) go_on();
        }
        now = next;
        for (int k = 0; k < a.acks && !in_flight.empty(); ++k) {
            EXPECT_EQ(w.on_puback(in_flight.front()), OutboundWindow::Ack::Done);
            in_flight.pop_front();
        }
        mqtt::WriteStep step = policy.after_read(facts(w.room_for(1)), now);
        if (step.slide) w.slide(true);
        if (w.room_for(1)) go_on();
    }
    return out;
}

struct Case {
    const char* name;
    size_t window;
    Arrivals arrivals;
    size_t most_freed;     // the publisher goes on with at most this many slots free
    size_t least_written;  // and writes at least this many messages each time
    Clock::duration round_trip = 100us;  // the connect's
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class WindowSlide : public ::testing::TestWithParam<Case> {};

// A policy on a new connection, and a full window waiting for its acks.
struct FullWindow {
    mqtt::Tuning tuning;
    WritePolicy policy{tuning};
    WriteFacts waiting{.in_flight = 255};
    FullWindow() { policy.begin_connection(); }
};

}  // namespace

TEST_P(WindowSlide, BatchesOnBurstsAndGoesOnWhileAcksTrickle) {
    const Case& c = GetParam();
    Played p = play(c.window, c.arrivals, c.round_trip);
    ASSERT_FALSE(p.writes.empty()) << "the publisher never went on";
    for (size_t i = 0; i < p.writes.size(); ++i) {
        EXPECT_LE(p.freed_at[i], c.most_freed) << "write " << i;
        EXPECT_GE(p.writes[i], c.least_written) << "write " << i;
    }
}

// 256 in flight gather their acks for 1 ms, 20 for 200 us (Tuning).
INSTANTIATE_TEST_SUITE_P(
    Acks, WindowSlide,
    ::testing::Values(
        Case{"bursts_of_32_fill_half_the_window_first", 256, {50us, 32, 60}, 128, 128},
        Case{"bursts_of_5_at_receive_maximum_20", 20, {20us, 5, 60}, 10, 10},
        // One by one, but on and on: our TCP ack moves them, and the
        // publisher still waits for half the window.
        Case{"a_steady_trickle_still_batches", 256, {10us, 1, 1000}, 128, 128},
        Case{"a_steady_trickle_at_20_still_batches", 20, {100us, 1, 200}, 10, 10},
        // A server behind a relay: one ack, then none until data of ours
        // reaches it or the relay's delayed ack comes; the publisher goes
        // on at the first free slot long before that.
        Case{"one_by_one_behind_a_relay", 256, {40ms, 1, 5}, 1, 1},
        Case{"one_by_one_behind_a_relay_at_20", 20, {40ms, 1, 5}, 1, 1},
        // A 50 ms round trip: whatever way the acks come, the publisher
        // waits for the whole window and writes it whole.
        Case{"far_bursts_of_32_wait_for_the_whole_window", 256, {50us, 32, 60}, 256, 256, 50ms},
        Case{"far_one_by_one_behind_a_relay_does_not_slide", 256, {1ms, 1, 600}, 256, 256, 50ms},
        Case{"far_one_by_one_at_20_does_not_slide", 20, {40ms, 1, 60}, 20, 20, 50ms},
        // Just short of the long round trip: as on loopback.
        Case{"nearly_far_still_slides", 256, {40ms, 1, 5}, 1, 1, 39ms}),
    [](const auto& info) { return std::string(info.param.name); });

// After a gathering our TCP ack goes, and the policy looks once more a
// gathering later: when it brought nothing, the window is to slide, and
// from then on every gathering of this connection ends with a slide.
TEST(WindowSlide, OurTcpAckThatBringsNothingIsNotWaitedForAgain) {
    mqtt::Tuning tuning;
    WritePolicy policy(tuning);
    WriteFacts waiting;
    waiting.in_flight = 255;
    const Clock::duration gather = tuning.tcp_ack_gather_most;
    policy.begin_connection();
    policy.after_read(waiting, t0);
    mqtt::WriteStep first = policy.when_due(waiting, t0 + gather);
    EXPECT_TRUE(first.quick_ack);
    EXPECT_FALSE(first.slide) << "our TCP ack may still move them";
    EXPECT_EQ(policy.due(), t0 + 2 * gather);
    EXPECT_TRUE(policy.when_due(waiting, t0 + 2 * gather).slide) << "it brought nothing";

    Clock::time_point later = t0 + 10 * gather;
    EXPECT_TRUE(policy.after_read(waiting, later).slide) << "learnt for this connection: at once";
    EXPECT_TRUE(policy.when_due(waiting, later + gather).slide);
    policy.begin_connection();
    EXPECT_FALSE(policy.after_read(waiting, later).slide);
    EXPECT_FALSE(policy.when_due(waiting, later + gather).slide) << "a new connection trusts it again";

    policy.begin_connection();
    policy.after_read(waiting, t0);
    policy.when_due(waiting, t0 + gather);
    policy.after_read(waiting, t0 + gather + 20us);  // what our TCP ack brought
    EXPECT_FALSE(policy.when_due(waiting, t0 + 2 * gather + 20us).slide) << "it works here";
}

// The last acks, with nothing of ours to follow: a slide moves nothing, so
// where our TCP ack brought nothing a PINGREQ goes, whose segment carries
// the relay's TCP ack to the server. Not while a publisher may still write,
// nor before our own TCP ack was tried, nor over a long round trip.
TEST(WindowSlide, TheLastAcksThatStallAreNudgedByAPing) {
    mqtt::Tuning tuning;
    WritePolicy policy(tuning);
    WriteFacts draining;
    draining.in_flight = 18;
    draining.draining = true;
    WriteFacts publishing = draining;
    publishing.draining = false;
    const Clock::duration gather = tuning.tcp_ack_gather;
    for (const WriteFacts& f : {draining, publishing}) {
        policy.begin_connection();
        policy.after_read(f, t0);
        mqtt::WriteStep first = policy.when_due(f, t0 + gather);
        EXPECT_TRUE(first.quick_ack);
        EXPECT_FALSE(first.nudge) << "our TCP ack may still move them";
        mqtt::WriteStep second = policy.when_due(f, t0 + 2 * gather);
        EXPECT_TRUE(second.slide);
        EXPECT_EQ(second.nudge, f.draining) << "a publisher's next write carries it";
    }
    Clock::time_point later = t0 + 10 * gather;
    policy.after_read(draining, later);
    EXPECT_TRUE(policy.when_due(draining, later + gather).nudge) << "learnt for this connection: at once";

    policy.begin_connection();
    policy.round_trip(tuning.long_round_trip);
    policy.after_read(draining, t0);
    policy.when_due(draining, t0 + gather);
    EXPECT_FALSE(policy.when_due(draining, t0 + 2 * gather).nudge) << "far: the acks come within the round trip";
}

// A connect that took a long round trip: our TCP ack that brings nothing
// still goes, but the window never slides, until an ack comes soon after
// a write of ours; a new connection measures again.
TEST(WindowSlide, ALongRoundTripNeverSlides) {
    FullWindow w;
    const Clock::duration gather = w.tuning.tcp_ack_gather_most;
    w.policy.round_trip(w.tuning.long_round_trip);
    EXPECT_TRUE(w.policy.far());
    Clock::time_point now = t0;
    for (int turn = 0; turn < 3; ++turn, now += 10 * gather) {
        EXPECT_FALSE(w.policy.after_read(w.waiting, now).slide);
        mqtt::WriteStep first = w.policy.when_due(w.waiting, now + gather);
        EXPECT_TRUE(first.quick_ack);
        EXPECT_FALSE(first.slide);
        EXPECT_FALSE(w.policy.when_due(w.waiting, now + 2 * gather).slide) << "turn " << turn;
    }
    w.policy.acked_after(w.tuning.long_round_trip / 2);
    EXPECT_TRUE(w.policy.far()) << "acks a long way after our last write";
    w.policy.acked_after(w.tuning.long_round_trip / 2 - 1us);
    EXPECT_FALSE(w.policy.far()) << "an ack soon after our write: the CONNACK alone was slow";
    w.policy.begin_connection();
    EXPECT_FALSE(w.policy.far());
    w.policy.round_trip(w.tuning.long_round_trip - 1us);
    EXPECT_FALSE(w.policy.far());
    w.policy.after_read(w.waiting, now);
    w.policy.when_due(w.waiting, now + gather);
    EXPECT_TRUE(w.policy.when_due(w.waiting, now + 2 * gather).slide) << "a short round trip slides again";
}

// A publisher that begins to wait after the last read (it was busy when
// the acks came): nothing of that read was gathering, yet the acks that do
// not come are noticed the same way.
TEST(WindowSlide, AWaitThatBeginsAfterTheLastReadIsLookedAfterToo) {
    mqtt::Tuning tuning;
    WritePolicy policy(tuning);
    WriteFacts busy;
    busy.in_flight = 255;
    busy.may_defer_tcp_ack = true;
    policy.after_read(busy, t0);
    policy.when_due(busy, t0 + tuning.tcp_ack_delay);
    EXPECT_EQ(policy.due(), Clock::time_point::max()) << "nothing looks at the acks any more";
    Clock::time_point waits = t0 + 2ms;
    const Clock::duration gather = tuning.tcp_ack_gather_most;
    policy.expect_acks(busy.in_flight, waits, 0);
    EXPECT_TRUE(policy.gathering());
    WriteFacts waiting;
    waiting.in_flight = 255;
    EXPECT_TRUE(policy.when_due(waiting, waits + gather).quick_ack);
    EXPECT_TRUE(policy.when_due(waiting, waits + 2 * gather).slide);
    policy.expect_acks(1, waits, 0);
    policy.expect_acks(255, waits + 10us, 0);
    EXPECT_EQ(policy.due(), waits + tuning.tcp_ack_gather) << "what is due stays";
}

// The publisher that went on at a free slot fills the window: from then on
// it waits for the low water mark again, until the acks stall once more.
TEST(WindowSlide, AFullWindowBatchesAgain) {
    OutboundWindow w;
    w.set_limits(8, 8);
    std::vector<uint16_t> ids;
    while (mqtt::Outbound* s = w.acquire(1)) {
        s->sent = true;
        ids.push_back(s->id);
    }
    w.on_puback(ids[0]);
    EXPECT_FALSE(w.room_for(1)) << "one free of eight: below the low water mark";
    w.slide(true);
    EXPECT_TRUE(w.room_for(1));
    mqtt::Outbound* s = w.acquire(1);
    ASSERT_NE(s, nullptr);
    s->sent = true;
    w.on_puback(ids[1]);
    EXPECT_FALSE(w.room_for(1)) << "full once more: batches again";
    w.slide(true);
    EXPECT_TRUE(w.room_for(1));
    w.slide(false);
    EXPECT_FALSE(w.room_for(1)) << "a new connection batches";
}

// In whole turns a waiting publisher goes on only with the window empty,
// at QoS 2 too (it goes on at the first free slot otherwise).
TEST(WindowSlide, WholeTurnsWaitForTheWholeWindow) {
    OutboundWindow w;
    w.set_limits(8, 8);
    w.whole_turns(true);
    std::vector<uint16_t> ids;
    while (mqtt::Outbound* s = w.acquire(1)) {
        s->sent = true;
        ids.push_back(s->id);
    }
    for (size_t i = 0; i + 1 < ids.size(); ++i) {
        w.on_puback(ids[i]);
        EXPECT_FALSE(w.room_for(1)) << i + 1 << " of eight free";
    }
    EXPECT_FALSE(w.room_for(2));
    w.on_puback(ids.back());
    EXPECT_TRUE(w.room_for(1));
    w.whole_turns(false);
    ids.clear();
    while (mqtt::Outbound* s = w.acquire(1)) {
        s->sent = true;
        ids.push_back(s->id);
    }
    for (size_t i = 0; i < 4; ++i)
        w.on_puback(ids[i]);
    EXPECT_TRUE(w.room_for(1)) << "half free: batches by halves again";
    EXPECT_TRUE(w.room_for(2));
}
