/*
 * Reads and writes MQTT 5 property blocks by one table, kRules, which gives for each identifier
 * its wire form, the packets it may stand in for each direction, its range and the field that
 * keeps it. read_properties applies the server's side of the table to a received block, and
 * PropertyWriter the client's side to each property before appending it. Both judge values with
 * valid_value and keep a 64-bit mask of the identifiers met, by which they refuse repeats.
 * PropertyReader only steps through a block, without the checks on packet, range or repeats.
 */
#include "codec/properties.h"

#include <algorithm>
#include <array>

#include "codec/text.h"

namespace mqtt {

namespace {

// How a property's value is written.
enum class Wire : uint8_t { Unknown, Byte, TwoByte, FourByte, VarInt, Utf8, Topic, Binary, Pair };

// The three masks hold one bit for each packet type, and zero means nowhere. A default Rule has
// the wire form Unknown, which marks the gaps in kRules. When number and text are both null, a
// property that a server may send is checked but reaches no field: it is found only by walking the
// raw block, as with UserProperty.
struct Rule {
    Wire wire = Wire::Unknown;
    uint32_t from_client = 0;  // the packets a client may put it in
    uint32_t from_server = 0;  // the packets a server may put it in
    uint32_t repeats_in = 0;   // where it may appear more than once
    uint32_t min = 0;          // the range of an integer
    uint32_t max = UINT32_MAX;
    uint32_t Properties::*number = nullptr;  // where a server's value is kept
    std::string_view Properties::*text = nullptr;
};

constexpr uint32_t kConnect = bit(PacketType::Connect);
constexpr uint32_t kConnack = bit(PacketType::Connack);
constexpr uint32_t kPublish = bit(PacketType::Publish);
constexpr uint32_t kAcks = bit(PacketType::Puback) | bit(PacketType::Pubrec) |
                           bit(PacketType::Pubrel) | bit(PacketType::Pubcomp);
constexpr uint32_t kSubscribe = bit(PacketType::Subscribe);
constexpr uint32_t kSuback = bit(PacketType::Suback);
constexpr uint32_t kUnsubscribe = bit(PacketType::Unsubscribe);
constexpr uint32_t kUnsuback = bit(PacketType::Unsuback);
constexpr uint32_t kDisconnect = bit(PacketType::Disconnect);
constexpr uint32_t kAuth = bit(PacketType::Auth);
constexpr uint32_t kWill = bit(kWillProperties);
constexpr uint32_t kAll = ~uint32_t(0);

// Indexed directly by identifier, so the size must be one above the highest, 0x2A. The table is
// built at compile time, where an identifier beyond the end fails to compile instead of writing
// out of bounds.
constexpr std::array<Rule, 0x2B> kRules = [] {
    using P = Properties;
    using enum PropertyId;
    std::array<Rule, 0x2B> r{};
    auto set = [&r](PropertyId id, Rule rule) { r[uint8_t(id)] = rule; };
    set(PayloadFormatIndicator, {.wire = Wire::Byte, .from_client = kPublish, .from_server = kPublish,
                                 .max = 1, .number = &P::payload_format});
    set(MessageExpiryInterval, {.wire = Wire::FourByte, .from_client = kPublish,
                                .from_server = kPublish, .number = &P::message_expiry});
    set(ContentType, {.wire = Wire::Utf8, .from_client = kPublish, .from_server = kPublish,
                      .text = &P::content_type});
    // [MQTT-3.3.2-14] no wildcards in a response topic
    set(ResponseTopic, {.wire = Wire::Topic, .from_client = kPublish, .from_server = kPublish,
                        .text = &P::response_topic});
    set(CorrelationData, {.wire = Wire::Binary, .from_client = kPublish, .from_server = kPublish,
                          .text = &P::correlation_data});
    // A server's PUBLISH carries one for each subscription it matched; a
    // client never sends one in a PUBLISH [MQTT-3.3.4-6].
    set(SubscriptionIdentifier, {.wire = Wire::VarInt, .from_client = kSubscribe,
                                 .from_server = kPublish, .repeats_in = kPublish, .min = 1,
                                 .max = kMaxRemaining, .number = &P::subscription_id});
    // Not on a server's DISCONNECT [MQTT-3.14.2-2].
    set(SessionExpiryInterval, {.wire = Wire::FourByte, .from_client = kConnect | kDisconnect,
                                .from_server = kConnack, .number = &P::session_expiry});
    set(AssignedClientIdentifier, {.wire = Wire::Utf8, .from_server = kConnack,
                                   .text = &P::assigned_client_id});
    set(ServerKeepAlive, {.wire = Wire::TwoByte, .from_server = kConnack,
                          .number = &P::server_keep_alive});
    set(AuthenticationMethod, {.wire = Wire::Utf8, .from_client = kConnect | kAuth,
                               .from_server = kConnack | kAuth, .text = &P::authentication_method});
    set(AuthenticationData, {.wire = Wire::Binary, .from_client = kConnect | kAuth,
                             .from_server = kConnack | kAuth, .text = &P::authentication_data});
    set(RequestProblemInformation, {.wire = Wire::Byte, .from_client = kConnect, .max = 1});
    // In a will's properties only.
    set(WillDelayInterval, {.wire = Wire::FourByte, .from_client = kWill});
    set(RequestResponseInformation, {.wire = Wire::Byte, .from_client = kConnect, .max = 1});
    set(ResponseInformation, {.wire = Wire::Utf8, .from_server = kConnack,
                              .text = &P::response_information});
    set(ServerReference, {.wire = Wire::Utf8, .from_server = kConnack | kDisconnect,
                          .text = &P::server_reference});
    set(ReasonString, {.wire = Wire::Utf8, .from_client = kAcks | kDisconnect | kAuth,
                       .from_server = kConnack | kAcks | kSuback | kUnsuback | kDisconnect | kAuth,
                       .text = &P::reason_string});
    set(ReceiveMaximum, {.wire = Wire::TwoByte, .from_client = kConnect, .from_server = kConnack,
                         .min = 1, .number = &P::receive_maximum});
    set(TopicAliasMaximum, {.wire = Wire::TwoByte, .from_client = kConnect,
                            .from_server = kConnack, .number = &P::topic_alias_maximum});
    set(TopicAlias, {.wire = Wire::TwoByte, .from_client = kPublish, .from_server = kPublish,
                     .min = 1, .number = &P::topic_alias});
    set(MaximumQos, {.wire = Wire::Byte, .from_server = kConnack, .max = 1,
                     .number = &P::maximum_qos});
    set(RetainAvailable, {.wire = Wire::Byte, .from_server = kConnack, .max = 1,
                          .number = &P::retain_available});
    set(UserProperty, {.wire = Wire::Pair,
                       .from_client = kConnect | kPublish | kAcks | kSubscribe | kUnsubscribe |
                                      kDisconnect | kAuth,
                       .from_server = kConnack | kPublish | kAcks | kSuback | kUnsuback |
                                      kDisconnect | kAuth,
                       .repeats_in = kAll});
    set(MaximumPacketSize, {.wire = Wire::FourByte, .from_client = kConnect,
                            .from_server = kConnack, .min = 1, .number = &P::maximum_packet_size});
    set(WildcardSubscriptionAvailable, {.wire = Wire::Byte, .from_server = kConnack, .max = 1,
                                        .number = &P::wildcard_subscription_available});
    set(SubscriptionIdentifierAvailable, {.wire = Wire::Byte, .from_server = kConnack, .max = 1,
                                          .number = &P::subscription_id_available});
    set(SharedSubscriptionAvailable, {.wire = Wire::Byte, .from_server = kConnack, .max = 1,
                                      .number = &P::shared_subscription_available});
    return r;
}();

// Null for an identifier past the table and for a gap in it, such as 0x04. Code that indexes
// kRules directly relies on the identifier having passed here or being a known constant.
const Rule* rule_of(uint8_t id) {
    if (id >= kRules.size() || kRules[id].wire == Wire::Unknown) return nullptr;
    return &kRules[id];
}

// Identifiers run to 42, so the masks need 64 bits, and the 1 must be widened before the shift. An
// identifier of 64 or more would not fit this scheme.
uint64_t id_bit(PropertyId id) { return uint64_t(1) << uint8_t(id); }

bool is_integer(Wire w) {
    return w == Wire::Byte || w == Wire::TwoByte || w == Wire::FourByte || w == Wire::VarInt;
}

// What an integer's wire form holds, and the bytes it takes for a value.
uint32_t wire_max(Wire w) {
    switch (w) {
    case Wire::Byte: return 0xFF;
    case Wire::TwoByte: return 0xFFFF;
    case Wire::VarInt: return kMaxRemaining;
    default: return UINT32_MAX;
    }
}
size_t wire_size(Wire w, uint32_t number) {
    switch (w) {
    case Wire::Byte: return 1;
    case Wire::TwoByte: return 2;
    case Wire::FourByte: return 4;
    default: return varint_size(number);
    }
}

// Looks only at the members of p that the wire form uses. An integer must fit both its rule and
// its wire form: ReceiveMaximum sets only a minimum of 1, so its two bytes bound it to 1..65535. A
// writer's 70000 is thus refused here, where a bare cast to 16 bits would have sent 4464.
bool valid_value(const Rule& r, const Property& p) {
    switch (r.wire) {
    case Wire::Utf8: return valid_utf8(p.text);  // [MQTT-1.5.4-1]
    case Wire::Topic: return valid_topic_name(p.text);
    case Wire::Pair: return valid_utf8(p.text) && valid_utf8(p.value);  // [MQTT-1.5.7-1]
    case Wire::Binary: return true;
    default: return p.number >= r.min && p.number <= std::min(r.max, wire_max(r.wire));
    }
}

// Reads one identifier and its value, and judges neither the range nor whether the packet may
// carry it; read_properties does that. When it returns false, p may be partly filled.
bool read_property(Cursor& c, Property& p) {
    // The identifier is a variable byte integer, but every one defined
    // fits a byte: a longer one is unknown, like any other unknown one.
    const Rule* r = rule_of(c.u8());
    if (!r || !c.ok()) return false;
    // The rule's position in the table is the identifier. Assigning a whole new Property also
    // clears the members that this wire form leaves alone, which matters because read_properties
    // reuses one p for the whole block.
    p = {PropertyId(r - kRules.data())};
    switch (r->wire) {
    case Wire::Byte: p.number = c.u8(); break;
    case Wire::TwoByte: p.number = c.u16(); break;
    case Wire::FourByte: p.number = c.u32(); break;
    case Wire::VarInt: p.number = c.varint(); break;
    case Wire::Pair: p.text = c.str(); p.value = c.str(); break;
    // Utf8, Topic and Binary share one layout, a two-byte length and then the bytes. What the
    // bytes may be is left to valid_value.
    default: p.text = c.str(); break;
    }
    return c.ok();
}

}  // namespace

// Expects a freshly cleared out, as decode_packet provides: present is only added to, so old bits
// would make a first property look like a repeat. On success c stands just past the block, where a
// PUBLISH has its payload. On failure out may hold some of the values already.
bool read_properties(Cursor& c, PacketType type, Properties& out) {
    // Zero stands for absent everywhere but in a CONNACK, where the
    // protocol gives an absent property a meaning (and where a zero
    // would be a lie: a Receive Maximum of 0 is not allowed at all). Set
    // here, so that clearing a Packet for every other packet stays cheap.
    if (type == PacketType::Connack) {
        out.receive_maximum = 65535;
        // The property itself can only say 0 or 1, so 2 is reachable only by its absence, which
        // means that the server takes every QoS.
        out.maximum_qos = 2;
        out.retain_available = 1;
        out.maximum_packet_size = uint32_t(kMaxPacket);
        out.wildcard_subscription_available = 1;
        out.subscription_id_available = 1;
        out.shared_subscription_available = 1;
    }
    uint32_t length = c.varint();
    // Checked before the span is made, so raw cannot reach past the packet. A length of 0 is an
    // ordinary empty block: the loop below does not run and the defaults stand.
    if (!c.ok() || length > c.left()) return false;
    // Points into the decoded bytes, as the string fields do, and is valid only as long as they
    // are.
    out.raw = {c.here(), length};
    c.skip(length);
    // A cursor of its own confines each property to the block. If the block is 3 bytes and holds a
    // ContentType announcing a string of 5, the read fails here instead of running on into the
    // payload.
    Cursor block(out.raw.data(), out.raw.size());
    Property p;
    while (block.left() > 0) {
        if (!read_property(block, p)) return false;
        const Rule& r = kRules[uint8_t(p.id)];
        uint64_t seen = id_bit(p.id);
        bool again = out.present & seen;
        // The repeat is judged by packet: a second SubscriptionIdentifier passes in a PUBLISH, a
        // second TopicAlias does not. The value is checked before a repeat is skipped, so a later
        // SubscriptionIdentifier of 0 still fails the whole block.
        if (!(r.from_server & bit(type)) || (again && !(r.repeats_in & bit(type))) ||
            !valid_value(r, p))
            return false;
        out.present |= seen;
        if (again) continue;  // a repeat keeps the first in the fields
        if (r.number) out.*r.number = p.number;
        if (r.text) out.*r.text = p.text;
    }
    return true;
}

// False means either the end of the block or a property that could not be read. Over a block that
// read_properties accepted, it can only be the end.
bool PropertyReader::next(Property& out) {
    return c_.left() > 0 && read_property(c_, out);
}

// The last test before a property is written, because it marks the identifier as seen: run
// earlier, it would let a refused value use up the one place of a property that may not repeat.
// size is all that the caller will append, identifier and length prefixes included. On false
// nothing is marked.
bool PropertyWriter::admit(PropertyId id, size_t size) {
    const Rule& r = kRules[uint8_t(id)];
    bool again = seen_ & id_bit(id);
    if (!(r.from_client & bit(type_)) || (again && !(r.repeats_in & bit(type_))) ||
        out_.size() + size > kMaxRemaining)
        return false;
    seen_ |= id_bit(id);
    return true;
}

bool PropertyWriter::add(PropertyId id, uint32_t number) {
    const Rule* r = rule_of(uint8_t(id));
    if (!r || !is_integer(r->wire) || !valid_value(*r, {.number = number})) return false;
    // The 1 is the identifier's byte. A TopicAlias of 300 takes 3 bytes: the identifier, then 0x01
    // 0x2C.
    if (!admit(id, 1 + wire_size(r->wire, number))) return false;
    put_u8(out_, uint8_t(id));
    // The casts lose nothing, since valid_value has held the number to what the wire form can
    // carry.
    switch (r->wire) {
    case Wire::Byte: put_u8(out_, uint8_t(number)); break;
    case Wire::TwoByte: put_u16(out_, uint16_t(number)); break;
    case Wire::FourByte: put_u32(out_, number); break;
    default: put_varint(out_, number); break;
    }
    return true;
}

bool PropertyWriter::add(PropertyId id, std::string_view text) {
    const Rule* r = rule_of(uint8_t(id));
    // Pair is refused because it needs two strings, which add_user_property takes. The size is
    // tested first since the prefix has only two bytes, and admit comes last so that a text
    // refused for its content leaves no mark. Its 3 is the identifier and that prefix.
    if (!r || is_integer(r->wire) || r->wire == Wire::Pair || text.size() > 0xFFFF ||
        !valid_value(*r, {.text = text}) || !admit(id, 3 + text.size()))
        return false;
    put_u8(out_, uint8_t(id));
    put_str(out_, text);
    return true;
}

bool PropertyWriter::add_user_property(std::string_view name, std::string_view value) {
    constexpr PropertyId id = PropertyId::UserProperty;
    // The 5 is the identifier and two length prefixes, so "a" with "b" takes 7 bytes. The table
    // lets this property repeat in every packet that may carry it, so the same name can be added
    // again and each pair is written in the order of the calls.
    if (name.size() > 0xFFFF || value.size() > 0xFFFF ||
        !valid_value(kRules[uint8_t(id)], {.text = name, .value = value}) ||
        !admit(id, 5 + name.size() + value.size()))
        return false;
    put_u8(out_, uint8_t(id));
    put_str(out_, name);
    put_str(out_, value);
    return true;
}

}  // namespace mqtt
