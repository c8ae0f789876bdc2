// mqtap's record of a message in JSON, as mqfeed --json reads it back.
#pragma once

#include "mqtt_client.h"

#include <chrono>
#include <string>

// One JSON object and a line feed: "topic", "qos", "retained", then the
// payload as "payload" when it is UTF-8 text, else as "payload_base64",
// "time", the arrival time in RFC 3339 UTC with microseconds, and under
// MQTT 5 "properties" with those the message carried.
std::string json_record(const char* topic, const ReceivedMessage& message,
                        std::chrono::system_clock::time_point arrival);
