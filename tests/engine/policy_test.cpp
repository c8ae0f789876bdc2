// The write policy in virtual time: which acks wait and for how long, when
// our TCP ack is deferred, how the batch of acks shrinks before a server
// with a small window and grows back, and when a wait first sleeps.
#include <gtest/gtest.h>

#include "engine/policy.h"

using mqtt::Clock;
using mqtt::Write;
using mqtt::WriteFacts;
using mqtt::WritePolicy;
using namespace std::chrono_literals;
using std::chrono::hours;

namespace {

// Far enough from the clock's zero that a case can step back from it, as qos2() does by an hour.
const Clock::time_point t0{std::chrono::hours(1000)};

// A PUBREL sets acks even when the count is 0, so either kind of answer counts as something owed.
// Fields not set here keep the defaults of WriteFacts.
WriteFacts inbound(int acks, bool pubrel = false) {
    WriteFacts f;
    f.acks = acks > 0 || pubrel;
    f.inbound = acks;
    f.pubrel = pubrel;
    return f;
}

struct ReadCase {
    const char* name;
    WriteFacts facts;
    Write write;
    bool quick_ack;
    Clock::duration due_in;  // Clock::duration::max(): nothing deferred
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ReadCase; without it a failure prints the struct's raw bytes.
void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }

class AfterRead : public ::testing::TestWithParam<ReadCase> {};

// Messages of ours in flight and no acks owed, so the TCP ack is all there is to defer. may_defer
// picks which wait applies: 1ms for a publisher's write or, with one message in flight, 200us for
// the server's acks.
WriteFacts awaiting(bool may_defer, size_t in_flight = 1) {
    WriteFacts f;
    f.in_flight = in_flight;
    f.may_defer_tcp_ack = may_defer;
    return f;
}

// Two acks alone would wait, as three do in the table, so a write at once in this case is due to
// held.
WriteFacts held() {
    WriteFacts f = inbound(2);
    f.held = true;
    return f;
}

}  // namespace

// Each case gets a new policy, so the result comes from this one read and no earlier state.
TEST_P(AfterRead, DecidesWhatGoesNowAndWhatWaits) {
    const ReadCase& c = GetParam();
    mqtt::Tuning tuning;
    WritePolicy policy(tuning);
    mqtt::WriteStep step = policy.after_read(c.facts, t0);
    EXPECT_EQ(step.write, c.write);
    EXPECT_EQ(step.quick_ack, c.quick_ack);
    // The sentinel needs its own branch: adding Clock::duration::max() to t0 would overflow.
    if (c.due_in == Clock::duration::max())
        EXPECT_EQ(policy.due(), Clock::time_point::max());
    else
        EXPECT_EQ(policy.due(), t0 + c.due_in);
}

