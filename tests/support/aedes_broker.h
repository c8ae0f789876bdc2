// A private aedes broker (node) on a loopback port, as a second server for
// the end-to-end tests. Its event lines (connected, subscribed, ...) are the
// log that tests wait on.
#pragma once

#include <memory>
#include <string>

#include "net.h"
#include "process.h"

namespace test_support {

class AedesBroker {
public:
    // script: aedes_broker.js; prefix: the npm prefix aedes is installed in.
    AedesBroker(std::string script, std::string prefix);

    // Empty when node and the package are there, otherwise what is missing.
    static std::string unavailable(const std::string& prefix);

    int port() const { return port_; }
    std::string log() const { return process_ ? process_->output() : std::string(); }
    bool wait_for_log(const std::string& text, Millis timeout) const;
    void stop();  // SIGTERM, waits for the exit

private:
    bool start();

    std::string script_;
    std::string prefix_;
    int port_ = 0;
    std::unique_ptr<Process> process_;
};

}  // namespace test_support
