// The command line as both programs read it: a table of options, each with
// its line of the help text beside it, and the walk over the arguments.
#pragma once

#include <functional>
#include <initializer_list>
#include <span>
#include <vector>

// What a value names, for the shells' completion of it.
enum class ValueKind {
    text,      // anything: nothing to offer
    file,      // a file: the shell offers paths
    directory, // a directory: the shell offers directories alone
};

struct ProgramOption {
    const char* name;                 // matched whole, byte for byte
    const char* value;                // the value's name in the help text; null: a flag, taking none
    void (*apply)(const char* value); // given the value; a flag is given null
    const char* help;                 // what the option does, for its help line
    ValueKind kind = ValueKind::text; // what the shells offer for the value, unless it has choices
    const char* choices = nullptr;    // every value it takes, split by spaces, for completion; null: open
};

using OptionTable = std::span<const ProgramOption>;

// One table of several, in their order: a program's own, then those it
// shares with the other program.
std::vector<ProgramOption> join_options(std::initializer_list<OptionTable> tables);

// Hands take each argument from argv[2] on that names an option of the
// table, in order, with its value: the next argument, taken whole whatever
// it looks like, or null for a flag and for a value option that is the last
// argument. An argument that names no option is skipped by itself.
void walk_options(int argc, char** argv, OptionTable table,
                  const std::function<void(const ProgramOption& option, const char* value)>& take);

// Whether the walk meets the option, without applying anything.
bool option_given(int argc, char** argv, OptionTable table, const char* name);

// --help and --version, which stand only where the topic would.
OptionTable first_argument_options();

// A program's help text, and the shells' completion made from the same record.
struct ProgramHelp {
    const char* program; // its name, as in the version line
    const char* about;   // the help text's first line
    OptionTable options;
};

// With --help or --version as the first argument: the help text (one line
// per option) or "PROGRAM VERSION" on standard output, then exit status 0.
// Any other argument: returns.
void answer_help_or_version(const char* first_argument, const ProgramHelp& help);
