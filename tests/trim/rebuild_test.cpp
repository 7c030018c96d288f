// The rebuild loop over a source held in memory: which blocks are written as data, as zero
// blocks or not at all, free-cluster zeroing, progress, and the short last block.
#include "engine/trim/rebuild.h"

#include <gtest/gtest.h>

#include <cstring>

#include "engine/containers/open.h"
#include "engine/containers/registry.h"
#include "engine/trim/plan.h"
#include "tests/support/testtools.h"
#include "tests/support/sizes.h"

namespace pelmor {
namespace {


// Blocks in memory with chosen states; absent and zero blocks read as zeros.
class TDataDisk : public TContainer {
 public:
  explicit TDataDisk(int64_t size) : TContainer(nullptr), bytes_(static_cast<size_t>(size)) {
    SetGeometry(TContainerFormat::cfRaw, size, 512, MiB);
    states_.assign(static_cast<size_t>(BlockCount()), TBlockState::bsAbsent);
  }
  // Fills [offset, offset + length) with bytes derived from the offset (never zero).
  void Fill(int64_t offset, int64_t length) {
    for (int64_t i = offset; i < offset + length; ++i)
      bytes_[static_cast<size_t>(i)] = static_cast<uint8_t>((i * 7 + i / 4096) % 251 + 1);
  }
  void SetState(int64_t index, TBlockState state) { states_.at(static_cast<size_t>(index)) = state; }
  uint8_t At(int64_t offset) const {
    return states_[static_cast<size_t>(offset / BlockSize())] == TBlockState::bsPresent ? bytes_[static_cast<size_t>(offset)] : 0;
  }

  void DoRead(int64_t offset, void* buffer, int32_t count) const override {
    ++Reads;
    auto* out = static_cast<uint8_t*>(buffer);
    for (int32_t i = 0; i < count; ++i) out[i] = At(offset + i);
  }
  TBlockState BlockState(int64_t index) const override {
    CheckBlockIndex(index);
    return states_[static_cast<size_t>(index)];
  }
  int64_t BlockOffset(int64_t index) const override {
    CheckBlockIndex(index);
    return states_[static_cast<size_t>(index)] == TBlockState::bsPresent ? index * BlockSize() : -1;
  }
  mutable int64_t Reads = 0;

