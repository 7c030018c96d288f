// Feeds a zlib stream to the byte inflater. The first byte picks the expected size: 0 asks
// for the open-ended mode, otherwise the expected size is read from the next four bytes
// (so both the exact-size and the growing paths, and the ratio refusal, are reached).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tavra/images/inflate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  int64_t expected = 0;
  if (data[0] & 1)
    expected = int64_t(uint32_t(data[1]) | uint32_t(data[2]) << 8 | uint32_t(data[3]) << 16 | uint32_t(data[4]) << 24);
  std::vector<uint8_t> source(data + 5, data + size), output;
  bool ok = tavra::InflateBytes(source, output, expected);
  if (ok && expected >= 1 && int64_t(output.size()) != expected) __builtin_trap();
  if (!ok && !output.empty()) __builtin_trap();
  return 0;
}
