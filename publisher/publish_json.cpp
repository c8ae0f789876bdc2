#include "input_modes.h"

#include "chunk_reader.h"
#include "json_line.h"
#include "progress.h"
#include "publisher_options.h"
#include "stop_signal.h"

#include <cerrno>
#include <string>

namespace {

// The longest line mqtap --json writes: every byte of the largest payload
// and topic escaped as \u00XX, and the other members.
const size_t longest_line = 6 * (size_t{268435455} + 65535) + 1024;

// Reads one line, without its line feed, keeping no more than longest_line
// bytes of it: CHUNK_FULL when a line feed ended it, else why the input
// stopped first (line then holds what came of an unfinished last line).
ChunkEnd read_line(FILE* in, std::string& line, bool& too_long)
{
    line.clear();
    too_long = false;
    for (;;) {
        const int c = getc_unlocked(in);
        if (c == EOF)
            return why_input_stopped(in);
        if (c == '\n')
            return CHUNK_FULL;
        if (line.size() < longest_line)
            line.push_back(static_cast<char>(c));
        else
            too_long = true;
    }
}

} // namespace

bool publish_json_lines(Session& session, const char* topic)
{
    const PublisherOptions& o = publisher_options;
    bool all_well = true;
    std::string line;
    for (long number = 1; !stop_requested; ++number) {
        bool too_long = false;
        const ChunkEnd end = read_line(stdin, line, too_long);
        const int read_error = errno;  // before the publish sets it anew
        if (end == CHUNK_FULL || !line.empty()) {
            LineMessage message = {topic, "", o.qos, o.retained};
            const std::string why = too_long ? "longer than any message in JSON" : decode_json_line(line, message);
            if (!why.empty()) {
                progress("Bad input line %ld: %s\n", number, why.c_str());
                all_well = false;
            } else if (!publish_message(session, {message.topic.c_str(), message.payload.data(),
                                                  static_cast<int>(message.payload.size()), message.qos,
                                                  message.retained})) {
                all_well = false;
            }
        }
        if (end == CHUNK_ERROR) {
            tell_read_failure(read_error);
            return false;
        }
        if (end != CHUNK_FULL)
            break;
    }
    return all_well;
}
