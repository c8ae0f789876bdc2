#include "kept_session.h"

int keep_session(ClientHandle handle, ConnectOptions* connect_options)
{
    MQTTClient_disconnect(handle, 0);
    connect_options->clean_session = 0;
    return MQTTClient_connect(handle, connect_options);
}

void end_session(ClientHandle handle, ConnectOptions* connect_options)
{
    if (connect_options->clean_session != 0) {
        MQTTClient_disconnect(handle, 0);
        return;
    }
    const bool live = MQTTClient_isConnected(handle) != 0;
    MQTTClient_disconnect(handle, 0);
    connect_options->clean_session = 1;
    if (live && MQTTClient_connect(handle, connect_options) == 0)
        MQTTClient_disconnect(handle, 0);
}
