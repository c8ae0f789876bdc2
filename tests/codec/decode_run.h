// One call of the decoder on an exactly-sized copy of hand-written bytes,
// kept together with that copy, which the decoded packet points into.
#pragma once

#include <cstdint>

#include "codec/codec.h"
#include "exact_buffer.h"

struct DecodeRun {
    ExactBuffer in;
    mqtt::Decode result;
    mqtt::Packet packet;
    size_t consumed = 0;
    size_t needed = 0;
};

inline constexpr size_t kNoLimit = SIZE_MAX;

inline DecodeRun decode(const Bytes& bytes, size_t max_packet = kNoLimit) {
    DecodeRun run{ExactBuffer(bytes), mqtt::Decode::Malformed, {}, 0, 0};
    run.result = mqtt::decode_packet(run.in.bytes(), max_packet, run.packet, run.consumed, run.needed);
    return run;
}

// The same bytes read as MQTT 5 packets.
inline DecodeRun decode5(const Bytes& bytes, size_t max_packet = kNoLimit) {
    DecodeRun run{ExactBuffer(bytes), mqtt::Decode::Malformed, {}, 0, 0};
    run.result = mqtt::decode_packet(run.in.bytes(), max_packet, mqtt::Protocol::Mqtt5, run.packet,
                                     run.consumed, run.needed);
    return run;
}

inline const char* name_of(mqtt::Decode d) {
    switch (d) {
    case mqtt::Decode::Ok: return "Ok";
    case mqtt::Decode::Incomplete: return "Incomplete";
    case mqtt::Decode::Malformed: return "Malformed";
    }
    return "?";
}
