#include "codec/text.h"

#include <cstddef>
#include <cstdint>

namespace mqtt {

bool valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const uint8_t* end = p + s.size();
    while (p < end) {
        uint8_t b = *p;
        if (b < 0x80) {
            if (b == 0) return false;  // [MQTT-1.5.3-2]
            ++p;
            continue;
        }
        size_t len;
        uint32_t cp;
        if ((b & 0xE0) == 0xC0) { len = 2; cp = b & 0x1F; }
        else if ((b & 0xF0) == 0xE0) { len = 3; cp = b & 0x0F; }
        else if ((b & 0xF8) == 0xF0) { len = 4; cp = b & 0x07; }
        else return false;
        if (size_t(end - p) < len) return false;
        for (size_t i = 1; i < len; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = cp << 6 | (p[i] & 0x3F);
        }
        static constexpr uint32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < min_for_len[len] || cp > 0x10FFFF) return false;  // overlong or out of range
        if (cp >= 0xD800 && cp <= 0xDFFF) return false;             // [MQTT-1.5.3-1]
        p += len;
    }
    return true;
}

bool valid_topic_name(std::string_view topic) {
    // Two scans for one character each, not one for either of two: this
    // runs on every message that arrives, and find_first_of takes a
    // search of the set for each byte.
    return !topic.empty() && topic.size() <= 65535 && topic.find('+') == topic.npos &&
           topic.find('#') == topic.npos && valid_utf8(topic);
}

bool valid_topic_filter(std::string_view filter) {
    if (filter.empty() || filter.size() > 65535 || !valid_utf8(filter)) return false;
    size_t level_start = 0;
    for (size_t i = 0; i <= filter.size(); ++i) {
        if (i < filter.size() && filter[i] != '/') continue;
        std::string_view level = filter.substr(level_start, i - level_start);
        bool has_wild = level.find_first_of("+#") != level.npos;
        if (has_wild && level.size() != 1) return false;
        if (level == "#" && i != filter.size()) return false;
        level_start = i + 1;
    }
    return true;
}

}  // namespace mqtt
