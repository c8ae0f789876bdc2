// A TCP proxy on a loopback port that forwards every connection to a target
// port and can break the path on command: cut, cut after a byte count, stall,
// corrupt a byte, refuse new connections.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <thread>

#include "net.h"

namespace test_support {

enum class Direction { client_to_server, server_to_client, both };

class Proxy {
public:
    explicit Proxy(int target_port);
    ~Proxy();
    Proxy(const Proxy&) = delete;
    Proxy& operator=(const Proxy&) = delete;

    int port() const { return port_; }

    // Closes every open connection now.
    void cut();
    // Cuts the connection that carries byte number n (counted in the given
    // direction from now on, over all connections) right after forwarding it;
    // cut_every starts counting again after each cut.
    void cut_after(std::size_t bytes, Direction direction = Direction::both);
    void cut_every(std::size_t bytes, Direction direction = Direction::both);
    // While stalled nothing is forwarded either way; the sockets stay open.
    void stall(bool on);
    // XORs the byte at this offset of each connection's stream in the direction.
    void flip(std::size_t offset, std::uint8_t mask, Direction direction);
    // While refusing, new connections are reset as soon as they arrive.
    void refuse(bool on);

    int connections() const { return accepted_; }  // accepted so far, refused ones excluded
    std::size_t forwarded(Direction direction) const;

private:
    struct Link;
    struct CutRule {
        bool armed = false;
        bool repeat = false;
        std::size_t every = 0;
        std::size_t left = 0;
        Direction direction = Direction::both;
    };

    void accept_loop();
    void pump(Link& link);
    // Forwards one read from one side; false when the link is over.
    bool forward(Link& link, bool to_server);
    void shut(Link& link);

    int listen_fd_;
    int port_;
    int target_port_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> stalled_{false};
    std::atomic<bool> refusing_{false};
    std::atomic<int> accepted_{0};
    std::atomic<std::size_t> to_server_{0};
    std::atomic<std::size_t> to_client_{0};

    mutable std::mutex mutex_;  // guards links_, rule_, flip_*
    std::list<Link> links_;
    CutRule rule_;
    bool flip_on_ = false;
    std::size_t flip_offset_ = 0;
    std::uint8_t flip_mask_ = 0;
    Direction flip_direction_ = Direction::both;

    std::thread acceptor_;
};

}  // namespace test_support
