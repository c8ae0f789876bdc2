/*
 * Builds the command lines for the two programs under test and numbered text to send through them,
 * then judges what came out by reading the numbers back. The line format ties this together:
 * numbered_line writes it, and tally accepts only that exact shape. Tests wait for a subscription
 * in the broker log before publishing, then stop the tap and tally its output. LibraryClient
 * instead drives the client library inside the test process.
 */
#include "fault_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <sstream>

#include "eventually.h"

namespace faults {

namespace {

std::vector<std::string> args(const char* program, int port, const std::string& topic, int qos,
                              std::vector<std::string> extra) {
    std::vector<std::string> argv = {program, topic, "--host", "127.0.0.1", "--port", std::to_string(port),
                                     "--qos", std::to_string(qos)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

// New lines in a row that end a burst of duplicates.
constexpr int kBurstGap = 20;

}  // namespace

std::vector<std::string> mqtap_args(int port, const std::string& filter, int qos, std::vector<std::string> extra) {
    return args(MQTAP_PATH, port, filter, qos, std::move(extra));
}

std::vector<std::string> mqfeed_args(int port, const std::string& topic, int qos, std::vector<std::string> extra) {
    return args(MQFEED_PATH, port, topic, qos, std::move(extra));
}

std::string numbered_line(int i) {
    char line[32];
    std::snprintf(line, sizeof line, "line %07d\n", i);
    return line;
}

std::string numbered_lines(int count) {
    std::string text;
    // Each line is 13 bytes: "line ", seven digits and a line feed.
    text.reserve(static_cast<std::size_t>(count) * 13);
    for (int i = 0; i < count; ++i) text += numbered_line(i);
    return text;
}

bool only_failure_causes(const std::string& errors, const std::string& program, int port) {
    const std::string start = program + ": 127.0.0.1:" + std::to_string(port) + ": ";
    for (size_t at = 0; at < errors.size();) {
        const size_t end = errors.find('\n', at);
        // An unterminated line fails, and so does a prefix with no cause after it.
        if (end == std::string::npos || errors.compare(at, start.size(), start) != 0 || end == at + start.size())
            return false;
        at = end + 1;
    }
    return true;
}

// The part must not be empty, because the search moves on by its length.
int count_occurrences(const std::string& text, const std::string& part) {
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// Needs a count of at least 1. Both expectations are non-fatal, so a tap that falls short is still
// tallied and its missing lines show up in the result.
Tally tally_at_stop(test_support::Process& tap, int count, Millis wait) {
    EXPECT_TRUE(tap.wait_for_output(numbered_line(count - 1), wait)) << "the last line did not come";
    tap.send_signal(SIGTERM);
    EXPECT_TRUE(tap.wait(Millis(5000))) << "the tap did not stop";
    return tally(tap.output(), count);
}

Tally tally(const std::string& output, int count) {
    std::vector<int> seen(static_cast<std::size_t>(count), 0);
    Tally t;
    std::istringstream lines(output);
    std::string line;
    // Starts at the full gap so that the very first duplicate opens a burst.
    int fresh_run = kBurstGap;  // new lines since the last duplicate
    int highest = -1;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;  // the payload's own line feed, then mqtap's
        int number = -1;
        char rest = 0;
        if (line.size() != 12 || std::sscanf(line.c_str(), "line %7d%c", &number, &rest) != 1 || number < 0 ||
            number >= count) {
            t.other.push_back(line);
            continue;
        }
        if (seen[static_cast<std::size_t>(number)]++ == 0) {
            ++fresh_run;
            // For arrivals 0, 2, 1 only the 1 counts, as 2 stays the highest.
            if (number < highest) ++t.out_of_order;
            highest = std::max(highest, number);
        } else {
            // Repeats of 3, 4, 5 in a row make one burst; another repeat opens a second only after
            // 20 new lines.
            if (fresh_run >= kBurstGap) ++t.duplicate_bursts;
            fresh_run = 0;
        }
    }
    for (int n : seen) {
        if (n > 0) ++t.distinct;
        if (n > 1) t.duplicates += n - 1;
    }
    t.missing = count - t.distinct;
    return t;
}

bool wait_subscribed(const test_support::Broker& broker, const std::string& client_id, Millis timeout, int times) {
    // The closing line feed keeps "load-tap-1" from matching "load-tap-10".
    const std::string needle = "Received SUBSCRIBE from " + client_id + "\n";
    return test_support::eventually([&] { return count_occurrences(broker.log(), needle) >= times; }, timeout);
}

// An unterminated tail counts as the last line too. For "a\nbc\n" end is 4, the search back finds
// the feed at 1, and "bc" is returned.
std::string last_line(const std::string& output) {
    if (output.empty()) return "";
    auto end = output.back() == '\n' ? output.size() - 1 : output.size();
    auto start = output.rfind('\n', end == 0 ? 0 : end - 1);
    start = start == std::string::npos ? 0 : start + 1;
    return output.substr(start, end - start);
}

LibraryClient::LibraryClient(const std::string& uri, const std::string& id) : uri_(uri), id_(id) {
    MQTTClient_create(&handle_, uri_.c_str(), id_.c_str(), MQTT_PERSISTENCE_NONE, nullptr);
    options.one_in_flight = 0;
}

LibraryClient::~LibraryClient() {
    if (handle_) MQTTClient_destroy(&handle_);
}

// Adds to *delivered without resetting it, so one counter can run over many calls. The message and
// topic are released whatever the return code.
int LibraryClient::receive(Millis timeout, int* delivered) {
    char* topic = nullptr;
    int topic_len = 0;
    ReceivedMessage* message = nullptr;
    int rc = MQTTClient_receive(handle_, &topic, &topic_len, &message, static_cast<unsigned long>(timeout.count()));
    if (message) {
        ++*delivered;
        MQTTClient_freeMessage(&message);
    }
    if (topic) MQTTClient_free(topic);
    return rc;
}

}  // namespace faults
