// How both programs keep their connection: how long they try again after a
// loss (--retry), which protocol they speak (--protocol), and under MQTT 5
// the user properties they send (--property, which may be given more than
// once, every one counting).
#pragma once

#include "mqtt_client.h"
#include "option_table.h"

struct SessionOptions {
    int retry;                          // seconds of attempts after a loss; 0: the one attempt
    int protocol;                       // 0: 3.1.1, falling back to 3.1; 3: 3.1; 4: 3.1.1; 5: MQTT 5
    int property_count;                 // --property NAME=VALUE, in their order
    const UserProperty* properties;
    int receive_maximum;                // under MQTT 5 announced in the CONNECT; 0: none
    long session_expiry;                // under MQTT 5 a kept session's; 0: the programs' own
};

#define SESSION_OPTIONS_INIT { 0, 0, 0, nullptr, 0, 0 }

// These options, for a program's table (join_options); they apply to
// session, and a bad value calls usage.
OptionTable session_option_table(SessionOptions& session, void (*usage)());

// After parsing: an option that MQTT 3.1.1 does not have, without
// --protocol 5, is bad usage, after a line that says why.
void check_protocol_option(const SessionOptions& session, bool given, const char* option, void (*usage)());

// A failure's code as its line shows it: under MQTT 5 a reason code of the
// server's as "reason code 0x87 (Not authorized)", else "return code N".
const char* failure_code(const SessionOptions& session, int rc);
