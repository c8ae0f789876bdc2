#include "rule_broker.h"

#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace test_support {

namespace {

using Clock = std::chrono::steady_clock;

// Up to n bytes from fd within the time-out; fewer only at its end or a close.
std::string read_exactly(int fd, std::size_t n, Clock::time_point deadline) {
    std::string data;
    while (data.size() < n) {
        auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
        if (left.count() <= 0 || !wait_readable(fd, left)) break;
        char buffer[65536];
        ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, n - data.size()), 0);
        if (got <= 0) break;
        data.append(buffer, static_cast<std::size_t>(got));
    }
    return data;
}

int accept_one(int listen_fd, const std::atomic<bool>& stop) {
    while (!stop) {
        if (wait_readable(listen_fd, Millis(20))) {
            int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) return fd;
        }
    }
    return -1;
}

int listen_or_throw() {
    int fd = listen_loopback(0);
    if (fd < 0) throw std::runtime_error("cannot listen");
    return fd;
}

}  // namespace

std::string read_whole_packet(int fd, Millis timeout) {
    auto deadline = Clock::now() + timeout;
    std::string packet = read_exactly(fd, 1, deadline);
    if (packet.empty()) return "";
    std::size_t length = 0;
    for (int shift = 0; shift < 28; shift += 7) {
        std::string digit = read_exactly(fd, 1, deadline);
        if (digit.empty()) return "";
        packet += digit;
        length |= static_cast<std::size_t>(digit[0] & 0x7f) << shift;
        if (!(digit[0] & 0x80)) {
            std::string body = read_exactly(fd, length, deadline);
            return body.size() == length ? packet + body : "";
        }
    }
    return "";
}

RuleBroker::RuleBroker(Rule rule)
    : rule_(std::move(rule)), listen_fd_(listen_or_throw()), port_(local_port(listen_fd_)),
      thread_([this] { serve(); }) {}

RuleBroker::~RuleBroker() {
    stop_ = true;
    if (int fd = active_fd_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
}

void RuleBroker::serve() {
    while (!stop_) {
        int fd = accept_one(listen_fd_, stop_);
        if (fd < 0) return;
        active_fd_ = fd;
        ++connections_;
        while (!stop_) {
            // Empty once the client closed; the destructor ends a wait here.
            std::string packet = read_whole_packet(fd, Millis(60000));
            if (packet.empty()) break;
            Answer answer = rule_(packet);
            if (!answer.bytes.empty() && !send_all(fd, answer.bytes.data(), answer.bytes.size())) break;
            if (answer.close) break;
        }
        active_fd_ = -1;
        ::close(fd);
    }
}

DowngradingProxy::DowngradingProxy(int broker_port)
    : broker_port_(broker_port), listen_fd_(listen_or_throw()), port_(local_port(listen_fd_)),
      thread_([this] { serve(); }) {}

DowngradingProxy::~DowngradingProxy() {
    stop_ = true;
    thread_.join();
    {
        std::lock_guard lock(mu_);
        for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : relays_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listen_fd_);
}

void DowngradingProxy::serve() {
    while (!stop_) {
        int client = accept_one(listen_fd_, stop_);
        if (client < 0) return;
        int broker = connect_loopback(broker_port_);
        std::lock_guard lock(mu_);
        fds_.push_back(client);
        fds_.push_back(broker);
        // The client's bytes go through untouched, on a thread of their own.
        relays_.emplace_back([client, broker] {
            char buffer[65536];
            for (;;) {
                ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
                if (got <= 0 || !send_all(broker, buffer, static_cast<std::size_t>(got))) break;
            }
            ::shutdown(broker, SHUT_RDWR);
        });
        relays_.emplace_back([this, client, broker] { relay(client, broker); });
    }
}

void DowngradingProxy::relay(int client, int broker) {
    // The broker's packets, one by one. The proxy answers a PUBREC with a
    // PUBREL of its own, and the client gets a PUBACK only with the
    // broker's PUBCOMP: once the broker has released the message, as a
    // broker that took it at QoS 1 has when it acks. (A PUBACK sent with
    // the PUBREL let the client's next connect overtake that PUBREL.)
    while (!stop_) {
        std::string packet = read_whole_packet(broker, Millis(60000));
        if (packet.empty()) break;
        const auto type = static_cast<unsigned char>(packet[0]) >> 4;
        if ((type == 5 || type == 7) && packet.size() >= 4) {  // PUBREC, PUBCOMP
            std::string answer = packet.substr(0, 4);
            answer[0] = type == 5 ? 0x62 : 0x40;  // PUBREL to the broker, PUBACK to the client
            answer[1] = 0x02;
            if (!send_all(type == 5 ? broker : client, answer.data(), answer.size())) break;
            continue;
        }
        if (!send_all(client, packet.data(), packet.size())) break;
    }
    ::shutdown(client, SHUT_RDWR);
}

}  // namespace test_support
