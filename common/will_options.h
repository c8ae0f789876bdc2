// The last will both programs may leave (--will-topic and the options
// beside it): the message the server publishes for them when their
// connection ends without a DISCONNECT, a SIGKILL or a cut cable.
#pragma once

#include <cstdio>

#include "mqtt_client.h"
#include "option_table.h"
#include "session_options.h"

struct WillSettings {
    const char* topic;    // null: no will
    const char* payload;  // null: an empty one
    int qos;
    int retained;
    long delay;           // MQTT 5: seconds the server waits first; -1: not given
    int details;          // how many of the will's other options were given
};

#define WILL_SETTINGS_INIT { nullptr, nullptr, 0, 0, -1, 0 }

// These options, for a program's table (join_options); they apply to will,
// and a bad value calls usage.
OptionTable will_option_table(WillSettings& will, void (*usage)());

// After parsing: a will option without --will-topic, or --will-delay
// without --protocol 5, is bad usage after a line that says why; a will
// the server could never take (a wildcard in its topic, a payload too
// long) ends the process with a line on failures, before any connect.
void check_will_options(const WillSettings& will, const SessionOptions& session, void (*usage)(), FILE* failures);

// The record for the connect options: null without --will-topic. It lives
// as long as the process.
const WillOptions* will_record(const WillSettings& will);

// After a failed connect: a line on failures when the server's reason
// code says it was the will it refused.
void explain_will_refusal(const WillSettings& will, int rc, FILE* failures);
