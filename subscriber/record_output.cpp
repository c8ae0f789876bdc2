#include "record_output.h"

#include "json_record.h"
#include "subscriber_options.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

namespace {

// [topic TAB] payload [delimiter], every payload byte included.
void write_plain(const char* topic, const ReceivedMessage& message)
{
    const SubscriberOptions& o = subscriber_options;
    if (o.showtopics && topic != nullptr)
        std::printf("%s\t", topic);
    if (message.payload_len > 0 && message.payload != nullptr)
        std::fwrite(message.payload, 1, static_cast<size_t>(message.payload_len), stdout);
    if (!o.nodelimiter)
        std::fputs(o.delimiter, stdout);
}

// What the writes since errno was cleared came to.
OutputState output_state()
{
    if (!std::ferror(stdout))
        return OUTPUT_OK;
    if (errno == EPIPE)
        return OUTPUT_READER_GONE;
    std::fprintf(stderr, "Failed to write to standard output: %s\n", std::strerror(errno));
    return OUTPUT_FAILED;
}

} // namespace

void buffer_records()
{
    // Room for the records of one read of the socket, so that they go in one write.
    static char buffer[64 * 1024];
    // A terminal keeps the line buffering a user expects there.
    std::setvbuf(stdout, buffer, isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, sizeof buffer);
}

OutputState write_record(const char* topic, const ReceivedMessage& message)
{
    errno = 0;
    if (subscriber_options.json) {
        const std::string line = json_record(topic, message, std::chrono::system_clock::now());
        std::fwrite(line.data(), 1, line.size(), stdout);
    } else {
        write_plain(topic, message);
    }
    return output_state();
}

OutputState flush_records()
{
    errno = 0;
    std::fflush(stdout);
    return output_state();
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
