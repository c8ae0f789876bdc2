/*
 * Checks how the command line becomes the subscriber's options, in two table-driven suites. The
 * parse cases call parse_subscriber_options in the test process and compare the global
 * subscriber_options with a copy of the defaults to which the row's change was applied. The usage
 * cases run the whole program on bad arguments and expect status 1, the usage text and no library
 * call. Both suites work on that global, so each test first sets it back to the defaults.
 */
#include "mqtt_double.h"
#include "program_runner.h"
#include "subscriber_main.h"
#include "subscriber_options.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

// Copied during static initialization, before a test has parsed anything into the global. It
// serves both to restore the global and as the base of the expected record.
const SubscriberOptions defaults = subscriber_options;

// Takes the five values that earlier options can change; the other lines are fixed. The delimiter
// line shows a backslash and an n, not a line feed.
std::string usage(const std::string& host, const std::string& port, int qos, const std::string& clientid,
                  int keepalive)
{
    return "MQTT mqtap\n"
           "Usage: mqtap topicname <options>, where options are:\n"
           "  --host <hostname> (default is " + host + ")\n"
           "  --port <port> (default is " + port + ")\n"
           "  --qos <qos> (default is " + std::to_string(qos) + ")\n"
           "  --delimiter <delim> (default is \\n)\n"
           "  --clientid <clientid> (default is " + clientid + ")\n"
           "  --username none\n"
           "  --password none\n"
           "  --showtopics <on or off> (default is on if the topic has a wildcard, else off)\n"
           "  --keepalive <seconds> (default is " + std::to_string(keepalive) + " seconds)\n";
}

// Must stay above usage_cases, which is built from it: objects at namespace scope in one file are
// initialized from top to bottom.
const std::string built_in_usage = usage("localhost", "1883", 2, "mqtap", 10);

// Keeps a null pointer apart from an empty string, (null) against a pair of quotes. The will cases
// depend on it: a payload not given is null, one given as "" is empty.
std::string text(const char* s)
{
    return s == nullptr ? "(null)" : "\"" + mqtt_double::escape(s) + "\"";
}

// The order is kept, so swapped properties count as a difference. With a count of 0 the pointer is
// not read and may be null.
std::string properties(const SessionOptions& s)
{
    std::string all;
    for (int i = 0; i < s.property_count; ++i)
        all += " property=" + text(s.properties[i].name) + ":" + text(s.properties[i].value);
    return all;
}

std::string list(int count, const char* const* items)
{
    std::string all;
    for (int i = 0; i < count; ++i)
        all += " " + text(items[i]);
    return all;
}

// Turns a record into text so that strings compare by content; the fields are char pointers, and
// comparing those would compare addresses. A mismatch then shows the field's name beside its
// value. The comparison sees what is printed here and nothing else, so a new option has to be
// added to take part in it.
std::string describe(const SubscriberOptions& o)
{
    return "clientid=" + text(o.clientid) + " nodelimiter=" + std::to_string(o.nodelimiter) +
           " delimiter=" + text(o.delimiter) + " qos=" + std::to_string(o.qos) + " username=" + text(o.username) +
           " password=" + text(o.password) + " host=" + text(o.host) + " port=" + text(o.port) +
           " showtopics=" + std::to_string(o.showtopics) + " keepalive=" + std::to_string(o.keepalive) +
           " count=" + std::to_string(o.count) + " timeout=" + std::to_string(o.timeout) +
           " json=" + std::to_string(o.json) + " noretained=" + std::to_string(o.noretained) +
           " quiet=" + std::to_string(o.quiet) +
           " retry=" + std::to_string(o.session.retry) + " protocol=" + std::to_string(o.session.protocol) +
           properties(o.session) + " will=" + text(o.will.topic) + ":" + text(o.will.payload) + ":" +
           std::to_string(o.will.qos) + ":" + std::to_string(o.will.retained) + ":" + std::to_string(o.will.delay) +
           " filters=" + list(o.filter_count, o.filters) + " excludes=" + list(o.exclude_count, o.excludes) + " durable=" + std::to_string(o.durable) +
           " expiry=" + std::to_string(o.session.session_expiry) + " subscribeonly=" + std::to_string(o.subscribe_only) +
           " sync=" + std::to_string(o.sync);
}

