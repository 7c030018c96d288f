// Trim plan arithmetic on hand-built volume maps over a container that stores nothing but
// its block states.
#include "engine/trim/plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "engine/core/errors.h"
#include "tests/support/sizes.h"

namespace pelmor {
namespace {

constexpr int64_t KiB = 1024;

// A block store without a file: blocks are present where asked, absent elsewhere.
class TFakeContainer : public TContainer {
 public:
  TFakeContainer(int64_t virtualSize, int64_t blockSize) : TContainer(nullptr) {
    SetGeometry(TContainerFormat::cfRaw, virtualSize, 512, blockSize);
    // SetGeometry has to come first, because BlockCount() sizes the vector. A short last block
    // counts too: 3 MiB + 512 bytes in 1 MiB blocks gives 4 entries.
    states_.assign(static_cast<size_t>(BlockCount()), TBlockState::bsAbsent);
  }
  // at() makes a wrong index in a test throw; a negative one turns into a huge size_t and throws
  // as well.
  void SetState(int64_t index, TBlockState state) { states_.at(static_cast<size_t>(index)) = state; }
  void SetAllPresent() { states_.assign(states_.size(), TBlockState::bsPresent); }
  TBlockState BlockState(int64_t index) const override {
    CheckBlockIndex(index);
    return states_[static_cast<size_t>(index)];
  }
  // Even a present block reports -1, since there is no file for it to lie in; presence has to be
  // asked through BlockState.
  int64_t BlockOffset(int64_t index) const override {
    CheckBlockIndex(index);
    return -1;
  }

