// APFS containers: mkapfs containers against their space manager and apfsck, a trimmed copy
// checked by apfsck, and tables of patched superblocks, space managers and free queues.
#include "engine/filesystems/apfs.h"

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "engine/containers/open.h"
#include "engine/containers/registry.h"
#include "engine/core/crc.h"
#include "engine/core/errors.h"
#include "engine/trim/analyse.h"
#include "engine/trim/trim.h"
#include "tests/support/damage.h"
#include "tests/support/fixture.h"
#include "tests/support/gptdisk.h"
#include "tests/support/memdisk.h"
#include "tests/support/testtools.h"
#include "tests/support/sizes.h"

namespace pelmor {
namespace {

using test::RunCommand;
using test::RunOrFail;
using test::ShellQuote;
using test::TMemoryDisk;
using test::TTempDir;

// Block size of the containers built here. Block numbers become byte offsets by multiplying with
// it, and the mkapfs test confirms that the reader finds the same size.
constexpr int64_t Bs = 4096;

const TApfsReader& Reader() { return TApfsReader::Instance; }

// Registers the classes on every call, because gtest may run any test alone or in another order.
// The format is stated as raw, so opening does not depend on detection.
std::unique_ptr<TContainer> OpenRaw(const std::string& path) {
  RegisterContainerClasses();
  RegisterVolumeReaders();
  return OpenImage(path, TContainerFormat::cfRaw);
}

// The image starts as a sparse file, so the 1 TiB case takes up only the blocks that mkapfs really
// writes.
void MakeApfs(const std::string& image, int64_t size, const std::string& label) {
  test::MakeSparseFile(image, static_cast<uint64_t>(size));
  RunOrFail("mkapfs -L " + ShellQuote(label) + " " + ShellQuote(image) + " 2>&1");
}

// The free count the space manager states, found without the reader: the newest
// checkpoint-mapped object of type 0x80000005 in the data area.
int64_t StatedFreeBlocks(const std::string& image) {
  // Block 0 gives the place of the checkpoint data area; the search then looks at the first bytes
  // of each block there instead of following the checkpoint maps, which keeps it independent of
  // the reader.
  const auto b0 = test::ReadFileRange(image, 0, Bs);
  const int64_t dataBase = static_cast<int64_t>(ReadLe64At(b0, ApfsNx::DataBase));
  const int64_t dataBlocks = ReadLe32At(b0, ApfsNx::DataBlocks);
  uint64_t bestXid = 0;
  // Stays -1 when no space manager is found, a value that no real free count can equal.
  int64_t free = -1;
  for (int64_t i = 0; i < dataBlocks; ++i) {
    const auto b = test::ReadFileRange(image, static_cast<uint64_t>((dataBase + i) * Bs), Bs);
    if ((ReadLe32At(b, ApfsObj::Type) & ApfsTypeMask) != ApfsTypeSpaceman) continue;
    // The area can hold copies from several transactions. The first one found is taken whatever
    // its number, later ones only if they are at least as new: with transactions 4, 6, 5 in block
    // order, the count of 6 is kept.
    if (free >= 0 && ReadLe64At(b, ApfsObj::Xid) < bestXid) continue;
    bestXid = ReadLe64At(b, ApfsObj::Xid);
    free = static_cast<int64_t>(ReadLe64At(b, ApfsSm::FreeCount));
  }
  return free;
}

// --- real containers ----------------------------------------------------------------

TEST(ApfsReader, ProbeNeedsMagicAndSuperblockType) {
  TBytes bytes(4096, 0);
  WriteText(bytes, ApfsNx::Magic, "NXSB");
  WriteLe32(bytes, ApfsObj::Type, 0x80000001);
  EXPECT_TRUE(Reader().Probe(TParseBuffer("boot", bytes, 0)));
  // Type and magic are spoiled one at a time, with the type put right again before the magic is
  // changed, so each is shown to be enough for a refusal.
  WriteLe32(bytes, ApfsObj::Type, 0x0000000D);
  EXPECT_FALSE(Reader().Probe(TParseBuffer("boot", bytes, 0)));
  WriteLe32(bytes, ApfsObj::Type, 0x80000001);
  WriteText(bytes, ApfsNx::Magic, "APSB");
  EXPECT_FALSE(Reader().Probe(TParseBuffer("boot", bytes, 0)));
  // The four magic bytes sit at offsets 32 to 35, so a 35-byte buffer ends one byte short of them;
  // Probe must say no instead of raising an error.
  EXPECT_FALSE(Reader().Probe(TParseBuffer("boot", TBytes(35, 0), 0)));
}

struct TSizeCase {
  const char* Name;
  int64_t Size;
};

class ApfsMkapfs : public ::testing::TestWithParam<TSizeCase> {};

// The map's free blocks are the space manager's (which apfsck has checked against its own
// walk), every chunk bitmap was read, and the volume is named.
TEST_P(ApfsMkapfs, AllocationMatchesTheSpaceManagerAndApfsck) {
  PELMOR_REQUIRE_TOOL("mkapfs", "apfsprogs");
  TTempDir dir;
  const std::string image = dir / "c.img";
  MakeApfs(image, GetParam().Size, "Data");
  const auto check = RunCommand("apfsck " + ShellQuote(image));
  // Stops here if apfsck objects, since the space manager's count is a fair yardstick only in a
  // consistent container.
  ASSERT_EQ(check.ExitCode, 0) << check.Out << check.Err;

  auto disk = OpenRaw(image);
  // Uses TApfs directly instead of Reader() because the counters and area addresses it gathers
  // during Run are compared below.
  TApfs apfs(*disk, 0, disk->VirtualSize());
  const auto map = apfs.Run();
  EXPECT_EQ(map->Kind, TFsKind::fkApfs);
  EXPECT_EQ(map->Label, "Data");
  EXPECT_EQ(map->Note, "");
  EXPECT_EQ(map->ClusterSize, Bs);
  EXPECT_EQ(map->ClusterCount, GetParam().Size / Bs);
  ASSERT_TRUE(map->Allocation);
  EXPECT_EQ(map->FreeClusters(), StatedFreeBlocks(image));
  // One bitmap block has 4096 * 8 = 32768 bits, one per block, and the division rounds up. 128 MiB
  // is 32768 blocks and one chunk, 8 GiB has 64 chunks and 1 TiB has 8192.
  EXPECT_EQ(apfs.ChunksSeen, (map->ClusterCount + Bs * 8 - 1) / (Bs * 8));
  EXPECT_EQ(apfs.FreeCounted, map->FreeClusters());
  // Block 0 and both checkpoint areas are allocated.
  EXPECT_TRUE(map->Allocation->Get(0));
  // CountSet equals the length of the range only if every block in it is marked.
  EXPECT_EQ(map->Allocation->CountSet(apfs.DescBase, apfs.DescBlocks), apfs.DescBlocks);
  EXPECT_EQ(map->Allocation->CountSet(apfs.DataBase, apfs.DataBlocks), apfs.DataBlocks);
  EXPECT_GT(map->FreeClusters(), map->ClusterCount / 2);
}

// The sizes run from a single chunk to thousands, so the walk over chunk-info blocks is tested
// beyond the one-chunk container that the patched tests use. The last argument turns each case's
// Name into part of the test name.
INSTANTIATE_TEST_SUITE_P(Sizes, ApfsMkapfs,
                         ::testing::Values(TSizeCase{"Mib128", 128 * MiB},
                                           TSizeCase{"Gib8", 8192 * MiB},
                                           TSizeCase{"Tib1", 1024 * 1024 * MiB}),
                         [](const auto& info) { return std::string(info.param.Name); });

// A container in a GPT partition is found by the walk, trimmed, and passes apfsck; its free
// blocks, filled with garbage first, are gone from the output.
TEST(ApfsTrim, TrimmedCopyPassesApfsck) {
  PELMOR_REQUIRE_TOOL("mkapfs", "apfsprogs");
  PELMOR_REQUIRE_TOOL("sfdisk", "fdisk");
  TTempDir dir;
  const std::string part = dir / "part.img";
  MakeApfs(part, 128 * MiB, "Trimmed");
  // Taken before the garbage is written, as this search reads raw blocks and should see only what
  // mkapfs wrote.
  const int64_t free = StatedFreeBlocks(part);
  {
    // The inner block closes the reader's disk before apfsck and the partition copy use the
    // changed image.
    auto disk = OpenRaw(part);
    const auto map = Reader().Read(*disk, 0, disk->VirtualSize());
    // Garbage in every free block: whatever the trim keeps by mistake stays visible.
    std::vector<uint8_t> junk(Bs, 0x5A);
    for (int64_t b = 0; b < map->ClusterCount; ++b)
      if (!map->Allocation->Get(b)) test::PatchFileBytes(part, static_cast<uint64_t>(b * Bs), junk);
  }
  // The container must still pass with its free blocks overwritten; if the map had called a needed
  // block free, the garbage would have destroyed it.
  ASSERT_EQ(RunCommand("apfsck " + ShellQuote(part)).ExitCode, 0);
  const std::string disk = dir / "disk.img";
  // The disk is 2 MiB larger than the partition, which leaves room for the partition tables at
  // both ends.
  ASSERT_EQ(test::PutPartitionInGptDisk(disk, 130 * MiB, part, 128 * MiB), "");

  RegisterContainerClasses();
  RegisterVolumeReaders();
  const std::string output = dir / "out.img";
  TTrimOptions options = DefaultTrimOptions();
  // With trim blocks of the same size as the container's blocks, a single free block can be
  // dropped even between two used ones.
  options.BlockSize = 4096;
  auto report = TrimToFile(disk, output, options, "", nullptr);
  ASSERT_EQ(report->Analysis->Volumes.size(), 1u);
  EXPECT_EQ(report->Analysis->Volumes[0].Kind, TFsKind::fkApfs);
  EXPECT_TRUE(report->Verified);
  // The garbage gave the free blocks storage of their own, so the output must be smaller by free *
  // 4096 bytes; 64 KiB are allowed on top.
  EXPECT_LE(test::AllocatedSize(output),
            test::AllocatedSize(disk) - static_cast<uint64_t>(free * Bs) + 64 * 1024);

  const std::string back = dir / "back.img";
  // Cuts the partition out again for apfsck: it starts 1 MiB into the disk and is 128 MiB long.
  RunOrFail("dd if=" + ShellQuote(output) + " of=" + ShellQuote(back) +
            " bs=1M skip=1 count=128 status=none");
  const auto check = RunCommand("apfsck " + ShellQuote(back));
  EXPECT_EQ(check.ExitCode, 0) << check.Out << check.Err;
  const auto b = test::ReadFileRange(back, 0, Bs);
  // Makes sure that the copy starts with the container's magic, so the range checked above was the
  // partition and not some other part of the disk.
  EXPECT_TRUE(b[32] == 'N' && b[33] == 'X');
}

// --- patched containers ---------------------------------------------------------------

// A 128 MiB mkapfs container held in memory, with the places of its objects.
class TApfsFixture {
 public:
  // The first call runs mkapfs and the result is kept for the whole process, so the many cases
  // copy it instead of formatting again. A test must require the mkapfs tool before it calls this.
  // The temporary folder may go when the lambda ends because the image has been read into memory.
  static const TApfsFixture& Base() {
    static TApfsFixture* base = [] {
      TTempDir dir;
      const std::string image = dir / "base.img";
      MakeApfs(image, 128 * MiB, "Vol1");
      return new TApfsFixture(test::ReadFileBytes(image));
    }();
    return *base;
  }

