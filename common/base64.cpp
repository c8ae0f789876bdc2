/*
 * Converts between bytes and base64 text through a 24-bit group that holds three bytes or four
 * characters. The encoder fills a short last group with zero bits and writes "=" for the missing
 * bytes; the decoder counts those "=" to know how many bytes to drop.
 */
#include "base64.h"

namespace {

const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The six bits a character stands for; -1 for one outside the alphabet.
int sextet(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

} // namespace

std::string base64_encode(const void* data, size_t size)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::string text;
    // Rounds up to whole groups: 4 bytes give 6 / 3 * 4 = 8 characters.
    text.reserve((size + 2) / 3 * 4);
    for (size_t i = 0; i < size; i += 3) {
        const size_t left = size - i;
        // The single byte "M" (0x4D) gives 0x4D0000, whose first two sextets are 19 and 16:
        // "TQ==".
        const unsigned long group = static_cast<unsigned long>(bytes[i]) << 16 |
                                    (left > 1 ? static_cast<unsigned long>(bytes[i + 1]) << 8 : 0) |
                                    (left > 2 ? bytes[i + 2] : 0);
        text += alphabet[group >> 18 & 63];
        text += alphabet[group >> 12 & 63];
        text += left > 1 ? alphabet[group >> 6 & 63] : '=';
        text += left > 2 ? alphabet[group & 63] : '=';
    }
    return text;
}

// text must not view bytes, which is cleared first. After a failure bytes may hold the groups
// decoded so far.
bool base64_decode(std::string_view text, std::string& bytes)
{
    bytes.clear();
    if (text.size() % 4 != 0)
        return false;
    const size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
    bytes.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        const size_t digits = last ? 4 - padding : 4;
        unsigned long group = 0;
        for (size_t k = 0; k < 4; ++k) {
            // Padding is skipped only at the end of the last group; an "=" elsewhere reaches
            // sextet() and is refused.
            const int bits = k < digits ? sextet(text[i + k]) : 0;
            if (bits < 0)
                return false;
            group = group << 6 | static_cast<unsigned long>(bits);
        }
        bytes += static_cast<char>(group >> 16 & 255);
        if (digits > 2)
            bytes += static_cast<char>(group >> 8 & 255);
        if (digits > 3)
            bytes += static_cast<char>(group & 255);
    }
    return true;
}
