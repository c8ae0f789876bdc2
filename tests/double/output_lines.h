// What a program wrote, line by line, for tests that look at its lines.
#pragma once

#include <sstream>
#include <string>
#include <vector>

// The lines of text, each without its line feed.
inline std::vector<std::string> output_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// How many of the lines start with the text.
inline int lines_starting_with(const std::vector<std::string>& lines, const std::string& start)
{
    int count = 0;
    for (const std::string& line : lines)
        count += line.starts_with(start) ? 1 : 0;
    return count;
}
