// mqfeed --spool's reading: read(2) straight from standard input, and what
// each read brought into the spool in one append, the messages cut from
// it and the unfinished chunk after them. A kill can then lose only the
// bytes of the read under way; nothing sits in a buffer of ours meanwhile.
// The chunking is the one of the other input modes.
#pragma once

#include "publishing.h"

// Chunks ended by the delimiter or by --maxdatalen, to the topic.
bool spool_chunks(Session& session, const char* topic);

// Each line a message in JSON; QoS 0 lines are published as they come,
// not spooled. A line not yet ended is not a message, and not spooled.
bool spool_json_lines(Session& session, const char* topic);
