/*
 * Takes a server URI apart into host, port, transport flags and path, and turns such an address
 * back into a label for messages. Parsing tries the Unix socket forms first, then strips one known
 * scheme, cuts off a WebSocket path and splits the rest at the colon before the port. Without a
 * scheme the address means MQTT with neither TLS nor WebSocket. Flags and path are written along
 * the way, so after an error the output may mix new values with old ones.
 */
#include "codec/uri.h"

#include "mqtt_client.h"

#include <string_view>

namespace mqtt {

namespace {

struct Scheme {
    std::string_view prefix;
    bool tls;
    bool websocket;
};
constexpr Scheme kSchemes[] = {
    {"tcp://", false, false}, {"mqtt://", false, false}, {"ssl://", true, false},
    {"mqtts://", true, false}, {"tls://", true, false},  {"ws://", false, true},
    {"wss://", true, true},
};

bool all_digits(std::string_view s)
{
    // An empty port fails here, which is how "host:" is refused.
    if (s.empty() || s.size() > 5)
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// Host and path go into the WebSocket's request line and Host header: no
// blank, control or non-ASCII byte may reach them.
bool visible_ascii(std::string_view s)
{
    // Where char is signed, non-ASCII bytes are negative and fail the first test; where it is
    // unsigned, they fail the second.
    for (char c : s)
        if (c <= ' ' || c > '~')
            return false;
    return true;
}

// The longest path a Unix socket address holds, its terminating zero aside.
constexpr size_t kLongestSocketPath = 107;

bool take_prefix(std::string_view& s, std::string_view prefix)
{
    if (s.substr(0, prefix.size()) != prefix)
        return false;
    s.remove_prefix(prefix.size());
    return true;
}

}  // namespace

int parse_server_uri(const char* uri, ServerAddress& out)
{
    if (!uri)
        return MQTT_ERR_BAD_URI;
    std::string_view s(uri);
    out.tls = false;
    out.websocket = false;
    out.path.clear();
    out.unix_socket = take_prefix(s, "unix://") || take_prefix(s, "unix:");
    if (out.unix_socket) {
        if (s.empty() || s.size() > kLongestSocketPath || s.find('\0') != std::string_view::npos)
            return MQTT_ERR_BAD_URI;
        out.host.assign(s);
        out.port.clear();
        return MQTT_OK;
    }
    for (const Scheme& scheme : kSchemes) {
        if (s.substr(0, scheme.prefix.size()) == scheme.prefix) {
            s.remove_prefix(scheme.prefix.size());
            out.tls = scheme.tls;
            out.websocket = scheme.websocket;
            break;
        }
    }
    if (out.websocket) {
        if (!visible_ascii(s))
            return MQTT_ERR_BAD_URI;
        size_t slash = s.find('/');
        out.path.assign(slash == std::string_view::npos ? "/mqtt" : s.substr(slash));
        // The path goes before the port is looked for, since it may hold a colon itself: in
        // "h:80/a:b" the last colon is not the port's. Without a slash, s stays whole.
        s = s.substr(0, slash);
    }
    std::string_view host, port;
    if (!s.empty() && s.front() == '[') {
        size_t close = s.find(']');
        // For "[::1]:1883" close is 4 and s[5] is the colon, giving "::1" and "1883". The size
        // test must precede the index.
        if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':')
            return MQTT_ERR_BAD_URI;
        host = s.substr(1, close - 1);
        port = s.substr(close + 2);
    } else {
        size_t colon = s.rfind(':');
        if (colon == std::string_view::npos)
            return MQTT_ERR_BAD_URI;
        host = s.substr(0, colon);
        port = s.substr(colon + 1);
        if (host.find(':') != std::string_view::npos)
            return MQTT_ERR_BAD_URI;  // a bare IPv6 address needs brackets
    }
    // A trailing slash is harmless and common in URIs.
    if (!port.empty() && port.back() == '/')
        port.remove_suffix(1);
    if (host.empty() || host.find('\0') != std::string_view::npos || !all_digits(port))
        return MQTT_ERR_BAD_URI;
    out.host.assign(host);
    out.port.assign(port);
    return MQTT_OK;
}

std::string server_label(const ServerAddress& address)
{
    if (address.unix_socket)
        return "unix:" + address.host;
    // Brackets return around a host with a colon, so that the port stays distinguishable.
    std::string host_port = address.host.find(':') == std::string::npos ? address.host : "[" + address.host + "]";
    host_port += ":" + address.port;
    if (!address.websocket)
        return host_port;
    return (address.tls ? "wss://" : "ws://") + host_port + address.path;
}

}  // namespace mqtt
