#pragma once
// Helpers shared by the container reader and writer tests.
//
// Writers:
//   CopyNonZeroBlocks(source, writer): every block of the source holding non-zero data,
//     written as the trim engine would, then Finish.
//   TWriterTripCase, ScrambledOrder, KiBTripCaseName: one parameterised round trip per
//     block size, fed in ascending or scrambled order (odd blocks from the end, then even).
//   DescendingOrder, InterleavedOrder: orders for TRoundTripCase::Order that leave table
//     ranges and take them up again.
// Readers:
//   MakeRandomRawSource: a sparse raw disk with seeded random data at a few places, the
//     last sector included, for qemu-img to convert.
//   TPatchedImageTest: a suite whose image is made once by a real tool and patched per test.
//   PeakMemory: the process's peak resident size, for tests of hostile tables.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/containers/container.h"
#include "engine/containers/registry.h"
#include "engine/core/imagefile.h"
#include "tests/support/fixture.h"
#include "tests/support/testtools.h"

namespace pelmor::test {

void CopyNonZeroBlocks(const TContainer& source, TContainerWriter& writer);

struct TWriterTripCase {
  int64_t BlockSize;
  int64_t VirtualSize;
  bool Scrambled;
};

// The blocks of a virtualSize disk at blockSize: odd positions from the end, then even.
std::vector<int64_t> ScrambledOrder(int64_t virtualSize, int64_t blockSize);
// "<block size in KiB>KiB_scrambled" or "..._ascending".
std::string KiBTripCaseName(const ::testing::TestParamInfo<TWriterTripCase>& info);

std::vector<int64_t> DescendingOrder(int64_t count);
// Alternates between the first and the second half of the disk.
std::vector<int64_t> InterleavedOrder(int64_t count);

// Writes dir/source.raw of size bytes: random data over the first 1.5 MiB, 8 KiB at
// middleAt and the last 512 bytes, from a generator seeded with seed.
std::string MakeRandomRawSource(const TTempDir& dir, int64_t size, uint32_t seed,
                                int64_t middleAt);

// Peak resident memory of this process in bytes.
int64_t PeakMemory();

struct TNeededTool {
  const char* Tool;
  const char* Package;
};

// A suite of tests that each patch a copy of one image. TSuite names the tools it needs
// (static std::vector<TNeededTool> Tools()), makes the image once for the suite
// (static std::string MakeBase(const TTempDir&), returning its path) and names the
// patched copy (static const char* PatchedName()). Open reads a patched copy with TDisk.
template <class TSuite, class TDisk>
class TPatchedImageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const TNeededTool& t : TSuite::Tools())
      if (!HaveTool(t.Tool, t.Package)) return;
    TTempDir dir;
    suiteBase_ = new TFixtureImage(TFixtureImage::FromFile(TSuite::MakeBase(dir)));
  }
  static void TearDownTestSuite() {
    delete suiteBase_;
    suiteBase_ = nullptr;
  }
  void SetUp() override {
    for (const TNeededTool& t : TSuite::Tools()) PELMOR_REQUIRE_TOOL(t.Tool, t.Package);
    ASSERT_NE(suiteBase_, nullptr);
    base_ = *suiteBase_;
    RegisterContainerClasses();
  }
  std::unique_ptr<TDisk> Open(const TFixtureImage& f) {
    return std::make_unique<TDisk>(TImageFile::Open(f.WriteTo(dir_, TSuite::PatchedName())));
  }

  static inline TFixtureImage* suiteBase_ = nullptr;
  TTempDir dir_;
  TFixtureImage base_;
};

}  // namespace pelmor::test
