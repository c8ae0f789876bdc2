/*
 * Turns a status code of the library into a fixed English text for logs and messages. It is one
 * switch over string literals that keeps no state and takes no lock, so it can be called from any
 * thread, in a callback too, and without a client handle. The texts last as long as the program;
 * the caller must neither free nor change them.
 */
#include "mqtt_client.h"

extern "C" const char* MQTTClient_strerror(int code)
{
    // The switch is on a plain int, so the compiler does not warn of a code left out; two codes of
    // the same value would not compile.
    switch (code) {
    case MQTT_OK: return "success";
    // These five match the refusals a server can give in an MQTT 3.1.1 CONNACK.
    case MQTT_REFUSED_PROTOCOL: return "connection refused: unacceptable protocol version";
    case MQTT_REFUSED_IDENTIFIER: return "connection refused: client identifier rejected";
    case MQTT_REFUSED_UNAVAILABLE: return "connection refused: server unavailable";
    case MQTT_REFUSED_CREDENTIALS: return "connection refused: bad user name or password";
    case MQTT_REFUSED_NOT_AUTHORIZED: return "connection refused: not authorized";
    case MQTT_ERR_FAILURE: return "failure";
    case MQTT_ERR_NULL: return "null handle or argument";
    case MQTT_ERR_NOT_CONNECTED: return "not connected, or the connection was lost";
    case MQTT_ERR_BAD_URI: return "server URI cannot be parsed";
    case MQTT_ERR_BAD_STRUCT: return "options record with a wrong tag, version or field";
    // The protocol sends the interval in 16 bits. 0 turns the pings off and leaves writes without
    // a stall limit; 60 gives them 60 * 1500 ms, or 90 seconds.
    case MQTT_ERR_BAD_KEEPALIVE: return "keep-alive interval outside 0 to 65535 seconds";
    case MQTT_ERR_BAD_UTF8: return "string is not valid UTF-8";
    case MQTT_ERR_BAD_TOPIC: return "topic name is empty or holds a wildcard";
    case MQTT_ERR_PAYLOAD_SIZE: return "payload too large for one message";
    // Enqueueing gives this for QoS 0 as well.
    case MQTT_ERR_BAD_QOS: return "QoS other than 0, 1 or 2";
    case MQTT_ERR_TIMEOUT: return "no answer within the time-out";
    case MQTT_ERR_RESOLVE: return "host name cannot be resolved";
    case MQTT_ERR_CONNECT: return "connection refused or closed by the server";
    case MQTT_ERR_PROTOCOL: return "malformed or unexpected packet from the server";
    case MQTT_ERR_SUB_REFUSED: return "subscription refused by the server";
    case MQTT_ERR_NO_MEMORY: return "out of memory";
    // Also the answer of the queue calls and sync_store on a handle that has no store.
    case MQTT_ERR_PERSISTENCE: return "unknown persistence type, or a directory store without its directory";
    case MQTT_ERR_BAD_FILTER: return "malformed topic filter";
    case MQTT_ERR_TLS_UNSUPPORTED: return "TLS and WebSockets are not available (libssl3 could not be loaded)";
    // MQTT puts a two-byte length before each string, hence the bound.
    case MQTT_ERR_STRING_LENGTH: return "string longer than 65535 bytes";
    case MQTT_ERR_TLS_HANDSHAKE: return "TLS handshake failed";
    case MQTT_ERR_TLS_UNTRUSTED: return "server certificate not trusted";
    case MQTT_ERR_TLS_HOSTNAME: return "server certificate does not match the host name";
    case MQTT_ERR_TLS_CONFIG: return "TLS trust store, certificate, key or cipher list unusable";
    case MQTT_ERR_INTERRUPTED: return "interrupted by a signal while the in-flight window was full";
    // For example, a queue limit of 0 bytes, or a count of -1 to enqueue_many, which does take 0.
    case MQTT_ERR_BAD_ARGUMENT: return "argument outside the range the call takes";
    case MQTT_ERR_QOS_NOT_SUPPORTED: return "QoS above the server's maximum";
    case MQTT_ERR_RETAIN_NOT_SUPPORTED: return "the server takes no retained messages";
    case MQTT_ERR_PACKET_TOO_LARGE: return "message larger than the server takes";
    case MQTT_ERR_BAD_PROPERTY: return "property not allowed, repeated, out of range or not UTF-8";
    case MQTT_ERR_WS_HANDSHAKE: return "the server did not upgrade the connection to a WebSocket for MQTT";
    case MQTT_ERR_WS_FRAME: return "bad WebSocket frame from the server";
    case MQTT_ERR_WS_CLOSED: return "the server closed the WebSocket";
    case MQTT_ERR_TLS_CERT_REQUIRED: return "the server requires a client certificate";
    case MQTT_ERR_TLS_CERT_REFUSED: return "the server refused the client certificate";
    case MQTT_ERR_STORE_OPEN: return "the store's directory or log cannot be made, opened or read";
    case MQTT_ERR_STORE_LOCKED: return "the store is in use by another handle";
    case MQTT_ERR_STORE_REFUSED: return "the store holds another format, version or client identifier";
    case MQTT_ERR_STORE_WRITE: return "the store could not be written (a full disk?)";
    case MQTT_ERR_STORE_FULL: return "the store's queue holds its limit";
    // Keeps the result from ever being null: a new code without a case ends here.
    default: return "unknown status";
    }
}
