#include "store/record.h"

#include "store/checksum.h"

#include "codec/properties.h"
#include "codec/text.h"
#include "codec/wire.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace mqtt::store {

namespace {

constexpr char kMagic[7] = {'M', 'Q', 'S', 'T', 'O', 'R', 'E'};
constexpr size_t kFrame = 8;          // the body's length before it, its checksum after it
constexpr size_t kMarkBody = 3;       // a kind and a packet id
constexpr size_t kMessageFixed = 18;  // a message body without its topic, properties and payload
constexpr size_t kQueuedFixed = 20;   // a queued body without its topic, properties and payload
constexpr size_t kAssignedBody = 11;  // a kind, a queued message's number, a packet id
constexpr uint8_t kMessage = 'M';
constexpr uint8_t kQueued = 'Q';
constexpr uint8_t kAssigned = 'A';
constexpr uint8_t kPending = 'P';
constexpr uint8_t kBase = 'B';
constexpr size_t kBaseBody = 9;  // a kind, the number before the queue's first
constexpr size_t kPendingFixed = 12;  // a piece's body without its topic, properties and bytes
constexpr size_t kLargestPayload = 268435455;

void put_u32_at(std::vector<uint8_t>& out, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out[at + i] = uint8_t(v >> (24 - 8 * i));
}

// Opens a record: its length goes in by close_record.
size_t open_record(std::vector<uint8_t>& out)
{
    size_t at = out.size();
    put_u32(out, 0);
    return at;
}

void close_record(std::vector<uint8_t>& out, size_t at)
{
    size_t body = at + 4;
    put_u32_at(out, at, uint32_t(out.size() - body));
    put_u32(out, crc32({out.data() + body, out.size() - body}));
}

bool valid_properties(std::span<const uint8_t> block)
{
    if (block.empty())
        return true;
    std::vector<uint8_t> framed;
    put_varint(framed, uint32_t(block.size()));
    framed.insert(framed.end(), block.begin(), block.end());
    Cursor c(framed.data(), framed.size());
    Properties p;
    // A topic alias belongs to one connection, never to a stored message.
    return read_properties(c, PacketType::Publish, p) && c.left() == 0 && !p.has(PropertyId::TopicAlias);
}

// One record's body, checked, as it will be applied.
struct Record {
    uint8_t kind = 0;
    uint16_t id = 0;
    uint32_t seq = 0;
    uint64_t number = 0;  // of a queued message, or of the one an A mark takes
    StoredMessage message;
    size_t next = 0;  // where the record after it begins
};

uint64_t get_u64(Cursor& c)
{
    uint64_t high = c.u32();
    return high << 32 | c.u32();
}

void put_u64(std::vector<uint8_t>& out, uint64_t v)
{
    put_u32(out, uint32_t(v >> 32));
    put_u32(out, uint32_t(v));
}

bool sum_holds(const uint8_t* body, uint32_t len)
{
    return crc32({body, len}) == Cursor(body + len, 4).u32();
}

// What a message record and a queued one share after their numbers: the
// flags, topic, properties and payload, the checksum checked before the
// topic and the properties are.
bool parse_message(Cursor& b, const uint8_t* body, uint32_t len, StoredMessage& m)
{
    uint8_t flags = b.u8();
    std::string_view topic = b.str();
    uint32_t props = b.u32();
    if (!b.ok() || props > b.left())
        return false;
    const uint8_t* props_at = b.here();
    b.skip(props);
    uint32_t payload = b.u32();
    if (!b.ok() || payload != b.left())
        return false;
    int qos = flags & 3;
    if ((flags & ~7u) || qos < 1 || qos > 2 || !sum_holds(body, len))
        return false;
    if (!valid_topic_name(topic) || !valid_properties({props_at, props}))
        return false;
    m.qos = qos;
    m.retained = flags & 4;
    m.released = false;
    m.topic.assign(topic);
    m.properties.assign(props_at, props_at + props);
    m.payload.assign(b.here(), b.here() + payload);
    return true;
}

// The frame and the body's shape first, the checksum last: a search for
// the next record after a damaged one tries every byte, and most fail on
// the shape at no cost.
bool parse_record(std::span<const uint8_t> image, size_t at, Record& r)
{
    if (image.size() - at < kFrame + kMarkBody)
        return false;
    Cursor c(image.data() + at, image.size() - at);
    uint32_t len = c.u32();
    if (len < kMarkBody || len > kMaxBody || len > c.left() - 4)
        return false;
    const uint8_t* body = c.here();
    Cursor b(body, len);
    r.kind = b.u8();
    r.next = at + kFrame + len;
    if (r.kind == uint8_t(Mark::Released) || r.kind == uint8_t(Mark::Unreleased) || r.kind == uint8_t(Mark::Done)) {
        if (len != kMarkBody)
            return false;
        r.id = b.u16();
        return r.id != 0 && sum_holds(body, len);
    }
    if (r.kind == kAssigned) {
        if (len != kAssignedBody)
            return false;
        r.number = get_u64(b);
        r.id = b.u16();  // 0: taken off the queue without a slot
        return r.number != 0 && sum_holds(body, len);
    }
    if (r.kind == kMessage) {
        if (len < kMessageFixed)
            return false;
        r.seq = b.u32();
        r.id = b.u16();
        if (r.seq == 0 || r.id == 0 || !parse_message(b, body, len, r.message))
            return false;
        r.message.id = r.id;
        return true;
    }
    if (r.kind == kBase) {
        if (len != kBaseBody)
            return false;
        r.number = get_u64(b);
        r.id = 0;
        return sum_holds(body, len);
    }
    if (r.kind == kPending) {
        if (len < kPendingFixed)
            return false;
        r.id = r.message.id = 0;  // none of a message before it
        return parse_message(b, body, len, r.message);
    }
    if (r.kind == kQueued) {
        if (len < kQueuedFixed)
            return false;
        r.number = get_u64(b);
        r.id = 0;
        if (r.number == 0 || !parse_message(b, body, len, r.message))
            return false;
        r.message.id = 0;
        return true;
    }
    return false;
}

// The live messages while a log is read: the window's in the order they
// were added, and the queue's in their numbers' order.
class Replay {
public:
    void add(Record& r, size_t at)
    {
        // A packet id is reused only once its message is done: a message
        // still live with it had its done mark in a damaged stretch.
        forget(r.id);
        ghosts_.erase(r.id);
        index_[r.id] = order_.size();
        order_.push_back({std::move(r.message), at, true});
    }
    void queue(Record& r, size_t at, Recovery& out)
    {
        if (r.number <= last_queued_) {
            out.rewrite_due = true;  // never written so: left out
            return;
        }
        missing_queued_ += r.number - last_queued_ - 1;
        last_queued_ = r.number;
        queue_.push_back({r.number, at, r.next - at, true});
    }
    // An A mark: its queued message goes into the window under its packet
    // id, or off the queue (id 0). False when it names no queued message.
    bool assign(const Record& r, std::span<const uint8_t> image, Recovery& out)
    {
        auto it = std::lower_bound(queue_.begin(), queue_.end(), r.number,
                                   [](const Queued& q, uint64_t n) { return q.number < n; });
        if (it == queue_.end() || it->number != r.number) {
            if (r.number > last_queued_ || r.id == 0)
                return false;
            // Its queued record was in a damaged stretch: counted lost, unless its done mark follows.
            ghosts_.insert(r.id);
            forget(r.id);
            return true;
        }
        if (!it->live)
            return false;
        it->live = false;
        // Taken out of turn: a later handle could not find the queue's
        // head by reading on from the first live one.
        if (size_t(it - queue_.begin()) != first_live_)
            out.rewrite_due = true;
        while (first_live_ < queue_.size() && !queue_[first_live_].live)
            ++first_live_;
        if (r.id == 0)
            return true;
        Record q;
        parse_record(image, it->at, q);  // read whole before
        q.id = q.message.id = r.id;
        add(q, it->at);
        return true;
    }
    // A log written anew kept its queue's numbers: those before them were done.
    void base(uint64_t number) { last_queued_ = std::max(last_queued_, number); }
    // False when no live message has the id.
    bool mark(Mark mark, uint16_t id)
    {
        if (ghosts_.count(id)) {
            if (mark == Mark::Done) {
                ghosts_.erase(id);
                ++ghosts_done_;
            }
            return true;
        }
        auto it = index_.find(id);
        if (it == index_.end())
            return false;
        if (mark == Mark::Done)
            forget(id);
        else
            order_[it->second].message.released = mark == Mark::Released;
        return true;
    }
    // Queued messages missing from the numbering, less those that went
    // into the window and were done there.
    size_t queued_lost() const { return missing_queued_ > ghosts_done_ ? missing_queued_ - ghosts_done_ : 0; }
    void finish(Recovery& out)
    {
        for (Entry& e : order_)
            if (e.live) {
                out.messages.push_back(std::move(e.message));
                out.offsets.push_back(e.at);
            }
        for (const Queued& q : queue_)
            if (q.live) {
                out.queue_offsets.push_back(q.at);
                out.queued_bytes += q.bytes;
            }
        out.last_queued = last_queued_;
    }

private:
    struct Entry {
        StoredMessage message;
        size_t at;
        bool live;
    };
    struct Queued {
        uint64_t number;
        size_t at;
        size_t bytes;
        bool live;
    };
    void forget(uint16_t id)
    {
        auto it = index_.find(id);
        if (it == index_.end())
            return;
        Entry& e = order_[it->second];
        e.live = false;
        e.message = {};  // a long log keeps only its live payloads
        index_.erase(it);
    }
    std::vector<Entry> order_;
    std::unordered_map<uint16_t, size_t> index_;
    std::vector<Queued> queue_;
    size_t first_live_ = 0;
    uint64_t last_queued_ = 0;
    size_t missing_queued_ = 0;
    std::unordered_set<uint16_t> ghosts_;  // window ids whose queued record was lost
    size_t ghosts_done_ = 0;
};

// The unfinished message while a log is read: the pieces since the last
// queued record. Damage since then may have taken a piece, or the queued
// record that would have ended it: then it is not whole, and not kept.
class Unfinished {
public:
    void queued()
    {
        message_.reset();
        doubtful_ = false;
    }
    void damaged() { doubtful_ = true; }
    void piece(Record& r)
    {
        if (!message_) {
            message_ = std::move(r.message);
            return;
        }
        StoredMessage& m = *message_;
        const StoredMessage& p = r.message;
        if (p.topic != m.topic || p.qos != m.qos || p.retained != m.retained || p.properties != m.properties ||
            m.payload.size() + p.payload.size() > kLargestPayload) {
            doubtful_ = true;  // never written so
            return;
        }
        m.payload.insert(m.payload.end(), p.payload.begin(), p.payload.end());
    }
    // Into the recovery when whole; true when one was lost.
    bool finish(Recovery& out)
    {
        if (!message_ || doubtful_)
            return message_.has_value();
        out.unfinished = std::move(message_);
        return false;
    }

private:
    std::optional<StoredMessage> message_;
    bool doubtful_ = false;
};

bool read_header(std::span<const uint8_t> image, std::string_view client_id, Recovery& r)
{
    r.verdict = Recovery::Verdict::Refused;
    if (image.size() < sizeof kMagic + 1 || std::memcmp(image.data(), kMagic, sizeof kMagic) != 0) {
        r.refusal = Recovery::Refusal::Foreign;
        return false;
    }
    r.version = image[sizeof kMagic];
    if (r.version < kOldestVersion || r.version > kVersion) {
        r.refusal = Recovery::Refusal::Version;
        return false;
    }
    // An older log is read, and written anew in this version before a
    // record of this one goes into it.
    r.rewrite_due = r.version != kVersion;
    Cursor c(image.data() + sizeof kMagic + 1, image.size() - sizeof kMagic - 1);
    std::string_view id = c.str();
    size_t end = image.size() - c.left();
    uint32_t sum = c.u32();
    if (!c.ok() || crc32(image.first(end)) != sum) {
        r.refusal = Recovery::Refusal::Header;
        return false;
    }
    if (id != client_id) {
        r.refusal = Recovery::Refusal::ClientId;
        r.other_client.assign(id);
        return false;
    }
    r.verdict = Recovery::Verdict::Whole;
    r.end = end + 4;
    return true;
}

}  // namespace

