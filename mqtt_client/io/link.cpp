#include "io/link.h"

#include <algorithm>
#include <poll.h>

namespace mqtt {

namespace {

Clock::time_point from_ticks(Clock::rep ticks)
{
    return Clock::time_point(Clock::duration(ticks));
}

}  // namespace

Link::Link(std::unique_ptr<Transport> transport, const Tuning& tuning, Protocol protocol)
    : t_(std::move(transport)), tuning_(tuning), protocol_(protocol), buf_(tuning.read_chunk)
{
}

bool Link::write_locked(const iovec* iov, int count, WriteLimit limit)
{
    writes_begun_.fetch_add(1, std::memory_order_relaxed);
    // A copy, advanced in place as parts are written; it keeps its capacity.
    // The batch goes first, and is no longer another thread's to write.
    parts_.clear();
    if (!batch_.empty())
        parts_.push_back({batch_.data(), batch_.size()});
    batch_at_.store(kNoBatch, std::memory_order_relaxed);
    for (Bytes b : built_)
        parts_.push_back({const_cast<uint8_t*>(b.data()), b.size()});
    parts_.insert(parts_.end(), iov, iov + count);
    bool sent = write_parts(limit);
    batch_.clear();
    last_write_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    return sent;
}

bool Link::write_parts(WriteLimit limit)
{
    iovec* at = parts_.data();
    int count = static_cast<int>(parts_.size());
    while (count > 0) {
        if (at->iov_len == 0) {
            ++at;
            --count;
            continue;
        }
        ssize_t n = t_->send(at, count);
        if (n < 0)
            return false;
        if (n == 0) {
            if (!wait_writable(limit))
                return false;
            continue;
        }
        auto left = static_cast<size_t>(n);
        while (count > 0 && left >= at->iov_len) {
            left -= at->iov_len;
            ++at;
            --count;
        }
        if (count > 0) {
            at->iov_base = static_cast<char*>(at->iov_base) + left;
            at->iov_len -= left;
        }
    }
    // TLS keeps what the socket did not take of its last record until the
    // next send. Nothing else may come to send it, so the write is done
    // only once that is gone too.
    while (t_->wants() & POLLOUT) {
        if (!wait_writable(limit) || t_->send(nullptr, 0) < 0)
            return false;
    }
    return true;
}

bool Link::wait_writable(WriteLimit limit)
{
    auto deadline = limit.deadline;
    if (limit.stall.count())
        deadline = std::min(deadline, Clock::now() + limit.stall);
    short ev = wait_fd(t_->fd(), POLLOUT, deadline);
    return ev != 0 && !(ev & (POLLERR | POLLNVAL));
}

bool Link::write(const iovec* iov, int count, WriteLimit limit)
{
    std::lock_guard lock(write_mu_);
    return write_locked(iov, count, limit);
}

bool Link::write(Bytes bytes, WriteLimit limit)
{
    iovec v{const_cast<uint8_t*>(bytes.data()), bytes.size()};
    return write(&v, 1, limit);
}

bool Link::try_write(Bytes bytes, WriteLimit limit)
{
    std::unique_lock lock(write_mu_, std::try_to_lock);
    if (!lock.owns_lock())
        return false;
    iovec v{const_cast<uint8_t*>(bytes.data()), bytes.size()};
    return write_locked(&v, 1, limit);
}

bool Link::write_or_batch(const iovec* iov, int count, WriteLimit limit, Clock::time_point& began)
{
    std::lock_guard lock(write_mu_);
    began = Clock::time_point::max();
    size_t total = 0;
    for (int i = 0; i < count; ++i)
        total += iov[i].iov_len;
    // A large message is not worth the copy: it goes from where it is. A
    // small one that follows the last write closely is part of a stream
    // and waits for the rest of its batch, as it does while the socket has
    // not sent what it took.
    if (total >= tuning_.batch_bytes)
        return write_locked(iov, count, limit);
    if (batch_.empty()) {
        // Only a batch's first message reads the clock.
        auto now = Clock::now();
        if (now - last_write() >= tuning_.stream_gap && !t_->backed_up())
            return write_locked(iov, count, limit);
        // Ordered with the service thread's promise to look by a time: see
        // Service::looks_by.
        batch_at_.store(now.time_since_epoch().count());
        began = now;
    }
    for (int i = 0; i < count; ++i) {
        const auto* p = static_cast<const uint8_t*>(iov[i].iov_base);
        batch_.insert(batch_.end(), p, p + iov[i].iov_len);
    }
    return batch_.size() < tuning_.batch_bytes || write_locked(nullptr, 0, limit);
}

bool Link::flush_batch(Clock::duration delay, WriteLimit limit)
{
    std::unique_lock lock(write_mu_, std::try_to_lock);
    if (!lock.owns_lock() || batch_.empty() || Clock::now() < batch_since() + delay)
        return true;
    return write_locked(nullptr, 0, limit);
}

Clock::time_point Link::batch_since() const
{
    return from_ticks(batch_at_.load());
}

Clock::time_point Link::last_write() const
{
    return from_ticks(last_write_.load(std::memory_order_relaxed));
}

void Link::shrink_reader()
{
    // A large packet made the buffer grow; give the memory back once what
    // is left of it fits the usual size again.
    if (buf_.size() > tuning_.read_chunk && end_ - start_ <= tuning_.read_chunk &&
        needed_ <= tuning_.read_chunk) {
        std::vector<uint8_t> smaller(tuning_.read_chunk);
        std::copy(buf_.begin() + static_cast<std::ptrdiff_t>(start_),
                  buf_.begin() + static_cast<std::ptrdiff_t>(end_), smaller.begin());
        buf_.swap(smaller);
        end_ -= start_;
        start_ = 0;
    }
}

ssize_t Link::fill()
{
    shrink_reader();
    if (start_ == end_) {
        start_ = end_ = 0;
    } else if (start_ > 0) {
        std::copy(buf_.begin() + static_cast<std::ptrdiff_t>(start_),
                  buf_.begin() + static_cast<std::ptrdiff_t>(end_), buf_.begin());
        end_ -= start_;
        start_ = 0;
    }
    if (end_ == buf_.size()) {
        // Grow only as the bytes of a large packet arrive, never on the word
        // of a length field alone.
        size_t want = std::max(needed_, buf_.size() + 1);
        buf_.resize(std::min(want, buf_.size() * 2));
    }
    ssize_t n = t_->recv(buf_.data() + end_, buf_.size() - end_);
    if (n > 0) {
        end_ += static_cast<size_t>(n);
        last_read_ = Clock::now();
        last_read_bytes_ = static_cast<size_t>(n);
    }
    return n;
}

Decode Link::next(Packet& p)
{
    size_t consumed = 0;
    size_t needed = 0;
    Decode d = decode_packet({buf_.data() + start_, end_ - start_}, kMaxPacket, protocol_, p, consumed, needed);
    if (d == Decode::Ok) {
        start_ += consumed;
        needed_ = 0;
    } else if (d == Decode::Incomplete) {
        needed_ = needed;
    }
    return d;
}

bool Link::pending() const
{
    return t_->buffered();
}

}  // namespace mqtt
