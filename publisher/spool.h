// mqfeed --spool: the messages read go into the client library's queue in
// the spool directory, which never waits for the server, while a thread of
// its own keeps the connection, retrying the first connect too; the
// library sends the queue as the window has room.
#pragma once

#include "publishing.h"

#include <cstddef>
#include <vector>

// The exit status of a stop by signal with messages still in the spool:
// nothing is lost, nothing of them is delivered yet. Documented.
inline constexpr int spooled_exit_status = 3;

// Under MQTT 5, how long the server keeps the session of a spooling
// mqfeed that went without a word, unless --session-expiry says.
inline constexpr long spool_session_seconds = 7 * 24 * 3600;

// Starts the thread that connects, and connects again after each loss,
// until finish_spool: with a back-off, bounded by --retry when given; a
// refusal of the credentials, or --retry's seconds spent, end the process
// with the failure lines and status 1, the spool kept.
void start_spool(Session& session);

// Puts what one read brought into the spool in one append: the messages
// cut from it and the bytes of the unfinished one (null: none), which with
// messages begin it anew and without them continue it. A full disk (a line
// on standard error, once) makes it wait: reading stops, nothing is
// dropped. False when it could not be spooled at all.
bool spool_read(Session& session, const std::vector<QueuedMessage>& messages, const QueuedMessage* unfinished);

// How many bytes the next read may take: up to 64 KiB, no more than the
// spool has room for under --spool-max; while it has none, it waits
// (reading stops). 0 when a stop came meanwhile.
size_t room_to_read(Session& session);

// At the end of the input or at a stop: waits until the spool has gone out
// and is acknowledged, or a stop signal. Returns how many messages are
// left in it. A stop waits a second at most for the connecting thread.
long long finish_spool(Session& session);

// After finish_spool: "N messages spooled for the next run" when left, the
// session kept then and dropped otherwise (a run that never connected names
// none), the handle destroyed; returns status, or 1 when messages of the
// spool were lost to damage (a line on standard error says how many). While the connecting thread
// is still in an attempt to a server that answers nothing, the process
// ends here with status instead, its spool synced, as a kill would end it.
int close_spool(Session& session, int status, long long left);
