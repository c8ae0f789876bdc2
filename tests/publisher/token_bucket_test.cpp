// The pace of mqfeed --rate in virtual time: a burst of the bucket's depth,
// then one message every 1/rate seconds, a pause refilling no more than
// the depth, resends paid for at once.
#include "token_bucket.h"

#include <gtest/gtest.h>

namespace {

using Clock = TokenBucket::Clock;
using std::chrono::milliseconds;

// Sends count messages as fast as the bucket lets them, from start: when
// the last one went.
Clock::time_point send(TokenBucket& bucket, Clock::time_point start, int count)
{
    Clock::time_point now = start;
    for (int i = 0; i < count; ++i)
        now += bucket.take(now);
    return now;
}

TEST(TokenBucket, TenThousandAtTwoThousandASecondTakeFiveSecondsLessTheBurst)
{
    const Clock::time_point start{};
    TokenBucket bucket(2000, start);
    EXPECT_EQ(send(bucket, start, 200), start) << "the depth is a tenth of a second's worth";
    EXPECT_EQ(bucket.take(start), std::chrono::ceil<Clock::duration>(std::chrono::microseconds(500)));
    const auto took = send(bucket, start + milliseconds(0), 9799) - start;
    EXPECT_NEAR(std::chrono::duration<double>(took).count(), 4.9, 0.001);
}

TEST(TokenBucket, APauseRefillsNoMoreThanTheDepth)
{
    const Clock::time_point start{};
    TokenBucket bucket(100, start);
    send(bucket, start, 50);
    const Clock::time_point later = start + std::chrono::seconds(60);
    EXPECT_EQ(send(bucket, later, 10), later);
    EXPECT_EQ(bucket.take(later), milliseconds(10));
}

TEST(TokenBucket, ASlowRateStillLetsOneGo)
{
    const Clock::time_point start{};
    TokenBucket bucket(5, start);
    EXPECT_EQ(bucket.take(start), Clock::duration::zero());
    EXPECT_EQ(bucket.take(start), milliseconds(200));
    // The wait counted as taken: at its end the next one waits its own 200 ms.
    EXPECT_EQ(bucket.take(start + milliseconds(200)), milliseconds(200));
}

TEST(TokenBucket, ResendsArePaidForAtOnce)
{
    const Clock::time_point start{};
    TokenBucket bucket(100, start);
    EXPECT_EQ(bucket.take(start, 50), milliseconds(400));
    EXPECT_EQ(bucket.take(start + milliseconds(400)), milliseconds(10));
}

} // namespace
