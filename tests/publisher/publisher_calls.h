// The calls that mqfeed makes of the test double, as its log shows them.
#pragma once

#include "mqtt_double.h"

#include <string>
#include <vector>

namespace publisher_calls {

using Calls = std::vector<std::string>;

inline std::string connect_call(const std::string& user = "null", const std::string& password = "null", int clean = 1,
                                int timeout = 30)
{
    return "connect MQTC/5 keepalive=10 clean=" + std::to_string(clean) + " inflight=0 will=null user=" + user +
           " password=" + password +
           " timeout=" + std::to_string(timeout) + " retry=20 uris=0 proto=0 binpass=0"
           " tls=MQTS/0 trust=null keys=null key=null keypass=null ciphers=null verify=1";
}

// The length counts the raw payload bytes, before escaping: "x\ny" gives len=3 however the newline
// is printed.
inline std::string publish_call(const std::string& payload, int qos = 0, int retained = 0,
                                const std::string& topic = "t")
{
    return "publish topic=" + topic + " len=" + std::to_string(payload.size()) + " payload=" + mqtt_double::escape(payload) +
           " qos=" + std::to_string(qos) + " retained=" + std::to_string(retained) + " token=null";
}

// The clean connect that drops a kept session at the stop, given a second.
inline const std::string drop = connect_call("null", "null", 1, 1);
inline const std::string check_topic = "checkTopic t";
inline const std::string create_default = "create uri=localhost:1883 clientid=publisher persistence=1 context=null";
inline const std::string set_callbacks = "setCallbacks context=null lost=null arrived->1 complete=null";
inline const std::string drain = "drain timeout=10000";
inline const std::string disconnect = "disconnect timeout=0";
// The disconnect of a session that the clean connect drops next.
inline const std::string end_session = "endSession timeout=0";
inline const std::string destroy = "destroy";

// Printed before any input is handled, so expected outputs begin with it and add what follows.
inline const std::string start_lines = "Using topic t\nConnecting\nConnected\n";

} // namespace publisher_calls
