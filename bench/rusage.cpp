// Runs one program and writes its peak resident memory and CPU time to a
// file when it ends:
//
//   rusage FILE PROGRAM [ARGS...]
//
// FILE gets "<exit code> <peak RSS kB> <user s> <system s> <voluntary
// context switches>\n"; an exit by signal N is written as -N. A voluntary
// switch is a sleep the program went into: a wait for its input or a nap.  The program is forked from this small process
// because the kernel counts, in a process's peak, the memory of whatever it
// was forked from until its exec: started straight from the benchmark's
// interpreter, every program would show the interpreter's size.
// SIGTERM and SIGINT are passed on to the program; if this process is
// killed, so is the program.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

volatile sig_atomic_t child_pid = 0;

void pass_on(int sig) {
    if (child_pid > 0) kill(child_pid, sig);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::printf("usage: rusage FILE PROGRAM [ARGS...]\n");
        return 2;
    }
    // Blocked until the handler knows the child, so no signal is lost.
    sigset_t stops, previous;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigprocmask(SIG_BLOCK, &stops, &previous);

    pid_t pid = fork();
    if (pid < 0) return 2;
    if (pid == 0) {
        // Killed with us, so a stalled program never outlives a time-out.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() == 1) _exit(127);
        sigprocmask(SIG_SETMASK, &previous, nullptr);
        execvp(argv[2], argv + 2);
        _exit(127);
    }
    child_pid = pid;
    struct sigaction action {};
    action.sa_handler = pass_on;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    sigprocmask(SIG_SETMASK, &previous, nullptr);

    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) return 2;
    }
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    if (FILE* out = std::fopen(argv[1], "w")) {
        std::fprintf(out, "%d %ld %ld.%06ld %ld.%06ld %ld\n", code, usage.ru_maxrss,
                     static_cast<long>(usage.ru_utime.tv_sec), static_cast<long>(usage.ru_utime.tv_usec),
                     static_cast<long>(usage.ru_stime.tv_sec), static_cast<long>(usage.ru_stime.tv_usec),
                     usage.ru_nvcsw);
        std::fclose(out);
    }
    return code >= 0 ? code : 128 - code;
}
