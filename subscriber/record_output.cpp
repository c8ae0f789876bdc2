#include "record_output.h"

#include "json_record.h"
#include "subscriber_options.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

namespace {

// Room for the records of one read of the socket, so that they go in one write.
char buffer[64 * 1024];
size_t used = 0;
int in_buffer = 0;      // messages whose records (or skips) the buffer holds
int written = 0;        // messages written out, not yet taken
bool per_record = false; // a terminal: each record goes at once

OutputState failed(int error)
{
    if (error == EPIPE)
        return OUTPUT_READER_GONE;
    std::fprintf(stderr, "Failed to write to standard output: %s\n", std::strerror(error));
    return OUTPUT_FAILED;
}

// Every byte, or the failure: a write cut short by a signal or a full
// non-blocking output goes on where it stopped.
OutputState write_all(const char* bytes, size_t size)
{
    // What stdio holds (the "topic is" line) goes first.
    std::fflush(stdout);
    while (size > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, bytes, size);
        if (n >= 0) {
            bytes += n;
            size -= static_cast<size_t>(n);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            pollfd out = {STDOUT_FILENO, POLLOUT, 0};
            ::poll(&out, 1, -1);
        } else if (errno != EINTR) {
            return failed(errno);
        }
    }
    return OUTPUT_OK;
}

// Writes out the buffer; the messages it held are written once it is.
OutputState write_buffer()
{
    const OutputState state = write_all(buffer, used);
    used = 0;
    if (state == OUTPUT_OK)
        written += in_buffer;
    in_buffer = 0;
    return state;
}

// One record from its parts: into the buffer, or past it when it is larger.
OutputState put_record(std::initializer_list<std::string_view> parts)
{
    size_t size = 0;
    for (std::string_view part : parts)
        size += part.size();
    if (used + size > sizeof buffer)
        if (const OutputState state = write_buffer(); state != OUTPUT_OK)
            return state;
    if (size > sizeof buffer) {
        for (std::string_view part : parts)
            if (const OutputState state = write_all(part.data(), part.size()); state != OUTPUT_OK)
                return state;
        ++written;
        return OUTPUT_OK;
    }
    for (std::string_view part : parts) {
        if (!part.empty())
            std::memcpy(buffer + used, part.data(), part.size());
        used += part.size();
    }
    ++in_buffer;
    return per_record ? write_buffer() : OUTPUT_OK;
}

} // namespace

void buffer_records()
{
    per_record = isatty(STDOUT_FILENO) != 0;
}

OutputState write_record(const char* topic, const ReceivedMessage& message)
{
    const SubscriberOptions& o = subscriber_options;
    if (o.json)
        return put_record({json_record(topic, message, std::chrono::system_clock::now())});
    // [topic TAB] payload [delimiter], every payload byte included.
    const bool with_topic = o.showtopics && topic != nullptr;
    std::string_view payload;
    if (message.payload_len > 0 && message.payload != nullptr)
        payload = {static_cast<const char*>(message.payload), static_cast<size_t>(message.payload_len)};
    return put_record({with_topic ? topic : "", with_topic ? "\t" : "", payload, o.nodelimiter ? "" : o.delimiter});
}

void skip_record()
{
    if (used == 0)
        ++written;
    else
        ++in_buffer;
}

OutputState flush_records()
{
    if (used == 0) {
        written += in_buffer;
        in_buffer = 0;
        std::fflush(stdout);
        return OUTPUT_OK;
    }
    return write_buffer();
}

int (*sync_output)(int fd) = ::fdatasync;

OutputState sync_records()
{
    if (!subscriber_options.sync || written == 0)
        return OUTPUT_OK;
    while (sync_output(STDOUT_FILENO) != 0)
        if (errno != EINTR)
            return failed(errno);
    return OUTPUT_OK;
}

int take_written()
{
    const int taken = written;
    written = 0;
    return taken;
}

OutputState check_reader()
{
    pollfd out = {STDOUT_FILENO, 0, 0};
    if (poll(&out, 1, 0) == 1 && (out.revents & (POLLERR | POLLHUP)) != 0)
        return OUTPUT_READER_GONE;
    return OUTPUT_OK;
}

bool records_only()
{
    return subscriber_options.json || subscriber_options.quiet;
}

FILE* failure_stream()
{
    return records_only() ? stderr : stdout;
}
