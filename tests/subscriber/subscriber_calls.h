// The calls that mqtap makes of the test double, as its log shows them, and
// the deliveries its tests script.
#pragma once

#include "mqtt_double.h"

#include <initializer_list>
#include <string>
#include <vector>

namespace subscriber_calls {

using Calls = std::vector<std::string>;
using mqtt_double::Delivery;

inline std::string connect_call(int keepalive = 10, const std::string& user = "null",
                                const std::string& password = "null", int clean = 1, int timeout = 30)
{
    return "connect MQTC/5 keepalive=" + std::to_string(keepalive) + " clean=" + std::to_string(clean) +
           " inflight=0 will=null user=" + user + " password=" + password +
           " timeout=" + std::to_string(timeout) + " retry=20 uris=0 proto=0 binpass=0 tls=null";
}

// Above QoS 0 the first connect keeps the session (the library starts over
// clean when the server still held an earlier run's), which carries over
// every reconnect and is dropped at the stop.
inline const std::string resume = connect_call(10, "null", "null", 0);
// The clean connect that drops it, given a second: a silent server must not
// hold up the stop.
inline const std::string drop = connect_call(10, "null", "null", 1, 1);

inline const std::string create_default = "create uri=localhost:1883 clientid=mqtap persistence=1 context=null";
inline const std::string subscribe_t = "subscribe filter=t qos=2";
inline const std::string receive = "receive timeout=1000 topic=null message=null";
inline const std::string disconnect = "disconnect timeout=0";
// The disconnect of a session that the clean connect drops next.
inline const std::string end_session = "endSession timeout=0";
inline const std::string destroy = "destroy";
inline const Calls start = {"create uri=localhost:1883 clientid=mqtap persistence=1 context=null", "setFreshStart",
                            resume};
inline const Calls stop = {"isConnected", end_session, drop, "disconnect timeout=0", "destroy"};

inline Calls concat(std::initializer_list<Calls> parts)
{
    Calls all;
    for (const Calls& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

inline Delivery message(const std::string& topic, const std::string& payload, int result = 0)
{
    return {result, true, topic, payload};
}

inline Delivery failed_wait(int result)
{
    return {result, false, "", ""};
}

} // namespace subscriber_calls
