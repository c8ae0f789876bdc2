#include "chunk_reader.h"

#include <cerrno>
#include <cstring>

namespace {

ChunkEnd why_input_stopped(FILE* in)
{
    if (!std::ferror(in))
        return CHUNK_EOF;
    // Cleared so that a read after an interruption starts afresh.
    const bool interrupted = errno == EINTR;
    std::clearerr(in);
    return interrupted ? CHUNK_INTERRUPTED : CHUNK_ERROR;
}

} // namespace

ChunkEnd read_chunk(FILE* in, char* buf, int maxdatalen, const char* delim, int* n)
{
    const int delim_len = static_cast<int>(std::strlen(delim));
    // Only a byte equal to the delimiter's last one can end a chunk, so the
    // whole comparison runs for those alone.
    const int last = delim_len > 0 ? static_cast<unsigned char>(delim[delim_len - 1]) : -1;
    int len = 0;
    ChunkEnd end = CHUNK_FULL;
    errno = 0;  // a successful read leaves it alone
    for (;;) {
        const int c = getc_unlocked(in);
        if (c == EOF) {
            end = why_input_stopped(in);
            break;
        }
        buf[len++] = static_cast<char>(c);
        if (len > delim_len && (last < 0 || (c == last && std::memcmp(buf + len - delim_len, delim,
                                                                     static_cast<size_t>(delim_len)) == 0)))
            break;
        if (len >= maxdatalen)
            break;
    }
    *n = len;
    return end;
}
