// Bounds-checked reading and appending of the MQTT wire primitives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace mqtt {

// Reads from a byte range; every read checks the bounds first and a failed
// read leaves the cursor unusable (ok() false) instead of reading past the end.
class Cursor {
public:
    Cursor(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}

    bool ok() const { return ok_; }
    size_t left() const { return ok_ ? size_t(end_ - p_) : 0; }
    const uint8_t* here() const { return p_; }

    uint8_t u8() {
        if (!need(1)) return 0;
        return *p_++;
    }
    uint16_t u16() {
        if (!need(2)) return 0;
        uint16_t v = uint16_t(p_[0] << 8 | p_[1]);
        p_ += 2;
        return v;
    }
    uint32_t u32() {
        if (!need(4)) return 0;
        uint32_t v = uint32_t(p_[0]) << 24 | uint32_t(p_[1]) << 16 | uint32_t(p_[2]) << 8 | p_[3];
        p_ += 4;
        return v;
    }
    // A variable byte integer: at most four bytes, and no trailing byte that
    // adds nothing (the shortest form only).
    uint32_t varint() {
        uint32_t v = 0;
        for (int shift = 0; shift < 28; shift += 7) {
            uint8_t b = u8();
            v |= uint32_t(b & 0x7F) << shift;
            if (!(b & 0x80)) {
                if (b == 0 && shift > 0) ok_ = false;
                return ok_ ? v : 0;
            }
        }
        ok_ = false;  // a fifth byte
        return 0;
    }
    // A length-prefixed string; its bytes stay in the underlying buffer.
    std::string_view str() {
        uint16_t n = u16();
        if (!need(n)) return {};
        std::string_view s(reinterpret_cast<const char*>(p_), n);
        p_ += n;
        return s;
    }
    void skip(size_t n) {
        if (need(n)) p_ += n;
    }

private:
    bool need(size_t n) {
        if (!ok_ || size_t(end_ - p_) < n) {
            ok_ = false;
            return false;
        }
        return true;
    }
    const uint8_t* p_;
    const uint8_t* end_;
    bool ok_ = true;
};

inline void put_u8(std::vector<uint8_t>& out, uint8_t v) { out.push_back(v); }
inline void put_u16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}
inline void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    put_u16(out, uint16_t(v >> 16));
    put_u16(out, uint16_t(v));
}
inline void put_str(std::vector<uint8_t>& out, std::string_view s) {
    put_u16(out, uint16_t(s.size()));
    out.insert(out.end(), s.begin(), s.end());
}

inline size_t varint_size(uint32_t v) {
    return v < 128 ? 1 : v < 16384 ? 2 : v < 2097152 ? 3 : 4;
}
// Appends a variable byte integer (a remaining length, a property length):
// at most four bytes, so a value beyond 268435455 is the caller's to refuse.
inline void put_varint(std::vector<uint8_t>& out, uint32_t v) {
    for (int n = 1;; ++n) {
        uint8_t b = v % 128;
        v /= 128;
        if (!v || n == 4) {
            out.push_back(b);
            return;
        }
        out.push_back(b | 0x80);
    }
}

}  // namespace mqtt
