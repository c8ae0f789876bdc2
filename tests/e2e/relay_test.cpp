// mqfeed through a relay that terminates TCP in front of a default
// mosquitto (Nagle on): its acks wait for the relay's kernel, not ours, to
// acknowledge them. Every line arrives once and in order, also over a
// 50 ms round trip, where the window goes in whole turns; how fast is for
// bench/.
#include <gtest/gtest.h>

#include "peer_clients.h"
#include "peers.h"
#include "programs.h"
#include "relay.h"

namespace e2e {
namespace {

using test_support::Input;
using test_support::Process;

const std::string kTopic = "e2e/relay";

struct RelayCase {
    const char* name;
    int qos;
    std::vector<std::string> options;
    int one_way_ms = 0;  // the relay's delay each way
    int lines = 5000;
};

void PrintTo(const RelayCase& c, std::ostream* out) { *out << c.name; }

class FeedThroughRelay : public ::testing::TestWithParam<RelayCase> {};

TEST_P(FeedThroughRelay, DeliversEveryLineOnceInOrder) {
    const RelayCase& c = GetParam();
    std::string unavailable;
    auto server = start_server(BrokerKind::mosquitto, unavailable);
    const test_support::Relay::Delay delay = std::chrono::milliseconds(c.one_way_ms);
    test_support::Relay relay(server->port(), delay, delay);
    const auto lines = numbered_lines(c.lines);
    PeerSub peer(*server, kTopic, 2, static_cast<int>(lines.size()));
    auto options = c.options;
    options.insert(options.end(), {"--qos", std::to_string(c.qos)});
    Process feed = run_feed(relay.port(), kTopic, options, Input::text(joined(lines)));

    ASSERT_TRUE(exits_cleanly(feed, kWait)) << feed.output();
    EXPECT_EQ(relay.connections(), c.qos == 2 ? 2 : 1) << "a kept session: the stop's clean connect drops it";
    ASSERT_TRUE(peer.has(lines.size(), kWait));
    std::vector<std::string> expected;
    for (const auto& line : lines) expected.push_back(test_support::peer_line(line + "\n", c.qos, false));
    EXPECT_TRUE(peer.lines() == expected) << peer.lines().size() << " lines of " << expected.size();
}

INSTANTIATE_TEST_SUITE_P(Mosquitto, FeedThroughRelay,
                         ::testing::Values(RelayCase{"qos1", 1, {}},
                                           RelayCase{"qos1_mqtt5", 1, {"--protocol", "5"}},
                                           RelayCase{"qos2", 2, {}},
                                           // Whole turns of the window: 4 s, 2.5 s and 5 s at the bound.
                                           RelayCase{"qos1_50ms", 1, {}, 25, 20000},
                                           RelayCase{"qos1_mqtt5_50ms", 1, {"--protocol", "5"}, 25, 1000},
                                           RelayCase{"qos2_50ms", 2, {}, 25, 1000}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
