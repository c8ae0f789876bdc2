// The boundary between the programs and the MQTT client library: plain
// records and C-linkage functions. Everything behind it is C++.
//
// Threads. On one handle, MQTTClient_publish, _subscribe, _receive, _yield,
// _drain and _isConnected may be called from several threads at once
// (publishes and subscribes take turns in the order they come), and so may
// MQTTClient_connect and MQTTClient_disconnect: a call that used the
// connection they replace then returns MQTT_ERR_NOT_CONNECTED.
// MQTTClient_setCallbacks belongs before MQTTClient_connect. MQTTClient_destroy
// must not run while any other call on the handle is under way, and the
// handle is gone after it.
//
// Callbacks run on the library's service thread, one at a time. A callback
// may call any function on its handle: MQTTClient_connect (to reconnect from
// the connection-lost callback), MQTTClient_disconnect and MQTTClient_destroy
// included; after MQTTClient_destroy it must not touch the handle again. A
// call in a callback that has to wait (a publish on a full window) does the
// network work itself meanwhile.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Status codes. 0 is success; 1 to 5 are the server's own CONNACK refusal
// codes, returned unchanged; negative values are local failures.
enum MqttStatus {
    MQTT_OK = 0,
    MQTT_REFUSED_PROTOCOL = 1,
    MQTT_REFUSED_IDENTIFIER = 2,
    MQTT_REFUSED_UNAVAILABLE = 3,
    MQTT_REFUSED_CREDENTIALS = 4,
    MQTT_REFUSED_NOT_AUTHORIZED = 5,
    MQTT_ERR_FAILURE = -1,          // unspecified failure
    MQTT_ERR_NULL = -2,             // null handle or argument
    MQTT_ERR_NOT_CONNECTED = -3,    // never connected, or the connection is lost
    MQTT_ERR_BAD_URI = -4,          // server URI cannot be parsed
    MQTT_ERR_BAD_STRUCT = -5,       // record with a wrong tag or version
    MQTT_ERR_BAD_KEEPALIVE = -6,    // keep-alive outside 0..65535
    MQTT_ERR_BAD_UTF8 = -7,         // a string is not valid MQTT UTF-8
    MQTT_ERR_BAD_TOPIC = -8,        // empty, wildcard, or too long topic name
    MQTT_ERR_PAYLOAD_SIZE = -9,     // payload negative or above what one packet carries
    MQTT_ERR_BAD_QOS = -10,         // QoS other than 0, 1 or 2
    MQTT_ERR_TIMEOUT = -11,         // no answer within the time-out
    MQTT_ERR_RESOLVE = -12,         // host name could not be resolved
    MQTT_ERR_CONNECT = -13,         // TCP connection refused or failed
    MQTT_ERR_PROTOCOL = -14,        // malformed or unexpected packet from the server
    MQTT_ERR_SUB_REFUSED = -15,     // server refused the subscription
    MQTT_ERR_NO_MEMORY = -16,       // allocation failed
    MQTT_ERR_PERSISTENCE = -17,     // unknown persistence type, or a directory store without its directory
    MQTT_ERR_BAD_FILTER = -18,      // malformed topic filter
    MQTT_ERR_TLS_UNSUPPORTED = -19, // TLS or WebSocket scheme in the URI, OpenSSL not loadable
    MQTT_ERR_STRING_LENGTH = -20,   // a string longer than 65535 bytes
    MQTT_ERR_TLS_HANDSHAKE = -21,   // TLS handshake failed (no common protocol or cipher, not TLS)
    MQTT_ERR_TLS_UNTRUSTED = -22,   // server certificate not trusted
    MQTT_ERR_TLS_HOSTNAME = -23,    // server certificate is for another host name
    MQTT_ERR_TLS_CONFIG = -24,      // trust store, certificate, key or cipher list unusable
    MQTT_ERR_INTERRUPTED = -25,     // a signal ended the wait for a full window; nothing was sent
    MQTT_ERR_BAD_ARGUMENT = -26,    // a number outside the range the call takes
    MQTT_ERR_QOS_NOT_SUPPORTED = -27,    // above the server's Maximum QoS (MQTT 5); nothing was sent
    MQTT_ERR_RETAIN_NOT_SUPPORTED = -28, // the server takes no retained messages (MQTT 5); nothing was sent
    MQTT_ERR_PACKET_TOO_LARGE = -29,     // above the server's Maximum Packet Size (MQTT 5); nothing was sent
    MQTT_ERR_BAD_PROPERTY = -30,         // a property the protocol does not allow there
    MQTT_ERR_WS_HANDSHAKE = -31,        // the server did not upgrade to a WebSocket for MQTT
    MQTT_ERR_WS_FRAME = -32,            // a WebSocket frame from the server broke the protocol's rules
    MQTT_ERR_WS_CLOSED = -33,           // the server closed the WebSocket
    MQTT_ERR_TLS_CERT_REQUIRED = -34,   // the server requires a client certificate
    MQTT_ERR_TLS_CERT_REFUSED = -35,    // the server refused the client certificate
    MQTT_ERR_STORE_OPEN = -36,          // the store's directory or log cannot be made, opened or read
    MQTT_ERR_STORE_LOCKED = -37,        // another handle, of this process or another, uses the store
    MQTT_ERR_STORE_REFUSED = -38,       // the store holds another format, version or client identifier
    MQTT_ERR_STORE_WRITE = -39,         // the store could not be written or synced (a full disk); nothing sent
    MQTT_ERR_STORE_FULL = -40,          // the store's queue holds its limit: nothing queued, try again later
};

