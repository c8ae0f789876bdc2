// The server URI: [scheme://]host:port, with [v6-address]:port; for
// WebSockets ws://host:port[/path] or wss://host:port[/path]; for a Unix
// stream socket unix:PATH or unix://PATH.
#pragma once

#include <string>

namespace mqtt {

struct ServerAddress {
    std::string host;
    std::string port;
    bool tls = false;        // TLS under MQTT, or under the WebSocket
    bool websocket = false;
    std::string path;        // the WebSocket's request path, "/mqtt" when none is given
    bool unix_socket = false; // host is the socket's path; no port
};

// How a person names the server in a message: host:port, [v6-address]:port,
// ws[s]://host:port/path, unix:PATH.
std::string server_label(const ServerAddress& address);

// MQTT_OK, or MQTT_ERR_BAD_URI for anything it cannot take apart.
int parse_server_uri(const char* uri, ServerAddress& out);

}  // namespace mqtt
