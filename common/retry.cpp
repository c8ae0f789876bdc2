#include "retry.h"

#include <algorithm>

std::optional<Retry::Clock::time_point> Retry::next(Clock::time_point now)
{
    if (now >= deadline_)
        return std::nullopt;
    const Clock::time_point due = std::min(now + delay_, deadline_);
    delay_ = std::min<Clock::duration>(delay_ * 2, std::chrono::seconds(5));
    return due;
}
