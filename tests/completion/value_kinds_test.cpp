// What the shells offer for an option's value is written beside it in its
// table, apart from the function that reads it and from its help line: the
// two must agree.
#include "program_runner.h"
#include "publisher_options.h"
#include "subscriber_options.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Program {
    ProgramHelp (*help)();
    void (*parse)(int argc, char** argv); // bad usage exits with status 1
};

const Program programs[] = {{publisher_help, parse_publisher_options}, {subscriber_help, parse_subscriber_options}};

// The options an option needs beside it, so that its value alone decides.
std::vector<std::string> needed_by(const std::string& option)
{
    if (option.starts_with("--will-"))
        return {"--will-topic", "w"};
    return {};
}

TEST(CompletionChoices, AreValuesTheProgramTakes)
{
    int checked = 0;
    for (const Program& program : programs) {
        for (const ProgramOption& option : program.help().options) {
            if (option.choices == nullptr)
                continue;
            std::istringstream words(option.choices);
            for (std::string choice; words >> choice; ++checked) {
                std::vector<std::string> args = {"t", option.name, choice};
                for (const std::string& needed : needed_by(option.name))
                    args.push_back(needed);
                ArgumentList arguments(args);
                EXPECT_EXIT((program.parse(arguments.argc(), arguments.argv()), std::exit(0)),
                            testing::ExitedWithCode(0), "")
                    << program.help().program << " " << option.name << " " << choice;
            }
        }
    }
    // --qos in both, --protocol in both, --will-qos in both, --showtopics.
    EXPECT_EQ(checked, 3 + 3 + 3 + 3 + 3 + 3 + 2);
}

// An option whose help line says <file> or <dir> completes files or
// directories: a new one that forgot to say so in its table shows here.
TEST(CompletionValueKinds, FollowTheHelpLine)
{
    for (const Program& program : programs) {
        for (const ProgramOption& option : program.help().options) {
            const std::string value = option.value == nullptr ? "" : option.value;
            const ValueKind expected = value == "file" ? ValueKind::file
                                       : value == "dir" ? ValueKind::directory
                                                        : option.kind;
            EXPECT_EQ(option.kind, expected) << program.help().program << " " << option.name;
        }
    }
}

} // namespace