// Text for any status code, never null.
const char* MQTTClient_strerror(int code);

typedef void* ClientHandle;

typedef struct TlsOptions {
    char tag[4];                    // "MQTS"
    int version;                    // 0, or 1 with the fields from ca_path on
    const char* trust_store;        // CA file, or null for the system default
    const char* key_store;          // client certificate chain, or null
    const char* private_key;        // client key, or null
    const char* private_key_password;
    const char* cipher_suites;      // cipher list, or null for the default
    int verify_server;              // 1: verify the server certificate and host name
    // Version 1:
    const char* ca_path;            // hashed directory of CA certificates, or null
    const char* alpn;               // ALPN protocol to offer, or null for none
} TlsOptions;

// A last will: the message the server publishes for a client whose
// connection ends without a DISCONNECT. Read by every MQTTClient_connect
// that is given it; the record and what it points to stay the caller's.
typedef struct WillOptions {
    char tag[4];                    // "MQTW"
    int version;                    // 0
    const char* topic;              // a topic name: no wildcards
    int payload_len;                // 0 to 65535
    const void* payload;
    int qos;
    int retained;
    long delay;                     // MQTT 5: seconds the server waits before it publishes; 0: none
} WillOptions;

typedef struct ConnectOptions {
    char tag[4];                    // "MQTC"
    int version;                    // 5
    int keepalive_interval;         // seconds, 0..65535; 0 turns keep-alive off
    int clean_session;
    int one_in_flight;              // 1: at most one QoS 1/2 message in flight
    const WillOptions* will;        // null: no last will
    const char* username;
    const char* password;
    int connect_timeout;            // seconds
    int retry_interval;             // seconds; unacknowledged messages are resent on reconnect only
    TlsOptions* tls;
    int server_uri_count;
    char* const* server_uris;
    int protocol_version;           // 0: 3.1.1 with fall-back to 3.1; 3: 3.1; 4: 3.1.1; 5: MQTT 5
    const char* returned_server_uri;
    int returned_protocol_version;
    int returned_session_present;
    int binary_password_len;
    const void* binary_password;
} ConnectOptions;

// A user property of MQTT 5: a name and a value, both UTF-8.
typedef struct UserProperty {
    const char* name;
    const char* value;
} UserProperty;

typedef struct ReceivedMessage {
    char tag[4];                    // "MQTM"
    int version;                    // 1
    int payload_len;
    void* payload;
    int qos;
    int retained;
    int dup;
    int packet_id;
    // Version 1: the message's MQTT 5 properties; under 3.1.1 all absent.
    int payload_format;             // -1: absent; 1: the payload is UTF-8, 0: bytes
    long message_expiry;            // seconds left, -1: absent
    const char* content_type;       // null: absent
    const char* response_topic;     // null: absent
    int correlation_len;            // -1: absent
    const void* correlation_data;
    long subscription_id;           // 0: absent
    int user_property_count;
    const UserProperty* user_properties;
} ReceivedMessage;

