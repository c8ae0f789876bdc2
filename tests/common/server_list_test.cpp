// The servers of --host: which lists become which URIs, and which are bad
// usage (the usage function here throws, so that a case can see it).
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "server_list.h"

namespace {

// A type of its own, so that EXPECT_THROW accepts the usage function's exception and no other
// kind.
struct BadUsage : std::runtime_error {
    BadUsage() : std::runtime_error("usage") {}
};
// Throwing keeps the promise of [[noreturn]], since control never goes back to the caller, and
// still lets the test carry on.
[[noreturn]] void usage() { throw BadUsage(); }

struct ListCase {
    const char* name;
    std::string hosts;
    ReachOptions reach;
    std::vector<std::string> uris;  // empty: bad usage
};

// GoogleTest finds this by argument-dependent lookup and prints a failing case by its name;
// without it the struct would show as raw bytes.
void PrintTo(const ListCase& c, std::ostream* out) { *out << c.name; }

ReachOptions tls() {
    ReachOptions r = REACH_OPTIONS_INIT;
    r.cafile = "ca.pem";
    return r;
}

class Lists : public ::testing::TestWithParam<ListCase> {};

}  // namespace

TEST_P(Lists, BecomeTheServersOfTheConnect) {
    const ListCase& c = GetParam();
    if (c.uris.empty()) {
        EXPECT_THROW(ServerList(c.hosts.c_str(), "1883", c.reach, usage), BadUsage);
        // Leaves before uris.front() below, which is undefined on an empty vector.
        return;
    }
    ServerList list(c.hosts.c_str(), "1883", c.reach, usage);
    ConnectOptions options = CONNECT_OPTIONS_INIT;
    list.hand_to(options);
    EXPECT_EQ(std::string(list.first()), c.uris.front());
    std::vector<std::string> got;
    // Copied into strings so that the comparison is of text, not of pointers.
    for (int i = 0; i < options.server_uri_count; ++i) got.emplace_back(options.server_uris[i]);
    if (c.uris.size() == 1)
        EXPECT_TRUE(got.empty()) << "a single host needs no list";
    else
        EXPECT_EQ(got, c.uris);
}

// The lambda at the end makes each name part of a test's name, as in
// Table/Lists.BecomeTheServersOfTheConnect/one_host, so names must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, Lists,
    ::testing::Values(
        ListCase{"one_host", "broker", REACH_OPTIONS_INIT, {"broker:1883"}},
        ListCase{"hosts_with_and_without_ports", "a,b:1884,[::1]:1885,[::1]", REACH_OPTIONS_INIT,
                 {"a:1883", "b:1884", "[::1]:1885", "[::1]:1883"}},
        ListCase{"mixed_schemes", "tcp://a,mqtts://b:8883,ws://c/mqtt,wss://d:443/x", REACH_OPTIONS_INIT,
                 {"tcp://a:1883", "mqtts://b:8883", "ws://c:1883/mqtt", "wss://d:443/x"}},
        ListCase{"tls_for_entries_without_a_scheme", "a,mqtts://b", tls(), {"mqtts://a:1883", "mqtts://b:1883"}},
        ListCase{"empty_entry", "a,,b", REACH_OPTIONS_INIT, {}},
        ListCase{"empty_at_the_end", "a,", REACH_OPTIONS_INIT, {}},
        ListCase{"bad_port", "a:http", REACH_OPTIONS_INIT, {}},
        ListCase{"port_too_long", "a:123456", REACH_OPTIONS_INIT, {}},
        ListCase{"tls_on_a_plain_scheme", "a,tcp://b", tls(), {}},
        // Two colons or more without brackets: an address, which takes --port.
        ListCase{"bare_ipv6", "::1", REACH_OPTIONS_INIT, {"[::1]:1883"}},
        ListCase{"bare_ipv6_in_a_list", "fe80::1:2,[::1]:1884,mqtts://::1,ws://::1/mqtt", REACH_OPTIONS_INIT,
                 {"[fe80::1:2]:1883", "[::1]:1884", "mqtts://[::1]:1883", "ws://[::1]:1883/mqtt"}},
        ListCase{"bare_ipv6_with_tls", "::1", tls(), {"mqtts://[::1]:1883"}},
        ListCase{"bare_ipv6_with_a_zone_and_a_v4_tail", "fe80::1%eth0,::ffff:192.0.2.1", REACH_OPTIONS_INIT,
                 {"[fe80::1%eth0]:1883", "[::ffff:192.0.2.1]:1883"}},
        // Colons in what is no address: no server address, as before.
        ListCase{"two_ports", "broker:1883:1884", REACH_OPTIONS_INIT, {}},
        // A socket's path is the whole entry, up to the next comma.
        ListCase{"unix_sockets", "unix:/run/a.sock,unix:///run/b:1.sock,c", REACH_OPTIONS_INIT,
                 {"unix:/run/a.sock", "unix:///run/b:1.sock", "c:1883"}},
        ListCase{"unix_without_a_path", "unix:", REACH_OPTIONS_INIT, {}},
        ListCase{"tls_on_a_unix_socket", "unix:/run/a.sock", tls(), {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A plain TEST can share the name Lists because the table's suite is registered as Table/Lists.
TEST(Lists, AHundredServers) {
    std::string hosts;
    // The comma goes before every entry but the first, giving "h0,h1,...,h99"; one at either end
    // would make an empty entry, which is bad usage.
    for (int i = 0; i < 100; ++i) hosts += (i ? "," : "") + std::string("h") + std::to_string(i);
    ServerList list(hosts.c_str(), "1883", REACH_OPTIONS_INIT, usage);
    ConnectOptions options = CONNECT_OPTIONS_INIT;
    list.hand_to(options);
    // ASSERT, not EXPECT: a shorter list must stop the test before index 99 is read.
    ASSERT_EQ(options.server_uri_count, 100);
    EXPECT_STREQ(options.server_uris[99], "h99:1883");
}
