#include "peer_clients.h"

#include <atomic>
#include <stdexcept>
#include <unistd.h>

#include "fake_broker.h"

namespace test_support {

namespace {

const Millis peer_timeout(10000);

// Unique within the test host, so that the broker log names this client alone.
std::string peer_id(const char* role) {
    static std::atomic<int> next{0};
    // The process id tells parallel test hosts apart, the counter the clients of one host.
    return std::string(role) + "-" + std::to_string(getpid()) + "-" + std::to_string(next++);
}

std::vector<std::string> common_args(const char* program, const Broker& broker, const std::string& topic, int qos,
                                     const std::string& id) {
    return {program, "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-t", topic,
            "-q", std::to_string(qos), "-i", id};
}

Process start_subscriber(const Broker& broker, const PeerSubscription& subscription, const std::string& id) {
    auto args = common_args("mosquitto_sub", broker, subscription.topic, subscription.qos, id);
    // peer_line rebuilds this format, so the two must change together.
    for (const char* arg : {"-F", "%l %q %r %x", "-C"}) args.push_back(arg);
    args.push_back(std::to_string(subscription.count));
    args.push_back("-W");
    args.push_back(std::to_string(subscription.seconds));
    args.insert(args.end(), subscription.extra.begin(), subscription.extra.end());
    return Process(args);
}

}  // namespace

// id_ is declared before process_, so it is filled before the subscriber starts with it.
PeerSubscriber::PeerSubscriber(const Broker& broker, PeerSubscription subscription)
    : id_(peer_id("peer-sub")), process_(start_subscriber(broker, subscription, id_)) {
    if (!broker.wait_for_log("Sending SUBACK to " + id_, peer_timeout))
        throw std::runtime_error("mosquitto_sub " + id_ + " did not subscribe (" +
                                 (process_.running() ? "running" : "ended") + "): " + process_.errors() +
                                 "\nbroker log:\n" + broker.log());
}

std::vector<std::string> PeerSubscriber::lines() const { return complete_lines(process_.output()); }

std::vector<std::string> complete_lines(const std::string& output) {
    std::vector<std::string> result;
    for (size_t start = 0, end; (end = output.find('\n', start)) != std::string::npos; start = end + 1)
        result.push_back(output.substr(start, end - start));
    return result;
}

std::string peer_line(const std::string& payload, int qos, bool retained) {
    // The payload "hi" at QoS 1, not retained, gives 2 1 0 6869.
    return std::to_string(payload.size()) + " " + std::to_string(qos) + " " + (retained ? "1" : "0") + " " +
           hex(payload);
}

ExitStatus peer_publish(const Broker& broker, const std::string& topic, const std::string& payload, int qos,
                        std::vector<std::string> extra) {
    TempDir dir;
    auto args = common_args("mosquitto_pub", broker, topic, qos, peer_id("peer-pub"));
    if (payload.empty()) {
        args.push_back("-n");
    } else {
        // Every payload that is not empty goes through a file, as a command-line argument would
        // end at its first zero byte.
        write_file(dir.file("payload"), payload);
        args.push_back("-f");
        args.push_back(dir.file("payload"));
    }
    args.insert(args.end(), extra.begin(), extra.end());
    Process publisher(args);
    auto status = publisher.wait(peer_timeout);
    // A time-out throws, while a failing exit status goes back to the caller.
    if (!status) throw std::runtime_error("mosquitto_pub did not finish: " + publisher.errors());
    return *status;
}

}  // namespace test_support

