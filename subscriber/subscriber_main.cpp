#include "subscriber_main.h"

#include "kept_session.h"
#include "mqtt_client.h"
#include "stop_signal.h"
#include "subscriber_options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Bounds how long a stop request waits for the loop to notice it.
const unsigned long receive_timeout_ms = 1000;

// A connect's result: a failure ends the process.
void exit_unless_connected(int rc)
{
    if (rc != 0) {
        std::printf("Failed to connect, return code %d\n", rc);
        std::exit(1);
    }
}

// A server that restarted, or a session that began clean, has no
// subscription for us: every connect is followed by it, and a refused one
// would leave us deaf.
void subscribe_or_exit(ClientHandle handle, const char* filter)
{
    const int rc = MQTTClient_subscribe(handle, filter, subscriber_options.qos);
    if (rc != 0) {
        std::printf("Failed to subscribe, return code %d\n", rc);
        std::exit(1);
    }
}

// One output record: [topic TAB] payload [delimiter], every payload byte
// included, flushed so that a reader down the pipe gets it at once.
void write_record(const char* topic, const ReceivedMessage& message)
{
    const SubscriberOptions& o = subscriber_options;
    if (o.showtopics && topic != nullptr)
        std::printf("%s\t", topic);
    if (message.payload_len > 0 && message.payload != nullptr)
        std::fwrite(message.payload, 1, static_cast<size_t>(message.payload_len), stdout);
    if (!o.nodelimiter)
        std::fputs(o.delimiter, stdout);
    std::fflush(stdout);
}

} // namespace

int subscriber_main(int argc, char** argv)
{
    ConnectOptions connect_options = CONNECT_OPTIONS_INIT;
    TlsOptions tls_options = TLS_OPTIONS_INIT;

    if (argc < 2)
        print_subscriber_usage();
    const char* filter = argv[1];
    if (std::strpbrk(filter, "#+") != nullptr) {
        subscriber_options.showtopics = 1;
        std::printf("topic is %s\n", filter);
    }
    parse_subscriber_options(argc, argv);
    const SubscriberOptions& o = subscriber_options;

    // Without a TLS option of its own the library's defaults hold: no record.
    if (wants_tls(o.reach)) {
        prepare_tls(o.reach, tls_options);
        connect_options.tls = &tls_options;
    }
    const std::string server_uri = reach_server_uri(o.host, o.port, o.reach);
    ClientHandle handle = nullptr;
    const int created = MQTTClient_create(&handle, server_uri.c_str(), o.clientid, MQTT_PERSISTENCE_NONE, nullptr);
    if (created != 0) {
        std::printf("Failed to create client, return code %d\n", created);
        return 1;
    }
    install_stop_handlers(false);  // every wait is bounded

    connect_options.keepalive_interval = o.keepalive;
    connect_options.username = o.username;
    connect_options.password = o.password;
    connect_options.clean_session = 1;
    connect_options.one_in_flight = 0;
    exit_unless_connected(MQTTClient_connect(handle, &connect_options));
    // Above QoS 0 a reconnect must not lose what was in transit.
    if (o.qos > 0)
        exit_unless_connected(keep_session(handle, &connect_options));
    subscribe_or_exit(handle, filter);

    int topic_len = 0;
    while (!stop_requested) {
        char* topic = nullptr;
        ReceivedMessage* message = nullptr;
        const int waited = MQTTClient_receive(handle, &topic, &topic_len, &message, receive_timeout_ms);
        if (message != nullptr) {
            write_record(topic, *message);
            MQTTClient_freeMessage(&message);
        }
        if (topic != nullptr)
            MQTTClient_free(topic);
        if (waited != 0) {
            exit_unless_connected(MQTTClient_connect(handle, &connect_options));
            subscribe_or_exit(handle, filter);
        }
    }

    std::printf("Stopping\n");
    end_session(handle, &connect_options);
    MQTTClient_destroy(&handle);
    return 0;
}
