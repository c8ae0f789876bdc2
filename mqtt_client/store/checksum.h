// The log's checksum: CRC-32 with the polynomial of zlib and Ethernet
// (reflected, 0xEDB88320), folded by carry-less multiplication where the
// processor has it.
#pragma once

#include <cstdint>
#include <span>

namespace mqtt::store {

uint32_t crc32(std::span<const uint8_t> bytes);
// For the tests: the same sum by no wider a path than this, so that one
// machine checks the paths a smaller processor takes as well.
enum class CrcPath : uint8_t { Table, Fold128, Fold512 };
uint32_t crc32_within(std::span<const uint8_t> bytes, CrcPath widest);

}  // namespace mqtt::store
