// mqtap --durable: a session that lives on the server across runs, so that
// what was published while no mqtap ran comes with the next one.
#pragma once

#include "mqtt_client.h"

// Before the first connect: the session is resumed from the first CONNECT
// on (clean session 0; under MQTT 5 clean start 0 and the session expiry of
// --session-expiry), and under 5 a subscribe brings the retained messages
// only where the subscription is new, not again at every run.
void prepare_durable_session(ClientHandle handle, ConnectOptions* connect_options);

// After each connect: a line on standard error when the server held no
// session for us, as what was published meanwhile may be gone.
void note_session_held(const ConnectOptions& connect_options);

// A session keeps the subscriptions of earlier runs: a message whose topic
// none of this run's filters (first, and those of --filter) matches is dealt
// with, not written.
bool wanted_topic(const char* first, const char* topic);

// Under MQTT 5 the server's DISCONNECT "Session taken over" means that
// another run took the session: taking it back would start a fight, so the
// run ends here with a line that says so and exit status 1.
void exit_if_taken_over(int reason_code);