// The durations are literals while the policy runs on a default Tuning, so changing a default
// there can mean changing them here. The gathering time grows with in_flight: 200us for 1 message,
// 400us for 100 and 1ms for 256.
INSTANTIATE_TEST_SUITE_P(
    Table, AfterRead,
    ::testing::Values(
        ReadCase{"few_acks_wait", inbound(3), Write::Nothing, false, 100us},
        ReadCase{"a_full_batch_goes", inbound(8), Write::Acks, false, Clock::duration::max()},
        ReadCase{"a_pubrel_goes_at_once", inbound(1, true), Write::Acks, false, Clock::duration::max()},
        ReadCase{"held_messages_carry_the_acks", held(), Write::HeldWithAcks, false, Clock::duration::max()},
        ReadCase{"tcp_ack_waits_for_a_publisher", awaiting(true), Write::Nothing, false, 1ms},
        ReadCase{"tcp_ack_waits_for_more_acks_otherwise", awaiting(false), Write::Nothing, false, 200us},
        ReadCase{"more_in_flight_gather_longer", awaiting(false, 100), Write::Nothing, false, 400us},
        ReadCase{"a_full_window_gathers_at_most_a_while", awaiting(false, 256), Write::Nothing, false, 1ms},
        ReadCase{"nothing_owed", WriteFacts{}, Write::Nothing, false, Clock::duration::max()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WhenDue, DeferredTcpAckGoesOnlyIfNoWriteCarriedIt) {
    mqtt::Tuning tuning;
    // Five means no write has begun since the read, so the TCP ack is still owed at 1ms; six means
    // one has begun and took the ack along.
    for (uint64_t writes_then : {5u, 6u}) {
        WritePolicy policy(tuning);
        WriteFacts f = awaiting(true);
        f.writes_begun = 5;
        policy.after_read(f, t0);
        f.writes_begun = writes_then;
        // Asking early must leave the deferral in place, since the same policy is asked again at
        // exactly 1ms and has to answer then.
        EXPECT_EQ(policy.when_due(f, t0 + 999us).quick_ack, false) << "before it is due";
        EXPECT_EQ(policy.when_due(f, t0 + 1ms).quick_ack, writes_then == 5) << writes_then;
        // The deadline is cleared in both rounds, also where a write had already carried the ack
        // and none was asked for.
        EXPECT_EQ(policy.due(), Clock::time_point::max());
    }
}

// Only a TCP ack that waits for the server's acks to gather lets a wait
// sleep through: acks of ours that wait, or a TCP ack that waits for a
// publisher's write, want the reader awake.
TEST(WritePolicy, GathersOnlyWhileNothingButOurTcpAckWaits) {
    mqtt::Tuning tuning;
    WritePolicy policy(tuning);
    policy.after_read(awaiting(false), t0);
    EXPECT_TRUE(policy.gathering());
    EXPECT_EQ(policy.due(), t0 + tuning.tcp_ack_gather);
    policy.after_read(awaiting(false), t0 + 50us);
    EXPECT_EQ(policy.due(), t0 + tuning.tcp_ack_gather) << "a later read does not put it off";
    EXPECT_TRUE(policy.when_due(awaiting(false), t0 + tuning.tcp_ack_gather).quick_ack);
    EXPECT_FALSE(policy.gathering());

    policy.after_read(awaiting(false), t0);
    policy.after_read(WriteFacts{}, t0 + 10us);
    EXPECT_FALSE(policy.gathering()) << "the last ack came: nothing to gather";
    policy.reset();

    policy.after_read(awaiting(true), t0);
    EXPECT_FALSE(policy.gathering()) << "deferred for a publisher's write";
    policy.after_read(awaiting(false), t0 + 10us);
    EXPECT_TRUE(policy.gathering()) << "the publisher waits for room now";
    // The wait is counted from the read that changed its reason, not from t0: with the default
    // 200us the deadline becomes t0 + 210us, in place of the publisher's t0 + 1ms.
    EXPECT_EQ(policy.due(), t0 + 10us + tuning.tcp_ack_gather);
    policy.reset();
    policy.after_read(awaiting(false), t0);
    // One message stays in flight, as in the read at t0, so the two acks owed are the only
    // difference and they alone must end the gathering.
    WriteFacts owed = inbound(2);
    owed.in_flight = 1;
    policy.after_read(owed, t0 + 10us);
    EXPECT_FALSE(policy.gathering()) << "acks of ours wait";
}

TEST(WhenDue, WaitingAcksGoAndHeldMessagesTakeThemAlong) {
    mqtt::Tuning tuning;
    WritePolicy policy(tuning);
    policy.after_read(inbound(2), t0);
    EXPECT_EQ(policy.when_due(inbound(2), t0 + 100us).write, Write::Acks);
    policy.after_read(inbound(2), t0 + 1ms);
    // The facts passed at the deadline decide, not those of the read: messages have become held in
    // between, and the write turns from Acks into HeldWithAcks.
    EXPECT_EQ(policy.when_due(held(), t0 + 2ms).write, Write::HeldWithAcks);
}

// Acks the program releases after its writes are batched as a read's: one
// write for each release at QoS 2 splits the server's window into ever
// smaller groups, and each costs a write, a read and a wake-up.
TEST(AfterRelease, FewAcksWaitAFullBatchGoesAtOnce) {
    mqtt::Tuning tuning;
    WritePolicy policy(tuning);
    EXPECT_EQ(policy.after_release(inbound(3), t0).write, Write::Nothing);
    EXPECT_EQ(policy.due(), t0 + tuning.ack_delay);
    EXPECT_EQ(policy.when_due(inbound(3), t0 + tuning.ack_delay).write, Write::Acks);
    EXPECT_EQ(policy.after_release(inbound(8), t0).write, Write::Acks);
    EXPECT_EQ(policy.due(), Clock::time_point::max());
    EXPECT_EQ(policy.after_release(WriteFacts{}, t0).write, Write::Nothing) << "nothing owed";
}

// A server that sends four messages and then waits for their acks: the
// delay ends on four acks time after time, and the batch shrinks to two; it
// grows back once enough acks have gone.
TEST(AckBatch, ShrinksBeforeASmallWindowAndGrowsBack) {
    mqtt::Tuning tuning;
    WritePolicy policy(tuning);
    Clock::time_point now = t0;
    // Four acks stay below the full batch, so each round ends by the delay. Checking the batch at
    // the top of every round also pins down that it does not shrink before the last of the
    // ack_stalls rounds.
    for (int round = 0; round < tuning.ack_stalls; ++round) {
        EXPECT_EQ(policy.batch(), tuning.ack_batch) << "round " << round;
        policy.after_read(inbound(4), now);
        now += tuning.ack_delay;
        EXPECT_EQ(policy.when_due(inbound(4), now).write, Write::Acks);
        policy.acks_gone(4);
        now += 10us;
    }
    EXPECT_EQ(policy.batch(), 2);
    EXPECT_EQ(policy.after_read(inbound(2), now).write, Write::Acks) << "two now go at once";
    // Steps of two reach ack_regrow exactly or, if it is odd, pass it by one.
    for (int gone = 0; gone < tuning.ack_regrow; gone += 2) policy.acks_gone(2);
    EXPECT_EQ(policy.batch(), tuning.ack_batch);
}

TEST(AckBatch, ChangingCountsOrAQuickStreamAreNoStall) {
    mqtt::Tuning tuning;
    WritePolicy policy(tuning);
    Clock::time_point now = t0;
    for (int round = 0; round < 10; ++round) {
        int acks = 3 + round % 2;  // never the same count twice in a row
        policy.after_read(inbound(acks), now);
        now += tuning.ack_delay;
        policy.when_due(inbound(acks), now);
        now += 10us;
    }
    // A read just before the delay ended: the stream is still coming.
    for (int round = 0; round < 10; ++round) {
        policy.after_read(inbound(4), now);
        now += tuning.ack_delay;
        policy.after_read(inbound(4), now - 10us);
        policy.when_due(inbound(4), now);
    }
    // Both loops run on one policy and the batch is checked only here, so a failure does not tell
    // which of them shrank it.
    EXPECT_EQ(policy.batch(), tuning.ack_batch);
}

namespace {

// until_in is the wait's deadline counted from t0, and expect is how long to sleep first; zero
// means no sleep.
struct SleepCase {
    const char* name;
    mqtt::ReadFacts facts;
    Clock::duration until_in;
    Clock::duration expect;
};

void PrintTo(const SleepCase& c, std::ostream* out) { *out << c.name; }

class FirstSleep : public ::testing::TestWithParam<SleepCase> {};

// The last read lies an hour back, so a sleep here cannot come from the rule for streams.
mqtt::ReadFacts qos2(size_t n) {
    mqtt::ReadFacts f;
    f.in_flight = f.qos2_in_flight = n;
    f.last_read = t0 - hours(1);
    return f;
}

// in_flight is the total and qos2_in_flight the part of it at QoS 2, so gathering(30, 10) has 40
// in flight, as many as gathering(40, 0).
mqtt::ReadFacts gathering(size_t qos1, size_t qos2) {
    mqtt::ReadFacts f;
    f.in_flight = qos1 + qos2;
    f.qos2_in_flight = qos2;
    f.deferred = f.gathering = true;
    return f;
}

// Nothing is in flight or set as deferred here; the last two table cases each change one of these
// and lose the nap.
mqtt::ReadFacts streaming(size_t bytes, Clock::duration ago) {
    mqtt::ReadFacts f;
    f.last_read = t0 - ago;
    f.last_read_bytes = bytes;
    return f;
}

}  // namespace

TEST_P(FirstSleep, OnlyWhereWaitingGathersWhatComes) {
    mqtt::Tuning tuning;
    EXPECT_EQ(mqtt::first_sleep(tuning, GetParam().facts, t0, t0 + GetParam().until_in), GetParam().expect);
}

// Several rows sit right at a limit: 8 QoS 2 messages sleep and 7 do not, and a deadline exactly
// one gather away leaves no room for the sleep. With 40 in flight and none at QoS 2 the whole
// 150us is slept; with 10 of them at QoS 2 only the shorter gather.
INSTANTIATE_TEST_SUITE_P(
    Table, FirstSleep,
    ::testing::Values(
        SleepCase{"qos2_acks_gather", qos2(8), 1ms, mqtt::Tuning{}.gather},
        SleepCase{"few_qos2_in_flight", qos2(7), 1ms, Clock::duration::zero()},
        SleepCase{"no_time_left", qos2(20), mqtt::Tuning{}.gather, Clock::duration::zero()},
        SleepCase{"a_stream_we_keep_up_with", streaming(57, 100us), 1s, mqtt::Tuning{}.stream_nap},
        SleepCase{"a_message_on_its_own", streaming(57, 10ms), 1s, Clock::duration::zero()},
        SleepCase{"behind_the_stream", streaming(64 * 1024, 100us), 1s, Clock::duration::zero()},
        SleepCase{"server_acks_gather_until_our_tcp_ack", gathering(40, 0), 150us, 150us},
        SleepCase{"not_when_qos2_wants_its_pubrels", gathering(30, 10), 150us, mqtt::Tuning{}.gather},
        SleepCase{"acks_of_ours_wait", [] { auto f = streaming(57, 100us); f.deferred = true; return f; }(), 1s,
                  Clock::duration::zero()},
        SleepCase{"messages_of_ours_in_flight", [] { auto f = streaming(57, 100us); f.in_flight = 1; return f; }(),
                  1s, Clock::duration::zero()}),
    [](const auto& info) { return std::string(info.param.name); });

