// mqtap's standard output: the records, and what became of it.
#pragma once

#include "mqtt_client.h"

#include <cstdio>

enum OutputState {
    OUTPUT_OK,
    OUTPUT_READER_GONE, // a pipe whose reader has exited: the pipeline wants no more
    OUTPUT_FAILED,      // any other failure, reported on standard error
};

// Writes the message, just arrived, as one record, plain or in JSON as the
// options say, and flushes it.
OutputState write_record(const char* topic, const ReceivedMessage& message);

// Whether the reader of standard output has gone, found without writing,
// so that a pipeline whose end has exited stops even when no message comes.
OutputState check_reader();

// Where mqtap's failure lines go: with --json standard error, so that
// standard output holds the records alone.
FILE* failure_stream();