// The expectation is a change to the defaults, so a row names just the fields its options touch,
// while the other printed fields are checked to be unchanged.
struct ParseCase {
    const char* name;
    int showtopics_before; // as the wildcard test left it
    std::vector<std::string> args;
    std::function<void(SubscriberOptions&)> change; // from the defaults
};

void PrintTo(const ParseCase& c, std::ostream* os)
{
    *os << c.name;
}

class SubscriberParse : public testing::TestWithParam<ParseCase> {};

TEST_P(SubscriberParse, FillsTheRecord)
{
    const ParseCase& c = GetParam();
    // Has to live until describe has run, because the record's char pointers may lead into these
    // arguments.
    ArgumentList arguments(c.args);

    subscriber_options = defaults;
    // The parser is called directly here, without the step that looks for a wildcard in the topic,
    // so the row supplies that step's result. The same value goes into expected, where change may
    // still overrule it.
    subscriber_options.showtopics = c.showtopics_before;
    parse_subscriber_options(arguments.argc(), arguments.argv());
    SubscriberOptions expected = defaults;
    expected.showtopics = c.showtopics_before;
    c.change(expected);
    EXPECT_EQ(describe(subscriber_options), describe(expected));
}

// The first argument is the topic even if it looks like an option, so {"--qos", "1"} leaves the
// QoS alone. Later on an unknown word is skipped by itself: "--qos=1" is passed over and "--port"
// still takes "p". A keep-alive is read as far as its digits go, so "abc" gives 0 and " 12abc"
// gives 12. -4294967286 is -2^32 + 10 and would wrap to 10, but must come out as INT_MIN.
const ParseCase parse_cases[] = {
    {"TopicOnly", 0, {"t"}, [](SubscriberOptions&) {}},
    {"TopicLooksLikeAnOption", 0, {"--qos", "1"}, [](SubscriberOptions&) {}},
    {"Qos0", 0, {"t", "--qos", "0"}, [](SubscriberOptions& o) { o.qos = 0; }},
    {"BareDelimiterAtTheEnd", 0, {"t", "--delimiter"}, [](SubscriberOptions& o) { o.nodelimiter = 1; }},
    {"DelimiterElsewhereTakesAValue", 0, {"t", "--delimiter", "--qos", "1"},
     [](SubscriberOptions& o) { o.delimiter = "--qos"; }},
    {"DelimiterThenBareDelimiter", 0, {"t", "--delimiter", "<>", "--delimiter"},
     [](SubscriberOptions& o) { o.delimiter = "<>"; o.nodelimiter = 1; }},
    {"ShowtopicsOnForPlainTopic", 0, {"t", "--showtopics", "on"}, [](SubscriberOptions& o) { o.showtopics = 1; }},
    {"ShowtopicsOffForWildcard", 1, {"a/#", "--showtopics", "off"},
     [](SubscriberOptions& o) { o.showtopics = 0; }},
    {"KeepaliveNotANumber", 0, {"t", "--keepalive", "abc"}, [](SubscriberOptions& o) { o.keepalive = 0; }},
    {"KeepaliveNegative", 0, {"t", "--keepalive", "-3"}, [](SubscriberOptions& o) { o.keepalive = -3; }},
    {"KeepaliveTrailingText", 0, {"t", "--keepalive", " 12abc"}, [](SubscriberOptions& o) { o.keepalive = 12; }},
    // Beyond 32 bits the value saturates: it must stay out of 0..65535.
    {"KeepalivePast32Bits", 0, {"t", "--keepalive", "4294967306"},
     [](SubscriberOptions& o) { o.keepalive = INT_MAX; }},
    {"KeepaliveBelow32Bits", 0, {"t", "--keepalive", "-4294967286"},
     [](SubscriberOptions& o) { o.keepalive = INT_MIN; }},
    {"KeepalivePast64Bits", 0, {"t", "--keepalive", "99999999999999999999999"},
     [](SubscriberOptions& o) { o.keepalive = INT_MAX; }},
    {"PublisherOptionsSkipped", 0, {"t", "--retained", "--verbose", "--maxdatalen"}, [](SubscriberOptions&) {}},
    {"UnknownFormsSkippedValueExaminedAlone", 0, {"t", "--qos=1", "--QOS", "-q", "--port", "p"},
     [](SubscriberOptions& o) { o.port = "p"; }},
    {"LastOneWins", 0, {"t", "--clientid", "a", "--clientid", "b"}, [](SubscriberOptions& o) { o.clientid = "b"; }},
    {"CountAndTimeout", 0, {"t", "--count", "1000", "--timeout", "2147483647"},
     [](SubscriberOptions& o) { o.count = 1000; o.timeout = 2147483647; }},
    {"JsonAndNoRetainedAreFlags", 0, {"t", "--json", "--no-retained", "--qos", "1"},
     [](SubscriberOptions& o) { o.json = 1; o.noretained = 1; o.qos = 1; }},
    {"FlagLastDoesNotEndTheParseBadly", 0, {"t", "--json"}, [](SubscriberOptions& o) { o.json = 1; }},
    {"QuietIsAFlag", 0, {"t", "--quiet", "1"}, [](SubscriberOptions& o) { o.quiet = 1; }},
    {"DurableSession", 0,
     {"t", "--durable", "--clientid", "d", "--qos", "1", "--protocol", "5", "--session-expiry", "4294967295",
      "--subscribe-only"},
     [](SubscriberOptions& o) {
         o.clientid = "d";
         o.qos = 1;
         // Accepted because a client id and QoS 1 are given as well; the usage cases show it
         // refused without the id or at QoS 0.
         o.durable = 1;
         o.subscribe_only = 1;
         o.session.protocol = 5;
         // 2^32 - 1, the largest value of 32 bits, which in MQTT 5 stands for a session that does
         // not expire. It does not fit an int, hence the long.
         o.session.session_expiry = 4294967295L;
     }},
    {"HelpAfterTheTopicIsSkipped", 0, {"t", "--help", "--version"}, [](SubscriberOptions&) {}},
    {"RetryProtocolAndProperties", 0,
     {"t", "--retry", "0", "--retry", "5", "--protocol", "5", "--property", "k=v", "--property", "k=w"},
     [](SubscriberOptions& o) {
         // Static because the session keeps a pointer to the array: the lambda has returned by the
         // time describe reads it, and an ordinary local would be gone. The filter lists below are
         // static for the same reason.
         static const UserProperty two[] = {{"k", "v"}, {"k", "w"}};
         // The second --retry replaces the 0, while the second --property is added after the first
         // although both are named k.
         o.session = {5, 5, 2, two, 0, 0};
     }},
    {"LastWill", 0, {"t", "--will-retain", "--will-qos", "1", "--will-topic", "w/t", "--will-payload", ""},
     [](SubscriberOptions& o) { o.will = {"w/t", "", 1, 1, -1, 3}; }},
    {"LastWillDelayUnder5", 0, {"t", "--protocol", "5", "--will-topic", "w", "--will-delay", "0"},
     [](SubscriberOptions& o) {
         // The delay of 0 was asked for and differs from the -1 that LastWill expects when no
         // --will-delay is given.
         o.will = {"w", nullptr, 0, 0, 0, 1};
         o.session.protocol = 5;
     }},
    // Several filters show the topics, unless --showtopics says otherwise
    // wherever it stands.
    {"FiltersShowTopics", 0, {"t", "--filter", "a/+", "--exclude", "a/b", "--filter", "c", "--exclude", "#"},
     [](SubscriberOptions& o) {
         // The interleaved options collect into two lists, each in the order given. The topic "t"
         // is not part of filters, so the count is 2.
         static const char* const filters[] = {"a/+", "c"};
         static const char* const excludes[] = {"a/b", "#"};
         o.filter_count = 2;
         o.filters = filters;
         o.exclude_count = 2;
         o.excludes = excludes;
         o.showtopics = 1;
     }},
    {"FiltersWithShowtopicsOffFirst", 1, {"t", "--showtopics", "off", "--filter", "a"},
     [](SubscriberOptions& o) {
         static const char* const filters[] = {"a"};
         o.filter_count = 1;
         o.filters = filters;
         // The row starts from 1 and has a --filter after the "off", so both would show the
         // topics; the explicit option still wins.
         o.showtopics = 0;
     }},
    {"ExcludeAloneLeavesTopicsAsTheyWere", 0, {"t", "--exclude", "t"},
     [](SubscriberOptions& o) {
         static const char* const excludes[] = {"t"};
         o.exclude_count = 1;
         o.excludes = excludes;
     }},
    {"Everything", 0,
     {"t", "--qos", "1", "--host", "h", "--port", "p", "--clientid", "c", "--username", "u", "--password", "pw",
      "--delimiter", "", "--showtopics", "on", "--keepalive", "30"},
     [](SubscriberOptions& o) { o = {"c", 0, "", 1, "u", "pw", "h", "p", 1, 30, 0, 0, 0, 0, 0, REACH_OPTIONS_INIT, SESSION_OPTIONS_INIT,
                                     WILL_SETTINGS_INIT, 0, nullptr, 0, nullptr, 0, 0, 0}; }},
};

