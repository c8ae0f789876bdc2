#include "chunk_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

ChunkEnd why_input_stopped(FILE* in)
{
    if (!std::ferror(in))
        return CHUNK_EOF;
    // Cleared so that a read after an interruption starts afresh.
    const bool interrupted = errno == EINTR;
    std::clearerr(in);
    return interrupted ? CHUNK_INTERRUPTED : CHUNK_ERROR;
}

void buffer_input()
{
    static char buffer[64 * 1024];
    std::setvbuf(stdin, buffer, _IOFBF, sizeof buffer);
}

namespace {

// Moves into out the bytes that the stream has already buffered, up to and
// including the first one equal to stop, and at most room of them; returns
// how many. These are exactly the bytes that as many getc calls would give,
// but found with memchr and copied in one go: a getc loop cost nearly half
// of publishing a long line. glibc keeps its read window in public
// members of FILE; elsewhere nothing is taken and getc does all the work.
size_t take_buffered(FILE* in, char* out, size_t room, unsigned char stop, bool& stopped)
{
    stopped = false;
#if defined(__GLIBC__)
    char* const from = in->_IO_read_ptr;
    const size_t have = std::min(room, static_cast<size_t>(in->_IO_read_end - from));
    if (have == 0)
        return 0;  // nothing buffered yet: before the first read there is not even a buffer
    const void* hit = std::memchr(from, stop, have);
    stopped = hit != nullptr;
    const size_t taken = hit ? static_cast<size_t>(static_cast<const char*>(hit) - from) + 1 : have;
    std::memcpy(out, from, taken);
    in->_IO_read_ptr = from + taken;
    return taken;
#else
    (void)in, (void)out, (void)room, (void)stop;
    return 0;
#endif
}

} // namespace

ChunkEnd read_chunk(FILE* in, char* buf, int maxdatalen, const char* delim, int* n)
{
    const int delim_len = static_cast<int>(std::strlen(delim));
    // Only a byte equal to the delimiter's last one can end a chunk, so the
    // whole comparison runs for those alone.
    const int last = delim_len > 0 ? static_cast<unsigned char>(delim[delim_len - 1]) : -1;
    const auto ends_chunk = [&](int len) {
        return len > delim_len &&
               std::memcmp(buf + len - delim_len, delim, static_cast<size_t>(delim_len)) == 0;
    };
    int len = 0;
    ChunkEnd end = CHUNK_FULL;
    errno = 0;  // a successful read leaves it alone
    for (;;) {
        if (last >= 0) {
            bool at_last = false;
            len += static_cast<int>(take_buffered(in, buf + len, static_cast<size_t>(maxdatalen - len),
                                                  static_cast<unsigned char>(last), at_last));
            if ((at_last && ends_chunk(len)) || len >= maxdatalen)
                break;
        }
        // The buffer is empty: getc refills it, or meets the end or an error.
        const int c = getc_unlocked(in);
        if (c == EOF) {
            end = why_input_stopped(in);
            break;
        }
        buf[len++] = static_cast<char>(c);
        if ((last < 0 || c == last) && ends_chunk(len))
            break;
        if (len >= maxdatalen)
            break;
    }
    *n = len;
    return end;
}
