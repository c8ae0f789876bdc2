/*
 * Turns mqfeed's command line into the one global options record that the publishing code reads. A
 * single table pairs each option with a small setter, and both the help text and the parser work
 * from it. Parsing runs in two stages: the walk over the arguments stores values one by one, and
 * checks that involve several options follow, since options may come in any order. Bad usage ends
 * the process with status 1 on the spot, so no caller handles a parse error. The defaults stand in
 * the record before parsing, and an option not given leaves its default in place.
 */
#include "publisher_options.h"

#include "mqtt_client.h"
#include "option_table.h"
#include "positive_value.h"
#include "qos_value.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// The initialisers are matched to the fields by position, so they must keep the order of the
// struct: two neighbours of one type, such as username and password, could be swapped without a
// compile error.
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
    0,           // whole
    0,           // json
    REACH_OPTIONS_INIT,
    SESSION_OPTIONS_INIT,
    0,           // maxinflight
    -1,          // expiry
    nullptr,     // contenttype
    publisher_keepalive_seconds, // keepalive
    WILL_SETTINGS_INIT,
    0,           // rate
    nullptr,     // spool
    publisher_spool_max, // spoolmax
};

// Does not return, and the setters below count on it: they store their value right after the check
// with no else branch.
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
    // A negative result marks text that is no QoS; it must not reach the record, whose qos later
    // bounds the message size.
    const int qos = parse_qos(value);
    if (qos < 0)
        print_publisher_usage();
    publisher_options.qos = qos;
}

// Leading digits, no error for other text; a number past the 32-bit range
// is bad usage rather than a wrapped buffer size.
void set_maxdatalen(const char* value)
{
    // A number too long even for 64 bits comes back from strtoll as its largest or smallest value,
    // so the range test catches it too. Text without digits gives 0, which the parser refuses
    // after the walk.
    long long bytes = std::strtoll(value, nullptr, 10);
    if (bytes > INT_MAX || bytes < INT_MIN)
        print_publisher_usage();
    publisher_options.maxdatalen = static_cast<int>(bytes);
}

void set_max_inflight(const char* value)
{
    const int most = parse_positive(value);
    // MQTT packet identifiers are 16 bits and not 0, so no more than 65535 messages can be in
    // flight. 0 is refused because in the record it stands for the library's own window.
    if (most < 1 || most > 65535)
        print_publisher_usage();
    publisher_options.maxinflight = most;
}

void set_rate(const char* value)
{
    const int per_second = parse_positive(value);
    // 0 means no limit in the record, so it cannot be asked for as a rate.
    if (per_second < 1)
        print_publisher_usage();
    publisher_options.rate = per_second;
}

// Bytes, or with a suffix K, M or G (powers of 1024): 1 byte to 1 TiB.
void set_spool_max(const char* value)
{
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so a value left from an
    // earlier call would look like a failure here.
    errno = 0;
    long long n = std::strtoll(value, &end, 10);
    int shift = 0;
    // Entered only for exactly one character after the digits. Without the test for the end of the
    // text, strchr would find the terminator of its own string and take it for a suffix. "2KB"
    // skips this block, and the K still under end then fails the check below.
    if (end != value && *end != '\0' && end[1] == '\0') {
        const char* suffix = std::strchr("KMG", *end);
        shift = suffix ? 10 * int(suffix - "KMG" + 1) : -1;
        ++end;
    }
    // The bound is scaled down by the shift before n is shifted, so the shift that follows cannot
    // overflow: with a shift of 30, n may be at most 1 << 10 = 1024, and 1024 << 30 is exactly 1
    // TiB. A shift of -1 marks an unknown suffix and is tested before it is used.
    if (errno != 0 || end == value || *end != '\0' || shift < 0 || n < 1 || n > (1LL << (40 - shift)))
        print_publisher_usage();
    publisher_options.spoolmax = n << shift;
}

void set_expiry(const char* value)
{
    const int seconds = parse_positive(value);
    // Values start at 1, which leaves the default of -1 to mean that no expiry was given; the
    // protocol check after parsing relies on that.
    if (seconds < 1)
        print_publisher_usage();
    publisher_options.expiry = seconds;
}

// 0 would turn keep-alive off, and with it the one way to notice a link
// that stopped taking our data while the input is quiet.
void set_keepalive(const char* value)
{
    const int seconds = parse_positive(value);
    // The upper bound is that of the protocol, which carries the keep-alive in two bytes.
    if (seconds < 1 || seconds > 65535)
        print_publisher_usage();
    publisher_options.keepalive = seconds;
}