  explicit TApfsFixture(const std::vector<uint8_t>& bytes)
      : Disk(std::make_unique<TMemoryDisk>(bytes)) {
    Locate();
  }
  // Gives the new fixture a disk object of its own with the same size and pages, then finds the
  // places again from that disk.
  TApfsFixture(const TApfsFixture& other) : Disk(std::make_unique<TMemoryDisk>(other.Disk->VirtualSize())) {
    Disk->Pages = other.Disk->Pages;
    Locate();
  }

  void Locate() {
    // Runs the reader's own first steps in the reader's order, as each needs the one before: block
    // 0 gives the checkpoint areas, the newest superblock in them names its maps, and the maps
    // give the objects to load. The places are worked out once, so after AddCheckpoint they still
    // point at the first checkpoint.
    TApfs a(*Disk, 0, Disk->VirtualSize());
    a.ReadContainerSuperblock();
    a.FindLatestCheckpoint();
    a.ReadCheckpointMaps();
    a.LoadEphemerals();
    Checkpoint = a.DescBase + a.CheckpointIndex;
    // The superblock states the map's position as an index into the descriptor area, so the area's
    // base is added to get a block number.
    CheckpointMap = a.DescBase + static_cast<int64_t>(a.Superblock->ReadU32(ApfsNx::DescIndex));
    Spaceman = a.Ephemerals[static_cast<size_t>(a.SpacemanIndex)].Address;
    const TParseBuffer sm = a.EphemeralBuffer(a.SpacemanIndex, "sm");
    // The space manager names the tree by object id; the checkpoint maps translate that id into a
    // block address.
    FreeQueueRoot = a.Ephemerals[static_cast<size_t>(a.IndexOfEphemeral(sm.ReadU64(ApfsSm::FqTreeOid)))].Address;
    // The first entry of the address table is enough, because a 128 MiB container has one chunk
    // and so one chunk-info block.
    Cib = sm.ReadI64(sm.ReadU32(ApfsSm::AddrOffset));
    // Takes the bitmap address from the first chunk record of that chunk-info block.
    Bitmap = Le64(Cib * Bs + ApfsSm::ListEntries + ApfsSm::CiBitmap);
    int64_t volume = 0;
    // Volumes are found through the object map: the first volume id in the superblock is looked up
    // as of the checkpoint's transaction. If the lookup fails, Volume stays 0, which the snapshot
    // test checks before it patches that block.
    const TParseBuffer omap = a.ReadObject(a.Superblock->ReadI64(ApfsNx::OmapAddress), 1, ApfsTypeOmap, "omap");
    if (a.OmapLookup(omap.ReadI64(ApfsOmap::TreeRoot), a.Superblock->ReadU64(ApfsNx::FsOids), a.CheckpointXid, volume))
      Volume = volume;
  }