// Each row is a test of its own, such as Table/SubscriberParse.FillsTheRecord/Qos0, and can be
// picked with --gtest_filter.
INSTANTIATE_TEST_SUITE_P(Table, SubscriberParse, testing::ValuesIn(parse_cases),
                         [](const auto& info) { return std::string(info.param.name); });

struct UsageCase {
    const char* name;
    // Limits are tried one step past the last accepted value: a count of 2147483648 here against
    // the time-out of 2147483647 in the parse cases, and an expiry of 4294967296 against
    // 4294967295.
    std::vector<std::string> args;
    std::string out;
};

void PrintTo(const UsageCase& c, std::ostream* os)
{
    *os << c.name;
}

class SubscriberUsage : public testing::TestWithParam<UsageCase> {};

// The usage shows what earlier options set; bad usage ends the process
// before the library is touched.
TEST_P(SubscriberUsage, PrintsUsageWithCurrentValuesAndExits1)
{
    mqtt_double::reset();
    subscriber_options = defaults;  // the parse cases leave their values behind
    // The program runs in a forked child, which inherits the defaults set above. Its exit on bad
    // usage ends the child and not the test.
    const ProgramRun run = run_program(subscriber_main, GetParam().args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, GetParam().out);
    EXPECT_TRUE(run.calls.empty());
}

