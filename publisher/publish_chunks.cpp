/*
 * Publishes standard input chunk by chunk through one reused buffer until the input ends, a read
 * fails or a stop is requested; a failed publish only turns the result false.
 */
#include "input_modes.h"

#include "chunk_reader.h"
#include "progress.h"
#include "publisher_options.h"
#include "stop_signal.h"

#include <cerrno>
#include <cstdlib>

bool publish_chunks(Session& session, const char* topic)
{
    const PublisherOptions& o = publisher_options;
    char* buffer = static_cast<char*>(std::malloc(static_cast<size_t>(o.maxdatalen)));
    if (buffer == nullptr) {
        progress("Failed to allocate a chunk buffer of %d bytes\n", o.maxdatalen);
        std::exit(1);
    }
    bool all_well = true;
    while (!stop_requested) {
        int n = 0;
        const ChunkEnd end = read_chunk(stdin, buffer, o.maxdatalen, o.delimiter, &n);
        const int read_error = errno;  // before the publish sets it anew
        // Bytes that came before an end, an error or an interruption still go out.
        if (n > 0 && !publish_message(session, {topic, buffer, n, o.qos, o.retained}))
            all_well = false;
        if (end == CHUNK_ERROR) {
            tell_read_failure(read_error);
            all_well = false;
            break;
        }
        // After CHUNK_INTERRUPTED the loop goes round and tests stop_requested.
        if (end == CHUNK_EOF)
            break;
    }
    std::free(buffer);
    return all_well;
}
