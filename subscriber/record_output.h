// mqtap's standard output: the records, through a buffer and a write loop
// of its own, so that it knows which write(2) carried which record and
// tells how many messages are written, and what became of it.
#pragma once

#include "mqtt_client.h"

#include <cstdio>

enum OutputState {
    OUTPUT_OK,
    OUTPUT_READER_GONE, // a pipe whose reader has exited: the pipeline wants no more
    OUTPUT_FAILED,      // any other failure, reported on standard error
};

// Before anything is written: a terminal gets every record at once, as a
// user expects there; any other output a batch of records in one write.
void buffer_records();

// Writes the message, just arrived, as one record, plain or in JSON as the
// options say, into the buffer; a full buffer is written out.
OutputState write_record(const char* topic, const ReceivedMessage& message);

// A message handed out that gets no record: it is dealt with once the
// records before it are written.
void skip_record();

// Writes out the records still in the buffer, so that a reader down the
// pipe has them: due before every wait for the network and at the stop.
OutputState flush_records();

// With --sync, the records written out so far are made durable on the
// file's disk before their acks go: one sync for all of them.
OutputState sync_records();

// The sync itself: fdatasync, or a test's stand-in.
extern int (*sync_output)(int fd);

// How many messages, in the order they came, were written out (or skipped
// behind written ones) since the last call: theirs are the acks that may go.
int take_written();

// Whether the reader of standard output has gone, found without writing,
// so that a pipeline whose end has exited stops even when no message comes.
OutputState check_reader();

// Whether standard output holds the records alone (--json, --quiet).
bool records_only();

// Where mqtap's failure lines go: standard error when standard output
// holds the records alone.
FILE* failure_stream();
