// The broker goes away mid-stream: each program makes its one reconnect
// attempt, which fails, and ends at once with its failure line and status 1.
#include <gtest/gtest.h>

#include <csignal>

#include "fault_helpers.h"
#include "peer_clients.h"
#include "process.h"

namespace faults {
namespace {

using test_support::Broker;
using test_support::Input;
using test_support::Process;

// A clean shutdown closes every connection; a killed broker leaves it to the kernel.
enum class Ending { stop, kill };

void end(Broker& broker, Ending ending) {
    if (ending == Ending::stop)
        broker.stop();
    else
        broker.kill();
}

// From the broker's end to the program's exit: one reconnect, no waiting.
const Millis kPromptly(3000);

// The cause line of the failed reconnect. A killed broker's descriptors are
// closed one by one as it dies, so its listening socket may still take the
// reconnect that the loss of our connection set off, and then close it.
bool names_the_cause(const std::string& errors, const char* program, int port, Ending ending) {
    const std::string server = std::string(program) + ": 127.0.0.1:" + std::to_string(port) + ": ";
    return errors == server + "connection refused\n" ||
           (ending == Ending::kill && errors == server + "the connection was closed before the server's CONNACK\n");
}

class BrokerGone : public testing::TestWithParam<Ending> {};

TEST_P(BrokerGone, MqtapFailsItsReconnectAndExits) {
    Broker broker;
    Process tap(mqtap_args(broker.port(), "gone/tap", 1, {"--clientid", "gone-tap"}));
    ASSERT_TRUE(wait_subscribed(broker, "gone-tap", Millis(5000)));
    ASSERT_TRUE(test_support::peer_publish(broker, "gone/tap", "before", 1).exited_with(0));
    ASSERT_TRUE(tap.wait_for_output("before\n", Millis(5000)));

    auto start = Clock::now();
    end(broker, GetParam());
    auto status = tap.wait(Millis(10000));
    ASSERT_TRUE(status) << "mqtap still runs after its broker has gone";
    EXPECT_LT(since(start), kPromptly);
    EXPECT_TRUE(status->exited_with(1)) << status->describe();
    EXPECT_EQ(tap.output(), "before\nFailed to connect, return code -13\n");
    EXPECT_TRUE(names_the_cause(tap.errors(), "mqtap", broker.port(), GetParam())) << tap.errors();
}

TEST_P(BrokerGone, MqfeedFailsItsReconnectAndExits) {
    for (int qos : {0, 1, 2}) {
        SCOPED_TRACE("QoS " + std::to_string(qos));
        Broker broker;
        Process feed(mqfeed_args(broker.port(), "gone/feed", qos, {"--clientid", "gone-feed"}), Input::pipe());
        ASSERT_TRUE(feed.write_input("first\n"));
        // mqfeed's own lines only show at its exit: it never flushes them.
        // At QoS 2 its start-up ends with the connect of its kept session.
        ASSERT_TRUE(broker.wait_for_log(qos == 2 ? "as gone-feed (p2, c0" : "as gone-feed (", Millis(5000)));

        auto start = Clock::now();
        end(broker, GetParam());
        // Lines keep coming: the next publish finds the connection gone.
        std::optional<test_support::ExitStatus> status;
        while (!status && since(start) < Millis(10000)) {
            feed.write_input("more\n");
            status = feed.wait(Millis(50));
        }
        ASSERT_TRUE(status) << "mqfeed still runs after its broker has gone";
        EXPECT_LT(since(start), kPromptly);
        EXPECT_TRUE(status->exited_with(1)) << status->describe();
        EXPECT_EQ(feed.output(), "Using topic gone/feed\nConnecting\nConnected\nConnecting\nFailed to connect\n");
        EXPECT_TRUE(names_the_cause(feed.errors(), "mqfeed", broker.port(), GetParam())) << feed.errors();
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, BrokerGone, testing::Values(Ending::stop, Ending::kill),
                         [](const auto& info) { return info.param == Ending::stop ? "stopped" : "killed"; });

}  // namespace
}  // namespace faults
