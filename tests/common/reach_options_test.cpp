// The options that reach a server, as both programs take them: what reaches
// the library (the server URI, the TLS record, the password), what is bad
// usage and why, and files that cannot be read, each case run against
// mqfeed and mqtap alike with the test double of the library.
#include "mqtt_double.h"
#include "program_runner.h"
#include "publisher_main.h"
#include "publisher_options.h"
#include "subscriber_main.h"
#include "subscriber_options.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using Calls = std::vector<std::string>;

// Runs the mains of mqfeed and mqtap with given command lines against a double that records
// library calls as text, then compares those texts, the exit status and the output. The Reach
// fixture puts the double and the options of both programs back to their start before each test,
// and its run_with supplies the program name. Tests find a call by how its text begins. ReachUsage
// pairs the programs with a table of refused command lines, which must print a usage text and
// reach no library call.
struct Program {
    const char* name;
    MainFunction main;
    const char* client_id;
    // Compared with everything from "tls=" to the end of the connect call, so the record has to be
    // the last thing in that text.
    const char* tls_without_options; // the TLS record a run without TLS options hands over
};

// GoogleTest finds this by argument-dependent lookup; without it a failure would show the
// parameter as raw bytes.
void PrintTo(const Program& p, std::ostream* os)
{
    *os << p.name;
}

// mqfeed always hands over its record, as it is; mqtap none.
const Program programs[] = {
    {"mqfeed", publisher_main, "publisher",
     "tls=MQTS/0 trust=null keys=null key=null keypass=null ciphers=null verify=1"},
    {"mqtap", subscriber_main, "mqtap", "tls=null"},
};

class Reach : public testing::TestWithParam<Program> {
protected:
    void SetUp() override
    {
        mqtt_double::reset();
        // Both are put back whichever program the parameter names, so that an option set in one
        // test cannot reach the next.
        publisher_options = publisher_defaults;
        subscriber_options = subscriber_defaults;
    }

    ProgramRun run_with(std::vector<std::string> args)
    {
        // Stands in for argv[0]. The vector is taken by value, so the caller's arguments stay as
        // they were.
        args.insert(args.begin(), "t");
        return run_program(GetParam().main, args);
    }

    // Writes the file and returns its path, ready to be used as an argument.
    std::string file(const std::string& name, const std::string& contents)
    {
        test_support::write_file(dir.file(name), contents);
        return dir.file(name);
    }

    // Copied once at static initialization, before a test has run a program that could change the
    // options.
    static inline const PublisherOptions publisher_defaults = publisher_options;
    static inline const SubscriberOptions subscriber_defaults = subscriber_options;
    test_support::TempDir dir;
};

// Where the first call that begins with the text is; calls.size() when none does.
size_t index_of(const Calls& calls, const std::string& begin)
{
    // rfind with position 0 can match only at the start, which makes this a prefix test: "create"
    // finds "create uri=..." but not a call that has the word further in.
    auto it = std::find_if(calls.begin(), calls.end(), [&](const std::string& c) { return c.rfind(begin, 0) == 0; });
    return static_cast<size_t>(it - calls.begin());
}

// That call, or "".
std::string call(const Calls& calls, const std::string& begin)
{
    size_t i = index_of(calls, begin);
    // The empty string also lets a test state that a call was not made, as the WebSocket test does
    // for checkTls.
    return i < calls.size() ? calls[i] : "";
}

// Returns the rest of the text, starting with the first occurrence of from. If there is none, the
// result is a text such as "(no tls=)", so the failed comparison says what was absent.
std::string tail_from(const std::string& text, const std::string& from)
{
    size_t at = text.find(from);
    return at == std::string::npos ? "(no " + from + ")" : text.substr(at);
}

// The whole text expected for a create call; only the URI and the client id vary.
std::string create_call(const Program& p, const std::string& uri)
{
    return "create uri=" + uri + " clientid=" + p.client_id + " persistence=1 context=null";
}

// The version 1 record carries capath and alpn after verify, two fields that the version 0 record
// in the programs table does not have.
TEST_P(Reach, TlsOptionsFillAVersion1RecordCheckedBeforeAnythingElse)
{
    const std::string pass = file("pass", "opensesame\nnot this\n");
    const ProgramRun run = run_with({"--cafile", "ca.pem", "--capath", "cadir", "--cert", "c.pem", "--key", "k.pem",
                                "--keypass-file", pass, "--alpn", "x-amzn-mqtt-ca", "--port", "443"});
    EXPECT_EQ(run.status, 0) << run.out;
    const std::string record = "MQTS/1 trust=ca.pem keys=c.pem key=k.pem keypass=opensesame ciphers=null verify=1"
                               " capath=cadir alpn=x-amzn-mqtt-ca";
    EXPECT_EQ(call(run.calls, "checkTls"), "checkTls " + record);
    // If create were absent, its index would be calls.size() and this would still hold; the
    // comparison of the create call that follows catches that case.
    EXPECT_LT(index_of(run.calls, "checkTls"), index_of(run.calls, "create"));
    // No scheme: the options turn TLS on.
    EXPECT_EQ(call(run.calls, "create"), create_call(GetParam(), "mqtts://localhost:443"));
    EXPECT_EQ(tail_from(call(run.calls, "connect"), "tls="), "tls=" + record);
    EXPECT_EQ(run.out.find("Warning"), std::string::npos);
}

