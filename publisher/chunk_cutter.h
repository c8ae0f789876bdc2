// Cutting chunks out of bytes read into memory, by read_chunk's rules: a
// chunk ends when it holds more bytes than the delimiter and ends with it,
// or holds maxdatalen bytes. mqfeed --spool reads with read(2) into it, so
// that no buffer of stdio holds bytes the spool has not got.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

class ChunkCutter {
public:
    ChunkCutter(size_t maxdatalen, std::string delimiter);

    // Room for n more bytes after those held; grow(got) says how many came.
    char* space(size_t n);
    void grow(size_t got);

    // The next whole chunk of the bytes held, into chunk; false when none
    // is whole yet. Valid until compact.
    bool next(std::string_view& chunk);
    // The bytes held past the chunks taken: the unfinished chunk.
    std::string_view unfinished() const;
    // Lets go of the chunks taken: the unfinished chunk stays.
    void compact();

private:
    const size_t max_;
    const std::string delim_;
    std::vector<char> buf_;
    size_t held_ = 0;
    size_t start_ = 0;    // of the unfinished chunk
    size_t checked_ = 0;  // bytes of it known not to end it
};
