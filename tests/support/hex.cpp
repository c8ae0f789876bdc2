/*
 * Writes each byte as two hex digits, high half first, so 0xaf becomes "af" and no data gives an
 * empty string.
 */
#include "hex.h"

namespace test_support {

std::string hex(std::span<const uint8_t> data) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : data) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

std::string hex(const std::string& data) {
    return hex(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

}  // namespace test_support
