/*
 * Checks how cluster runs are built, followed and read, on small memory disks with hand-written
 * tables. Runs come from TRunList directly or from a chain of table entries, then pass through the
 * coverage check, the reader and the conversion to extents. In the chain tests cluster numbers
 * start at 2 while Lcn values and bits start at 0, so cluster 10 appears as 8. A hole has Lcn -1
 * throughout. Damage is expected as an exception, and most tests compare its exact text.
 */
#include "engine/filesystems/runs.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/core/bits.h"
#include "engine/core/errors.h"
#include "tests/support/memdisk.h"

namespace pelmor {
// Readable runs in failure messages.
inline void PrintTo(const TRun& r, std::ostream* os) {
  *os << "{" << r.Vcn << "," << r.Lcn << "," << r.Length << "}";
}

namespace {

using test::TMemoryDisk;

// Turns a call into the text of its EPmrError so that it can be compared in one line. The fixed
// text for a call that does not throw matches no expected message, and exceptions of other types
// pass through and fail the test.
template <typename F>
std::string MessageOf(F&& f) {
  try {
    f();
  } catch (const EPmrError& e) {
    return e.Message();
  }
  return "(no error)";
}

TEST(TRunList, MergesContiguousRunsAndAdjacentHoles) {
  // 10 + 5 = 15 is where the second run starts, so both become one run of 8.
  TRunList a;
  a.AddRun(10, 5);
  a.AddRun(15, 3);
  EXPECT_EQ(a.ToArray(), (TRunArray{{0, 10, 8}}));
  EXPECT_EQ(a.Total, 8);

  // Cluster 17 is 15 + 2, as if the hole had used up disk clusters, yet the runs on either side
  // must stay separate.
  TRunList b;
  b.AddRun(10, 5);
  b.AddHole(2);
  b.AddRun(17, 1);
  EXPECT_EQ(b.ToArray(), (TRunArray{{0, 10, 5}, {5, -1, 2}, {7, 17, 1}}));
  EXPECT_EQ(b.Total, 8);

  TRunList c;
  c.AddHole(2);
  c.AddHole(3);
  c.AddRun(0, 1);  // a hole followed by a run does not merge
  EXPECT_EQ(c.ToArray(), (TRunArray{{0, -1, 5}, {5, 0, 1}}));

  // Many runs grow the capacity without losing any.
  TRunList d;
  // Starts 10 apart with length 1 never touch, so no two runs merge and the count shows a lost
  // one.
  for (int i = 0; i < 100; ++i) d.AddRun(i * 10, 1);
  EXPECT_EQ(d.Count, 100);
  EXPECT_EQ(d.ToArray()[99], (TRun{99, 990, 1}));
}

TEST(TRunList, RefusesEmptyAndNegativeRuns) {
  TRunList list;
  EXPECT_EQ(MessageOf([&] { list.AddRun(-1, 4); }), "Invalid run -1+4");
  EXPECT_EQ(MessageOf([&] { list.AddRun(5, 0); }), "Invalid run 5+0");
  EXPECT_EQ(MessageOf([&] { list.AddHole(0); }), "Invalid hole of 0 clusters");
  // The refused calls must leave nothing behind.
  EXPECT_EQ(list.Count, 0);
  // A total that would leave 64 bits is damage, not a wrap.
  list.AddRun(0, INT64_MAX);
  // The total already stands at INT64_MAX, so one more cluster would overflow it.
  EXPECT_THROW(list.AddHole(1), EParseError);
}

// A FAT32-style table of 4-byte entries at `tableOffset` of a memory disk.
class TTestChain : public TClusterChain {
 public:
  using TClusterChain::TClusterChain;
  uint32_t ReadEntry(int64_t cluster) override {
    // The window must be loaded before WindowByte is used. Positions are byte offsets from the
    // start of the table, not of the disk.
    LoadWindow(cluster * 4, 4);
    uint32_t v = 0;
    // Entries are little-endian, so the bytes are joined from the highest, at offset 3, down to
    // the lowest.
    for (int i = 3; i >= 0; --i) v = (v << 8) | WindowByte(cluster * 4 + i);
    // FAT32 entries use 28 bits; the top four are dropped so that they cannot disturb the
    // comparison with the markers.
    return v & 0x0FFFFFFF;
  }
};

// The lowest end-of-chain value; the fragmented case below ends on 0x0FFFFFFF, so higher values
// must count as an end too.
constexpr uint32_t EndMarker = 0x0FFFFFF8;
constexpr uint32_t BadMarker = 0x0FFFFFF7;

// Each case writes a few table entries, follows the chain from first and expects either runs or an
// error. The volume has clusters 2 to 101. In the fragmented case 2, 3, 10, 11 become two runs, at
// 0 and at 8. A loop has no end marker, so it is max that stops it.
TEST(FollowClusterChain, TableOfChains) {
  struct Case {
    const char* what;
    std::map<uint32_t, uint32_t> links;  // cluster -> entry
    int64_t first, max;
    TRunArray runs;
    // Null means the walk must succeed and give runs.
    const char* error;
  } cases[] = {
      {"straight", {{2, 3}, {3, 4}, {4, EndMarker}}, 2, 100, {{0, 0, 3}}, nullptr},
      {"fragmented", {{2, 3}, {3, 10}, {10, 11}, {11, 0x0FFFFFFF}}, 2, 100,
       {{0, 0, 2}, {2, 8, 2}}, nullptr},
      {"last cluster of the volume", {{101, EndMarker}}, 101, 100, {{0, 99, 1}}, nullptr},
      {"loop", {{2, 3}, {3, 4}, {4, 2}}, 2, 10, {}, "f: chain runs past 10 clusters"},
      {"self loop", {{5, 5}}, 5, 50, {}, "f: chain runs past 50 clusters"},
      {"link past the volume", {{2, 200}}, 2, 100, {}, "f: chain reaches cluster 200, outside the volume"},
      {"link to cluster 1", {{2, 1}}, 2, 100, {}, "f: chain reaches cluster 1, outside the volume"},
      {"first cluster 0", {}, 0, 100, {}, "f: chain reaches cluster 0, outside the volume"},
      {"first past the end", {}, 102, 100, {}, "f: chain reaches cluster 102, outside the volume"},
      {"bad cluster", {{2, BadMarker}}, 2, 100, {}, "f: chain runs into a bad cluster after 2"},
      {"free cluster", {{2, 3}, {3, 0}}, 2, 100, {}, "f: chain ends in a free cluster after 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TMemoryDisk disk(1 << 20);
    const int64_t tableOffset = 8192;
    for (auto [cluster, entry] : c.links) disk.Put32(tableOffset + 4 * cluster, entry);
    // The table has 102 entries for 100 clusters, because entries 0 and 1 belong to no cluster.
    TTestChain chain(disk, tableOffset, 4 * 102, 100, EndMarker, BadMarker);
    if (c.error == nullptr) {
      EXPECT_EQ(FollowClusterChain(chain, c.first, c.max, "f"), c.runs);
    } else {
      try {
        FollowClusterChain(chain, c.first, c.max, "f");
        ADD_FAILURE() << "no error";
      } catch (const EParseError& e) {
        EXPECT_EQ(e.Message(), c.error);
        EXPECT_EQ(e.Reason(), TReasonKind::rkDamaged);
      }
    }
  }
}

// Unlike FollowClusterChain, this walk stops quietly at damage and keeps what it has reached. The
// bits already set also end it, which is what stops a loop. In the joining case, 6 and 7 set bits
// 4 and 5, then cluster 3 is found marked as bit 1 and is not collected again.
TEST(MarkClusterChain, StopsAtMarkedEndBadFreeAndOutsideClustersAndCollectsUpToTheLimit) {
  struct Case {
    const char* what;
    std::map<uint32_t, uint32_t> links;  // cluster -> entry
    std::vector<int64_t> marked;         // bits set before the walk
    // The limit bounds only the collected list: with a limit of 2 all three clusters are still
    // marked.
    int64_t first, limit;
    std::vector<int64_t> reached;        // bits set after the walk
    std::vector<int64_t> collected;
  } cases[] = {
      {"straight", {{2, 3}, {3, 4}, {4, EndMarker}}, {}, 2, 10, {0, 1, 2}, {0, 1, 2}},
      {"collected up to the limit", {{2, 3}, {3, 4}, {4, EndMarker}}, {}, 2, 2, {0, 1, 2}, {0, 1}},
      {"loop ends at the first marked cluster", {{2, 3}, {3, 4}, {4, 2}}, {}, 2, 10, {0, 1, 2},
       {0, 1, 2}},
      {"joins a chain already marked", {{6, 7}, {7, 3}, {3, 4}}, {1}, 6, 10, {1, 4, 5}, {4, 5}},
      {"bad cluster", {{2, 3}, {3, BadMarker}}, {}, 2, 10, {0, 1}, {0, 1}},
      {"free entry", {{2, 3}, {3, 0}}, {}, 2, 10, {0, 1}, {0, 1}},
      {"link past the volume", {{2, 102}}, {}, 2, 10, {0}, {0}},
      {"first cluster outside", {}, {}, 1, 10, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TMemoryDisk disk(1 << 20);
    const int64_t tableOffset = 8192;
    for (auto [cluster, entry] : c.links) disk.Put32(tableOffset + 4 * cluster, entry);
    TTestChain chain(disk, tableOffset, 4 * 102, 100, EndMarker, BadMarker);
    TBitVector reached(100);
    // These bits stand for clusters reached by an earlier walk, so they also appear in the
    // expected result.
    for (int64_t b : c.marked) reached.SetBit(b);
    std::vector<int64_t> collected;
    MarkClusterChain(chain, c.first, reached, &collected, c.limit);
    std::vector<int64_t> bits;
    for (int64_t b = 0; b < 100; ++b)
      if (reached.Get(b)) bits.push_back(b);
    EXPECT_EQ(bits, c.reached);
    EXPECT_EQ(collected, c.collected);
  }
}

TEST(ReadClusters, ReadsTheClustersInTheGivenOrderAndAWholeChain) {
  TMemoryDisk disk(1 << 20);
  const int64_t start = 65536;
  // Cluster i is filled with the value i + 1, so a byte read back names its cluster and 0 never
  // comes from the data.
  for (int64_t i = 0; i < 10 * 512; ++i) disk.Put8(start + i, static_cast<uint8_t>(1 + i / 512));
  const TClusterSpace space = ClusterSpace(disk, start, 512, 10);
  // The order given is kept: cluster 4 (value 5) comes first, then cluster 1 (value 2).
  const std::vector<uint8_t> bytes = ReadClusters(space, {4, 1});
  ASSERT_EQ(bytes.size(), 1024u);
  EXPECT_EQ(bytes[0], 5);
  EXPECT_EQ(bytes[511], 5);
  EXPECT_EQ(bytes[512], 2);
  EXPECT_EQ(bytes[1023], 2);
  EXPECT_TRUE(ReadClusters(space, {}).empty());

  // Clusters 6, 7 and 3 (bits 4, 5 and 1) linked in a table.
  const int64_t tableOffset = 8192;
  disk.Put32(tableOffset + 4 * 6, 7);
  disk.Put32(tableOffset + 4 * 7, 3);
  disk.Put32(tableOffset + 4 * 3, EndMarker);
  TTestChain chain(disk, tableOffset, 4 * 12, 10, EndMarker, BadMarker);
  // Whole clusters are returned, 3 * 512 = 1536 bytes, in chain order and not in disk order.
  const std::vector<uint8_t> file = ReadChainBytes(chain, space, 6, 10, "f");
  ASSERT_EQ(file.size(), 1536u);
  EXPECT_EQ(file[0], 5);
  EXPECT_EQ(file[512], 6);
  EXPECT_EQ(file[1024], 2);
  // The chain has three clusters, so a maximum of 2 is an error and not a shorter result.
  EXPECT_EQ(MessageOf([&] { ReadChainBytes(chain, space, 6, 2, "f"); }),
            "f: chain runs past 2 clusters");
}

TEST(TClusterChain, WindowHoldsAnEntryAtThe64KiBBoundary) {
  TMemoryDisk disk(1 << 20);
  const int64_t tableOffset = 4096;
  const int64_t tableSize = 3 * 65536;
  disk.Put32(tableOffset + 65532, 0x0A0B0C0D);
  disk.Put32(tableOffset + 65536, 0x01020304);
  disk.Put32(tableOffset + 65540, 0x05060708);
  TTestChain chain(disk, tableOffset, tableSize, 40000, EndMarker, BadMarker);

  const int64_t before = disk.Reads;
  // Entry 16383 takes the last 4 bytes of the first 64 KiB stretch.
  EXPECT_EQ(chain.ReadEntry(65532 / 4), 0x0A0B0C0Du);
  EXPECT_EQ(disk.Reads, before + 1);
  EXPECT_EQ(chain.WindowStart, 0);
  // 0x10004 is 65536 + 4: the window reaches 4 bytes into the next stretch.
  EXPECT_EQ(chain.Window.size(), 0x10004u);
  // The 4 bytes past the 64 KiB stretch are in the same window.
  EXPECT_EQ(chain.ReadEntry(65536 / 4), 0x01020304u);
  EXPECT_EQ(disk.Reads, before + 1);
  // The next entry needs the next window.
  EXPECT_EQ(chain.ReadEntry(65540 / 4), 0x05060708u);
  // The entry at 65540 begins just where the first window ends. The new one starts at a multiple
  // of 65536, so it overlaps the old one by 4 bytes.
  EXPECT_EQ(disk.Reads, before + 2);
  EXPECT_EQ(chain.WindowStart, 65536);

  // The last window is cut at the table's end.
  chain.LoadWindow(tableSize - 4, 4);
  // The offset 196604 rounds down to 131072, and only 65536 bytes remain, so there are no 4 extra
  // ones.
  EXPECT_EQ(chain.WindowStart, 2 * 65536);
  EXPECT_EQ(chain.Window.size(), 65536u);
}

TEST(TClusterChain, EntriesOutsideTheTableAreRefused) {
  TMemoryDisk disk(1 << 20);
  TTestChain chain(disk, 0, 1000, 200, EndMarker, BadMarker);
  // The whole entry must fit: 998 is inside the table, but 998 + 4 = 1002 is not.
  EXPECT_EQ(MessageOf([&] { chain.LoadWindow(998, 4); }),
            "Table entry at 998 lies outside the 1000-byte table");
  EXPECT_EQ(MessageOf([&] { chain.LoadWindow(-4, 4); }),
            "Table entry at -4 lies outside the 1000-byte table");
  EXPECT_THROW(chain.WindowByte(0), EPmrError);  // nothing loaded yet
  // A table that claims to reach past the disk fails in the container's bounded read.
  TTestChain beyond(disk, (1 << 20) - 512, 4096, 200, EndMarker, BadMarker);
  EXPECT_THROW(beyond.LoadWindow(0, 4), EParseError);
  // After a failed read the start must still say that nothing is loaded, or a later lookup would
  // take stale bytes for the table.
  EXPECT_EQ(beyond.WindowStart, -1);
}

TEST(CheckRunsCover, ContiguityAndCoverage) {
  // The first run ends at VCN 4 and the next starts at 5. The first run must also start at VCN 0.
  EXPECT_EQ(MessageOf([] { CheckRunsCover({{0, 10, 4}, {5, 20, 1}}, 100, 512, "f"); }),
            "f: data runs are not contiguous at VCN 4");
  EXPECT_EQ(MessageOf([] { CheckRunsCover({{1, 10, 4}}, 100, 512, "f"); }),
            "f: data runs are not contiguous at VCN 0");
  // Two clusters give 1024 bytes, one less than needed.
  EXPECT_EQ(MessageOf([] { CheckRunsCover({{0, 10, 2}}, 1025, 512, "f"); }),
            "f: data runs cover 2 clusters, less than the 1025-byte size");
  // A hole counts as coverage: 2 + 1 clusters are exactly 1536 bytes. More clusters than needed
  // are accepted as well.
  EXPECT_NO_THROW(CheckRunsCover({{0, 10, 2}, {2, -1, 1}}, 1536, 512, "f"));
  EXPECT_NO_THROW(CheckRunsCover({{0, 10, 4}}, 1, 512, "f"));
  EXPECT_NO_THROW(CheckRunsCover({}, 0, 512, "f"));
}

TEST(ReadRuns, ReadsStoredRunsHolesAndZerosPastTheEnd) {
  TMemoryDisk disk(1 << 20);
  const int64_t start = 4096;
  for (int64_t i = 0; i < 10 * 512; ++i) disk.Put8(start + i, static_cast<uint8_t>(1 + i / 512));
  const TClusterSpace space = ClusterSpace(disk, start, 512, 10);
  // Clusters 4 and 5, a hole of one cluster, then cluster 1; the file is 3.5 clusters.
  const TRunArray runs{{0, 4, 2}, {2, -1, 1}, {3, 1, 1}};
  const int64_t size = 3 * 512 + 256;

  // The buffer is prefilled with 0xEE so that the zeros for the hole and for the part past the
  // size must really be written.
  std::vector<uint8_t> buffer(2048, 0xEE);
  ReadRuns(space, runs, size, 0, buffer.data(), 2048, "f");
  for (int i = 0; i < 2048; ++i) {
    // The size is 1792, so only the first 256 bytes of the last run hold its value 2; the rest of
    // that cluster reads as 0 although the disk has data there.
    uint8_t expected = i < 512 ? 5 : i < 1024 ? 6 : i < 1536 ? 0 : i < 1792 ? 2 : 0;
    ASSERT_EQ(buffer[i], expected) << i;
  }

  // Across the size: data, then zeros; past the size: zeros only.
  std::vector<uint8_t> tail(100, 0xEE);
  // The read starts at 1782, so ten bytes come from the file and the other ninety are zeros.
  ReadRuns(space, runs, size, size - 10, tail.data(), 100, "f");
  EXPECT_EQ(tail[9], 2);
  EXPECT_EQ(tail[10], 0);
  std::vector<uint8_t> past(10, 0xEE);
  ReadRuns(space, runs, size, size + 5000, past.data(), 10, "f");
  EXPECT_EQ(past, std::vector<uint8_t>(10, 0));

  // Nothing to read.
  ReadRuns(space, runs, size, 0, nullptr, 0, "f");
}

// The volume has 10 clusters, so 8 + 4 passes its end. A start near INT64_MAX must be refused
// without the sum wrapping to a small number. Offset 600 falls in VCN 1, which a single run of one
// cluster does not cover.
TEST(ReadRuns, RunsOutsideTheVolumeOrMissingAreDamage) {
  TMemoryDisk disk(1 << 20);
  const TClusterSpace space = ClusterSpace(disk, 0, 512, 10);
  std::vector<uint8_t> buffer(512);
  struct Case {
    TRunArray runs;
    int64_t position;
    const char* error;
  } cases[] = {
      {{{0, 8, 4}}, 0, "f: run at cluster 8 (4 clusters) lies outside the volume"},
      {{{0, 11, 1}}, 0, "f: run at cluster 11 (1 clusters) lies outside the volume"},
      {{{0, INT64_MAX - 1, 4}}, 0,
       "f: run at cluster 9223372036854775806 (4 clusters) lies outside the volume"},
      {{{1, 0, 4}}, 0, "f at offset 0 has no run"},
      {{{0, 0, 1}}, 600, "f at offset 600 has no run"},
      {{{0, 0, 1}}, -1, "f at offset -1 has no run"},
  };
  for (const Case& c : cases) {
    try {
      // The stated size of 1 MiB keeps offset 600 below the end of the file; past the end it would
      // give zeros and no error.
      ReadRuns(space, c.runs, 1 << 20, c.position, buffer.data(), 512, "f");
      ADD_FAILURE() << "no error: " << c.error;
    } catch (const EParseError& e) {
      EXPECT_EQ(e.Message(), c.error);
    }
  }
  // A run at the very end of the volume is inside it.
  EXPECT_NO_THROW(ReadRuns(space, {{0, 9, 1}}, 512, 0, buffer.data(), 512, "f"));
}

TEST(RunsToExtents, SkipsHolesAndClustersBeforeTheStart) {
  const TRunArray runs{{0, 100, 5}, {5, 200, 2}};
  // Starting at VCN 3 drops three clusters from the first run: 100 + 3 = 103, with 5 - 3 = 2 left.
  EXPECT_EQ(RunsToExtents(runs, 3), (TExtentArray{{103, 2}, {200, 2}}));
  EXPECT_EQ(RunsToExtents(runs), (TExtentArray{{100, 5}, {200, 2}}));
  // The runs cover VCNs 0 to 6, so a start at 7 leaves nothing.
  EXPECT_EQ(RunsToExtents(runs, 7), TExtentArray{});
  // Holes are skipped; touching runs merge after normalization.
  EXPECT_EQ(RunsToExtents({{0, 10, 2}, {2, -1, 3}, {5, 12, 1}, {6, 0, 1}}),
            (TExtentArray{{0, 1}, {10, 3}}));
  // The hole is counted here, 2 + 3 + 1 = 6, although RunsToExtents leaves it out.
  EXPECT_EQ(RunsClusterCount({{0, 10, 2}, {2, -1, 3}, {5, 12, 1}}), 6);
}

}  // namespace
}  // namespace pelmor