TEST_P(Reach, InsecureWarnsBeforeConnecting)
{
    const ProgramRun run = run_with({"--insecure", "--host", "wss://broker/mqtt", "--port", "8443"});
    EXPECT_EQ(run.status, 0) << run.out;
    // The result is 0 only if the output begins with the warning, so nothing may be printed ahead
    // of it.
    EXPECT_EQ(run.out.rfind("Warning: the server's certificate is not verified\n", 0), 0u) << run.out;
    // The spaces tie the match to the whole field, and the last one needs another field after
    // verify, as in the version 1 record.
    EXPECT_NE(call(run.calls, "checkTls").find(" verify=0 "), std::string::npos) << call(run.calls, "checkTls");
    EXPECT_EQ(call(run.calls, "create"), create_call(GetParam(), "wss://broker:8443/mqtt"));
}

TEST_P(Reach, WebSocketHostsTakeThePortBeforeThePath)
{
    struct Case {
        const char* host;
        const char* uri;
    };
    // The port goes behind the host, after the closing bracket of an IPv6 address, and the path
    // and query follow unchanged. A lone slash is kept, and no path is added where none was given.
    for (const Case& c : {Case{"ws://broker", "ws://broker:8080"}, Case{"ws://broker/", "ws://broker:8080/"},
                          Case{"ws://[::1]/a/b?c=d", "ws://[::1]:8080/a/b?c=d"},
                          Case{"wss://broker/mqtt", "wss://broker:8080/mqtt"}}) {
        // call takes the first match, so each case starts with an empty record of calls.
        mqtt_double::reset();
        const ProgramRun run = run_with({"--host", c.host, "--port", "8080"});
        EXPECT_EQ(call(run.calls, "create"), create_call(GetParam(), c.uri)) << c.host;
        // Without a TLS option no check, and the record the Parts hand over.
        EXPECT_EQ(call(run.calls, "checkTls"), "");
        EXPECT_EQ(tail_from(call(run.calls, "connect"), "tls="), GetParam().tls_without_options);
    }
}

TEST_P(Reach, PasswordFileGivesItsFirstLineAsThePassword)
{
    struct Case {
        std::vector<std::string> args;
        const char* password;
    };
    // Expected values show bytes outside printable ASCII as \x and two hex digits: the carriage
    // return before the line feed belongs to the password and appears as \x0d.
    const std::string secret = file("secret", "s3 cr\xc3\xa9t\r\nsecond line\n");
    const std::string bare = file("bare", "no line feed");
    const std::string empty = file("empty", "");
    // Of --password and --password-file the later one wins; the last two rows try both orders. An
    // empty file gives an empty password, not an error.
    const Case cases[] = {
        {{"--password-file", secret}, "s3 cr\\xc3\\xa9t\\x0d"},  // only the line feed goes
        {{"--password-file", bare}, "no line feed"},
        {{"--password-file", empty}, ""},
        {{"--password-file", secret, "--password", "later"}, "later"},
        {{"--password", "earlier", "--password-file", bare}, "no line feed"},
    };
    for (const Case& c : cases) {
        mqtt_double::reset();
        const ProgramRun run = run_with(c.args);
        // The closing space rules out a longer password that merely begins with the expected one,
        // and for the empty file it shows that nothing follows the equals sign.
        EXPECT_NE(call(run.calls, "connect").find(std::string(" password=") + c.password + " "), std::string::npos)
            << call(run.calls, "connect");
    }
}

struct Refusal {
    // Becomes part of a test name, so it must be unique in the table and hold only letters, digits
    // and underscores.
    const char* name;
    std::vector<std::string> args;
    const char* line; // before the usage text; "" for none
};

void PrintTo(const Refusal& r, std::ostream* os)
{
    *os << r.name;
}

// Separate from Reach because its parameter is a pair; it has no SetUp, so the test resets the
// double itself.
class ReachUsage : public testing::TestWithParam<std::tuple<Program, Refusal>> {};

