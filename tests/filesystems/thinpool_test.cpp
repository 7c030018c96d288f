// Thin pools in the disk walk, on a disk built from the template with pool metadata written
// by thin_restore.
#include "engine/filesystems/thinpool.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/core/errors.h"
#include "engine/volumes/thin.h"
#include "engine/filesystems/walk.h"
#include "tests/support/fixture.h"
#include "tests/support/testtools.h"
#include "tests/volumes/lvmbuilder.h"
#include "tests/volumes/tablebuilder.h"
#include "tests/support/sizes.h"

namespace pelmor {
namespace {

using namespace pelmor::test;
using S = TLvmSegText;

constexpr int64_t MetaAt = 2 * MiB;  // extent 0 of the physical volume at 1 MiB

// Pool metadata: the given devices, each mapping its first n chunks somewhere of its own.
std::vector<uint8_t> PoolMetadata(const TTempDir& dir, const std::vector<std::pair<int, int>>& devices,
                                  int transaction = 2) {
  // Sizes in the XML are in 512-byte sectors: 128 make a 64 KiB chunk, and 512 chunks make the 32
  // MiB of Data(). The default transaction must equal the transaction_id in Pool(), or the walk
  // refuses the pool.
  std::string xml = "<superblock uuid=\"\" time=\"1\" transaction=\"" + std::to_string(transaction) +
                    "\" flags=\"0\" version=\"2\" data_block_size=\"128\" nr_data_blocks=\"512\">\n";
  // Runs on across the devices so that no two share a chunk: {1, 2} and {3, 1} give device 1 the
  // data chunks 0 and 1, and device 3 chunk 2.
  int next = 0;
  for (const auto& [id, n] : devices) {
    xml += "<device dev_id=\"" + std::to_string(id) + "\" mapped_blocks=\"" + std::to_string(n) +
           "\" transaction=\"0\" creation_time=\"0\" snap_time=\"0\">\n";
    // A device that maps nothing gets no range element, as a range of length 0 would describe no
    // mapping.
    if (n > 0)
      xml += "<range_mapping origin_begin=\"0\" data_begin=\"" + std::to_string(next) + "\" length=\"" +
             std::to_string(n) + "\" time=\"0\"/>\n";
    next += n;
    xml += "</device>\n";
  }
  xml += "</superblock>\n";
  WriteFileBytes(dir / "pool.xml", std::vector<uint8_t>(xml.begin(), xml.end()));
  // thin_restore writes into an existing file and needs its room beforehand. 4 MiB is also the
  // size of the four extents in Meta(). Calls with the same dir overwrite both files, so the
  // result is returned as bytes.
  MakeSparseFile(dir / "meta.bin", 4 * MiB);
  RunOrFail("thin_restore -q -i " + ShellQuote(dir / "pool.xml") + " -o " + ShellQuote(dir / "meta.bin") + " 2>&1");
  return ReadFileBytes(dir / "meta.bin");
}

// The chunk size and transaction id here have to agree with the XML of PoolMetadata. The extra
// text lands inside the segment, after its other settings.
TLvmLvText Pool(const std::string& extra = "") {
  return {"pool", true, {S{0, 32, "thin-pool", {}, "metadata = \"pool_tmeta\"\npool = \"pool_tdata\"\n"
                                                   "transaction_id = 2\nchunk_size = 128\n" + extra}}};
}
// Physical extents are 1 MiB. The metadata volume takes extents 0 to 3, from 2 MiB on the disk,
// and the data volume below takes 4 to 35, from 6 MiB.
TLvmLvText Meta() { return {"pool_tmeta", false, {S{0, 4, "striped", {{"pv0", 0}}}}}; }
TLvmLvText Data() { return {"pool_tdata", false, {S{0, 32, "striped", {{"pv0", 4}}}}}; }
// 16 extents give a 16 MiB volume whatever the metadata maps, so most of it is unwritten in these
// tests.
TLvmLvText Thin(const std::string& name, int id, const std::string& extra = "") {
  return {name, true, {S{0, 16, "thin", {}, "thin_pool = \"pool\"\ndevice_id = " + std::to_string(id) + "\n" + extra}}};
}

// A 64 MiB MBR disk, one LVM partition at 1 MiB; the pool's metadata volume at 2 MiB.
struct TPoolDisk : TMemoryDisk {
  TPoolDisk(const std::vector<TLvmLvText>& lvs, const std::vector<uint8_t>& metadata) : TMemoryDisk(64 * MiB) {
    PutBootSignature(*this, 0);
    // Sector 2048 is 1 MiB and 122880 sectors are 60 MiB: 1 MiB before the first extent and then
    // the 59 extents of the volume group text.
    PutMbrEntry(*this, 0, 0, 0, 0x8E, 2048, 122880);
    TLvmPvShape shape;
    shape.Start = MiB;
    shape.PvId = RawPvId("THINPV");
    shape.Text = LvmVgText("vg", "vg-id", 1, 2048, {{"pv0", shape.PvId, 2048, 59}}, lvs);
    WriteLvmPv(*this, shape);
    // Written straight to where Meta() places its first extent, so the bytes and that volume's
    // position must be changed together.
    PutBytes(MetaAt, metadata.data(), metadata.size());
  }
};

TEST(ThinPoolWalk, UnwrittenVolumesAndAnEmptyPool) {
  PELMOR_REQUIRE_TOOL("thin_restore", "thin-provisioning-tools");
  TTempDir dir;
  {
    // Device 1 exists in the metadata but maps no chunk, so the volume has nothing to recognise a
    // file system by, and the pool has nothing in use.
    TPoolDisk disk({Pool(), Meta(), Data(), Thin("blank", 1)}, PoolMetadata(dir, {{1, 0}}));
    TDiskLayout layout;
    const TVolumeMapArray maps = WalkDisk(disk, layout);
    ASSERT_EQ(maps.size(), 4u);
    // The pool is row 2 here and its thin volumes follow from row 3; the same index holds in maps
    // and in layout.Partitions.
    EXPECT_EQ(maps[2]->Kind, TFsKind::fkThinPool);
    EXPECT_EQ(maps[2]->Version, "64 KB chunks, 1 thin volume");
    // The pool's row begins at its data volume, 6 MiB into the disk, not at its metadata.
    EXPECT_EQ(maps[2]->Start, MetaAt + 4 * MiB);
    EXPECT_EQ(maps[2]->UsedClusters(), 0);
    EXPECT_EQ(layout.Partitions[3].Name, "vg/blank (device 1)");
    EXPECT_EQ(layout.Partitions[3].Length, 16 * MiB);
    EXPECT_EQ(maps[3]->Reason, "no recognised file system");
    EXPECT_TRUE(maps[3]->Virtual);
  }
  {
    TPoolDisk disk({Pool(), Meta(), Data()}, PoolMetadata(dir, {}));
    TDiskLayout layout;
    const TVolumeMapArray maps = WalkDisk(disk, layout);
    ASSERT_EQ(maps.size(), 3u);
    EXPECT_EQ(maps[2]->Version, "64 KB chunks, 0 thin volumes");
    EXPECT_EQ(maps[2]->FreeClusters(), maps[2]->ClusterCount);
  }
  {
    // Chunks that a volume maps but whose file system is unknown stay used.
    TPoolDisk disk({Pool(), Meta(), Data(), Thin("raw", 1)}, PoolMetadata(dir, {{1, 3}}));
    TDiskLayout layout;
    const TVolumeMapArray maps = WalkDisk(disk, layout);
    ASSERT_EQ(maps.size(), 4u);
    // Compared in bytes, because the pool's cluster can be smaller than its 64 KiB chunk, as the
    // swap test below shows.
    EXPECT_EQ(maps[2]->UsedClusters() * maps[2]->ClusterSize, 3 * 65536);
    EXPECT_TRUE(maps[2]->Allocation->Get(0));
  }
}

TEST(ThinPoolWalk, PoolsThatCannotBeReadAreKeptWithTheirReason) {
  PELMOR_REQUIRE_TOOL("thin_restore", "thin-provisioning-tools");
  TTempDir dir;
  const std::vector<uint8_t> good = PoolMetadata(dir, {{1, 2}});
  std::vector<uint8_t> broken = good;
  // Flipping one bit of the superblock's magic is enough for the metadata to be refused.
  broken[thinsb::kMagic] ^= 1;
  struct Case {
    const char* what;
    std::vector<TLvmLvText> lvs;
    std::vector<uint8_t> metadata;
    std::string reason;
    TReasonKind kind;
  } cases[] = {
      {"damaged metadata", {Pool(), Meta(), Data(), Thin("t", 1)}, broken,
       "Thin pool metadata volume carries no superblock", TReasonKind::rkDamaged},
      {"no metadata volume", {Pool(), Data(), Thin("t", 1)}, good,
       "thin pool names metadata volume pool_tmeta, which the group lacks", TReasonKind::rkDamaged},
      {"striped data volume", {Pool(), Meta(), {"pool_tdata", false, {S{0, 32, "striped", {{"pv0", 4}, {"pv0", 40}}}}}, Thin("t", 1)},
       good, "thin pool data: LVM striped segment", TReasonKind::rkUnsupported},
  };
  // Such a pool does not stop the walk: it and its thin volumes keep their rows, each with a
  // reason. Rows are found by type text and not by index, since the case without a metadata volume
  // has fewer of them.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TPoolDisk disk(c.lvs, c.metadata);
    TDiskLayout layout;
    const TVolumeMapArray maps = WalkDisk(disk, layout);
    ASSERT_EQ(maps.size(), layout.Partitions.size());
    // Without this flag a walk that dropped the thin volume's row would pass unnoticed, since the
    // loop checks just the rows it finds.
    bool sawThin = false;
    for (size_t i = 1; i < maps.size(); ++i) {
      const TPartition& p = layout.Partitions[i];
      if (p.TypeText == "LVM thin pool") {
        EXPECT_EQ(maps[i]->Reason, c.reason);
        EXPECT_EQ(maps[i]->ReasonKind, c.kind);
        EXPECT_EQ(maps[i]->Allocation, nullptr);
      } else if (p.TypeText == "LVM thin volume") {
        sawThin = true;
        EXPECT_EQ(maps[i]->Reason, "its pool is not trimmed: " + c.reason);
        EXPECT_TRUE(maps[i]->Virtual);
      }
    }
    EXPECT_TRUE(sawThin);
  }
  // No data volume: only the metadata volume's row.
  TPoolDisk disk({Pool(), Meta(), Thin("t", 1)}, good);
  TDiskLayout layout;
  const TVolumeMapArray maps = WalkDisk(disk, layout);
  ASSERT_EQ(maps.size(), 2u);
  EXPECT_EQ(layout.Partitions[1].TypeText, "LVM thin pool metadata");
  EXPECT_EQ(maps[1]->Reason, "thin pool metadata, kept as it is");
}

// Here WalkDisk throws instead of returning rows with reasons. The cases set the volume group text
// against the metadata in both directions: a volume whose device is unknown, and a device that no
// volume names.
TEST(ThinPoolWalk, RefusalsEndTheWalk) {
  PELMOR_REQUIRE_TOOL("thin_restore", "thin-provisioning-tools");
  TTempDir dir;
  const std::vector<uint8_t> one = PoolMetadata(dir, {{1, 2}});
  const std::vector<uint8_t> two = PoolMetadata(dir, {{1, 2}, {3, 1}});
  // Transaction 5 against the 2 that Pool() names is the only difference from the first metadata.
  const std::vector<uint8_t> later = PoolMetadata(dir, {{1, 2}}, 5);
  struct Case {
    const char* what;
    std::vector<TLvmLvText> lvs;
    // A reference, unlike the copy in the test above, so the three vectors must outlive the cases.
    const std::vector<uint8_t>& metadata;
    bool declined;
    TReasonKind kind;
    std::string message;
  } cases[] = {
      {"merging", {Pool(), Meta(), Data(), Thin("t", 1, "merge = \"s\"\n")}, one, true, TReasonKind::rkBusy,
       "LVM thin volume vg/t is merging into s; let it finish in the guest"},
      {"unknown device", {Pool(), Meta(), Data(), Thin("t", 1), Thin("u", 7)}, one, true, TReasonKind::rkUnclean,
       "Thin volume vg/u (device 7) is unknown to the pool metadata; activate and deactivate the pool in the guest"},
      {"device without volume", {Pool(), Meta(), Data(), Thin("t", 1)}, two, true, TReasonKind::rkUnclean,
       "Thin pool vg/pool holds device 3, which no volume names; activate and deactivate the pool in the guest"},
      {"shared device id", {Pool(), Meta(), Data(), Thin("t", 1), Thin("u", 1)}, one, false, TReasonKind::rkDamaged,
       "LVM thin volumes t and u share device id 1"},
      {"transaction", {Pool(), Meta(), Data(), Thin("t", 1)}, later, true, TReasonKind::rkUnclean,
       "Thin pool is at transaction 5, lvm expects 2; activate and deactivate the pool in the guest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TPoolDisk disk(c.lvs, c.metadata);
    TDiskLayout layout;
    try {
      WalkDisk(disk, layout);
      ADD_FAILURE() << "accepted";
    } catch (const EDeclined& e) {
      // The class of the exception is part of the result: declined tells which of the two catch
      // clauses a case must reach.
      EXPECT_TRUE(c.declined);
      EXPECT_EQ(e.Message(), c.message);
      EXPECT_EQ(e.Reason(), c.kind);
    } catch (const EParseError& e) {
      EXPECT_FALSE(c.declined);
      EXPECT_EQ(e.Message(), c.message);
    }
  }
}

TEST(ThinPoolWalk, ExternalOriginIsNotRead) {
  PELMOR_REQUIRE_TOOL("thin_restore", "thin-provisioning-tools");
  TTempDir dir;
  // The origin sits at physical extent 40, past the end of the data volume at 35, so the two do
  // not overlap. Blocks that the thin volume has not written are found there and not in the pool,
  // so neither volume is read as a file system.
  TPoolDisk disk({Pool(), Meta(), Data(), Thin("t", 1, "external_origin = \"base\"\n"),
                  {"base", true, {S{0, 4, "striped", {{"pv0", 40}}}}}},
                 PoolMetadata(dir, {{1, 2}}));
  TDiskLayout layout;
  const TVolumeMapArray maps = WalkDisk(disk, layout);
  ASSERT_EQ(maps.size(), 5u);
  EXPECT_EQ(layout.Partitions[3].Name, "vg/t (device 1, external origin base)");
  EXPECT_EQ(maps[3]->Reason, "reads its unwritten blocks from external origin base");
  EXPECT_EQ(maps[3]->ReasonKind, TReasonKind::rkSnapshot);
  EXPECT_EQ(maps[2]->UsedClusters() * maps[2]->ClusterSize, 2 * 65536);  // its chunks stay
  EXPECT_EQ(layout.Partitions[4].Name, "vg/base");
  EXPECT_EQ(maps[4]->Reason, "external origin of thin volume t");
  EXPECT_EQ(maps[4]->Allocation, nullptr);
}


// A swap area in a thin volume and in its snapshot, which shares every chunk: the pages
// become one discardable of the pool (in units of the data volume), for the first volume;
// the header page stays live.
TEST(ThinPoolWalk, SwapInThinVolumesBecomesOneDiscardableOfThePool) {
  PELMOR_REQUIRE_TOOL("thin_restore", "thin-provisioning-tools");
  PELMOR_REQUIRE_TOOL("mkswap", "util-linux");
  // The swap reader has to be registered for the walk to recognise the area inside the thin
  // volumes.
  RegisterVolumeReaders();
  TTempDir dir;
  // Written by hand because PoolMetadata gives each device chunks of its own, while here both
  // devices must map the same data chunks, 32 to 47.
  std::string xml = "<superblock uuid=\"\" time=\"1\" transaction=\"2\" flags=\"0\" version=\"2\" "
                    "data_block_size=\"128\" nr_data_blocks=\"512\">\n";
  for (int id = 1; id <= 2; ++id)
    xml += "<device dev_id=\"" + std::to_string(id) + "\" mapped_blocks=\"16\" transaction=\"0\" "
           "creation_time=\"0\" snap_time=\"0\">\n<range_mapping origin_begin=\"0\" data_begin=\"32\" "
           "length=\"16\" time=\"0\"/>\n</device>\n";
  xml += "</superblock>\n";
  WriteFileBytes(dir / "pool.xml", std::vector<uint8_t>(xml.begin(), xml.end()));
  MakeSparseFile(dir / "meta.bin", 4 * MiB);
  RunOrFail("thin_restore -q -i " + ShellQuote(dir / "pool.xml") + " -o " + ShellQuote(dir / "meta.bin") + " 2>&1");
  MakeSparseFile(dir / "swap.img", MiB);
  RunOrFail("mkswap -q " + ShellQuote(dir / "swap.img") + " 2>&1");

  // One extent is 1 MiB, the size of swap.img and of the 16 mapped chunks, so the swap area fills
  // its volume exactly. Thin() would make it 16 MiB.
  auto thin = [](const std::string& name, int id, const std::string& extra) {
    return TLvmLvText{name, true, {S{0, 1, "thin", {}, "thin_pool = \"pool\"\ndevice_id = " + std::to_string(id) + "\n" + extra}}};
  };
  TPoolDisk disk({Pool(), Meta(), Data(), thin("sw", 1, ""), thin("sw2", 2, "origin = \"sw\"\n")},
                 ReadFileBytes(dir / "meta.bin"));
  const std::vector<uint8_t> swap = ReadFileBytes(dir / "swap.img");
  // Data chunk 32 starts 2 MiB into the data volume, so the area lands at 8 MiB on the disk.
  disk.PutBytes(MetaAt + 4 * MiB + 32 * 65536, swap.data(), swap.size());
  TDiskLayout layout;
  const TVolumeMapArray maps = WalkDisk(disk, layout);
  ASSERT_EQ(maps.size(), 5u);
  const TVolumeMap& pool = *maps[2];
  ASSERT_EQ(pool.Kind, TFsKind::fkThinPool);
  // The pool is counted in the swap area's 4 KiB pages rather than its 64 KiB chunks; otherwise
  // the header page could not be kept apart from the 15 other pages of its chunk.
  EXPECT_EQ(pool.ClusterSize, 4096);
  EXPECT_EQ(maps[3]->Kind, TFsKind::fkSwap) << maps[3]->Reason;
  // The volume's own row gives up its discardable, which is listed on the pool's row instead, in
  // the pool's units.
  EXPECT_TRUE(maps[3]->Discardables.empty());
  ASSERT_EQ(pool.Discardables.size(), 1u);
  const TDiscardable& d = pool.Discardables[0];
  EXPECT_EQ(d.Kind, TDiscardKind::dkSwap);
  // Tests that the name begins with the first volume's; the colon keeps sw2 from matching.
  EXPECT_EQ(d.Name.rfind("sw: ", 0), 0u) << d.Name;
  // Data block 32 is unit 512 of 4 KiB; the header page stays with the live data.
  EXPECT_EQ(d.Extents, (TExtentArray{{513, 255}}));
  EXPECT_TRUE(pool.Allocation->Get(512));
  // 16 chunks of 16 pages, counted once although two volumes map them. The discardable pages are
  // still part of the used count.
  EXPECT_EQ(pool.UsedClusters(), 256);
}

}  // namespace
}  // namespace pelmor
