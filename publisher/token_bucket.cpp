/*
 * Paces messages with a token count that may fall below zero, so a debt left by one call lengthens
 * the waits of the next.
 */
#include "token_bucket.h"

#include <algorithm>

TokenBucket::TokenBucket(int per_second, Clock::time_point now)
    : per_second_(per_second), depth_(std::max(1, per_second / 10)), tokens_(depth_), filled_at_(now)
{
}

TokenBucket::Clock::duration TokenBucket::take(Clock::time_point now, int messages)
{
    const double seconds = std::chrono::duration<double>(now - filled_at_).count();
    if (seconds > 0) {
        tokens_ = std::min(depth_, tokens_ + seconds * per_second_);
        filled_at_ = now;
    }
    // At 100 a second the depth is 10: 15 taken from a full bucket leave -5, a wait of 50 ms.
    tokens_ -= messages;
    if (tokens_ >= 0)
        return Clock::duration::zero();
    // What is owed fills in this long; the tokens then are those taken.
    return std::chrono::ceil<Clock::duration>(std::chrono::duration<double>(-tokens_ / per_second_));
}
