#include "publisher_options.h"

#include "mqtt_client.h"
#include "qos_value.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

PublisherOptions publisher_options = {
    "publisher", // clientid
    "\n",        // delimiter
    100,         // maxdatalen
    0,           // qos
    0,           // retained
    nullptr,     // username
    nullptr,     // password
    "localhost", // host
    "1883",      // port
    0,           // verbose
    REACH_OPTIONS_INIT,
};

void print_publisher_usage()
{
    std::printf("MQTT mqfeed\n");
    std::printf("Usage: mqfeed topicname <options>, where options are:\n");
    std::printf("  --host <hostname> (default is localhost)\n");
    std::printf("  --port <port> (default is 1883)\n");
    std::printf("  --qos <qos> (default is 0)\n");
    std::printf("  --retained (default is off)\n");
    std::printf("  --delimiter <delim> (default is \\n)\n");
    std::printf("  --clientid <clientid> (default is hostname+timestamp)\n");
    std::printf("  --maxdatalen 100\n");
    std::printf("  --username none\n");
    std::printf("  --password none\n");
    std::exit(1);
}

namespace {

void set_qos(const char* value)
{
    const int qos = parse_qos(value);
    if (qos < 0)
        print_publisher_usage();
    publisher_options.qos = qos;
}

// Leading digits, no error for other text; a number past the 32-bit range
// is bad usage rather than a wrapped buffer size.
void set_maxdatalen(const char* value)
{
    long long bytes = std::strtoll(value, nullptr, 10);
    if (bytes > INT_MAX || bytes < INT_MIN)
        print_publisher_usage();
    publisher_options.maxdatalen = static_cast<int>(bytes);
}

struct Option {
    const char* name;
    void (*apply)(const char* value); // null: a flag, taking no value
    int* flag;
};

// Tested in this order.
const Option options[] = {
    {"--retained", nullptr, &publisher_options.retained},
    {"--verbose", nullptr, &publisher_options.verbose},
    {"--qos", set_qos, nullptr},
    {"--host", [](const char* v) { publisher_options.host = v; }, nullptr},
    {"--port", [](const char* v) { publisher_options.port = v; }, nullptr},
    {"--clientid", [](const char* v) { publisher_options.clientid = v; }, nullptr},
    {"--username", [](const char* v) { publisher_options.username = v; }, nullptr},
    {"--password", [](const char* v) { publisher_options.password = v; }, nullptr},
    {"--maxdatalen", set_maxdatalen, nullptr},
    {"--delimiter", [](const char* v) { publisher_options.delimiter = v; }, nullptr},
};

const Option* find_option(const char* arg)
{
    for (const Option& option : options) {
        if (std::strcmp(arg, option.name) == 0)
            return &option;
    }
    return nullptr;
}

} // namespace

void parse_publisher_options(int argc, char** argv)
{
    PublisherOptions& o = publisher_options;
    for (int pos = 2; pos < argc; ++pos) {
        const Option* option = find_option(argv[pos]);
        if (option == nullptr) {
            take_reach_option(argc, argv, pos, o.reach, o.password, print_publisher_usage);
            continue; // or unrecognised: skipped by itself
        }
        if (option->apply == nullptr) {
            *option->flag = 1;
            continue;
        }
        if (++pos >= argc)
            print_publisher_usage();
        option->apply(argv[pos]);
    }
    // The chunk buffer needs room for one byte, and no chunk may be larger
    // than one message can carry.
    const int maxdatalen = o.maxdatalen;
    if (maxdatalen < 1 || maxdatalen > MQTTClient_maxPayload(argv[1], o.qos))
        print_publisher_usage();
    check_reach_options(o.reach, o.host, print_publisher_usage);
}