// MQTT 5 properties for every later publish of a handle. The record and
// what it points to are copied by MQTTClient_setPublishProperties.
typedef struct PublishProperties {
    char tag[4];                    // "MQPP"
    int version;                    // 0
    int user_property_count;
    const UserProperty* user_properties;
    long message_expiry;            // seconds, -1: none
    const char* content_type;       // null: none
    int payload_format;             // -1: none; 1: UTF-8, 0: bytes
} PublishProperties;

// MQTT 5 properties for every later connect of a handle; copied by
// MQTTClient_setConnectProperties.
typedef struct ConnectProperties {
    char tag[4];                    // "MQCP"
    int version;                    // 0, or 1 with receive_maximum
    long session_expiry;            // seconds the server keeps the session after a loss; 0: none
    int user_property_count;
    const UserProperty* user_properties;
    // Version 1:
    int receive_maximum;            // 1..65535: at most so many messages of the server's unacknowledged; 0: none said
} ConnectProperties;

// Records holding exactly their initial values.
#define CONNECT_OPTIONS_INIT                                                     \
    { {'M', 'Q', 'T', 'C'}, 5, 60, 1, 1, 0, 0, 0, 30, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0 }
#define TLS_OPTIONS_INIT { {'M', 'Q', 'T', 'S'}, 0, 0, 0, 0, 0, 0, 1, 0, 0 }
#define PUBLISH_PROPERTIES_INIT { {'M', 'Q', 'P', 'P'}, 0, 0, 0, -1, 0, -1 }
#define CONNECT_PROPERTIES_INIT { {'M', 'Q', 'C', 'P'}, 1, 0, 0, 0, 0 }
#define WILL_OPTIONS_INIT { {'M', 'Q', 'T', 'W'}, 0, 0, 0, 0, 0, 0, 0 }

#define MQTT_PERSISTENCE_NONE 1
// A directory of ours, the persistence context its path (a const char*),
// made if it does not exist: QoS 1/2 messages are kept there from
// MQTTClient_publish until the server has completed them, on disk before
// their PUBLISH leaves, and the first connection of a later handle of the
// same client identifier sends what is left first. One handle at a time
// (MQTT_ERR_STORE_LOCKED); a store it cannot take is refused
// (MQTT_ERR_STORE_REFUSED) and left as it is. MQTT_ERR_PERSISTENCE without
// a directory.
#define MQTT_PERSISTENCE_DIRECTORY 2

typedef void ConnectionLostCallback(void* context, char* cause);
// The library owns topic and message and frees them after the call: they
// are valid during the call only, and the callback frees neither. Its
// result is not used.
typedef int MessageArrivedCallback(void* context, char* topic, int topic_len, ReceivedMessage* message);
typedef void DeliveryCompleteCallback(void* context, int token);

int MQTTClient_create(ClientHandle* handle, const char* server_uri, const char* client_id,
                      int persistence_type, void* persistence_context);
// What creating the handle found in its directory store: one line saying
// what a damaged log cost ("store DIR: ..."), or empty; once the handle
// has lost queued messages to a log damaged under it (MQTTClient_queueLost),
// the line of the latest such damage, valid until the next call. With a
// null handle: the line of the last MQTTClient_create of this thread, which
// says why it refused its store.
const char* MQTTClient_storeReport(ClientHandle handle);
// Queues a QoS 1/2 message in the handle's directory store, behind those
// queued before, and returns without waiting for the connection, connected
// or not: it is in the log when the call returns and reaches the disk with
// the next MQTTClient_syncStore or with the sync before its PUBLISH. The
// queue goes into the window oldest first as the window has room on a
// connection (the service thread moves it, or without one the calls that
// read: _yield, _receive, _drain), after the messages a new handle found in
// its store, and a later handle of the directory sends what is left of it.
// A direct MQTTClient_publish does not wait behind the queue. A queued
// message that the connection's server forbids (its Maximum QoS, Retain
// Available, Maximum Packet Size under MQTT 5) is taken off the queue and
// counted by MQTTClient_refusals with the reason code a server gives for it.
// MQTT_OK; MQTT_ERR_STORE_FULL when the queue holds its limit;
// MQTT_ERR_STORE_WRITE (a full disk), nothing queued; MQTT_ERR_PERSISTENCE
// for a handle without a directory store; a bad topic, QoS (0 included) or
// payload as for MQTTClient_publish.
int MQTTClient_enqueue(ClientHandle handle, const char* topic, int payload_len, const void* payload, int qos,
                       int retained);
