/*
 * Borrows the handle's list of failed servers and prints one line for each; a count of zero or
 * below prints nothing.
 */
#include "failure_causes.h"

#include <cstdio>

void tell_failure_causes(ClientHandle handle, const char* program)
{
    const ConnectFailure* failures = nullptr;
    const int count = MQTTClient_connectFailures(handle, &failures);
    std::fflush(stdout);
    for (int i = 0; i < count; ++i)
        std::fprintf(stderr, "%s: %s: %s\n", program, failures[i].server, failures[i].cause);
}
