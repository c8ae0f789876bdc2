/*
 * Starts the two programs under test with the same command-line layout, and makes the numbered
 * text that tests feed to one and expect from the other. Callers choose the further options and
 * own the returned process, which they then hand to exits_cleanly.
 */
#include "programs.h"

#include <cstdio>

namespace e2e {

using test_support::Process;

namespace {

std::vector<std::string> command(const char* program, int port, const std::string& topic,
                                 std::vector<std::string> options) {
    std::vector<std::string> args = {program, topic, "--host", "127.0.0.1", "--port", std::to_string(port)};
    args.insert(args.end(), options.begin(), options.end());
    return args;
}

}  // namespace

Process run_feed(int port, const std::string& topic, std::vector<std::string> options, test_support::Input input) {
    return Process(command(MQFEED_PATH, port, topic, std::move(options)), std::move(input));
}

Process run_tap(int port, const std::string& topic, std::vector<std::string> options) {
    return Process(command(MQTAP_PATH, port, topic, std::move(options)));
}

std::vector<std::string> numbered_lines(int count) {
    std::vector<std::string> lines;
    char line[32];
    for (int i = 1; i <= count; ++i) {
        std::snprintf(line, sizeof line, "line %06d", i);
        lines.push_back(line);
    }
    return lines;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

bool exits_cleanly(Process& program, test_support::Millis timeout) {
    auto status = program.wait(timeout);
    // A time-out leaves status empty and counts as a failure, the same as a non-zero exit.
    return status && status->exited_with(0);
}

}  // namespace e2e
