// What the shells' completion scripts are made of: the option names of a
// program's table, its help lines quoted, a template filled in.
#pragma once

#include "option_table.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Names and choices go into the scripts unquoted: one that a shell would
// not take as a plain word ends the process with a line that names it.
void check_plain_words(const ProgramHelp& help);

// The names of the options that keep says yes to (all, without keep),
// joined by separator.
std::string option_names(OptionTable options, const char* separator,
                         bool (*keep)(const ProgramOption& option) = nullptr);

bool takes_value(const ProgramOption& option);
bool takes_file(const ProgramOption& option);      // and has no choices
bool takes_directory(const ProgramOption& option); // and has no choices

// A branch of a shell's case: start, the patterns, ") ", the action, " ;;";
// none without patterns.
std::string case_branch(const std::string& start, const std::string& patterns, const std::string& action);

// The text between single quotes for either shell, on one line.
std::string single_quoted(std::string_view text);

// The template with each "@NAME@" of fills replaced by its text.
std::string fill_template(std::string text, const std::vector<std::pair<std::string, std::string>>& fills);
