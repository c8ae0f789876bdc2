#include "subscriber_main.h"

#include "durable_session.h"
#include "failure_causes.h"
#include "filters.h"
#include "kept_session.h"
#include "mqtt_client.h"
#include "reconnect.h"
#include "record_output.h"
#include "retry.h"
#include "server_list.h"
#include "short_connections.h"
#include "stop_signal.h"
#include "subscriber_options.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

// Bounds how long a stop request waits for the loop to notice it.
const unsigned long receive_timeout_ms = 1000;

// How long the connections lasted: a storm of them is ended.
ShortConnections short_connections;

// A connect's result: a failure ends the process, its line followed by why.
void exit_unless_connected(ClientHandle handle, int rc)
{
    if (rc != 0) {
        std::fprintf(failure_stream(), "Failed to connect, %s\n", failure_code(subscriber_options.session, rc));
        tell_failure_causes(handle, "mqtap");
        explain_will_refusal(subscriber_options.will, rc, failure_stream());
        std::exit(1);
    }
}

// After a lost connection: the server's word on it, then the reconnect,
// with --retry for as long as it says. False when a stop request ended the
// retries: the orderly stop follows.
bool reconnect_or_exit(ClientHandle handle, ConnectOptions* connect_options)
{
    const char* text = nullptr;
    const int reason = MQTTClient_serverDisconnect(handle, &text);
    if (reason >= 0)
        std::fprintf(failure_stream(), "Disconnected by the server, reason code 0x%02X (%s)%s%s\n", reason,
                     MQTTClient_reasonName(reason), text ? ": " : "", text ? text : "");
    if (subscriber_options.durable)
        exit_if_taken_over(reason);
    const int retry = subscriber_options.session.retry;
    const int rc = reconnect(handle, connect_options, retry);
    if (rc != 0 && retry > 0 && stop_requested && !final_refusal(rc))
        return false;
    exit_unless_connected(handle, rc);
    if (subscriber_options.durable)
        note_session_held(*connect_options);
    short_connections.connected();
    return true;
}

// After a connection lost while the answer to a subscribe was on its way:
// the first such loss is reconnected at once; a further one in a row is
// taken for the server's refusal, unless --retry lets it try again after
// the back-off, until its seconds from the first loss are spent. Not while
// the connections lost in a row had subscriptions granted: that is a
// take-over, whose back-off and end are the short connections'.
bool may_subscribe_again(std::optional<Retry>& losses)
{
    if (short_connections.taken_over())
        return true;
    const Retry::Clock::time_point now = Retry::Clock::now();
    if (!losses) {
        losses.emplace(subscriber_options.session.retry, now);
        return true;
    }
    const std::optional<Retry::Clock::time_point> due = losses->next(now);
    if (!due)
        return false;
    sleep_until(*due);
    return true;
}

// A server that restarted, or a session that began clean, has no
// subscription for us: every connect is followed by it, and a refused one
// would leave us deaf. False when a stop request ended the reconnects: the
// orderly stop follows.
bool subscribe_or_exit(ClientHandle handle, ConnectOptions* connect_options, const char* filter)
{
    std::optional<Retry> losses;
    for (;;) {
        const int rc = subscribe_filters(handle, filter);
        if (rc == 0) {
            short_connections.subscribed();
            return true;
        }
        if (rc == MQTT_ERR_NOT_CONNECTED)
            short_connections.lost(handle, "mqtap", subscriber_options.clientid);
        if (rc != MQTT_ERR_NOT_CONNECTED || !may_subscribe_again(losses)) {
            std::fprintf(failure_stream(), "Failed to subscribe, %s\n", failure_code(subscriber_options.session, rc));
            std::exit(1);
        }
        if (stop_requested || !reconnect_or_exit(handle, connect_options))
            return false;
    }
}

