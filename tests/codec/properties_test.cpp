// MQTT 5 properties read from hand-written blocks and written by the
// builder: where each may stand, which may repeat, what values they take,
// and the blocks a hostile server might send.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "exact_buffer.h"
#include "properties_check.h"
#include "codec/wire.h"

namespace {

using mqtt::PacketType;
using mqtt::PropertyId;
using Types = std::vector<PacketType>;

// Runs the MQTT 5 property reader and writer over hand-written bytes. One table, samples(), gives
// each property a valid value, its wire form and the packets that may carry it in each direction,
// and the tests on placement and repetition cross it with the packet types. read_block() drives
// the reader and returns this struct, which keeps the input alive because the decoded properties
// point into it. Other tests cover values, defaults, the block's end and input that must be
// refused. A refusing writer must also leave its output unchanged.
struct ReadRun {
    ExactBuffer in;
    bool ok = false;
    mqtt::Properties properties{};
    size_t left = 0;  // what the cursor has left after the block
};

// Reads bytes (the block's length, then the block) as the properties of a
// packet of this type from a server.
ReadRun read_block(PacketType type, const Bytes& bytes) {
    // The buffer lives on the heap, so returning or moving the run keeps the block where it is and
    // the pointers in properties stay good.
    ReadRun run{ExactBuffer(bytes)};
    // The cursor spans the whole input, not just the block, so the reader has to find the block's
    // end from the length itself.
    mqtt::Cursor c(run.in.bytes().data(), run.in.bytes().size());
    run.ok = mqtt::read_properties(c, type, run.properties);
    run.left = c.left();
    return run;
}

// A block of one length byte around properties of fewer than 128 bytes.
Bytes block(const Bytes& properties) { return Bytes{uint8_t(properties.size())} + properties; }

// A string as MQTT writes it: two length bytes, high one first, then the text. "text/plain"
// becomes 0x00 0x0A and ten characters. Only two bytes of the size are kept, so the text must stay
// below 65536 bytes.
Bytes str(std::string_view s) { return Bytes{uint8_t(s.size() >> 8), uint8_t(s.size())} + bytes_of(s); }

// The four acknowledgements take the same properties in both directions, so the lists for the
// reason string and the user property share them through merged().
const Types kAcks = {PacketType::Puback, PacketType::Pubrec, PacketType::Pubrel, PacketType::Pubcomp};
// The packets a server sends and a client sends that may carry properties.
const Types kFromServer = {PacketType::Connack, PacketType::Publish,  PacketType::Puback,
                           PacketType::Pubrec,  PacketType::Pubrel,   PacketType::Pubcomp,
                           PacketType::Suback,  PacketType::Unsuback, PacketType::Disconnect,
                           PacketType::Auth};
// kWillProperties is passed as a packet type too, so that a writer can be made for the will's own
// block inside a CONNECT. It is tried like the others, and in the samples it takes the will delay
// interval.
const Types kFromClient = {PacketType::Connect, PacketType::Publish,     PacketType::Puback,
                           PacketType::Pubrec,  PacketType::Pubrel,      PacketType::Pubcomp,
                           PacketType::Subscribe, PacketType::Unsubscribe, PacketType::Disconnect,
                           PacketType::Auth, mqtt::kWillProperties};

// The first list comes by value, so the caller's list stays as it was.
Types merged(Types a, const Types& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// An empty list contains nothing, which is how a sample says that one side may not send the
// property at all.
bool contains(const Types& set, PacketType t) { return std::find(set.begin(), set.end(), t) != set.end(); }

// One of each property, written out by hand, with the packets that may
// carry it as the protocol's table of properties lists them.
struct Sample {
    PropertyId id;
    // Decides which fields add() hands to the writer: number for Number, text for Text, and text
    // with value as name and value for Pair. The others are left at 0 or empty.
    enum Kind { Number, Text, Pair } kind;
    uint32_t number;
    std::string text;
    std::string value;
    // The identifier byte and the encoded value, without a block length. The reader tests put the
    // length in front with block(); the writer must produce exactly these bytes.
    Bytes wire;
    Types server;  // may carry it when a server sends them
    Types client;  // when a client sends them
};

// Built once, on the first call, and then shared by reference. Values must be valid ones, since
// the tests expect success wherever the packet type allows the property. The wire bytes are worked
// out by hand, not by the writer: 200 as a variable length integer is 0xC8 0x01, that is 72 with
// the continuation bit, then 1 times 128.
const std::vector<Sample>& samples() {
    using enum PropertyId;
    using T = PacketType;
    static const std::vector<Sample> table = {
        {PayloadFormatIndicator, Sample::Number, 1, "", "", {0x01, 0x01}, {T::Publish}, {T::Publish}},
        {MessageExpiryInterval, Sample::Number, 0x01020304, "", "", {0x02, 0x01, 0x02, 0x03, 0x04},
         {T::Publish}, {T::Publish}},
        {ContentType, Sample::Text, 0, "text/plain", "", Bytes{0x03} + str("text/plain"),
         {T::Publish}, {T::Publish}},
        {ResponseTopic, Sample::Text, 0, "r/t", "", Bytes{0x08} + str("r/t"), {T::Publish}, {T::Publish}},
        {CorrelationData, Sample::Text, 0, std::string("\0\xFF", 2), "", {0x09, 0x00, 0x02, 0x00, 0xFF},
         {T::Publish}, {T::Publish}},
        // [MQTT-3.3.4-6] never in a client's PUBLISH
        {SubscriptionIdentifier, Sample::Number, 200, "", "", {0x0B, 0xC8, 0x01}, {T::Publish},
         {T::Subscribe}},
        // [MQTT-3.14.2-2] never in a server's DISCONNECT
        {SessionExpiryInterval, Sample::Number, 300, "", "", {0x11, 0x00, 0x00, 0x01, 0x2C},
         {T::Connack}, {T::Connect, T::Disconnect}},
        {AssignedClientIdentifier, Sample::Text, 0, "auto-1", "", Bytes{0x12} + str("auto-1"),
         {T::Connack}, {}},
        {ServerKeepAlive, Sample::Number, 30, "", "", {0x13, 0x00, 0x1E}, {T::Connack}, {}},
        {AuthenticationMethod, Sample::Text, 0, "m", "", {0x15, 0x00, 0x01, 'm'},
         {T::Connack, T::Auth}, {T::Connect, T::Auth}},
        {AuthenticationData, Sample::Text, 0, "d", "", {0x16, 0x00, 0x01, 'd'},
         {T::Connack, T::Auth}, {T::Connect, T::Auth}},
        {RequestProblemInformation, Sample::Number, 0, "", "", {0x17, 0x00}, {}, {T::Connect}},
        {WillDelayInterval, Sample::Number, 5, "", "", {0x18, 0x00, 0x00, 0x00, 0x05}, {},
         {mqtt::kWillProperties}},
        {RequestResponseInformation, Sample::Number, 1, "", "", {0x19, 0x01}, {}, {T::Connect}},
        {ResponseInformation, Sample::Text, 0, "ri", "", Bytes{0x1A} + str("ri"), {T::Connack}, {}},
        {ServerReference, Sample::Text, 0, "other:1883", "", Bytes{0x1C} + str("other:1883"),
         {T::Connack, T::Disconnect}, {}},
        {ReasonString, Sample::Text, 0, "why", "", Bytes{0x1F} + str("why"),
         merged({T::Connack, T::Suback, T::Unsuback, T::Disconnect, T::Auth}, kAcks),
         merged({T::Disconnect, T::Auth}, kAcks)},
        {ReceiveMaximum, Sample::Number, 20, "", "", {0x21, 0x00, 0x14}, {T::Connack}, {T::Connect}},
        {TopicAliasMaximum, Sample::Number, 10, "", "", {0x22, 0x00, 0x0A}, {T::Connack}, {T::Connect}},
        {TopicAlias, Sample::Number, 1, "", "", {0x23, 0x00, 0x01}, {T::Publish}, {T::Publish}},
        {MaximumQos, Sample::Number, 1, "", "", {0x24, 0x01}, {T::Connack}, {}},
        {RetainAvailable, Sample::Number, 0, "", "", {0x25, 0x00}, {T::Connack}, {}},
        {UserProperty, Sample::Pair, 0, "k", "v", {0x26, 0x00, 0x01, 'k', 0x00, 0x01, 'v'},
         merged({T::Connack, T::Publish, T::Suback, T::Unsuback, T::Disconnect, T::Auth}, kAcks),
         merged({T::Connect, T::Publish, T::Subscribe, T::Unsubscribe, T::Disconnect, T::Auth}, kAcks)},
        {MaximumPacketSize, Sample::Number, 1024, "", "", {0x27, 0x00, 0x00, 0x04, 0x00},
         {T::Connack}, {T::Connect}},
        {WildcardSubscriptionAvailable, Sample::Number, 0, "", "", {0x28, 0x00}, {T::Connack}, {}},
        {SubscriptionIdentifierAvailable, Sample::Number, 1, "", "", {0x29, 0x01}, {T::Connack}, {}},
        {SharedSubscriptionAvailable, Sample::Number, 0, "", "", {0x2A, 0x00}, {T::Connack}, {}},
    };
    return table;
}

bool add(mqtt::PropertyWriter& w, const Sample& s) {
    // The type of the argument picks the writer's overload, number or string. A user property
    // needs its own call because it carries two strings.
    switch (s.kind) {
    case Sample::Number: return w.add(s.id, s.number);
    case Sample::Text: return w.add(s.id, s.text);
    case Sample::Pair: return w.add_user_property(s.text, s.value);
    }
    // Reached only if kind holds none of the three values; the cases above all return.
    return false;
}

// Copies the writer's output into a vector so that it can be compared with, and printed beside,
// the expected bytes.
Bytes written(const mqtt::PropertyWriter& w) { return Bytes(w.bytes().begin(), w.bytes().end()); }

TEST(ReadProperties, TakesEachPropertyOnlyInThePacketsThatMayCarryIt) {
    for (const Sample& s : samples()) {
        for (PacketType type : kFromServer) {
            ReadRun run = read_block(type, block(s.wire));
            // Tries every sample with every server packet, so it checks refusals as well as
            // acceptance. The topic alias, for example, must be read in a PUBLISH and refused in
            // the other nine.
            EXPECT_EQ(run.ok, contains(s.server, type))
                << "property " << int(s.id) << " in packet type " << int(type);
            if (run.ok) {
                EXPECT_TRUE(run.properties.has(s.id));
            }
        }
    }
}

TEST(PropertyWriter, AddsEachPropertyOnlyToThePacketsThatMayCarryIt) {
    for (const Sample& s : samples()) {
        for (PacketType type : kFromClient) {
            // A new writer for each pair: one used before could refuse a property as a repeat
            // instead of for its packet type, and its bytes would hold more than this property.
            mqtt::PropertyWriter w(type);
            bool allowed = contains(s.client, type);
            EXPECT_EQ(add(w, s), allowed) << "property " << int(s.id) << " in packet type " << int(type);
            // A refused property must leave no bytes behind, not even its identifier.
            EXPECT_EQ(written(w), allowed ? s.wire : Bytes{}) << "property " << int(s.id);
        }
    }
}

// Only user properties repeat anywhere, and subscription identifiers in a
// server's PUBLISH (one for each subscription it matched).
TEST(ReadProperties, RefusesASecondOneWhereOnlyOneMayStand) {
    for (const Sample& s : samples()) {
        // Only packets that may carry the property are tried, so a refusal here can come only from
        // the repetition.
        for (PacketType type : s.server) {
            bool repeats = s.id == PropertyId::UserProperty ||
                           (s.id == PropertyId::SubscriptionIdentifier && type == PacketType::Publish);
            // The same encoding twice in one block. Equal values do not excuse the repeat.
            EXPECT_EQ(read_block(type, block(s.wire + s.wire)).ok, repeats)
                << "property " << int(s.id) << " twice in packet type " << int(type);
        }
    }
}

TEST(PropertyWriter, RefusesASecondOneWhereOnlyOneMayStand) {
    for (const Sample& s : samples()) {
        for (PacketType type : s.client) {
            mqtt::PropertyWriter w(type);
            // If the first one were refused, the second would prove nothing about repeats, so the
            // test stops here.
            ASSERT_TRUE(add(w, s));
            // Narrower than for the reader: a subscription identifier may come twice in a server's
            // PUBLISH, but a client writes it once in its SUBSCRIBE.
            bool repeats = s.id == PropertyId::UserProperty;
            EXPECT_EQ(add(w, s), repeats) << "property " << int(s.id) << " twice in " << int(type);
            // After a refused repeat the first property must still be there, whole and alone.
            EXPECT_EQ(written(w), repeats ? s.wire + s.wire : s.wire) << "property " << int(s.id);
        }
    }
}

TEST(ReadProperties, KeepsEachValueInItsField) {
    // The numbers differ from the values a CONNACK gets by default, for example receive maximum 5
    // against 65535, so a property that was read but not stored would show.
    Bytes connack = Bytes{0x11, 0x00, 0x00, 0x0E, 0x10,  // session expiry 3600
                          0x21, 0x00, 0x05,              // receive maximum 5
                          0x24, 0x01, 0x25, 0x00,        // maximum QoS 1, no retain
                          0x27, 0x00, 0x01, 0x00, 0x00,  // maximum packet size 65536
                          0x22, 0x00, 0x08,              // topic alias maximum 8
                          0x13, 0x00, 0x0A,              // server keep-alive 10
                          0x28, 0x00, 0x29, 0x00, 0x2A, 0x00} +
                    Bytes{0x12} + str("id-9") + Bytes{0x1A} + str("info") + Bytes{0x15} + str("m") +
                    Bytes{0x16} + str("d") + Bytes{0x1C} + str("srv") + Bytes{0x1F} + str("ok");
    using enum PropertyId;
    ReadRun run = read_block(PacketType::Connack, block(connack));
    ASSERT_TRUE(run.ok);
    // The three subscription flags are sent as 0 and not named below. They are compared with the
    // initial values of Properties, and only the mask shows that they were in the block.
    expect_properties(run.properties,
                      {.present = ids({SessionExpiryInterval, ReceiveMaximum, MaximumQos, RetainAvailable,
                                       MaximumPacketSize, TopicAliasMaximum, ServerKeepAlive,
                                       WildcardSubscriptionAvailable, SubscriptionIdentifierAvailable,
                                       SharedSubscriptionAvailable, AssignedClientIdentifier,
                                       ResponseInformation, AuthenticationMethod, AuthenticationData,
                                       ServerReference, ReasonString}),
                       .session_expiry = 3600,
                       .receive_maximum = 5,
                       .maximum_qos = 1,
                       .retain_available = 0,
                       .maximum_packet_size = 65536,
                       .topic_alias_maximum = 8,
                       .server_keep_alive = 10,
                       .assigned_client_id = "id-9",
                       .response_information = "info",
                       .authentication_method = "m",
                       .authentication_data = "d",
                       .server_reference = "srv",
                       .reason_string = "ok"});

    // Payload format 1, message expiry 60, topic alias 7 and subscription identifier 5, then two
    // strings and one byte of binary data.
    Bytes publish = Bytes{0x01, 0x01, 0x02, 0x00, 0x00, 0x00, 0x3C, 0x23, 0x00, 0x07, 0x0B, 0x05} +
                    Bytes{0x03} + str("text/plain") + Bytes{0x08} + str("re/ply") +
                    Bytes{0x09, 0x00, 0x01, 0x00};
    // Assigning replaces the buffer and the properties together, so nothing in run still points
    // into the CONNACK's block.
    run = read_block(PacketType::Publish, block(publish));
    ASSERT_TRUE(run.ok);
    // The correlation data is a single nul byte, so the expected view is given its length; built
    // from the literal alone it would be empty.
    expect_properties(run.properties,
                      {.present = ids({PayloadFormatIndicator, MessageExpiryInterval, TopicAlias,
                                       SubscriptionIdentifier, ContentType, ResponseTopic,
                                       CorrelationData}),
                       .payload_format = 1,
                       .message_expiry = 60,
                       .topic_alias = 7,
                       .subscription_id = 5,
                       .content_type = "text/plain",
                       .response_topic = "re/ply",
                       .correlation_data = std::string_view("\0", 1)});
}

TEST(ReadProperties, AnEmptyBlockLeavesTheProtocolsDefaults) {
    // The block is only its length, 0. Nothing is marked as present, yet a CONNACK must come back
    // with the values the protocol assumes, such as a receive maximum of 65535.
    ReadRun run = read_block(PacketType::Connack, {0x00});
    ASSERT_TRUE(run.ok);
    expect_properties(run.properties, connack_defaults());
    EXPECT_TRUE(run.properties.raw.empty());

    run = read_block(PacketType::Publish, {0x00});
    ASSERT_TRUE(run.ok);
    // A PUBLISH has no such defaults and keeps the plain initial values, so the reader must set
    // them by packet type.
    expect_properties(run.properties, {});
}

TEST(ReadProperties, EndsWhereItsLengthSays) {
    // What follows the block is the packet's, not the block's.
    ReadRun run = read_block(PacketType::Publish, {0x03, 0x23, 0x00, 0x02, 'p', 'q'});
    ASSERT_TRUE(run.ok);
    // Of six bytes, one is the length and three are the topic alias, so 'p' and 'q' stay for
    // whoever reads the rest of the packet.
    EXPECT_EQ(run.left, 2u);
    // raw starts right after the length byte and points into the input itself; it is not a copy.
    EXPECT_EQ(run.properties.raw.data(), run.in.bytes().data() + 1);
    EXPECT_EQ(run.properties.raw.size(), 3u);
    EXPECT_EQ(run.properties.topic_alias, 2u);
}

TEST(PropertyReader, WalksUserPropertiesAndSubscriptionIdsInTheirOrder) {
    // Two pairs share the name "k" and two subscription identifiers stand between the pairs, the
    // second being 128 in two bytes. The last pair is empty on both sides.
    Bytes properties = Bytes{0x26} + str("k") + str("1") + Bytes{0x0B, 0x02} + Bytes{0x26} + str("k") +
                       str("2") + Bytes{0x0B, 0x80, 0x01} + Bytes{0x26} + str("") + str("");
    ReadRun run = read_block(PacketType::Publish, block(properties));
    ASSERT_TRUE(run.ok);
    EXPECT_EQ(run.properties.subscription_id, 2u);  // the first

    std::vector<std::string> seen;
    // The reader walks raw, which has no length in front. Properties keeps one field for the
    // subscription identifier and none for user properties, so this walk is the way to get at all
    // of them.
    mqtt::PropertyReader reader(run.properties.raw);
    mqtt::Property p;
    // next() fills the same Property each time, so what is needed is copied into seen before the
    // next call. The empty pair must come out as "=" and must not be taken for the end.
    while (reader.next(p)) {
        if (p.id == PropertyId::UserProperty)
            seen.push_back(std::string(p.text) + "=" + std::string(p.value));
        else
            seen.push_back("id " + std::to_string(p.number));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"k=1", "id 2", "k=2", "id 128", "="}));
}

