/*
 * Walks a container block by block into a writer, makes block orders that are not ascending, and
 * builds a sparse raw disk from a seed. The order functions return plain block indexes, each from
 * 0 to count - 1 once, so a caller can feed them to a writer one by one. Nothing here keeps state
 * between calls.
 */
#include "tests/support/containertest.h"

#include <sys/resource.h>

#include <numeric>

#include "engine/core/buffer.h"

namespace pelmor::test {

void CopyNonZeroBlocks(const TContainer& source, TContainerWriter& writer) {
  std::vector<uint8_t> buffer(static_cast<size_t>(writer.BlockSize()));
  for (int64_t b = 0; b < writer.BlockCount(); ++b) {
    const int64_t start = b * writer.BlockSize();
    const int32_t length = writer.BlockLength(b);
    // Presence is asked before reading, so an absent range costs no read; the zero test below then
    // drops blocks that are present but hold only zeros.
    if (!source.AnyBlockPresent(start, length)) continue;
    source.ReadAt(start, buffer.data(), length);
    if (IsAllZero(buffer.data(), static_cast<size_t>(length))) continue;
    writer.WriteBlock(b, buffer.data(), length);
  }
  writer.Finish();
}

std::vector<int64_t> ScrambledOrder(int64_t virtualSize, int64_t blockSize) {
  std::vector<int64_t> order;
  const int64_t blocks = (virtualSize + blockSize - 1) / blockSize;
  for (int64_t b = blocks - 1; b >= 0; b -= 2) order.push_back(b);
  // Five blocks give 4, 2, 0 and then 3, 1.
  for (int64_t b = blocks - 2; b >= 0; b -= 2) order.push_back(b);
  return order;
}

std::string KiBTripCaseName(const ::testing::TestParamInfo<TWriterTripCase>& info) {
  return std::to_string(info.param.BlockSize / 1024) + "KiB_" +
         (info.param.Scrambled ? "scrambled" : "ascending");
}

std::vector<int64_t> DescendingOrder(int64_t count) {
  std::vector<int64_t> order(static_cast<size_t>(count));
  std::iota(order.rbegin(), order.rend(), 0);
  return order;
}

std::vector<int64_t> InterleavedOrder(int64_t count) {
  std::vector<int64_t> order;
  const int64_t half = (count + 1) / 2;
  for (int64_t i = 0; i < half; ++i) {
    order.push_back(i);
    // The test matters for an odd count: 5 gives 0, 3, 1, 4, 2, and without it a block 5 would
    // follow.
    if (half + i < count) order.push_back(half + i);
  }
  return order;
}

std::string MakeRandomRawSource(const TTempDir& dir, int64_t size, uint32_t seed,
                                int64_t middleAt) {
  const std::string path = dir / "source.raw";
  MakeSparseFile(path, static_cast<uint64_t>(size));
  uint32_t x = seed;
  auto random = [&](size_t n) {
    std::vector<uint8_t> b(n);
    for (auto& v : b) {
      // x is captured by reference, so the three patches below continue one sequence and their
      // order decides the bytes.
      x = x * 1103515245u + 12345u;
      v = static_cast<uint8_t>(x >> 16);
    }
    return b;
  };
  PatchFileBytes(path, 0, random(static_cast<size_t>(1048576 + 1048576 / 2)));
  PatchFileBytes(path, static_cast<uint64_t>(middleAt), random(8192));
  PatchFileBytes(path, static_cast<uint64_t>(size - 512), random(512));
  return path;
}

int64_t PeakMemory() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  // Linux reports ru_maxrss in KiB.
  return static_cast<int64_t>(usage.ru_maxrss) * 1024;
}

}  // namespace pelmor::test
