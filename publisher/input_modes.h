// The ways mqfeed cuts its standard input into messages. Each publishes
// until the input ends or a stop is asked for, and returns false when
// something read was not published or the input failed.
#pragma once

#include "publishing.h"

// Chunks ended by the delimiter or by --maxdatalen, to the topic.
bool publish_chunks(Session& session, const char* topic);

// All of the input as one message to the topic (--whole).
bool publish_whole(Session& session, const char* topic);

// Each line a message in JSON, as mqtap --json writes them; the topic, QoS
// and retained flag of the command line stand in for those a line lacks.
bool publish_json_lines(Session& session, const char* topic);
