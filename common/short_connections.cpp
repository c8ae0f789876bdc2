#include "short_connections.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

// Longer than the back-off of most_in_row losses takes, so that it never ends first.
const int back_off_budget_seconds = 60;

} // namespace

void ShortConnections::connected()
{
    connected_at_ = Retry::Clock::now();
    subscribed_ = false;
    carried_ = 0;
}

void ShortConnections::lost(ClientHandle handle, const char* program, const char* client_id)
{
    const Retry::Clock::time_point now = Retry::Clock::now();
    if (now - connected_at_ >= short_lived || carried_ >= few_messages) {
        in_row_ = 0;
        granted_in_row_ = false;
        back_off_.reset();
        return;
    }
    ++in_row_;
    granted_in_row_ = granted_in_row_ || subscribed_;
    if (in_row_ >= most_in_row) {
        std::fflush(stdout);  // the lines before it first, for 2>&1
        std::fprintf(stderr,
                     "%s: the server closed %d connections in a row right after they were made: another client "
                     "uses the identifier %s\n",
                     program, in_row_, client_id);
        // The library's thread of the lost connection has ended; this
        // joins it, so that the exit leaves no thread behind.
        MQTTClient_disconnect(handle, 0);
        std::exit(1);
    }
    if (in_row_ < 2)
        return;
    if (!back_off_)
        back_off_.emplace(back_off_budget_seconds, now);
    if (const std::optional<Retry::Clock::time_point> due = back_off_->next(now))
        sleep_until(*due);
}
