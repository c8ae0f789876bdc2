#include "net.h"

#include <random>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace test_support {

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

Millis left_until(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? left : Millis(0);
}

int listen_loopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int on = 1;
    // Lets a restarted server bind its port while connections of the old one are still in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = loopback(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 64) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int local_port(int fd) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return -1;
    return ntohs(address.sin_port);
}

int free_port() {
    // Below the kernel's ephemeral range, and at random: a port that the
    // kernel hands out for port 0 comes back soon after it is freed, so a
    // broker that a test killed would find its port taken over by another
    // test's broker, and a reconnect would reach that one.
    static thread_local std::mt19937 pick{std::random_device{}()};
    std::uniform_int_distribution<int> below_ephemeral(20000, 32767);
    for (int attempt = 0; attempt < 100; ++attempt) {
        int port = below_ephemeral(pick);
        // A port counts as free when listening on it works. It is given up again at once, so
        // another process can take it before the caller does.
        int fd = listen_loopback(port);
        if (fd >= 0) {
            close(fd);
            return port;
        }
    }
    // After 100 taken ports the kernel chooses instead.
    int fd = listen_loopback(0);
    if (fd < 0) return -1;
    int port = local_port(fd);
    close(fd);
    return port;
}

int connect_loopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address = loopback(port);
    int rc;
    do {
        rc = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool wait_listening(int port, Millis timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The probe is a full connection, so the server sees a client come and go. It precedes the
        // clock check, so even a zero time-out gets one try.
        int fd = connect_loopback(port);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(Millis(10));
    }
}

bool wait_readable(int fd, Millis timeout) {
    pollfd entry{fd, POLLIN, 0};
    int rc;
    do {
        rc = poll(&entry, 1, static_cast<int>(timeout.count()));
    } while (rc < 0 && errno == EINTR);
    return rc > 0;
}

bool send_all(int fd, const void* data, std::size_t size) {
    auto bytes = static_cast<const char*>(data);
    while (size > 0) {
        // A send may take just part of the data, so both pointer and size advance by what went;
        // size 0 succeeds without a call.
        ssize_t sent = send(fd, bytes, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

void no_delay(int fd) {
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace test_support
