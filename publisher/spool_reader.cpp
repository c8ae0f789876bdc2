#include "spool_reader.h"

#include "chunk_cutter.h"
#include "json_line.h"
#include "progress.h"
#include "publisher_options.h"
#include "spool.h"
#include "stop_signal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

enum class Read { Bytes, End, Failed };

// One read(2) of standard input into space, at most room bytes; a signal
// that interrupts it reads again unless it asked to stop.
Read read_input(char* space, size_t room, size_t& got, int& error)
{
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, space, room);
        if (n > 0) {
            got = static_cast<size_t>(n);
            return Read::Bytes;
        }
        if (n == 0)
            return Read::End;
        if (errno == EINTR && !stop_requested)
            continue;
        error = errno;
        return errno == EINTR ? Read::End : Read::Failed;
    }
}

QueuedMessage queued(const char* topic, std::string_view payload, int qos, int retained)
{
    return {topic, static_cast<int>(payload.size()), payload.data(), qos, retained};
}

// What one read's messages do besides going into the spool.
void count_in(Session& session, const std::vector<QueuedMessage>& messages)
{
    for (const QueuedMessage& m : messages) {
        if (publisher_options.verbose)
            progress("Publishing data of length %d\n", m.payload_len);
        session.highest_qos = std::max(session.highest_qos, m.qos);
    }
}

// The end of reading: how it ended, and false when it failed.
bool ended_well(Read how, int error)
{
    if (how != Read::Failed)
        return true;
    tell_read_failure(error);
    return false;
}

// The longest line mqtap --json writes: every byte of the largest payload
// and topic escaped as \u00XX, and the other members.
const size_t longest_line = 6 * (size_t{268435455} + 65535) + 1024;

} // namespace

bool spool_chunks(Session& session, const char* topic)
{
    const PublisherOptions& o = publisher_options;
    ChunkCutter cutter(static_cast<size_t>(o.maxdatalen), o.delimiter);
    std::vector<QueuedMessage> messages;
    Read how = Read::End;
    int error = 0;
    bool all_well = true;
    while (!stop_requested) {
        const size_t room = room_to_read(session);
        size_t got = 0;
        char* const into = room > 0 ? cutter.space(room) : nullptr;
        if (room == 0 || (how = read_input(into, room, got, error)) != Read::Bytes)
            break;
        cutter.grow(got);
        messages.clear();
        for (std::string_view chunk; cutter.next(chunk);)
            messages.push_back(queued(topic, chunk, o.qos, o.retained));
        // Without a whole chunk the bytes read continue the unfinished one.
        const std::string_view rest = messages.empty() ? std::string_view(into, got) : cutter.unfinished();
        const QueuedMessage unfinished = queued(topic, rest, o.qos, o.retained);
        count_in(session, messages);
        if (!spool_read(session, messages, rest.empty() ? nullptr : &unfinished)) {
            all_well = false;
            break;
        }
        cutter.compact();
        pace(session, static_cast<int>(messages.size()));
    }
    // At the end, a failure or a stop, the bytes so far are a last chunk.
    const std::string_view last = cutter.unfinished();
    if (!last.empty()) {
        messages.assign(1, queued(topic, last, o.qos, o.retained));
        count_in(session, messages);
        all_well = spool_read(session, messages, nullptr) && all_well;
    }
    return ended_well(how, error) && all_well;
}

bool spool_json_lines(Session& session, const char* topic)
{
    const PublisherOptions& o = publisher_options;
    std::vector<char> block;
    std::string line;
    bool too_long = false;
    long number = 0;
    std::vector<LineMessage> decoded;
    std::vector<QueuedMessage> messages;
    Read how = Read::End;
    int error = 0;
    bool all_well = true;
    // A line read whole: published when QoS 0, else kept for the read's append.
    const auto take_line = [&] {
        ++number;
        LineMessage message = {topic, "", o.qos, o.retained};
        const std::string why = too_long ? "longer than any message in JSON" : decode_json_line(line, message);
        line.clear();
        too_long = false;
        if (!why.empty()) {
            progress("Bad input line %ld: %s\n", number, why.c_str());
            all_well = false;
        } else if (message.qos == 0) {
            all_well = publish_message(session, {message.topic.c_str(), message.payload.data(),
                                                 static_cast<int>(message.payload.size()), 0, message.retained}) &&
                       all_well;
        } else {
            decoded.push_back(std::move(message));
        }
    };
    // The lines kept since the last, in one append.
    const auto spool_decoded = [&] {
        messages.clear();
        for (const LineMessage& m : decoded)
            messages.push_back(queued(m.topic.c_str(), m.payload, m.qos, m.retained));
        decoded.clear();
        count_in(session, messages);
        return messages.empty() || spool_read(session, messages, nullptr);
    };
    while (!stop_requested) {
        const size_t room = room_to_read(session);
        size_t got = 0;
        block.resize(std::max(block.size(), room));
        if (room == 0 || (how = read_input(block.data(), room, got, error)) != Read::Bytes)
            break;
        for (const char *at = block.data(), *end = at + got; at < end;) {
            const char* feed = static_cast<const char*>(std::memchr(at, '\n', static_cast<size_t>(end - at)));
            const char* stop = feed ? feed : end;
            const size_t keep = std::min(static_cast<size_t>(stop - at), longest_line - line.size());
            too_long = too_long || keep < static_cast<size_t>(stop - at);
            line.append(at, keep);
            at = stop;
            if (feed) {
                take_line();
                ++at;
            }
        }
        if (!spool_decoded()) {
            all_well = false;
            break;
        }
        pace(session, static_cast<int>(messages.size()));
    }
    // An unfinished last line is a line.
    if (!line.empty()) {
        take_line();
        all_well = spool_decoded() && all_well;
    }
    return ended_well(how, error) && all_well;
}
