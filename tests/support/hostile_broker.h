// A server that takes each client's CONNECT and answers with what a broken
// or malicious broker might send: a table of hand-written replies and
// seeded mutations of a valid exchange. It serves one connection after the
// other on its own thread, every one with the same script, so that a
// client's reconnects meet the same hostility.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net.h"

namespace test_support {

// What the server does once its reply has gone out.
enum class Tail {
    close,    // closes the connection
    silent,   // keeps it open and says nothing more
    dribble,  // sends one filler byte every 100 ms, forever
    flood,    // sends the filler bytes again and again, as fast as it can
    pong,     // answers every PINGREQ and nothing else
};

struct Hostility {
    std::string name;
    std::string reply;   // sent as soon as the CONNECT has arrived
    Tail tail = Tail::close;
    std::string filler;  // what dribble and flood repeat
    // What a client's connect must return, and whether the connection is
    // then lost on its own (without the client giving up first).
    int connect_status = 0;
    bool lost = true;
    // How many messages the client must hand out before the end (-1: a
    // stream of them, more than one); unchecked when empty.
    std::optional<int> delivered;
};

// Every hand-written hostile answer, each with the outcome it must have.
const std::vector<Hostility>& hostile_table();

// The seeded mutation of a valid exchange (CONNACK, then messages at every
// QoS, acks, a ping answer). Odd seeds mutate the CONNACK as well, even
// seeds keep it and mutate what follows. Always closes after the reply.
Hostility mutated_exchange(std::uint32_t seed);

class HostileBroker {
public:
    explicit HostileBroker(Hostility script);
    ~HostileBroker();
    HostileBroker(const HostileBroker&) = delete;
    HostileBroker& operator=(const HostileBroker&) = delete;

    int port() const { return port_; }
    std::string uri() const { return "127.0.0.1:" + std::to_string(port_); }
    int connections() const { return connections_; }
    // Packets of this type (1..15) the clients sent after their CONNECT,
    // counted while a tail runs (not with Tail::close).
    int received(int type) const { return received_[type & 15]; }

private:
    void serve();
    void play(int fd);
    void run_tail(int fd);
    // Counts the whole packets at the front of in (and drops them); true
    // when one of them was a PINGREQ.
    bool take_packets(std::string& in);

    Hostility script_;
    int listen_fd_;
    int port_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::atomic<int> received_[16] = {};
    std::thread server_;
};

}  // namespace test_support
