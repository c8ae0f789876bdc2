// What the fault tests share: the two programs' command lines, numbered
// input lines and their tally at the far end, and a library handle that is
// destroyed however a test ends.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "broker.h"
#include "mqtt_client.h"
#include "net.h"
#include "process.h"

namespace faults {

using test_support::Millis;
using Clock = std::chrono::steady_clock;

inline Millis since(Clock::time_point start) {
    return std::chrono::duration_cast<Millis>(Clock::now() - start);
}

// Command lines against 127.0.0.1:port.
std::vector<std::string> mqtap_args(int port, const std::string& filter, int qos,
                                    std::vector<std::string> extra = {});
std::vector<std::string> mqfeed_args(int port, const std::string& topic, int qos,
                                     std::vector<std::string> extra = {});

// Standard error after a failed connect: nothing but the lines that say
// why, each "PROGRAM: 127.0.0.1:PORT: CAUSE" (an empty text passes).
bool only_failure_causes(const std::string& errors, const std::string& program, int port);

// "line 0000000\n" up to count - 1: every line is its own number.
std::string numbered_lines(int count);
// The one of them with number i.
std::string numbered_line(int i);

// How often part stands in text, not overlapping.
int count_occurrences(const std::string& text, const std::string& part);

// How the numbered lines came out at the far end.
struct Tally {
    int distinct = 0;    // of the numbered lines, how many arrived at least once
    int missing = 0;
    int duplicates = 0;  // arrivals beyond the first
    // Runs of duplicates, each ending where 20 new lines in a row arrived:
    // what a resend after one cut looks like.
    int duplicate_bursts = 0;
    int out_of_order = 0;  // first arrivals that came after a later line's
    std::vector<std::string> other;  // lines that are no numbered line
};
Tally tally(const std::string& output, int count);

// Waits up to `wait` for the tap's last numbered line, stops it in order
// (SIGTERM) and tallies what it wrote.
Tally tally_at_stop(test_support::Process& tap, int count, Millis wait);

// Waits until the broker log shows the client's subscription the given
// number of times (a resubscription after a reconnect counts again).
bool wait_subscribed(const test_support::Broker& broker, const std::string& client_id, Millis timeout,
                     int times = 1);

// The output's last complete line, without its line feed.
std::string last_line(const std::string& output);

// A client handle of the library under test, destroyed at the end of scope.
class LibraryClient {
public:
    explicit LibraryClient(const std::string& uri, const std::string& id = "fault-client");
    ~LibraryClient();
    LibraryClient(const LibraryClient&) = delete;
    LibraryClient& operator=(const LibraryClient&) = delete;

    ClientHandle handle() const { return handle_; }
    int connect() { return MQTTClient_connect(handle_, &options); }
    // One receive; the message, if one came, is freed and counted.
    int receive(Millis timeout, int* delivered);

    ConnectOptions options = CONNECT_OPTIONS_INIT;

private:
    std::string uri_;
    std::string id_;
    ClientHandle handle_ = nullptr;
};

}  // namespace faults
