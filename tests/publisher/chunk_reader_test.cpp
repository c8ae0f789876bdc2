/*
 * Checks that input is cut into chunks at a delimiter or at a length limit, by read_chunk from a
 * stdio stream and by ChunkCutter from memory. One table of cases goes through both: read_all
 * drives the stream, cut_all feeds the cutter in pieces, and both return a Chunks record that can
 * be compared directly. Two tests on generated input go further, one holding the cutter against
 * the stream reader, the other holding the stream reader against a plain model. The last tests
 * cover reads ended by a signal or an error.
 */
#include "chunk_cutter.h"
#include "chunk_reader.h"
#include "mqtt_double.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <random>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct Chunks {
    std::vector<std::string> full; // chunks ended by the delimiter or the limit
    // Empty when the input ended exactly where a chunk did.
    std::string last;              // what the read that met the end held
    ChunkEnd end;
};

// Reads chunks until one ends otherwise than full; chunks are escaped so
// that failures print readably.
Chunks read_all(FILE* in, int maxdatalen, const char* delim)
{
    // Exactly the limit, with no room for a terminator: the chunk is raw bytes and its length
    // comes from n alone.
    std::vector<char> buf(static_cast<size_t>(maxdatalen));
    Chunks result;
    for (;;) {
        // If read_chunk left n unset, the -1 would turn into a huge size and building the string
        // would throw.
        int n = -1;
        const ChunkEnd end = read_chunk(in, buf.data(), maxdatalen, delim, &n);
        const std::string chunk = mqtt_double::escape(std::string(buf.data(), static_cast<size_t>(n)));
        if (end != CHUNK_FULL) {
            result.last = chunk;
            result.end = end;
            return result;
        }
        result.full.push_back(chunk);
    }
}

// The expected chunks are in the form mqtt_double::escape gives, so a line feed is written as a
// backslash and an n.
struct ChunkCase {
    const char* name;
    std::string input;
    const char* delim;
    int maxdatalen;
    std::vector<std::string> full; // escaped
    std::string last;              // escaped
};

// GoogleTest finds this by argument type and prints the name instead of the raw bytes of the case.
void PrintTo(const ChunkCase& c, std::ostream* os)
{
    *os << c.name;
}

class ChunkReader : public testing::TestWithParam<ChunkCase> {};

TEST_P(ChunkReader, CutsInputIntoChunks)
{
    const ChunkCase& c = GetParam();
    std::string bytes = c.input;
    // fmemopen refuses an empty buffer; one spare byte outside the size is enough.
    bytes.push_back('\0');
    // The size leaves out the spare byte, so it is not read as data.
    FILE* in = fmemopen(bytes.data(), c.input.size(), "r");
    ASSERT_NE(in, nullptr);
    const Chunks got = read_all(in, c.maxdatalen, c.delim);
    std::fclose(in);
    EXPECT_EQ(got.full, c.full);
    EXPECT_EQ(got.last, c.last);
    EXPECT_EQ(got.end, CHUNK_EOF);
}

// The same chunks out of memory, the input read in pieces of a size: the
// cutting of mqfeed --spool.
Chunks cut_all(const std::string& input, size_t piece, int maxdatalen, const char* delim)
{
    // One cutter serves all pieces, so a chunk or delimiter begun in one piece can be finished by
    // the next.
    ChunkCutter cutter(static_cast<size_t>(maxdatalen), delim);
    Chunks result;
    for (size_t at = 0; at < input.size(); at += piece) {
        // The last piece may be short: 5 bytes in pieces of 3 are read as 3 and 2.
        const size_t n = std::min(piece, input.size() - at);
        // The bytes are copied into the space before grow() counts them as input.
        input.copy(cutter.space(n), n, at);
        cutter.grow(n);
        // Each piece can finish several chunks or none. A chunk is only a view, so it is copied
        // before the cutter is changed again.
        for (std::string_view chunk; cutter.next(chunk);)
            result.full.push_back(mqtt_double::escape(std::string(chunk)));
        cutter.compact();
    }
    result.last = mqtt_double::escape(std::string(cutter.unfinished()));
    // Memory has no end to report, so it is set by hand to fill the same record as read_all.
    result.end = CHUNK_EOF;
    return result;
}

TEST_P(ChunkReader, CutsTheSameOutOfMemoryInReadsOfAnySize)
{
    const ChunkCase& c = GetParam();
    // Pieces of 1 split every delimiter longer than a byte; the size plus 1 takes the whole input
    // at once.
    for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{64}, c.input.size() + 1}) {
        const Chunks got = cut_all(c.input, piece, c.maxdatalen, c.delim);
        EXPECT_EQ(got.full, c.full) << "reads of " << piece;
        EXPECT_EQ(got.last, c.last) << "reads of " << piece;
    }
}

