#pragma once
// Shared by the VMDK tests: a container's block states against qemu-img map, and its
// present bytes against the raw disk it was converted from.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/containers/container.h"
#include "engine/core/imagefile.h"
#include "tests/support/qemu.h"
#include "tests/support/testtools.h"

namespace pelmor::test {

// Every block's state agrees with qemu-img map at the block's first byte (data: present,
// present without data: zero, else absent), and the counts with the states.
inline void ExpectStatesMatchQemu(const TContainer& c, const std::string& path) {
  std::vector<TBlockState> expected(static_cast<size_t>(c.BlockCount()), TBlockState::bsAbsent);
  const int64_t bs = c.BlockSize();
  for (const TQemuMapRun& run : QemuMap(path, "vmdk")) {
    for (int64_t b = (run.Start + bs - 1) / bs; b < c.BlockCount() && b * bs < run.Start + run.Length;
         ++b)
      expected[static_cast<size_t>(b)] = run.Data      ? TBlockState::bsPresent
                                         : run.Present ? TBlockState::bsZero
                                                       : TBlockState::bsAbsent;
  }
  TBlockCounts tally;
  for (int64_t b = 0; b < c.BlockCount(); ++b) {
    ASSERT_EQ(c.BlockState(b), expected[static_cast<size_t>(b)]) << "block " << b;
    ASSERT_EQ(c.BlockOffset(b) >= 0, expected[static_cast<size_t>(b)] == TBlockState::bsPresent)
        << "block " << b;
    ++tally[c.BlockState(b)];
  }
  EXPECT_EQ(c.BlockCounts(), tally);
}

// Every byte of the virtual disk equals the raw file's (which may be sparse): present
// blocks are compared byte for byte, the others must read as zeros in both.
inline void ExpectBytesMatchRaw(const TContainer& c, const std::string& raw) {
  ASSERT_EQ(static_cast<int64_t>(FileSize(raw)), c.VirtualSize());
  auto file = TImageFile::Open(raw);
  std::vector<uint8_t> ours(static_cast<size_t>(c.BlockSize()));
  std::vector<uint8_t> theirs(ours.size());
  const TExtentArray extents = file->DataExtents();
  for (int64_t b = 0; b < c.BlockCount(); ++b) {
    const int64_t at = b * c.BlockSize();
    const auto n = static_cast<int32_t>(std::min(c.BlockSize(), c.VirtualSize() - at));
    if (c.BlockState(b) != TBlockState::bsPresent) {
      // Only where the raw file holds data can it differ from zeros.
      bool data = false;
      for (const TExtent& e : extents) data = data || (e.Start < at + n && at < e.Start + e.Length);
      if (!data) continue;
      file->ReadAt(at, theirs.data(), n);
      ASSERT_TRUE(std::all_of(theirs.begin(), theirs.begin() + n, [](uint8_t v) { return v == 0; }))
          << "the raw disk holds data in block " << b << ", which the image leaves out";
      continue;
    }
    c.ReadAt(at, ours.data(), n);
    file->ReadAt(at, theirs.data(), n);
    ASSERT_TRUE(std::equal(ours.begin(), ours.begin() + n, theirs.begin())) << "block " << b;
  }
}

}  // namespace pelmor::test
