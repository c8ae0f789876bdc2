/*
 * Runs mosquitto_sub and mosquitto_pub as child processes against a test server. Both get their
 * arguments from one builder and a fresh client id per process; the caller's extra options come
 * last. A subscriber counts as built only once the server reports its subscription, so a publish
 * made afterwards cannot outrun it.
 */
#include "peers.h"

#include <atomic>
#include <stdexcept>
#include <unistd.h>

#include "peer_clients.h"
#include "temp_dir.h"

namespace e2e {

using test_support::Process;

namespace {

const Millis peer_timeout(10000);
// Long enough for the largest burst; the test stops it sooner.
const int sub_seconds = 90;

std::vector<std::string> peer_command(const char* program, const TestServer& server, const std::string& topic,
                                      int qos, const std::string& id) {
    return {program, "-h", "127.0.0.1", "-p", std::to_string(server.port()), "-t", topic,
            "-q", std::to_string(qos), "-i", id};
}

Process start_sub(const TestServer& server, const std::string& topic, int qos, int count,
                  const std::vector<std::string>& extra, const std::string& id) {
    auto args = peer_command("mosquitto_sub", server, topic, qos, id);
    // The client ends by itself after count messages or after sub_seconds, whichever comes first.
    args.insert(args.end(), {"-F", "%l %q %r %x", "-C", std::to_string(count), "-W", std::to_string(sub_seconds)});
    args.insert(args.end(), extra.begin(), extra.end());
    return Process(args);
}

}  // namespace

std::string unique_id(const std::string& role) {
    // One counter serves all roles, and the pid keeps test processes running side by side apart:
    // e2e-sub-4711-0, then e2e-pub-4711-1.
    static std::atomic<int> next{0};
    return role + "-" + std::to_string(getpid()) + "-" + std::to_string(next++);
}

// id_ has to stay declared before process_: members are initialised in that order, and start_sub
// reads id_.
PeerSub::PeerSub(const TestServer& server, const std::string& topic, int qos, int count,
                 std::vector<std::string> extra)
    : id_(unique_id("e2e-sub")), process_(start_sub(server, topic, qos, count, extra, id_)) {
    if (!server.subscribed(id_, 1, peer_timeout))
        throw std::runtime_error("mosquitto_sub did not subscribe: " + process_.errors());
}

std::vector<std::string> PeerSub::lines() const { return test_support::complete_lines(process_.output()); }

bool PeerSub::has(std::size_t lines, Millis timeout) const {
    // Counting line feeds is enough: the hex payload never holds one.
    return test_support::eventually(
        [&] { return static_cast<std::size_t>(count_of(process_.output(), "\n")) >= lines; }, timeout);
}

int peer_publish(const TestServer& server, const std::string& topic, const std::string& payload, int qos,
                 std::vector<std::string> extra) {
    // Declared before the publisher so that it is destroyed after it.
    test_support::TempDir dir;
    auto args = peer_command("mosquitto_pub", server, topic, qos, unique_id("e2e-pub"));
    if (payload.empty()) {
        args.push_back("-n");
    } else {
        // Any non-empty payload goes by file, as a command-line argument would end at its first
        // zero byte.
        test_support::write_file(dir.file("payload"), payload);
        args.insert(args.end(), {"-f", dir.file("payload")});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    Process publisher(args);
    auto status = publisher.wait(peer_timeout);
    // A time-out and a death by signal both give -1.
    return status && !status->signaled ? status->code : -1;
}

Process peer_publish_lines(const TestServer& server, const std::string& topic, int qos) {
    auto args = peer_command("mosquitto_pub", server, topic, qos, unique_id("e2e-pub"));
    args.push_back("-l");
    return Process(args, test_support::Input::pipe());
}

}  // namespace e2e
