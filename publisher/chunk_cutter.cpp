#include "chunk_cutter.h"

#include <algorithm>
#include <cstring>

ChunkCutter::ChunkCutter(size_t maxdatalen, std::string delimiter) : max_(maxdatalen), delim_(std::move(delimiter)) {}

char* ChunkCutter::space(size_t n)
{
    if (buf_.size() < held_ + n)
        buf_.resize(held_ + n);
    return buf_.data() + held_;
}

void ChunkCutter::grow(size_t got)
{
    held_ += got;
}

bool ChunkCutter::next(std::string_view& chunk)
{
    const size_t d = delim_.size();
    const size_t have = held_ - start_;
    const char* from = buf_.data() + start_;
    // Only a byte equal to the delimiter's last one can end a chunk, and
    // not within the chunk's first d bytes; an empty delimiter ends every byte.
    size_t end = 0;
    const size_t limit = std::min(have, max_);
    if (d == 0) {
        end = have > 0 ? 1 : 0;
    } else {
        for (size_t at = std::max(checked_, d); at < limit && end == 0;) {
            const void* hit = std::memchr(from + at, delim_[d - 1], limit - at);
            if (hit == nullptr)
                break;
            at = static_cast<size_t>(static_cast<const char*>(hit) - from);
            if (std::memcmp(from + at + 1 - d, delim_.data(), d) == 0)
                end = at + 1;
            ++at;
        }
        if (end == 0 && have >= max_)
            end = max_;
    }
    if (end == 0) {
        checked_ = have;
        return false;
    }
    chunk = {from, end};
    start_ += end;
    checked_ = 0;
    return true;
}

std::string_view ChunkCutter::unfinished() const
{
    return {buf_.data() + start_, held_ - start_};
}

void ChunkCutter::compact()
{
    if (start_ == 0)
        return;  // a long chunk still growing is not moved on every read
    std::memmove(buf_.data(), buf_.data() + start_, held_ - start_);
    held_ -= start_;
    start_ = 0;
}
