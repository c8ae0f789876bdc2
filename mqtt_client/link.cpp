#include "link.h"

#include <algorithm>
#include <poll.h>

namespace mqtt {

bool Link::write_locked(const iovec* iov, int count, Clock::duration stall)
{
    writes_begun_.fetch_add(1, std::memory_order_relaxed);
    // A copy, advanced in place as parts are written; it keeps its capacity.
    parts_.assign(iov, iov + count);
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
            auto deadline = stall.count() ? Clock::now() + stall : Clock::time_point::max();
            short ev = wait_fd(t_->fd(), POLLOUT, deadline);
            if (ev == 0 || (ev & (POLLERR | POLLNVAL)))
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
    return true;
}

bool Link::write_all(const iovec* iov, int count, Clock::duration stall)
{
    std::lock_guard lock(write_mu_);
    return write_locked(iov, count, stall);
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
