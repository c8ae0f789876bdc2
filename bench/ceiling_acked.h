// The broker's own rate at QoS 1 and 2: a publisher that keeps a window of
// pre-encoded messages in flight and a subscriber that checks and
// acknowledges each one, each on its own thread.
#pragma once

#include <string>
#include <vector>

#include "ceiling_wire.h"

namespace ceiling {

struct AckedRun {
    std::string host, port, topic;
    const std::string* input;
    const std::vector<size_t>* lines;  // from line_starts()
    int qos;                           // 1 or 2
    size_t window;                     // 1 to 65535 messages unacknowledged
};

struct AckedFigures {
    double seconds;   // first PUBLISH written to last message checked
    double pub_cpu;   // CPU seconds of each side's thread
    double sub_cpu;
    size_t messages;
    size_t bytes;     // the PUBLISH stream the publisher wrote
};

AckedFigures run_acked(const AckedRun& run);

}  // namespace ceiling