// Any bytes, delimiters that overlap themselves or span two reads: cut in
// memory as read_chunk cuts them from a stream.
TEST(ChunkCutter, CutsAsTheStreamReaderDoesWhateverTheInput)
{
    // The seed differs from run to run; the trace prints it with a failure so that the same inputs
    // can be made again.
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const char* const delims[] = {"\n", "ab", "aab", "aa", ""};
    for (int round = 0; round < 400; ++round) {
        std::string input(random() % 300, 'x');
        for (char& ch : input)
            ch = "ab\nx"[random() % 4];
        const char* delim = delims[random() % 5];
        // From 1 to 40, so the limit can be shorter than the delimiter.
        const int maxdatalen = 1 + static_cast<int>(random() % 40);
        std::string bytes = input + '\0';
        FILE* in = fmemopen(bytes.data(), input.size(), "r");
        ASSERT_NE(in, nullptr);
        const Chunks want = read_all(in, maxdatalen, delim);
        std::fclose(in);
        const Chunks got = cut_all(input, 1 + random() % 50, maxdatalen, delim);
        ASSERT_EQ(got.full, want.full) << mqtt_double::escape(input) << " delim " << delim << " max " << maxdatalen;
        ASSERT_EQ(got.last, want.last);
    }
}

const std::string x99(99, 'x');
const std::string x100(100, 'x');
const std::string x250(250, 'x');

// A delimiter ends a chunk only if a byte stands before it, so "\n\n" is one chunk. An empty
// delimiter ends a chunk after each byte. The limit cuts regardless: 250 x's and a line feed at
// 100 give 100, 100 and 51 bytes. After a cut the rest starts afresh: "abcd\r\n" at 5 leaves the
// line feed to open the next chunk, where it no longer completes a delimiter. Inputs with zero
// bytes give their length, or the string would stop at the first one.
const ChunkCase chunk_cases[] = {
    {"Line", "abc\n", "\n", 100, {"abc\\n"}, ""},
    {"LeadingEmptyLine", "\nabc\n", "\n", 100, {"\\nabc\\n"}, ""},
    {"TwoLineFeeds", "\n\n", "\n", 100, {"\\n\\n"}, ""},
    {"LongLineCut", x250 + "\n", "\n", 100, {x100, x100, std::string(50, 'x') + "\\n"}, ""},
    {"Line99", x99 + "\n", "\n", 100, {x99 + "\\n"}, ""},
    {"Line100", x100 + "\nab\n", "\n", 100, {x100, "\\nab\\n"}, ""},
    {"TwoByteDelimiterCut", "abcd\r\nef\r\n", "\r\n", 5, {"abcd\\x0d", "\\nef\\x0d\\n"}, ""},
    {"EmptyDelimiter", "ab\n", "", 100, {"a", "b", "\\n"}, ""},
    {"Maxdatalen1", "ab\n", "\n", 1, {"a", "b", "\\n"}, ""},
    {"EndMidChunk", "a\nb", "\n", 100, {"a\\n"}, "b"},
    {"EmptyInput", "", "\n", 100, {}, ""},
    {"ZeroBytesAreData", std::string("a\0b\n\0", 5), "\n", 100, {"a\\x00b\\n"}, "\\x00"},
    {"ZeroByteDelimiterNeverMatches", std::string("a\0b", 3), "", 2, {"a", "\\x00", "b"}, ""},
    {"DelimiterLongerThanLimit", "abcabc", "abc", 2, {"ab", "ca", "bc"}, ""},
};

