#include "kept_session.h"

#include <cstdio>
#include <cstdlib>

namespace {

// How long a server keeps the session of a program that went without a
// word (SIGKILL, a power cut) under MQTT 5.
const long kept_for_seconds = 300;

bool speaks_5(const ConnectOptions* connect_options)
{
    return connect_options->protocol_version == 5;
}

} // namespace

void prepare_session(ClientHandle handle, const ConnectOptions* connect_options, bool keep,
                     const SessionOptions& on_connect, FILE* failures)
{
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

int keep_session(ClientHandle handle, ConnectOptions* connect_options)
{
    connect_options->clean_session = 0;
    if (speaks_5(connect_options))
        return 0;
    MQTTClient_disconnect(handle, 0);
    return MQTTClient_connect(handle, connect_options);
}

void end_session(ClientHandle handle, ConnectOptions* connect_options)
{
    if (connect_options->clean_session != 0) {
        MQTTClient_disconnect(handle, 0);
        return;
    }
    if (speaks_5(connect_options)) {
        MQTTClient_endSession(handle, 0);
        return;
    }
    const bool live = MQTTClient_isConnected(handle) != 0;
    MQTTClient_disconnect(handle, 0);
    connect_options->clean_session = 1;
    if (live && MQTTClient_connect(handle, connect_options) == 0)
        MQTTClient_disconnect(handle, 0);
}
