/*
 * Checks how the command line becomes a PublisherOptions record and what is printed when it cannot
 * be used. Good command lines are parsed into the global publisher_options, which is then
 * compared, as text, with the defaults as changed by the case. Bad ones run through
 * publisher_main, which must print the usage text, return 1 and make no library call. The single
 * tests cover options that depend on one another, where a line with the reason comes before the
 * usage, and a will topic the library refuses, which ends the run without it.
 */
#include "mqtt_double.h"
#include "program_runner.h"
#include "publisher_main.h"
#include "publisher_options.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

// Copied before any test parses, so it holds the untouched defaults that parse cases start from
// and are compared with.
const PublisherOptions defaults = publisher_options;

// Compared as a whole, so a change to the program's usage text has to be made here too.
const char* const usage =
    "MQTT mqfeed\n"
    "Usage: mqfeed topicname <options>, where options are:\n"
    "  --host <hostname> (default is localhost)\n"
    "  --port <port> (default is 1883)\n"
    "  --qos <qos> (default is 0)\n"
    "  --retained (default is off)\n"
    "  --delimiter <delim> (default is \\n)\n"
    "  --clientid <clientid> (default is hostname+timestamp)\n"
    "  --maxdatalen 100\n"
    "  --username none\n"
    "  --password none\n";

std::string text(const char* s)
{
    // Null has no quotes, so an option that was not given differs from one given an empty value:
    // (null) against "".
    return s == nullptr ? "(null)" : "\"" + mqtt_double::escape(s) + "\"";
}

// Written in the order of the array, repeated names included, so a lost or reordered --property
// shows up as a difference.
std::string properties(const SessionOptions& s)
{
    std::string all;
    for (int i = 0; i < s.property_count; ++i)
        all += " property=" + text(s.properties[i].name) + ":" + text(s.properties[i].value);
    return all;
}

// The record holds plain char pointers, so comparing it directly would compare addresses; the text
// compares what they point to, and a failure names the field. A field that is not written here is
// not checked by the parse tests.
std::string describe(const PublisherOptions& o)
{
    return "clientid=" + text(o.clientid) + " delimiter=" + text(o.delimiter) +
           " maxdatalen=" + std::to_string(o.maxdatalen) + " qos=" + std::to_string(o.qos) +
           " retained=" + std::to_string(o.retained) + " username=" + text(o.username) +
           " password=" + text(o.password) + " host=" + text(o.host) + " port=" + text(o.port) +
           " verbose=" + std::to_string(o.verbose) + " whole=" + std::to_string(o.whole) +
           " json=" + std::to_string(o.json) + " retry=" + std::to_string(o.session.retry) +
           " protocol=" + std::to_string(o.session.protocol) + properties(o.session) +
           " maxinflight=" + std::to_string(o.maxinflight) + " expiry=" + std::to_string(o.expiry) +
           " contenttype=" + text(o.contenttype) + " keepalive=" + std::to_string(o.keepalive) +
           " will=" + text(o.will.topic) + ":" + text(o.will.payload) + ":" + std::to_string(o.will.qos) + ":" +
           std::to_string(o.will.retained) + ":" + std::to_string(o.will.delay) + " rate=" + std::to_string(o.rate) +
           " spool=" + text(o.spool) + " spoolmax=" + std::to_string(o.spoolmax);
}

struct ParseCase {
    const char* name;
    std::vector<std::string> args; // after the program's name
    // Applied to a copy of the defaults, so a case states only what its arguments change. An empty
    // function says that they must change nothing.
    std::function<void(PublisherOptions&)> change; // from the defaults
};

void PrintTo(const ParseCase& c, std::ostream* os)
{
    *os << c.name;
}

class PublisherParse : public testing::TestWithParam<ParseCase> {};

TEST_P(PublisherParse, FillsTheRecord)
{
    const ParseCase& c = GetParam();
    // Stays alive until after the comparison, as the pointers in the record may lead into these
    // arguments.
    ArgumentList arguments(c.args);

    // The record is global and still holds what the case before it parsed.
    publisher_options = defaults;
    parse_publisher_options(arguments.argc(), arguments.argv());
    PublisherOptions expected = defaults;
    c.change(expected);
    EXPECT_EQ(describe(publisher_options), describe(expected));
}

