// The store's file format, pure: the header and the records of the append
// log, and the reading of a whole log image back into the messages it
// holds. No I/O here, so the fuzz target and the tests run it on bytes.
// The format is written down in README.md beside this file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mqtt::store {

constexpr uint8_t kVersion = 3;
constexpr uint8_t kOldestVersion = 1;  // read, and written anew in kVersion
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

void encode_header(std::vector<uint8_t>& out, std::string_view client_id);
// seq counts the message records of one file from 1: a gap tells how many
// a damaged stretch held.
void encode_message(std::vector<uint8_t>& out, const MessageView& m, uint32_t seq);
enum class Mark : uint8_t { Released = 'R', Unreleased = 'U', Done = 'D' };
void encode_mark(std::vector<uint8_t>& out, Mark mark, uint16_t id);
// A message queued beyond the window, without a packet id yet; number
// counts the queued records of one file from 1.
void encode_queued(std::vector<uint8_t>& out, const MessageView& m, uint64_t number);
// The queued message of that number went into the window under packet id
// id, or (id 0) off the queue without being sent.
void encode_assigned(std::vector<uint8_t>& out, uint64_t number, uint16_t id);
// A log written anew with its queue's records as they were: the queued
// records before them, up to number, were done.
void encode_base(std::vector<uint8_t>& out, uint64_t number);
// The number of a whole queued record.
uint64_t queued_number(std::span<const uint8_t> record);
// A piece of the unfinished message: bytes of a stream not yet cut into a
// whole message. The pieces since the last queued record make it, in
// their order; m.id is not written.
void encode_pending(std::vector<uint8_t>& out, const MessageView& m);

// A whole message record or queued one at the start of bytes, checked as
// read_log checks it; false when it is neither (and out is left empty).
// number gets a queued one's.
bool read_message(std::span<const uint8_t> bytes, StoredMessage& out, uint64_t* number = nullptr);
// The record that begins with these bytes (its length and kind at least) is a queued message.
bool is_queued(std::span<const uint8_t> head);

// What a log image holds, and what reading it cost.
struct Recovery {
    enum class Verdict { Fresh, Whole, Repaired, Refused };
    Verdict verdict = Verdict::Fresh;
    std::vector<StoredMessage> messages;  // live, oldest first
    std::vector<size_t> offsets;          // where each live message's record begins
    // The queue beyond the window: where each record begins, oldest first.
    std::vector<size_t> queue_offsets;
    uint64_t queued_bytes = 0;            // the records' bytes
    uint64_t last_queued = 0;             // the number of the last queued record read
    // The unfinished message the last pieces make, whole: queued behind
    // the rest by the handle that reads the log.
    std::optional<StoredMessage> unfinished;
    // Written anew before a record is added: an older version, or a queue
    // taken out of turn (after damage), which a store reads on from its head.
    bool rewrite_due = false;
    size_t end = 0;                       // where the next record goes
    uint32_t last_seq = 0;                // of the last message record read
    // Repaired: the stretches skipped in the middle and the torn tail.
    size_t skipped_bytes = 0;
    size_t torn_bytes = 0;
    size_t lost = 0;                      // messages that went with them
    // Refused: why, for one line.
    enum class Refusal { None, Foreign, Version, Header, ClientId };
    Refusal refusal = Refusal::None;
    int version = 0;                      // the one found
    std::string other_client;             // ClientId: the one found
};

Recovery read_log(std::span<const uint8_t> image, std::string_view client_id);

// One line saying what the recovery found and cost, empty when the log was
// whole or new; where names the store for the reader.
std::string describe(const Recovery& r, std::string_view where);

}  // namespace mqtt::store
