// mqfeed's own lines on standard output: progress and failures.
#pragma once

// Writes a line as printf would, unless standard output has failed before
// (its reader went away, say): then nothing more is written there, and
// mqfeed goes on publishing.
void progress(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The line for a read of standard input that failed with the error (an errno).
void tell_read_failure(int error);
