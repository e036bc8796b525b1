// The file sum must stay zlib's CRC-32 to the bit: an older peer, and a resumed file's prefix summed
// on the other side, compare against it.
#include "outside/fastudx/file_crc.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

namespace {

TEST(FileCrc, EqualsZlibForEveryLengthAlignmentAndChain) {
  std::mt19937 rng(7);
  std::vector<unsigned char> data(300000);
  for (auto& b : data) b = static_cast<unsigned char>(rng());
  // Short tails, lengths around the folding blocks' sizes, and long runs; from odd addresses too.
  const size_t lengths[] = {0, 1, 3, 15, 16, 17, 63, 64, 65, 255, 256, 1023, 4096, 65537, 299000};
  for (size_t length : lengths) {
    for (size_t offset : {0, 1, 7}) {
      const unsigned char* p = data.data() + offset;
      const auto whole = static_cast<uint32_t>(crc32(0, p, static_cast<uInt>(length)));
      EXPECT_EQ(fastudx::FileCrc(0, p, length), whole) << length << " at +" << offset;
      // Summed in two pieces, as a stream sums its frames one after another.
      size_t cut = length / 3;
      EXPECT_EQ(fastudx::FileCrc(fastudx::FileCrc(0, p, cut), p + cut, length - cut), whole) << length;
    }
  }
}

}  // namespace
