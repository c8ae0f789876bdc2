#include "durable_session.h"

#include "record_output.h"
#include "subscriber_options.h"

#include <cstdio>
#include <cstdlib>

namespace {

// The largest session expiry MQTT 5 has: the session is never dropped by time.
const long longest_expiry = 4294967295L;
// Under 5, the server's reason code for a session that another connection took.
const int session_taken_over = 0x8E;
// Retained messages only where the subscription is new.
const int retained_if_new = 1;

} // namespace

void prepare_durable_session(ClientHandle handle, ConnectOptions* connect_options)
{
    SessionOptions& session = subscriber_options.session;
    connect_options->clean_session = 0;
    if (session.session_expiry == 0)
        session.session_expiry = longest_expiry;
    if (session.protocol == 5)
        MQTTClient_setRetainHandling(handle, retained_if_new);
}

void note_session_held(const ConnectOptions& connect_options)
{
    if (connect_options.returned_session_present == 0)
        std::fprintf(stderr, "The server held no session for %s: what was published meanwhile may be gone\n",
                     subscriber_options.clientid);
}

bool wanted_topic(const char* first, const char* topic)
{
    const SubscriberOptions& o = subscriber_options;
    if (MQTTClient_topicMatches(first, topic) == 1)
        return true;
    for (int i = 0; i < o.filter_count; ++i)
        if (MQTTClient_topicMatches(o.filters[i], topic) == 1)
            return true;
    return false;
}

void exit_if_taken_over(int reason_code)
{
    if (reason_code != session_taken_over)
        return;
    std::fprintf(failure_stream(), "Another client took over the session of %s: stopping\n",
                 subscriber_options.clientid);
    std::exit(1);
}
