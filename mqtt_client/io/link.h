// One connection's byte stream framed into packets: a buffered reader that
// decodes many packets per read, for one reader at a time, and a writer
// that one thread at a time may use, so that the caller's publishes and the
// reader's acks never interleave on the wire.
#pragma once

#include "codec/codec.h"
#include "engine/policy.h"
#include "io/transport.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace mqtt {

// How long a write may take: it gives up when no byte could be written for
// stall (zero: no such limit), or at the deadline.
struct WriteLimit {
    Clock::duration stall = Clock::duration::zero();
    Clock::time_point deadline = Clock::time_point::max();
};

class Link {
public:
    // Packets are decoded as this protocol shapes them.
    Link(std::unique_ptr<Transport> transport, const Tuning& tuning, Protocol protocol);

    Transport& transport() { return *t_; }
    Protocol protocol() const { return protocol_; }

    // Writes the batch, then every byte of iov, waiting for the socket as
    // needed. True when all was written.
    bool write(const iovec* iov, int count, WriteLimit limit);
    bool write(Bytes bytes, WriteLimit limit);
    // As write, but returns false at once when another thread is writing.
    bool try_write(Bytes bytes, WriteLimit limit);
    // As write, with the parts that build appends to its vector while the
    // write lock is held: what it takes from shared state then goes out in
    // the order it was taken in. build(std::vector<Bytes>&) returns nothing.
    template <class Build>
    bool write_built(WriteLimit limit, Build build)
    {
        std::lock_guard lock(write_mu_);
        built_.clear();
        build(built_);
        bool sent = (built_.empty() && batch_.empty()) || write_locked(nullptr, 0, limit);
        built_.clear();
        return sent;
    }
    // As write, but a small message that follows the last write within the
    // stream gap, or finds the socket still holding bytes it has not sent,
    // is copied into the batch: it goes with the next write, once the batch
    // has batch_bytes, or by flush_batch. A stream then costs one write per batch
    // instead of one per message. began: when this message began a batch,
    // max when it did not.
    bool write_or_batch(const iovec* iov, int count, WriteLimit limit, Clock::time_point& began);
    // Writes the batch once its first message waited for delay; false only when that
    // write failed (also when another thread writes: it takes them along).
    bool flush_batch(Clock::duration delay, WriteLimit limit);
    // When the batch's first message came; max when there is no batch.
    Clock::time_point batch_since() const;

    // How many writes have begun; one begun after a read carries its ack.
    uint64_t writes_begun() const { return writes_begun_.load(std::memory_order_relaxed); }
    // When the last write ended.
    Clock::time_point last_write() const;

    // Reads what the stream has now: > 0 bytes read, 0 nothing yet, -1 closed.
    ssize_t fill();
    // Next whole packet from what was read. The packet points into the
    // reader's buffer and stays valid until the next fill().
    Decode next(Packet& p);
    // True when the transport holds bytes that polling the socket would not
    // show (a TLS record read in part).
    bool pending() const;
    // When the last read brought bytes, and how many; the reader's own.
    Clock::time_point last_read() const { return last_read_; }
    size_t last_read_bytes() const { return last_read_bytes_; }
    // The reader's buffer size, for the tests of its memory.
    size_t read_capacity() const { return buf_.capacity(); }

private:
    // The batch, the built parts, then iov.
    bool write_locked(const iovec* iov, int count, WriteLimit limit);
    bool write_parts(WriteLimit limit);
    // False when the socket stayed full past the limit, or failed.
    bool wait_writable(WriteLimit limit);
    void shrink_reader();

    std::unique_ptr<Transport> t_;
    const Tuning& tuning_;
    const Protocol protocol_;
    std::mutex write_mu_;
    std::vector<iovec> parts_;   // under write_mu_
    std::vector<Bytes> built_;   // under write_mu_
    std::vector<uint8_t> batch_; // QoS 0 messages that go in one write; under write_mu_
    // Clock ticks of the last write's end, and of the batch's start (those
    // of time_point::max() when there is none, so that batch_since() needs no case
    // of its own).
    static constexpr Clock::rep kNoBatch = Clock::time_point::max().time_since_epoch().count();
    std::atomic<Clock::rep> last_write_{0};
    std::atomic<Clock::rep> batch_at_{kNoBatch};
    std::atomic<uint64_t> writes_begun_{0};

    std::vector<uint8_t> buf_;
    size_t start_ = 0;   // first byte not yet decoded
    size_t end_ = 0;     // one past the last byte read
    size_t needed_ = 0;  // size of the packet being assembled, once known
    Clock::time_point last_read_ = Clock::now();
    size_t last_read_bytes_ = 0;
};

}  // namespace mqtt
