#include "link.h"

#include <algorithm>
#include <poll.h>

namespace mqtt {

bool Link::write_locked(const iovec* iov, int count, Clock::duration stall)
{
    writes_begun_.fetch_add(1, std::memory_order_relaxed);
    // A copy, advanced in place as parts are written; it keeps its capacity.
    // What is held goes first, and is no longer held for another thread.
    parts_.clear();
    if (!held_.empty())
        parts_.push_back({held_.data(), held_.size()});
    held_at_.store(kNoneHeld, std::memory_order_relaxed);
    parts_.insert(parts_.end(), iov, iov + count);
    bool sent = write_parts(static_cast<int>(parts_.size()), stall);
    held_.clear();
    last_write_ = Clock::now();
    return sent;
}

bool Link::write_parts(int count, Clock::duration stall)
{
    iovec* at = parts_.data();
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
            if (!wait_writable(stall))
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
        if (!wait_writable(stall) || t_->send(nullptr, 0) < 0)
            return false;
    }
    return true;
}

bool Link::wait_writable(Clock::duration stall)
{
    auto deadline = stall.count() ? Clock::now() + stall : Clock::time_point::max();
    short ev = wait_fd(t_->fd(), POLLOUT, deadline);
    return ev != 0 && !(ev & (POLLERR | POLLNVAL));
}

bool Link::write_all(const iovec* iov, int count, Clock::duration stall)
{
    std::lock_guard lock(write_mu_);
    return write_locked(iov, count, stall);
}

bool Link::write_or_hold(const iovec* iov, int count, Clock::duration stall, bool& started)
{
    std::lock_guard lock(write_mu_);
    started = false;
    size_t total = 0;
    for (int i = 0; i < count; ++i)
        total += iov[i].iov_len;
    // A large message is not worth the copy: it goes from where it is. A
    // small one that follows the last write closely is part of a stream
    // and waits for the rest of its batch, as it does while the socket has
    // not sent what it took.
    auto now = Clock::now();
    if (total >= kHoldBytes ||
        (held_.empty() && now - last_write_ >= kStreamGap && !t_->backed_up()))
        return write_locked(iov, count, stall);
    if (held_.empty()) {
        held_at_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
        started = true;
    }
    for (int i = 0; i < count; ++i) {
        const auto* p = static_cast<const uint8_t*>(iov[i].iov_base);
        held_.insert(held_.end(), p, p + iov[i].iov_len);
    }
    return held_.size() < kHoldBytes || write_locked(nullptr, 0, stall);
}

bool Link::flush_held(Clock::duration delay, Clock::duration stall)
{
    std::unique_lock lock(write_mu_, std::try_to_lock);
    if (!lock.owns_lock() || held_.empty() || Clock::now() < held_since() + delay)
        return true;
    return write_locked(nullptr, 0, stall);
}

Clock::time_point Link::held_since() const
{
    return Clock::time_point(Clock::duration(held_at_.load(std::memory_order_relaxed)));
}

bool Link::write_all(const std::vector<uint8_t>& bytes, Clock::duration stall)
{
    iovec v{const_cast<uint8_t*>(bytes.data()), bytes.size()};
    return write_all(&v, 1, stall);
}

bool Link::try_write_all(const std::vector<uint8_t>& bytes, Clock::duration stall)
{
    std::unique_lock lock(write_mu_, std::try_to_lock);
    if (!lock.owns_lock())
        return false;
    iovec v{const_cast<uint8_t*>(bytes.data()), bytes.size()};
    return write_locked(&v, 1, stall);
}

ssize_t Link::fill()
{
    if (start_ == end_) {
        start_ = end_ = 0;
        // A large packet made the buffer grow; give the memory back after it.
        if (buf_.size() > kReadChunk && needed_ == 0) {
            buf_.resize(kReadChunk);
            buf_.shrink_to_fit();
        }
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
    if (n > 0)
        end_ += static_cast<size_t>(n);
    return n;
}

Decode Link::next(Packet& p)
{
    size_t consumed = 0;
    size_t needed = 0;
    Decode d = decode_packet({buf_.data() + start_, end_ - start_}, kMaxPacket, p, consumed, needed);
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