// How long the next wait may take: the receive time-out, cut short by the
// deadline of --timeout; 0 once that has passed.
unsigned long next_wait_ms(Clock::time_point deadline)
{
    if (subscriber_options.timeout == 0)
        return receive_timeout_ms;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : std::min(receive_timeout_ms, static_cast<unsigned long>(left));
}

// Why the receive loop ended.
enum Stop {
    STOP_ASKED,        // a signal, or --count reached
    STOP_TIMED_OUT,    // --timeout passed first
    STOP_READER_GONE,  // nothing reads standard output any more
    STOP_WRITE_FAILED, // standard output failed otherwise
};

// Whether the message gets a record: not a retained one with --no-retained,
// not one that --exclude leaves out, nor one that only an earlier run's
// subscription brought.
bool wanted(const char* filter, const char* topic, const ReceivedMessage& message)
{
    const SubscriberOptions& o = subscriber_options;
    return (!o.noretained || !message.retained) && !excluded(topic) && (!o.durable || wanted_topic(filter, topic));
}

Stop stop_of(OutputState output)
{
    return output == OUTPUT_READER_GONE ? STOP_READER_GONE : STOP_WRITE_FAILED;
}

// The messages whose records are written out are acknowledged now, and
// only those: one release for the batch.
void release_written(ClientHandle handle)
{
    if (const int written = take_written(); written > 0)
        MQTTClient_release(handle, written);
}

// Writes out the records in hand and lets their acks go: the stop it makes
// when standard output takes no more, else none.
std::optional<Stop> flush_or_stop(ClientHandle handle)
{
    OutputState flushed = flush_records();
    if (flushed == OUTPUT_OK)
        flushed = sync_records();
    if (flushed == OUTPUT_OK || !subscriber_options.sync)
        release_written(handle);
    if (flushed == OUTPUT_OK)
        return std::nullopt;
    return stop_of(flushed);
}

// Waits for messages and writes them until a stop: a signal, --count,
// --timeout, or a standard output that takes no more. The records may be
// left in the buffer only while the next receive takes a message at once.
Stop receive_records(ClientHandle handle, ConnectOptions* connect_options, const char* filter)
{
    const SubscriberOptions& o = subscriber_options;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(o.timeout);
    int written = 0;
    int topic_len = 0;
    while (!stop_requested) {
        const unsigned long wait_ms = next_wait_ms(deadline);
        if (wait_ms == 0)
            return STOP_TIMED_OUT;
        // With nothing queued the receive may wait: the records in hand go first.
        if (MQTTClient_pending(handle) == 0)
            if (const std::optional<Stop> stop = flush_or_stop(handle))
                return *stop;
        char* topic = nullptr;
        ReceivedMessage* message = nullptr;
        const int waited = MQTTClient_receive(handle, &topic, &topic_len, &message, wait_ms);
        OutputState output = OUTPUT_OK;
        if (message != nullptr) {
            short_connections.carried();
            if (wanted(filter, topic, *message)) {
                output = write_record(topic, *message);
                ++written;
            } else {
                skip_record();
            }
            MQTTClient_freeMessage(&message);
        } else {
            output = check_reader();
        }
        if (topic != nullptr)
            MQTTClient_free(topic);
        if (output != OUTPUT_OK)
            return stop_of(output);
        if (o.count > 0 && written >= o.count)
            return STOP_ASKED;
        if (waited != 0) {
            // A reconnect waits too.
            if (const std::optional<Stop> stop = flush_or_stop(handle))
                return *stop;
            short_connections.lost(handle, "mqtap", o.clientid);
            if (stop_requested)
                return STOP_ASKED;
            if (!reconnect_or_exit(handle, connect_options) || !subscribe_or_exit(handle, connect_options, filter))
                return STOP_ASKED;
        }
    }
    return STOP_ASKED;
}

