#include "publishing.h"

#include "failure_causes.h"
#include "progress.h"
#include "publisher_options.h"
#include "reconnect.h"
#include "retry.h"
#include "short_connections.h"
#include "spool.h"
#include "stop_signal.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <cstdlib>

namespace {

// How long the connections lasted: a storm of them is ended.
ShortConnections short_connections;

// A publish that a signal cut short while the in-flight window was full is
// made again, unless the signal asked to stop.
int publish_once(const Session& session, const Message& m)
{
    int rc;
    do
        rc = MQTTClient_publish(session.handle, m.topic, m.length, m.payload, m.qos, m.retained, nullptr);
    while (rc == MQTT_ERR_INTERRUPTED && !stop_requested);
    return rc;
}

// A refusal of the server's own, before any byte went: the same message
// would be refused on every connection.
bool refused_before_sending(int rc)
{
    return rc == MQTT_ERR_QOS_NOT_SUPPORTED || rc == MQTT_ERR_RETAIN_NOT_SUPPORTED || rc == MQTT_ERR_PACKET_TOO_LARGE;
}

// After a failure line: why it may have come to that.
void explain(ClientHandle handle)
{
    if (MQTTClient_quirks(handle) & MQTT_QUIRK_CLOSES_ON_QOS2)
        progress("The server closed the connection on a QoS 2 publish; it may not support QoS 2\n");
}

void report_connected(const ConnectOptions* options)
{
    short_connections.connected();
    progress("Connected\n");
    // Which of several servers it was.
    if (publisher_options.verbose && options->server_uri_count > 1 && options->returned_server_uri)
        progress("Server is %s\n", options->returned_server_uri);
}


// After a loss: the server's word on it, then the reconnect. False when a
// stop request ended the retries: the orderly stop follows.
bool reconnect_and_report(ClientHandle handle, ConnectOptions* options)
{
    const char* text = nullptr;
    const int reason = MQTTClient_serverDisconnect(handle, &text);
    if (reason >= 0)
        progress("Disconnected by the server, reason code 0x%02X (%s)%s%s\n", reason, MQTTClient_reasonName(reason),
                 text ? ": " : "", text ? text : "");
    short_connections.lost(handle, "mqfeed", publisher_options.clientid);
    progress("Connecting\n");
    const int rc = reconnect(handle, options, publisher_options.session.retry);
    if (rc == 0) {
        report_connected(options);
        return true;
    }
    // Only --retry's attempts give way to a stop; the one attempt of old fails.
    if (publisher_options.session.retry > 0 && stop_requested && !final_refusal(rc))
        return false;
    fail_to_connect(handle, rc);
}




// A reconnect sends again what was in flight: with --rate those messages
// count as sent, and what follows waits for them.
bool reconnect_paced(Session& session)
{
    const int resent = session.pace != nullptr ? MQTTClient_drain(session.handle, 0) : 0;
    if (!reconnect_and_report(session.handle, session.connect_options))
        return false;
    pace(session, resent);
    return true;
}

// With --spool a QoS 0 line of --json is not spooled: it goes while
// connected, and is let go while not, as the server would let it go.
bool publish_unspooled(const Session& session, const Message& m)
{
    if (!MQTTClient_isConnected(session.handle))
        return true;
    const int rc = publish_once(session, m);
    if (rc == 0 || rc == MQTT_ERR_NOT_CONNECTED || rc == MQTT_ERR_INTERRUPTED)
        return true;
    progress("Failed to publish, return code %d\n", rc);
    return false;
}

} // namespace

void pace(Session& session, int messages)
{
    if (session.pace == nullptr || messages <= 0)
        return;
    const TokenBucket::Clock::time_point now = TokenBucket::Clock::now();
    const TokenBucket::Clock::duration wait = session.pace->take(now, messages);
    if (wait > TokenBucket::Clock::duration::zero() && !stop_requested)
        sleep_until(now + wait);
}

