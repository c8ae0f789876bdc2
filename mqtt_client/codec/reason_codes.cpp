/*
 * Answers two questions about an MQTT 5 reason code from one table: whether a server may send it
 * in a given packet type, and what it is called there. Each row pairs a code and a name with a set
 * of packet types, one bit per type. The rows are folded into an array indexed by code, so the
 * check is a single lookup, while a name is found by walking the rows. Both answers therefore
 * follow from an edit to the table.
 */
#include "codec/reason_codes.h"

#include <array>
#include <cstdio>

namespace mqtt {

namespace {

constexpr uint32_t kConnack = bit(PacketType::Connack);
constexpr uint32_t kPubackPubrec = bit(PacketType::Puback) | bit(PacketType::Pubrec);
constexpr uint32_t kPubrelPubcomp = bit(PacketType::Pubrel) | bit(PacketType::Pubcomp);
constexpr uint32_t kSuback = bit(PacketType::Suback);
constexpr uint32_t kUnsuback = bit(PacketType::Unsuback);
constexpr uint32_t kDisconnect = bit(PacketType::Disconnect);
constexpr uint32_t kAuth = bit(PacketType::Auth);
// The codes most refusals share.
constexpr uint32_t kRefusals = kConnack | kPubackPubrec | kSuback | kUnsuback | kDisconnect;

// A code whose name depends on the packet has several rows: 0x00 has three, and their packet sets
// do not overlap, so a packet type picks at most one name.
struct ReasonEntry {
    uint8_t code;
    const char* name;
    uint32_t from_server;  // the packets a server may send it in; 0 for a client's code
};

// Among rows with the same code the first also gives the fallback name, so "Success" has to stay
// ahead of the other two names of 0x00.
constexpr ReasonEntry kReasons[] = {
    {0x00, "Success", kConnack | kPubackPubrec | kPubrelPubcomp | kUnsuback | kAuth},
    {0x00, "Normal disconnection", kDisconnect},
    {0x00, "Granted QoS 0", kSuback},
    {0x01, "Granted QoS 1", kSuback},
    {0x02, "Granted QoS 2", kSuback},
    {0x04, "Disconnect with Will Message", 0},
    {0x10, "No matching subscribers", kPubackPubrec},
    {0x11, "No subscription existed", kUnsuback},
    {0x18, "Continue authentication", kAuth},
    {0x19, "Re-authenticate", 0},
    {0x80, "Unspecified error", kRefusals},
    {0x81, "Malformed Packet", kConnack | kDisconnect},
    {0x82, "Protocol Error", kConnack | kDisconnect},
    {0x83, "Implementation specific error", kRefusals},
    {0x84, "Unsupported Protocol Version", kConnack},
    {0x85, "Client Identifier not valid", kConnack},
    {0x86, "Bad User Name or Password", kConnack},
    {0x87, "Not authorized", kRefusals},
    {0x88, "Server unavailable", kConnack},
    {0x89, "Server busy", kConnack | kDisconnect},
    {0x8A, "Banned", kConnack},
    {0x8B, "Server shutting down", kDisconnect},
    {0x8C, "Bad authentication method", kConnack | kDisconnect},
    {0x8D, "Keep Alive timeout", kDisconnect},
    {0x8E, "Session taken over", kDisconnect},
    {0x8F, "Topic Filter invalid", kSuback | kUnsuback | kDisconnect},
    {0x90, "Topic Name invalid", kConnack | kPubackPubrec | kDisconnect},
    {0x91, "Packet Identifier in use", kPubackPubrec | kSuback | kUnsuback},
    {0x92, "Packet Identifier not found", kPubrelPubcomp},
    {0x93, "Receive Maximum exceeded", kDisconnect},
    {0x94, "Topic Alias invalid", kDisconnect},
    {0x95, "Packet too large", kConnack | kDisconnect},
    {0x96, "Message rate too high", kDisconnect},
    {0x97, "Quota exceeded", kConnack | kPubackPubrec | kSuback | kDisconnect},
    {0x98, "Administrative action", kDisconnect},
    {0x99, "Payload format invalid", kConnack | kPubackPubrec | kDisconnect},
    {0x9A, "Retain not supported", kConnack | kDisconnect},
    {0x9B, "QoS not supported", kConnack | kDisconnect},
    {0x9C, "Use another server", kConnack | kDisconnect},
    {0x9D, "Server moved", kConnack | kDisconnect},
    {0x9E, "Shared Subscriptions not supported", kSuback | kDisconnect},
    {0x9F, "Connection rate exceeded", kConnack | kDisconnect},
    {0xA0, "Maximum connect time", kDisconnect},
    {0xA1, "Subscription Identifiers not supported", kSuback | kDisconnect},
    {0xA2, "Wildcard Subscriptions not supported", kSuback | kDisconnect},
};

// The table turned around once, at compile time: every ack a server sends
// is checked against it.
constexpr std::array<uint32_t, 256> kAllowed = [] {
    // Starts at zero, so a code without a row is allowed in no packet.
    std::array<uint32_t, 256> allowed{};
    // The sets are merged with |= because a code can have several rows: the three for 0x00 add up
    // to nine packet types, where plain assignment would keep only SUBACK.
    for (const ReasonEntry& e : kReasons)
        allowed[e.code] |= e.from_server;
    return allowed;
}();

}  // namespace

bool reason_allowed(PacketType type, uint8_t code) {
    // A uint8_t cannot index past the 256 entries. For 0x92 the set is 64 | 128: PUBREL, type 6,
    // tests bit 64 and passes, while PUBACK, type 4, tests bit 16 and fails.
    return kAllowed[code] & bit(type);
}

const char* reason_name(PacketType type, uint8_t code) {
    const char* any = nullptr;
    for (const ReasonEntry& e : kReasons) {
        if (e.code != code) continue;
        if (e.from_server & bit(type)) return e.name;
        // Remembers the first name in case no row fits the packet. The client's own codes depend
        // on this: 0x04 has an empty set and can never match above.
        if (!any) any = e.name;
    }
    return any;
}

std::string reason_text(PacketType type, uint8_t code) {
    char number[8];
    std::snprintf(number, sizeof number, "0x%02X", code);
    const char* name = reason_name(type, code);
    // The name has to be tested first, since a null pointer must not be appended to a std::string.
    return name ? std::string(number) + " (" + name + ")" : std::string(number);
}

}  // namespace mqtt
