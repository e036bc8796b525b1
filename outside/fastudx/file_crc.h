#pragma once
// The CRC-32 of a file's data, as the peers compare it: zlib's polynomial, start value (0) and
// chaining, so a sum begun here and continued there agrees. zlib's own table method costs about a
// sixth of a fast stream's processor time at each end; the library used here folds with carry-less
// multiplies and gives the same sums about eight times faster.
#include <cstddef>
#include <cstdint>

namespace fastudx {

uint32_t FileCrc(uint32_t crc, const void* data, size_t length);

}  // namespace fastudx
