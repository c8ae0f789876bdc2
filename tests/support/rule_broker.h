// Fake MQTT peers that answer by rule rather than by script, for tests of
// a whole program: a server that hands every packet of every connection to
// a rule, and a proxy in front of a real broker that finishes each QoS 2
// handshake itself and acks it to the client with a PUBACK, as a broker does
// that takes QoS 2 as QoS 1. Each runs on threads
// of its own until it is destroyed.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net.h"

namespace test_support {

// One whole packet from fd (fixed header, remaining length, body), or ""
// once the peer closed or nothing came for the time-out.
std::string read_whole_packet(int fd, Millis timeout);

class RuleBroker {
public:
    struct Answer {
        std::string bytes;   // sent back at once
        bool close = false;  // then the connection ends
    };
    // Called on the broker's thread, one packet at a time.
    using Rule = std::function<Answer(const std::string& packet)>;

    explicit RuleBroker(Rule rule);
    ~RuleBroker();
    RuleBroker(const RuleBroker&) = delete;
    RuleBroker& operator=(const RuleBroker&) = delete;

    int port() const { return port_; }
    int connections() const { return connections_; }

private:
    void serve();

    Rule rule_;
    int listen_fd_;
    int port_;
    std::atomic<int> connections_{0};
    std::atomic<int> active_fd_{-1};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class DowngradingProxy {
public:
    explicit DowngradingProxy(int broker_port);
    ~DowngradingProxy();
    DowngradingProxy(const DowngradingProxy&) = delete;
    DowngradingProxy& operator=(const DowngradingProxy&) = delete;

    int port() const { return port_; }

private:
    void serve();
    void relay(int client, int broker);

    int broker_port_;
    int listen_fd_;
    int port_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<int> fds_;
    std::vector<std::thread> relays_;
    std::thread thread_;
};

}  // namespace test_support
