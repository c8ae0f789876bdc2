// A scripted WebSocket server for hand-written frames, on the fake broker's
// socket: it reads the client's Upgrade request and its masked frames, and
// sends whatever bytes a test gives it, frames that break the rules included.
#pragma once

#include <optional>
#include <string>

#include "fake_broker.h"

namespace ws_test {

using test_support::Millis;

struct Frame {
    int first = 0;         // FIN, reserved bits and opcode
    bool masked = false;
    std::string mask;      // its four bytes, when masked
    std::string payload;   // unmasked
};

class FakeWsServer {
public:
    int port() const { return raw_.port(); }
    std::string uri(const std::string& path = "/mqtt") const {
        return "ws://127.0.0.1:" + std::to_string(port()) + path;
    }
    test_support::FakeBroker& raw() { return raw_; }

    // Takes the next connection and reads its request head; "" on time-out.
    std::string accept_upgrade(Millis timeout = Millis(5000));
    // Accepts the request read last, as a server does; more follows the head.
    bool switch_protocols(const std::string& more = "");
    // Both steps, and the CONNECT that follows; false when any is missing.
    bool open(std::string* connect = nullptr);

    std::optional<Frame> read_frame(Millis timeout = Millis(5000));
    // One MQTT packet from the binary frames, however they split or join
    // packets; "" when none is whole within the time-out.
    std::string read_packet(Millis timeout = Millis(5000));
    bool send(const std::string& bytes) { return raw_.send(bytes); }

private:
    test_support::FakeBroker raw_;
    std::string request_;
    std::string stream_;  // binary payload read and not yet handed out
};

// An unmasked frame as a server writes it: the first byte given whole, the
// length in its shortest form.
std::string server_frame(int first, const std::string& payload);
// The 101 answer that accepts this request's key.
std::string switching_answer(const std::string& request);

}  // namespace ws_test
