// A session that the server keeps across reconnects, for both programs.
//
// With a clean session the server forgets, when a connection drops, what
// was in transit: a subscriber's subscription and its unacknowledged
// messages, a publisher's half-done QoS 2 handshakes. A reconnect then
// loses messages or delivers them twice. So the first connect keeps the
// session, which every reconnect resumes; only when the server says it
// still held one (an earlier run's, under the same client identifier) does
// a clean connect clear it before the kept one is made again. The orderly
// stop drops it again. MQTT 5 says the same with a session expiry
// interval, in one CONNECT and one DISCONNECT.
#pragma once

#include <cstdio>

#include "mqtt_client.h"
#include "session_options.h"

// Before the first connect. Under MQTT 5 a kept session is asked for in the
// one CONNECT (a session expiry), with the user properties that go on it;
// under 3.1.1 the first connect keeps the session, and the library starts
// over clean only when the server still held one of an earlier run.
// Properties the library refuses end the program with a line on failures.
void prepare_session(ClientHandle handle, ConnectOptions* connect_options, bool keep,
                     const SessionOptions& on_connect, FILE* failures);

// After the first connect: from now on the session is kept, and the next
// connects resume it (0).
int keep_session(ClientHandle handle, ConnectOptions* connect_options);

// Disconnects and, for a kept session on a live connection, drops it on the
// server, so that nothing is queued there for a client that is gone: under
// 3.1.1 by a clean connect, under 5 by the DISCONNECT itself. A server that
// does not answer holds the stop up for about 2 s at most; a kept session
// that could not be dropped is named on standard error, after the program.
void end_session(ClientHandle handle, ConnectOptions* connect_options, const char* program,
                 const char* client_id);

// The line on standard error for a kept session that could not be dropped.
void name_session_left(const char* program, const char* client_id);