// Options are handled from left to right and the first bad one ends the run, so the usage shows
// what was set up to there: in PortThenBadQos the port is already 8883, while the refused 5 leaves
// the QoS at 2. Rules between options are judged after the values are stored, which is why
// DurableAtQos0 shows QoS 0 and client id c, and they put a line with the reason before the usage.
// The "topic is" line of a wildcard comes before the parse.
const UsageCase usage_cases[] = {
    {"NoTopic", {}, built_in_usage},
    {"PortThenBadQos", {"t", "--port", "8883", "--qos", "5"}, usage("localhost", "8883", 2, "mqtap", 10)},
    {"Qos1ThenBareKeepalive", {"t", "--qos", "1", "--keepalive"}, usage("localhost", "1883", 1, "mqtap", 10)},
    {"ValuesSoFarThenBareHost", {"t", "--host", "h", "--clientid", "c", "--keepalive", "7", "--host"},
     usage("h", "1883", 2, "c", 7)},
    {"WildcardThenBadQos", {"a/+/b", "--qos", "3"}, "topic is a/+/b\n" + built_in_usage},
    {"QosEmpty", {"t", "--qos", ""}, built_in_usage},
    {"ShowtopicsLast", {"t", "--showtopics"}, built_in_usage},
    {"ShowtopicsOn", {"t", "--showtopics", "On"}, built_in_usage},
    {"ShowtopicsYes", {"t", "--showtopics", "yes"}, built_in_usage},
    {"Showtopics1", {"t", "--showtopics", "1"}, built_in_usage},
    {"ShowtopicsEmpty", {"t", "--showtopics", ""}, built_in_usage},
    {"PortLast", {"t", "--port"}, built_in_usage},
    {"ClientidLast", {"t", "--clientid"}, built_in_usage},
    {"UsernameLast", {"t", "--username"}, built_in_usage},
    {"PasswordLast", {"t", "--password"}, built_in_usage},
    // A count or time-out that would stop at once, never, or not as written.
    {"CountLast", {"t", "--count"}, built_in_usage},
    {"CountZero", {"t", "--count", "0"}, built_in_usage},
    {"CountNegative", {"t", "--count", "-1"}, built_in_usage},
    {"CountTrailingText", {"t", "--count", "10x"}, built_in_usage},
    {"CountPast32Bits", {"t", "--count", "2147483648"}, built_in_usage},
    {"TimeoutEmpty", {"t", "--timeout", ""}, built_in_usage},
    {"TimeoutFraction", {"t", "--timeout", "1.5"}, built_in_usage},
    {"PropertyWithoutProtocol5", {"t", "--property", "k=v"},
     "--property needs --protocol 5: MQTT 3.1.1 has no such thing\n" + built_in_usage},
    {"PropertyUnder31", {"t", "--protocol", "3.1", "--property", "k=v"},
     "--property needs --protocol 5: MQTT 3.1 has no such thing\n" + built_in_usage},
    {"ProtocolUnknown", {"t", "--protocol", "3.2"}, built_in_usage},
    {"WillQosBad", {"t", "--will-topic", "w", "--will-qos", "-1"}, built_in_usage},
    {"WillDelayWithoutProtocol5", {"t", "--will-topic", "w", "--will-delay", "5"},
     "--will-delay needs --protocol 5: MQTT 3.1.1 has no such thing\n" + built_in_usage},
    {"WillPayloadWithoutTopic", {"t", "--will-payload", "x"},
     "--will-payload, --will-qos, --will-retain and --will-delay need --will-topic\n" + built_in_usage},
    {"ExcludeMalformed", {"t", "--exclude", "a/#/b"}, built_in_usage},
    {"ExcludeEmpty", {"t", "--exclude", ""}, built_in_usage},
    {"FilterLast", {"t", "--filter"}, built_in_usage},
    {"QosThenBadTimeoutShowsTheQos", {"t", "--qos", "1", "--timeout", "0"}, usage("localhost", "1883", 1, "mqtap", 10)},
    // A durable session needs an identifier of the user's and a QoS that the server queues.
    {"DurableWithoutClientid", {"t", "--durable"},
     "--durable needs --clientid: the server keeps the session under that identifier\n" + built_in_usage},
    {"DurableAtQos0", {"t", "--durable", "--clientid", "c", "--qos", "0"},
     "--durable needs --qos 1 or 2: a server keeps no QoS 0 message for an absent client\n" +
         usage("localhost", "1883", 0, "c", 10)},
    {"SessionExpiryWithoutDurable", {"t", "--session-expiry", "60", "--protocol", "5"},
     "--session-expiry needs --durable\n" + built_in_usage},
    {"SessionExpiryWithoutProtocol5", {"t", "--durable", "--clientid", "c", "--session-expiry", "60"},
     "--session-expiry needs --protocol 5: MQTT 3.1.1 has no such thing\n" + usage("localhost", "1883", 2, "c", 10)},
    {"SessionExpiryZero", {"t", "--session-expiry", "0"}, built_in_usage},
    {"SessionExpiryPast32Bits", {"t", "--session-expiry", "4294967296"}, built_in_usage},
    {"SubscribeOnlyWithoutDurable", {"t", "--subscribe-only"}, "--subscribe-only needs --durable\n" + built_in_usage},
};

INSTANTIATE_TEST_SUITE_P(Table, SubscriberUsage, testing::ValuesIn(usage_cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
