#include "input_modes.h"

#include "chunk_reader.h"
#include "progress.h"
#include "publisher_options.h"
#include "stop_signal.h"

#include <algorithm>
#include <string>

namespace {

// Reads in to its end into data, but no further than one byte past limit:
// CHUNK_FULL then says the input is larger.
ChunkEnd read_whole(FILE* in, size_t limit, std::string& data)
{
    char block[65536];
    for (;;) {
        const size_t got = std::fread(block, 1, sizeof block, in);
        data.append(block, std::min(got, limit + 1 - data.size()));
        if (data.size() > limit)
            return CHUNK_FULL;
        if (got < sizeof block) {
            const ChunkEnd end = why_input_stopped(in);
            if (end != CHUNK_INTERRUPTED || stop_requested)
                return end;
        }
    }
}

} // namespace

bool publish_whole(Session& session, const char* topic)
{
    const PublisherOptions& o = publisher_options;
    const long limit = MQTTClient_maxPayload(topic, o.qos);
    std::string input;
    switch (read_whole(stdin, static_cast<size_t>(limit), input)) {
    case CHUNK_EOF:
        return publish_message(session, {topic, input.data(), static_cast<int>(input.size()), o.qos, o.retained});
    case CHUNK_FULL:
        progress("Input larger than the %ld bytes one message can carry: nothing published\n", limit);
        return false;
    case CHUNK_INTERRUPTED:
        // Part of the input is not what was asked for.
        progress("Stopped before the end of input: nothing published\n");
        return false;
    case CHUNK_ERROR:
        break;
    }
    progress("Failed to read standard input: nothing published\n");
    return false;
}
