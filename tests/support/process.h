// A child program run by a test: own process group, standard input from a
// text, a file or a pipe the test keeps open, standard output and standard
// error captured to files. The destructor kills the whole group and reaps
// it, so a failed assertion never leaves a child behind.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "eventually.h"
#include "net.h"
#include "temp_dir.h"

namespace test_support {

struct ExitStatus {
    bool signaled = false;  // ended by a signal rather than exit()
    int code = 0;           // exit status, or the signal number

    bool exited_with(int status) const { return !signaled && code == status; }
    bool killed_by(int signal) const { return signaled && code == signal; }
    std::string describe() const;
};

struct Input {
    enum class Kind { none, text, file, pipe, descriptor };
    Kind kind = Kind::none;
    std::string value;
    int fd = -1;

    static Input none() { return {}; }                         // /dev/null
    static Input text(std::string bytes) { return {Kind::text, std::move(bytes)}; }
    static Input file(std::string path) { return {Kind::file, std::move(path)}; }
    static Input pipe() { return {Kind::pipe, {}}; }            // see write_input()
    // A descriptor the test keeps open, duplicated: child and test share
    // its open file, and with it the offset that tells how far it was read.
    static Input descriptor(int fd) { return {Kind::descriptor, {}, fd}; }
};

class Process {
public:
    explicit Process(std::vector<std::string> argv, Input input = Input::none());
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }

    // Only with Input::pipe(); false once the child closed its end.
    bool write_input(const std::string& bytes);
    void close_input();

    std::string output() const { return read_file(stdout_path()); }
    std::string errors() const { return read_file(temp_.file("stderr")); }
    std::string stdout_path() const { return temp_.file("stdout"); }
    // Waits until standard output contains the text.
    bool wait_for_output(const std::string& text, Millis timeout) const;

    void send_signal(int signal);
    // The exit status once the child ended within the time-out.
    std::optional<ExitStatus> wait(Millis timeout);
    bool running();

private:
    bool reap(int flags);

    TempDir temp_;
    pid_t pid_ = -1;
    int input_fd_ = -1;
    std::optional<ExitStatus> status_;
};

}  // namespace test_support