// The records still in the buffer are written before the stop, whose
// disconnect waits, and a failure to write them is the run's outcome.
Stop receive_until_stop(ClientHandle handle, ConnectOptions* connect_options, const char* filter)
{
    const Stop stop = receive_records(handle, connect_options, filter);
    if (stop == STOP_READER_GONE || stop == STOP_WRITE_FAILED) {
        // Those before the failure were written.
        if (sync_records() == OUTPUT_OK)
            release_written(handle);
        return stop;
    }
    return flush_or_stop(handle).value_or(stop);
}

// Under MQTT 5 the server may have no more than this many messages
// unacknowledged with us, which bounds what a kill makes it send again.
const int receive_maximum = 64;

} // namespace

int subscriber_main(int argc, char** argv)
{
    ConnectOptions connect_options = CONNECT_OPTIONS_INIT;
    // A reader that goes away ends the run in order, the kept session
    // dropped, rather than by the signal.
    std::signal(SIGPIPE, SIG_IGN);
    buffer_records();
    TlsOptions tls_options = TLS_OPTIONS_INIT;

    if (argc < 2)
        print_subscriber_usage();
    answer_subscriber_help_or_version(argv[1]);
    const char* filter = argv[1];
    if (std::strpbrk(filter, "#+") != nullptr) {
        subscriber_options.showtopics = 1;
        if (!records_only_requested(argc, argv))
            std::printf("topic is %s\n", filter);
    }
    parse_subscriber_options(argc, argv);
    const SubscriberOptions& o = subscriber_options;
    ServerList servers(o.host, o.port, o.reach, print_subscriber_usage);

    // Without a TLS option of its own the library's defaults hold: no record.
    if (wants_tls(o.reach)) {
        prepare_tls(o.reach, tls_options);
        connect_options.tls = &tls_options;
    }
    ClientHandle handle = nullptr;
    const int created = MQTTClient_create(&handle, servers.first(), o.clientid, MQTT_PERSISTENCE_NONE, nullptr);
    if (created != 0) {
        std::fprintf(failure_stream(), "Failed to create client, return code %d\n", created);
        return 1;
    }
    install_stop_handlers(false);  // every wait is bounded

    connect_options.keepalive_interval = o.keepalive;
    connect_options.username = o.username;
    connect_options.password = o.password;
    connect_options.clean_session = 1;
    connect_options.one_in_flight = 0;
    connect_options.protocol_version = o.session.protocol;
    connect_options.will = will_record(o.will);
    servers.hand_to(connect_options);
    // A message is acknowledged once its record is written, not before.
    MQTTClient_holdAcks(handle, 1);
    if (o.qos > 0)
        subscriber_options.session.receive_maximum = receive_maximum;
    if (o.durable)
        prepare_durable_session(handle, &connect_options);
    prepare_session(handle, &connect_options, o.qos > 0, o.session, failure_stream());
    exit_unless_connected(handle, MQTTClient_connect(handle, &connect_options));
    if (o.durable)
        note_session_held(connect_options);
    else if (o.qos > 0)  // a reconnect must not lose what was in transit
        exit_unless_connected(handle, keep_session(handle, &connect_options));
    short_connections.connected();
    const bool subscribed = subscribe_or_exit(handle, &connect_options, filter);
    if (subscribed && o.subscribe_only) {
        // The session now exists on the server and queues for the next run.
        MQTTClient_disconnect(handle, 0);
        MQTTClient_destroy(&handle);
        return 0;
    }
    const Stop stop = subscribed ? receive_until_stop(handle, &connect_options, filter) : STOP_ASKED;
    // A standard output that takes no more has no room for it.
    if (!records_only() && stop != STOP_READER_GONE && stop != STOP_WRITE_FAILED)
        std::printf("Stopping\n");
    // A durable session stays on the server for the next run; any other is dropped.
    if (o.durable)
        MQTTClient_disconnect(handle, 0);
    else
        end_session(handle, &connect_options, "mqtap", o.clientid);
    MQTTClient_destroy(&handle);
    // A pipeline that wants no more has what it asked for.
    return stop == STOP_TIMED_OUT ? timed_out_status : stop == STOP_WRITE_FAILED ? 1 : 0;
}
