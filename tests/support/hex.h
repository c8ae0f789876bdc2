// Lower-case hex of every byte, for readable expectations and failure
// messages about bytes on the wire.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace test_support {

std::string hex(std::span<const uint8_t> data);
std::string hex(const std::string& data);

}  // namespace test_support
