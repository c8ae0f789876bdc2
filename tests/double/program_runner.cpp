/*
 * Runs a main function in a forked copy of the test process and collects its status, output and
 * call log. The temporary files are opened before the fork, so both processes share them: the
 * child writes, and the parent reads once the child has ended. The child inherits the double's
 * script as it stands at the fork, but its own changes in memory never come back, which is why the
 * calls travel through a file.
 */
#include "program_runner.h"

#include "mqtt_double.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto run_limit = std::chrono::seconds(10);

std::string read_all(FILE* file)
{
    // The offset is shared with the child and stands where its writing ended.
    std::rewind(file);
    std::string bytes;
    char block[4096];
    size_t got;
    while ((got = std::fread(block, 1, sizeof block, file)) > 0)
        bytes.append(block, got);
    return bytes;
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        result.push_back(line);
    return result;
}

// 'S': asleep, which with the double can only be the wait for input.
bool is_sleeping(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The state letter follows the command name, which is in parentheses and may itself contain
    // one, so the last one counts. In "12 (a) b) S 1" it finds the S. A process that is gone gives
    // empty text and counts as not sleeping.
    const size_t close = all.rfind(')');
    return close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'S';
}

// Gives up silently after five seconds; the caller then sends its signal anyway.
void wait_until_sleeping(pid_t pid)
{
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!is_sleeping(pid) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

int wait_bounded(pid_t pid)
{
    const auto deadline = Clock::now() + run_limit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            kill(pid, SIGKILL);
            // Collects the killed child, so that it does not remain as a zombie.
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // A child ended by SIGTERM, signal 15, gives 143.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

[[noreturn]] void run_child(MainFunction main_function, const std::vector<std::string>& args, int in_fd,
                            FILE* out, FILE* log)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL); // never outlives a test that is killed
    dup2(in_fd, STDIN_FILENO);
    dup2(fileno(out), STDOUT_FILENO);
    // A standard output of its own, unused, as a program starts with: the
    // test's own has been written to, and a stream takes a buffer only
    // before its first use.
    stdout = fdopen(STDOUT_FILENO, "w");
    // Full buffering, as into any pipe, so that flushes are observable.
    std::setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
    // Handlers installed in the test process would otherwise be inherited through the fork.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    mqtt_double::write_log_at_exit(fileno(log));

    ArgumentList arguments(args);
    // std::exit flushes standard output and runs the handler that writes the log. It does not
    // unwind this function, so the argument strings stay valid during both.
    std::exit(main_function(arguments.argc(), arguments.argv()));
}

} // namespace

ArgumentList::ArgumentList(const std::vector<std::string>& args)
    : storage_{"program"}
{
    storage_.insert(storage_.end(), args.begin(), args.end());
    // Pointers are taken only once all strings are in place, as growing the vector would move
    // them.
    for (std::string& arg : storage_)
        pointers_.push_back(arg.data());
    pointers_.push_back(nullptr);
}

ProgramRun run_program(MainFunction main_function, const std::vector<std::string>& args, const ProgramInput& input)
{
    FILE* out = std::tmpfile();
    FILE* log = std::tmpfile();
    FILE* in_file = nullptr;
    int pipe_fds[2] = {-1, -1};
    int in_fd;
    if (input.stay_open) {
        if (pipe(pipe_fds) != 0)
            std::abort();
        in_fd = pipe_fds[0];
    } else {
        in_file = std::tmpfile();
        std::fwrite(input.bytes.data(), 1, input.bytes.size(), in_file);
        std::fflush(in_file);
        // The child shares this offset and would otherwise start reading at the end.
        std::rewind(in_file);
        in_fd = fileno(in_file);
    }
    std::fflush(nullptr); // nothing of ours may be written twice by the child

    const pid_t pid = fork();
    if (pid == 0) {
        // While the child held a write end itself, its input could never reach its end.
        if (pipe_fds[1] >= 0)
            close(pipe_fds[1]);
        run_child(main_function, args, in_fd, out, log);
    }
    if (input.stay_open) {
        close(pipe_fds[0]);
        if (write(pipe_fds[1], input.bytes.data(), input.bytes.size()) !=
            static_cast<ssize_t>(input.bytes.size()))
            std::abort();
        if (input.signal_when_waiting != 0) {
            wait_until_sleeping(pid);
            kill(pid, input.signal_when_waiting);
        }
    }

    ProgramRun run;
    run.status = wait_bounded(pid);
    // Closed only after the child has ended, so that its input stays idle instead of ending.
    if (pipe_fds[1] >= 0)
        close(pipe_fds[1]);
    run.out = read_all(out);
    run.calls = lines(read_all(log));
    std::fclose(out);
    std::fclose(log);
    if (in_file != nullptr)
        std::fclose(in_file);
    return run;
}
