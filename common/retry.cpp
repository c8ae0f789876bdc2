/*
 * Works out when the next attempt is due and waits for it.
 */
#include "retry.h"

#include <algorithm>
#include <ctime>

std::optional<Retry::Clock::time_point> Retry::next(Clock::time_point now)
{
    if (now >= deadline_)
        return std::nullopt;
    // The wait is cut at the deadline: with a budget of 1 s and instant failures the attempts fall
    // at 0.1, 0.3, 0.7 and 1.0 s.
    const Clock::time_point due = std::min(now + delay_, deadline_);
    delay_ = std::min<Clock::duration>(delay_ * 2, longest_delay);
    return due;
}

void sleep_until(Retry::Clock::time_point due)
{
    const auto left = due - Retry::Clock::now();
    if (left <= Retry::Clock::duration::zero())
        return;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec t{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    nanosleep(&t, nullptr);
}
