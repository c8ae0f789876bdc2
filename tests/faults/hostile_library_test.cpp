// The library against a hostile server: every hand-written entry with the
// outcome it must have, then seeded mutations of a valid exchange. Nothing
// may crash, over-read (the ASan build), or wait past the client's own
// time-outs.
#include <gtest/gtest.h>

#include "fake_broker.h"
#include "fault_helpers.h"
#include "hostile_broker.h"

namespace faults {
namespace {

using test_support::HostileBroker;
using test_support::Hostility;

constexpr int kKeepAlive = 2;  // seconds: a silent server is found out within 3 s
const Millis kLossBound(kKeepAlive * 1500 + 700);

struct Outcome {
    int connect_status = 0;
    bool lost = false;
    int delivered = 0;
    Millis took{0};
};

// Connects, then receives until the connection is lost or the watch ends.
Outcome meet(const Hostility& script, Millis watch) {
    HostileBroker broker(script);
    LibraryClient client(broker.uri());
    client.options.keepalive_interval = kKeepAlive;
    client.options.connect_timeout = 1;
    Outcome out;
    auto start = Clock::now();
    out.connect_status = client.connect();
    if (out.connect_status == MQTT_OK) {
        while (!out.lost && since(start) < watch) out.lost = client.receive(Millis(50), &out.delivered) != MQTT_OK;
    }
    out.took = since(start);
    return out;
}

class HostileTable : public testing::TestWithParam<Hostility> {};

TEST_P(HostileTable, EndsAsItMust) {
    const Hostility& script = GetParam();
    // A connection that must stay is watched for less than a keep-alive
    // period, so that only the server's bytes can end it.
    Outcome out = meet(script, script.lost ? kLossBound : Millis(kKeepAlive * 1000 - 500));
    EXPECT_EQ(out.connect_status, script.connect_status) << MQTTClient_strerror(out.connect_status);
    if (script.connect_status == MQTT_OK) {
        EXPECT_EQ(out.lost, script.lost);
    }
    if (script.delivered == -1) {
        EXPECT_GT(out.delivered, 1);
    } else if (script.delivered) {
        EXPECT_EQ(out.delivered, *script.delivered);
    }
    EXPECT_LT(out.took, kLossBound);
}

INSTANTIATE_TEST_SUITE_P(Entries, HostileTable, testing::ValuesIn(test_support::hostile_table()),
                         [](const auto& info) { return info.param.name; });

constexpr std::uint32_t kMutations = 10000;

TEST(HostileMutations, EveryOneEndsPromptly) {
    std::uint32_t connected = 0;
    for (std::uint32_t seed = 0; seed < kMutations; ++seed) {
        Hostility script = test_support::mutated_exchange(seed);
        // The server closes after its reply: the client must notice at once.
        Outcome out = meet(script, Millis(1500));
        ASSERT_LT(out.took, Millis(1500)) << script.name << ": " << test_support::hex(script.reply);
        if (out.connect_status == MQTT_OK) {
            ++connected;
            ASSERT_TRUE(out.lost) << script.name << ": " << test_support::hex(script.reply);
        }
    }
    // Even seeds keep the CONNACK whole, so a good part gets past it.
    EXPECT_GT(connected, kMutations / 3);
}

}  // namespace
}  // namespace faults
