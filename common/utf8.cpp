/*
 * Decodes each sequence to its code point and rejects it by its lead byte, its continuation bytes
 * or its value.
 */
#include "utf8.h"

#include <cstdint>

bool is_utf8(const void* data, size_t size)
{
    const auto* s = static_cast<const unsigned char*>(data);
    size_t i = 0;
    while (i < size) {
        const unsigned char lead = s[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        size_t length;
        uint32_t code;
        if (lead >= 0xc2 && lead <= 0xdf) {
            length = 2;
            code = lead & 0x1fu;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            length = 3;
            code = lead & 0x0fu;
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            length = 4;
            code = lead & 0x07u;
        } else {
            return false; // a continuation byte, an overlong two-byte lead, or past U+10FFFF
        }
        // i is below size here, so the subtraction cannot wrap, and the reads of s[i + k] stay
        // inside the data.
        if (size - i < length)
            return false;
        for (size_t k = 1; k < length; ++k) {
            if ((s[i + k] & 0xc0) != 0x80)
                return false;
            code = code << 6 | (s[i + k] & 0x3fu);
        }
        // The lead byte alone cannot show these: E0 80 80 decodes to 0, an overlong form, and ED
        // A0 80 to the surrogate U+D800.
        if (length == 3 && (code < 0x800 || (code >= 0xd800 && code <= 0xdfff)))
            return false;
        // Likewise F0 80 80 80 decodes to 0 and F4 90 80 80 to 0x110000.
        if (length == 4 && (code < 0x10000 || code > 0x10ffff))
            return false;
        i += length;
    }
    return true;
}
