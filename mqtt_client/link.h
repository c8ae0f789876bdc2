// One connection's byte stream framed into packets: a buffered reader that
// decodes many packets per read, and a writer that one thread at a time may
// use, so that the caller's publishes and the service thread's acks never
// interleave on the wire.
#pragma once

#include "codec.h"
#include "transport.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace mqtt {

class Link {
public:
    explicit Link(std::unique_ptr<Transport> transport) : t_(std::move(transport)) {}

    Transport& transport() { return *t_; }

    // Writes every byte of iov, waiting for the socket as needed; gives up
    // when no byte could be written for stall (0: no limit) or the stream
    // failed. Returns true when all was written.
    bool write_all(const iovec* iov, int count, Clock::duration stall);
    bool write_all(const std::vector<uint8_t>& bytes, Clock::duration stall);
    // As write_all, but returns false at once when another thread is writing.
    bool try_write_all(const std::vector<uint8_t>& bytes, Clock::duration stall);
    // As write_all, but a small message that follows the last write within
    // kStreamGap, or finds the socket still holding bytes it has not sent,
    // is copied and held: it goes with the next write, once kHoldBytes are
    // held, or by flush_held. A stream then costs one write per batch
    // instead of one per message. started: this message began a batch.
    bool write_or_hold(const iovec* iov, int count, Clock::duration stall, bool& started);
    // Writes what is held once it was held for delay; false only when that
    // write failed (also when another thread writes: it takes them along).
    bool flush_held(Clock::duration delay, Clock::duration stall);
    // When the oldest byte held now was held; max when none is.
    Clock::time_point held_since() const;

    // How many writes have begun; one begun after a read carries its ack.
    uint64_t writes_begun() const { return writes_begun_.load(std::memory_order_relaxed); }

    // Reads what the stream has now: > 0 bytes read, 0 nothing yet, -1 closed.
    ssize_t fill();
    // Next whole packet from what was read. The packet points into the
    // reader's buffer and stays valid until the next fill().
    Decode next(Packet& p);
    // True when the transport holds bytes that polling the socket would not
    // show (a TLS record read in part).
    bool pending() const;

private:
    bool write_locked(const iovec* iov, int count, Clock::duration stall);
    bool write_parts(int count, Clock::duration stall);
    // False when the socket stayed full for stall (0: no limit) or failed.
    bool wait_writable(Clock::duration stall);

    static constexpr size_t kReadChunk = 64 * 1024;
    static constexpr size_t kHoldBytes = 32 * 1024;
    static constexpr auto kStreamGap = std::chrono::microseconds(50);
    static constexpr size_t kMaxPacket = 5 + 268435455;

    std::unique_ptr<Transport> t_;
    std::mutex write_mu_;
    std::vector<iovec> parts_;  // under write_mu_
    std::vector<uint8_t> held_; // under write_mu_
    Clock::time_point last_write_;  // under write_mu_: when the last write ended
    // Clock ticks of the oldest byte held; those of time_point::max() when
    // none is, so that held_since() needs no case of its own.
    static constexpr Clock::rep kNoneHeld = Clock::time_point::max().time_since_epoch().count();
    std::atomic<Clock::rep> held_at_{kNoneHeld};
    std::atomic<uint64_t> writes_begun_{0};
    std::vector<uint8_t> buf_ = std::vector<uint8_t>(kReadChunk);
    size_t start_ = 0;  // first byte not yet decoded
    size_t end_ = 0;    // one past the last byte read
    size_t needed_ = 0; // size of the packet being assembled, once known
};

}  // namespace mqtt