// A message of MQTTClient_enqueueMany.
typedef struct QueuedMessage {
    const char* topic;
    int payload_len;
    const void* payload;
    int qos;                        // 1 or 2
    int retained;
} QueuedMessage;
// One read of a stream into the queue in one write to the log, so that
// what a program read and what the store holds cannot disagree after a
// kill: count messages (0 or more), queued as MQTTClient_enqueue queues
// each, then, when unfinished is not null and has bytes, bytes of a
// message not yet whole. With count above 0 they begin the unfinished
// message anew (the first message held what was unfinished before); with
// count 0 they continue it, under the topic and flags it began with. The
// unfinished message is not sent: a later handle of the directory queues
// it whole behind the rest, as a message of its own. MQTTClient_enqueue
// drops it. The queue's limit does not apply, since what was read must go
// in: the caller reads no more than it has room for. MQTT_OK;
// MQTT_ERR_STORE_WRITE (a full disk), nothing queued; a refusal of
// MQTTClient_enqueue for any of them (the unfinished message's bytes so far
// counted), nothing queued.
int MQTTClient_enqueueMany(ClientHandle handle, int count, const QueuedMessage* messages,
                           const QueuedMessage* unfinished);
// The bytes the queue's records may take in the store (from 1; 1 GiB
// unless set). A message alone in the queue always fits.
int MQTTClient_setQueueLimit(ClientHandle handle, long long bytes);
// How many messages wait in the queue, not yet in the window; *bytes (may
// be null) gets what their records take, an unfinished message's too. 0
// without a directory store.
long long MQTTClient_queued(ClientHandle handle, long long* bytes);
// How many queued messages the handle could not read back from its store
// and lost: its log was damaged where they stood after it was opened. The
// rest of the queue goes on; MQTTClient_storeReport says what it cost. 0
// without a directory store.
long long MQTTClient_queueLost(ClientHandle handle);
// What was queued reaches the disk: one fdatasync, none when nothing was
// written since the last. MQTT_OK or MQTT_ERR_STORE_WRITE.
int MQTTClient_syncStore(ClientHandle handle);
// Setting callbacks makes a service thread of the library keep the
// connection (keep-alive, acks, loss detection) while the caller is elsewhere.
int MQTTClient_setCallbacks(ClientHandle handle, void* context, ConnectionLostCallback* lost,
                            MessageArrivedCallback* arrived, DeliveryCompleteCallback* complete);
int MQTTClient_connect(ClientHandle handle, ConnectOptions* options);
// The next successful connect with clean_session 0 under MQTT 3.1/3.1.1
// begins its kept session empty, in one CONNECT when the server held none:
// when its CONNACK says the server held one (an earlier run's), nothing
// that session sends is delivered or acknowledged, and the connect starts
// over with a clean connect, which drops it, and the kept one again.
// Later connects resume the session as usual; under MQTT 5 a clean start
// with a session expiry does the same, and this changes nothing.
int MQTTClient_setFreshStart(ClientHandle handle);
int MQTTClient_subscribe(ClientHandle handle, const char* topic_filter, int qos);
// One filter of MQTTClient_subscribeMany, and the server's answer to it.
typedef struct SubscribeFilter {
    const char* filter;
    int qos;
    int granted;                    // set by the call: the QoS granted, 0 to 2, or the server's
                                    // refusal, 0x80 and above (under MQTT 5 its reason code)
} SubscribeFilter;
// Subscribes to count filters (1 or more) in one SUBSCRIBE and waits for its
// SUBACK: MQTT_OK once it came, with every record's granted set, whether
// the server took all, some or none of them; else the failure, as for
// MQTTClient_subscribe, and nothing set. A bad filter or QoS in any record
// sends nothing.
int MQTTClient_subscribeMany(ClientHandle handle, int count, SubscribeFilter* filters);
int MQTTClient_publish(ClientHandle handle, const char* topic, int payload_len, const void* payload,
                       int qos, int retained, int* delivery_token);
