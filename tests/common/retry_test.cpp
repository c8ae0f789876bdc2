// The reconnect back-off in virtual time: its steps, its cap, and the end
// of its budget.
#include <gtest/gtest.h>

#include <vector>

#include "retry.h"

using std::chrono::milliseconds;

namespace {

const Retry::Clock::time_point lost{std::chrono::hours(1000)};

// The waits between attempts when each attempt fails at once.
std::vector<long> waits(int budget_seconds) {
    Retry retry(budget_seconds, lost);
    std::vector<long> out;
    Retry::Clock::time_point now = lost;
    while (auto due = retry.next(now)) {
        out.push_back(std::chrono::duration_cast<milliseconds>(*due - now).count());
        now = *due;
    }
    return out;
}

}  // namespace

TEST(Retry, DoublesFromATenthOfASecondUpToFive) {
    EXPECT_EQ(waits(30), (std::vector<long>{100, 200, 400, 800, 1600, 3200, 5000, 5000, 5000, 5000, 3700}));
}

TEST(Retry, NoAttemptAfterTheBudget) {
    EXPECT_EQ(waits(0), std::vector<long>{});
    EXPECT_EQ(waits(1), (std::vector<long>{100, 200, 400, 300}));
}

TEST(Retry, SlowAttemptsUseUpTheBudgetToo) {
    Retry retry(10, lost);
    EXPECT_TRUE(retry.next(lost + std::chrono::seconds(9)));
    EXPECT_FALSE(retry.next(lost + std::chrono::seconds(10)));
}
