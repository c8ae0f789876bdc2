/*
 * Subscribes to the first filter and any further ones in one call, and matches topics against the
 * excluded ones; both read the global subscriber_options, so the options must be parsed before.
 */
#include "filters.h"

#include "subscriber_options.h"

#include <cstdio>
#include <vector>

namespace {

void name_refusal(const SubscribeFilter& refused)
{
    const SessionOptions& session = subscriber_options.session;
    // The records written so far go first, so that 2>&1 keeps the order.
    std::fflush(stdout);
    if (session.protocol == 5)
        std::fprintf(stderr, "mqtap: the server refused the filter %s, %s\n", refused.filter,
                     failure_code(session, refused.granted));
    else
        std::fprintf(stderr, "mqtap: the server refused the filter %s\n", refused.filter);
}

} // namespace

int subscribe_filters(ClientHandle handle, const char* first)
{
    const SubscriberOptions& o = subscriber_options;
    if (o.filter_count == 0)
        return MQTTClient_subscribe(handle, first, o.qos);
    std::vector<SubscribeFilter> filters = {{first, o.qos, 0}};
    for (int i = 0; i < o.filter_count; ++i)
        filters.push_back({o.filters[i], o.qos, 0});
    const int rc = MQTTClient_subscribeMany(handle, static_cast<int>(filters.size()), filters.data());
    // Returns before the results are read: a granted still at its initial 0 would pass for an
    // accepted filter.
    if (rc != 0)
        return rc;
    size_t refused = 0;
    int last_refusal = 0;
    for (const SubscribeFilter& f : filters) {
        // Below 0x80 the value is the QoS granted, from there on a refusal.
        if (f.granted < 0x80)
            continue;
        name_refusal(f);
        ++refused;
        last_refusal = f.granted;
    }
    // One accepted filter is enough: with 2 of 3 refused the result is 0, with 3 of 3 an error.
    if (refused < filters.size())
        return 0;
    return o.session.protocol == 5 ? last_refusal : MQTT_ERR_SUB_REFUSED;
}

bool excluded(const char* topic)
{
    const SubscriberOptions& o = subscriber_options;
    for (int i = 0; i < o.exclude_count; ++i)
        if (MQTTClient_topicMatches(o.excludes[i], topic) == 1)
            return true;
    return false;
}
