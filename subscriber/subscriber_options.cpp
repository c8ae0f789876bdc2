#include "subscriber_options.h"

#include "option_table.h"
#include "positive_value.h"
#include "qos_value.h"
#include "record_output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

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
    default_keepalive_seconds, // keepalive
    0,           // count
    0,           // timeout
    0,           // json
    0,           // noretained
    0,           // quiet
    REACH_OPTIONS_INIT,
    SESSION_OPTIONS_INIT,
    WILL_SETTINGS_INIT,
    0,           // filter_count
    nullptr,     // filters
    0,           // exclude_count
    nullptr,     // excludes
    0,           // durable
    0,           // subscribe_only
    0,           // sync
};

// Reads the live record, so the defaults shown are the built-in ones only until an option has been
// applied: after --qos 1, a later bad option prints 1 as the default QoS.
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
    // The usage call does not return, so a refused value never reaches the record.
    if (qos < 0)
        print_subscriber_usage();
    subscriber_options.qos = qos;
}

// Runs after subscriber_main has turned topics on for a wildcard filter, so an explicit off wins
// there. The match is exact: "ON" is bad usage.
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
    // strtoll itself stops at the long long limits, and the tests below narrow that to int. A
    // plain cast would typically turn 4294967306 into 10, a valid keep-alive; here it becomes
    // INT_MAX. Text without leading digits gives 0.
    long long seconds = std::strtoll(value, nullptr, 10);
    if (seconds > INT_MAX)
        seconds = INT_MAX;
    else if (seconds < INT_MIN)
        seconds = INT_MIN;
    subscriber_options.keepalive = static_cast<int>(seconds);
}

// A count or a time that is not a whole positive number would stop the
// program at once or never: bad usage.
int positive_or_usage(const char* value)
{
    const int number = parse_positive(value);
    if (number < 0)
        print_subscriber_usage();
    return number;
}

// The protocol's range: seconds from 1 to 4294967295, digits alone.
void set_session_expiry(const char* value)
{
    unsigned long long seconds = 0;
    for (const char* p = value; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9' || (seconds = seconds * 10 + unsigned(*p - '0')) > 4294967295ULL)
            print_subscriber_usage();
    }
    if (seconds == 0)
        print_subscriber_usage();
    subscriber_options.session.session_expiry = static_cast<long>(seconds);
}

// A named function, where other plain stores are lambdas, because parse_subscriber_options
// recognises the delimiter option by comparing against its address.
void set_delimiter(const char* value)
{
    subscriber_options.delimiter = value;
}

// The values of --filter and --exclude for the whole process; a record
// without any starts its list again (tests parse several command lines in
// one process).
std::vector<const char*> filter_list;
std::vector<const char*> exclude_list;

void add_to(std::vector<const char*>& list, int& count, const char* const*& field, const char* value)
{
    if (count == 0)
        list.clear();
    list.push_back(value);
    count = static_cast<int>(list.size());
    field = list.data();
}

void add_filter(const char* value)
{
    SubscriberOptions& o = subscriber_options;
    add_to(filter_list, o.filter_count, o.filters, value);
}

// A filter that could match nothing is a mistake to be told at once.
void add_exclude(const char* value)
{
    if (MQTTClient_topicMatches(value, "x") < 0)
        print_subscriber_usage();
    SubscriberOptions& o = subscriber_options;
    add_to(exclude_list, o.exclude_count, o.excludes, value);
}

