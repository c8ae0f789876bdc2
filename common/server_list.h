// The servers of --host: a comma-separated list, each entry with its own
// optional scheme and port (an entry without a port takes --port). A single
// host is a list of one.
#pragma once

#include "mqtt_client.h"
#include "reach_options.h"

#include <string>
#include <vector>

class ServerList {
public:
    // An entry that is empty or no server address, or that asks for what
    // reach refuses, is bad usage, after a line that says why.
    ServerList(const char* hosts, const char* port, const ReachOptions& reach, void (*usage)());

    // The first server, for MQTTClient_create.
    const char* first() const { return uris_.front().c_str(); }
    size_t size() const { return uris_.size(); }
    // With more than one server the connect options carry them all, and the
    // library goes round them.
    void hand_to(ConnectOptions& options);

private:
    std::vector<std::string> uris_;
    std::vector<char*> list_;
};
