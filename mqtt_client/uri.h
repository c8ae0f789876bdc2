// The server URI: [scheme://]host:port, with [v6-address]:port.
#pragma once

#include <string>

namespace mqtt {

struct ServerAddress {
    std::string host;
    std::string port;
    bool tls = false;
};

// MQTT_OK, or MQTT_ERR_BAD_URI for anything it cannot take apart.
int parse_server_uri(const char* uri, ServerAddress& out);

}  // namespace mqtt