void encode_header(std::vector<uint8_t>& out, std::string_view client_id)
{
    size_t at = out.size();
    out.insert(out.end(), std::begin(kMagic), std::end(kMagic));
    put_u8(out, kVersion);
    put_str(out, client_id);
    put_u32(out, crc32({out.data() + at, out.size() - at}));
}

namespace {

void put_message(std::vector<uint8_t>& out, const MessageView& m)
{
    put_u8(out, uint8_t(m.qos | (m.retained ? 4 : 0)));
    put_str(out, m.topic);
    put_u32(out, uint32_t(m.properties.size()));
    out.insert(out.end(), m.properties.begin(), m.properties.end());
    put_u32(out, uint32_t(m.payload.size()));
    out.insert(out.end(), m.payload.begin(), m.payload.end());
}

}  // namespace

MessageView view_of(const StoredMessage& m)
{
    return {m.id, m.qos, m.retained, m.topic, m.properties, m.payload};
}

void encode_message(std::vector<uint8_t>& out, const MessageView& m, uint32_t seq)
{
    size_t at = open_record(out);
    put_u8(out, kMessage);
    put_u32(out, seq);
    put_u16(out, m.id);
    put_message(out, m);
    close_record(out, at);
}

void encode_queued(std::vector<uint8_t>& out, const MessageView& m, uint64_t number)
{
    size_t at = open_record(out);
    put_u8(out, kQueued);
    put_u64(out, number);
    put_message(out, m);
    close_record(out, at);
}

