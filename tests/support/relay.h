// A TCP relay on a loopback port, as a TLS terminator, a load balancer or
// an ingress stands between a client and its broker: each side is a TCP
// connection of its own, with TCP_NODELAY, so the relay's kernel (not the
// client's) acknowledges what the broker sends. Each direction may be
// delayed by a fixed time, for a slow link. Built into the tests' support
// library and into bench/relay.
#pragma once

#include <atomic>
#include <chrono>
#include <list>
#include <mutex>
#include <thread>

namespace test_support {

class Relay {
public:
    using Delay = std::chrono::microseconds;

    // Forwards every connection to 127.0.0.1:target_port; throws when it
    // cannot listen.
    explicit Relay(int target_port, Delay to_server = Delay::zero(), Delay to_client = Delay::zero());
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    int port() const { return port_; }
    int connections() const { return accepted_; }

private:
    struct Pipe;
    struct Link;

    void accept_loop();
    void start(int client, int server);

    int listen_fd_;
    int port_;
    int target_port_;
    Delay to_server_;
    Delay to_client_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::mutex mutex_;  // guards links_
    std::list<Link> links_;
    std::thread acceptor_;
};

}  // namespace test_support
