// Whether a topic name falls under a topic filter, as a server decides it:
// the one matcher of the library, for the programs' own choices among the
// messages that arrive.
#pragma once

#include <string_view>

namespace mqtt {

// The filter a "$share/GROUP/FILTER" subscription matches with, or the
// filter itself; empty for a "$share/" filter without a group or a filter.
std::string_view unshared_filter(std::string_view filter);

// True when topic matches filter level by level: "+" takes one level, a
// final "#" the rest (none included, so "a/#" takes "a"); a filter that
// begins with a wildcard takes no topic that begins with "$". Both are
// taken as valid (valid_topic_filter, valid_topic_name) and unshared.
bool topic_matches(std::string_view filter, std::string_view topic);

}  // namespace mqtt
