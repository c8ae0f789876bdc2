// Every number that the README, the manual pages and the help texts give
// for the windows, the keep-alive, the waits and back-offs and the exit
// statuses is the code's, and every option of the help texts is in the
// README and the manual page: a change on one side alone fails here,
// naming the place.
#include "engine/policy.h"
#include "publisher_options.h"
#include "publishing.h"
#include "retry.h"
#include "short_connections.h"
#include "spool.h"
#include "subscriber_options.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>

namespace {

std::string help_text(const char* program)
{
    std::string text;
    FILE* help = popen((std::string(program) + " --help").c_str(), "r");
    if (help == nullptr)
        return text;
    char block[4096];
    for (size_t got; (got = std::fread(block, 1, sizeof block, help)) > 0;)
        text.append(block, got);
    pclose(help);
    return text;
}

// A file of the source tree, or what "mqfeed --help" or "mqtap --help" writes.
std::string read_doc(const std::string& name)
{
    if (name == "mqfeed --help")
        return help_text(MQFEED_PATH);
    if (name == "mqtap --help")
        return help_text(MQTAP_PATH);
    std::ifstream in(std::string(SOURCE_DIR) + "/" + name);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

double seconds(std::chrono::duration<double> d)
{
    return d.count();
}

// A number where a document gives it: the pattern's one group, its blanks
// standing for any white space, line breaks included.
struct Documented {
    const char* doc;
    const char* pattern;
    double value;  // the code's
};

std::regex words(const std::string& pattern)
{
    return std::regex(std::regex_replace(pattern, std::regex(" "), R"(\s+)"));
}

const mqtt::Tuning tuning;

const Documented numbers[] = {
    // The windows.
    {"README.md", R"(keeps up to (\d+) QoS 1 messages in flight)", double(tuning.window)},
    {"README.md", R"(`max_inflight_messages`, and (\d+) at QoS 2)", double(tuning.qos2_window)},
    {"README.md", R"(`max_inflight_messages` is below (\d+))", double(tuning.qos2_window)},
    {"man/mqfeed.1", R"(a number above the (\d+) \()", double(tuning.window)},
    {"man/mqfeed.1", R"(a number above the \d+ \((\d+) at QoS 2\))", double(tuning.qos2_window)},
    {"man/mqfeed.1", R"(below the (\d+) QoS 2 messages)", double(tuning.qos2_window)},
    {"man/mqfeed.1", R"(\(the (\d+) it keeps in flight at QoS 1)", double(tuning.window)},
    // The keep-alive.
    {"README.md", R"(keep-alive interval, 0 to 65535 \(default (\d+)\))", default_keepalive_seconds},
    {"mqtap --help", R"(keep-alive interval, 0 to 65535 \(default (\d+)\))", default_keepalive_seconds},
    {"README.md", R"(keep-alive interval, 1 to 65535 \(default (\d+)\))", publisher_keepalive_seconds},
    {"mqfeed --help", R"(keep-alive interval, 1 to 65535 \(default (\d+)\))", publisher_keepalive_seconds},
    {"README.md", R"(`mqfeed --keepalive S` \(1 to 65535 seconds, (\d+) by default\))", publisher_keepalive_seconds},
    {"README.md", R"(each program's `--keepalive`, (\d+) s by default)", publisher_keepalive_seconds},
    {"README.md", R"(each program's `--keepalive`, (\d+) s by default)", default_keepalive_seconds},
    {"man/mqfeed.1", R"(\.BI \\-\\-keepalive [^]*?Default: (\d+)\.)", publisher_keepalive_seconds},
    {"man/mqtap.1", R"(\.BI \\-\\-keepalive [^]*?Default: (\d+)\.)", default_keepalive_seconds},
    {"man/mqfeed.1", R"(a keep-alive interval of (\d+) seconds)", publisher_keepalive_seconds},
    {"man/mqfeed.1", R"(replaces the (\d+) seconds)", publisher_keepalive_seconds},
    // The stop's wait for messages in flight.
    {"README.md", R"(it waits up to (\d+) seconds for every message still in flight)", drain_timeout_ms / 1000.0},
    {"man/mqfeed.1", R"(waits up to (\d+) seconds for the server to acknowledge)", drain_timeout_ms / 1000.0},
    // --retry's back-off.
    {"README.md", R"(round the list again after ([\d.]+) s,)", seconds(Retry::first_delay)},
    {"README.md", R"(twice as long each time up to (\d+) s,)", seconds(Retry::longest_delay)},
    {"man/mqfeed.1", R"(round the list again after ([\d.]+) seconds)", seconds(Retry::first_delay)},
    {"man/mqfeed.1", R"(twice as long each time up to (\d+) seconds)", seconds(Retry::longest_delay)},
    {"man/mqtap.1", R"(round the list again after ([\d.]+) seconds)", seconds(Retry::first_delay)},
    {"man/mqtap.1", R"(twice as long each time up to (\d+) seconds)", seconds(Retry::longest_delay)},
    // Connections that another client under the same identifier takes.
    {"README.md", R"(lost within (\d+) s of its connect)", seconds(ShortConnections::short_lived)},
    {"README.md", R"(waits before it reconnects, ([\d.]+) s)", seconds(Retry::first_delay)},
    {"README.md", R"(the server closed (\d+) connections in a row)", ShortConnections::most_in_row},
    {"README.md", R"(of its connect, before it carried (\d+) messages)", ShortConnections::few_messages},
    {"man/mqtap.1", R"(of its connect, before it carried (\d+) messages)", ShortConnections::few_messages},
    {"man/mqfeed.1", R"(of its connect, before it carried (\d+) messages)", ShortConnections::few_messages},
    {"man/mqtap.1", R"(closes within (\d+) seconds of its connect)", seconds(ShortConnections::short_lived)},
    {"man/mqtap.1", R"(waits before it reconnects, ([\d.]+) seconds)", seconds(Retry::first_delay)},
    {"man/mqtap.1", R"(the server closed (\d+) connections in a row)", ShortConnections::most_in_row},
    {"man/mqfeed.1", R"(closes within (\d+) seconds of its connect)", seconds(ShortConnections::short_lived)},
    {"man/mqfeed.1", R"(waits before it reconnects, ([\d.]+) seconds)", seconds(Retry::first_delay)},
    {"man/mqfeed.1", R"(the server closed (\d+) connections in a row)", ShortConnections::most_in_row},
    // mqfeed --spool: its exit status with messages left, its default size, its session.
    {"README.md", R"(mqfeed with `--spool` exits (\d+) when)", spooled_exit_status},
    {"README.md", R"(and it exits (\d+)\. The next run)", spooled_exit_status},
    {"man/mqfeed.1", R"(\.B (\d+)\nWith\n\.BR \\-\\-spool :)", spooled_exit_status},
    {"man/mqfeed.1", R"(spooled for the next run\\\(rq and status (\d+))", spooled_exit_status},
    {"README.md", R"(up to `--spool-max` \(default (\d+)G)", publisher_spool_max >> 30},
    {"man/mqfeed.1", R"(from 1 byte to 1 TiB \(default (\d+)G\))", publisher_spool_max >> 30},
    {"README.md", R"(under MQTT 5 for (\d+) days)", spool_session_seconds / 86400},
    {"man/mqfeed.1", R"(under MQTT 5 for (\d+) days)", spool_session_seconds / 86400},
    // mqtap's exit status at --timeout.
    {"README.md", R"(with exit status (\d+))", timed_out_status},
    {"mqtap --help", R"(with exit status (\d+))", timed_out_status},
    {"README.md", R"(at `--timeout` \(exit (\d+),)", timed_out_status},
    {"README.md", R"(exits (\d+) when `--timeout` ends it)", timed_out_status},
    {"man/mqtap.1", R"(\.B (\d+)\nStopped by\n\.B \\-\\-timeout)", timed_out_status},
    {"man/mqtap.1", R"(with exit status (\d+), unless)", timed_out_status},
};

TEST(DocumentedNumbers, AreTheCodes)
{
    for (const Documented& d : numbers) {
        const std::string text = read_doc(d.doc);
        ASSERT_FALSE(text.empty()) << d.doc;
        const std::regex pattern = words(d.pattern);
        int found = 0;
        for (auto m = std::sregex_iterator(text.begin(), text.end(), pattern); m != std::sregex_iterator(); ++m) {
            ++found;
            EXPECT_EQ(std::strtod((*m)[1].str().c_str(), nullptr), d.value)
                << d.doc << " gives " << (*m)[1] << " where it says: " << m->str();
        }
        EXPECT_GT(found, 0) << d.doc << " no longer says: " << d.pattern;
    }
}

// The EXIT STATUS section of a manual page lists the statuses that the
// program ends with, and no other.
std::set<int> listed_statuses(const std::string& page)
{
    const std::string text = read_doc(page);
    const size_t from = text.find(".SH EXIT STATUS\n");
    const size_t to = text.find("\n.SH ", from + 1);
    const std::string section = text.substr(from, to - from);
    std::set<int> statuses;
    const std::regex entry(R"(\.TP\n\.B (\d+)\n)");
    for (auto m = std::sregex_iterator(section.begin(), section.end(), entry); m != std::sregex_iterator(); ++m)
        statuses.insert(std::stoi((*m)[1]));
    return statuses;
}

TEST(DocumentedNumbers, ExitStatusesAreThePrograms)
{
    EXPECT_EQ(listed_statuses("man/mqfeed.1"), (std::set<int>{EXIT_SUCCESS, EXIT_FAILURE, spooled_exit_status}));
    EXPECT_EQ(listed_statuses("man/mqtap.1"), (std::set<int>{EXIT_SUCCESS, EXIT_FAILURE, timed_out_status}));
}

// Each option that a program's --help lists is in the README's list for it
// and in its manual page.
std::set<std::string> help_options(const char* program)
{
    std::set<std::string> options;
    const std::string text = help_text(program);
    const std::regex option(R"((^|\n)  (--[a-z-]+))");
    for (auto m = std::sregex_iterator(text.begin(), text.end(), option); m != std::sregex_iterator(); ++m)
        options.insert((*m)[2]);
    return options;
}

TEST(DocumentedOptions, AreThoseOfTheHelpText)
{
    const std::string readme = read_doc("README.md");
    const struct {
        const char* program;
        const char* name;
        const char* page;
    } programs[] = {{MQFEED_PATH, "mqfeed", "man/mqfeed.1"}, {MQTAP_PATH, "mqtap", "man/mqtap.1"}};
    for (const auto& p : programs) {
        const std::set<std::string> options = help_options(p.program);
        ASSERT_GT(options.size(), 10u) << p.program;
        // The README's list: its code block after "## NAME".
        const size_t section = readme.find("## " + std::string(p.name) + "\n");
        ASSERT_NE(section, std::string::npos) << p.name;
        const size_t from = readme.find("```\n", section);
        const std::string list = readme.substr(from, readme.find("```\n", from + 4) - from);
        const std::string page = read_doc(p.page);
        for (const std::string& option : options) {
            // Whole, so that --retry is no mention of a --retry-for.
            const std::regex in_list(option + "(?![a-z-])");
            // The TLS options have a list of their own, shared by both.
            const std::regex in_tls_list("\n  " + option + " ");
            EXPECT_TRUE(std::regex_search(list, in_list) || std::regex_search(readme, in_tls_list))
                << "README lists no " << option << " of " << p.name;
            // In roff each dash is \-.
            const std::regex in_page(std::regex_replace(option, std::regex("-"), R"(\\-)") + R"((?![a-z\\]))");
            EXPECT_TRUE(std::regex_search(page, in_page)) << p.page << " has no " << option;
        }
    }
}

}  // namespace