// Tested in this order; each option's help line stands beside it.
const ProgramOption options[] = {
    {"--retained", nullptr, [](const char*) { publisher_options.retained = 1; },
     "publish every message with the retained flag"},
    {"--verbose", nullptr, [](const char*) { publisher_options.verbose = 1; },
     "also the server address and each message's length"},
    {"--qos", "0|1|2", set_qos, "quality of service of every message (default 0)", ValueKind::text,
     "0 1 2"},
    {"--host", "hostname", [](const char* v) { publisher_options.host = v; },
     "server host; mqtts://host for TLS (default localhost);\n"
     "or host[:port],host[:port],... to try in turn;\n"
     "unix:PATH for a Unix socket; ::1 takes --port"},
    {"--port", "port", [](const char* v) { publisher_options.port = v; }, "server port (default 1883)"},
    {"--clientid", "id", [](const char* v) { publisher_options.clientid = v; },
     "client identifier (default publisher)"},
    {"--username", "name", [](const char* v) { publisher_options.username = v; }, "user name (default none)"},
    {"--password", "password", [](const char* v) { publisher_options.password = v; },
     "password (default none)"},
    {"--maxdatalen", "bytes", set_maxdatalen, "longest message (default 100)"},
    {"--delimiter", "delim", [](const char* v) { publisher_options.delimiter = v; },
     "ends a message (default \\n; empty: each byte alone)"},
    {"--whole", nullptr, [](const char*) { publisher_options.whole = 1; },
     "all of standard input as one message"},
    {"--json", nullptr, [](const char*) { publisher_options.json = 1; },
     "each line a message in JSON, as from mqtap --json"},
    {"--max-inflight", "n", set_max_inflight, "at most n QoS 1/2 messages in flight, 1 to 65535"},
    {"--expiry", "seconds", set_expiry, "MQTT 5: each message expires after that long"},
    {"--content-type", "text", [](const char* v) { publisher_options.contenttype = v; },
     "MQTT 5: the content type of every message"},
    {"--keepalive", "seconds", set_keepalive, "keep-alive interval, 1 to 65535 (default 10)"},
    {"--rate", "n", set_rate, "at most n messages a second, evenly spaced,\n"
                              "resends after a reconnect included"},
    {"--spool", "dir", [](const char* v) { publisher_options.spool = v; },
     "keep QoS 1/2 messages in dir until acknowledged:\n"
     "reading goes on while no server takes them",
     ValueKind::directory},
    {"--spool-max", "size", set_spool_max, "what --spool may take, with K, M, G (default 1G)"},
};

// mqfeed's options and then those of reaching a server.
OptionTable all_options()
{
    // Built on the first call and reused, so help and parsing see the same list. The shared option
    // groups are given the fields of the global record that they fill.
    static const std::vector<ProgramOption> all =
        join_options({options, reach_option_table(publisher_options.reach, publisher_options.password),
                      session_option_table(publisher_options.session, print_publisher_usage),
                      will_option_table(publisher_options.will, print_publisher_usage)});
    return all;
}

// A spool keeps QoS 1/2 messages one at a time; its size needs it.
void check_spool_options()
{
    // The first case that holds is the one told. --json passes with the default QoS of 0 because a
    // line may ask for its own QoS.
    const PublisherOptions& o = publisher_options;
    const char* why = nullptr;
    if (o.spool == nullptr && o.spoolmax != publisher_spool_max)
        why = "--spool-max needs --spool";
    else if (o.spool != nullptr && o.whole)
        why = "--spool keeps messages one at a time: it cannot be used with --whole";
    else if (o.spool != nullptr && o.qos == 0 && !o.json)
        why = "--spool keeps QoS 1 and 2 messages: give --qos 1 or 2, or --json";
    if (why == nullptr)
        return;
    // Printed first, since the usage text that follows ends the process.
    std::printf("%s\n", why);
    print_publisher_usage();
}

} // namespace

ProgramHelp publisher_help()
{
    return {"mqfeed", "mqfeed publishes its standard input to an MQTT topic, one message per line", all_options()};
}

// Must run before the parser, which takes the first argument as the topic and would read --help as
// one.
void answer_publisher_help_or_version(const char* first_argument)
{
    answer_help_or_version(first_argument, publisher_help());
}

// Needs argv[1] to exist: the caller has to turn away an empty command line first.
void parse_publisher_options(int argc, char** argv)
{
    PublisherOptions& o = publisher_options;
    walk_options(argc, argv, all_options(), [](const ProgramOption& option, const char* value) {
        // An option that names a value must have got one: setters such as that of --maxdatalen
        // hand it straight to strtoll, which cannot take null. Plain switches ignore the argument.
        if (option.value != nullptr && value == nullptr)
            print_publisher_usage();
        option.apply(value);
    });
    // The chunk buffer needs room for one byte, and no chunk may be larger
    // than one message can carry.
    const int maxdatalen = o.maxdatalen;
    // Checked only after the walk, because the limit depends on the QoS and --qos may come after
    // --maxdatalen.
    if (maxdatalen < 1 || maxdatalen > MQTTClient_maxPayload(argv[1], o.qos))
        print_publisher_usage();
    if (o.whole && o.json) {
        std::printf("--whole and --json cannot be used together: --json reads one message per line\n");
        std::exit(1);
    }
    check_spool_options();
    const SessionOptions& s = o.session;
    // Whether an option was given is read from the record, as a value that differs from its
    // default: a count above 0, an expiry that is not -1, a content type that is not null. This
    // too waits for the whole walk, as --protocol may come last.
    check_protocol_option(s, s.property_count > 0, "--property", print_publisher_usage);
    check_protocol_option(s, o.expiry >= 0, "--expiry", print_publisher_usage);
    check_protocol_option(s, o.contenttype != nullptr, "--content-type", print_publisher_usage);
    check_will_options(o.will, s, print_publisher_usage, stdout);
}
