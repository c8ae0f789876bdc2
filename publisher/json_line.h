// One line of mqfeed --json: a message as mqtap --json writes it.
#pragma once

#include <string>

struct LineMessage {
    std::string topic;
    std::string payload;
    int qos;
    int retained;
};

// Reads the line's object into message, which holds beforehand what the
// command line gives: each of "topic", "qos" and "retained" that the line
// has replaces it, and "payload" (text) or "payload_base64" (any bytes)
// gives the payload. Other members are ignored. Returns "" when the line is
// such a message, else why not.
std::string decode_json_line(const std::string& line, LineMessage& message);
