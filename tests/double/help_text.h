// Checks of a program's help text, for the tests of both programs.
#pragma once

#include <sstream>
#include <string>
#include <vector>

// A program's own options followed by those both programs share: the TLS
// and reach options, the session's, and the two first-argument ones.
inline std::vector<std::string> with_shared_options(std::vector<std::string> own)
{
    for (const char* shared : {"--cafile <file>", "--capath <dir>", "--cert <file>", "--key <file>",
                               "--keypass-file <file>", "--insecure", "--alpn <protocol>", "--password-file <file>",
                               "--retry <seconds>", "--protocol <version>", "--property <key=value>", "--will-topic <topic>",
                               "--will-payload <text>", "--will-qos <0|1|2>", "--will-retain", "--will-delay <seconds>",
                               "--help", "--version"})
        own.push_back(shared);
    return own;
}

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
