// A scripted stand-in for the client library: every MQTTClient_ call is
// written to a log as one line of text, and results come from a script.
// The script is set before a program runs; the program runs in a forked
// child (program_runner.h), which inherits it.
#pragma once

#include <string>
#include <vector>

namespace mqtt_double {

// One answer of MQTTClient_receive.
struct Delivery {
    int result = 0;
    bool has_message = false;
    std::string topic;
    std::string payload; // any bytes, zeros included
    int qos = 0;
    bool retained = false;
};

// Back to an empty script and log.
void reset();

// Results for consecutive calls of one function ("create", "connect",
// "subscribe", "publish", "drain", "isConnected", "checkTopic",
// "checkTls", "pending", "connectFailures": how many records; "subscribeMany",
// "granted": the answers to its filters, one each); once they are used up a call returns the
// default: 1 for isConnected, else 0.
void script(const std::string& function, std::vector<int> results);

// Answers for consecutive receive calls. Once they are used up, receive
// raises SIGTERM and returns 0 with no message, so a program's loop stops.
void script_receive(std::vector<Delivery> deliveries);

// Raises signal from inside the call-th call (1-based) of function.
void raise_during(const std::string& function, int call, int signal);

// Adds " stdout=N" to every connect and receive line: the bytes that had
// reached standard output by then, which shows what was flushed before it.
void note_stdout_at_waits();

// Logs MQTTClient_holdAcks ("holdAcks hold=N") and every MQTTClient_release
// ("release count=N stdout=B", with the bytes that had reached standard
// output by then); both go unlogged otherwise.
void note_releases();

// Adds a line of the test's own to the log, in its place among the calls:
// what a seam of the program did.
void log_line(const std::string& line);

const std::vector<std::string>& calls();

// Writes the log, one call a line, to fd when the process exits.
void write_log_at_exit(int fd);

// Bytes as the log shows them: printable ASCII as is, else \n, \\, \xNN.
std::string escape(const std::string& bytes);

} // namespace mqtt_double
