/*
 * Starts a child in a process group of its own with its standard streams redirected, then lets the
 * test feed, signal and await it. The constructor opens every descriptor before it forks, so the
 * child only has to duplicate them and exec. The end of the child is learned in reap() alone,
 * which stores the status once; wait(), running(), send_signal() and the destructor all build on
 * that stored value.
 */
#include "process.h"

#include <csignal>
#include <fcntl.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test_support {

std::string ExitStatus::describe() const {
    return (signaled ? "signal " : "exit ") + std::to_string(code);
}

namespace {

// The mode only matters together with O_CREAT. O_CLOEXEC keeps the original descriptor out of the
// program that is run; the copies dup2 makes do not inherit the flag.
int open_or_throw(const std::string& path, int flags) {
    int fd = open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    return fd;
}

// Runs in the forked child: only async-signal-safe calls until exec.
[[noreturn]] void exec_child(char* const* argv, pid_t parent, int in, int out, int err) {
    setpgid(0, 0);
    // A test process that dies without unwinding takes its children along.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died between fork and prctl, in which case no death signal would ever
    // come.
    if (getppid() != parent) _exit(127);
    // A signal mask and ignored signals survive exec, so both are put back to their defaults here.
    sigset_t all;
    sigemptyset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    for (int signal : {SIGINT, SIGTERM, SIGPIPE, SIGCHLD}) std::signal(signal, SIG_DFL);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execvp(argv[0], argv);
    // Reached only when exec failed; the test then sees exit status 127.
    _exit(127);
}

}  // namespace

Process::Process(std::vector<std::string> argv, Input input) {
    if (argv.empty()) throw std::invalid_argument("empty argv");
    std::vector<char*> args;
    // The pointers lead into argv, which is not touched again, so the child needs no allocation
    // after the fork.
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);

    int in = -1;
    switch (input.kind) {
    case Input::Kind::none: in = open_or_throw("/dev/null", O_RDONLY); break;
    case Input::Kind::text:
        write_file(temp_.file("stdin"), input.value);
        in = open_or_throw(temp_.file("stdin"), O_RDONLY);
        break;
    case Input::Kind::file: in = open_or_throw(input.value, O_RDONLY); break;
    case Input::Kind::descriptor:
        in = fcntl(input.fd, F_DUPFD_CLOEXEC, 0);
        if (in < 0) throw std::runtime_error("dup failed");
        break;
    case Input::Kind::pipe: {
        // A socket rather than a pipe: writes to a child that has gone
        // fail with EPIPE instead of raising SIGPIPE in the test.
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) throw std::runtime_error("socketpair failed");
        shutdown(ends[0], SHUT_WR);
        in = ends[0];
        input_fd_ = ends[1];
        break;
    }
    }
    int out = open_or_throw(stdout_path(), O_WRONLY | O_CREAT | O_TRUNC);
    int err = open_or_throw(temp_.file("stderr"), O_WRONLY | O_CREAT | O_TRUNC);

    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) exec_child(args.data(), parent, in, out, err);
    // Closed before the fork result is looked at, so that a failed fork does not leave these three
    // open.
    close(in);
    close(out);
    close(err);
    if (pid_ < 0) throw std::runtime_error("fork failed");
    // Also here, so that the group exists before the child got to run.
    setpgid(pid_, pid_);
}

Process::~Process() {
    close_input();
    if (pid_ <= 0) return;  // never kill(-1) or our own group
    // Sent even when the child was reaped already, since its own children may live on in the
    // group.
    kill(-pid_, SIGKILL);
    if (!status_) reap(0);
}

bool Process::write_input(const std::string& bytes) {
    return input_fd_ >= 0 && send_all(input_fd_, bytes.data(), bytes.size());
}

void Process::close_input() {
    if (input_fd_ >= 0) close(input_fd_);
    input_fd_ = -1;
}

bool Process::wait_for_output(const std::string& text, Millis timeout) const {
    return eventually([&] { return output().find(text) != std::string::npos; }, timeout);
}

void Process::send_signal(int signal) {
    // Once reaped, the pid may belong to another process.
    if (!status_) kill(pid_, signal);
}

// With flags 0 this blocks until the end, with WNOHANG it only looks. The status is kept because
// waitpid reports an end just once. A child ended by SIGKILL gives {true, 9}, one that calls
// exit(3) gives {false, 3}.
bool Process::reap(int flags) {
    if (status_) return true;
    int raw = 0;
    pid_t rc;
    do {
        rc = waitpid(pid_, &raw, flags);
    } while (rc < 0 && errno == EINTR);
    if (rc != pid_) return false;
    status_ = WIFSIGNALED(raw) ? ExitStatus{true, WTERMSIG(raw)} : ExitStatus{false, WEXITSTATUS(raw)};
    return true;
}

// Empty after a time-out; the child then runs on and may be waited for again.
std::optional<ExitStatus> Process::wait(Millis timeout) {
    eventually([&] { return reap(WNOHANG); }, timeout);
    return status_;
}

bool Process::running() {
    return !reap(WNOHANG);
}

}  // namespace test_support