// Tested in this order; each option's help line stands beside it.
const ProgramOption options[] = {
    {"--qos", "0|1|2", set_qos, "quality of service of the subscription (default 2)", ValueKind::text,
     "0 1 2"},
    {"--host", "hostname", [](const char* v) { subscriber_options.host = v; },
     "server host; mqtts://host for TLS (default localhost);\n"
     "or host[:port],host[:port],... to try in turn;\n"
     "unix:PATH for a Unix socket; ::1 takes --port"},
    {"--port", "port", [](const char* v) { subscriber_options.port = v; }, "server port (default 1883)"},
    {"--clientid", "id", [](const char* v) { subscriber_options.clientid = v; },
     "client identifier (default mqtap)"},
    {"--username", "name", [](const char* v) { subscriber_options.username = v; }, "user name (default none)"},
    {"--password", "password", [](const char* v) { subscriber_options.password = v; },
     "password (default none)"},
    {"--delimiter", "delim", set_delimiter,
     "after each payload (default \\n); bare and last: none"},
    {"--showtopics", "on|off", set_showtopics,
     "topic and a tab first (default on with a wildcard)", ValueKind::text, "on off"},
    {"--keepalive", "seconds", set_keepalive, "keep-alive interval, 0 to 65535 (default 10)"},
    {"--count", "n", [](const char* v) { subscriber_options.count = positive_or_usage(v); },
     "stop after writing n messages"},
    {"--timeout", "seconds", [](const char* v) { subscriber_options.timeout = positive_or_usage(v); },
     "stop that long after subscribing, with exit status 27"},
    {"--json", nullptr, [](const char*) { subscriber_options.json = 1; },
     "each message as a line of JSON, and nothing else"},
    {"--no-retained", nullptr, [](const char*) { subscriber_options.noretained = 1; },
     "skip messages that arrive with the retained flag"},
    {"--filter", "filter", add_filter,
     "subscribe to this filter too, in the same SUBSCRIBE;\n"
     "may be repeated; records then show their topics"},
    {"--exclude", "filter", add_exclude, "skip messages whose topic it matches; may be repeated"},
    {"--quiet", nullptr, [](const char*) { subscriber_options.quiet = 1; },
     "only the records on standard output, as --json"},
    {"--durable", nullptr, [](const char*) { subscriber_options.durable = 1; },
     "the server keeps the session of --clientid across runs"},
    {"--session-expiry", "seconds", set_session_expiry,
     "MQTT 5: how long it keeps it (default 4294967295)"},
    {"--subscribe-only", nullptr, [](const char*) { subscriber_options.subscribe_only = 1; },
     "--durable: subscribe, leave; the session queues"},
    {"--sync", nullptr, [](const char*) { subscriber_options.sync = 1; },
     "sync the output file to disk before the acks"},
};

// mqtap's options and then those of reaching a server.
OptionTable all_options()
{
    static const std::vector<ProgramOption> all =
        join_options({options, reach_option_table(subscriber_options.reach, subscriber_options.password),
                      session_option_table(subscriber_options.session, print_subscriber_usage),
                      will_option_table(subscriber_options.will, print_subscriber_usage)});
    return all;
}

// A line that says why, then the usage text.
[[noreturn]] void bad_usage(const char* why)
{
    std::printf("%s\n", why);
    print_subscriber_usage();
}

// What --durable needs, and what needs it.
void check_durable_options(int argc, char** argv)
{
    const SubscriberOptions& o = subscriber_options;
    const bool expiry = o.session.session_expiry > 0;
    if (o.durable && !option_given(argc, argv, all_options(), "--clientid"))
        bad_usage("--durable needs --clientid: the server keeps the session under that identifier");
    if (o.durable && o.qos == 0)
        bad_usage("--durable needs --qos 1 or 2: a server keeps no QoS 0 message for an absent client");
    if (!o.durable && expiry)
        bad_usage("--session-expiry needs --durable");
    if (!o.durable && o.subscribe_only)
        bad_usage("--subscribe-only needs --durable");
    check_protocol_option(o.session, expiry, "--session-expiry", print_subscriber_usage);
    struct stat out;
    if (o.sync && (fstat(STDOUT_FILENO, &out) != 0 || !S_ISREG(out.st_mode)))
        bad_usage("--sync needs standard output to be a file: only a file's data can be synced to its disk");
}

} // namespace

ProgramHelp subscriber_help()
{
    return {"mqtap", "mqtap writes the messages of an MQTT topic filter to standard output", all_options()};
}

void answer_subscriber_help_or_version(const char* first_argument)
{
    answer_help_or_version(first_argument, subscriber_help());
}

bool records_only_requested(int argc, char** argv)
{
    return option_given(argc, argv, all_options(), "--json") || option_given(argc, argv, all_options(), "--quiet");
}

void parse_subscriber_options(int argc, char** argv)
{
    bool showtopics_given = false;
    walk_options(argc, argv, all_options(), [&](const ProgramOption& option, const char* value) {
        showtopics_given = showtopics_given || option.apply == set_showtopics;
        if (option.value != nullptr && value == nullptr) {
            // A bare --delimiter at the very end is how the delimiter is turned off.
            if (option.apply == set_delimiter) {
                subscriber_options.nodelimiter = 1;
                return;
            }
            print_subscriber_usage();
        }
        option.apply(value);
    });
    // Records from several filters would not say which they came from.
    if (subscriber_options.filter_count > 0 && !showtopics_given)
        subscriber_options.showtopics = 1;
    const SessionOptions& s = subscriber_options.session;
    check_protocol_option(s, s.property_count > 0, "--property", print_subscriber_usage);
    check_will_options(subscriber_options.will, s, print_subscriber_usage, failure_stream());
    check_durable_options(argc, argv);
}
