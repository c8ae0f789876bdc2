/*
 * Builds one line of JSON from a received message. The topic and flags come first, then the
 * payload as text or base64 depending on its bytes, then the arrival time and, when there are any,
 * the MQTT 5 properties. Keys keep the order they are added in. Line feeds inside strings are
 * escaped by dump, so the one appended at the end is the only one in the record.
 */
#include "json_record.h"

#include "base64.h"
#include "utf8.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <ctime>

namespace {

std::string rfc3339_utc(std::chrono::system_clock::time_point t)
{
    using namespace std::chrono;
    const auto since_epoch = duration_cast<microseconds>(t.time_since_epoch());
    // Rounds down, not toward zero, so the fraction printed below is never negative: -0.25 s gives
    // whole -1 and 750000 microseconds, written as 23:59:59.750000Z.
    const auto whole = floor<seconds>(since_epoch);
    const std::time_t secs = static_cast<std::time_t>(whole.count());
    std::tm utc = {};
    gmtime_r(&secs, &utc);
    char text[64];
    const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + n, sizeof text - n, ".%06lldZ", static_cast<long long>((since_epoch - whole).count()));
    return text;
}

// Under MQTT 5, the message's properties that came with it; null when none.
nlohmann::ordered_json properties_of(const ReceivedMessage& m)
{
    nlohmann::ordered_json props = nlohmann::ordered_json::object();
    if (m.version < 1)
        return nullptr;
    // A negative number or a null pointer means the property did not come; a 0 here is a real
    // value and is written.
    if (m.payload_format >= 0)
        props["payload_format"] = m.payload_format;
    if (m.message_expiry >= 0)
        props["message_expiry"] = m.message_expiry;
    if (m.content_type != nullptr)
        props["content_type"] = m.content_type;
    if (m.response_topic != nullptr)
        props["response_topic"] = m.response_topic;
    if (m.correlation_len >= 0)
        props["correlation_data_base64"] =
            base64_encode(static_cast<const char*>(m.correlation_data), static_cast<size_t>(m.correlation_len));
    if (m.subscription_id > 0)
        props["subscription_id"] = m.subscription_id;
    if (m.user_property_count > 0) {
        // Pairs, in their order: a name may come more than once.
        nlohmann::ordered_json users = nlohmann::ordered_json::array();
        // As users is an array, each pair becomes an inner array such as ["site","north"]; as
        // object keys, a repeated name could not appear twice.
        for (int i = 0; i < m.user_property_count; ++i)
            users.push_back({m.user_properties[i].name, m.user_properties[i].value});
        props["user_properties"] = users;
    }
    if (props.empty())
        return nullptr;
    return props;
}

} // namespace

std::string json_record(const char* topic, const ReceivedMessage& message,
                        std::chrono::system_clock::time_point arrival)
{
    // A null payload or a length of 0 or less counts as empty, so a negative length never becomes
    // a huge size_t.
    const size_t length = message.payload != nullptr && message.payload_len > 0
                              ? static_cast<size_t>(message.payload_len) : 0;
    const char* payload = static_cast<const char*>(message.payload);
    nlohmann::ordered_json record = {
        {"topic", topic != nullptr ? topic : ""},
        {"qos", message.qos},
        {"retained", message.retained != 0},
    };
    if (is_utf8(payload, length))
        record["payload"] = std::string(payload, length);
    else
        record["payload_base64"] = base64_encode(payload, length);
    record["time"] = rfc3339_utc(arrival);
    if (nlohmann::ordered_json props = properties_of(message); !props.is_null())
        record["properties"] = props;
    // The library hands over topics that are UTF-8 and the payload has been
    // checked, so nothing is replaced; the handler only keeps dump from
    // throwing.
    return record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}
