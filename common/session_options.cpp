#include "session_options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

SessionOptions* bound = nullptr;
void (*bound_usage)() = nullptr;

// The names and values of --property, for the whole process: the records
// point into them, and a deque never moves what it holds.
std::deque<std::string> property_text;
std::vector<UserProperty> property_list;

void set_retry(const char* value)
{
    // A whole number of seconds, 0 included: the digits alone, no sign.
    char* end = nullptr;
    const long seconds = std::strtol(value, &end, 10);
    if (*value < '0' || *value > '9' || *end != '\0' || seconds > 86400L * 365)
        bound_usage();
    bound->retry = static_cast<int>(seconds);
}

// --protocol's names and the protocol levels they stand for.
const struct {
    const char* name;
    int level;
} protocols[] = {{"5", 5}, {"3.1.1", 4}, {"3.1", 3}};

void set_protocol(const char* value)
{
    for (const auto& p : protocols)
        if (std::strcmp(value, p.name) == 0) {
            bound->protocol = p.level;
            return;
        }
    bound_usage();
}

void add_property(const char* value)
{
    const char* equals = std::strchr(value, '=');
    if (equals == nullptr || equals == value)
        bound_usage();
    // A record without properties starts the list again (tests parse
    // several command lines in one process).
    if (bound->property_count == 0) {
        property_list.clear();
        property_text.clear();
    }
    property_text.emplace_back(value, equals);
    const char* name = property_text.back().c_str();
    property_text.emplace_back(equals + 1);
    property_list.push_back({name, property_text.back().c_str()});
    bound->property_count = static_cast<int>(property_list.size());
    bound->properties = property_list.data();
}

const ProgramOption session_options[] = {
    {"--retry", "seconds", set_retry, "after a loss, keep trying that long (default 0: once)"},
    {"--protocol", "version", set_protocol, "MQTT version: 5, 3.1.1 or 3.1 (default 3.1.1)",
     ValueKind::text, "5 3.1.1 3.1"},
    {"--property", "key=value", add_property, "MQTT 5: a user property to send; may be repeated"},
};

} // namespace

OptionTable session_option_table(SessionOptions& session, void (*usage)())
{
    bound = &session;
    bound_usage = usage;
    return session_options;
}

void check_protocol_option(const SessionOptions& session, bool given, const char* option, void (*usage)())
{
    if (!given || session.protocol == 5)
        return;
    const char* version = "3.1.1";  // also the default's first try
    for (const auto& p : protocols)
        if (p.level == session.protocol)
            version = p.name;
    std::printf("%s needs --protocol 5: MQTT %s has no such thing\n", option, version);
    usage();
    std::exit(1);  // usage never returns
}

const char* failure_code(const SessionOptions& session, int rc)
{
    static char text[128];
    if (session.protocol == 5 && rc >= 0x80)
        std::snprintf(text, sizeof text, "reason code 0x%02X (%s)", rc, MQTTClient_reasonName(rc));
    else
        std::snprintf(text, sizeof text, "return code %d", rc);
    return text;
}
