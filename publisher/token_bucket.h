// mqfeed --rate: at most so many messages a second, evenly spaced. A token
// bucket that fills at the rate up to a depth of a tenth of a second's
// worth (at least one): after a pause no more than that goes at once.
#pragma once

#include <chrono>

class TokenBucket {
public:
    using Clock = std::chrono::steady_clock;

    // Full at the start.
    TokenBucket(int per_second, Clock::time_point now);

    // Takes tokens for that many messages at now: how long to wait before
    // they may go (zero when the bucket held them). A wait already counts
    // as taken, so the next call need not repeat it.
    Clock::duration take(Clock::time_point now, int messages = 1);

private:
    double per_second_;
    double depth_;
    double tokens_;
    Clock::time_point filled_at_;
};
