// mqfeed --rate against a default mosquitto: held to its pace, it loses
// nothing to the broker's queue limit behind mosquitto_sub -q 1.
#include <gtest/gtest.h>

#include <chrono>

#include "peer_clients.h"
#include "peers.h"
#include "programs.h"

namespace e2e {
namespace {

using test_support::Input;
using test_support::Process;

TEST(FeedRate, TenThousandLinesAtTwoThousandASecondTakeFiveSecondsAndAllArrive) {
    std::string unavailable;
    auto server = start_server(BrokerKind::mosquitto, unavailable);
    ASSERT_TRUE(server) << unavailable;
    const auto lines = numbered_lines(10000);
    PeerSub sub(*server, "e2e/rate", 1, static_cast<int>(lines.size()));
    const auto start = std::chrono::steady_clock::now();
    Process feed = run_feed(server->port(), "e2e/rate", {"--qos", "1", "--rate", "2000"}, Input::text(joined(lines)));
    ASSERT_TRUE(exits_cleanly(feed, kWait)) << feed.output();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GT(took, 4.5);
    EXPECT_LT(took, 5.5);
    ASSERT_TRUE(sub.has(lines.size(), kWait)) << sub.lines().size() << " of " << lines.size();
    const auto got = sub.lines();
    for (size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(got[i], test_support::peer_line(lines[i] + "\n", 1, false)) << i;
}

}  // namespace
}  // namespace e2e
