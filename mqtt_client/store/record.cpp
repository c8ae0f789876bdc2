#include "store/record.h"

#include "codec/properties.h"
#include "codec/text.h"
#include "codec/wire.h"

#include <algorithm>
#include <array>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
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

// Slicing by eight: eight tables, eight bytes a step. A payload is
// checksummed on every publish, and one byte a step cost more than the
// write of its record.
using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

constexpr CrcTables crc_tables()
{
    CrcTables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i)
        for (size_t k = 1; k < 8; ++k)
            t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return t;
}

constexpr CrcTables kCrc = crc_tables();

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

namespace {

#if defined(__x86_64__)
// Carry-less multiplication folds 64 bytes a step: every byte a message
// carries is checksummed when it is written and again when it is read
// back, and eight bytes a step took a third of a spool's work on long
// lines. The folding of Gopal, Ozturk et al. ("Fast CRC computation for
// generic polynomials using PCLMULQDQ", Intel, 2009) with the constants of
// this polynomial.
#define MQ_FOLDING __attribute__((target("pclmul,sse4.1")))

// A 128-bit lane goes d bytes forward by these two: x^(8d+32) and
// x^(8d-32) mod P, bit-reflected and shifted left one, the first for its
// low half, which holds the older bits.
alignas(16) constexpr uint64_t kFold16[] = {0x01751997d0, 0x00ccaa009e};
alignas(16) constexpr uint64_t kFold32[] = {0x00f1da05aa, 0x015a546366};
alignas(16) constexpr uint64_t kFold48[] = {0x003db1ecdc, 0x0174359406};
alignas(16) constexpr uint64_t kFold64[] = {0x0154442bd4, 0x01c6e41596};
alignas(16) constexpr uint64_t kFold128[] = {0x01e88ef372, 0x014a7fe880};
alignas(16) constexpr uint64_t kFold192[] = {0x01821d8bc0, 0x012e958ac4};
alignas(16) constexpr uint64_t kFold256[] = {0x011542778a, 0x01322d1430};

MQ_FOLDING __m128i load(const uint8_t* at)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

MQ_FOLDING __m128i constants(const uint64_t* k)
{
    return _mm_load_si128(reinterpret_cast<const __m128i*>(k));
}

// One 128-bit lane folded forward over the distance its constants say, and the next bytes added.
MQ_FOLDING __m128i fold(__m128i x, __m128i k, __m128i next)
{
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), _mm_clmulepi64_si128(x, k, 0x00)), next);
}

// The lane the folding left and the n bytes after it, the input's last
// (16 bytes at least before them), down to the register the table loop
// keeps. Inlined, so that the wide path below runs it in its own
// encoding: a call from there would leave the upper halves of the
// registers dirty to this one's SSE instructions, which then ran three
// times slower.
[[gnu::always_inline]] inline MQ_FOLDING uint32_t fold_down(__m128i x1, const uint8_t* p, size_t n)
{
    alignas(16) static const uint64_t k5k0[] = {0x0163cd6124, 0x0000000000};  // x^64 mod P, as above
    alignas(16) static const uint64_t poly[] = {0x01db710641, 0x01f7011641};  // P and x^64 / P, reflected
    __m128i k = constants(kFold16);
    for (; n >= 16; p += 16, n -= 16)
        x1 = fold(x1, k, load(p));
    if (n > 0) {
        // Fewer than 16 left, not the tables' byte a step: the input's last
        // 16 bytes are the lane's last 16 - n and these n, and the lane's
        // first n go 16 bytes forward onto them. The shuffles move the
        // lane's bytes down by n or up by 16 - n (0x80 clears a byte).
        alignas(16) static const uint8_t shifts[48] = {
            0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
            0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
            0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};
        const __m128i down = load(shifts + 16 + n);
        const __m128i last = _mm_blendv_epi8(_mm_shuffle_epi8(x1, down), load(p + n - 16), down);
        x1 = fold(_mm_shuffle_epi8(x1, load(shifts + n)), k, last);
    }
    // 128 bits to 64, then Barrett's reduction to 32.
    const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, k, 0x10));
    k = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k5k0));
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k, 0x00), _mm_srli_si128(x1, 4));
    k = constants(poly);
    __m128i x = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), k, 0x10);
    x = _mm_clmulepi64_si128(_mm_and_si128(x, low32), k, 0x00);
    return uint32_t(_mm_extract_epi32(_mm_xor_si128(x1, x), 1));
}

// n is at least 64; c the register as the table loop keeps it.
MQ_FOLDING uint32_t crc32_folded(const uint8_t* p, size_t n, uint32_t c)
{
    __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(int(c)));
    __m128i x2 = load(p + 16), x3 = load(p + 32), x4 = load(p + 48);
    __m128i k = constants(kFold64);
    for (p += 64, n -= 64; n >= 64; p += 64, n -= 64) {
        x1 = fold(x1, k, load(p));
        x2 = fold(x2, k, load(p + 16));
        x3 = fold(x3, k, load(p + 32));
        x4 = fold(x4, k, load(p + 48));
    }
    k = constants(kFold16);
    return fold_down(fold(fold(fold(x1, k, x2), k, x3), k, x4), p, n);
}

