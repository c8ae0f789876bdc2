// Checks of a program's help text, for the tests of both programs.
#pragma once

#include <sstream>
#include <string>
#include <vector>

// What is wrong with a help text: a second line other than the usage line,
// an option that has not exactly one line of its own ("  --name <value>"
// and two blanks at least), a line wider than 80 columns. Empty when nothing is.
inline std::vector<std::string> help_text_faults(const std::string& text, const std::string& usage_line,
                                                 const std::vector<std::string>& options)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::vector<std::string> faults;
    if (lines.size() < 2 || lines[1] != usage_line)
        faults.push_back("no usage line second");
    for (const std::string& option : options) {
        int found = 0;
        for (const std::string& line : lines)
            found += line.starts_with("  " + option + "  ") ? 1 : 0;
        if (found != 1)
            faults.push_back(option + " on " + std::to_string(found) + " lines");
    }
    for (const std::string& line : lines) {
        if (line.size() > 80)
            faults.push_back("wider than 80 columns: " + line);
    }
    return faults;
}