// A block that must be refused, and the packet it stands in. Where the row is about a value, the
// type is one that may carry the property, so that the value is what gets it refused.
struct HostileBlock {
    const char* what;
    PacketType type;
    Bytes bytes;
};

TEST(ReadProperties, RefusesHostileBlocks) {
    using T = PacketType;
    // The bytes here include the block length. In the rows cut by the block's end the missing
    // bytes do follow in the input: the integer row says 3, so the block holds 0x02 0x00 0x00, and
    // the last two bytes of the integer lie after it. A reader that checked only the end of the
    // input would take them. The rows on shortest form spell 0 as 0x80 0x00 and 1 as 0x81 0x00.
    const std::vector<HostileBlock> table = {
        {"length beyond the input", T::Publish, {0x05, 0x23, 0x00, 0x01}},
        {"length cut short", T::Publish, {0x80}},
        {"no length at all", T::Publish, {}},
        // [MQTT-1.5.5-1]
        {"length in five bytes", T::Publish, {0x80, 0x80, 0x80, 0x80, 0x01}},
        {"length not in its shortest form", T::Publish, {0x80, 0x00}},
        {"integer cut by the block's end", T::Publish, {0x03, 0x02, 0x00, 0x00, 0x00, 0x3C}},
        {"string cut by the block's end", T::Publish, {0x04, 0x03, 0x00, 0x03, 'a', 'b', 'c'}},
        {"string length cut by the block's end", T::Publish, {0x02, 0x03, 0x00, 0x00}},
        {"pair's value cut by the block's end", T::Publish,
         {0x06, 0x26, 0x00, 0x01, 'k', 0x00, 0x01, 'v'}},
        {"unknown identifier 0", T::Publish, {0x02, 0x00, 0x00}},
        {"unknown identifier 0x04", T::Publish, {0x02, 0x04, 0x00}},
        {"unknown identifier 0x2B", T::Connack, {0x02, 0x2B, 0x00}},
        {"identifier in two bytes", T::Connack, {0x03, 0x80, 0x01, 0x00}},
        {"subscription id in five bytes", T::Publish, {0x06, 0x0B, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
        {"subscription id not in its shortest form", T::Publish, {0x03, 0x0B, 0x81, 0x00}},
        {"subscription id 0", T::Publish, {0x02, 0x0B, 0x00}},
        // [MQTT-1.5.4-1] [MQTT-1.5.4-2]
        {"content type overlong UTF-8", T::Publish, {0x05, 0x03, 0x00, 0x02, 0xC0, 0xAF}},
        {"reason string with nul", T::Puback, {0x04, 0x1F, 0x00, 0x01, 0x00}},
        {"reason string with a surrogate", T::Disconnect, {0x06, 0x1F, 0x00, 0x03, 0xED, 0xA0, 0x80}},
        // [MQTT-1.5.7-1]
        {"user property name not UTF-8", T::Connack, {0x07, 0x26, 0x00, 0x01, 0xFF, 0x00, 0x01, 'v'}},
        {"user property value not UTF-8", T::Publish, {0x07, 0x26, 0x00, 0x01, 'k', 0x00, 0x01, 0x80}},
        // [MQTT-3.3.2-14]
        {"response topic with a wildcard", T::Publish, {0x05, 0x08, 0x00, 0x02, 'a', '#'}},
        {"empty response topic", T::Publish, {0x03, 0x08, 0x00, 0x00}},
        {"receive maximum 0", T::Connack, {0x03, 0x21, 0x00, 0x00}},
        {"maximum packet size 0", T::Connack, {0x05, 0x27, 0x00, 0x00, 0x00, 0x00}},
        {"maximum QoS 2", T::Connack, {0x02, 0x24, 0x02}},
        {"retain available 2", T::Connack, {0x02, 0x25, 0x02}},
        {"wildcard subscriptions available 2", T::Connack, {0x02, 0x28, 0x02}},
        {"subscription ids available 2", T::Connack, {0x02, 0x29, 0x02}},
        {"shared subscriptions available 2", T::Connack, {0x02, 0x2A, 0x02}},
        {"payload format 2", T::Publish, {0x02, 0x01, 0x02}},
        {"topic alias 0", T::Publish, {0x03, 0x23, 0x00, 0x00}},
        {"a good one, then a bad one", T::Publish, {0x05, 0x23, 0x00, 0x01, 0x23, 0x00}},
    };
    for (const auto& c : table) {
        // Only the verdict is checked. What properties holds after a refusal is left open, so code
        // that reads a block must not use it then.
        EXPECT_FALSE(read_block(c.type, c.bytes).ok) << c.what;
    }
}

TEST(PropertyWriter, WritesABlockInTheOrderGiven) {
    // The writer produces the properties without their length; the encoder that takes them adds
    // it.
    mqtt::PropertyWriter w(PacketType::Connect);
    EXPECT_TRUE(w.add(PropertyId::SessionExpiryInterval, 300));
    EXPECT_TRUE(w.add(PropertyId::ReceiveMaximum, 65535));
    // Written as 0x10 0x00 0x00 0x04, the largest whole packet: remaining length 268435455 and
    // five bytes of header.
    EXPECT_TRUE(w.add(PropertyId::MaximumPacketSize, 268435460));
    // An empty value is allowed and leaves its length 0x00 0x00. The same name may be used again,
    // as the next call does.
    EXPECT_TRUE(w.add_user_property("k", ""));
    EXPECT_TRUE(w.add_user_property("k", "\xE2\x82\xAC"));
    EXPECT_EQ(written(w), (Bytes{0x11, 0x00, 0x00, 0x01, 0x2C, 0x21, 0xFF, 0xFF, 0x27, 0x10, 0x00,
                                 0x00, 0x04, 0x26, 0x00, 0x01, 'k', 0x00, 0x00, 0x26, 0x00, 0x01,
                                 'k', 0x00, 0x03, 0xE2, 0x82, 0xAC}));

    mqtt::PropertyWriter sub(PacketType::Subscribe);
    // The largest variable length integer, filling all four bytes. One more is refused in the test
    // below.
    EXPECT_TRUE(sub.add(PropertyId::SubscriptionIdentifier, 268435455));
    EXPECT_EQ(written(sub), (Bytes{0x0B, 0xFF, 0xFF, 0xFF, 0x7F}));
}

TEST(PropertyWriter, RefusesWhatItCannotWriteAndWritesNothingForIt) {
    using enum PropertyId;
    const std::string too_long(65536, 'x');
    struct Refusal {
        const char* what;
        PacketType type;
        // A plain function pointer, so the lambdas in the table can capture nothing and must build
        // their arguments themselves. The call returns what the writer returned.
        bool (*add)(mqtt::PropertyWriter&);
    };
    // Apart from the unknown identifiers, the packet type allows the property, so the refusal is
    // due to the value or its kind. Some numbers are picked because they would look different once
    // cut to size: 65536 in two bytes and 256 in one both become 0, and 0 is a valid payload
    // format. Strings of 65536 bytes are one too long for their two-byte length.
    const std::vector<Refusal> table = {
        {"receive maximum 0", PacketType::Connect, [](auto& w) { return w.add(ReceiveMaximum, 0); }},
        {"receive maximum 65536", PacketType::Connect,
         [](auto& w) { return w.add(ReceiveMaximum, 65536); }},
        {"maximum packet size 0", PacketType::Connect,
         [](auto& w) { return w.add(MaximumPacketSize, 0); }},
        {"request problem information 2", PacketType::Connect,
         [](auto& w) { return w.add(RequestProblemInformation, 2); }},
        {"payload format 256", PacketType::Publish,
         [](auto& w) { return w.add(PayloadFormatIndicator, 256); }},
        {"topic alias 0", PacketType::Publish, [](auto& w) { return w.add(TopicAlias, 0); }},
        {"subscription id 0", PacketType::Subscribe,
         [](auto& w) { return w.add(SubscriptionIdentifier, 0); }},
        {"subscription id beyond four bytes", PacketType::Subscribe,
         [](auto& w) { return w.add(SubscriptionIdentifier, 268435456); }},
        {"a number for a string", PacketType::Publish, [](auto& w) { return w.add(ContentType, 5); }},
        {"a string for a number", PacketType::Publish,
         [](auto& w) { return w.add(MessageExpiryInterval, "60"); }},
        {"a user property as one string", PacketType::Publish,
         [](auto& w) { return w.add(UserProperty, "k"); }},
        {"an unknown identifier", PacketType::Publish,
         [](auto& w) { return w.add(PropertyId(0x2B), 1); }},
        {"an identifier beyond the table", PacketType::Publish,
         [](auto& w) { return w.add(PropertyId(0xFF), "x"); }},
        {"content type not UTF-8", PacketType::Publish,
         [](auto& w) { return w.add(ContentType, "\xC0\x80"); }},
        {"response topic with a wildcard", PacketType::Publish,
         [](auto& w) { return w.add(ResponseTopic, "a/+"); }},
        {"user property name with nul", PacketType::Publish,
         [](auto& w) { return w.add_user_property(std::string_view("a\0", 2), "v"); }},
        {"user property value not UTF-8", PacketType::Connect,
         [](auto& w) { return w.add_user_property("k", "\xFF"); }},
        {"string too long", PacketType::Publish,
         [](auto& w) { return w.add(CorrelationData, std::string(65536, 'x')); }},
        {"user property value too long", PacketType::Publish,
         [](auto& w) { return w.add_user_property("k", std::string(65536, 'x')); }},
    };
    for (const auto& c : table) {
        mqtt::PropertyWriter w(c.type);
        EXPECT_FALSE(c.add(w)) << c.what;
        // For a user property with a good name and a bad value this means that both must be
        // checked before the first byte is written, or that the name is taken back.
        EXPECT_TRUE(w.bytes().empty()) << c.what;
    }
}

}  // namespace
