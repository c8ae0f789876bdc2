/*
 * Starts a real mosquitto or aedes broker for a test and tells, from the text of its log, which
 * clients have connected or subscribed. start_server() picks the subclass; each one owns its
 * broker process wrapper and supplies the log marks of that broker. The shared waits in TestServer
 * build the mark once, then poll the growing log until the mark is there or the time-out ends.
 */
#include "server.h"

#include "aedes_broker.h"
#include "broker.h"
#include "eventually.h"

namespace e2e {

namespace {

class Mosquitto : public TestServer {
public:
    // The subscribers here take 100,000 messages in a burst; the default
    // queue of 1000 per client would drop some of them at the broker.
    Mosquitto() : broker_({"max_queued_messages 0"}) {}
    int port() const override { return broker_.port(); }
    std::string log() const override { return broker_.log(); }
    void stop() override { broker_.stop(); }

private:
    // The text on both sides of the id keeps "tap-1" from matching a line about "tap-12".
    std::string connection_mark(const std::string& client_id) const override {
        return " as " + client_id + " (";
    }
    std::string subscription_mark(const std::string& client_id) const override {
        return "Sending SUBACK to " + client_id + "\n";
    }
    test_support::Broker broker_;
};

class Aedes : public TestServer {
public:
    Aedes() : broker_(AEDES_SCRIPT, AEDES_PREFIX) {}
    int port() const override { return broker_.port(); }
    std::string log() const override { return broker_.log(); }
    void stop() override { broker_.stop(); }

private:
    std::string connection_mark(const std::string& client_id) const override {
        return "\nconnected " + client_id + "\n";
    }
    std::string subscription_mark(const std::string& client_id) const override {
        return "\nsubscribed " + client_id + " ";
    }
    test_support::AedesBroker broker_;
};

}  // namespace

int count_of(const std::string& text, const std::string& part) {
    int count = 0;
    // Matches do not overlap: "aa" occurs once in "aaa". The part must not be empty, because the
    // search moves on by its length.
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

bool TestServer::subscribed(const std::string& client_id, int times, Millis timeout) const {
    const std::string mark = subscription_mark(client_id);
    // The log keeps earlier lines, so the count is a total since the broker started, reconnects
    // included.
    return test_support::eventually([&] { return count_of(log(), mark) >= times; }, timeout);
}

bool TestServer::connected(const std::string& client_id, Millis timeout) const {
    const std::string mark = connection_mark(client_id);
    return test_support::eventually([&] { return log().find(mark) != std::string::npos; }, timeout);
}

std::unique_ptr<TestServer> start_server(BrokerKind kind, std::string& unavailable) {
    if (kind == BrokerKind::mosquitto) return std::make_unique<Mosquitto>();
    unavailable = test_support::AedesBroker::unavailable(AEDES_PREFIX);
    if (!unavailable.empty()) return nullptr;
    return std::make_unique<Aedes>();
}

}  // namespace e2e