// The first argument is the topic whatever it looks like: in "--qos 1" the 1 is then skipped and
// the QoS stays 0. The largest --maxdatalen follows from the 268435455 bytes MQTT allows after the
// fixed header: 2 for the topic's length and 1 for the topic "t" leave 268435452, and at QoS 1 the
// 2 bytes of the packet id leave 268435450. A longer topic would lower both. Where an option is
// given twice, the first value is also legal, so such a case covers two values.
const ParseCase parse_cases[] = {
    {"TopicOnly", {"t"}, [](PublisherOptions&) {}},
    {"TopicLooksLikeAnOption", {"--qos", "1"}, [](PublisherOptions&) {}},
    {"Qos2", {"t", "--qos", "2"}, [](PublisherOptions& o) { o.qos = 2; }},
    {"Qos1", {"t", "--qos", "1"}, [](PublisherOptions& o) { o.qos = 1; }},
    {"UnknownAndAttachedFormsSkipped",
     {"t", "--qos=1", "--QOS", "--qo", "-q", "1", "--", "--showtopics"},
     [](PublisherOptions&) {}},
    {"FlagTakesNoValue", {"t", "--retained", "1"}, [](PublisherOptions& o) { o.retained = 1; }},
    {"Verbose", {"t", "--verbose"}, [](PublisherOptions& o) { o.verbose = 1; }},
    {"LastOneWins", {"t", "--host", "a", "--host", "b"}, [](PublisherOptions& o) { o.host = "b"; }},
    {"ValueTakenWhole", {"t", "--clientid", "--retained"}, [](PublisherOptions& o) { o.clientid = "--retained"; }},
    {"EmptyValue", {"t", "--port", ""}, [](PublisherOptions& o) { o.port = ""; }},
    {"EmptyDelimiter", {"t", "--delimiter", ""}, [](PublisherOptions& o) { o.delimiter = ""; }},
    {"DelimiterNotInterpreted", {"t", "--delimiter", "\\n"}, [](PublisherOptions& o) { o.delimiter = "\\n"; }},
    {"UsernameWithoutPassword", {"t", "--username", "u"}, [](PublisherOptions& o) { o.username = "u"; }},
    {"MaxdatalenTrailingText", {"t", "--maxdatalen", "12abc"}, [](PublisherOptions& o) { o.maxdatalen = 12; }},
    {"MaxdatalenBlankAndSign", {"t", "--maxdatalen", " +7"}, [](PublisherOptions& o) { o.maxdatalen = 7; }},
    {"MaxdatalenLargestAtQos0", {"t", "--maxdatalen", "268435452"},
     [](PublisherOptions& o) { o.maxdatalen = 268435452; }},
    {"MaxdatalenLargestAtQos1", {"t", "--qos", "1", "--maxdatalen", "268435450"},
     [](PublisherOptions& o) { o.qos = 1; o.maxdatalen = 268435450; }},
    {"Whole", {"t", "--whole"}, [](PublisherOptions& o) { o.whole = 1; }},
    {"Json", {"t", "--json", "--qos", "1"}, [](PublisherOptions& o) { o.json = 1; o.qos = 1; }},
    {"HelpAfterTheTopicIsSkipped", {"t", "--help", "--version"}, [](PublisherOptions&) {}},
    {"RetryAndProtocol31", {"t", "--retry", "30", "--protocol", "3.1"},
     [](PublisherOptions& o) { o.session.retry = 30; o.session.protocol = 3; }},
    {"MaxInflightBounds", {"t", "--max-inflight", "65535", "--max-inflight", "1"},
     [](PublisherOptions& o) { o.maxinflight = 1; }},
    {"KeepaliveHighest", {"t", "--keepalive", "65535"}, [](PublisherOptions& o) { o.keepalive = 65535; }},
    {"KeepaliveLowest", {"t", "--keepalive", "1"}, [](PublisherOptions& o) { o.keepalive = 1; }},
    // Every --property counts, in order; a value may hold '=' and be empty.
    {"Mqtt5Message",
     {"t", "--protocol", "5", "--property", "a=1", "--property", "a=x=y", "--property", "b=", "--expiry", "60",
      "--content-type", "text/plain"},
     [](PublisherOptions& o) {
         // Static because the record keeps only a pointer to the array, which is read after this
         // function has returned.
         static const UserProperty three[] = {{"a", "1"}, {"a", "x=y"}, {"b", ""}};
         // The 3 must match the length of the array, as properties() reads that many entries.
         o.session = {0, 5, 3, three, 0, 0};
         o.expiry = 60;
         o.contenttype = "text/plain";
     }},
    {"LastWill",
     {"t", "--will-topic", "w/t", "--will-payload", "gone", "--will-qos", "2", "--will-retain", "--protocol", "5",
      "--will-delay", "4294967295"},
     [](PublisherOptions& o) {
         // The delay is the largest value of 32 unsigned bits; the usage cases below refuse the
         // next one, 4294967296.
         o.will = {"w/t", "gone", 2, 1, 4294967295L, 4};
         o.session.protocol = 5;
     }},
    {"Rate", {"t", "--rate", "1", "--rate", "2147483647"}, [](PublisherOptions& o) { o.rate = 2147483647; }},
    {"LastWillTopicAlone", {"t", "--will-topic", "w"}, [](PublisherOptions& o) { o.will.topic = "w"; }},
    {"SpoolAtQos1", {"t", "--spool", "/var/spool/mqfeed", "--qos", "1"},
     [](PublisherOptions& o) { o.spool = "/var/spool/mqfeed"; o.qos = 1; }},
    {"SpoolWithJson", {"t", "--json", "--spool", "s"}, [](PublisherOptions& o) { o.json = 1; o.spool = "s"; }},
    {"SpoolMaxSuffixes", {"t", "--qos", "2", "--spool", "s", "--spool-max", "512M", "--spool-max", "1024"},
     [](PublisherOptions& o) { o.qos = 2; o.spool = "s"; o.spoolmax = 1024; }},
    {"SpoolMaxLargest", {"t", "--qos", "2", "--spool", "s", "--spool-max", "1024G"},
     [](PublisherOptions& o) { o.qos = 2; o.spool = "s"; o.spoolmax = 1LL << 40; }},
    {"Everything",
     {"t", "--host", "h", "--port", "p", "--qos", "2", "--retained", "--verbose", "--clientid", "c",
      "--username", "u", "--password", "pw", "--maxdatalen", "5", "--delimiter", "||"},
     [](PublisherOptions& o) {
         // Every field is given by position, so a change in the order of PublisherOptions has to
         // be followed here. Fields that the arguments do not touch carry their defaults, such as
         // a keepalive of 10, an expiry of -1 and a spool limit of 1LL << 30, which is 1 GiB.
         o = {"c", "||", 5, 2, 1, "u", "pw", "h", "p", 1, 0, 0, REACH_OPTIONS_INIT, SESSION_OPTIONS_INIT, 0, -1, nullptr, 10,
              WILL_SETTINGS_INIT, 0, nullptr, 1LL << 30};
     }},
};

