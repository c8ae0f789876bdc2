/*
 * Matches command-line arguments against option tables and prints the help text from the same
 * records. walk_options does the matching and hands each hit to a callback; option_given runs that
 * same walk, so a name standing as another option's value does not count as given.
 * answer_help_or_version looks at one argument alone and may end the process.
 */
#include "option_table.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Where the help lines' descriptions begin.
const size_t help_column = 26;

void print_help_line(const char* name, const char* value, const char* help)
{
    const std::string indent(help_column, ' ');
    std::string line = std::string("  ") + name;
    if (value != nullptr)
        line += std::string(" <") + value + ">";
    // At least two blanks follow the name: "  --help", 8 long, is padded to 26, while a line of 25
    // grows to 27 and pushes its description past the column.
    line.resize(std::max(line.size() + 2, help_column), ' ');
    // A text of several lines goes on under the first one.
    for (const char* at = help; *at != '\0'; ++at)
        line += *at == '\n' ? "\n" + indent : std::string(1, *at);
    std::printf("%s\n", line.c_str());
}

// apply is null in both, so these records must stay out of a table whose options get applied.
const ProgramOption first_options[] = {
    {"--help", nullptr, nullptr, "this text (as the first argument only)"},
    {"--version", nullptr, nullptr, "the version (as the first argument only)"},
};

} // namespace

OptionTable first_argument_options()
{
    return first_options;
}

// Copies the records but not their strings, which must outlive the result.
std::vector<ProgramOption> join_options(std::initializer_list<OptionTable> tables)
{
    std::vector<ProgramOption> all;
    for (OptionTable t : tables)
        all.insert(all.end(), t.begin(), t.end());
    return all;
}

void walk_options(int argc, char** argv, OptionTable table,
                  const std::function<void(const ProgramOption& option, const char* value)>& take)
{
    for (int pos = 2; pos < argc; ++pos) {
        for (const ProgramOption& option : table) {
            if (std::strcmp(argv[pos], option.name) != 0)
                continue;
            const char* value = nullptr;
            if (option.value != nullptr && pos + 1 < argc)
                value = argv[++pos];
            take(option, value);
            // The first match wins: of two records with one name, the earlier is taken.
            break;
        }
    }
}

bool option_given(int argc, char** argv, OptionTable table, const char* name)
{
    bool given = false;
    walk_options(argc, argv, table, [&](const ProgramOption& option, const char*) {
        given = given || std::strcmp(option.name, name) == 0;
    });
    return given;
}

void answer_help_or_version(const char* first_argument, const ProgramHelp& help)
{
    if (std::strcmp(first_argument, "--version") == 0) {
        std::printf("%s %s\n", help.program, MQ_VERSION);
        std::exit(0);
    }
    if (std::strcmp(first_argument, "--help") != 0)
        return;
    std::printf("%s\n", help.about);
    std::printf("Usage: %s topicname <options>, where options are:\n", help.program);
    for (OptionTable table : {help.options, first_argument_options()})
        for (const ProgramOption& option : table)
            print_help_line(option.name, option.value, option.help);
    std::exit(0);
}
