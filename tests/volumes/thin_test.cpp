// The dm-thin metadata reader on metadata written by thin_restore and checked by thin_check,
// and on copies of it patched one structure at a time.
#include "engine/volumes/thin.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>

#include "engine/core/errors.h"
#include "tests/support/fixture.h"
#include "tests/support/memdisk.h"
#include "tests/support/testtools.h"

namespace pelmor {
namespace {

using namespace pelmor::test;

// The XML, the arguments standing for lvm's view and the patches all rest on these sizes. 128
// sectors of 512 bytes are 65536 bytes, and 4 MiB of metadata in 4096-byte blocks are 1024 blocks,
// so a patched count of 1025 is the first one past the volume.
constexpr int64_t Chunk = 65536;        // data_block_size 128 sectors
constexpr int64_t DataLength = 1000 * Chunk;
constexpr int64_t MetaSize = 4 << 20;

// Three devices: 1 and 2 share data blocks 0..19 with 3's first five (reference counts of
// three, so the overflow tree holds them); device 4 has 600 scattered mappings, so that its
// mapping tree has an internal node above three leaves.
std::string PoolXml(int transaction = 3) {
  // The transaction lands in the superblock and has to equal the one later passed to Open, whose
  // default is 3 as well.
  std::string xml = "<superblock uuid=\"\" time=\"1\" transaction=\"" + std::to_string(transaction) +
                    "\" flags=\"0\" version=\"2\" data_block_size=\"128\" nr_data_blocks=\"1000\">\n"
                    "<device dev_id=\"1\" mapped_blocks=\"30\" transaction=\"0\" creation_time=\"0\" snap_time=\"1\">\n"
                    "<range_mapping origin_begin=\"0\" data_begin=\"0\" length=\"20\" time=\"0\"/>\n"
                    "<range_mapping origin_begin=\"100\" data_begin=\"50\" length=\"10\" time=\"0\"/>\n"
                    "</device>\n"
                    "<device dev_id=\"2\" mapped_blocks=\"25\" transaction=\"1\" creation_time=\"1\" snap_time=\"1\">\n"
                    "<range_mapping origin_begin=\"0\" data_begin=\"0\" length=\"20\" time=\"0\"/>\n"
                    "<single_mapping origin_block=\"30\" data_block=\"70\" time=\"1\"/>\n"
                    "<range_mapping origin_begin=\"40\" data_begin=\"80\" length=\"4\" time=\"1\"/>\n"
                    "</device>\n"
                    "<device dev_id=\"3\" mapped_blocks=\"5\" transaction=\"2\" creation_time=\"1\" snap_time=\"1\">\n"
                    "<range_mapping origin_begin=\"0\" data_begin=\"0\" length=\"5\" time=\"0\"/>\n"
                    "</device>\n"
                    "<device dev_id=\"4\" mapped_blocks=\"600\" transaction=\"2\" creation_time=\"1\" snap_time=\"1\">\n";
  // Virtual blocks step by two while data blocks step by one, so no two mappings can join into a
  // run. The device keeps 600 runs of one block, the last (i = 599) taking virtual block 1198 to
  // data block 699.
  for (int i = 0; i < 600; ++i)
    xml += "<single_mapping origin_block=\"" + std::to_string(2 * i) + "\" data_block=\"" +
           std::to_string(100 + i) + "\" time=\"1\"/>\n";
  xml += "</device>\n</superblock>\n";
  return xml;
}

// Has thin_restore fill a sparse file from the XML and returns that file's bytes. thin_check runs
// on the result before a test patches it, so a later refusal points at the patch and not at the
// starting image. The file names are fixed, so a second call with the same directory replaces the
// first one's files.
std::vector<uint8_t> Restore(const TTempDir& dir, const std::string& xml) {
  const std::string in = dir / "pool.xml";
  const std::string out = dir / "meta.bin";
  WriteFileBytes(in, std::vector<uint8_t>(xml.begin(), xml.end()));
  MakeSparseFile(out, MetaSize);
  RunOrFail("thin_restore -q -i " + ShellQuote(in) + " -o " + ShellQuote(out) + " 2>&1");
  RunOrFail("thin_check -q " + ShellQuote(out) + " 2>&1");
  return ReadFileBytes(out);
}

// The memory disk is a local and is gone once the pool is returned, so callers look only at what
// the pool itself holds. Data length and chunk size are those of PoolXml; tests that need others
// call OpenThinPool directly.
std::unique_ptr<TThinPool> Open(const std::vector<uint8_t>& bytes, int64_t transaction = 3) {
  TMemoryDisk meta(bytes);
  return OpenThinPool(meta, DataLength, transaction, Chunk);
}

// Folds from the highest byte down. It reads eight bytes whatever the width of the field, so
// callers after a 32-bit field mask the upper half away, and at + 7 must lie inside the vector.
uint64_t Le64(const std::vector<uint8_t>& b, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | b[at + static_cast<size_t>(i)];
  return v;
}
// Stores the lowest byte first and touches exactly width bytes, so a 32-bit field can be patched
// without disturbing the one behind it. Bits of v above that width are dropped.
void PutLe(std::vector<uint8_t>& b, size_t at, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}
// Has to come after the last change to a block, or the reader stops at the checksum and never gets
// to the structure the patch is about. The result goes into the block's first four bytes; xorValue
// depends on the kind of block (superblock, tree node or bitmap) and must fit the one being
// patched.
void Reseal(std::vector<uint8_t>& b, int64_t block, uint32_t xorValue) {
  const size_t at = static_cast<size_t>(block * ThinBlockSize);
  PutLe(b, at, ThinBlockChecksum(b.data() + at, xorValue), 4);
}

// Block numbers of the structures, found through the superblock.
struct TLayout {
  // These are block numbers, not byte offsets: users multiply them by ThinBlockSize.
  int64_t TopLevel = 0, Details = 0, MetaIndex = 0, DataIndexRoot = 0;
  std::vector<int64_t> DeviceRoots;  // by device, in key order
};
// The superblock is block 0, so its field offsets serve as offsets into the whole image. The space
// map roots are structures embedded in it, hence the sums of two offsets. Call this before
// patching, since it follows the pointers as they stand.
TLayout Find(const std::vector<uint8_t>& b) {
  TLayout l;
  l.TopLevel = static_cast<int64_t>(Le64(b, thinsb::kDataMappingRoot));
  l.Details = static_cast<int64_t>(Le64(b, thinsb::kDeviceDetailsRoot));
  l.MetaIndex = static_cast<int64_t>(Le64(b, thinsb::kMetadataSpaceMapRoot + thinsm::kRootBitmapRoot));
  l.DataIndexRoot = static_cast<int64_t>(Le64(b, thinsb::kDataSpaceMapRoot + thinsm::kRootBitmapRoot));
  const size_t node = static_cast<size_t>(l.TopLevel * ThinBlockSize);
  // Both counts are 32 bits wide and Le64 picks up the neighbouring field too; the mask keeps the
  // wanted half.
  const uint32_t entries = static_cast<uint32_t>(Le64(b, node + thinnode::kEntries) & 0xFFFFFFFF);
  const uint32_t max = static_cast<uint32_t>(Le64(b, node + thinnode::kMaxEntries) & 0xFFFFFFFF);
  // Values begin behind room for max keys, not behind the keys in use, so value i is at kKeys + 8
  // * max + 8 * i. The top-level tree is read as a single leaf, which is enough for the few
  // devices here; its values are the roots of the devices' mapping trees.
  for (uint32_t i = 0; i < entries; ++i)
    l.DeviceRoots.push_back(static_cast<int64_t>(Le64(b, node + thinnode::kKeys + 8 * max + 8 * i)));
  return l;
}

// Byte offset of entry 0 of the data space map's index (a leaf while the pool has one bitmap).
size_t DataIndexEntry(const std::vector<uint8_t>& b, const TLayout& l) {
  // The entry is the first value of that leaf, found past the full key area in the same way as in
  // Find. Callers add kEntryBlock or kEntryFree to reach the field they want.
  const size_t node = static_cast<size_t>(l.DataIndexRoot * ThinBlockSize);
  const uint32_t max = static_cast<uint32_t>(Le64(b, node + thinnode::kMaxEntries) & 0xFFFFFFFF);
  return node + thinnode::kKeys + 8 * max;
}

TEST(ThinMetadata, ReadsWhatThinRestoreWrote) {
  PELMOR_REQUIRE_TOOL("thin_restore", "thin-provisioning-tools");
  TTempDir dir;
  // As it comes from the tool: its metadata allocated count is one too high and it counts
  // the free entries of the last data bitmap only up to the pool's size.
  const auto pool = Open(Restore(dir, PoolXml()));
  EXPECT_EQ(pool->TransactionId, 3);
  EXPECT_EQ(pool->DataBlockSize, Chunk);
  EXPECT_EQ(pool->DataBlocks, 1000);
  // Shared blocks count once. The devices map 30 + 25 + 5 + 600 = 660 blocks, but device 2's first
  // 20 and device 3's 5 are device 1's again, which leaves 635.
  EXPECT_EQ(pool->AllocatedDataBlocks, 20 + 10 + 1 + 4 + 600);
  ASSERT_EQ(pool->Devices.size(), 4u);
  EXPECT_EQ(pool->Devices[0].Id, 1);
  EXPECT_EQ(pool->Devices[0].MappedBlocks, 30);
  // A run is virtual block, data block, length. Device 1's two ranges stay apart because there is
  // a gap between them.
  EXPECT_EQ(pool->Devices[0].Runs, (TThinRuns{{0, 0, 20}, {100, 50, 10}}));
  EXPECT_EQ(pool->Devices[1].Runs, (TThinRuns{{0, 0, 20}, {30, 70, 1}, {40, 80, 4}}));
  EXPECT_EQ(pool->Devices[2].Runs, (TThinRuns{{0, 0, 5}}));
  ASSERT_EQ(pool->Devices[3].Runs.size(), 600u);
  EXPECT_EQ(pool->Devices[3].Runs[599], (TThinRun{1198, 699, 1}));
  // FindDevice gives the position in Devices, not the id: id 3 sits at index 2, and an id the pool
  // lacks gives -1.
  EXPECT_EQ(pool->FindDevice(3), 2);
  EXPECT_EQ(pool->FindDevice(5), -1);
}

TEST(ThinMetadata, PoolWithoutDevices) {
  PELMOR_REQUIRE_TOOL("thin_restore", "thin-provisioning-tools");
  TTempDir dir;
  // Even an empty pool needs transaction 3 here, because Open expects it by default.
  const auto pool = Open(Restore(dir, "<superblock uuid=\"\" time=\"0\" transaction=\"3\" flags=\"0\" "
                                      "version=\"2\" data_block_size=\"128\" nr_data_blocks=\"1000\">\n"
                                      "</superblock>\n"));
  EXPECT_TRUE(pool->Devices.empty());
  EXPECT_EQ(pool->AllocatedDataBlocks, 0);
}

TEST(ThinMetadata, PatchedMetadataIsRefused) {
  PELMOR_REQUIRE_TOOL("thin_restore", "thin-provisioning-tools");
  TTempDir dir;
  const std::vector<uint8_t> base = Restore(dir, PoolXml());
  const TLayout l = Find(base);
  ASSERT_EQ(l.DeviceRoots.size(), 4u);
  const int64_t bigRoot = l.DeviceRoots[3];
  {
    // The big device's root is an internal node.
    const uint32_t flags = static_cast<uint32_t>(Le64(base, static_cast<size_t>(bigRoot * ThinBlockSize) + thinnode::kFlags));
    // The looping-tree case overwrites a child pointer of this node. In a leaf the same bytes
    // would be a mapping value, and the case would test something else.
    ASSERT_EQ(flags & 0xFF, thinnode::kInternal);
  }
  // For patches inside the superblock. The checksum case does without it because the mismatch is
  // what it tests, and the magic case because its block is refused as no superblock at all.
  auto sb = [](std::vector<uint8_t>& b) { Reseal(b, 0, ThinSuperblockXor); };
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> patch;
    // Picks the exception expected: true for EDeclined, false for EParseError. Getting the other
    // one fails the case.
    bool declined;
    TReasonKind reason;
    std::string message;
    // Looked at for EDeclined only; a case that expects EParseError has its message compared in
    // full.
    TMatch match = TMatch::mExact;
  } cases[] = {
      {"needs_check", [&](auto& b) { PutLe(b, thinsb::kFlags, 1, 4); sb(b); }, true, TReasonKind::rkUnclean,
       "Thin pool metadata is flagged needs_check; run thin_check and thin_repair on the pool metadata in the guest"},
      {"superblock checksum", [](auto& b) { b[500] ^= 1; }, true, TReasonKind::rkDamaged,
       "Thin pool superblock fails its checksum; run thin_check and thin_repair on the pool metadata in the guest"},
      {"no superblock", [](auto& b) { b[thinsb::kMagic] ^= 1; }, false, TReasonKind::rkDamaged,
       "Thin pool metadata volume carries no superblock"},
      {"version", [&](auto& b) { PutLe(b, thinsb::kVersion, 1, 4); sb(b); }, false, TReasonKind::rkUnsupported,
       "Thin pool metadata version 1 is not supported"},
      {"held root", [&](auto& b) { PutLe(b, thinsb::kHeldRoot, 7, 8); sb(b); }, false, TReasonKind::rkUnsupported,
       "Thin pool holds a metadata snapshot at block 7"},
      {"unknown feature", [&](auto& b) { PutLe(b, thinsb::kIncompatFlags, 2, 4); sb(b); }, false,
       TReasonKind::rkUnsupported, "Thin pool metadata uses unknown features (0x0, 0x2)"},
      {"data block size", [&](auto& b) { PutLe(b, thinsb::kDataBlockSize, 129, 4); sb(b); }, false,
       TReasonKind::rkDamaged, "Thin pool data block size 129 sectors is invalid"},
      {"tree node checksum", [&](auto& b) { b[static_cast<size_t>(l.Details * ThinBlockSize) + 2000] ^= 1; }, true,
       TReasonKind::rkDamaged,
       "Thin pool tree node " + std::to_string(l.Details) +
           " fails its checksum; run thin_check and thin_repair on the pool metadata in the guest"},
      {"looping tree", [&](auto& b) {
         // The internal node's second child becomes the node itself.
         const size_t node = static_cast<size_t>(bigRoot * ThinBlockSize);
         const uint32_t max = static_cast<uint32_t>(Le64(b, node + thinnode::kMaxEntries) & 0xFFFFFFFF);
         // Value 1 of an internal node is its second child pointer. Aimed at the node itself, it
         // leads the walk back to where it came from; the new checksum makes sure that the loop is
         // what gets noticed.
         PutLe(b, node + thinnode::kKeys + 8 * max + 8, static_cast<uint64_t>(bigRoot), 8);
         Reseal(b, bigRoot, ThinNodeXor);
       }, false, TReasonKind::rkDamaged, "Thin pool tree node " + std::to_string(bigRoot) + " is reached twice from one tree"},
      {"two devices, one tree", [&](auto& b) {
         const size_t node = static_cast<size_t>(l.TopLevel * ThinBlockSize);
         const uint32_t max = static_cast<uint32_t>(Le64(b, node + thinnode::kMaxEntries) & 0xFFFFFFFF);
         // Value 1 belongs to device 2, which now points at device 1's tree. The node's count in
         // the metadata space map stays at one, and that is what gets refused;
         // SharedSubtreeIsReadOnceForBothDevices raises the count too and is accepted.
         PutLe(b, node + thinnode::kKeys + 8 * max + 8, static_cast<uint64_t>(l.DeviceRoots[0]), 8);
         Reseal(b, l.TopLevel, ThinNodeXor);
       }, false, TReasonKind::rkDamaged,
       "Thin pool tree node " + std::to_string(l.DeviceRoots[0]) + " is reached twice but counted once"},
      {"mapped block count", [&](auto& b) {
         const size_t node = static_cast<size_t>(l.Details * ThinBlockSize);
         const uint32_t max = static_cast<uint32_t>(Le64(b, node + thinnode::kMaxEntries) & 0xFFFFFFFF);
         // The mapped block count is the first field of a details value, and value 0 is device
         // 1's. Its mappings add up to 20 + 10 = 30, so 31 is off by one.
         PutLe(b, node + thinnode::kKeys + 8 * max, 31, 8);  // device 1 says 31
         Reseal(b, l.Details, ThinNodeXor);
       }, true, TReasonKind::rkDamaged,
       "Thin device 1 maps 30 blocks, its details say 31; run thin_check and thin_repair on the pool metadata in the guest"},
      {"mapping past the last data block", [&](auto& b) {
         // Device 3's only leaf: its first value names data block 1000 of 1000.
         const size_t node = static_cast<size_t>(l.DeviceRoots[2] * ThinBlockSize);
         const uint32_t max = static_cast<uint32_t>(Le64(b, node + thinnode::kMaxEntries) & 0xFFFFFFFF);
         // A mapping value keeps the data block above its low 24 bits, which hold the time (0
         // here). Valid blocks run from 0 to 999, so 1000 is the lowest number out of range.
         PutLe(b, node + thinnode::kKeys + 8 * max, 1000ULL << 24, 8);
         Reseal(b, l.DeviceRoots[2], ThinNodeXor);
       }, false, TReasonKind::rkDamaged, "Thin device 3 maps virtual block 0 to data block 1000 of 1000"},
      {"metadata block count past the volume", [&](auto& b) { PutLe(b, thinsb::kMetadataBlocks, 1025, 8); sb(b); },
       false, TReasonKind::rkDamaged, "Thin pool superblock names 1025 metadata blocks, the volume holds 1024"},
      {"data block size of 1 GiB is valid (lvm says otherwise)", [&](auto& b) {
         // 2097152 sectors of 512 bytes are 1 GiB, which gets past the validity check and fails
         // only against lvm's 65536. The next case adds 128 sectors and is stopped by the validity
         // check itself.
         PutLe(b, thinsb::kDataBlockSize, 2097152, 4); sb(b); }, false, TReasonKind::rkDamaged,
       "Thin pool data block size is 1073741824 bytes, lvm says 65536"},
      {"data block size of 1 GiB + 64 KiB", [&](auto& b) { PutLe(b, thinsb::kDataBlockSize, 2097280, 4); sb(b); },
       false, TReasonKind::rkDamaged, "Thin pool data block size 2097280 sectors is invalid"},
      // Summary counts: thin_restore's own deviations pass (above), nothing else does.
      {"metadata allocated count two too high", [&](auto& b) {
         const size_t at = thinsb::kMetadataSpaceMapRoot + thinsm::kRootAllocated;
         // The tool's own count is already one too high and is let through, so one more makes it
         // two. The numbers that follow in the message depend on the layout, hence the substring
         // match.
         PutLe(b, at, Le64(b, at) + 1, 8);
         sb(b);
       }, true, TReasonKind::rkDamaged, "Thin pool metadata space map counts ", TMatch::mSubstring},
      {"data bitmap free count", [&](auto& b) {
         // A bitmap block has 4096 - 16 = 4080 bytes of two-bit entries, 16320 in all. With 635
         // blocks allocated its bits show 16320 - 635 = 15685 free, because the entries past the
         // pool's 1000 blocks are clear too.
         PutLe(b, DataIndexEntry(b, l) + thinsm::kEntryFree, 100, 4);
         Reseal(b, l.DataIndexRoot, ThinNodeXor);
       }, true, TReasonKind::rkDamaged,
       "Thin pool data space map bitmap 0 says 100 entries are free, its bits 15685; run thin_check and "
       "thin_repair on the pool metadata in the guest"},
      {"a reference count that disagrees", [&](auto& b) {
         const int64_t bitmap = static_cast<int64_t>(Le64(b, DataIndexEntry(b, l) + thinsm::kEntryBlock));
         const size_t word = static_cast<size_t>(bitmap * ThinBlockSize + thinsm::kBitmapData + 8);  // entries 32..63
         // A word holds 32 entries of two bits, so entry 50 is number 18 in this one, at bits 36
         // and 37. Its count of 1 is bit 37 alone; with bit 36 added it reads 3, which refers to
         // the overflow tree, and block 50 has no entry there.
         PutLe(b, word, Le64(b, word) | (1ULL << 36), 8);  // entry 50: the high bit, so 3
         Reseal(b, bitmap, ThinBitmapXor);
       }, false, TReasonKind::rkDamaged,
       "Thin pool data block 50 is counted above two but has no reference count entry"},
      {"a reference count of two for one mapping", [&](auto& b) {
         const int64_t bitmap = static_cast<int64_t>(Le64(b, DataIndexEntry(b, l) + thinsm::kEntryBlock));
         const size_t word = static_cast<size_t>(bitmap * ThinBlockSize + thinsm::kBitmapData + 8);
         // Both bits are cleared first, as the old bit 37 would otherwise remain and make 3 again.
         // Only device 1 maps block 50 (from virtual block 100), so a count of 2 lacks a second
         // user.
         PutLe(b, word, (Le64(b, word) & ~(3ULL << 36)) | (1ULL << 36), 8);  // entry 50 := 2
         Reseal(b, bitmap, ThinBitmapXor);
       }, true, TReasonKind::rkDamaged,
       "Thin pool data block 50 is mapped 1 times but its space map counts 2; run thin_check and "
       "thin_repair on the pool metadata in the guest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case patches a fresh copy, so patches do not add up and the block numbers in l stay
    // right throughout.
    std::vector<uint8_t> bytes = base;
    c.patch(bytes);
    try {
      Open(bytes);
      // Reached only when nothing was thrown. The failure is not fatal, so the remaining cases
      // still run.
      ADD_FAILURE() << "accepted";
    } catch (const EDeclined& e) {
      EXPECT_TRUE(c.declined) << e.Message();
      if (c.match == TMatch::mSubstring)
        EXPECT_NE(e.Message().find(c.message), std::string::npos) << e.Message();
      else
        EXPECT_EQ(e.Message(), c.message);
      EXPECT_EQ(e.Reason(), c.reason);
    } catch (const EParseError& e) {
      EXPECT_FALSE(c.declined) << e.Message();
      EXPECT_EQ(e.Message(), c.message);
      EXPECT_EQ(e.Reason(), c.reason);
    }
  }
  // What lvm says of the pool must match.
  EXPECT_EQ(Raised<EDeclined>([&] { Open(base, 4); }).Message(),
            "Thin pool is at transaction 3, lvm expects 4; activate and deactivate the pool in the guest");
  TMemoryDisk meta(base);
  EXPECT_EQ(Raised<EParseError>([&] { OpenThinPool(meta, DataLength, 3, 2 * Chunk); }).Message(),
            "Thin pool data block size is 65536 bytes, lvm says 131072");
  EXPECT_EQ(Raised<EParseError>([&] { OpenThinPool(meta, 999 * Chunk, 3, Chunk); }).Message(),
            "Thin pool data space map covers 1000 blocks, the data volume holds 999");
}


// thin_restore writes no shared subtrees: device 2's tree is made to be device 1's, as a
// snapshot's is right after it was taken, with the node's metadata count raised to 2. The
// shared leaf is walked once: both devices get its runs, its data blocks count once.
TEST(ThinMetadata, SharedSubtreeIsReadOnceForBothDevices) {
  PELMOR_REQUIRE_TOOL("thin_restore", "thin-provisioning-tools");
  TTempDir dir;
  // Device 1 maps 8 + 4 = 12 blocks. Device 2 starts out empty, so the runs it shows at the end
  // can only come from the tree it is pointed at below.
  const std::string xml =
      "<superblock uuid=\"\" time=\"1\" transaction=\"3\" flags=\"0\" version=\"2\" "
      "data_block_size=\"128\" nr_data_blocks=\"1000\">\n"
      "<device dev_id=\"1\" mapped_blocks=\"12\" transaction=\"0\" creation_time=\"0\" snap_time=\"1\">\n"
      "<range_mapping origin_begin=\"0\" data_begin=\"10\" length=\"8\" time=\"0\"/>\n"
      "<range_mapping origin_begin=\"20\" data_begin=\"40\" length=\"4\" time=\"0\"/>\n"
      "</device>\n"
      "<device dev_id=\"2\" mapped_blocks=\"0\" transaction=\"0\" creation_time=\"1\" snap_time=\"1\">\n"
      "</device>\n</superblock>\n";
  std::vector<uint8_t> b = Restore(dir, xml);
  const TLayout l = Find(b);
  ASSERT_EQ(l.DeviceRoots.size(), 2u);
  const int64_t root = l.DeviceRoots[0];
  // The top-level leaf's value for device 2, and device 2's mapped block count.
  size_t node = static_cast<size_t>(l.TopLevel * ThinBlockSize);
  uint32_t max = static_cast<uint32_t>(Le64(b, node + thinnode::kMaxEntries) & 0xFFFFFFFF);
  PutLe(b, node + thinnode::kKeys + 8 * max + 8, static_cast<uint64_t>(root), 8);
  Reseal(b, l.TopLevel, ThinNodeXor);
  node = static_cast<size_t>(l.Details * ThinBlockSize);
  max = static_cast<uint32_t>(Le64(b, node + thinnode::kMaxEntries) & 0xFFFFFFFF);
  // A details value is 24 bytes long, so device 2's starts 24 past device 1's. Its leading field
  // must become 12 as well, or the device would be refused for mapping more blocks than its
  // details say.
  PutLe(b, node + thinnode::kKeys + 8 * max + 24, 12, 8);
  Reseal(b, l.Details, ThinNodeXor);
  // Metadata count of the shared leaf: 2 (high bit set, low bit clear).
  const int64_t bitmap = static_cast<int64_t>(Le64(b, static_cast<size_t>(l.MetaIndex * ThinBlockSize) +
                                                        thinsm::kIndexEntries + thinsm::kEntryBlock));
  // Each eight-byte word holds 32 two-bit entries: block 40, for example, is in word 1 at bits 16
  // and 17. Looking in the first bitmap alone is enough, since it covers 16320 blocks and the
  // volume has 1024.
  const size_t word = static_cast<size_t>(bitmap * ThinBlockSize + thinsm::kBitmapData + (root / 32) * 8);
  const int shift = static_cast<int>(2 * (root % 32));
  PutLe(b, word, (Le64(b, word) & ~(3ULL << shift)) | (1ULL << shift), 8);
  Reseal(b, bitmap, ThinBitmapXor);

  const auto pool = Open(b);
  ASSERT_EQ(pool->Devices.size(), 2u);
  EXPECT_EQ(pool->Devices[0].Runs, (TThinRuns{{0, 10, 8}, {20, 40, 4}}));
  EXPECT_EQ(pool->Devices[1].Runs, pool->Devices[0].Runs);
}


// The most metadata blocks one space-map index can describe, on a (sparse) volume that
// holds them: the count passes and the next check speaks; one more is refused.
TEST(ThinMetadata, MetadataBlockCountLimit) {
  PELMOR_REQUIRE_TOOL("thin_restore", "thin-provisioning-tools");
  TTempDir dir;
  std::vector<uint8_t> b = Restore(dir, PoolXml());
  b.resize(static_cast<size_t>(2 * ThinBlockSize));  // the superblock and zeros are enough
  // The limit, 4161600, is 255 index entries of 16320 blocks each. That count gets as far as the
  // comparison with the space map, which still covers the 1024 blocks of the restored volume; one
  // more is stopped at the superblock.
  for (const int64_t count : {thinsb::kMaxMetadataBlocks, thinsb::kMaxMetadataBlocks + 1}) {
    SCOPED_TRACE(count);
    PutLe(b, thinsb::kMetadataBlocks, static_cast<uint64_t>(count), 8);
    Reseal(b, 0, ThinSuperblockXor);
    // The disk is one block larger than the limit, so both counts fit on it. The second can
    // therefore fail only because of the limit, although its message also names the volume's size.
    TMemoryDisk meta((thinsb::kMaxMetadataBlocks + 1) * ThinBlockSize, b);
    const auto e = Raised<EParseError>([&] { OpenThinPool(meta, DataLength, 3, Chunk); });
    EXPECT_EQ(e.Message(), count == thinsb::kMaxMetadataBlocks
                               ? "Thin pool metadata space map covers 1024 blocks, the superblock names 4161600"
                               : "Thin pool superblock names 4161601 metadata blocks, the volume holds 4161601");
  }
}


// A larger pool of random mappings (two data bitmaps, the last one partial; deeper trees;
// blocks shared by several devices): every device's runs cover exactly what the XML maps.
TEST(ThinMetadata, RandomPoolMatchesItsDescription) {
  PELMOR_REQUIRE_TOOL("thin_restore", "thin-provisioning-tools");
  TTempDir dir;
  // The fixed seed gives the same pool on each run, so a failure can be repeated.
  std::mt19937 random(1214);
  // One bitmap covers 16320 blocks, so 20000 need a second one with 3680 entries in use.
  constexpr int64_t blocks = 20000;
  std::map<int64_t, std::map<int64_t, int64_t>> devices;  // id -> virtual -> data
  for (int64_t id : {1, 2, 5, 9, 40}) {
    // The loop counts distinct virtual blocks, so a repeated draw replaces the earlier data block
    // and does not leave the device short. Data blocks are not kept unique: one may turn up under
    // several virtual blocks or devices and then has a reference count above one.
    auto& map = devices[id];
    while (map.size() < 3000) map[random() % 100000] = random() % blocks;
  }
  std::string xml = "<superblock uuid=\"\" time=\"1\" transaction=\"3\" flags=\"0\" version=\"2\" "
                    "data_block_size=\"128\" nr_data_blocks=\"" + std::to_string(blocks) + "\">\n";
  for (const auto& [id, map] : devices) {
    xml += "<device dev_id=\"" + std::to_string(id) + "\" mapped_blocks=\"" + std::to_string(map.size()) +
           "\" transaction=\"0\" creation_time=\"0\" snap_time=\"0\">\n";
    for (const auto& [v, d] : map)
      xml += "<single_mapping origin_block=\"" + std::to_string(v) + "\" data_block=\"" + std::to_string(d) +
             "\" time=\"0\"/>\n";
    xml += "</device>\n";
  }
  xml += "</superblock>\n";
  // The steps of Restore, but with 16 MiB of metadata and without thin_check. Open does not fit
  // either, as its data length is 1000 blocks and this pool has 20000.
  WriteFileBytes(dir / "pool.xml", std::vector<uint8_t>(xml.begin(), xml.end()));
  MakeSparseFile(dir / "meta.bin", 16 << 20);
  RunOrFail("thin_restore -q -i " + ShellQuote(dir / "pool.xml") + " -o " + ShellQuote(dir / "meta.bin") + " 2>&1");
  TMemoryDisk meta(ReadFileBytes(dir / "meta.bin"));
  const auto pool = OpenThinPool(meta, blocks * Chunk, 3, Chunk);
  ASSERT_EQ(pool->Devices.size(), devices.size());
  // A set, because a data block mapped more than once is still allocated once.
  std::set<int64_t> allocated;
  for (const TThinDevice& device : pool->Devices) {
    SCOPED_TRACE(device.Id);
    std::map<int64_t, int64_t> read;
    // Starting at -1 lets the first run begin at virtual block 0.
    int64_t last = -1;
    for (const TThinRun& run : device.Runs) {
      // A run has to begin after the last block of the one before it. Without this check,
      // overlapping or unordered runs could still fill the map correctly and pass.
      EXPECT_GT(run.VirtualBlock, last);
      for (int64_t i = 0; i < run.Count; ++i) read[run.VirtualBlock + i] = run.DataBlock + i;
      last = run.VirtualBlock + run.Count - 1;
    }
    // Comparing whole maps finds missing mappings as well as extra ones; at throws for an id that
    // the XML does not have.
    EXPECT_EQ(read, devices.at(device.Id));
    for (const auto& [v, d] : read) allocated.insert(d);
  }
  EXPECT_EQ(pool->AllocatedDataBlocks, static_cast<int64_t>(allocated.size()));
}

}  // namespace
}  // namespace pelmor
