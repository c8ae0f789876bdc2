// Connections that the server closes right after they were made: the count
// in a row, what breaks a row, the back-off from the second, the end at the
// fifth.
#include "short_connections.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using Clock = std::chrono::steady_clock;

const char* const cause =
    "t: the server closed 5 connections in a row right after they were made: another client uses the identifier id\n";

// Loses n connections, each right after it was made; how long that took.
Clock::duration lose_at_once(ShortConnections& connections, int n)
{
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
        connections.connected();
        connections.lost(nullptr, "t", "id");
    }
    return Clock::now() - start;
}

TEST(ShortConnections, FourInARowBackOffAndTheFifthEndsTheProgram)
{
    ShortConnections connections;
    // The first at once, then 0.1, 0.2 and 0.4 s.
    const auto took = lose_at_once(connections, 4);
    EXPECT_GE(took, std::chrono::milliseconds(700));
    EXPECT_FALSE(connections.taken_over());
    EXPECT_EXIT(lose_at_once(connections, 1), testing::ExitedWithCode(1), cause);
}

TEST(ShortConnections, AConnectionThatCarriedAStreamBreaksTheRow)
{
    ShortConnections connections;
    lose_at_once(connections, 4);
    connections.connected();
    for (int i = 0; i < ShortConnections::few_messages; ++i)
        connections.carried();
    connections.lost(nullptr, "t", "id");
    // A new row, not the fifth and sixth of the old one (which would end
    // the test): its second loss backs off from 0.1 s again.
    EXPECT_GE(lose_at_once(connections, 2), std::chrono::milliseconds(100));
}

TEST(ShortConnections, ASubscriptionGrantedInTheRowIsATakeOver)
{
    ShortConnections connections;
    connections.connected();
    connections.subscribed();
    connections.lost(nullptr, "t", "id");
    EXPECT_TRUE(connections.taken_over());
}

}  // namespace
