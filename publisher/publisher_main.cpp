#include "publisher_main.h"

#include "chunk_reader.h"
#include "input_modes.h"
#include "kept_session.h"
#include "mqtt_client.h"
#include "progress.h"
#include "publisher_options.h"
#include "publishing.h"
#include "server_list.h"
#include "spool.h"
#include "spool_reader.h"
#include "stop_signal.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

int on_message_arrived(void*, char*, int, ReceivedMessage*)
{
    return 1;
}

// Under MQTT 5: what every message carries besides its payload.
void set_message_properties(ClientHandle handle)
{
    const PublisherOptions& o = publisher_options;
    if (o.session.property_count == 0 && o.expiry < 0 && o.contenttype == nullptr)
        return;
    PublishProperties properties = PUBLISH_PROPERTIES_INIT;
    properties.user_property_count = o.session.property_count;
    properties.user_properties = o.session.properties;
    properties.message_expiry = o.expiry;
    properties.content_type = o.contenttype;
    if (MQTTClient_setPublishProperties(handle, &properties) != 0) {
        progress("Invalid property: not UTF-8, or too long\n");
        std::exit(1);
    }
}

} // namespace

int publisher_main(int argc, char** argv)
{
    ConnectOptions connect_options = CONNECT_OPTIONS_INIT;
    TlsOptions tls_options = TLS_OPTIONS_INIT;
    // A reader of the progress lines that goes away must not end mqfeed
    // before its input is published: a failed write stops those lines.
    std::signal(SIGPIPE, SIG_IGN);

    if (argc < 2)
        print_publisher_usage();
    answer_publisher_help_or_version(argv[1]);
    parse_publisher_options(argc, argv);
    const PublisherOptions& o = publisher_options;
    const char* topic = argv[1];
    ServerList servers(o.host, o.port, o.reach, print_publisher_usage);

    // Every chunk would cost a reconnect and be lost on a topic that no
    // server accepts.
    const int topic_status = MQTTClient_checkTopic(topic);
    if (topic_status != 0) {
        progress("Invalid topic: %s\n", MQTTClient_strerror(topic_status));
        return 1;
    }

    if (wants_tls(o.reach))
        prepare_tls(o.reach, tls_options);
    if (o.verbose)
        progress("URL is %s\n", servers.first());
    progress("Using topic %s\n", topic);

    ClientHandle handle = nullptr;
    const int created = o.spool != nullptr
                            ? MQTTClient_create(&handle, servers.first(), o.clientid, MQTT_PERSISTENCE_DIRECTORY,
                                                const_cast<char*>(o.spool))
                            : MQTTClient_create(&handle, servers.first(), o.clientid, MQTT_PERSISTENCE_NONE, nullptr);
    // A damaged spool says what it cost; one that cannot be used, why.
    const char* spool_report = MQTTClient_storeReport(created == 0 ? handle : nullptr);
    if (o.spool != nullptr && spool_report[0] != '\0')
        progress("%s\n", spool_report);
    if (created != 0) {
        progress("Failed to create client, return code %d\n", created);
        return 1;
    }
    install_stop_handlers(true);  // a stop must not wait for input that may never come
    MQTTClient_setCallbacks(handle, nullptr, nullptr, on_message_arrived, nullptr);

    connect_options.keepalive_interval = o.keepalive;
    connect_options.clean_session = 1;
    connect_options.one_in_flight = 0;
    connect_options.username = o.username;
    connect_options.password = o.password;
    connect_options.tls = &tls_options;
    connect_options.protocol_version = o.session.protocol;
    connect_options.will = will_record(o.will);
    servers.hand_to(connect_options);
    if (o.maxinflight > 0)
        MQTTClient_setMaxInflight(handle, o.maxinflight);
    set_message_properties(handle);
    std::optional<TokenBucket> pace;
    if (o.rate > 0)
        pace.emplace(o.rate, TokenBucket::Clock::now());
    Session session = {handle, &connect_options, o.qos, 0, false, false, pace ? &*pace : nullptr};
    // A clean session would make the QoS 2 messages sent again after a
    // reconnect arrive twice; any line of JSON may ask for QoS 2.
    const bool keep = o.qos == 2 || o.json || o.spool != nullptr;
    if (o.spool != nullptr) {
        // A spool's session lasts, and is never started clean: what an
        // earlier run left in flight completes in it.
        connect_options.clean_session = 0;
        SessionOptions lasting = o.session;
        lasting.property_count = 0;
        lasting.receive_maximum = 0;
        if (lasting.session_expiry == 0)
            lasting.session_expiry = spool_session_seconds;
        prepare_session(handle, &connect_options, true, lasting, stdout);
        start_spool(session);
    } else {
        prepare_session(handle, &connect_options, keep, {}, stdout);
        connect_and_report(handle, &connect_options);
        if (keep) {
            const int rc = keep_session(handle, &connect_options);
            if (rc != 0)
                fail_to_connect(handle, rc);
        }
    }

    if (o.spool == nullptr)
        buffer_input();
    const auto publish_input = o.spool != nullptr ? (o.json ? spool_json_lines : spool_chunks)
                               : o.json           ? publish_json_lines
                               : o.whole          ? publish_whole
                                                  : publish_chunks;
    bool all_well = publish_input(session, topic);

    progress("Stopping\n");
    if (o.spool != nullptr) {
        std::fflush(stdout);  // the wait for the spool to go out may be long
        const long long left = finish_spool(session);
        // Nothing lost, nothing of them delivered yet: the session stays for the next run.
        if (left > 0)
            return close_spool(session, spooled_exit_status, left);
        return close_spool(session, look_at_acks(session) && all_well ? 0 : 1, 0);
    }
    if (!drain_in_flight(session))
        all_well = false;
    end_session(handle, &connect_options, "mqfeed", o.clientid);
    MQTTClient_destroy(&handle);
    return all_well ? 0 : 1;
}
