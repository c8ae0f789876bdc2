// Runs a program's main function in a forked child against the test
// double, with standard input from a string and standard output captured.
#pragma once

#include <string>
#include <vector>

struct ProgramInput {
    std::string bytes;
    // Keep standard input open after the bytes (a pipe that stays idle),
    // and send this signal once the program waits on it (0: none).
    bool stay_open = false;
    int signal_when_waiting = 0;
};

struct ProgramRun {
    int status = -1;                // exit status, or 128 + signal number
    std::string out;                // every byte written to standard output
    std::vector<std::string> calls; // the double's log
};

using MainFunction = int (*)(int, char**);

// A program name and args as a mutable, null-terminated argv.
class ArgumentList {
public:
    explicit ArgumentList(const std::vector<std::string>& args);
    int argc() const { return static_cast<int>(storage_.size()); }
    char** argv() { return pointers_.data(); }

private:
    std::vector<std::string> storage_;
    std::vector<char*> pointers_;
};

// args excludes the program's name. Bounded: a child that takes longer
// than a few seconds is killed and the run reports status -1.
ProgramRun run_program(MainFunction main_function, const std::vector<std::string>& args,
                       const ProgramInput& input = {});
