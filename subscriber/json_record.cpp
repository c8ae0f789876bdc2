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
    const auto whole = floor<seconds>(since_epoch);
    const std::time_t secs = static_cast<std::time_t>(whole.count());
    std::tm utc = {};
    gmtime_r(&secs, &utc);
    char text[64];
    const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + n, sizeof text - n, ".%06lldZ", static_cast<long long>((since_epoch - whole).count()));
    return text;
}

} // namespace

std::string json_record(const char* topic, const ReceivedMessage& message,
                        std::chrono::system_clock::time_point arrival)
{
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
    // The library hands over topics that are UTF-8 and the payload has been
    // checked, so nothing is replaced; the handler only keeps dump from
    // throwing.
    return record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}