  // Reads from the highest byte down, so the byte at the lowest address ends up lowest: 01 02
  // followed by six zeros gives 0x201.
  int64_t Le64(int64_t at) const {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | Disk->Get8(at + i);
    return static_cast<int64_t>(v);
  }
  // Reads eight bytes and drops the upper four, so the field must have four more bytes of disk
  // behind it. The result is not sign-extended: FFFFFFFF gives 4294967295.
  int64_t Le32(int64_t at) const { return Le64(at) & 0xFFFFFFFF; }
  // Refreshes an object's Fletcher-64 checksum.
  void Seal(int64_t block) {
    std::vector<uint8_t> b(Bs);
    Disk->DoRead(block * Bs, b.data(), Bs);
    // The checksum fills the first 8 bytes of the block and covers the other 4088, so it must be
    // computed after every other change.
    Disk->Put64(block * Bs, Fletcher64(b.data() + 8, Bs - 8));
  }
  // The offset counts from the start of the block. Resealing lets the reader get past the checksum
  // to the check a test is after; tests that want a bad checksum write through Disk directly.
  void Put32(int64_t block, int64_t at, uint32_t v) { Disk->Put32(block * Bs + at, v); Seal(block); }
  void Put64(int64_t block, int64_t at, uint64_t v) { Disk->Put64(block * Bs + at, v); Seal(block); }
  // Block 0 and the checkpoint superblock together.
  void PutBoth64(int64_t at, uint64_t v) {
    Put64(0, at, v);
    Put64(Checkpoint, at, v);
  }
  void PutBoth32(int64_t at, uint32_t v) {
    Put32(0, at, v);
    Put32(Checkpoint, at, v);
  }
  // The lowest bit of a byte stands for the lowest block: block 30010 is bit 2 of byte 3751. Block
  // numbers serve directly as bit numbers because the container has a single chunk that starts at
  // block 0.
  bool BitmapBit(int64_t block) const { return (Disk->Get8(Bitmap * Bs + block / 8) >> (block % 8)) & 1; }
  // Marks blocks allocated in the chunk bitmap and keeps every free count right.
  void Allocate(int64_t first, int64_t count) {
    int64_t newly = 0;
    for (int64_t b = first; b < first + count; ++b) {
      // A block that is already marked must not lower the free counts again. For the overlapping
      // records 30000+4 and 30002+1 the second call changes nothing.
      if (BitmapBit(b)) continue;
      const int64_t at = Bitmap * Bs + b / 8;
      // No Seal follows because the bitmap block is all bits and carries no checksum of its own.
      Disk->Put8(at, static_cast<uint8_t>(Disk->Get8(at) | 1 << (b % 8)));
      ++newly;
    }
    const int64_t rec = Cib * Bs + ApfsSm::ListEntries;
    // The free count is stated twice, in the chunk record and in the space manager. The reader
    // compares both with what it counts, so both must drop by the same number or the container is
    // refused as damaged.
    Put32(Cib, ApfsSm::ListEntries + ApfsSm::CiFreeCount,
          static_cast<uint32_t>(Le32(rec + ApfsSm::CiFreeCount) - newly));
    Put64(Spaceman, ApfsSm::FreeCount, static_cast<uint64_t>(Le64(Spaceman * Bs + ApfsSm::FreeCount) - newly));
  }
  // Moves the checkpoint to transaction xid (superblock and map).
  void SetXid(uint64_t xid) {
    // Both blocks must carry the same number, or the reader reports a map of another transaction.
    // The other objects keep their older number, which is allowed; only objects newer than the
    // checkpoint are refused.
    Put64(Checkpoint, ApfsObj::Xid, xid);
    Put64(CheckpointMap, ApfsObj::Xid, xid);
  }

  // One entry of the free queue: a run of blocks starting at First that was freed in transaction
  // Xid.
  struct TRecord {
    uint64_t Xid;
    int64_t First;
    int64_t Count;  // 1 is written as the 0xFFFF value offset; negative: -n written explicitly
  };
  // Fills the main free queue's root leaf with the records and sets the space manager's
  // count and oldest transaction.
  void SetFreeQueue(const std::vector<TRecord>& records, int64_t count, uint64_t oldest) {
    // The node is laid out from both ends: the table and then the keys grow upward from the node's
    // data start, while the values are placed downward from the info record at the block's end.
    const int64_t node = FreeQueueRoot * Bs;
    // Room for 32 entries of 4 bytes, a key offset and a value offset each. More than 32 records
    // would run into the keys.
    const int64_t tableLength = 4 * 32;
    Disk->Put16(node + ApfsNode::Flags, ApfsNode::FlagRoot | ApfsNode::FlagLeaf | ApfsNode::FlagFixed);
    Disk->Put16(node + ApfsNode::Level, 0);
    Disk->Put32(node + ApfsNode::KeyCount, static_cast<uint32_t>(records.size()));
    Disk->Put16(node + ApfsNode::TableOffset, 0);
    Disk->Put16(node + ApfsNode::TableLength, tableLength);
    const int64_t keys = node + ApfsNode::Data + tableLength;
    // Value offsets count backwards from this point, which is where the root's info record begins.
    const int64_t valueEnd = node + Bs - ApfsNode::InfoSize;
    for (size_t i = 0; i < records.size(); ++i) {
      const TRecord& r = records[i];
      const int64_t e = node + ApfsNode::Data + 4 * static_cast<int64_t>(i);
      // Key offsets are relative to the key area. A key takes 16 bytes, transaction first and then
      // block number, so the third record's key is at offset 32.
      Disk->Put16(e, static_cast<uint16_t>(16 * i));
      Disk->Put64(keys + 16 * static_cast<int64_t>(i), r.Xid);
      Disk->Put64(keys + 16 * static_cast<int64_t>(i) + 8, static_cast<uint64_t>(r.First));
      // A run of one block stores no length; the special offset alone says so.
      if (r.Count == 1) {
        Disk->Put16(e + 2, ApfsNode::NoValue);
      } else {
        // The distance back from valueEnd grows by 8 for each record: the first value lies 8 bytes
        // before it, the third 24. Records without a value leave their slot unused.
        const uint16_t v = static_cast<uint16_t>(8 * (i + 1));
        Disk->Put16(e + 2, v);
        // A count of -1 is written as a stored 1, the form that the reader refuses, so a test can
        // tell it apart from the usual run of one.
        Disk->Put64(valueEnd - v, static_cast<uint64_t>(r.Count < 0 ? -r.Count : r.Count));
      }
    }
    // The tree is this one node, and the reader compares the stated number of nodes with those it
    // has visited.
    Disk->Put64(node + Bs - ApfsNode::InfoSize + ApfsNode::InfoNodeCount, 1);
    // The writes above went straight to the disk, so the node is sealed once at the end; the two
    // space manager fields below are resealed by Put64.
    Seal(FreeQueueRoot);
    Put64(Spaceman, ApfsSm::FqCount, static_cast<uint64_t>(count));
    Put64(Spaceman, ApfsSm::FqOldestXid, oldest);
  }

  std::unique_ptr<TVolumeMap> Read() const { return Reader().Read(*Disk, 0, Disk->VirtualSize()); }