INSTANTIATE_TEST_SUITE_P(Table, ChunkReader, testing::ValuesIn(chunk_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The rules on a plain string, one byte at a time, as the reader must
// apply them however the stream buffers its input.
std::vector<std::string> reference_chunks(const std::string& input, int maxdatalen, const std::string& delim)
{
    std::vector<std::string> chunks;
    std::string chunk;
    const size_t limit = static_cast<size_t>(maxdatalen);
    for (char c : input) {
        chunk.push_back(c);
        // Longer, not as long: with "\n" a lone line feed has size 1 and goes on, while "\na\n"
        // ends. With an empty delimiter one byte is enough.
        const bool delimited = chunk.size() > delim.size() &&
                               chunk.compare(chunk.size() - delim.size(), delim.size(), delim) == 0;
        if (delimited || chunk.size() >= limit) {
            chunks.push_back(chunk);
            chunk.clear();
        }
    }
    chunks.push_back(chunk); // what the end of input met, possibly empty
    return chunks;
}

// Random inputs rich in delimiter bytes, through stream buffers small
// enough that chunks, delimiters and buffer refills cut across each other.
TEST(ChunkReaderModel, MatchesByteByByteRulesAcrossBufferBoundaries)
{
    const char alphabet[] = {'a', '\n', '\r', '\0'};
    const std::string delims[] = {"\n", "\r\n", "", "a\n", "\n\n", "aa"};
    const int limits[] = {1, 2, 3, 5, 8, 100};
    const size_t buffer_sizes[] = {1, 3, 7, 4096};
    // A fixed seed gives the same inputs in every run.
    unsigned seed = 12345;
    // The result is taken from the higher bits because the low bits of such a generator repeat
    // after few steps.
    const auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
    for (int round = 0; round < 40; ++round) {
        std::string input(static_cast<size_t>(next() % 300), '\0');
        for (char& c : input)
            c = alphabet[next() % 4];
        for (const std::string& delim : delims) {
            for (int maxdatalen : limits) {
                for (size_t buffer_size : buffer_sizes) {
                    std::string bytes = input + '\0';
                    FILE* in = fmemopen(bytes.data(), input.size(), "r");
                    ASSERT_NE(in, nullptr);
                    std::vector<char> stdio_buffer(buffer_size);
                    // This must come before the first read, and the buffer must outlive the
                    // stream, which is closed before the vector goes.
                    setvbuf(in, stdio_buffer.data(), _IOFBF, buffer_size);
                    std::vector<std::string> got;
                    std::vector<char> buf(static_cast<size_t>(maxdatalen));
                    ChunkEnd end = CHUNK_FULL;
                    while (end == CHUNK_FULL) {
                        int n = -1;
                        end = read_chunk(in, buf.data(), maxdatalen, delim.c_str(), &n);
                        got.emplace_back(buf.data(), static_cast<size_t>(n));
                    }
                    std::fclose(in);
                    ASSERT_EQ(end, CHUNK_EOF);
                    // The last read is kept even when empty, as the model keeps its leftover.
                    ASSERT_EQ(got, reference_chunks(input, maxdatalen, delim))
                        << "input " << mqtt_double::escape(input) << " delimiter " << mqtt_double::escape(delim)
                        << " maxdatalen " << maxdatalen << " buffer " << buffer_size;
                }
            }
        }
    }
}

// A handler is needed even if it does nothing: an ignored signal would not interrupt the read, and
// the default action would end the process.
void ignore_signal(int) {}

// A signal during a waiting read hands back what was read so far, and the
// stream stays usable for the next chunk.
TEST(ChunkReaderEnds, InterruptedReadReturnsBytesSoFar)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // No delimiter and fewer than 10 bytes, while the write end stays open: the reader has to wait
    // for more.
    ASSERT_EQ(write(fds[1], "ab", 2), 2);
    FILE* in = fdopen(fds[0], "r");

    struct sigaction action = {};
    action.sa_handler = ignore_signal; // no SA_RESTART
    sigaction(SIGALRM, &action, nullptr);
    itimerval timer = {};
    // Fires once, after 50 ms, as no interval is set.
    timer.it_value.tv_usec = 50000;
    setitimer(ITIMER_REAL, &timer, nullptr);

    char buf[10];
    int n = -1;
    EXPECT_EQ(read_chunk(in, buf, 10, "\n", &n), CHUNK_INTERRUPTED);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "ab");

    ASSERT_EQ(write(fds[1], "c\n", 2), 2);
    // Only "c\n" comes now; the "ab" already handed over is not repeated.
    EXPECT_EQ(read_chunk(in, buf, 10, "\n", &n), CHUNK_FULL);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "c\n");

    signal(SIGALRM, SIG_DFL);
    std::fclose(in);
    close(fds[1]);
}

TEST(ChunkReaderEnds, FailedReadIsAnError)
{
    FILE* in = fdopen(open("/", O_RDONLY), "r"); // reading a directory fails
    ASSERT_NE(in, nullptr);
    char buf[10];
    // Starts at -1 so that the 0 expected below must have been written by read_chunk.
    int n = -1;
    EXPECT_EQ(read_chunk(in, buf, 10, "\n", &n), CHUNK_ERROR);
    EXPECT_EQ(n, 0);
    std::fclose(in);
}

} // namespace
