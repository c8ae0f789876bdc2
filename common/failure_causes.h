// After a connect's failure line, which stays as it is on its stream: why,
// server by server, on standard error.
#pragma once

#include "mqtt_client.h"

// One line per server the last connect tried, "PROGRAM: SERVER: CAUSE"
// ("mqfeed: broker.lan:1883: connection refused"). Standard output is
// flushed first, so that 2>&1 keeps the failure line before them.
void tell_failure_causes(ClientHandle handle, const char* program);
