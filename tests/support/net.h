// Loopback socket helpers shared by the test servers and the process helpers.
#pragma once

#include <chrono>

namespace test_support {

using Millis = std::chrono::milliseconds;

// What is left of the time until the deadline, never less than nothing.
Millis left_until(std::chrono::steady_clock::time_point deadline);

// A port on 127.0.0.1 that was free a moment ago (bound to 0, read back, closed).
int free_port();

// A listening socket on 127.0.0.1:port (0 picks one), SO_REUSEADDR set; -1 on failure.
int listen_loopback(int port);

// The local port a bound socket has.
int local_port(int fd);

// A connected socket to 127.0.0.1:port, or -1.
int connect_loopback(int port);

// Polls until something accepts connections on the port, or the time-out ends.
bool wait_listening(int port, Millis timeout);

// Waits until fd is readable (or hung up); false on time-out.
bool wait_readable(int fd, Millis timeout);

// Sets TCP_NODELAY: each write goes at once.
void no_delay(int fd);

// Writes all bytes (no SIGPIPE); false when the peer is gone.
bool send_all(int fd, const void* data, std::size_t size);

}  // namespace test_support
