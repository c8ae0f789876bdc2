// The mosquitto command-line clients as independent peers of our programs.
#pragma once

#include <string>
#include <vector>

#include "broker.h"
#include "process.h"

namespace test_support {

struct PeerSubscription {
    std::string topic;
    int qos = 0;
    int count = 1;     // -C: exits after this many messages
    int seconds = 10;  // -W: exits after this long at the latest
    std::vector<std::string> extra;
};

// mosquitto_sub printing '%l %q %r %x' (length, QoS, retained, hex payload),
// started in the background; the constructor returns once the broker has
// acknowledged its subscription.
class PeerSubscriber {
public:
    PeerSubscriber(const Broker& broker, PeerSubscription subscription);

    // Output lines so far, without their line feeds (see complete_lines).
    std::vector<std::string> lines() const;
    // Waits for the exit (-C reached or -W passed).
    std::optional<ExitStatus> wait(Millis timeout) { return process_.wait(timeout); }
    Process& process() { return process_; }

private:
    std::string id_;
    Process process_;
};

// The lines of a peer's output that a line feed has ended, without it: the
// peer may be writing the last one while the test reads, and a half-written
// line would look like a wrong payload.
std::vector<std::string> complete_lines(const std::string& output);

// The line PeerSubscriber prints for a message.
std::string peer_line(const std::string& payload, int qos, bool retained);

// Runs mosquitto_pub -m PAYLOAD (or -n when empty) and waits for it.
// Payloads with zero bytes go through a file (-f).
ExitStatus peer_publish(const Broker& broker, const std::string& topic, const std::string& payload, int qos,
                        std::vector<std::string> extra = {});

}  // namespace test_support
