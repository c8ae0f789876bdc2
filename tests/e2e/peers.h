// The mosquitto command-line clients as peers of our programs, on either
// broker kind.
#pragma once

#include <string>
#include <vector>

#include "process.h"
#include "server.h"

namespace e2e {

// mosquitto_sub printing '%l %q %r %x' per message (see peer_line); the
// constructor returns once the broker has acknowledged the subscription.
class PeerSub {
public:
    PeerSub(const TestServer& server, const std::string& topic, int qos, int count,
            std::vector<std::string> extra = {});

    // Lines so far, only those ended by their line feed.
    std::vector<std::string> lines() const;
    // Waits until this many lines have arrived.
    bool has(std::size_t lines, Millis timeout) const;
    test_support::Process& process() { return process_; }

private:
    std::string id_;
    test_support::Process process_;
};

// mosquitto_pub of one payload (a file when it holds zero bytes, -n when
// empty); returns its exit status, -1 when it hangs.
int peer_publish(const TestServer& server, const std::string& topic, const std::string& payload, int qos,
                 std::vector<std::string> extra = {});

// mosquitto_pub -l: every line written to its input as one message, from
// one connection. Close its input only once everything has arrived: at QoS 1
// and 2 it drops the lines it still holds when its input ends.
test_support::Process peer_publish_lines(const TestServer& server, const std::string& topic, int qos);

// A client id no other process of this host uses.
std::string unique_id(const std::string& role);

}  // namespace e2e