// Handles what has already arrived for every client, then returns at once.
void MQTTClient_yield(void);
// 0 with or without a message; nonzero only when the connection is lost or
// was never made. The caller frees a message and its topic.
int MQTTClient_receive(ClientHandle handle, char** topic, int* topic_len, ReceivedMessage** message,
                       unsigned long timeout_ms);
void MQTTClient_freeMessage(ReceivedMessage** message);
void MQTTClient_free(void* pointer);
// Waits up to timeout_ms for in-flight QoS 1/2 handshakes, then disconnects.
int MQTTClient_disconnect(ClientHandle handle, int timeout_ms);
void MQTTClient_destroy(ClientHandle* handle);

// Waits up to timeout_ms until every QoS 1/2 message sent has been
// acknowledged, or the connection is lost; returns how many are still not.
int MQTTClient_drain(ClientHandle handle, int timeout_ms);
// 1 while connected and not known to be lost, else 0.
int MQTTClient_isConnected(ClientHandle handle);
// How many messages MQTTClient_receive would hand out now without waiting.
int MQTTClient_pending(ClientHandle handle);
// Acknowledging only what the program has dealt with. With hold 1 (before
// MQTTClient_connect) the PUBACK or PUBREC of a QoS 1/2 message received
// goes to the server only once the program has released the message, so
// that from a kept session a program killed before it wrote a message gets
// it again; a copy the server sends again meanwhile waits for the same
// release. 0, the default: each ack goes as soon as its message is queued.
int MQTTClient_holdAcks(ClientHandle handle, int hold);
// With held acks: the oldest count messages handed out (by
// MQTTClient_receive or the message-arrived callback, QoS 0 ones counted
// too) and not yet released are dealt with, and their acks go, in the order
// the messages came. Any thread may call it, a callback included; the acks
// go from the calling thread, the one that reads, or the service thread,
// batched as the acks of a read are: fewer than a batch wait a moment for
// more, and without a service thread go with the next call that reads
// (receive, yield, disconnect).
// MQTT_ERR_BAD_ARGUMENT for a count below 0 or above what is handed out and
// not released. Messages never released are never acknowledged: after a
// reconnect to a kept session the server sends them again.
int MQTTClient_release(ClientHandle handle, int count);
// MQTT_OK when a client may publish to this topic name, else the reason:
// MQTT_ERR_BAD_TOPIC (empty or wildcard), MQTT_ERR_BAD_UTF8, MQTT_ERR_STRING_LENGTH.
int MQTTClient_checkTopic(const char* topic);
// 1 when a message on topic is one that a subscription to filter receives,
// 0 when not, as the server decides it: "+" takes one level, a final "#" the
// rest, a leading "$share/GROUP/" is the group's and not matched, and a
// filter that begins with a wildcard takes no topic that begins with "$".
// MQTT_ERR_BAD_FILTER or MQTT_ERR_BAD_TOPIC (or _NULL) for one that is not
// well-formed.
int MQTTClient_topicMatches(const char* filter, const char* topic);
// MQTT_OK when MQTTClient_create and a connect's server list take this
// server URI, else MQTT_ERR_BAD_URI.
int MQTTClient_checkServerUri(const char* uri);
// The largest payload one message to this topic can carry at this QoS; 0
// for a topic too long for any.
long MQTTClient_maxPayload(const char* topic, int qos);
// Whether a TLS connection could be set up with these options, without
// making one: every file readable and usable, the key matching its
// certificate and opened by its passphrase. MQTT_OK, or the status a
// connect would return, with one line saying why (naming the file) in
// reason, which takes size bytes and is always terminated; reason may be null.
int MQTTClient_checkTls(const TlsOptions* options, char* reason, int size);

