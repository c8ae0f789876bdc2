// mqtap with several filters and exclusions against mosquitto: the right
// messages with their topics, one record for each PUBLISH that came, and a
// filter its ACL refuses named while the others are served.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sstream>

#include "broker.h"
#include "eventually.h"
#include "peers.h"
#include "programs.h"
#include "temp_dir.h"

namespace e2e {
namespace {

using test_support::Broker;
using test_support::Process;

bool subscribed(const Broker& broker, const std::string& id) {
    return test_support::eventually([&] { return count_of(broker.log(), "Sending SUBACK to " + id + "\n") >= 1; },
                                    kWait);
}

bool published(const Broker& broker, const std::string& topic, const std::string& payload) {
    Process pub({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-t", topic, "-m", payload,
                 "-q", "1"});
    auto status = pub.wait(kWait);
    return status && status->exited_with(0);
}

// The broker's PUBLISH packets to the client on this topic.
int publishes_to(const std::string& log, const std::string& id, const std::string& topic) {
    int count = 0;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.find("Sending PUBLISH to " + id + " ") != std::string::npos &&
            line.find("'" + topic + "'") != std::string::npos)
            ++count;
    return count;
}

// Two filters that overlap and one exclusion: mosquitto may send a message
// that both filters match once for each, and each PUBLISH is one record.
TEST(TapFilters, SeveralFiltersWithAnExclusion) {
    Broker broker;
    const std::string id = unique_id("e2e-tap-filters");
    Process tap = run_tap(broker.port(), "e2e/f/a/#",
                          {"--clientid", id, "--qos", "1", "--filter", "e2e/f/b", "--filter", "e2e/f/a/x", "--exclude",
                           "e2e/f/a/noisy/#"});
    ASSERT_TRUE(subscribed(broker, id)) << tap.output();
    for (const auto& [topic, payload] : std::vector<std::pair<std::string, std::string>>{
             {"e2e/f/a/1", "one"}, {"e2e/f/a/noisy/z", "left out"}, {"e2e/f/b", "two"}, {"e2e/f/c", "none"},
             {"e2e/f/a/x", "three"}, {"e2e/f/a/noisy", "left out"}, {"e2e/f/b", "end"}})
        ASSERT_TRUE(published(broker, topic, payload));
    ASSERT_TRUE(tap.wait_for_output("e2e/f/b\tend\n", kWait)) << tap.output();
    tap.send_signal(SIGTERM);
    ASSERT_TRUE(exits_cleanly(tap, kWait));

    const int twice_matched = publishes_to(broker.log(), id, "e2e/f/a/x");
    ASSERT_GE(twice_matched, 1);
    std::string expected = "topic is e2e/f/a/#\ne2e/f/a/1\tone\ne2e/f/b\ttwo\n";
    for (int i = 0; i < twice_matched; ++i) expected += "e2e/f/a/x\tthree\n";
    EXPECT_EQ(tap.output(), expected + "e2e/f/b\tend\nStopping\n");
}

// mosquitto's plugin of ACLs that refuse a subscription in its SUBACK (its
// acl_file only keeps the messages back); empty where it is not installed.
std::string dynamic_security_plugin() {
    std::error_code error;
    for (const auto& dir : std::filesystem::directory_iterator("/usr/lib", error)) {
        const auto plugin = dir.path() / "mosquitto_dynamic_security.so";
        if (std::filesystem::exists(plugin, error)) return plugin.string();
    }
    return "";
}

// Anonymous clients may subscribe to anything but e2e/secret/# and e2e/hidden.
const char* const kRefusingAcl = R"({
 "defaultACLAccess": {"publishClientSend": true, "publishClientReceive": true, "subscribe": true, "unsubscribe": true},
 "clients": [],
 "groups": [{"groupname": "anonymous", "roles": [{"rolename": "limited"}], "clients": []}],
 "roles": [{"rolename": "limited", "acls": [
   {"acltype": "subscribePattern", "topic": "e2e/secret/#", "priority": 0, "allow": false},
   {"acltype": "subscribePattern", "topic": "e2e/hidden", "priority": 0, "allow": false}]}],
 "anonymousGroup": "anonymous"})";

class TapAclRefusal : public ::testing::TestWithParam<const char*> {};

TEST_P(TapAclRefusal, IsNamedAndTheOtherFiltersServed) {
    const std::string protocol = GetParam();
    const std::string plugin = dynamic_security_plugin();
    if (plugin.empty()) GTEST_SKIP() << "mosquitto_dynamic_security.so is not installed";
    test_support::TempDir dir;
    test_support::write_file(dir.file("dynsec.json"), kRefusingAcl);
    Broker broker({"plugin " + plugin, "plugin_opt_config_file " + dir.file("dynsec.json")});
    const std::string id = unique_id("e2e-tap-acl");
    Process tap = run_tap(broker.port(), "e2e/secret/#",
                          {"--clientid", id, "--qos", "1", "--protocol", protocol, "--filter", "e2e/open/#"});
    ASSERT_TRUE(subscribed(broker, id)) << tap.output();
    ASSERT_TRUE(published(broker, "e2e/open/x", "served"));
    ASSERT_TRUE(tap.wait_for_output("e2e/open/x\tserved\n", kWait)) << tap.output();
    tap.send_signal(SIGTERM);
    ASSERT_TRUE(exits_cleanly(tap, kWait));
    const std::string why = protocol == "5" ? ", reason code 0x87 (Not authorized)" : "";
    EXPECT_EQ(tap.errors(), "mqtap: the server refused the filter e2e/secret/#" + why + "\n");

    // All refused: the failure of a refused subscribe.
    Process refused = run_tap(broker.port(), "e2e/secret/#",
                              {"--protocol", protocol, "--filter", "e2e/hidden", "--clientid", unique_id("e2e-tap-acl")});
    auto status = refused.wait(kWait);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited_with(1)) << status->describe();
    EXPECT_EQ(refused.errors(), "mqtap: the server refused the filter e2e/secret/#" + why +
                                    "\nmqtap: the server refused the filter e2e/hidden" + why + "\n");
    EXPECT_TRUE(refused.output().ends_with(protocol == "5" ? "Failed to subscribe, reason code 0x87 (Not authorized)\n"
                                                           : "Failed to subscribe, return code -15\n"))
        << refused.output();
}

INSTANTIATE_TEST_SUITE_P(Protocols, TapAclRefusal, ::testing::Values("3.1.1", "5"),
                         [](const auto& info) { return std::string(info.param) == "5" ? "mqtt5" : "mqtt311"; });

}  // namespace
}  // namespace e2e
