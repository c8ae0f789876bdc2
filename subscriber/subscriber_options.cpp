#include "subscriber_options.h"

#include "qos_value.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

SubscriberOptions subscriber_options = {
    "mqtap",     // clientid
    0,           // nodelimiter
    "\n",        // delimiter
    2,           // qos
    nullptr,     // username
    nullptr,     // password
    "localhost", // host
    "1883",      // port
    0,           // showtopics
    10,          // keepalive
    REACH_OPTIONS_INIT,
};

void print_subscriber_usage()
{
    const SubscriberOptions& o = subscriber_options;
    std::printf("MQTT mqtap\n");
    std::printf("Usage: mqtap topicname <options>, where options are:\n");
    std::printf("  --host <hostname> (default is %s)\n", o.host);
    std::printf("  --port <port> (default is %s)\n", o.port);
    std::printf("  --qos <qos> (default is %d)\n", o.qos);
    std::printf("  --delimiter <delim> (default is \\n)\n");
    std::printf("  --clientid <clientid> (default is %s)\n", o.clientid);
    std::printf("  --username none\n");
    std::printf("  --password none\n");
    std::printf("  --showtopics <on or off> (default is on if the topic has a wildcard, else off)\n");
    std::printf("  --keepalive <seconds> (default is %d seconds)\n", o.keepalive);
    std::exit(1);
}

namespace {

void set_qos(const char* value)
{
    const int qos = parse_qos(value);
    if (qos < 0)
        print_subscriber_usage();
    subscriber_options.qos = qos;
}

void set_showtopics(const char* value)
{
    if (std::strcmp(value, "on") == 0)
        subscriber_options.showtopics = 1;
    else if (std::strcmp(value, "off") == 0)
        subscriber_options.showtopics = 0;
    else
        print_subscriber_usage();
}

// Leading digits, no error for other text; a number past the int range
// saturates, so the library sees a keep-alive it refuses rather than a
// wrapped one it might accept.
void set_keepalive(const char* value)
{
    long long seconds = std::strtoll(value, nullptr, 10);
    if (seconds > INT_MAX)
        seconds = INT_MAX;
    else if (seconds < INT_MIN)
        seconds = INT_MIN;
    subscriber_options.keepalive = static_cast<int>(seconds);
}

struct ValueOption {
    const char* name;
    void (*apply)(const char* value);
};

// Tested in this order; every option takes the next argument whole.
const ValueOption value_options[] = {
    {"--qos", set_qos},
    {"--host", [](const char* v) { subscriber_options.host = v; }},
    {"--port", [](const char* v) { subscriber_options.port = v; }},
    {"--clientid", [](const char* v) { subscriber_options.clientid = v; }},
    {"--username", [](const char* v) { subscriber_options.username = v; }},
    {"--password", [](const char* v) { subscriber_options.password = v; }},
    {"--delimiter", [](const char* v) { subscriber_options.delimiter = v; }},
    {"--showtopics", set_showtopics},
    {"--keepalive", set_keepalive},
};

const ValueOption* find_option(const char* arg)
{
    for (const ValueOption& option : value_options) {
        if (std::strcmp(arg, option.name) == 0)
            return &option;
    }
    return nullptr;
}

} // namespace

void parse_subscriber_options(int argc, char** argv)
{
    SubscriberOptions& o = subscriber_options;
    for (int pos = 2; pos < argc; ++pos) {
        const ValueOption* option = find_option(argv[pos]);
        if (option == nullptr) {
            take_reach_option(argc, argv, pos, o.reach, o.password, print_subscriber_usage);
            continue; // or unrecognised: skipped by itself
        }
        if (++pos >= argc) {
            // A bare --delimiter at the very end is how the delimiter is turned off.
            if (std::strcmp(option->name, "--delimiter") == 0) {
                o.nodelimiter = 1;
                break;
            }
            print_subscriber_usage();
        }
        option->apply(argv[pos]);
    }
    check_reach_options(o.reach, o.host, print_subscriber_usage);
}
