// The broker a test runs against, mosquitto or aedes, behind one face.
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "net.h"

namespace e2e {

using test_support::Millis;

enum class BrokerKind { mosquitto, aedes };

inline void PrintTo(BrokerKind kind, std::ostream* out) {
    *out << (kind == BrokerKind::mosquitto ? "mosquitto" : "aedes");
}

class TestServer {
public:
    virtual ~TestServer() = default;
    virtual int port() const = 0;
    virtual std::string log() const = 0;
    virtual void stop() = 0;

    // True once the broker has acknowledged this many subscriptions of the client.
    bool subscribed(const std::string& client_id, int times, Millis timeout) const;
    // True once the broker has accepted a connection of the client.
    bool connected(const std::string& client_id, Millis timeout) const;

protected:
    // The log text that marks an accepted connection of the client.
    virtual std::string connection_mark(const std::string& client_id) const = 0;
    // The log text that marks one acknowledged subscription of the client.
    virtual std::string subscription_mark(const std::string& client_id) const = 0;
};

// The server of that kind on a free port, or null with the reason why it
// cannot run here.
std::unique_ptr<TestServer> start_server(BrokerKind kind, std::string& unavailable);

// Occurrences of a text in another one.
int count_of(const std::string& text, const std::string& part);

}  // namespace e2e