// The case names become part of the test names, so they must be unique and hold no blanks or
// punctuation.
INSTANTIATE_TEST_SUITE_P(Table, PublisherParse, testing::ValuesIn(parse_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// There is no expected output in a case, as all of them must print the same text.
struct UsageCase {
    const char* name;
    std::vector<std::string> args;
};

void PrintTo(const UsageCase& c, std::ostream* os)
{
    *os << c.name;
}

// A fixture of its own, because a table is run through every TEST_P of the fixture it is given to.
class PublisherUsage : public testing::TestWithParam<UsageCase> {};

// Bad usage prints the fixed text and ends before the library is touched.
TEST_P(PublisherUsage, PrintsUsageAndExits1)
{
    mqtt_double::reset();
    const ProgramRun run = run_program(publisher_main, GetParam().args);
    EXPECT_EQ(run.status, 1);
    // Nothing but the usage text, and always with the built-in defaults: "--host elsewhere" still
    // prints localhost.
    EXPECT_EQ(run.out, usage);
    EXPECT_TRUE(run.calls.empty());
}

// Many of these lie one step past a value the parse cases accept, such as 268435453, 65536 and
// 1025G. Others show that a number is checked before it is narrowed: 4294967297 is 2^32 + 1 and
// would pass as 1 if cut to 32 bits. In the QoS 1 size case --qos comes after --maxdatalen, so the
// limit can only be judged once all options are read. An option given last lacks its value and is
// refused rather than skipped.
const UsageCase usage_cases[] = {
    {"NoTopic", {}},
    {"QosLast", {"t", "--qos"}},
    {"Qos3", {"t", "--qos", "3"}},
    {"Qos01", {"t", "--qos", "01"}},
    {"QosEmpty", {"t", "--qos", ""}},
    {"QosBlank", {"t", "--qos", "1 "}},
    {"ParsedValuesNotShown", {"t", "--host", "elsewhere", "--qos", "9"}},
    {"HostLast", {"t", "--host"}},
    {"PortLast", {"t", "--port"}},
    {"ClientidLast", {"t", "--clientid"}},
    {"UsernameLast", {"t", "--username"}},
    {"PasswordLast", {"t", "--password"}},
    {"MaxdatalenLast", {"t", "--maxdatalen"}},
    {"DelimiterLast", {"t", "--delimiter"}},
    {"MaxdatalenNotANumber", {"t", "--maxdatalen", "abc"}},
    {"MaxdatalenZero", {"t", "--maxdatalen", "0"}},
    {"MaxdatalenNegative", {"t", "--maxdatalen", "-5"}},
    {"MaxdatalenPast32Bits", {"t", "--maxdatalen", "4294967297"}},
    {"MaxdatalenBelow32Bits", {"t", "--maxdatalen", "-2147483649"}},
    {"MaxdatalenPast64Bits", {"t", "--maxdatalen", "99999999999999999999999"}},
    {"MaxdatalenAboveOneMessageAtQos0", {"t", "--maxdatalen", "268435453"}},
    {"MaxdatalenAboveOneMessageAtQos1", {"t", "--maxdatalen", "268435451", "--qos", "1"}},
    {"RetryNegative", {"t", "--retry", "-1"}},
    {"RetrySigned", {"t", "--retry", "+5"}},
    {"RetryNotANumber", {"t", "--retry", "5s"}},
    {"ProtocolUnknown", {"t", "--protocol", "4"}},
    {"MaxInflightZero", {"t", "--max-inflight", "0"}},
    {"MaxInflightAboveTheIds", {"t", "--max-inflight", "65536"}},
    {"PropertyWithoutEquals", {"t", "--protocol", "5", "--property", "name"}},
    {"PropertyWithoutName", {"t", "--protocol", "5", "--property", "=v"}},
    {"ExpiryZero", {"t", "--protocol", "5", "--expiry", "0"}},
    // 0 would turn off the one check of a link that stopped taking our data.
    {"KeepaliveZero", {"t", "--keepalive", "0"}},
    {"KeepaliveAbove16Bits", {"t", "--keepalive", "65536"}},
    {"KeepaliveNotANumber", {"t", "--keepalive", "10s"}},
    {"KeepaliveNegative", {"t", "--keepalive", "-1"}},
    {"KeepaliveLast", {"t", "--keepalive"}},
    {"RateZero", {"t", "--rate", "0"}},
    {"RateNegative", {"t", "--rate", "-5"}},
    {"RateFraction", {"t", "--rate", "1.5"}},
    {"RateNotANumber", {"t", "--rate", "fast"}},
    {"RateEmpty", {"t", "--rate", ""}},
    {"RatePast32Bits", {"t", "--rate", "2147483648"}},
    {"RateLast", {"t", "--rate"}},
    {"WillQos3", {"t", "--will-topic", "w", "--will-qos", "3"}},
    {"WillQosLast", {"t", "--will-topic", "w", "--will-qos"}},
    {"WillTopicLast", {"t", "--will-topic"}},
    {"WillDelayNegative", {"t", "--protocol", "5", "--will-topic", "w", "--will-delay", "-1"}},
    {"WillDelayPast32Bits", {"t", "--protocol", "5", "--will-topic", "w", "--will-delay", "4294967296"}},
    {"WillDelayNotANumber", {"t", "--protocol", "5", "--will-topic", "w", "--will-delay", "5s"}},
    {"SpoolLast", {"t", "--qos", "1", "--spool"}},
    {"SpoolMaxZero", {"t", "--qos", "1", "--spool", "s", "--spool-max", "0"}},
    {"SpoolMaxUnknownSuffix", {"t", "--qos", "1", "--spool", "s", "--spool-max", "5T"}},
    {"SpoolMaxTwoSuffixes", {"t", "--qos", "1", "--spool", "s", "--spool-max", "5MM"}},
    {"SpoolMaxAboveATebibyte", {"t", "--qos", "1", "--spool", "s", "--spool-max", "1025G"}},
    {"SpoolMaxNotANumber", {"t", "--qos", "1", "--spool", "s", "--spool-max", "big"}},
};

// What a spool cannot hold, or a size without a spool: a line says why,
// then the usage text.
TEST(PublisherSpoolUsage, ALineSaysWhyBeforeTheUsage)
{
    // Leaving out --qos and giving 0 must read the same, since 0 is the default. With --json the
    // spool is accepted at that default, as the parse case SpoolWithJson shows.
    const struct {
        std::vector<std::string> args;
        const char* why;
    } cases[] = {
        {{"t", "--spool", "s"}, "--spool keeps QoS 1 and 2 messages: give --qos 1 or 2, or --json"},
        {{"t", "--spool", "s", "--qos", "0"}, "--spool keeps QoS 1 and 2 messages: give --qos 1 or 2, or --json"},
        {{"t", "--spool", "s", "--qos", "1", "--whole"},
         "--spool keeps messages one at a time: it cannot be used with --whole"},
        {{"t", "--qos", "1", "--spool-max", "5M"}, "--spool-max needs --spool"},
    };
    for (const auto& c : cases) {
        mqtt_double::reset();
        const ProgramRun run = run_program(publisher_main, c.args);
        EXPECT_EQ(run.status, 1) << c.why;
        EXPECT_EQ(run.out, std::string(c.why) + "\n" + usage);
        EXPECT_TRUE(run.calls.empty());
    }
}

// What MQTT 3.1.1 has no room for needs --protocol 5: a line says so, then
// the usage text.
TEST(PublisherUsageOf5, OptionsOfMqtt5AloneNeedTheProtocol)
{
    // The first list is spelled out as a vector so that the type of the others can be deduced. In
    // each one the option to be refused stands right after the topic, because the expected message
    // is built from args[1]. Some name the protocol only after that option, so the check has to
    // wait until the whole line is read.
    for (std::vector<std::string> args :
         {std::vector<std::string>{"t", "--property", "a=b"}, {"t", "--expiry", "5", "--protocol", "3.1.1"},
          {"t", "--content-type", "x", "--protocol", "3.1"}, {"t", "--will-delay", "5", "--will-topic", "w"}}) {
        mqtt_double::reset();
        const ProgramRun run = run_program(publisher_main, args);
        EXPECT_EQ(run.status, 1) << args[1];
        // Only two of the lists end in a protocol version. The others end in "a=b" or "w" and run
        // with the default, so the message must name 3.1.1 for them as well.
        const std::string version = args.back() == "3.1" ? "3.1" : "3.1.1";
        EXPECT_EQ(run.out, args[1] + " needs --protocol 5: MQTT " + version + " has no such thing\n" + usage);
        EXPECT_TRUE(run.calls.empty());
    }
}

// The will's other options say nothing without its topic; a topic that no
// server takes ends the run before anything is connected.
TEST(PublisherWill, NeedsAGoodTopic)
{
    for (const char* option : {"--will-payload", "--will-qos", "--will-retain"}) {
        mqtt_double::reset();
        std::vector<std::string> args = {"t", option};
        // --will-retain is a flag and takes no value. The 0 serves the other two, being a legal
        // QoS as well as a payload, so that the missing topic is the only thing wrong.
        if (std::string(option) != "--will-retain")
            args.push_back("0");
        const ProgramRun run = run_program(publisher_main, args);
        EXPECT_EQ(run.status, 1) << option;
        EXPECT_EQ(run.out, std::string("--will-payload, --will-qos, --will-retain and --will-delay need --will-topic\n") +
                               usage);
        EXPECT_TRUE(run.calls.empty());
    }
    mqtt_double::reset();
    // The first topic check of the run fails, and the last line of this test shows that it is the
    // one for the will.
    mqtt_double::script("checkTopic", {MQTT_ERR_BAD_TOPIC});
    const ProgramRun run = run_program(publisher_main, {"t", "--will-topic", "w/#"});
    EXPECT_EQ(run.status, 1);
    // The reason comes from the library's own function, so the test holds if its wording changes.
    // No usage text follows, as the options themselves were well formed.
    EXPECT_EQ(run.out, std::string("Invalid will topic: ") + MQTTClient_strerror(MQTT_ERR_BAD_TOPIC) + "\n");
    // The only call made: the will's topic is checked ahead of the topic "t", and no client is
    // created.
    EXPECT_EQ(run.calls, std::vector<std::string>{"checkTopic w/#"});
}

INSTANTIATE_TEST_SUITE_P(Table, PublisherUsage, testing::ValuesIn(usage_cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
