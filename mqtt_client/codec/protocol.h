// What every part of the codec shares: packet types, protocol levels and the
// sizes the wire format allows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace mqtt {

using Bytes = std::span<const uint8_t>;

// Largest value the four-byte remaining-length field carries, and so the
// largest packet: a fixed header of five bytes at most, then that many.
constexpr uint32_t kMaxRemaining = 268435455;
constexpr size_t kMaxPacket = 5 + kMaxRemaining;

enum class PacketType : uint8_t {
    Connect = 1, Connack, Publish, Puback, Pubrec, Pubrel, Pubcomp,
    Subscribe, Suback, Unsubscribe, Unsuback, Pingreq, Pingresp, Disconnect, Auth,
};

// The protocol level a CONNECT names, and with it the shape of every packet.
// 3.1 and 3.1.1 share their packets; 5 adds reason codes and properties.
enum class Protocol : uint8_t { Mqtt31 = 3, Mqtt311 = 4, Mqtt5 = 5 };

// One bit per packet type, for the sets of packets a rule applies to.
constexpr uint32_t bit(PacketType type) { return uint32_t(1) << uint8_t(type); }

}  // namespace mqtt
