// Test input held in a heap block of exactly its size, so that AddressSanitizer
// reports a read even one byte past the end (no spare capacity, no terminator).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

class ExactBuffer {
public:
    explicit ExactBuffer(std::span<const uint8_t> bytes)
        : data_(new uint8_t[bytes.size()]), size_(bytes.size()) {
        if (size_) std::memcpy(data_.get(), bytes.data(), size_);
    }
    explicit ExactBuffer(std::string_view text)
        : ExactBuffer(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())) {}

    std::span<const uint8_t> bytes() const { return {data_.get(), size_}; }
    std::string_view text() const { return {reinterpret_cast<const char*>(data_.get()), size_}; }

private:
    std::unique_ptr<uint8_t[]> data_;
    size_t size_;
};

using Bytes = std::vector<uint8_t>;

// Bytes from text, for readable topics and payloads in the tables.
inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
