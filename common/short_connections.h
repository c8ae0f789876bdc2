// Connections that the server closes right after they were made, one after
// another, for both programs. Most likely another client uses the same
// identifier: each connect of either takes the other's connection, and two
// programs that reconnect at once make a storm of connects between them.
#pragma once

#include "mqtt_client.h"
#include "retry.h"

#include <chrono>
#include <optional>

class ShortConnections {
public:
    // Documented, and held to it by a test: a connection lost sooner than
    // this after it was made, before it carried this many messages, was
    // closed right away (a network that cuts a stream often carries more)...
    static constexpr auto short_lived = std::chrono::seconds(2);
    static constexpr int few_messages = 100;
    // ...and this many in a row, the back-off between them included, are
    // no accident.
    static constexpr int most_in_row = 5;

    // After every connect that succeeded.
    void connected();
    // After the server granted a subscription on the connection.
    void subscribed() { subscribed_ = true; }
    // After a message went or came on the connection.
    void carried() { ++carried_; }

    // After the connection was lost, before the reconnect. From the second
    // short one in a row on, waits as --retry's back-off does (a stop
    // request cuts the wait short); at the fifth, writes the likely cause
    // on standard error, naming the program and its client identifier, and
    // ends the program with status 1, what is left of the lost connection
    // on handle closed first.
    void lost(ClientHandle handle, const char* program, const char* client_id);

    // Whether a connection of the short ones in a row had its subscription
    // granted: its loss was no answer to the subscribe, then.
    bool taken_over() const { return granted_in_row_; }

private:
    Retry::Clock::time_point connected_at_;
    bool subscribed_ = false;
    int carried_ = 0;
    int in_row_ = 0;
    bool granted_in_row_ = false;
    std::optional<Retry> back_off_;
};
