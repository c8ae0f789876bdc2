// mqfeed through a relay that terminates TCP in front of a default
// mosquitto (Nagle on): its acks wait for the relay's kernel, not ours, to
// acknowledge them. Every line arrives once and in order; how fast is for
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
};

void PrintTo(const RelayCase& c, std::ostream* out) { *out << c.name; }

class FeedThroughRelay : public ::testing::TestWithParam<RelayCase> {};

TEST_P(FeedThroughRelay, DeliversEveryLineOnceInOrder) {
    const RelayCase& c = GetParam();
    std::string unavailable;
    auto server = start_server(BrokerKind::mosquitto, unavailable);
    test_support::Relay relay(server->port());
    const auto lines = numbered_lines(5000);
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
                                           RelayCase{"qos2", 2, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
