// The server URI: [scheme://]host:port, with [v6-address]:port; for
// WebSockets ws://host:port[/path] or wss://host:port[/path].
#pragma once

#include <string>

namespace mqtt {

struct ServerAddress {
    std::string host;
    std::string port;
    bool tls = false;        // TLS under MQTT, or under the WebSocket
    bool websocket = false;
    std::string path;        // the WebSocket's request path, "/mqtt" when none is given
};

// MQTT_OK, or MQTT_ERR_BAD_URI for anything it cannot take apart.
int parse_server_uri(const char* uri, ServerAddress& out);

}  // namespace mqtt