TEST_P(ReachUsage, LineThatSaysWhyThenTheUsageText)
{
    const auto& [program, refusal] = GetParam();
    mqtt_double::reset();
    std::vector<std::string> args = refusal.args;
    args.insert(args.begin(), "t");
    const ProgramRun run = run_program(program.main, args);
    EXPECT_EQ(run.status, 1);
    // The usage text as the program prints it without a topic; mqtap's
    // shows the host as parsed.
    std::string usage = run_program(program.main, {}).out;
    auto host = std::find(args.begin(), args.end(), "--host");
    // 9 is the length of "localhost", the host in mqtap's usage text when none is given. Taking
    // host + 1 needs a value after --host, which the rows that use it have; a new row must keep to
    // that.
    if (program.main == subscriber_main && host != args.end())
        usage.replace(usage.find("localhost"), 9, *(host + 1));
    EXPECT_EQ(run.out, refusal.line + usage);
    // Not even checkTls may be called, although many rows carry TLS options: usage is judged
    // before the library is used.
    EXPECT_TRUE(run.calls.empty());
}

// Three kinds of rows: an option without the one it depends on, a TLS option with a host that
// cannot use TLS, and an option that ends the line without its value. Only the first two kinds get
// a line with the reason. In a list of hosts, one Unix socket is enough for a refusal, and --host
// may stand before or after the TLS option.
const Refusal refusals[] = {
    {"CertWithoutKey", {"--cert", "c.pem"}, "--cert needs --key: the private key of the certificate\n"},
    {"KeyWithoutCert", {"--key", "k.pem"}, "--key needs --cert: the certificate the key belongs to\n"},
    {"KeypassWithoutKey", {"--cafile", "ca.pem", "--keypass-file", "/dev/null"},
     "--keypass-file needs --key: the key it opens\n"},
    {"TlsOptionOnUnix", {"--host", "unix:/run/mosquitto.sock", "--cafile", "ca.pem"},
     "--cafile needs TLS, which a Unix socket (unix:) does not speak\n"},
    {"TlsOptionOnUnixInAList", {"--insecure", "--host", "a,unix:///run/mosquitto.sock"},
     "--insecure needs TLS, which a Unix socket (unix:) does not speak\n"},
    {"TlsOptionOnTcp", {"--host", "tcp://broker", "--cafile", "ca.pem"},
     "--cafile needs TLS, which tcp:// does not speak: use mqtts:// or no scheme\n"},
    {"TlsOptionOnMqtt", {"--alpn", "mqtt", "--host", "mqtt://broker"},
     "--alpn needs TLS, which mqtt:// does not speak: use mqtts:// or no scheme\n"},
    {"TlsOptionOnWs", {"--host", "ws://broker/mqtt", "--insecure"},
     "--insecure needs TLS, which ws:// does not speak: use wss://\n"},
    {"CafileLast", {"--cafile"}, ""},
    {"CapathLast", {"--capath"}, ""},
    {"CertLast", {"--cert"}, ""},
    {"KeyLast", {"--key"}, ""},
    {"KeypassFileLast", {"--keypass-file"}, ""},
    {"AlpnLast", {"--alpn"}, ""},
    {"PasswordFileLast", {"--password-file"}, ""},
};

INSTANTIATE_TEST_SUITE_P(Table, ReachUsage, testing::Combine(testing::ValuesIn(programs), testing::ValuesIn(refusals)),
                         [](const auto& info) {
                             // Gives names such as mqfeed_CertWithoutKey.
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// A file that cannot be used ends the run with a line naming it, before
// any connection is made.
TEST_P(Reach, UnusableFilesEndTheRunBeforeAnyConnection)
{
    // The length is needed because of the zero: 4 + 1 + 4 + 1 = 10 bytes. Without it the string
    // would end after "pass" and the file would hold an ordinary password.
    const std::string zero = file("zero", std::string("pass\0word\n", 10));
    const std::string dir_path = dir.path();
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const Case cases[] = {
        {{"--password-file", "/nonexistent/pw"},
         "Cannot read password file /nonexistent/pw: No such file or directory\n"},
        {{"--cert", "c", "--key", "k", "--keypass-file", dir_path},
         "Cannot read key passphrase file " + dir_path + ": Is a directory\n"},
        {{"--password-file", zero}, "Cannot read password file " + zero + ": its first line holds a zero byte\n"},
    };
    for (const Case& c : cases) {
        mqtt_double::reset();
        const ProgramRun run = run_with(c.args);
        EXPECT_EQ(run.status, 1);
        // The whole output is compared, so no usage text may follow, although the exit status is 1
        // as for bad usage.
        EXPECT_EQ(run.out, c.out);
        EXPECT_TRUE(run.calls.empty());
    }
    // The library's check of the TLS files, refusing.
    mqtt_double::reset();
    // Makes the library's check fail, which the file names alone would not do here.
    mqtt_double::script("checkTls", {MQTT_ERR_TLS_CONFIG});
    const ProgramRun run = run_with({"--cafile", "ca.pem"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "Failed to set up TLS: scripted reason\n");
    // An index equal to the size means that no such call was found.
    EXPECT_EQ(index_of(run.calls, "create"), run.calls.size()) << "a client was created";
}

// Runs the Reach tests once for each program, under names that end in /mqfeed or /mqtap.
INSTANTIATE_TEST_SUITE_P(Programs, Reach, testing::ValuesIn(programs),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
