// When a program tries to reconnect again after an attempt failed: after
// 0.1 s, then twice as long each time up to 5 s, until a budget of seconds
// counted from the loss of the connection is spent.
#pragma once

#include <chrono>
#include <optional>

class Retry {
public:
    using Clock = std::chrono::steady_clock;
    // Documented, and held to it by a test.
    static constexpr Clock::duration first_delay = std::chrono::milliseconds(100);
    static constexpr Clock::duration longest_delay = std::chrono::seconds(5);

    Retry(int budget_seconds, Clock::time_point lost_at)
        : deadline_(lost_at + std::chrono::seconds(budget_seconds))
    {
    }

    // After a failed attempt at now: when the next one is due (never after
    // the budget's end), or nothing once the budget is spent.
    std::optional<Clock::time_point> next(Clock::time_point now);

private:
    Clock::time_point deadline_;
    Clock::duration delay_ = first_delay;
};

// Sleeps until due; a signal cuts it short, so that a stop is seen at once.
void sleep_until(Retry::Clock::time_point due);
