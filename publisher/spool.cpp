#include "spool.h"

#include "kept_session.h"
#include "progress.h"
#include "publisher_options.h"
#include "reconnect.h"
#include "retry.h"
#include "stop_signal.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <thread>

namespace {

std::thread connector;
// Set by the reading thread at the end or at a stop: the connecting thread
// reads this, never the stop flag, which belongs to the thread it interrupts.
std::atomic<bool> finished{false};
// Set by the connecting thread: when it has ended, and once it has connected.
std::atomic<bool> connector_ended{false};
std::atomic<bool> connected_once{false};

// How long a stop waits for the connecting thread. An attempt to a server
// that takes the connection and answers nothing cannot be cut short, and
// would hold the stop up for the whole connect time-out.
constexpr auto attempt_wait = std::chrono::seconds(1);

// Short, so that a stop or the end is seen soon.
void nap()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Until the flag is set or the deadline; the flag.
bool nap_until(const std::atomic<bool>& flag, Retry::Clock::time_point due)
{
    while (!flag && Retry::Clock::now() < due)
        nap();
    return flag;
}

// One round of attempts after a loss, or the first connect.
void connect_again(Session& session)
{
    // Without --retry the attempts go on for as long as there is a spool to send.
    const int budget = publisher_options.session.retry > 0 ? publisher_options.session.retry : INT_MAX;
    Retry retry(budget, Retry::Clock::now());
    progress("Connecting\n");
    for (;;) {
        const int rc = MQTTClient_connect(session.handle, session.connect_options);
        if (rc == 0) {
            connected_once = true;
            progress("Connected\n");
            std::fflush(stdout);  // said at once: the server may have been away for long
            return;
        }
        const auto due = retry.next(Retry::Clock::now());
        if (final_refusal(rc) || !due)
            fail_to_connect(session.handle, rc);
        if (nap_until(finished, *due))
            return;
    }
}

void keep_connected(Session* session)
{
    while (!finished) {
        if (!MQTTClient_isConnected(session->handle))
            connect_again(*session);
        // What was read while the server is away reaches the disk too: a
        // power cut loses at most this moment's input.
        MQTTClient_syncStore(session->handle);
        nap();
    }
    connector_ended = true;
}

long long spooled(ClientHandle handle)
{
    return MQTTClient_queued(handle, nullptr) + MQTTClient_drain(handle, 0);
}

} // namespace

void start_spool(Session& session)
{
    MQTTClient_setQueueLimit(session.handle, publisher_options.spoolmax);
    // A stop signal must reach the reading thread, whose read it ends.
    sigset_t stops, before;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, &before);
    connector = std::thread(keep_connected, &session);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

bool spool_read(Session& session, const std::vector<QueuedMessage>& messages, const QueuedMessage* unfinished)
{
    bool told_full_disk = false;
    for (;;) {
        const int rc = MQTTClient_enqueueMany(session.handle, static_cast<int>(messages.size()), messages.data(),
                                              unfinished);
        if (rc == 0)
            return true;
        if (rc == MQTT_ERR_STORE_WRITE && !told_full_disk) {
            std::fflush(stdout);
            std::fprintf(stderr, "mqfeed: the spool %s cannot be written (a full disk?): reading waits\n",
                         publisher_options.spool);
            told_full_disk = true;
        }
        if (rc != MQTT_ERR_STORE_WRITE) {
            progress("Failed to publish, return code %d\n", rc);
            return false;
        }
        if (stop_requested)
            return false;
        nap();
    }
}

size_t room_to_read(Session& session)
{
    const size_t most = static_cast<size_t>(std::min<long long>(64 * 1024, publisher_options.spoolmax));
    for (;;) {
        long long bytes = 0;
        const long long messages = MQTTClient_queued(session.handle, &bytes);
        // A message alone always fits: an empty queue takes a read whatever its size.
        if (messages == 0 || bytes < publisher_options.spoolmax)
            return messages == 0 ? most : static_cast<size_t>(std::min<long long>(most, publisher_options.spoolmax - bytes));
        if (stop_requested)
            return 0;
        nap();
    }
}

long long finish_spool(Session& session)
{
    MQTTClient_syncStore(session.handle);
    while (!stop_requested && spooled(session.handle) > 0)
        nap();
    finished = true;
    // A stop does not wait out an attempt (close_spool ends the process then).
    if (!stop_requested || nap_until(connector_ended, Retry::Clock::now() + attempt_wait))
        connector.join();
    return spooled(session.handle);
}

int close_spool(Session& session, int status, long long left)
{
    // What the library lost of the spool to a log damaged under it is told
    // and fails the run, as a stop with messages lost would.
    if (const long long lost = MQTTClient_queueLost(session.handle); lost > 0) {
        progress("%s\n", MQTTClient_storeReport(session.handle));
        std::fflush(stdout);
        std::fprintf(stderr, "mqfeed: the spool %s was damaged: %lld message%s lost\n", publisher_options.spool, lost,
                     lost == 1 ? "" : "s");
        status = 1;
    }
    if (left > 0)
        progress("%lld message%s spooled for the next run\n", left, left == 1 ? "" : "s");
    // A run that never connected knows of no session on the server.
    const bool drop = left == 0 && connected_once;
    if (connector.joinable()) {
        // The attempt goes on: the process ends here, as a kill would end
        // it, with the spool synced; the attempt's connection goes with it.
        MQTTClient_syncStore(session.handle);
        if (drop)
            name_session_left("mqfeed", publisher_options.clientid);
        std::fflush(stdout);
        std::_Exit(status);
    }
    if (drop)
        end_session(session.handle, session.connect_options, "mqfeed", publisher_options.clientid);
    else
        MQTTClient_disconnect(session.handle, 0);
    MQTTClient_destroy(&session.handle);
    return status;
}
