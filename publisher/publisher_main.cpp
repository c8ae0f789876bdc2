#include "publisher_main.h"

#include "chunk_reader.h"
#include "kept_session.h"
#include "mqtt_client.h"
#include "publisher_options.h"
#include "stop_signal.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// How long the orderly stop waits for QoS 1/2 messages still in flight.
const int drain_timeout_ms = 10000;

int on_message_arrived(void*, char*, int, ReceivedMessage*)
{
    return 1;
}

void connect_and_report(ClientHandle handle, ConnectOptions* connect_options)
{
    std::printf("Connecting\n");
    if (MQTTClient_connect(handle, connect_options) != 0) {
        std::printf("Failed to connect\n");
        std::exit(1);
    }
    std::printf("Connected\n");
}

struct Session {
    ClientHandle handle;
    ConnectOptions* connect_options;
    const char* topic;
    int unsent; // chunks a stop request cut off while the window was full
};

// A publish that a signal cut short while the in-flight window was full is
// made again, unless the signal asked to stop.
int publish_once(const Session& session, const char* chunk, int n)
{
    const PublisherOptions& o = publisher_options;
    int rc;
    do
        rc = MQTTClient_publish(session.handle, session.topic, n, chunk, o.qos, o.retained, nullptr);
    while (rc == MQTT_ERR_INTERRUPTED && !stop_requested);
    return rc;
}

// Publishes one chunk, reconnecting once if the first publish fails.
// Returns false when the chunk could not be published at all.
bool publish_chunk(Session& session, const char* chunk, int n)
{
    const PublisherOptions& o = publisher_options;
    if (o.verbose)
        std::printf("Publishing data of length %d\n", n);
    bool published = true;
    int rc = publish_once(session, chunk, n);
    if (rc != 0 && rc != MQTT_ERR_INTERRUPTED) {
        connect_and_report(session.handle, session.connect_options);
        rc = publish_once(session, chunk, n);
        if (rc != 0 && rc != MQTT_ERR_INTERRUPTED) {
            std::printf("Failed to publish, return code %d\n", rc);
            published = false;
        }
    }
    // Stopping while the server acknowledges nothing: the orderly stop
    // counts the chunk with the messages it could not get acknowledged.
    if (rc == MQTT_ERR_INTERRUPTED)
        ++session.unsent;
    if (o.qos > 0)
        MQTTClient_yield();
    return published;
}

// Publishes standard input chunk by chunk until a stop is asked for or the
// input ends. Returns false if a chunk was lost or the input failed.
bool publish_input(Session& session, char* buffer)
{
    bool all_well = true;
    while (!stop_requested) {
        int n = 0;
        const ChunkEnd end = read_chunk(stdin, buffer, publisher_options.maxdatalen,
                                        publisher_options.delimiter, &n);
        if (n > 0 && !publish_chunk(session, buffer, n))
            all_well = false;
        if (end == CHUNK_ERROR)
            return false;
        if (end == CHUNK_EOF)
            break;
    }
    return all_well;
}

// Lets every message that was accepted reach the server before the end:
// a connection lost on the way is made once more, which resends them.
bool drain_in_flight(const Session& session)
{
    if (publisher_options.qos > 0 && !MQTTClient_isConnected(session.handle))
        connect_and_report(session.handle, session.connect_options);
    const int unacknowledged = MQTTClient_drain(session.handle, drain_timeout_ms) + session.unsent;
    if (unacknowledged == 0)
        return true;
    std::printf("%d messages not acknowledged\n", unacknowledged);
    return false;
}

} // namespace

int publisher_main(int argc, char** argv)
{
    ConnectOptions connect_options = CONNECT_OPTIONS_INIT;
    TlsOptions tls_options = TLS_OPTIONS_INIT;

    if (argc < 2)
        print_publisher_usage();
    parse_publisher_options(argc, argv);
    const PublisherOptions& o = publisher_options;
    const char* topic = argv[1];

    // Every chunk would cost a reconnect and be lost on a topic that no
    // server accepts.
    const int topic_status = MQTTClient_checkTopic(topic);
    if (topic_status != 0) {
        std::printf("Invalid topic: %s\n", MQTTClient_strerror(topic_status));
        return 1;
    }

    if (wants_tls(o.reach))
        prepare_tls(o.reach, tls_options);
    const std::string server_uri = reach_server_uri(o.host, o.port, o.reach);
    if (o.verbose)
        std::printf("URL is %s\n", server_uri.c_str());
    std::printf("Using topic %s\n", topic);

    ClientHandle handle = nullptr;
    const int created = MQTTClient_create(&handle, server_uri.c_str(), o.clientid, MQTT_PERSISTENCE_NONE, nullptr);
    if (created != 0) {
        std::printf("Failed to create client, return code %d\n", created);
        return 1;
    }
    install_stop_handlers(true);  // a stop must not wait for input that may never come
    MQTTClient_setCallbacks(handle, nullptr, nullptr, on_message_arrived, nullptr);

    connect_options.keepalive_interval = 10;
    connect_options.clean_session = 1;
    connect_options.one_in_flight = 0;
    connect_options.username = o.username;
    connect_options.password = o.password;
    connect_options.tls = &tls_options;
    Session session = {handle, &connect_options, topic, 0};
    connect_and_report(handle, &connect_options);
    // A clean session would make the QoS 2 messages sent again after a
    // reconnect arrive twice.
    if (o.qos == 2 && keep_session(handle, &connect_options) != 0) {
        std::printf("Failed to connect\n");
        std::exit(1);  // at once and without cleanup, as every failed connect
    }

    char* buffer = static_cast<char*>(std::malloc(static_cast<size_t>(o.maxdatalen)));
    if (buffer == nullptr) {
        std::printf("Failed to allocate a chunk buffer of %d bytes\n", o.maxdatalen);
        std::exit(1);
    }
    bool all_well = publish_input(session, buffer);

    std::printf("Stopping\n");
    if (!drain_in_flight(session))
        all_well = false;
    std::free(buffer);
    end_session(handle, &connect_options);
    MQTTClient_destroy(&handle);
    return all_well ? 0 : 1;
}
