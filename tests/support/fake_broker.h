// A scripted MQTT server for hand-written bytes, driven step by step from
// the test thread: accept, read, compare, send, close, or stay silent.
#pragma once

#include <string>

#include "hex.h"
#include "net.h"

namespace test_support {

class FakeBroker {
public:
    FakeBroker();  // listens on a free loopback port at once
    ~FakeBroker();
    FakeBroker(const FakeBroker&) = delete;
    FakeBroker& operator=(const FakeBroker&) = delete;

    int port() const { return port_; }
    std::string uri() const { return "127.0.0.1:" + std::to_string(port_); }

    // Takes the next client connection (closing the current one); false on time-out.
    bool accept(Millis timeout = Millis(5000));
    // Up to n bytes: fewer only when the time-out ends or the client closes.
    std::string read(std::size_t n, Millis timeout = Millis(5000));
    // One whole packet (fixed header, remaining length, body), or "" when
    // none is complete within the time-out.
    std::string read_packet(Millis timeout = Millis(5000));
    // False when the client is gone.
    bool send(const std::string& bytes);
    // Sends until the client stops taking bytes for the period, or all went;
    // how many went.
    std::size_t send_until_stalled(const std::string& bytes, Millis period);
    void close();
    // True when the client closed its side (or reset) within the time-out.
    // Bytes that arrive meanwhile are dropped.
    bool wait_closed(Millis timeout = Millis(5000));
    // True when nothing arrives and the client does not close within the period.
    bool silent_for(Millis period);

private:
    int listen_fd_;
    int port_;
    int fd_ = -1;
};

// Bytes from a list of values, for writing packets by hand: bytes({0x20, 2, 0, 0}).
std::string bytes(std::initializer_list<int> values);

}  // namespace test_support
