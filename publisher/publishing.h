// Connecting and publishing for every input mode of mqfeed, and the wait
// for acknowledgements at the stop.
#pragma once

#include "mqtt_client.h"
#include "token_bucket.h"

// How long the orderly stop waits for QoS 1/2 messages still in flight;
// documented, and held to it by a test.
inline constexpr int drain_timeout_ms = 10000;

struct Session {
    ClientHandle handle;
    ConnectOptions* connect_options;
    int highest_qos; // of the messages published: above 0 the stop waits for their acknowledgements
    int unsent;      // messages a stop request cut off while the window was full, or while retrying
    bool told_qos1;  // the line on a server that takes QoS 2 as QoS 1 was written
    bool stopped_retrying; // a stop request ended the reconnect attempts
    TokenBucket* pace;     // --rate: null for no limit
};

struct Message {
    const char* topic;
    const char* payload;
    int length;
    int qos;
    int retained;
};

// A connect that failed: its line, why on standard error, then exit 1 at
// once and without cleanup.
[[noreturn]] void fail_to_connect(ClientHandle handle, int rc);

// The first connect: "Connecting", one round of the servers, "Connected";
// a failure ends the process.
void connect_and_report(ClientHandle handle, ConnectOptions* connect_options);

// With --rate: waits until that many more messages may go. A stop request
// cuts the wait short; the message in hand still goes.
void pace(Session& session, int messages);

// Publishes the message, reconnecting once (with --retry, for as long as
// it says) if the first publish fails. Returns false when it could not be
// published at all.
bool publish_message(Session& session, const Message& message);

// What the server told of our messages since the last look: refusals, and
// once, with --verbose, that it takes QoS 2 as QoS 1. False on a refusal.
bool look_at_acks(Session& session);

// Lets every message that was accepted reach the server before the end;
// false, with a line, when some were not acknowledged or the server
// refused some.
bool drain_in_flight(Session& session);
