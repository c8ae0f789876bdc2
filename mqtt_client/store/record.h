// The store's file format, pure: the header and the records of the append
// log, and the reading of a whole log image back into the messages it
// holds. No I/O here, so the fuzz target and the tests run it on bytes.
// The format is written down in README.md beside this file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mqtt::store {

constexpr uint8_t kVersion = 1;
// A record's body is never larger: a message of the largest MQTT packet
// and what frames it.
constexpr size_t kMaxBody = 268435455 + 65536 + 64;

// A QoS 1/2 message as the store keeps it: what it was published with,
// never its encoded packet (a topic alias belongs to one connection).
struct StoredMessage {
    uint16_t id = 0;          // its packet id
    int qos = 1;
    bool retained = false;
    bool released = false;    // the server answered PUBREC: a PUBREL is owed
    std::string topic;
    std::vector<uint8_t> properties;  // MQTT 5 PUBLISH properties, without a topic alias
    std::vector<uint8_t> payload;
};

// A message to be written, pointing into its caller's buffers.
struct MessageView {
    uint16_t id = 0;
    int qos = 1;
    bool retained = false;
    std::string_view topic;
    std::span<const uint8_t> properties;
    std::span<const uint8_t> payload;
};
MessageView view_of(const StoredMessage& m);

uint32_t crc32(std::span<const uint8_t> bytes);

void encode_header(std::vector<uint8_t>& out, std::string_view client_id);
// seq counts the message records of one file from 1: a gap tells how many
// a damaged stretch held.
void encode_message(std::vector<uint8_t>& out, const MessageView& m, uint32_t seq);
enum class Mark : uint8_t { Released = 'R', Unreleased = 'U', Done = 'D' };
void encode_mark(std::vector<uint8_t>& out, Mark mark, uint16_t id);

// A whole message record at the start of bytes, checked as read_log
// checks it; false when it is not one.
bool read_message(std::span<const uint8_t> bytes, StoredMessage& out);

// What a log image holds, and what reading it cost.
struct Recovery {
    enum class Verdict { Fresh, Whole, Repaired, Refused };
    Verdict verdict = Verdict::Fresh;
    std::vector<StoredMessage> messages;  // live, oldest first
    std::vector<size_t> offsets;          // where each live message's record begins
    size_t end = 0;                       // where the next record goes
    uint32_t last_seq = 0;                // of the last message record read
    // Repaired: the stretches skipped in the middle and the torn tail.
    size_t skipped_bytes = 0;
    size_t torn_bytes = 0;
    size_t lost = 0;                      // messages that went with them
    // Refused: why, for one line.
    enum class Refusal { None, Foreign, Version, Header, ClientId };
    Refusal refusal = Refusal::None;
    int version = 0;                      // Version: the one found
    std::string other_client;             // ClientId: the one found
};

Recovery read_log(std::span<const uint8_t> image, std::string_view client_id);

// One line saying what the recovery found and cost, empty when the log was
// whole or new; where names the store for the reader.
std::string describe(const Recovery& r, std::string_view where);

}  // namespace mqtt::store
