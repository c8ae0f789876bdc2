// Packets from the server as the decoder hands them to the engine, for the
// engine's tests.
#pragma once

#include "codec/codec.h"

namespace engine_test {

inline mqtt::Packet connack(int code, bool session_present = false) {
    mqtt::Packet p;
    p.type = mqtt::PacketType::Connack;
    p.return_code = static_cast<uint8_t>(code);
    p.session_present = session_present;
    return p;
}

inline mqtt::Packet ack(mqtt::PacketType type, uint16_t id) {
    mqtt::Packet p;
    p.type = type;
    p.packet_id = id;
    return p;
}

}  // namespace engine_test
