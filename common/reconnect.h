// Connecting again after a loss, for both programs.
#pragma once

#include "mqtt_client.h"

// A refusal that no attempt can change: a bad user name or password, a
// client that is not authorised, a client identifier the server refuses,
// a last will it does not take.
bool final_refusal(int rc);

// Connects at once; with retry_seconds above 0, keeps trying after a
// failure, round the servers of the connect options, with a back-off from
// 0.1 s doubling to 5 s, until that many seconds have passed since the call,
// a final refusal, or a stop request (the stop flag). The last result.
int reconnect(ClientHandle handle, ConnectOptions* options, int retry_seconds);