bool look_at_acks(Session& session)
{
    if (publisher_options.verbose && !session.told_qos1 &&
        (MQTTClient_quirks(session.handle) & MQTT_QUIRK_QOS2_AS_QOS1)) {
        progress("The server answered QoS 2 with QoS 1 acknowledgements\n");
        session.told_qos1 = true;
    }
    if (publisher_options.session.protocol != 5)
        return true;
    int reason = 0;
    const int refused = MQTTClient_refusals(session.handle, &reason);
    for (int i = 0; i < refused; ++i)
        progress("Failed to publish, %s\n", failure_code(publisher_options.session, reason));
    return refused == 0;
}

void fail_to_connect(ClientHandle handle, int rc)
{
    if (publisher_options.session.protocol == 5 && rc >= 0x80)
        progress("Failed to connect, %s\n", failure_code(publisher_options.session, rc));
    else
        progress("Failed to connect\n");
    tell_failure_causes(handle, "mqfeed");
    explain_will_refusal(publisher_options.will, rc, stdout);
    explain(handle);
    std::exit(1);  // at once and without cleanup, as the first failure
}

void connect_and_report(ClientHandle handle, ConnectOptions* connect_options)
{
    progress("Connecting\n");
    const int rc = MQTTClient_connect(handle, connect_options);
    if (rc != 0)
        fail_to_connect(handle, rc);
    report_connected(connect_options);
}

bool publish_message(Session& session, const Message& message)
{
    if (publisher_options.verbose)
        progress("Publishing data of length %d\n", message.length);
    session.highest_qos = std::max(session.highest_qos, message.qos);
    bool published = true;
    pace(session, 1);
    // With --spool only QoS 0 lines of --json come here; the rest goes
    // into the spool a read at a time.
    if (publisher_options.spool != nullptr)
        return publish_unspooled(session, message);
    int rc = publish_once(session, message);
    if (rc != 0 && rc != MQTT_ERR_INTERRUPTED && !refused_before_sending(rc)) {
        if (!reconnect_paced(session)) {
            ++session.unsent;  // the stop came while retrying
            session.stopped_retrying = true;
            return false;
        }
        pace(session, 1);
        rc = publish_once(session, message);
    }
    if (rc != 0 && rc != MQTT_ERR_INTERRUPTED) {
        progress("Failed to publish, return code %d\n", rc);
        explain(session.handle);
        published = false;
    }
    if (rc == 0)
        short_connections.carried();
    // Stopping while the server acknowledges nothing: the orderly stop
    // counts the message with those it could not get acknowledged.
    if (rc == MQTT_ERR_INTERRUPTED)
        ++session.unsent;
    if (message.qos > 0) {
        MQTTClient_yield();
        published = look_at_acks(session) && published;
    }
    return published;
}

// A connection lost on the way, before the wait or during it, is made
// again while the wait has time left and each connection got some of them
// acknowledged, which resends the rest; not after a stop request ended the
// retries, nor for a server that acknowledges none.
bool drain_in_flight(Session& session)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(drain_timeout_ms);
    int wait_ms = drain_timeout_ms;
    int unacknowledged;
    int before = std::numeric_limits<int>::max();
    for (;;) {
        if (session.highest_qos > 0 && !MQTTClient_isConnected(session.handle) && !session.stopped_retrying)
            reconnect_paced(session);
        const int in_flight = MQTTClient_drain(session.handle, wait_ms);
        unacknowledged = in_flight + session.unsent;
        if (in_flight == 0 || in_flight >= before || session.highest_qos == 0 || session.stopped_retrying ||
            MQTTClient_isConnected(session.handle))
            break;
        before = in_flight;
        wait_ms = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        if (wait_ms <= 0)
            break;
    }
    const bool acks_well = session.highest_qos == 0 || look_at_acks(session);
    if (unacknowledged == 0)
        return acks_well;
    progress("%d message%s not acknowledged\n", unacknowledged, unacknowledged == 1 ? "" : "s");
    explain(session.handle);
    return false;
}
