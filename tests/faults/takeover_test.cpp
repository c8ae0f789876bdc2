// Two runs of a program under one client identifier: each connect takes
// the other's connection. They must not become a storm of reconnects: one
// of them ends, naming the likely cause, and the other goes on.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <thread>

#include "fault_helpers.h"
#include "process.h"

namespace faults {
namespace {

using test_support::Broker;
using test_support::Input;
using test_support::Process;

// What the two start-ups and a few backed-off reconnects come to; a storm
// made hundreds in that time.
const int kHandful = 20;
const Millis kWindow(10000);

struct Case {
    const char* name;
    bool tap;  // mqtap, else mqfeed
    int qos;
};

class TakeOver : public testing::TestWithParam<Case> {};

TEST_P(TakeOver, EndsOneRunWithTheCauseInsteadOfAStorm) {
    const Case c = GetParam();
    const std::string id = std::string("take-over-") + c.name;
    Broker broker;
    const auto start = [&] {
        return std::make_unique<Process>(c.tap ? mqtap_args(broker.port(), "take/over", c.qos, {"--clientid", id})
                                               : mqfeed_args(broker.port(), "take/over", c.qos, {"--clientid", id}),
                                         Input::pipe());
    };
    auto first = start();
    ASSERT_TRUE(broker.wait_for_log("as " + id + " (", Millis(5000)));
    if (c.tap) {
        ASSERT_TRUE(wait_subscribed(broker, id, Millis(5000)));
    }
    const int connects_before = count_occurrences(broker.log(), "New client connected");
    auto second = start();

    // mqfeed loses its connection on its next publish: lines keep coming.
    const auto began = Clock::now();
    Process* ended = nullptr;
    Process* other = nullptr;
    while (!ended && since(began) < kWindow) {
        if (!c.tap) {
            first->write_input("line\n");
            second->write_input("line\n");
        }
        std::this_thread::sleep_for(Millis(20));
        if (!first->running()) {
            ended = first.get();
            other = second.get();
        } else if (!second->running()) {
            ended = second.get();
            other = first.get();
        }
    }
    const int connects = count_occurrences(broker.log(), "New client connected") - connects_before;
    ASSERT_TRUE(ended) << "both still run after " << connects << " connects";
    EXPECT_LE(connects, kHandful);
    auto status = ended->wait(Millis(0));
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited_with(1)) << status->describe();
    EXPECT_EQ(last_line(ended->errors()),
              std::string(c.tap ? "mqtap" : "mqfeed") +
                  ": the server closed 5 connections in a row right after they were made: another client uses the "
                  "identifier " + id);

    // The other has the identifier to itself now and stops in order.
    other->send_signal(SIGTERM);
    EXPECT_TRUE(other->wait(Millis(5000))) << "the other run did not stop";
    EXPECT_EQ(other->errors(), "");
}

INSTANTIATE_TEST_SUITE_P(Runs, TakeOver,
                         testing::Values(Case{"mqtap_qos0", true, 0}, Case{"mqtap_qos2", true, 2},
                                         Case{"mqfeed_qos0", false, 0}, Case{"mqfeed_qos1", false, 1},
                                         Case{"mqfeed_qos2", false, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace faults
