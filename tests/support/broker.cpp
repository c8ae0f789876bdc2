#include "broker.h"

#include <csignal>
#include <stdexcept>
#include <unistd.h>

namespace test_support {

namespace {

const Millis start_timeout(5000);

}  // namespace

Broker::Broker(std::vector<std::string> extra_config, int port)
    : port_(port), extra_config_(std::move(extra_config)) {
    // A free port can be taken by someone else before mosquitto binds it;
    // with a port of our own choice, try another one.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (port == 0) port_ = free_port();
        if (start()) return;
        if (port != 0) break;
    }
    throw std::runtime_error("mosquitto did not start on port " + std::to_string(port_) + ":\n" + log() +
                             (process_ ? process_->errors() : ""));
}

Broker::~Broker() = default;

bool Broker::start() {
    std::string config = "listener " + std::to_string(port_) + " 127.0.0.1\n"
                         "allow_anonymous true\n"
                         "log_type all\n"
                         "log_dest file " + dir_.file("log") + "\n"
                         "persistence false\n";
    // As root mosquitto would drop to its own user otherwise.
    if (geteuid() == 0) config += "user root\n";
    for (const auto& line : extra_config_) config += line + "\n";
    write_file(dir_.file("mosquitto.conf"), config);

    // Listening alone is not enough: mosquitto opens its first listener
    // before it fails on a later one, and another process may answer on a
    // port that was free a moment ago. Its own "running" line says it is up.
    const auto runs = [&] {
        const std::string text = log();
        size_t n = 0;
        for (size_t at = text.find(" running"); at != std::string::npos; at = text.find(" running", at + 1)) ++n;
        return n;
    };
    const size_t runs_before = runs();
    process_ = std::make_unique<Process>(std::vector<std::string>{"mosquitto", "-c", dir_.file("mosquitto.conf")});
    return eventually([&] { return !process_->running() || (runs() > runs_before && wait_listening(port_, Millis(0))); },
                      start_timeout) &&
           process_->running();
}

bool Broker::running() const {
    return process_ && process_->running();
}

void Broker::end(int signal) {
    if (!process_) return;
    process_->send_signal(signal);
    process_->wait(start_timeout);
    process_.reset();
}

void Broker::stop() { end(SIGTERM); }
void Broker::kill() { end(SIGKILL); }

void Broker::pause() {
    if (process_) process_->send_signal(SIGSTOP);
}

void Broker::resume() {
    if (process_) process_->send_signal(SIGCONT);
}

void Broker::restart() {
    stop();
    // The old listening socket can linger for a moment after the exit.
    if (!eventually([&] { return start(); }, start_timeout))
        throw std::runtime_error("mosquitto did not restart on port " + std::to_string(port_));
}

std::string Broker::log() const {
    return read_file(dir_.file("log"));
}

bool Broker::wait_for_log(const std::string& text, Millis timeout) const {
    return eventually([&] { return log().find(text) != std::string::npos; }, timeout);
}

}  // namespace test_support
