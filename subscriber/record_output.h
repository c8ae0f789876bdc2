// mqtap's standard output: the records, and what became of it.
#pragma once

#include "mqtt_client.h"

#include <cstdio>

enum OutputState {
    OUTPUT_OK,
    OUTPUT_READER_GONE, // a pipe whose reader has exited: the pipeline wants no more
    OUTPUT_FAILED,      // any other failure, reported on standard error
};

// Gives standard output a buffer that holds a batch of records. Before
// anything is written there.
void buffer_records();

// Writes the message, just arrived, as one record, plain or in JSON as the
// options say, into standard output's buffer; a full buffer is written out.
OutputState write_record(const char* topic, const ReceivedMessage& message);

// Writes out the records still in the buffer, so that a reader down the
// pipe has them: due before every wait for the network and at the stop.
OutputState flush_records();

// Whether the reader of standard output has gone, found without writing,
// so that a pipeline whose end has exited stops even when no message comes.
OutputState check_reader();

// Whether standard output holds the records alone (--json, --quiet).
bool records_only();

// Where mqtap's failure lines go: standard error when standard output
// holds the records alone.
FILE* failure_stream();
