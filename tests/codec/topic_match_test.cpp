// Which topics a filter takes, as a server decides it, through the call the
// programs make.
#include <gtest/gtest.h>

#include "mqtt_client.h"

namespace {

struct MatchCase {
    const char* filter;
    const char* topic;
    int expected;
};

TEST(TopicMatches, LevelsWildcardsSharesAndDollarTopics) {
    const MatchCase cases[] = {
        {"a/b", "a/b", 1},
        {"a/b", "a/c", 0},
        {"a/b", "a/b/c", 0},
        {"a/b/c", "a/b", 0},
        {"a/+", "a/b", 1},
        {"a/+", "a/", 1},             // an empty level is a level
        {"a/+", "a", 0},
        {"a/+", "a/b/c", 0},
        {"+/+", "/x", 1},
        {"+", "/x", 0},
        {"a/#", "a", 1},              // the parent level too
        {"a/#", "a/b/c", 1},
        {"a/#", "ab", 0},
        {"#", "a/b", 1},
        {"+/b/#", "x/b", 1},
        {"+/b/#", "x/c/b", 0},
        {"#", "$SYS/uptime", 0},      // a wildcard first takes no $ topic
        {"+/uptime", "$SYS/uptime", 0},
        {"$SYS/#", "$SYS/uptime", 1},
        {"$SYS/+", "$SYS/uptime", 1},
        {"a/$b", "a/$b", 1},
        {"$share/g/a/+", "a/b", 1},  // the group is not part of the match
        {"$share/g/#", "a/b", 1},
        {"$share/g/a", "$share/g/a", 0},
        {"$shared/g", "$shared/g", 1},
        {"a/+", "a/b+", MQTT_ERR_BAD_TOPIC},
        {"a/#", "", MQTT_ERR_BAD_TOPIC},
        {"a/#/b", "a/x/b", MQTT_ERR_BAD_FILTER},
        {"a+", "a+", MQTT_ERR_BAD_FILTER},
        {"", "a", MQTT_ERR_BAD_FILTER},
        {"$share/g", "g", MQTT_ERR_BAD_FILTER},
        {"$share//a", "a", MQTT_ERR_BAD_FILTER},
        {"$share/g/", "a", MQTT_ERR_BAD_FILTER},
        {"$share/g+/a", "a", MQTT_ERR_BAD_FILTER},
        {"a/\xff", "a/\xff", MQTT_ERR_BAD_FILTER},
    };
    for (const MatchCase& c : cases)
        EXPECT_EQ(MQTTClient_topicMatches(c.filter, c.topic), c.expected) << c.filter << " ~ " << c.topic;
    EXPECT_EQ(MQTTClient_topicMatches(nullptr, "a"), MQTT_ERR_NULL);
    EXPECT_EQ(MQTTClient_topicMatches("a", nullptr), MQTT_ERR_NULL);
}

}  // namespace