void encode_assigned(std::vector<uint8_t>& out, uint64_t number, uint16_t id)
{
    size_t at = open_record(out);
    put_u8(out, kAssigned);
    put_u64(out, number);
    put_u16(out, id);
    close_record(out, at);
}

void encode_base(std::vector<uint8_t>& out, uint64_t number)
{
    size_t at = open_record(out);
    put_u8(out, kBase);
    put_u64(out, number);
    close_record(out, at);
}

uint64_t queued_number(std::span<const uint8_t> record)
{
    Cursor c(record.data() + 5, record.size() - 5);
    return get_u64(c);
}

void encode_pending(std::vector<uint8_t>& out, const MessageView& m)
{
    size_t at = open_record(out);
    put_u8(out, kPending);
    put_message(out, m);
    close_record(out, at);
}

void encode_mark(std::vector<uint8_t>& out, Mark mark, uint16_t id)
{
    size_t at = open_record(out);
    put_u8(out, uint8_t(mark));
    put_u16(out, id);
    close_record(out, at);
}

bool read_message(std::span<const uint8_t> bytes, StoredMessage& out, uint64_t* number)
{
    Record r;
    r.message = std::move(out);  // its buffers take the message: one read a message allocates nothing
    if (!parse_record(bytes, 0, r) || (r.kind != kMessage && r.kind != kQueued))
        return false;
    out = std::move(r.message);
    if (number)
        *number = r.number;
    return true;
}

