// The server list a client rotates through: which lists load, and where a
// round of attempts begins.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mqtt_client.h"
#include "engine/servers.h"

namespace {

struct ListCase {
    const char* name;
    std::vector<std::string> uris;
    // What `load` must return: one bad entry refuses the list even after a good one, as in `a:1`
    // followed by an empty string.
    int status;
};

// GoogleTest finds this by argument-dependent lookup and names the case in a failure instead of
// dumping its bytes.
void PrintTo(const ListCase& c, std::ostream* out) { *out << c.name; }

class ServerLists : public ::testing::TestWithParam<ListCase> {};

int load(mqtt::ServerRing& ring, const std::vector<std::string>& uris) {
    // Borrowed pointers: the strings stay the caller's, and this array is gone once the helper
    // returns, so the ring must not need it later.
    std::vector<const char*> list;
    for (const std::string& u : uris) list.push_back(u.c_str());
    return ring.load(static_cast<int>(list.size()), list.data());
}

}  // namespace

TEST_P(ServerLists, LoadOrRefuse) {
    mqtt::ServerRing ring("localhost:1883");
    EXPECT_EQ(load(ring, GetParam().uris), GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ServerLists,
    ::testing::Values(ListCase{"one", {"a:1"}, MQTT_OK},
                      ListCase{"mixed_schemes", {"tcp://a:1", "mqtts://b:8883", "[::1]:1884"}, MQTT_OK},
                      ListCase{"empty_entry", {"a:1", ""}, MQTT_ERR_BAD_URI},
                      ListCase{"no_port", {"a:1", "b"}, MQTT_ERR_BAD_URI},
                      ListCase{"bad_port", {"a:99999x"}, MQTT_ERR_BAD_URI}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ServerRing, WithoutAListTheCreateUriIsTheOnlyServer) {
    mqtt::ServerRing ring("tcp://broker:1883");
    ASSERT_EQ(ring.load(0, nullptr), MQTT_OK);
    ASSERT_EQ(ring.size(), 1u);
    EXPECT_EQ(ring.address(0).host, "broker");
    // With one server the step past a lost one wraps straight back to it.
    EXPECT_EQ(ring.first(true), 0u);
}

TEST(ServerRing, ARoundBeginsAfterTheServerThatWasLost) {
    mqtt::ServerRing ring("x:1");
    std::vector<std::string> hundred;
    // Host numbers match indexes, so index 99 must read back as `h99:1883`.
    for (int i = 0; i < 100; ++i) hundred.push_back("h" + std::to_string(i) + ":1883");
    ASSERT_EQ(load(ring, hundred), MQTT_OK);
    EXPECT_EQ(ring.first(false), 0u) << "the first connect starts at the first";
    ring.use(98);
    EXPECT_EQ(ring.first(false), 98u) << "a deliberate reconnect stays";
    EXPECT_EQ(ring.first(true), 99u);
    ring.use(99);
    EXPECT_EQ(ring.first(true), 0u) << "round the list";
    // Asking where to begin moves nothing: `first(true)` just answered 0, yet 99 stays in use
    // until the next `use`.
    EXPECT_EQ(ring.uri_in_use(), "h99:1883");
}
