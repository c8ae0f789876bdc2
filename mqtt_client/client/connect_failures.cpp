// Why a connect failed on each server it tried, in words a person can act
// on: the detail the transport found (an errno, the resolver's code, the
// certificate check, the HTTP status) or, without one, what the status
// and the server's CONNACK say.
#include "client/client.h"

#include "codec/reason_codes.h"

#include <cstdio>

namespace mqtt {

namespace {

// The five named refusals have fixed texts; any other code is looked up as a reason code and shown
// in hex, so 135 ends in "(CONNACK reason code 0x87)".
std::string connack_text(int code)
{
    switch (code) {
    case MQTT_REFUSED_PROTOCOL:
        return "unacceptable protocol version (CONNACK 1)";
    case MQTT_REFUSED_IDENTIFIER:
        return "client identifier rejected (CONNACK 2)";
    case MQTT_REFUSED_UNAVAILABLE:
        return "server unavailable (CONNACK 3)";
    case MQTT_REFUSED_CREDENTIALS:
        return "bad user name or password (CONNACK 4)";
    case MQTT_REFUSED_NOT_AUTHORIZED:
        return "not authorised (CONNACK 5)";
    default:
        break;
    }
    // A code without a known name gives null, which must not reach %s; "refused" stands in.
    const char* name = reason_name(PacketType::Connack, static_cast<uint8_t>(code));
    char text[160];
    std::snprintf(text, sizeof text, "%s (CONNACK reason code 0x%02X)", name ? name : "refused", code);
    return text;
}

// The fallback when nothing more exact is known; the timeout is used by one case only, where 30
// gives "no answer within 30 s".
std::string status_text(int status, int timeout_seconds)
{
    switch (status) {
    case MQTT_ERR_TIMEOUT:
        return "no answer within " + std::to_string(timeout_seconds) + " s";
    case MQTT_ERR_CONNECT:
        return "the connection was closed before the server's CONNACK";
    case MQTT_ERR_PROTOCOL:
        return "the server's answer broke the MQTT protocol";
    case MQTT_ERR_TLS_UNSUPPORTED:
        return "TLS and WebSockets need OpenSSL (libssl.so.3), which cannot be loaded";
    case MQTT_ERR_TLS_HANDSHAKE:
        return "TLS: the handshake failed";
    case MQTT_ERR_TLS_UNTRUSTED:
        return "TLS: the server's certificate is not trusted";
    case MQTT_ERR_TLS_HOSTNAME:
        return "TLS: the server's certificate is for another host name";
    case MQTT_ERR_TLS_CONFIG:
        return "TLS: the trust store, certificate, key or cipher list cannot be used";
    case MQTT_ERR_TLS_CERT_REQUIRED:
        return "TLS: the server requires a client certificate";
    case MQTT_ERR_TLS_CERT_REFUSED:
        return "TLS: the server refused our client certificate";
    case MQTT_ERR_WS_HANDSHAKE:
        return "the server did not upgrade to a WebSocket for MQTT";
    case MQTT_ERR_WS_FRAME:
        return "a WebSocket frame from the server broke the protocol's rules";
    case MQTT_ERR_WS_CLOSED:
        return "the server closed the WebSocket";
    default:
        return MQTTClient_strerror(status);
    }
}

}  // namespace

// Adds one entry to each of the two lists, so that index i means the same server in both.
void Client::note_failure(const ServerAddress& server, int status, const OpenDetail& why)
{
    // A CONNACK code wins even when the transport left a text; the bare status comes last.
    std::string cause = why.kind == MQTT_FAILURE_CONNACK ? connack_text(why.value)
                        : !why.text.empty()             ? why.text
                                                        : status_text(status, connect_timeout_);
    failure_texts_.push_back({why.host_only ? server.host : server_label(server), std::move(cause)});
    // The two null pointers are the server and the cause, set by the loop below.
    failures_.push_back({nullptr, status, why.kind, why.value, nullptr});
    // The texts are in place for good only once the last one is added.
    for (size_t i = 0; i < failures_.size(); ++i) {
        // Growing failure_texts_ may move its strings, and a short string keeps its characters
        // inside the object, so earlier pointers can go stale. Hence all are set again: a third
        // failure renews the first two as well.
        failures_[i].server = failure_texts_[i].server.c_str();
        failures_[i].cause = failure_texts_[i].cause.c_str();
    }
}

// The array and its texts stay the handle's own; the caller frees nothing, and gets null with a
// count of 0 when no failure is noted.
int Client::connect_failures(const ConnectFailure** failures)
{
    // Waits for a connect under way, so the list is not read while it grows.
    Lock ops(ops_mu_);
    *failures = failures_.empty() ? nullptr : failures_.data();
    return static_cast<int>(failures_.size());
}

}  // namespace mqtt
