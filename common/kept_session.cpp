#include "kept_session.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// How long a server keeps the session of a program that went without a
// word (SIGKILL, a power cut) under MQTT 5.
const long kept_for_seconds = 300;

bool speaks_5(const ConnectOptions* connect_options)
{
    return connect_options->protocol_version == 5;
}

// The session to drop lives on the server in use: the clean connect goes to
// it alone, so that the other servers of a list cannot stretch the stop.
void aim_at_server_in_use(ConnectOptions* connect_options)
{
    const char* in_use = connect_options->returned_server_uri;
    for (int i = 0; in_use && i < connect_options->server_uri_count; ++i) {
        if (std::strcmp(connect_options->server_uris[i], in_use) == 0) {
            connect_options->server_uris += i;
            connect_options->server_uri_count = 1;
            return;
        }
    }
}

} // namespace

void prepare_session(ClientHandle handle, ConnectOptions* connect_options, bool keep,
                     const SessionOptions& on_connect, FILE* failures)
{
    if (keep && !speaks_5(connect_options)) {
        // A run that resumes a session (a durable one: clean_session is 0
        // already) takes what the server holds. Any other keeps its session
        // at once and clears an earlier run's only when the server still
        // held one: a round trip less per run.
        if (connect_options->clean_session != 0)
            MQTTClient_setFreshStart(handle);
        connect_options->clean_session = 0;
        return;
    }
    if (!speaks_5(connect_options) || (!keep && on_connect.property_count == 0 && on_connect.receive_maximum == 0))
        return;
    ConnectProperties properties = CONNECT_PROPERTIES_INIT;
    const long kept_for = on_connect.session_expiry > 0 ? on_connect.session_expiry : kept_for_seconds;
    properties.session_expiry = keep ? kept_for : 0;
    properties.receive_maximum = on_connect.receive_maximum;
    properties.user_property_count = on_connect.property_count;
    properties.user_properties = on_connect.properties;
    if (MQTTClient_setConnectProperties(handle, &properties) != 0) {
        std::fprintf(failures, "Invalid property: not UTF-8, or too long\n");
        std::exit(1);
    }
}

int keep_session(ClientHandle, ConnectOptions* connect_options)
{
    connect_options->clean_session = 0;
    return 0;
}

void end_session(ClientHandle handle, ConnectOptions* connect_options, const char* program,
                 const char* client_id)
{
    if (connect_options->clean_session != 0) {
        MQTTClient_disconnect(handle, 0);
        return;
    }
    bool dropped;
    if (speaks_5(connect_options)) {
        dropped = MQTTClient_endSession(handle, 0) == 0;
    } else {
        const bool live = MQTTClient_isConnected(handle) != 0;
        MQTTClient_endSession(handle, 0);
        connect_options->clean_session = 1;
        // The DISCONNECT had a second; the clean connect gets one more.
        connect_options->connect_timeout = 1;
        aim_at_server_in_use(connect_options);
        dropped = live && MQTTClient_connect(handle, connect_options) == 0;
        if (dropped)
            MQTTClient_disconnect(handle, 0);
    }
    if (!dropped)
        name_session_left(program, client_id);
}

void name_session_left(const char* program, const char* client_id)
{
    std::fflush(stdout);  // the lines before it first, for 2>&1
    std::fprintf(stderr, "%s: the kept session of %s is left on the server\n", program, client_id);
}
