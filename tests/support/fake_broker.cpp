/*
 * Lets a test play the server side of a connection by hand, byte by byte. It holds one listening
 * socket for its whole life and at most one client in fd_, which is -1 when there is none.
 * accept() must succeed before reads and sends can do anything; without a client they return
 * empty, zero or false.
 */
#include "fake_broker.h"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace test_support {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

FakeBroker::FakeBroker() : listen_fd_(listen_loopback(0)) {
    if (listen_fd_ < 0) throw std::runtime_error("fake broker cannot listen");
    port_ = local_port(listen_fd_);
}

FakeBroker::~FakeBroker() {
    // The member drops the client; the global close below is for the listening socket.
    close();
    ::close(listen_fd_);
}

bool FakeBroker::accept(Millis timeout) {
    // Drops the previous client first, so after a timeout there is no client at all.
    close();
    if (!wait_readable(listen_fd_, timeout)) return false;
    fd_ = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return fd_ >= 0;
}

std::string FakeBroker::read(std::size_t n, Millis timeout) {
    std::string data;
    auto deadline = Clock::now() + timeout;
    while (fd_ >= 0 && data.size() < n && wait_readable(fd_, left_until(deadline))) {
        char buffer[4096];
        // Never takes more than was asked for, so the bytes of a following packet stay in the
        // socket.
        std::size_t want = std::min(sizeof buffer, n - data.size());
        ssize_t got = recv(fd_, buffer, want, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        data.append(buffer, static_cast<std::size_t>(got));
    }
    return data;
}

std::string FakeBroker::read_packet(Millis timeout) {
    auto deadline = Clock::now() + timeout;
    std::string packet = read(1, left_until(deadline));
    if (packet.empty()) return "";
    std::size_t length = 0;
    // Seven bits per byte, lowest first: c1 02 gives 0x41 + (2 << 7) = 321. A fourth byte that
    // still has its top bit set is refused with an empty result.
    for (int shift = 0; shift < 28; shift += 7) {
        std::string digit = read(1, left_until(deadline));
        if (digit.empty()) return "";
        packet += digit;
        length |= static_cast<std::size_t>(digit[0] & 0x7f) << shift;
        if (!(digit[0] & 0x80)) {
            std::string body = read(length, left_until(deadline));
            return body.size() == length ? packet + body : "";
        }
    }
    return "";
}

bool FakeBroker::send(const std::string& data) {
    return fd_ >= 0 && send_all(fd_, data.data(), data.size());
}

std::size_t FakeBroker::send_until_stalled(const std::string& data, Millis period) {
    std::size_t done = 0;
    while (fd_ >= 0 && done < data.size()) {
        // MSG_DONTWAIT makes a full buffer return EAGAIN instead of blocking, and MSG_NOSIGNAL
        // turns a lost peer into an error instead of SIGPIPE.
        ssize_t sent = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            done += static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
        pollfd p{fd_, POLLOUT, 0};
        // No room within the period counts as stalled; each successful send starts a fresh period.
        if (::poll(&p, 1, static_cast<int>(period.count())) <= 0) break;
    }
    return done;
}

void FakeBroker::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Discards data that still arrives. An end of stream or an error such as a reset counts as closed,
// but fd_ stays open until close().
bool FakeBroker::wait_closed(Millis timeout) {
    auto deadline = Clock::now() + timeout;
    while (fd_ >= 0 && wait_readable(fd_, left_until(deadline))) {
        char buffer[4096];
        ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return true;
    }
    return fd_ < 0;
}

// A peer that closes also makes the socket readable, so that does not pass as silence.
bool FakeBroker::silent_for(Millis period) {
    return fd_ < 0 || !wait_readable(fd_, period);
}

std::string bytes(std::initializer_list<int> values) {
    std::string data;
    for (int value : values) data += static_cast<char>(value);
    return data;
}

}  // namespace test_support