 private:
  std::vector<TBlockState> states_;
};

// Builds a mapped volume whose clusters are free except for the runs in allocated. Each run is
// {first cluster, count}, not {first, last}: {{3, 1}} marks cluster 3 alone. Length is exactly the
// cluster area, so a test that wants a tail or a mismatch changes the fields afterwards.
std::unique_ptr<TVolumeMap> MakeMap(int64_t start, int32_t clusterSize, int64_t clusterCount,
                                    const std::vector<std::pair<int64_t, int64_t>>& allocated = {}) {
  auto map = std::make_unique<TVolumeMap>();
  map->Kind = TFsKind::fkExt4;
  map->Start = start;
  map->Length = clusterSize * clusterCount;
  map->ClusterSize = clusterSize;
  map->ClusterCount = clusterCount;
  map->Allocation = std::make_unique<TBitVector>(clusterCount);
  for (const auto& [first, count] : allocated) map->Allocation->SetRange(first, count, true);
  return map;
}

std::vector<int64_t> LiveBlocksOf(const TTrimPlan& plan) {
  std::vector<int64_t> live;
  // NextLiveBlock returns the first live block at or after its argument, or -1 when there is none.
  // The step to b + 1 is what ends the loop, and after a live last block it asks for an index
  // equal to BlockCount().
  for (int64_t b = plan.NextLiveBlock(0); b >= 0; b = plan.NextLiveBlock(b + 1)) live.push_back(b);
  return live;
}

// Builds a plan only to see whether the constructor refuses its input, and returns the message, or
// "no error" if it succeeds. An exception of a type outside EPmrError passes through and fails the
// calling test.
std::string PlanError(const TContainer& container, const TVolumeMapArray& maps, int64_t blockSize) {
  try {
    TTrimPlan plan(container, maps, NoDiscards, blockSize);
  } catch (const EPmrError& e) {
    EXPECT_EQ(e.Reason(), TReasonKind::rkOther);
    return e.Message();
  }
  return "no error";
}

TEST(TrimPlan, DiskWithoutMappedVolumeIsAllLive) {
  TFakeContainer disk(8 * MiB, MiB);
  disk.SetAllPresent();
  TVolumeMapArray maps;
  maps.push_back(CreateVolumeMap(MiB, 4 * MiB, "no recognised file system", TReasonKind::rkUnrecognised));
  // 256 free clusters of 4 KiB make 1 MiB at offset 0. Were they read as disk positions, block 0
  // would become freeable and LiveBlocks would be 7.
  auto thin = MakeMap(0, 4096, 256);  // virtual: its clusters are no disk positions
  thin->Virtual = true;
  maps.push_back(std::move(thin));
  TTrimPlan plan(disk, maps, NoDiscards, 0);
  EXPECT_EQ(plan.BlockSize(), MiB);
  EXPECT_EQ(plan.BlockCount(), 8);
  EXPECT_EQ(plan.LiveBlocks(), 8);
  EXPECT_EQ(plan.ReclaimableBytes(), 0);
  EXPECT_EQ(plan.LiveBytes(), 8 * MiB);
  // A null pointer says that the volume takes no part in freeing; its index in the map array is
  // still valid to ask for.
  EXPECT_EQ(plan.VolumeBits(0), nullptr);
  EXPECT_EQ(plan.VolumeBits(1), nullptr);
  EXPECT_TRUE(plan.FreeExtents(0, 8 * MiB).empty());
}

TEST(TrimPlan, EmptyVolumeFreesOnlyBlocksWhollyInsideItsClusterArea) {
  // 16 MiB disk; a volume from 1.5 MiB with 10 MiB of clusters and a 3000-byte tail that
  // is no whole cluster.
  TFakeContainer disk(16 * MiB, MiB);
  disk.SetAllPresent();
  TVolumeMapArray maps;
  // 2560 clusters cover [1.5 MiB, 11.5 MiB). Blocks 2 to 10 lie wholly inside, which gives the 9
  // freeable ones; blocks 1 and 11 are each half outside and stay live.
  auto map = MakeMap(MiB + MiB / 2, 4096, 10 * MiB / 4096);
  // The tail counts in Length but belongs to no cluster, so the free area must come from
  // ClusterSize * ClusterCount. Taken from Length, Mapped and FreeExtents would run 3000 bytes too
  // far.
  map->Length += 3000;
  maps.push_back(std::move(map));
  TTrimPlan plan(disk, maps, NoDiscards, MiB);
  EXPECT_EQ(LiveBlocksOf(plan), (std::vector<int64_t>{0, 1, 11, 12, 13, 14, 15}));
  EXPECT_EQ(plan.FreeableBlocks(), 9);
  EXPECT_EQ(plan.ReclaimableBytes(), 9 * MiB);
  EXPECT_EQ(plan.BlocksWithData(), 16);
  EXPECT_EQ(plan.LiveBlocksWithData(), 7);
  ASSERT_EQ(plan.Mapped().size(), 1u);
  EXPECT_EQ(plan.Mapped()[0], (TExtent{MiB + MiB / 2, 10 * MiB}));
  // Free bytes of the whole disk are exactly the cluster area.
  EXPECT_EQ(plan.FreeExtents(0, 16 * MiB), (TExtentArray{{MiB + MiB / 2, 10 * MiB}}));
  // The answer is cut to the window asked for, to the byte, with no rounding to clusters or
  // blocks.
  EXPECT_EQ(plan.FreeExtents(2 * MiB, 100), (TExtentArray{{2 * MiB, 100}}));
}

TEST(TrimPlan, ClusterStraddlingABlockBoundaryKeepsBothBlocks) {
  // Clusters of 64 KiB starting 512 bytes into the disk: cluster 3 covers the end of
  // block 3 and the start of block 4 (64 KiB blocks).
  TFakeContainer disk(MiB, 64 * KiB);
  disk.SetAllPresent();
  TVolumeMapArray maps;
  // Cluster 3 covers all of block 3 but its first 512 bytes, plus the first 512 bytes of block 4.
  // The 15 clusters end at 960 KiB + 512, inside block 15.
  maps.push_back(MakeMap(512, 64 * KiB, 15, {{3, 1}}));
  TTrimPlan plan(disk, maps, NoDiscards, 64 * KiB);
  // Block 0 holds the 512 bytes before the volume, block 15 the bytes after it.
  EXPECT_EQ(LiveBlocksOf(plan), (std::vector<int64_t>{0, 3, 4, 15}));
  // Free extents of block 3 are its part of cluster 2 only.
  EXPECT_EQ(plan.FreeExtents(3 * 64 * KiB, 64 * KiB), (TExtentArray{{3 * 64 * KiB, 512}}));
}

TEST(TrimPlan, BlockSizes) {
  TFakeContainer disk(3 * MiB + 512, MiB);
  disk.SetState(3, TBlockState::bsPresent);
  TVolumeMapArray maps;
  EXPECT_EQ(PlanError(disk, maps, 3), "Block size 3 is not a power of two");
  EXPECT_EQ(PlanError(disk, maps, -4096), "Block size -4096 is not a power of two");
  // Zero is no error, unlike 3 or -4096: it selects the container's own block size.
  TTrimPlan byDefault(disk, maps, NoDiscards, 0);
  EXPECT_EQ(byDefault.BlockSize(), MiB);
  // The last block is short: its stored bytes are those of its 512 bytes.
  EXPECT_EQ(byDefault.BlockCount(), 4);
  EXPECT_EQ(byDefault.BlockLength(3), 512);
  EXPECT_EQ(byDefault.StoredBytesOfBlock(3), 512);
  EXPECT_EQ(byDefault.LiveBytes(), 512);
  EXPECT_TRUE(byDefault.HasPresentSource(3));
  EXPECT_FALSE(byDefault.HasPresentSource(2));
  // Any power of two is accepted by the plan, 1 included.
  TTrimPlan tiny(disk, maps, NoDiscards, 1);
  EXPECT_EQ(tiny.BlockCount(), 3 * MiB + 512);
  // A block larger than the disk leaves one short block. It has a present source because one of
  // the four container blocks under it, the last, is present.
  TTrimPlan huge(disk, maps, NoDiscards, 64 * MiB);
  EXPECT_EQ(huge.BlockCount(), 1);
  EXPECT_TRUE(huge.HasPresentSource(0));
}

TEST(TrimPlan, VolumesOverlappingOrPastTheDiskEnd) {
  TFakeContainer disk(8 * MiB, MiB);
  {
    TVolumeMapArray maps;
    maps.push_back(MakeMap(0, 4096, 512));           // [0, 2 MiB)
    // The start is the first volume's last cluster, number 511, so the two share exactly 4096
    // bytes.
    maps.push_back(MakeMap(2 * MiB - 4096, 4096, 4)); // starts inside the first
    EXPECT_EQ(PlanError(disk, maps, 0), "Volume 1 overlaps another mapped volume");
  }
  {
    TVolumeMapArray maps;
    maps.push_back(MakeMap(0, 4096, 512));
    maps.push_back(MakeMap(2 * MiB, 4096, 4));  // touching is fine
    EXPECT_EQ(PlanError(disk, maps, 0), "no error");
  }
  {
    TVolumeMapArray maps;
    maps.push_back(MakeMap(7 * MiB, 4096, 257));  // one cluster past the end
    EXPECT_EQ(PlanError(disk, maps, 0), "Volume 0 maps beyond the disk");
  }
  {
    TVolumeMapArray maps;
    // The unmapped volume takes index 0, so the message below must count positions in the whole
    // array, not among mapped volumes only.
    maps.push_back(CreateVolumeMap(0, MiB, "x", TReasonKind::rkUnrecognised));
    // With no clusters the end equals the start, 9 MiB; an empty volume is still checked against
    // the disk's 8 MiB.
    maps.push_back(MakeMap(9 * MiB, 4096, 0));  // empty, but starts past the end
    EXPECT_EQ(PlanError(disk, maps, 0), "Volume 1 maps beyond the disk");
  }
  {
    TVolumeMapArray maps;
    maps.push_back(MakeMap(-512, 4096, 1));
    EXPECT_EQ(PlanError(disk, maps, 0), "Volume 0 maps beyond the disk");
  }
  {
    // 64 clusters of 1 GiB: far past the end of an 8 MiB disk.
    TVolumeMapArray maps;
    auto map = MakeMap(0, 4096, 64);
    // Only ClusterSize changes, so Length still says 256 KiB and would fit. The real product is
    // 2^36, which cut to 32 bits is 0, so the check has to multiply in 64 bits to refuse this map.
    map->ClusterSize = 1 << 30;
    maps.push_back(std::move(map));
    EXPECT_EQ(PlanError(disk, maps, 0), "Volume 0 maps beyond the disk");
  }
}

TEST(TrimPlan, DiscardsClearClustersOfSelectedFilesOnly) {
  TFakeContainer disk(8 * MiB, MiB);
  disk.SetAllPresent();
  TVolumeMapArray maps;
  auto map = MakeMap(0, 4096, 2048, {{0, 2048}});  // everything allocated
  // Extents are in clusters of 4 KiB: {256, 512} is [1 MiB, 3 MiB), blocks 1 and 2. The
  // hibernation file fills block 4 and the swap file block 6. The last field marks a file as
  // active, which keeps it from being discarded even when its kind is selected.
  TDiscardable page{TDiscardKind::dkPageFile, "pagefile.sys", 2 * MiB, {{256, 512}}, false};
  TDiscardable hiber{TDiscardKind::dkHibernation, "hiberfil.sys", MiB, {{1024, 256}}, true};
  TDiscardable swap{TDiscardKind::dkSwap, "swapfile", MiB, {{1536, 256}}, false};
  map->Discardables = {page, hiber, swap};
  maps.push_back(std::move(map));

  TTrimPlan none(disk, maps, NoDiscards, 0);
  EXPECT_EQ(none.LiveBlocks(), 8);
  EXPECT_EQ(none.DiscardedBytes(), 0);
  // Without discards the plan points into the map's own vector, so the maps have to outlive the
  // plan.
  EXPECT_EQ(none.VolumeBits(0), maps[0]->Allocation.get());  // borrowed, not copied

  // Only the active hibernation file matches: nothing is discarded.
  TTrimPlan hiberOnly(disk, maps, TDiscardSelection{false, true, false}, 0);
  EXPECT_EQ(hiberOnly.DiscardedBytes(), 0);
  EXPECT_EQ(hiberOnly.DiscardedClusters(), 0);
  EXPECT_EQ(hiberOnly.LiveBlocks(), 8);

  TTrimPlan all(disk, maps, AllDiscards, 0);
  EXPECT_EQ(all.DiscardedClusters(), 512 + 256);
  EXPECT_EQ(all.DiscardedBytes(), (512 + 256) * 4096);
  // Blocks 1, 2 and 6 go; block 4 stays although AllDiscards is asked for, because the hibernation
  // file is active.
  EXPECT_EQ(LiveBlocksOf(all), (std::vector<int64_t>{0, 3, 4, 5, 7}));
  EXPECT_EQ(all.ReclaimableBytes(), 3 * MiB);
  EXPECT_EQ(all.FreeExtents(0, 8 * MiB), (TExtentArray{{MiB, 2 * MiB}, {6 * MiB, MiB}}));
  // The map itself is untouched.
  EXPECT_EQ(maps[0]->Allocation->CountAll(), 2048);
  // Discards clear bits in a vector other than the map's, so one set of maps can serve several
  // plans with different selections.
  EXPECT_NE(all.VolumeBits(0), maps[0]->Allocation.get());
}

TEST(TrimPlan, FreeExtentsOfMapsOutOfDiskOrderAreSortedAndMerged) {
  // The blocks stay absent: free extents follow from the volume maps alone, not from what the
  // container stores.
  TFakeContainer disk(8 * MiB, MiB);
  TVolumeMapArray maps;
  maps.push_back(MakeMap(4 * MiB, 4096, 256, {{0, 1}}));  // [4 MiB, 5 MiB), first cluster used
  maps.push_back(MakeMap(2 * MiB, 4096, 512));            // [2 MiB, 4 MiB), touching it
  TTrimPlan plan(disk, maps, NoDiscards, MiB);
  EXPECT_EQ(plan.FreeExtents(0, 8 * MiB), (TExtentArray{{2 * MiB, 2 * MiB}, {4 * MiB + 4096, MiB - 4096}}));
  // Freeing the one used cluster removes the 4 KiB gap at 4 MiB, so the two volumes' free space
  // must join into a single 3 MiB extent. A new plan is built because the first was made from the
  // old bits.
  maps[0]->Allocation->SetRange(0, 1, false);
  TTrimPlan all(disk, maps, NoDiscards, MiB);
  EXPECT_EQ(all.FreeExtents(MiB, 7 * MiB), (TExtentArray{{2 * MiB, 3 * MiB}}));
  EXPECT_EQ(all.Mapped(), (TExtentArray{{2 * MiB, 3 * MiB}}));
}

TEST(TrimPlan, FreeSpaceOnlyPlanAnswersFreeExtentsAlone) {
  TFakeContainer disk(8 * MiB, MiB);
  disk.SetAllPresent();
  TVolumeMapArray maps;
  maps.push_back(MakeMap(MiB, 4096, 1024, {{0, 256}}));
  TTrimPlan full(disk, maps, NoDiscards, 0);
  TTrimPlan lean(disk, maps, NoDiscards, 0, nullptr, TPlanDetail::pdFreeSpace);
  EXPECT_EQ(lean.FreeExtents(0, 8 * MiB), full.FreeExtents(0, 8 * MiB));
  EXPECT_EQ(lean.BlockCount(), 8);
  // Zero here means that blocks were not sorted into live and free, not that everything may be
  // freed: the full plan below finds 5 live blocks for the same maps.
  EXPECT_EQ(lean.LiveBlocks(), 0);
  EXPECT_EQ(lean.NextLiveBlock(0), -1);
  EXPECT_TRUE(lean.HasPresentSource(3));  // asked of the container directly
  EXPECT_EQ(full.LiveBlocks(), 5);
}

TEST(TrimPlan, LiveBlockWithoutStoredSourceHasNoPresentSource) {
  TFakeContainer disk(4 * MiB, MiB);
  disk.SetState(0, TBlockState::bsZero);
  disk.SetState(1, TBlockState::bsPresent);
  TVolumeMapArray maps;
  // Each 1 MiB container block spans two plan blocks: 0 and 1 lie on the zero block, 2 and 3 on
  // the present one, 4 to 7 on absent ones. With no volumes all 8 are live, yet only two have
  // bytes to copy.
  TTrimPlan plan(disk, maps, NoDiscards, 512 * KiB);
  EXPECT_EQ(plan.LiveBlocks(), 8);
  EXPECT_FALSE(plan.HasPresentSource(0));  // a zero block stores nothing
  EXPECT_FALSE(plan.HasPresentSource(1));
  EXPECT_TRUE(plan.HasPresentSource(2));
  EXPECT_TRUE(plan.HasPresentSource(3));
  EXPECT_FALSE(plan.HasPresentSource(7));
  EXPECT_EQ(plan.BlocksWithData(), 2);
  EXPECT_EQ(plan.LiveBytes(), MiB);
}

TEST(TrimPlan, IncompleteAllocationVectorKeepsTheVolumeWhole) {
  TFakeContainer disk(4 * MiB, MiB);
  disk.SetAllPresent();
  TVolumeMapArray maps;
  auto map = MakeMap(0, 4096, 1024);
  // The other 924 clusters have no known state, so none of the volume may be freed, not even the
  // 100 clusters whose bits are clear.
  map->Allocation = std::make_unique<TBitVector>(100);  // describes only 100 of 1024 clusters
  maps.push_back(std::move(map));
  TTrimPlan plan(disk, maps, NoDiscards, 0);
  EXPECT_EQ(plan.VolumeBits(0), nullptr);
  EXPECT_EQ(plan.LiveBlocks(), 4);
  EXPECT_EQ(plan.ReclaimableBytes(), 0);
}

// The plan against a literal, cluster-by-cluster reading of its definition, over random
// layouts, source block states and block sizes on both sides of the source's.
TEST(TrimPlan, MatchesBruteForceOnRandomLayouts) {
  // The fixed seed and plain modulo draws give the same layouts on each run. An added, removed or
  // moved draw changes all that follow it, so a failing round number holds only for the same
  // sequence of calls.
  std::mt19937_64 random(20261214);
  for (int round = 0; round < 60; ++round) {
    const int64_t sourceBlock = int64_t{4096} << (random() % 5);  // 4 .. 64 KiB
    // Sizes, starts and clusters are all multiples of 512, which lets the model below work in
    // whole sectors. The disk often ends inside a block, so short last blocks are covered.
    const int64_t virtualSize = (int64_t{1} << 20) + static_cast<int64_t>(random() % 4096) * 512;
    TFakeContainer disk(virtualSize, sourceBlock);
    for (int64_t i = 0; i < disk.BlockCount(); ++i) {
      const auto r = random() % 4;
      disk.SetState(i, r == 0 ? TBlockState::bsAbsent : r == 1 ? TBlockState::bsZero : TBlockState::bsPresent);
    }
    TVolumeMapArray maps;
    int64_t position = static_cast<int64_t>(random() % 64) * 512;
    for (int v = 0; v < 3; ++v) {
      const int32_t clusterSize = static_cast<int32_t>(512 << (random() % 5));
      // Counts the whole clusters that still fit. The check below also guards the modulo against a
      // zero divisor, and count stays below room, so no volume passes the disk's end; a count of 0
      // gives an empty volume.
      const int64_t room = (virtualSize - position) / clusterSize;
      if (room <= 0) break;
      const int64_t count = static_cast<int64_t>(random() % static_cast<uint64_t>(room)) + 0;
      auto map = MakeMap(position, clusterSize, count);
      for (int64_t c = 0; c < count; ++c)
        if (random() % 3 == 0) map->Allocation->SetBit(c);
      if (count > 4) {
        // The run starts a quarter into the volume: with 10 clusters it covers 2 and 3. It may
        // include clusters that are already free, which must not matter.
        TDiscardable page{TDiscardKind::dkPageFile, "p", 0, {{count / 4, count / 4}}, false};
        map->Discardables.push_back(page);
      }
      // A gap of 0 to 7 sectors follows; 0 makes neighbours touch. Position only grows, so volumes
      // cannot overlap and the constructor has no reason to refuse them.
      position += clusterSize * count + static_cast<int64_t>(random() % 8) * 512;
      maps.push_back(std::move(map));
    }
    const TDiscardSelection discards = round % 2 ? AllDiscards : NoDiscards;
    const int64_t blockSize = int64_t{512} << (random() % 9);  // 512 B .. 128 KiB
    TTrimPlan plan(disk, maps, discards, blockSize);

    // Cluster states after discards, byte by byte at 512-byte granularity.
    const int64_t sectors = virtualSize / 512;
    std::vector<int> state(static_cast<size_t>(sectors), 0);  // 0 outside, 1 free, 2 allocated
    for (const auto& map : maps) {
      std::vector<bool> allocated(static_cast<size_t>(map->ClusterCount));
      for (int64_t c = 0; c < map->ClusterCount; ++c) allocated[static_cast<size_t>(c)] = map->Allocation->Get(c);
      // The only discardables made above are inactive page files, so the Page flag alone decides
      // here.
      if (discards.Page)
        for (const auto& file : map->Discardables)
          for (const auto& e : file.Extents)
            for (int64_t c = e.Start; c < e.End(); ++c) allocated[static_cast<size_t>(c)] = false;
      for (int64_t c = 0; c < map->ClusterCount; ++c)
        for (int64_t s = 0; s < map->ClusterSize / 512; ++s)
          state[static_cast<size_t>((map->Start + c * map->ClusterSize) / 512 + s)] = allocated[static_cast<size_t>(c)] ? 2 : 1;
    }
    int64_t liveBlocks = 0, reclaimable = 0, liveBytes = 0, withData = 0;
    // Runs of n blocks into which the rebuild hands the writer a block.
    const int64_t runBlocks = int64_t{1} << (random() % 7);  // 1 .. 64
    std::vector<bool> runWritten(static_cast<size_t>(plan.BlockCount() / runBlocks + 1));
    for (int64_t b = 0; b < plan.BlockCount(); ++b) {
      bool live = false;
      // One sector that is allocated or outside the volumes keeps the whole block live; only a
      // block made of free sectors alone can go. The min stops a short last block at the disk's
      // end.
      for (int64_t s = b * blockSize / 512; s < std::min(sectors, (b + 1) * blockSize / 512); ++s)
        if (state[static_cast<size_t>(s)] != 1) live = true;
      ASSERT_EQ(plan.Live().Get(b), live) << "round " << round << " block " << b;
      int64_t stored = 0;
      // Steps of 512 bytes cannot straddle container blocks, which are at least 4 KiB, so each
      // step is stored whole or not at all.
      for (int64_t o = b * blockSize; o < std::min(virtualSize, (b + 1) * blockSize); o += 512)
        if (disk.BlockState(o / sourceBlock) == TBlockState::bsPresent) stored += 512;
      if (stored > 0) ++withData;
      // The last byte, not the one after it: with 4 KiB blocks on both sides, block 0 ends at 4095
      // and touches container block 0 only, while 4096 would wrongly bring in block 1.
      const int64_t end = std::min(virtualSize, (b + 1) * blockSize) - 1;
      bool present = false;
      for (int64_t i = b * blockSize / sourceBlock; i <= end / sourceBlock; ++i)
        present = present || disk.BlockState(i) == TBlockState::bsPresent;
      // A run counts as written once a single block in it is live and has a present source; live
      // blocks over zero or absent data do not count.
      if (live && present) runWritten[static_cast<size_t>(b / runBlocks)] = true;
      if (live) {
        ++liveBlocks;
        liveBytes += stored;
      } else {
        reclaimable += stored;
      }
    }
    EXPECT_EQ(plan.LiveBlocks(), liveBlocks) << "round " << round;
    EXPECT_EQ(plan.LiveBytes(), liveBytes) << "round " << round;
    EXPECT_EQ(plan.ReclaimableBytes(), reclaimable) << "round " << round;
    EXPECT_EQ(plan.BlocksWithData(), withData) << "round " << round;
    EXPECT_EQ(plan.RunsWritten(runBlocks),
              std::count(runWritten.begin(), runWritten.end(), true))
        << "round " << round << ", runs of " << runBlocks;
    // Free extents of a random window.
    const int64_t w0 = static_cast<int64_t>(random() % static_cast<uint64_t>(sectors)) * 512;
    const int64_t wl = std::min<int64_t>(virtualSize - w0, 300 * 1024);
    // Neighbouring 512-byte pieces have to join as they are added, since the plan reports each
    // free stretch as one extent.
    TExtentList expected;
    for (int64_t o = w0; o < w0 + wl; o += 512)
      if (state[static_cast<size_t>(o / 512)] == 1) expected.Add(o, 512);
    EXPECT_EQ(plan.FreeExtents(w0, wl), expected.ToArray()) << "round " << round;
  }
}

}  // namespace
}  // namespace pelmor