// At most this many QoS 1/2 messages in flight (1 to 65535), from the next
// connect on, for a server that takes fewer than the library would send.
int MQTTClient_setMaxInflight(ClientHandle handle, int most);

// What the server was seen to do that the protocol does not foresee.
enum MqttQuirk {
    MQTT_QUIRK_QOS2_AS_QOS1 = 1,   // answered a QoS 2 message with PUBACK: it was taken as QoS 1
    MQTT_QUIRK_CLOSES_ON_QOS2 = 2, // closed two connections in a row with only QoS 2 messages unanswered
};
// The MQTT_QUIRK_ flags seen so far on this handle.
int MQTTClient_quirks(ClientHandle handle);

// MQTT 5. A connect with protocol_version 5 speaks it; then a refused
// connect returns the server's reason code (0x80 and above), and so does a
// refused subscription. Under 3.1.1 these calls change nothing on the wire.
int MQTTClient_setConnectProperties(ClientHandle handle, const ConnectProperties* properties);
// The retain handling of later subscribes: 0, the default, the retained
// messages at every subscribe; 1 only where the subscription is new, so
// that a resumed session brings none again; 2 never. MQTT_ERR_BAD_ARGUMENT
// for another value.
int MQTTClient_setRetainHandling(ClientHandle handle, int handling);
int MQTTClient_setPublishProperties(ClientHandle handle, const PublishProperties* properties);
// Disconnects as MQTTClient_disconnect does; under MQTT 5 its DISCONNECT also
// asks the server to drop the session (a session expiry of 0). Under 3.1.1
// the caller drops it with a clean connect next. Either way the acks of the
// connection no longer count, and the disconnect does not wait for the
// server to close unless it still owes answers or is sending (a moment
// for a message on its way where a subscription may bring one).
int MQTTClient_endSession(ClientHandle handle, int timeout_ms);
// How many messages of ours the server refused (an ack with a reason code
// of 0x80 or above) since the last call; *last_reason gets the last code.
int MQTTClient_refusals(ClientHandle handle, int* last_reason);
// When the server ended the last connection with a DISCONNECT: its reason
// code, with *reason_string its text or null (valid until the next connect);
// else -1.
int MQTTClient_serverDisconnect(ClientHandle handle, const char** reason_string);
// The protocol's name of a reason code ("Not authorized"), "" for none.
const char* MQTTClient_reasonName(int reason_code);

// Why a connect failed, server by server. Where a status code lumps causes
// together (-12, -13, -22, -31, a refusal), the record keeps what was found
// out on the way: which kind of detail, its number, and the cause in words.
enum MqttFailureKind {
    MQTT_FAILURE_NONE = 0,        // nothing beyond the status
    MQTT_FAILURE_ERRNO = 1,       // detail: the errno of the connect (ECONNREFUSED, ENOENT)
    MQTT_FAILURE_RESOLVER = 2,    // detail: the resolver's code (EAI_NONAME)
    MQTT_FAILURE_CERTIFICATE = 3, // detail: the certificate check's result (OpenSSL's X509_V_ERR_)
    MQTT_FAILURE_HTTP = 4,        // detail: the HTTP status that answered the WebSocket upgrade
    MQTT_FAILURE_CONNACK = 5,     // detail: the CONNACK's return code, or its reason code under MQTT 5
};

typedef struct ConnectFailure {
    const char* server;  // as a message names it: host:port, [v6-address]:port, ws://host:port/path,
                         // unix:PATH; the host alone when its name did not resolve
    int status;          // the attempt's status, as MQTTClient_connect returns it
    int kind;            // MQTT_FAILURE_
    int detail;
    const char* cause;   // in words, never null: "connection refused", "not authorised (CONNACK 5)"
} ConnectFailure;

// The servers that the last MQTTClient_connect tried and that failed, in
// the order tried, one record each (a connect that succeeded may have
// failed on servers before): how many, with *failures set to the first
// (valid until the next connect or the destroy; null when there are none).
int MQTTClient_connectFailures(ClientHandle handle, const ConnectFailure** failures);

#ifdef __cplusplus
}
#endif
