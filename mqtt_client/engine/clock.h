// The one clock of the library: monotonic, so that waits and keep-alive
// are immune to changes of the wall clock.
#pragma once

#include <chrono>

namespace mqtt {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

}  // namespace mqtt
