// mqfeed and mqtap as the tests run them, and the inputs they share.
#pragma once

#include <string>
#include <vector>

#include "process.h"

namespace e2e {

// Bounds every wait for a program or a peer; the ctest time-out is longer.
const test_support::Millis kWait(60000);

// The program on 127.0.0.1:port with the topic and the further options.
test_support::Process run_feed(int port, const std::string& topic, std::vector<std::string> options,
                               test_support::Input input);
test_support::Process run_tap(int port, const std::string& topic, std::vector<std::string> options);

// "line 000001" .. "line <count>", each without its line feed.
std::vector<std::string> numbered_lines(int count);
// The lines, each followed by a line feed.
std::string joined(const std::vector<std::string>& lines);

// Exit status 0 within the time-out.
bool exits_cleanly(test_support::Process& program, test_support::Millis timeout);

}  // namespace e2e