bool folds()
{
    // Asked once, and after the features are known even before main.
    static const bool yes = (__builtin_cpu_init(), __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1"));
    return yes;
}

// The same on 512-bit registers where the processor has it: four of them
// fold 256 bytes a step.
#define MQ_FOLDING_WIDE __attribute__((target("avx512f,vpclmulqdq,pclmul,sse4.1")))

MQ_FOLDING_WIDE __m512i load_wide(const uint8_t* at)
{
    return _mm512_loadu_si512(at);
}

// The two constants in each of the four lanes.
MQ_FOLDING_WIDE __m512i spread(const uint64_t* k)
{
    return _mm512_setr_epi64(k[0], k[1], k[0], k[1], k[0], k[1], k[0], k[1]);
}

MQ_FOLDING_WIDE __m512i fold_wide(__m512i x, __m512i k, __m512i next)
{
    return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(x, k, 0x11), _mm512_clmulepi64_epi128(x, k, 0x00), next,
                                     0x96);
}

// Four registers of consecutive bytes, the oldest first, folded into the
// last: the products all at once, then their sum.
MQ_FOLDING_WIDE __m128i join(__m512i a, __m512i b, __m512i c, __m512i d)
{
    __m512i x = fold_wide(a, spread(kFold192), fold_wide(b, spread(kFold128), fold_wide(c, spread(kFold64), d)));
    // Its four lanes likewise into the last one; the zero constants leave
    // that lane out of the products, and it goes in as it is.
    const __m512i k = _mm512_setr_epi64(kFold48[0], kFold48[1], kFold32[0], kFold32[1], kFold16[0], kFold16[1], 0, 0);
    x = fold_wide(x, k, _mm512_maskz_mov_epi64(0xC0, x));
    // (Masked extracts: gcc 12 takes the plain ones' undefined lanes for uninitialised.)
    __m256i h = _mm256_xor_si256(_mm512_maskz_extracti64x4_epi64(0xF, x, 0),
                                 _mm512_maskz_extracti64x4_epi64(0xF, x, 1));
    return _mm_xor_si128(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
}

// n is at least 256; c as above.
MQ_FOLDING_WIDE uint32_t crc32_folded_wide(const uint8_t* p, size_t n, uint32_t c)
{
    const __m512i k = spread(kFold256);
    __m512i x0 = _mm512_xor_si512(load_wide(p), _mm512_zextsi128_si512(_mm_cvtsi32_si128(int(c))));
    __m512i x1 = load_wide(p + 64), x2 = load_wide(p + 128), x3 = load_wide(p + 192);
    for (p += 256, n -= 256; n >= 256; p += 256, n -= 256) {
        x0 = fold_wide(x0, k, load_wide(p));
        x1 = fold_wide(x1, k, load_wide(p + 64));
        x2 = fold_wide(x2, k, load_wide(p + 128));
        x3 = fold_wide(x3, k, load_wide(p + 192));
    }
    // Each whole 64 bytes left takes the register 256 bytes before it, so
    // that the last four registers are joined in one step, not one fold a
    // block after it.
    __m128i x;
    switch (n / 64) {
    case 0: x = join(x0, x1, x2, x3); break;
    case 1: x = join(x1, x2, x3, fold_wide(x0, k, load_wide(p))); break;
    case 2: x = join(x2, x3, fold_wide(x0, k, load_wide(p)), fold_wide(x1, k, load_wide(p + 64))); break;
    default:
        x = join(x3, fold_wide(x0, k, load_wide(p)), fold_wide(x1, k, load_wide(p + 64)),
                 fold_wide(x2, k, load_wide(p + 128)));
    }
    return fold_down(x, p + (n & ~size_t(63)), n & 63);
}

bool folds_wide()
{
    static const bool yes = (__builtin_cpu_init(), __builtin_cpu_supports("avx512f") &&
                                                       __builtin_cpu_supports("vpclmulqdq") && folds());
    return yes;
}
#endif

}  // namespace

uint32_t crc32_within(std::span<const uint8_t> bytes, CrcPath widest)
{
    uint32_t c = 0xFFFFFFFFu;
    const uint8_t* p = bytes.data();
    size_t n = bytes.size();
#if defined(__x86_64__)
    if (n >= 64 && widest != CrcPath::Table && folds())
        return ~(n >= 256 && widest == CrcPath::Fold512 && folds_wide() ? crc32_folded_wide(p, n, c)
                                                                       : crc32_folded(p, n, c));
#endif
    for (; n >= 8; p += 8, n -= 8) {
        uint32_t lo = c ^ (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
        c = kCrc[7][lo & 0xFF] ^ kCrc[6][(lo >> 8) & 0xFF] ^ kCrc[5][(lo >> 16) & 0xFF] ^ kCrc[4][lo >> 24] ^
            kCrc[3][p[4]] ^ kCrc[2][p[5]] ^ kCrc[1][p[6]] ^ kCrc[0][p[7]];
    }
    for (; n > 0; ++p, --n)
        c = kCrc[0][(c ^ *p) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

uint32_t crc32(std::span<const uint8_t> bytes)
{
    return crc32_within(bytes, CrcPath::Fold512);
}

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
