// The server URIs the library takes apart, WebSocket ones with their path.
#include <gtest/gtest.h>

#include "mqtt_client.h"
#include "codec/uri.h"

namespace {

// Checks how a server URI is taken apart into a ServerAddress, and how such an address is turned
// back into the label that messages show. Rows are parsed into a fresh address, whose fields are
// compared only where the parse should succeed. The label test feeds the parser's result to
// server_label, so it depends on parsing as well.
struct UriCase {
    const char* uri;
    int status;
    // The defaults from here on let a row for a refused URI stop after its status.
    const char* host = "";
    const char* port = "";
    bool tls = false;
    bool websocket = false;
    const char* path = "";
    bool unix_socket = false;
};

// A WebSocket URI without a path gets /mqtt, but a written path stays as it is, even a lone slash.
// Brackets around an IPv6 host are dropped: [::1] gives ::1.
TEST(ServerUri, SchemesHostsPortsAndPaths) {
    const UriCase cases[] = {
        {"host:1883", MQTT_OK, "host", "1883"},
        {"tcp://host:1883/", MQTT_OK, "host", "1883"},
        {"mqtts://host:8883", MQTT_OK, "host", "8883", true},
        {"[::1]:1883", MQTT_OK, "::1", "1883"},
        {"ws://host:8080", MQTT_OK, "host", "8080", false, true, "/mqtt"},
        {"ws://host:8080/", MQTT_OK, "host", "8080", false, true, "/"},
        {"wss://host:443/mqtt", MQTT_OK, "host", "443", true, true, "/mqtt"},
        {"wss://[::1]:443/a/b?x=1:2", MQTT_OK, "::1", "443", true, true, "/a/b?x=1:2"},
        {"ws://host/mqtt", MQTT_ERR_BAD_URI},                 // the port is not optional
        {"ws://:80/mqtt", MQTT_ERR_BAD_URI},
        {"ws://host:80/a b", MQTT_ERR_BAD_URI},               // would split the request line
        {"ws://host:80/a\r\nX-Injected: 1", MQTT_ERR_BAD_URI},
        {"ws://ho\tst:80", MQTT_ERR_BAD_URI},
        {"ws://h\xc3\xa9:80", MQTT_ERR_BAD_URI},
        {"http://host:80", MQTT_ERR_BAD_URI},
        // A Unix socket's path is all of the rest, colons and all; no port.
        {"unix:/run/mosquitto.sock", MQTT_OK, "/run/mosquitto.sock", "", false, false, "", true},
        {"unix:///run/m:1.sock", MQTT_OK, "/run/m:1.sock", "", false, false, "", true},
        {"unix://relative.sock", MQTT_OK, "relative.sock", "", false, false, "", true},
        {"unix:", MQTT_ERR_BAD_URI},
        {"unix://", MQTT_ERR_BAD_URI},
    };
    for (const UriCase& c : cases) {
        mqtt::ServerAddress a;
        ASSERT_EQ(mqtt::parse_server_uri(c.uri, a), c.status) << c.uri;
        // What a refused URI leaves in the address is not checked.
        if (c.status != MQTT_OK) continue;
        EXPECT_EQ(a.host, c.host) << c.uri;
        EXPECT_EQ(a.port, c.port) << c.uri;
        EXPECT_EQ(a.tls, c.tls) << c.uri;
        EXPECT_EQ(a.websocket, c.websocket) << c.uri;
        EXPECT_EQ(a.path, c.path) << c.uri;
        EXPECT_EQ(a.unix_socket, c.unix_socket) << c.uri;
    }
}

// What a socket address holds: 107 bytes and the terminating zero.
TEST(ServerUri, UnixSocketPathFitsTheAddress) {
    mqtt::ServerAddress a;
    // The slash counts too: 1 + 106 = 107 bytes fit, while 1 + 107 = 108 leave no room for the
    // zero.
    EXPECT_EQ(mqtt::parse_server_uri(("unix:/" + std::string(106, 'p')).c_str(), a), MQTT_OK);
    EXPECT_EQ(mqtt::parse_server_uri(("unix:/" + std::string(107, 'p')).c_str(), a), MQTT_ERR_BAD_URI);
}

// How messages name a server.
TEST(ServerUri, LabelsAsAPersonWritesThem) {
    const std::pair<const char*, const char*> cases[] = {
        {"tcp://host:1883", "host:1883"},          {"mqtts://[::1]:8883", "[::1]:8883"},
        {"ws://h:80", "ws://h:80/mqtt"},            {"wss://[fe80::1]:443/x", "wss://[fe80::1]:443/x"},
        {"unix:/run/m.sock", "unix:/run/m.sock"},   {"unix:///run/m.sock", "unix:/run/m.sock"},
    };
    for (const auto& [uri, label] : cases) {
        mqtt::ServerAddress a;
        ASSERT_EQ(mqtt::parse_server_uri(uri, a), MQTT_OK) << uri;
        EXPECT_EQ(mqtt::server_label(a), label) << uri;
    }
}

}  // namespace
