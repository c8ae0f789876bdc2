// Fuzz target for the store's reader: arbitrary bytes read as the log of
// client "fuzz". Besides not crashing or reading out of bounds, what it
// keeps must be sound: live packet ids distinct, every topic one a client
// may publish to, QoS 1 or 2, the next append at or before the end; and
// the messages it kept, written into a fresh log, read back whole and the
// same; the queue's records in order, each a sound queued message; an
// unfinished message sound, and the same when written as one piece.
#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <vector>

#include "codec/text.h"
#include "store/record.h"

namespace {

void require(bool condition) {
    if (!condition) __builtin_trap();
}

bool same(const mqtt::store::StoredMessage& a, const mqtt::store::StoredMessage& b) {
    return a.id == b.id && a.qos == b.qos && a.retained == b.retained && a.released == b.released &&
           a.topic == b.topic && a.properties == b.properties && a.payload == b.payload;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace mqtt::store;
    Recovery r = read_log({data, size}, "fuzz");
    require(r.end <= size);
    if (r.verdict == Recovery::Verdict::Refused || r.verdict == Recovery::Verdict::Fresh) {
        require(r.messages.empty() && r.queue_offsets.empty() && !r.unfinished);
        return 0;
    }
    std::set<uint16_t> ids;
    std::vector<uint8_t> log;
    encode_header(log, "fuzz");
    uint32_t seq = 0;
    for (const StoredMessage& m : r.messages) {
        require(ids.insert(m.id).second && m.id != 0);
        require(m.qos == 1 || m.qos == 2);
        require(mqtt::valid_topic_name(m.topic));
        encode_message(log, view_of(m), ++seq);
        if (m.released) encode_mark(log, Mark::Released, m.id);
    }
    std::vector<StoredMessage> queue;
    uint64_t queued_bytes = 0;
    for (size_t i = 0; i < r.queue_offsets.size(); ++i) {
        size_t at = r.queue_offsets[i];
        require(at < r.end && (i == 0 || at > r.queue_offsets[i - 1]));
        std::span<const uint8_t> record{data + at, size - at};
        StoredMessage m;
        require(is_queued(record) && read_message(record, m));
        require(m.qos == 1 || m.qos == 2);
        require(mqtt::valid_topic_name(m.topic));
        queued_bytes += 8 + (uint32_t(data[at]) << 24 | uint32_t(data[at + 1]) << 16 | uint32_t(data[at + 2]) << 8 | data[at + 3]);
        encode_queued(log, view_of(m), i + 1);
        queue.push_back(std::move(m));
    }
    require(queued_bytes == r.queued_bytes);
    if (r.unfinished) {
        require(r.unfinished->qos == 1 || r.unfinished->qos == 2);
        require(mqtt::valid_topic_name(r.unfinished->topic) && r.unfinished->payload.size() <= 268435455);
        encode_pending(log, view_of(*r.unfinished));
    }
    Recovery again = read_log(log, "fuzz");
    require(again.verdict == Recovery::Verdict::Whole && again.end == log.size());
    require(again.messages.size() == r.messages.size());
    for (size_t i = 0; i < r.messages.size(); ++i) require(same(again.messages[i], r.messages[i]));
    require(again.queue_offsets.size() == queue.size());
    require(again.unfinished.has_value() == r.unfinished.has_value());
    if (r.unfinished) require(same(*again.unfinished, *r.unfinished));
    for (size_t i = 0; i < queue.size(); ++i) {
        StoredMessage m;
        require(read_message(std::span<const uint8_t>(log).subspan(again.queue_offsets[i]), m) && same(m, queue[i]));
    }
    return 0;
}
