// Cutting mqfeed's input into chunks: at the delimiter or at the length limit.
#pragma once

#include <cstdio>

enum ChunkEnd {
    CHUNK_FULL,        // ended by the delimiter or by the length limit
    CHUNK_EOF,         // the input ended; the bytes read so far, if any, are a last chunk
    CHUNK_INTERRUPTED, // a signal interrupted a waiting read; the bytes so far are a chunk
    CHUNK_ERROR,       // the read failed otherwise; the bytes so far are a last chunk
};

// Reads bytes from in into buf until the chunk holds more bytes than delim
// and ends with it, or holds maxdatalen (at least 1) bytes. A delimiter at
// the very start of a chunk therefore does not end it. *n is the chunk's
// length, delimiter included.
ChunkEnd read_chunk(FILE* in, char* buf, int maxdatalen, const char* delim, int* n);

// Gives stdin a buffer of 64 KiB before its first read: a read of a pipe
// or a file then takes up to that much at once instead of 4 KiB, and still
// returns at once with what has come.
void buffer_input();

// After a read of in met the end or a failure: which of the last three it
// was. An interruption or a failure is cleared, so that reading can go on.
ChunkEnd why_input_stopped(FILE* in);
