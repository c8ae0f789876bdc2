// The matcher, and its C call at the boundary: a pure function, so that the
// programs' test double and the codec's tests compile it as it is.
#include "codec/topic_match.h"
#include "codec/text.h"
#include "mqtt_client.h"

#include <cstring>

namespace mqtt {

// The result is a view into the argument and lives no longer than its text. "$share/g/a/b" leaves
// "g/a/b" after the prefix, is cut at the first slash, and gives "a/b".
std::string_view unshared_filter(std::string_view filter) {
    constexpr std::string_view share = "$share/";
    if (filter.substr(0, share.size()) != share) return filter;
    std::string_view rest = filter.substr(share.size());
    size_t slash = rest.find('/');
    // In turn: no group ("$share//a"), no slash after the group ("$share/g"), and nothing after
    // that slash ("$share/g/").
    if (slash == 0 || slash == rest.npos || slash + 1 == rest.size()) return {};
    std::string_view group = rest.substr(0, slash);
    if (group.find_first_of("+#") != group.npos) return {};
    return rest.substr(slash + 1);
}

bool topic_matches(std::string_view filter, std::string_view topic) {
    if (!topic.empty() && topic[0] == '$' && !filter.empty() && (filter[0] == '+' || filter[0] == '#'))
        return false;
    size_t f = 0, t = 0;
    for (;;) {
        size_t f_end = filter.find('/', f);
        std::string_view level = filter.substr(f, f_end == filter.npos ? filter.npos : f_end - f);
        // Tested before the check for a used-up topic; the other way round, "a/#" would no longer
        // match "a".
        if (level == "#") return true;
        // Equality is not the end: for the topic "a/" t reaches 2, its size, and an empty last
        // level is still to be compared.
        if (t > topic.size()) return false;  // the topic ran out of levels
        size_t t_end = topic.find('/', t);
        if (t_end == topic.npos) t_end = topic.size();
        if (level != "+" && level != topic.substr(t, t_end - t)) return false;
        if (f_end == filter.npos) return t_end == topic.size();
        f = f_end + 1;
        t = t_end + 1;
    }
}

}  // namespace mqtt

int MQTTClient_topicMatches(const char* filter, const char* topic)
{
    if (!filter || !topic)
        return MQTT_ERR_NULL;
    std::string_view whole(filter);
    std::string_view matched = mqtt::unshared_filter(whole);
    // An empty result covers both an empty filter and a malformed shared one. The matcher relies
    // on valid input, so both checks come before it.
    if (matched.empty() || !mqtt::valid_topic_filter(whole) || !mqtt::valid_topic_filter(matched))
        return MQTT_ERR_BAD_FILTER;
    std::string_view name(topic, std::strlen(topic));
    if (!mqtt::valid_topic_name(name))
        return MQTT_ERR_BAD_TOPIC;
    return mqtt::topic_matches(matched, name) ? 1 : 0;
}
