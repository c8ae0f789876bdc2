// A message from the server as the caller gets it: one malloc'd block for
// the record, its payload and its properties, and one for the topic, as
// MQTTClient_freeMessage and MQTTClient_free release them.
#pragma once

#include "codec/codec.h"
#include "mqtt_client.h"

#include <optional>

namespace mqtt {

struct Delivery {
    char* topic = nullptr;
    int topic_len = 0;
    ReceivedMessage* message = nullptr;
};

// The delivery of a PUBLISH; nothing when memory ran out.
std::optional<Delivery> make_delivery(const Packet& p);
void free_delivery(const Delivery& d);

}  // namespace mqtt
