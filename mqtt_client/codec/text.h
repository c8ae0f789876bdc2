// The rules MQTT sets for its strings, topic names and topic filters.
#pragma once

#include <string_view>

namespace mqtt {

// True when s is well-formed UTF-8 without U+0000 and without surrogates,
// as MQTT requires of every string.
bool valid_utf8(std::string_view s);
// A topic name a client may publish to: 1..65535 bytes, valid UTF-8, no wildcard.
bool valid_topic_name(std::string_view topic);
// A topic filter: 1..65535 bytes, valid UTF-8, # only last and alone in its
// level, + alone in its level.
bool valid_topic_filter(std::string_view filter);

}  // namespace mqtt
