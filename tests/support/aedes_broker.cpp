/*
 * Starts a node process running the broker script on a free loopback port and follows it through
 * its output. The constructor turns the listener into script arguments and retries with new ports
 * until start() sees the broker listening. Later waits poll the same output, which is the only
 * state shared with the process.
 */
#include "aedes_broker.h"

#include <csignal>
#include <stdexcept>
#include <sys/stat.h>

namespace test_support {

namespace {

const Millis start_timeout(10000);

bool exists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

bool node_runs() {
    Process probe({"node", "--version"});
    auto status = probe.wait(start_timeout);
    return status && status->exited_with(0);
}

}  // namespace

// Names the first thing missing, looking for node before the packages.
std::string AedesBroker::unavailable(const std::string& prefix) {
    if (!node_runs()) return "node is not installed";
    for (const char* package : {"aedes", "aedes-server-factory", "mqtt"})
        if (!exists(prefix + "/node_modules/" + package + "/package.json"))
            return std::string(package) + " is not installed in " + prefix;
    return {};
}

AedesBroker::AedesBroker(std::string script, std::string prefix, AedesListener listener)
    : script_(std::move(script)), prefix_(std::move(prefix)) {
    using Kind = AedesListener::Kind;
    // Arguments are positional: plain MQTT adds none, while wss with a client CA gives "wss",
    // certificate, key, CA in that order.
    if (listener.kind != Kind::mqtt) listener_args_.push_back(listener.kind == Kind::ws ? "ws" : "wss");
    if (listener.kind == Kind::wss) listener_args_.insert(listener_args_.end(), {listener.cert, listener.key});
    if (!listener.client_ca.empty()) listener_args_.push_back(listener.client_ca);
    // Another process may take the free port before node binds it.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = free_port();
        if (start()) return;
    }
    throw std::runtime_error("aedes did not start:\n" + log() + (process_ ? process_->errors() : ""));
}

bool AedesBroker::start() {
    std::vector<std::string> argv = {"node", script_, std::to_string(port_), prefix_};
    argv.insert(argv.end(), listener_args_.begin(), listener_args_.end());
    process_ = std::make_unique<Process>(argv);
    // An early exit ends the wait too, so a taken port does not cost the full timeout; the second
    // running() tells the two outcomes apart.
    return eventually([&] { return !process_->running() || log().find("listening") != std::string::npos; },
                      start_timeout) &&
           process_->running();
}

// Searches the whole output so far, so text logged before the call matches at once.
bool AedesBroker::wait_for_log(const std::string& text, Millis timeout) const {
    return eventually([&] { return log().find(text) != std::string::npos; }, timeout);
}

// process_ is kept, so log() can still be read afterwards.
void AedesBroker::stop() {
    if (!process_) return;
    process_->send_signal(SIGTERM);
    process_->wait(start_timeout);
}

}  // namespace test_support