bool is_queued(std::span<const uint8_t> head)
{
    return head.size() > 4 && head[4] == kQueued;
}

Recovery read_log(std::span<const uint8_t> image, std::string_view client_id)
{
    Recovery r;
    if (image.empty())
        return r;  // Fresh: a header was never written
    if (!read_header(image, client_id, r))
        return r;
    Replay replay;
    Unfinished unfinished;
    size_t missing = 0;  // message records absent from the numbering
    size_t orphans = 0;  // marks of messages in those
    size_t at = r.end;
    Record rec;
    while (at < image.size()) {
        if (!parse_record(image, at, rec)) {
            size_t next = at + 1;
            while (next < image.size() && !parse_record(image, next, rec))
                ++next;
            if (next >= image.size()) {
                r.torn_bytes = image.size() - at;
                // A message torn in its write was never sent: it is lost with the tail.
                r.lost += image.size() - at > 4 && (image[at + 4] == kMessage || image[at + 4] == kQueued);
                break;
            }
            r.skipped_bytes += next - at;
            unfinished.damaged();
            at = next;
        }
        if (rec.kind == kMessage) {
            if (rec.seq > r.last_seq + 1)
                missing += rec.seq - r.last_seq - 1;
            r.last_seq = rec.seq;
            replay.add(rec, at);
        } else if (rec.kind == kQueued) {
            replay.queue(rec, at, r);
            unfinished.queued();
        } else if (rec.kind == kPending) {
            unfinished.piece(rec);
        } else if (rec.kind == kBase) {
            replay.base(rec.number);
        } else if (rec.kind == kAssigned ? !replay.assign(rec, image, r) : !replay.mark(Mark(rec.kind), rec.id)) {
            ++orphans;
        }
        at = rec.next;
    }
    r.end = at;
    if (r.torn_bytes)
        r.end = image.size() - r.torn_bytes;
    r.lost += (missing > orphans ? missing - orphans : 0) + replay.queued_lost() + unfinished.finish(r);
    if (r.skipped_bytes || r.torn_bytes)
        r.verdict = Recovery::Verdict::Repaired;
    // Queued as a message of its own before this handle adds anything.
    if (r.unfinished)
        r.rewrite_due = true;
    replay.finish(r);
    return r;
}

namespace {

std::string messages(size_t n)
{
    return std::to_string(n) + (n == 1 ? " message" : " messages");
}

}  // namespace

std::string describe(const Recovery& r, std::string_view where)
{
    std::string line = "store " + std::string(where) + ": ";
    using Refusal = Recovery::Refusal;
    switch (r.refusal) {
    case Refusal::Foreign:
        return line + "not a message store: refused, nothing sent, the file left as it is";
    case Refusal::Version:
        return line + "written in format version " + std::to_string(r.version) +
               ", which this release cannot read: refused, nothing sent, the file left as it is";
    case Refusal::Header:
        return line + "its header is damaged: refused, nothing sent, the file left as it is";
    case Refusal::ClientId:
        return line + "holds the messages of client identifier \"" + r.other_client +
               "\": refused, nothing sent, the file left as it is";
    case Refusal::None:
        break;
    }
    if (r.verdict != Recovery::Verdict::Repaired)
        return {};
    std::vector<std::string> parts;
    if (r.skipped_bytes)
        parts.push_back(std::to_string(r.skipped_bytes) + " damaged bytes skipped");
    if (r.torn_bytes)
        parts.push_back("a torn record of " + std::to_string(r.torn_bytes) + " bytes dropped at its end");
    line += parts[0];
    if (parts.size() > 1)
        line += " and " + parts[1];
    return line + ": " + messages(r.lost) + " lost, " + messages(r.messages.size() + r.queue_offsets.size() + r.unfinished.has_value()) +
           " kept";
}

}  // namespace mqtt::store