 private:
  std::vector<uint8_t> bytes_;
  std::vector<TBlockState> states_;
};

struct TFormatCase {
  const char* ext;
  TContainerFormat format;
  bool zeroBlocks;  // the writer records zero blocks
};

class RebuildLoop : public ::testing::TestWithParam<TFormatCase> {
 protected:
  static void SetUpTestSuite() { RegisterContainerClasses(); }
};

// 8 MiB + 512 bytes in 1 MiB blocks:
//   0 present data (no volume: live)      1 present, all zero      2 marked zero   3 absent
//   volume of 4 KiB clusters from 4 MiB to 7.5 MiB, garbage in every cluster:
//   4 one allocated cluster   5 all free   6 one allocated cluster   7 free clusters, then
//   0.5 MiB of zeros outside the volume   8 the short last block (512 bytes of data).
struct TScenario {
  TDataDisk disk{8 * MiB + 512};
  TVolumeMapArray maps;
  TScenario() {
    for (int64_t b : {0, 1, 4, 5, 6, 7, 8}) disk.SetState(b, TBlockState::bsPresent);
    disk.SetState(2, TBlockState::bsZero);
    disk.Fill(0, MiB);
    disk.Fill(4 * MiB, 7 * MiB / 2 - 4 * MiB + 4 * MiB);  // [4 MiB, 7.5 MiB)
    disk.Fill(8 * MiB, 512);
    auto map = std::make_unique<TVolumeMap>();
    map->Kind = TFsKind::fkExt4;
    map->Start = 4 * MiB;
    map->ClusterSize = 4096;
    map->ClusterCount = (7 * MiB / 2 - 4 * MiB + 4 * MiB) / 4096;
    map->Length = map->ClusterSize * map->ClusterCount;
    map->Allocation = std::make_unique<TBitVector>(map->ClusterCount);
    map->Allocation->SetBit(3);                 // in block 4
    map->Allocation->SetBit(2 * 256 + 17);      // in block 6
    maps.push_back(std::move(map));
  }
};

TEST_P(RebuildLoop, WritesLiveBlocksAsDataZeroBlocksOrNothing) {
  const TFormatCase& format = GetParam();
  for (bool zeroFree : {false, true}) {
    SCOPED_TRACE(zeroFree ? "zero free" : "keep free");
    test::TTempDir dir;
    TScenario s;
    TTrimPlan plan(s.disk, s.maps, NoDiscards, MiB);
    ASSERT_EQ(plan.LiveBlocks(), 8);  // all but block 5
    const std::string output = dir / (std::string("out.") + format.ext);
    TRebuildOptions options;
    options.Format = format.format;
    options.ZeroFree = zeroFree;
    TRebuildResult result;
    RebuildImage(result, s.disk, plan, output, options, nullptr);

    // Data: 0, 4, 6, 8, and 7 while its free clusters keep their garbage.
    EXPECT_EQ(result.BlocksWritten, zeroFree ? 4 : 5);
    // Block 1 reads as zeros (and block 7 once zeroed).
    const int64_t zeroes = zeroFree ? 2 : 1;
    EXPECT_EQ(result.BlocksZero, format.zeroBlocks ? zeroes : 0);
    EXPECT_EQ(result.BlocksLeftOut, 9 - result.BlocksWritten - result.BlocksZero);
    EXPECT_EQ(result.BytesZeroed, zeroFree ? (MiB - 4096) * 2 + MiB / 2 : 0);
    EXPECT_EQ(result.OutputFiles, std::vector<std::string>{output});
    EXPECT_EQ(result.OutputSize, static_cast<int64_t>(test::FileSize(output)));
    // Never read: the free block 5, the zero block 2 and the absent block 3.
    EXPECT_EQ(s.disk.Reads, 6);

    auto back = OpenImage(output, format.format);
    ASSERT_EQ(back->VirtualSize(), s.disk.VirtualSize());
    std::vector<uint8_t> bytes(static_cast<size_t>(back->VirtualSize()));
    back->ReadAt(0, bytes.data(), static_cast<int32_t>(bytes.size()));
    auto allocated = [&](int64_t offset) {
      const int64_t c = (offset - 4 * MiB) / 4096;
      return c == 3 || c == 2 * 256 + 17;
    };
    int64_t mismatches = 0;
    for (int64_t o = 0; o < back->VirtualSize(); o += 97) {
      uint8_t expected = s.disk.At(o);
      const bool inVolume = o >= 4 * MiB && o < 7 * MiB + MiB / 2;
      if (o / MiB == 5) expected = 0;                                  // not live: left out
      if (zeroFree && inVolume && !allocated(o)) expected = 0;         // free cluster zeroed
      if (bytes[static_cast<size_t>(o)] != expected) ++mismatches;
    }
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(back->BlockState(5), TBlockState::bsAbsent);
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, RebuildLoop,
                         ::testing::Values(TFormatCase{"img", TContainerFormat::cfRaw, false},
                                           TFormatCase{"vhdx", TContainerFormat::cfVhdx, true},
                                           TFormatCase{"qcow2", TContainerFormat::cfQcow2, true}),
                         [](const ::testing::TestParamInfo<TFormatCase>& info) { return std::string(info.param.ext); });

TEST(RebuildLoopProgress, PlanWithoutLiveBlocksReportsOnlyTheEnd) {
  RegisterContainerClasses();
  test::TTempDir dir;
  TDataDisk disk(4 * MiB);
  for (int64_t b = 0; b < 4; ++b) disk.SetState(b, TBlockState::bsPresent);
  disk.Fill(0, 4 * MiB);
  TVolumeMapArray maps;
  auto map = std::make_unique<TVolumeMap>();
  map->Kind = TFsKind::fkNtfs;
  map->ClusterSize = 4096;
  map->ClusterCount = 1024;
  map->Length = 4 * MiB;
  map->Allocation = std::make_unique<TBitVector>(1024);
  maps.push_back(std::move(map));
  TTrimPlan plan(disk, maps, NoDiscards, MiB);
  ASSERT_EQ(plan.LiveBlocks(), 0);
  EXPECT_EQ(plan.ReclaimableBytes(), 4 * MiB);

  TProgressSink sink;
  std::vector<std::tuple<int32_t, int64_t, int64_t>> reports;
  sink.OnProgress = [&](int32_t p, int64_t d, int64_t t) { reports.emplace_back(p, d, t); };
  TRebuildResult result;
  TRebuildOptions options;
  options.Format = TContainerFormat::cfVhdx;
  RebuildImage(result, disk, plan, dir / "empty.vhdx", options, &sink);
  EXPECT_EQ(reports, (std::vector<std::tuple<int32_t, int64_t, int64_t>>{{1, 0, 0}}));
  EXPECT_EQ(disk.Reads, 0);
  EXPECT_EQ(result.BlocksWritten + result.BlocksZero, 0);
  EXPECT_EQ(result.BlocksLeftOut, 4);
  auto back = OpenImage(dir / "empty.vhdx");
  EXPECT_EQ(back->BlockCounts()[TBlockState::bsPresent], 0);
}

TEST(RebuildLoopProgress, NoWriterForTheFormatCreatesNothing) {
  RegisterContainerClasses();
  test::TTempDir dir;
  TDataDisk disk(MiB);
  TVolumeMapArray maps;
  TTrimPlan plan(disk, maps, NoDiscards, MiB);
  TRebuildResult result;
  TRebuildOptions options;
  options.Format = TContainerFormat::cfQcow2;
  options.Layout = TContainerLayout::clSplit;
  try {
    RebuildImage(result, disk, plan, dir / "x.qcow2", options, nullptr);
    ADD_FAILURE() << "no error";
  } catch (const EDeclined& e) {
    EXPECT_EQ(e.Reason(), TReasonKind::rkCannotSave);
    EXPECT_EQ(e.Message(), "QCOW2 images cannot be written split into pieces");
  }
  EXPECT_FALSE(test::FileExists(dir / "x.qcow2"));
}

}  // namespace
}  // namespace pelmor
