// Both programs against a hostile server: a few table entries of every kind
// and some mutations. Each must end by itself with status 1 and a failure
// line, never by a signal and never with a sanitizer's report.
#include <gtest/gtest.h>

#include <algorithm>

#include "fault_helpers.h"
#include "hostile_broker.h"
#include "process.h"

namespace faults {
namespace {

using test_support::HostileBroker;
using test_support::Hostility;
using test_support::Input;
using test_support::Process;

std::vector<Hostility> cases() {
    const char* names[] = {"closes_at_once",        "connack_return_code_6", "publish_before_connack",
                           "five_length_digits",    "publish_wildcard_topic", "pubrel_wrong_flags",
                           "silent_after_connack",  "huge_publish_dribbled",  "endless_length_digits",
                           "endless_qos0_messages", "qos2_publish_sent_twice"};
    std::vector<Hostility> picked;
    for (const char* name : names) {
        const auto& table = test_support::hostile_table();
        auto it = std::find_if(table.begin(), table.end(), [&](const Hostility& h) { return h.name == name; });
        if (it != table.end()) picked.push_back(*it);
    }
    for (std::uint32_t seed = 0; seed < 6; ++seed) picked.push_back(test_support::mutated_exchange(seed));
    return picked;
}

void expect_failure_exit(Process& program, const std::string& name, int port, Millis limit) {
    auto status = program.wait(limit);
    ASSERT_TRUE(status) << "still running:\n" << program.output();
    EXPECT_TRUE(status->exited_with(1)) << status->describe() << "\n" << program.output();
    const std::string& out = program.output();
    EXPECT_TRUE(out.find("Failed to") != std::string::npos || out.find("not acknowledged") != std::string::npos)
        << out;
    // A failed connect says why there, and nothing else goes there.
    EXPECT_TRUE(faults::only_failure_causes(program.errors(), name, port)) << program.errors();
}

class HostileProgram : public testing::TestWithParam<Hostility> {};

// Without a SUBACK the subscription fails; keep-alive 2 ends a silent wait.
TEST_P(HostileProgram, MqtapEndsWithAFailureLine) {
    HostileBroker broker(GetParam());
    Process tap(mqtap_args(broker.port(), "hostile/t", 2, {"--keepalive", "2"}));
    expect_failure_exit(tap, "mqtap", broker.port(), Millis(8000));
}

// Nothing is ever acknowledged: at worst the bounded wait of 10 s at the end.
TEST_P(HostileProgram, MqfeedEndsWithAFailureLine) {
    HostileBroker broker(GetParam());
    Process feed(mqfeed_args(broker.port(), "hostile/t", 1), Input::text("one\ntwo\nthree\n"));
    expect_failure_exit(feed, "mqfeed", broker.port(), Millis(25000));
}

INSTANTIATE_TEST_SUITE_P(Scripts, HostileProgram, testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace faults
