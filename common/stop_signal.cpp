/*
 * Turns SIGINT and SIGTERM into a flag, with nothing in the handler but calls and stores a signal
 * handler may make.
 */
#include "stop_signal.h"

volatile std::sig_atomic_t stop_requested = 0;

void handle_stop_signal(int)
{
    std::signal(SIGINT, SIG_DFL);
    stop_requested = 1;
}

void install_stop_handlers(bool interrupt_reads)
{
    struct sigaction action = {};
    action.sa_handler = handle_stop_signal;
    sigemptyset(&action.sa_mask);
    // Without SA_RESTART a blocked read fails with EINTR.
    action.sa_flags = interrupt_reads ? 0 : SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}
