#include "publishing.h"

#include "progress.h"
#include "publisher_options.h"
#include "stop_signal.h"

#include <algorithm>
#include <cstdlib>

namespace {

// How long the orderly stop waits for QoS 1/2 messages still in flight.
const int drain_timeout_ms = 10000;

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

} // namespace

void connect_and_report(ClientHandle handle, ConnectOptions* connect_options)
{
    progress("Connecting\n");
    if (MQTTClient_connect(handle, connect_options) != 0) {
        progress("Failed to connect\n");
        std::exit(1);
    }
    progress("Connected\n");
}

bool publish_message(Session& session, const Message& message)
{
    if (publisher_options.verbose)
        progress("Publishing data of length %d\n", message.length);
    session.highest_qos = std::max(session.highest_qos, message.qos);
    bool published = true;
    int rc = publish_once(session, message);
    if (rc != 0 && rc != MQTT_ERR_INTERRUPTED) {
        connect_and_report(session.handle, session.connect_options);
        rc = publish_once(session, message);
        if (rc != 0 && rc != MQTT_ERR_INTERRUPTED) {
            progress("Failed to publish, return code %d\n", rc);
            published = false;
        }
    }
    // Stopping while the server acknowledges nothing: the orderly stop
    // counts the message with those it could not get acknowledged.
    if (rc == MQTT_ERR_INTERRUPTED)
        ++session.unsent;
    if (message.qos > 0)
        MQTTClient_yield();
    return published;
}

// A connection lost on the way is made once more, which resends them.
bool drain_in_flight(const Session& session)
{
    if (session.highest_qos > 0 && !MQTTClient_isConnected(session.handle))
        connect_and_report(session.handle, session.connect_options);
    const int unacknowledged = MQTTClient_drain(session.handle, drain_timeout_ms) + session.unsent;
    if (unacknowledged == 0)
        return true;
    progress("%d messages not acknowledged\n", unacknowledged);
    return false;
}
