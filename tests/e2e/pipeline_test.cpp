// mqfeed | broker | mqtap: what goes in one end comes out of the other.
#include <gtest/gtest.h>

#include <csignal>
#include <random>

#include "peers.h"
#include "programs.h"

namespace e2e {
namespace {

using test_support::Process;

// Text lines, binary lines with every byte value (zero, CR, 0xff) and lines
// longer than a chunk, from a fixed seed.
std::string mixed_input() {
    std::mt19937 random(20240611);
    std::string input;
    for (int line = 0; line < 2000; ++line) {
        const int length = static_cast<int>(random() % 300);
        for (int i = 0; i < length; ++i) {
            const auto byte = static_cast<char>(line % 2 ? random() % 256 : ' ' + random() % 95);
            input.push_back(byte);
        }
        input.push_back('\n');
    }
    return input;
}

class Pipeline : public ::testing::TestWithParam<BrokerKind> {};

// mqfeed's chunks keep their line feed, so mqtap adds nothing between them.
TEST_P(Pipeline, SameBytesOutAtQos1) {
    std::string unavailable;
    auto server = start_server(GetParam(), unavailable);
    if (!server) GTEST_SKIP() << unavailable;
    const std::string input = mixed_input();

    const std::string id = unique_id("e2e-tap");
    Process tap = run_tap(server->port(), "e2e/pipe", {"--clientid", id, "--qos", "1", "--delimiter"});
    ASSERT_TRUE(server->subscribed(id, 1, kWait));
    Process feed = run_feed(server->port(), "e2e/pipe", {"--qos", "1"}, test_support::Input::text(input));
    ASSERT_TRUE(exits_cleanly(feed, kWait)) << feed.output();

    test_support::eventually([&] { return tap.output().size() >= input.size(); }, kWait);
    tap.send_signal(SIGTERM);
    ASSERT_TRUE(exits_cleanly(tap, kWait));
    EXPECT_TRUE(tap.output() == input + "Stopping\n") << tap.output().size() << " bytes for " << input.size();
}

INSTANTIATE_TEST_SUITE_P(Mosquitto, Pipeline, ::testing::Values(BrokerKind::mosquitto));
INSTANTIATE_TEST_SUITE_P(Aedes, Pipeline, ::testing::Values(BrokerKind::aedes));

}  // namespace
}  // namespace e2e