  std::unique_ptr<TMemoryDisk> Disk;
  // These are block numbers within the container, not byte offsets.
  int64_t Checkpoint = 0, CheckpointMap = 0, Spaceman = 0, FreeQueueRoot = 0, Cib = 0, Bitmap = 0;
  int64_t Volume = 0;
};

// Declined tells which exception the patch must cause: EDeclined for a container that is sound but
// busy, EParseError for the rest. Message is compared in full for the former and as a prefix for
// the latter, so a row may leave out numbers that depend on mkapfs.
struct TApfsRefusal {
  const char* Name;
  std::function<void(TApfsFixture&)> Patch;
  bool Declined;
  TReasonKind Reason;
  std::string Message;
};

TEST(ApfsRefusals, EachFaultGivesItsReasonAndMessage) {
  PELMOR_REQUIRE_TOOL("mkapfs", "apfsprogs");
  const TApfsFixture& base = TApfsFixture::Base();
  const auto dm = TReasonKind::rkDamaged;
  const auto un = TReasonKind::rkUnsupported;
  // Most patches reseal the block, so that the check named by the row is reached and not the
  // checksum. The limits come from the container's 134217728 / 4096 = 32768 blocks: 32769 is one
  // too many, and a bitmap at block 70 lies at byte 0x46000. Two rows take their numbers from the
  // base container because mkapfs chooses them.
  const std::vector<TApfsRefusal> cases = {
      {"magic", [](TApfsFixture& f) { f.Disk->PutText(32, "NXSX"); }, false, dm,
       "APFS container superblock magic is missing"},
      {"block size 2048", [](TApfsFixture& f) { f.Put32(0, ApfsNx::BlockSize, 2048); }, false, dm,
       "APFS block size 2048 is invalid"},
      {"block size 12288", [](TApfsFixture& f) { f.Put32(0, ApfsNx::BlockSize, 12288); }, false, dm,
       "APFS block size 12288 is invalid"},
      {"block size 131072", [](TApfsFixture& f) { f.Put32(0, ApfsNx::BlockSize, 131072); }, false, dm,
       "APFS block size 131072 is invalid"},
      {"block 0 checksum", [](TApfsFixture& f) { f.Disk->Put8(100, 0x77); }, false, dm,
       "APFS container superblock fails its checksum"},
      {"one block too many", [](TApfsFixture& f) { f.Put64(0, ApfsNx::BlockCount, 32769); }, false, dm,
       "APFS 32769 blocks of 4096 bytes do not fit the 134217728-byte partition"},
      {"version 1", [](TApfsFixture& f) { f.Put64(0, ApfsNx::IncompatFeatures, 3); }, false, un,
       "APFS container superblock: version 1 (prerelease) containers are not supported"},
      {"fusion id", [](TApfsFixture& f) { f.Put32(0, ApfsNx::FusionUuid + 12, 1); }, false, un,
       "APFS container superblock: Fusion Drive containers are not supported"},
      {"fusion wbc in checkpoint", [](TApfsFixture& f) { f.Put64(f.Checkpoint, ApfsNx::FusionWbc, 5); },
       false, un, "APFS checkpoint superblock: Fusion Drive containers are not supported"},
      {"unknown feature", [](TApfsFixture& f) { f.Put64(0, ApfsNx::IncompatFeatures, 0x202); }, false, un,
       "APFS container superblock: incompatible feature 0x200 is not supported"},
      {"not version 2", [](TApfsFixture& f) { f.Put64(0, ApfsNx::IncompatFeatures, 0); }, false, un,
       "APFS container superblock: not a version 2 container"},
      {"ro compat", [](TApfsFixture& f) { f.Put64(0, ApfsNx::RoCompatFeatures, 4); }, false, un,
       "APFS container superblock: read-only compatible feature 0x4 is not supported"},
      {"area in a tree", [](TApfsFixture& f) { f.Put32(0, ApfsNx::DataBlocks, 0x80001000); }, false, un,
       "APFS checkpoint areas held in a tree are not supported"},
      {"data area outside", [](TApfsFixture& f) { f.Put64(0, ApfsNx::DataBase, 32000); }, false, dm,
       "APFS checkpoint data area 32000+5904 lies outside the container"},
      {"no valid checkpoint", [](TApfsFixture& f) { f.Disk->Put8(f.Checkpoint * Bs + 2000, 1); }, false, dm,
       "APFS checkpoint descriptor area holds no valid superblock"},
      {"checkpoint geometry", [](TApfsFixture& f) { f.Put64(f.Checkpoint, ApfsNx::BlockCount, 32000); },
       false, dm, "APFS checkpoint 1 disagrees with block 0 on the container geometry"},
      {"resize in progress", [](TApfsFixture& f) { f.Put64(f.Checkpoint, ApfsNx::BlockedOutCount, 10); },
       true, TReasonKind::rkBusy,
       "APFS container is being resized; let macOS finish and unmount the container cleanly"},
      {"eviction tree", [](TApfsFixture& f) { f.Put64(f.Checkpoint, ApfsNx::EvictMappingTree, 0x400); },
       true, TReasonKind::rkBusy,
       "APFS container is being resized; let macOS finish and unmount the container cleanly"},
      {"checkpoint span", [](TApfsFixture& f) { f.Put32(f.Checkpoint, ApfsNx::DescLen, 3); }, false, dm,
       "APFS checkpoint 1 spans descriptor blocks 0+3, which do not end at its superblock"},
      {"map of another transaction", [](TApfsFixture& f) { f.Put64(f.CheckpointMap, ApfsObj::Xid, 7); },
       false, dm, "APFS checkpoint map belongs to transaction 7, its superblock to 1"},
      {"map not last", [](TApfsFixture& f) { f.Put32(f.CheckpointMap, ApfsCpm::Flags, 0); }, false, dm,
       "APFS checkpoint map 1 of 1 is wrongly marked as the last"},
      {"map too long", [](TApfsFixture& f) { f.Put32(f.CheckpointMap, ApfsCpm::Count, 102); }, false, dm,
       "APFS checkpoint map lists 102 entries"},
      {"space manager not mapped",
       [](TApfsFixture& f) { f.Put64(f.Checkpoint, ApfsNx::SpacemanOid, 0x999); }, false, dm,
       "APFS checkpoint 1 does not map its space manager"},
      {"object mapped twice",
       [](TApfsFixture& f) {
         // Gives the third map entry the object id of the first one, so the same object is mapped
         // twice.
         f.Put64(f.CheckpointMap, ApfsCpm::Entries + 2 * ApfsCpm::EntrySize + ApfsCpm::EntryOid,
                 static_cast<uint64_t>(f.Le64(f.CheckpointMap * Bs + ApfsCpm::Entries + ApfsCpm::EntryOid)));
       },
       false, dm, "APFS checkpoint maps object 0x401 twice"},
      {"object outside data area",
       [](TApfsFixture& f) { f.Put64(f.CheckpointMap, ApfsCpm::Entries + ApfsCpm::EntryAddress, 20); },
       false, dm, "APFS checkpoint object 0x401 at block 20 lies outside the checkpoint data area"},
      {"object at the lowest address",
       [](TApfsFixture& f) { f.Put64(f.CheckpointMap, ApfsCpm::Entries + ApfsCpm::EntryAddress, 0x8000000000000000ULL); },
       false, dm, "APFS checkpoint object 0x401 at block -9223372036854775808 lies outside the checkpoint data area"},
      {"object size", [](TApfsFixture& f) { f.Put32(f.CheckpointMap, ApfsCpm::Entries + ApfsCpm::EntryObjectSize, 100); },
       false, dm, "APFS checkpoint object 0x401 of 100 bytes is not whole blocks"},
      {"object checksum", [](TApfsFixture& f) { f.Disk->Put8(f.Spaceman * Bs + 3000, 9); }, false, dm,
       "APFS space manager fails its checksum"},
      {"object written later", [](TApfsFixture& f) { f.Put64(f.Spaceman, ApfsObj::Xid, 2); }, false, dm,
       "APFS space manager was written after its checkpoint"},
      {"chunk size", [](TApfsFixture& f) { f.Put32(f.Spaceman, ApfsSm::BlocksPerChunk, 16384); }, false, dm,
       "APFS chunk of 16384 blocks does not match one bitmap block"},
      {"chunks per cib", [](TApfsFixture& f) { f.Put32(f.Spaceman, ApfsSm::ChunksPerCib, 127); }, false, dm,
       "APFS 127 chunks per chunk-info block cannot fit"},
      {"device blocks", [](TApfsFixture& f) { f.Put64(f.Spaceman, ApfsSm::BlockCount, 32767); }, false, dm,
       "APFS space manager covers 32767 blocks, the container 32768"},
      {"chunk count", [](TApfsFixture& f) { f.Put64(f.Spaceman, ApfsSm::ChunkCount, 2); }, false, dm,
       "APFS space manager counts 2 chunks for 32768 blocks"},
      {"second tier", [](TApfsFixture& f) { f.Put64(f.Spaceman, ApfsSm::Tier2BlockCount, 99); }, false, un,
       "APFS Fusion Drive containers are not supported (second tier holds 99 blocks)"},
      {"address blocks", [](TApfsFixture& f) { f.Put32(f.Spaceman, ApfsSm::CabCount, 2); }, false, dm,
       "APFS space manager counts 2 address blocks for 1 chunk-info blocks"},
      {"address table", [](TApfsFixture& f) { f.Put32(f.Spaceman, ApfsSm::AddrOffset, 4090); }, false, dm,
       "APFS space manager address table at 4090 does not fit"},
      {"free count", [](TApfsFixture& f) {
         // One more than the true count, so the stated number no longer agrees with what the
         // bitmaps add up to.
         f.Put64(f.Spaceman, ApfsSm::FreeCount, static_cast<uint64_t>(f.Le64(f.Spaceman * Bs + ApfsSm::FreeCount) + 1));
       }, false, dm, "APFS space manager says", },
      {"cib index", [](TApfsFixture& f) { f.Put32(f.Cib, ApfsSm::ListIndex, 1); }, false, dm,
       "APFS chunk-info block 0 claims index 1"},
      {"cib chunk count", [](TApfsFixture& f) { f.Put32(f.Cib, ApfsSm::ListCount, 2); }, false, dm,
       "APFS chunk-info block 0 lists 2 chunks, expected 1"},
      {"chunk written later", [](TApfsFixture& f) { f.Put64(f.Cib, ApfsSm::ListEntries + ApfsSm::CiXid, 2); },
       false, dm, "APFS chunk 0 was written after its checkpoint"},
      {"chunk place", [](TApfsFixture& f) { f.Put64(f.Cib, ApfsSm::ListEntries + ApfsSm::CiAddr, 8); }, false, dm,
       "APFS chunk 0 covers blocks 8+32768, the device record says 0+32768"},
      {"chunk bitmap outside", [](TApfsFixture& f) { f.Put64(f.Cib, ApfsSm::ListEntries + ApfsSm::CiBitmap, 40000); },
       false, dm, "APFS chunk 0 bitmap at block 40000 lies outside the container"},
      {"chunk bitmap in the data area", [](TApfsFixture& f) { f.Put64(f.Cib, ApfsSm::ListEntries + ApfsSm::CiBitmap, 70); },
       false, dm, "APFS chunk 0 bitmap at 0x46000 (4096 bytes) overlaps another structure"},
      {"bitmap bit", [](TApfsFixture& f) { f.Disk->Put8(f.Bitmap * Bs + 3000, 0x10); }, false, dm,
       "APFS chunk 0 record says"},
      {"no bitmap", [](TApfsFixture& f) { f.Put64(f.Cib, ApfsSm::ListEntries + ApfsSm::CiBitmap, 0); }, false, dm,
       "APFS chunk 0 has no bitmap yet"},
      {"internal pool outside", [](TApfsFixture& f) { f.Put64(f.Spaceman, ApfsSm::IpBase, 32767); }, false, dm,
       Format("APFS internal pool 32767+%d lies outside the container",
              {base.Le64(base.Spaceman * Bs + ApfsSm::IpBlockCount)})},
      {"internal pool bitmap outside", [](TApfsFixture& f) { f.Put64(f.Spaceman, ApfsSm::IpBmBase, -1); }, false, dm,
       Format("APFS internal pool bitmap -1+%d lies outside the container",
              {base.Le32(base.Spaceman * Bs + ApfsSm::IpBmBlockCount)})},
      {"keybag outside", [](TApfsFixture& f) {
         // The range starts in the last block and ends one past it: 32767 + 2 is 32769, against
         // 32768 blocks.
         f.Put64(f.Checkpoint, ApfsNx::KeybagFirst, 32767);
         f.Put64(f.Checkpoint, ApfsNx::KeybagCount, 2);
       }, false, dm, "APFS keybag 32767+2 lies outside the container"},
      {"jumpstart not an object", [](TApfsFixture& f) { f.Put64(f.Checkpoint, ApfsNx::EfiJumpstart, 30000); },
       false, dm, "APFS EFI jumpstart fails its checksum"},
  };
  for (const TApfsRefusal& c : cases) {
    SCOPED_TRACE(c.Name);
    // Every row patches a fresh copy, so faults do not add up and the order of the rows does not
    // matter.
    TApfsFixture f(base);
    c.Patch(f);
    try {
      f.Read();
      ADD_FAILURE() << c.Name << ": nothing raised";
    } catch (const EDeclined& e) {
      EXPECT_TRUE(c.Declined);
      EXPECT_EQ(e.Reason(), c.Reason);
      EXPECT_EQ(e.Message(), c.Message);
    } catch (const EParseError& e) {
      EXPECT_FALSE(c.Declined);
      EXPECT_EQ(e.Reason(), c.Reason);
      EXPECT_EQ(e.Message().substr(0, c.Message.size()), c.Message) << e.Message();
      // ReadVolume confines it to an untouched map (a lost magic is no APFS at all).
      RegisterVolumeReaders();
      const auto map = ReadVolume(*f.Disk, 0, f.Disk->VirtualSize());
      EXPECT_FALSE(map->Allocation);
      EXPECT_EQ(map->ReasonKind, std::string(c.Name) == "magic" ? TReasonKind::rkUnrecognised : c.Reason);
    }
  }
}

// Reserved areas are allocated even where the chunk bitmap says free; the EFI jumpstart
// lists as many driver extents as fit, one more is refused.
TEST(ApfsReserved, KeybagJumpstartAndDriverExtentsAreAllocated) {
  PELMOR_REQUIRE_TOOL("mkapfs", "apfsprogs");
  TApfsFixture f(TApfsFixture::Base());
  // The blocks must be free in the bitmap at the start, or their being allocated later would prove
  // nothing about the keybag.
  ASSERT_FALSE(f.BitmapBit(30000));
  f.Put64(f.Checkpoint, ApfsNx::KeybagFirst, 30000);
  f.Put64(f.Checkpoint, ApfsNx::KeybagCount, 3);
  const int64_t js = 30100;
  // The jumpstart is built with unsealed writes in a block that was unused so far, then sealed
  // once its last extent is in place; before that its checksum would fail.
  f.Disk->Put32(js * Bs + ApfsObj::Type, ApfsTypeJumpstart);
  f.Disk->PutText(js * Bs + ApfsJs::Magic, "JSDR");
  // As many whole extent records as fit behind the header in one block; the division drops the
  // remainder.
  const int32_t most = (Bs - ApfsJs::Extents) / ApfsJs::ExtentSize;
  f.Disk->Put32(js * Bs + ApfsJs::ExtentCount, static_cast<uint32_t>(most));
  for (int32_t i = 0; i < most; ++i) {
    // Extents of one block at every second block from 30200 on, so the gaps between them show
    // whether exactly the listed blocks are claimed.
    f.Disk->Put64(js * Bs + ApfsJs::Extents + ApfsJs::ExtentSize * i, 30200 + 2 * i);
    f.Disk->Put64(js * Bs + ApfsJs::Extents + ApfsJs::ExtentSize * i + 8, 1);
  }
  f.Seal(js);
  f.Put64(f.Checkpoint, ApfsNx::EfiJumpstart, js);
  const auto map = f.Read();
  EXPECT_EQ(map->Allocation->CountSet(30000, 3), 3);
  // The first block behind the three of the keybag must stay free, so the range is not taken too
  // long.
  EXPECT_FALSE(map->Allocation->Get(30003));
  EXPECT_TRUE(map->Allocation->Get(js));
  EXPECT_TRUE(map->Allocation->Get(30200));
  EXPECT_FALSE(map->Allocation->Get(30201));
  // The last extent that fits must be read as well as the first.
  EXPECT_TRUE(map->Allocation->Get(30200 + 2 * (most - 1)));

  f.Put32(js, ApfsJs::ExtentCount, static_cast<uint32_t>(most + 1));
  EXPECT_EQ(test::Raised<EParseError>([&] { f.Read(); }).Message(),
            Format("APFS EFI jumpstart lists %d extents", {most + 1}));
}

// mkapfs lists its chunk-info blocks straight in the space manager; the same container with
// one address block in between reads alike, and the address block's own checks hold.
TEST(ApfsSpaceManager, ChunkInfoBlocksThroughAnAddressBlock) {
  PELMOR_REQUIRE_TOOL("mkapfs", "apfsprogs");
  TApfsFixture f(TApfsFixture::Base());
  // Read before any patch, as the yardstick for the used count and to make sure that block 31000
  // is free.
  const auto plain = f.Read();
  const int64_t cab = 31000;
  ASSERT_FALSE(plain->Allocation->Get(cab));
  f.Disk->Put32(cab * Bs + ApfsObj::Type, ApfsTypeCab);
  f.Disk->Put32(cab * Bs + ApfsSm::ListIndex, 0);
  f.Disk->Put32(cab * Bs + ApfsSm::ListCount, 1);
  f.Disk->Put64(cab * Bs + ApfsSm::ListEntries, static_cast<uint64_t>(f.Cib));
  f.Seal(cab);
  const int64_t table = f.Le32(f.Spaceman * Bs + ApfsSm::AddrOffset);
  // The table's first entry used to name the chunk-info block and now names the address block,
  // which leads on to it. The count of address blocks set next tells the reader to take the entry
  // that way.
  f.Put64(f.Spaceman, table, cab);
  f.Put32(f.Spaceman, ApfsSm::CabCount, 1);
  const auto through = f.Read();
  // Block 31000 is still free in the bitmap, so the one extra used block can only come from the
  // reader claiming the address block as a structure.
  EXPECT_EQ(through->UsedClusters(), plain->UsedClusters() + 1) << "the address block is claimed";
  EXPECT_TRUE(through->Allocation->Get(cab));

  f.Put32(cab, ApfsSm::ListIndex, 1);
  EXPECT_EQ(test::Raised<EParseError>([&] { f.Read(); }).Message(),
            "APFS chunk-info address block 0 claims index 1");
  // The index is put right before the count is spoiled, so that the second fault is the one
  // reported.
  f.Put32(cab, ApfsSm::ListIndex, 0);
  f.Put32(cab, ApfsSm::ListCount, 2);
  EXPECT_EQ(test::Raised<EParseError>([&] { f.Read(); }).Message(),
            "APFS chunk-info address block 0 lists 2 blocks, expected 1");
  f.Put32(cab, ApfsSm::ListCount, 1);
  // Block 65 is byte 0x41000, inside the checkpoint data area, which the reader has claimed
  // already.
  f.Put64(cab, ApfsSm::ListEntries, 65);
  EXPECT_EQ(test::Raised<EParseError>([&] { f.Read(); }).Message(),
            "APFS chunk-info block at 0x41000 (4096 bytes) overlaps another structure");
}

// The free queue: records of earlier transactions are released, those of the checkpoint's
// own transaction stay; any fault keeps the whole queue with a note.
struct TQueueCase {
  // Count and Oldest are what the space manager states and may disagree with the records on
  // purpose. MarkAllocated says whether the bitmaps show the queued blocks as used, as they must
  // for a valid queue.
  const char* Name;
  std::vector<TApfsFixture::TRecord> Records;
  int64_t Count;
  uint64_t Oldest;
  bool MarkAllocated;
  std::string Fault;  // empty: the queue is applied
};

TEST(ApfsFreeQueue, ReleasesEarlierTransactionsOrKeepsAllWithANote) {
  PELMOR_REQUIRE_TOOL("mkapfs", "apfsprogs");
  // The runs add up to 4 + 1 + 2 = 7 blocks and the oldest transaction is 3. With the checkpoint
  // at 5, the records of 3 and 4 are released and the one of 5 stays.
  const std::vector<TApfsFixture::TRecord> good = {{3, 30000, 4}, {4, 30010, 1}, {5, 30020, 2}};
  // Each faulty row differs from the valid queue in one respect. The explicit run of one, for
  // example, has the same blocks and total and is refused for its form alone.
  const std::vector<TQueueCase> cases = {
      {"valid", good, 7, 3, true, ""},
      {"empty", {}, 0, 0, true, ""},
      {"explicit run of one", {{3, 30000, 4}, {4, 30010, -1}, {5, 30020, 2}}, 7, 3, true,
       "APFS free queue record states a run of 1 blocks"},
      {"out of order", {{4, 30010, 1}, {3, 30000, 4}, {5, 30020, 2}}, 7, 4, true,
       "APFS free queue records are out of order"},
      {"more records than blocks", good, 2, 3, true,
       "APFS free queue lists more records than the 2 blocks it holds"},
      {"count differs", good, 8, 3, true, "APFS free queue holds 7 blocks, the space manager says 8"},
      {"oldest differs", good, 7, 2, true,
       "APFS free queue starts at transaction 3, the space manager says 2"},
      {"newer than checkpoint", {{3, 30000, 4}, {4, 30010, 1}, {6, 30020, 2}}, 7, 3, true,
       "APFS free queue record of transaction 6 is newer than its checkpoint"},
      {"reserved area", {{3, 1, 4}, {4, 30010, 1}, {5, 30020, 2}}, 7, 3, true,
       "APFS free queue record 1+4 reaches into a reserved area"},
      {"outside", {{3, 30000, 4}, {4, 30010, 1}, {5, 32767, 2}}, 7, 3, true,
       "APFS free queue record 32767+2 lies outside the container"},
      {"blocks the bitmaps call free", good, 7, 3, false,
       "APFS free queue record 30000+4 covers blocks the bitmaps call free"},
      {"overlapping records", {{3, 30000, 4}, {4, 30002, 1}, {5, 30020, 2}}, 7, 3, true,
       "APFS free queue records overlap one another"},
  };
  for (const TQueueCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TApfsFixture f(TApfsFixture::Base());
    // mkapfs leaves the checkpoint at transaction 1; without the move to 5 the records would be
    // newer than their checkpoint.
    f.SetXid(5);
    // Runs that end beyond block 32768 are left out, since Allocate would set bits past the
    // chunk's bitmap: 32767 + 2 is 32769.
    if (c.MarkAllocated)
      for (const auto& r : c.Records)
        if (r.First + std::abs(r.Count) <= 32768) f.Allocate(r.First, std::abs(r.Count));
    f.SetFreeQueue(c.Records, c.Count, c.Oldest);
    const auto map = f.Read();
    ASSERT_TRUE(map->Allocation);
    if (c.Fault.empty()) {
      EXPECT_EQ(map->Note, "");
      if (!c.Records.empty()) {
        // Released blocks count as free although their bits in the chunk bitmap are still set.
        EXPECT_EQ(map->Allocation->CountSet(30000, 4), 0);
        EXPECT_FALSE(map->Allocation->Get(30010));
        EXPECT_EQ(map->Allocation->CountSet(30020, 2), 2) << "the checkpoint's own records stay";
      }
    } else {
      // The note gives the space manager's number, not the sum of the records: the row "count
      // differs" speaks of 8 blocks while 7 are listed.
      EXPECT_EQ(map->Note, Format("%d blocks freed but not yet released are kept: %s", {c.Count, c.Fault}));
      for (const auto& r : c.Records) {
        if (c.MarkAllocated && r.First + std::abs(r.Count) <= 32768) {
          // One bad record keeps them all, so the runs of the sound records must be allocated too.
          EXPECT_EQ(map->Allocation->CountSet(r.First, std::abs(r.Count)), std::abs(r.Count));
        }
      }
    }
  }
}

TEST(ApfsFreeQueue, DamagedTreeNodesKeepTheQueue) {
  PELMOR_REQUIRE_TOOL("mkapfs", "apfsprogs");
  // The faults lie in the tree around the records, not in the records themselves. Rows that write
  // 16-bit fields reseal the node by hand because the fixture has no sealing helper for that size.
  // In the last row an 8-byte table has room for two 4-byte entries, while the node has three
  // keys.
  struct {
    const char* Name;
    std::function<void(TApfsFixture&)> Patch;
    std::string Fault;
  } cases[] = {
      {"unknown tree", [](TApfsFixture& f) { f.Put64(f.Spaceman, ApfsSm::FqTreeOid, 0x999); },
       "APFS free queue tree node 0x999 is not among the checkpoint's objects"},
      {"not fixed-size", [](TApfsFixture& f) { f.Disk->Put16(f.FreeQueueRoot * Bs + ApfsNode::Flags, 3); f.Seal(f.FreeQueueRoot); },
       "APFS free queue tree node has no fixed-size entries"},
      {"another subtype", [](TApfsFixture& f) { f.Put32(f.FreeQueueRoot, ApfsObj::Subtype, 11); },
       "APFS free queue tree node is of another kind"},
      {"leaf flag on an index level", [](TApfsFixture& f) { f.Disk->Put16(f.FreeQueueRoot * Bs + ApfsNode::Level, 1); f.Seal(f.FreeQueueRoot); },
       "APFS free queue tree leaf flag disagrees with its level"},
      {"node count", [](TApfsFixture& f) { f.Put64(f.FreeQueueRoot, Bs - ApfsNode::InfoSize + ApfsNode::InfoNodeCount, 2); },
       "APFS free queue tree states 2 nodes and has 1"},
      {"value size", [](TApfsFixture& f) { f.Put32(f.FreeQueueRoot, Bs - ApfsNode::InfoSize + ApfsNode::InfoValueSize, 16); },
       "APFS free queue tree states other node, key or value sizes"},
      {"table too small", [](TApfsFixture& f) { f.Disk->Put16(f.FreeQueueRoot * Bs + ApfsNode::TableLength, 8); f.Seal(f.FreeQueueRoot); },
       "APFS free queue tree node lists 3 keys in a 8-byte table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TApfsFixture f(TApfsFixture::Base());
    f.SetXid(5);
    f.Allocate(30000, 4);
    f.Allocate(30010, 1);
    f.Allocate(30020, 2);
    f.SetFreeQueue({{3, 30000, 4}, {4, 30010, 1}, {5, 30020, 2}}, 7, 3);
    // Applied to a queue that was valid until now, so the patch is the single cause of the note.
    c.Patch(f);
    const auto map = f.Read();
    EXPECT_EQ(map->Note, "7 blocks freed but not yet released are kept: " + c.Fault);
    // These blocks were freed in transaction 3 and would be released from a sound queue.
    EXPECT_EQ(map->Allocation->CountSet(30000, 4), 4);
  }
}

// A volume with snapshots keeps the free queue's blocks; the label names the snapshots.
TEST(ApfsFreeQueue, SnapshotsKeepTheQueueAndAreNamed) {
  PELMOR_REQUIRE_TOOL("mkapfs", "apfsprogs");
  TApfsFixture f(TApfsFixture::Base());
  // Block 0 would mean that the volume was not found, and the patches below would then hit the
  // container superblock.
  ASSERT_GT(f.Volume, 0);
  f.SetXid(5);
  f.Allocate(30000, 4);
  f.SetFreeQueue({{3, 30000, 4}}, 4, 3);
  // The same queue is released while the volume has no snapshots, so the change seen below comes
  // from the snapshot count alone.
  EXPECT_EQ(f.Read()->Allocation->CountSet(30000, 4), 0);
  f.Put64(f.Volume, ApfsVol::SnapshotCount, 2);
  const auto map = f.Read();
  EXPECT_EQ(map->Label, "Vol1 (2 snapshots)");
  // A snapshot may still refer to the freed blocks, so they are held back although the queue
  // itself is sound.
  EXPECT_EQ(map->Allocation->CountSet(30000, 4), 4);
  EXPECT_NE(map->Note.find("4 blocks freed but not yet released are kept"), std::string::npos);
  // Encrypted volume: named so, in that order.
  f.Put64(f.Volume, ApfsVol::Flags, f.Le64(f.Volume * Bs + ApfsVol::Flags) & ~1ULL);
  // Clearing the lowest flag bit is what makes the volume read as encrypted; the other flags are
  // left as they were.
  EXPECT_EQ(f.Read()->Label, "Vol1 (encrypted) (2 snapshots)");
  // A damaged volume superblock leaves the label empty but the map stands.
  f.Disk->Put8(f.Volume * Bs + 3000, 0x42);
  // The byte was written without resealing, so the volume superblock fails its checksum. The
  // allocation comes from the container's structures and does not depend on it.
  const auto damaged = f.Read();
  EXPECT_EQ(damaged->Label, "");
  EXPECT_TRUE(damaged->Allocation);
}

// --- checkpoint choice ---------------------------------------------------------------------

// A second checkpoint (map and superblock) of transaction xid at descriptor blocks
// mapAt and mapAt + 1 (mod the area), copied from the first one.
void AddCheckpoint(TApfsFixture& f, int64_t mapIndex, int64_t sbIndex, uint64_t xid, uint64_t mapXid) {
  // Both blocks are read before either is written, because the wrapping case puts the new
  // superblock on top of the first map.
  std::vector<uint8_t> map(Bs), sb(Bs);
  f.Disk->DoRead(f.CheckpointMap * Bs, map.data(), Bs);
  f.Disk->DoRead(f.Checkpoint * Bs, sb.data(), Bs);
  const int64_t desc = f.CheckpointMap;  // the area's first block holds mkapfs's map
  f.Disk->PutBytes((desc + mapIndex) * Bs, map.data(), map.size());
  f.Disk->PutBytes((desc + sbIndex) * Bs, sb.data(), sb.size());
  // The transaction numbers are set apart from each other so that a case can make map and
  // superblock disagree.
  f.Put64(desc + mapIndex, ApfsObj::Xid, mapXid);
  f.Put64(desc + sbIndex, ApfsObj::Xid, xid);
  // The index is relative to the descriptor area. With the map at 63 and the superblock at 0, the
  // two-block span runs over the end of the 64-block area and goes on at its start.
  f.Put32(desc + sbIndex, ApfsNx::DescIndex, static_cast<uint32_t>(mapIndex));
}

TEST(ApfsCheckpoint, NewestValidSuperblockIsChosen) {
  PELMOR_REQUIRE_TOOL("mkapfs", "apfsprogs");
  // AddCheckpoint uses the first map's block as the base of the descriptor area, which holds only
  // if the map is the area's first block.
  ASSERT_EQ(TApfsFixture::Base().CheckpointMap, 1) << "mkapfs's map opens the descriptor area";
  struct {
    const char* Name;
    int64_t MapIndex, SbIndex;
    uint64_t Xid, MapXid;
    bool BreakNew;
    int64_t ChosenIndex;
    uint64_t ChosenXid;
    std::string Fault;
  } cases[] = {
      {"newer", 2, 3, 2, 2, false, 3, 2, ""},
      {"newer with a bad checksum", 2, 3, 2, 2, true, 1, 1, ""},
      {"equal transactions: the earlier", 2, 3, 1, 1, false, 1, 1, ""},
      {"wrapping past the area's end", 63, 0, 2, 2, false, 0, 2, ""},
      {"map of another transaction", 2, 3, 2, 1, false, 3, 2,
       "APFS checkpoint map belongs to transaction 1, its superblock to 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TApfsFixture f(TApfsFixture::Base());
    AddCheckpoint(f, c.MapIndex, c.SbIndex, c.Xid, c.MapXid);
    // Spoils the new superblock's checksum, so the search must pass over it and settle for
    // transaction 1.
    if (c.BreakNew) f.Disk->Put8((f.CheckpointMap + c.SbIndex) * Bs + 3000, 0x33);
    TApfs apfs(*f.Disk, 0, f.Disk->VirtualSize());
    if (!c.Fault.empty()) {
      // The newest superblock is valid here and only its map is wrong. The reader reports that
      // instead of falling back to the older checkpoint.
      EXPECT_EQ(test::Raised<EParseError>([&] { apfs.Run(); }).Message(), c.Fault);
      continue;
    }
    const auto map = apfs.Run();
    // Index 1 is the first checkpoint's superblock, directly behind its map at index 0.
    EXPECT_EQ(apfs.CheckpointIndex, c.ChosenIndex);
    EXPECT_EQ(apfs.CheckpointXid, c.ChosenXid);
    EXPECT_EQ(map->Label, "Vol1");
  }
}

// --- random damage ------------------------------------------------------------------------

// Seeded damage of the container's structures, resealed most of the time so that the damage
// gets past the checksums: every read gives a sound map or an engine error.
TEST(ApfsDamage, RandomlyDamagedContainersNeverEscapeTheErrorFamily) {
  PELMOR_REQUIRE_TOOL("mkapfs", "apfsprogs");
  TApfsFixture f(TApfsFixture::Base());
  // Gives the container a working free queue, with 4 + 1 = 5 blocks, so that the damage also
  // reaches the code that reads the queue.
  f.SetXid(5);
  f.Allocate(30000, 4);
  f.Allocate(30010, 1);
  f.SetFreeQueue({{3, 30000, 4}, {4, 30010, 1}}, 5, 3);
  // Each pair is a block and the number of bytes from its start that may be damaged, which keeps
  // most of the changes on fields instead of empty space.
  const std::vector<std::pair<int64_t, int64_t>> objects = {
      {0, 1400}, {f.Checkpoint, 1400}, {f.CheckpointMap, 200}, {f.Spaceman, 400},
      {f.Cib, 200}, {f.FreeQueueRoot, Bs}, {f.Volume, 1000}};
  std::vector<test::TDamageRegion> regions;
  // The first 8 bytes are left out because they hold the checksum, and resealing would wipe out
  // any damage done there.
  for (const auto& [block, length] : objects)
    regions.push_back({"block " + std::to_string(block), block * Bs + 8, length - 8});
  // The damager works on a byte copy of the blocks it may touch.
  const int64_t size = f.Disk->VirtualSize();
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  // The copy is made in two reads, the first 64 MiB and then the rest; the second one relies on
  // the image being larger than 64 MiB.
  f.Disk->DoRead(0, bytes.data(), static_cast<int32_t>(std::min<int64_t>(size, 64 * MiB)));
  f.Disk->DoRead(64 * MiB, bytes.data() + 64 * MiB, static_cast<int32_t>(size - 64 * MiB));
  RegisterVolumeReaders();
  int read = 0, untouched = 0, refused = 0;
  // The seed depends only on the round number, so a failing round can be repeated with the same
  // damage.
  for (uint64_t round = 0; round < test::DamageRounds(600); ++round) {
    test::TDamager damager(0xA9F5000 + round, false);
    test::TDamageUndo undo;
    const std::string change = damager.Damage(bytes, regions, 3, undo);
    // undo lists each changed range with its old bytes. Here it shows which parts of the damaged
    // copy have to be written to the disk, so the rest of the 128 MiB is not copied in each round.
    for (const auto& [offset, old] : undo.Saved) f.Disk->PutBytes(offset, bytes.data() + offset, old.size());
    // One round in four keeps the stale checksums, so the checksum failures are exercised as well.
    if (damager.Below(4) != 0)
      for (const auto& [block, length] : objects) f.Seal(block);
    test::SetDamageRound(change);
    try {
      const auto map = ReadVolume(*f.Disk, 0, size);
      if (map->Allocation) {
        // A map that is returned must be consistent: one bit per cluster, and no more clusters
        // than the partition can hold.
        ASSERT_EQ(map->Allocation->Count(), map->ClusterCount) << change;
        ASSERT_LE(map->ClusterCount, size / map->ClusterSize) << change;
        ++read;
      } else {
        ++untouched;
      }
    } catch (const EPmrError&) {
      // An engine error is an accepted outcome; any other standard exception, such as one from a
      // failed allocation or a bad index, fails the test.
      ++refused;
    } catch (const std::exception& e) {
      FAIL() << change << ": " << e.what();
    }
    // The byte copy is restored first because the loop below writes from it to the disk. The seals
    // come last: resealing may have changed checksums, which undo does not cover, and the next
    // round must start from a valid container.
    undo.Restore(bytes);
    for (const auto& [offset, old] : undo.Saved) f.Disk->PutBytes(offset, bytes.data() + offset, old.size());
    for (const auto& [block, length] : objects) f.Seal(block);
  }
  std::cout << "apfs: read " << read << ", untouched " << untouched << ", refused " << refused << "\n";
  // Guards against a test that proves nothing: some rounds must get through to a map and some must
  // be caught.
  EXPECT_GT(read, 0);
  EXPECT_GT(untouched, 0);
}

}  // namespace
}  // namespace pelmor
