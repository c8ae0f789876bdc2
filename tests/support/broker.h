// A private mosquitto on a loopback port, with its config and log in a
// temporary directory. It can be stopped and started again on the same port.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "net.h"
#include "process.h"
#include "temp_dir.h"

namespace test_support {

class Broker {
public:
    // port 0: a free one. extra_config lines are appended (TLS listeners).
    explicit Broker(std::vector<std::string> extra_config = {}, int port = 0);
    ~Broker();

    int port() const { return port_; }
    const std::string& dir() const { return dir_.path(); }
    std::string uri() const { return "127.0.0.1:" + std::to_string(port_); }
    bool running() const;

    void stop();     // SIGTERM, waits for the exit
    void kill();     // SIGKILL, waits for the exit
    void restart();  // start again on the same port (stops first if running)
    // SIGSTOP and SIGCONT: connections stay open, nothing is answered.
    void pause();
    void resume();

    std::string log() const;
    bool wait_for_log(const std::string& text, Millis timeout) const;

private:
    bool start();
    void end(int signal);

    TempDir dir_;
    int port_;
    std::vector<std::string> extra_config_;
    std::unique_ptr<Process> process_;
};

}  // namespace test_support
