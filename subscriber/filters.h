// mqtap's filters: the first argument and those of --filter, subscribed to
// in one SUBSCRIBE, and the topics --exclude leaves out.
#pragma once

#include "mqtt_client.h"

// Subscribes to first and every --filter: with none, as MQTTClient_subscribe
// does. With several, each filter the server refuses is named on standard
// error and the others are served: 0 unless it refused them all, then
// under MQTT 5 the last reason code, else MQTT_ERR_SUB_REFUSED; or the
// failure of the call.
int subscribe_filters(ClientHandle handle, const char* first);

// Whether a message on this topic is left out by --exclude.
bool excluded(const char* topic);
