// The stop flag and its signal handler, the same in both programs.
#pragma once

#include <csignal>

// 0 at start, set to 1 by handle_stop_signal and never reset; the main loop
// reads it afresh between passes.
extern volatile std::sig_atomic_t stop_requested;

// Puts SIGINT back to its default action, so that a second interrupt ends
// the process, and sets the stop flag.
void handle_stop_signal(int signal);

// Installs handle_stop_signal for SIGINT, then SIGTERM. With interrupt_reads
// a read that waits for input ends when a signal comes instead of going on.
void install_stop_handlers(bool interrupt_reads);
