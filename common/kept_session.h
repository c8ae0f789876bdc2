// A session that the server keeps across reconnects, for both programs.
//
// With a clean session the server forgets, when a connection drops, what
// was in transit: a subscriber's subscription and its unacknowledged
// messages, a publisher's half-done QoS 2 handshakes. A reconnect then
// loses messages or delivers them twice. So after a first, clean connect
// (which clears whatever an earlier run left under the same client
// identifier) the connection is made again with a kept session, which every
// reconnect resumes; the orderly stop drops it again.
#pragma once

#include "mqtt_client.h"

// Reconnects the connected handle with a kept session; the connect's result.
int keep_session(ClientHandle handle, ConnectOptions* connect_options);

// Disconnects and, for a kept session on a live connection, drops it on the
// server, so that nothing is queued there for a client that is gone.
void end_session(ClientHandle handle, ConnectOptions* connect_options);
