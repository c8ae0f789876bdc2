// A private aedes broker (node) on a loopback port, as a second server for
// the end-to-end tests. Its event lines (connected, subscribed, ...) are the
// log that tests wait on.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "net.h"
#include "process.h"

namespace test_support {

// How the broker listens: plain MQTT, MQTT over WebSockets, or WebSockets
// behind TLS with this certificate and key, asking for a client
// certificate of client_ca when one is named.
struct AedesListener {
    enum class Kind { mqtt, ws, wss };
    Kind kind = Kind::mqtt;
    std::string cert, key, client_ca;
};

class AedesBroker {
public:
    // script: aedes_broker.js; prefix: the npm prefix aedes is installed in.
    AedesBroker(std::string script, std::string prefix, AedesListener listener = {});

    // Empty when node and the packages are there, otherwise what is missing.
    static std::string unavailable(const std::string& prefix);

    int port() const { return port_; }
    std::string log() const { return process_ ? process_->output() : std::string(); }
    bool wait_for_log(const std::string& text, Millis timeout) const;
    void stop();  // SIGTERM, waits for the exit

private:
    bool start();

    std::string script_;
    std::string prefix_;
    std::vector<std::string> listener_args_;
    int port_ = 0;
    std::unique_ptr<Process> process_;
};

}  // namespace test_support
