// HFS+ and HFSX: volumes written by xorriso (grown to have free space), trimmed inside a GPT
// disk and read back file by file; journaled and HFSX variants, plain HFS from hformat, and
// tables of damaged headers, bitmaps and B-tree nodes.
#include "engine/filesystems/hfsplus.h"

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <map>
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
#include "tests/support/memdisk.h"
#include "tests/support/testtools.h"

namespace pelmor {
namespace {

using test::RunCommand;
using test::RunOrFail;
using test::ShellQuote;
using test::TFixtureImage;
using test::TMemoryDisk;
using test::TTempDir;

// Compares the HFS+ reader's volume maps and errors with volumes whose contents the tests know.
// THfsBase builds one xorriso volume on first use; tests copy it, patch bytes at known offsets and
// pass the copy to ReadHfs, which returns a map or raises. WalkCatalog parses the catalog with its
// own code, so the reader's file extents can be checked independently. Journaled, MakeHfsx and
// WithOverflowExtents derive variants from the same volume, while TTreeDisk skips volumes and
// writes B-tree nodes directly. Header edits are copied to the alternate header where the case
// under test lies behind that comparison.
const THfsReader& Reader() { return THfsReader::Instance; }

// The last of these blocks holds the alternate header, so the untouched base volume has 511 free
// blocks.
constexpr int64_t ExtraBlocks = 512;  // blocks added behind xorriso's volume, free but the last
// The expected EDeclined messages end with this text; the expected EParseError messages do not
// carry it.
const std::string Advice = "; run fsck_hfs on the volume in the guest and unmount it cleanly";

// The files of a volume as the test's own catalog walk finds them: every leaf record of the
// catalog, in node order, with its data fork's extents (fixtures use no overflow extents).
struct TFileEntry {
  uint32_t Parent = 0;
  std::string Name;
  int64_t Size = 0;
  std::vector<std::pair<int64_t, int64_t>> Extents;
  uint32_t Id = 0;
  uint64_t ForkAt = 0;  // volume offset of the record's data fork
};

// At the given offset stands a 16-bit count of characters, then that many UTF-16BE units. Keeping
// seven bits of each is enough for the ASCII names used here; 0x00C4 would come back as 'D'.
std::string AsciiName(const TFixtureImage& v, uint64_t at) {
  const uint64_t n = v.GetBe16(at);
  std::string s;
  for (uint64_t i = 0; i < n; ++i) s += static_cast<char>(v.GetBe16(at + 2 + 2 * i) & 0x7F);
  return s;
}

// Goes through the nodes by number instead of descending from the root, so it needs neither index
// nodes nor sibling links. Node 0 is the header node and is skipped; the kind byte 0xFF picks out
// the leaves. On request it also hands back the tree depth from the header node.
std::vector<TFileEntry> WalkCatalog(const TFixtureImage& v, int32_t* depth = nullptr) {
  const uint64_t bs = v.GetBe32(HfsVh::VolumeOffset + HfsVh::BlockSize);
  const uint64_t fork = HfsVh::VolumeOffset + HfsVh::CatalogFork;
  const uint64_t catalog = v.GetBe32(fork + HfsFork::Extents) * bs;
  const uint64_t nodeSize = v.GetBe16(catalog + HfsNode::HeaderNodeSize);
  const uint64_t nodes = v.GetBe32(catalog + HfsNode::HeaderTotalNodes);
  if (depth) *depth = static_cast<int32_t>(v.GetBe16(catalog + HfsNode::HeaderDepth));
  // All node offsets are computed from the first extent of the catalog fork, so a catalog split
  // over several extents would be read from the wrong places. This check shows that the first
  // extent holds all the nodes.
  EXPECT_LE(nodes * nodeSize, v.GetBe32(fork + HfsFork::Extents + 4) * bs) << "one catalog extent";
  std::vector<TFileEntry> files;
  for (uint64_t n = 1; n < nodes; ++n) {
    const uint64_t node = catalog + n * nodeSize;
    if (v.GetU8(node + HfsNode::Kind) != 0xFF) continue;
    const uint64_t records = v.GetBe16(node + HfsNode::RecordCount);
    for (uint64_t r = 0; r < records; ++r) {
      // Record offsets are stored backwards from the end of the node: record 0 in the last two
      // bytes, record 1 in the two before them. The offsets count from the start of the node.
      const uint64_t rec = node + v.GetBe16(node + nodeSize - 2 * (r + 1));
      const uint64_t keyLength = v.GetBe16(rec);
      uint64_t data = rec + 2 + keyLength;
      // Record data starts on an even offset within the node, so an odd end of the key is followed
      // by one padding byte.
      if ((data - node) % 2) ++data;
      // Folder and thread records share the leaves with the file records and are passed over, so
      // the result holds files alone.
      if (v.GetBe16(data) != HfsCat::RecordFile) continue;
      TFileEntry f;
      f.Parent = static_cast<uint32_t>(v.GetBe32(rec + 2));
      f.Name = AsciiName(v, rec + 2 + HfsCat::KeyNameLength);
      f.Size = static_cast<int64_t>(v.GetBe64(data + HfsCat::FileDataFork));
      f.Id = static_cast<uint32_t>(v.GetBe32(data + HfsCat::RecordId));
      f.ForkAt = data + HfsCat::FileDataFork;
      for (int e = 0; e < 8; ++e) {
        const uint64_t at = data + HfsCat::FileDataFork + HfsFork::Extents + 8 * e;
        // An extent of zero blocks ends the list. An empty file therefore gets no extents, and
        // FileBytes returns no bytes for it.
        if (v.GetBe32(at + 4) == 0) break;
        f.Extents.push_back({static_cast<int64_t>(v.GetBe32(at)), static_cast<int64_t>(v.GetBe32(at + 4))});
      }
      files.push_back(f);
    }
  }
  return files;
}

// Joins the extents in file order and then cuts the result to the logical size, since the last
// block is usually part full. With 2048-byte blocks, notes.txt's 5000 bytes take three blocks,
// 6144 bytes, of which the last 1144 are dropped.
std::vector<uint8_t> FileBytes(const TFixtureImage& v, const TFileEntry& f) {
  const int64_t bs = static_cast<int64_t>(v.GetBe32(HfsVh::VolumeOffset + HfsVh::BlockSize));
  std::vector<uint8_t> out;
  for (const auto& [first, count] : f.Extents)
    out.insert(out.end(), v.Bytes().begin() + first * bs, v.Bytes().begin() + (first + count) * bs);
  out.resize(static_cast<size_t>(f.Size));
  return out;
}

// An HFS+ volume written by xorriso, its bitmap's last byte set right where xorriso leaves
// it clear, then grown by ExtraBlocks free blocks (filled with garbage) and the alternate
// header moved to the new end.
struct THfsBase {
  TFixtureImage Volume;
  std::map<std::string, std::vector<uint8_t>> Files;  // name -> bytes
  int64_t BlockSize = 0;
  int64_t OldTotal = 0;
  int64_t Total = 0;
  int64_t Bitmap = 0;  // byte offset of the allocation file

  // The volume is built by the first caller and shared by later ones, because making 3,000 files
  // and running xorriso is slow. Callers get a const reference, so a test that patches bytes has
  // to work on a copy of Volume. The object is not deleted and lives until the process ends.
  static const THfsBase& Get() {
    static THfsBase* base = [] {
      auto* b = new THfsBase();
      b->Build();
      return b;
    }();
    return *base;
  }

  void Build() {
    TTempDir dir;
    const std::string root = dir / "root";
    RunOrFail("mkdir -p " + ShellQuote(root + "/private/var/vm") + " " + ShellQuote(root + "/many") +
              " " + ShellQuote(root + "/sub"));
    auto put = [&](const std::string& path, std::vector<uint8_t> bytes) {
      test::WriteFileBytes(root + "/" + path, bytes);
      // Files is keyed by the last path component, since WalkCatalog returns bare names without
      // folders. Two files of the same name in different folders would overwrite each other here.
      const std::string name = path.substr(path.rfind('/') + 1);
      Files[name] = std::move(bytes);
    };
    auto random = [](size_t n, uint32_t seed) {
      std::vector<uint8_t> v(n);
      for (size_t i = 0; i < n; ++i) {
        // Unsigned arithmetic wraps at 32 bits by definition, so the same seed gives the same
        // bytes on each run. The byte is taken from bits 16 to 23, as the low bits of such a
        // generator repeat quickly.
        seed = seed * 1103515245 + 12345;
        v[i] = static_cast<uint8_t>(seed >> 16);
      }
      return v;
    };
    put("big.bin", random(300000, 1));
    put("sub/small.txt", {'h', 'i', '\n'});
    put("private/var/vm/sleepimage", random(200000, 2));
    put("private/var/vm/swapfile0", random(100000, 3));
    put("private/var/vm/notes.txt", random(5000, 4));
    // Neither an empty file nor a folder of a swap file's name is discardable.
    put("private/var/vm/swapfile1", {});
    RunOrFail("mkdir " + ShellQuote(root + "/private/var/vm/swapfile2"));
    RunOrFail("cd " + ShellQuote(root + "/many") +
              " && for i in $(seq -w 0 2999); do echo file $i > f$i; done");
    for (int i = 0; i < 3000; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "f%04d", i);
      // name + 1 skips the 'f', so f0007 gets the text "file 0007" and a newline, just what the
      // shell loop wrote: seq -w pads the numbers to four digits.
      const std::string text = std::string("file ") + (name + 1) + "\n";
      Files[name] = std::vector<uint8_t>(text.begin(), text.end());
    }
    const std::string iso = dir / "x.iso";
    RunOrFail("xorriso -as mkisofs -hfsplus -V L -o " + ShellQuote(iso) + " " + ShellQuote(root) + " 2>&1");
    const TFixtureImage whole = TFixtureImage::FromFile(iso);
    // The Apple partition map: entries of 512 bytes from block 1.
    uint64_t start = 0, count = 0;
    // Stops at the first block without the entry signature, and after block 7 at the latest. The
    // type name sits at byte 48 of an entry, the start at byte 8 and the length at byte 12, both
    // in 512-byte blocks. With several matching entries the last one would win.
    for (uint64_t e = 1; e < 8 && whole.GetBe16(512 * e) == 0x504D; ++e)
      if (std::string(reinterpret_cast<const char*>(whole.Bytes().data() + 512 * e + 48), 9) == "Apple_HFS") {
        start = whole.GetBe32(512 * e + 8);
        count = whole.GetBe32(512 * e + 12);
      }
    // At 512-byte block 128 for a small tree; later when the ISO side needs more room.
    ASSERT_GE(start, 128u);
    // Cuts the partition out of the image, so that offset 0 is the start of the volume and the
    // header offsets can be used without adding the partition's start.
    Volume = TFixtureImage(std::vector<uint8_t>(whole.Bytes().begin() + 512 * start,
                                                whole.Bytes().begin() + 512 * (start + count)));
    const uint64_t vh = HfsVh::VolumeOffset;
    BlockSize = static_cast<int64_t>(Volume.GetBe32(vh + HfsVh::BlockSize));
    OldTotal = static_cast<int64_t>(Volume.GetBe32(vh + HfsVh::TotalBlocks));
    // The arithmetic of free blocks in the tests starts from a full volume: after growing, the
    // free blocks are just the added ones, less the last.
    ASSERT_EQ(Volume.GetBe32(vh + HfsVh::FreeBlocks), 0u);
    Bitmap = static_cast<int64_t>(Volume.GetBe32(vh + HfsVh::AllocationFork + HfsFork::Extents)) * BlockSize;
    for (int64_t b = OldTotal & ~7LL; b < OldTotal; ++b) SetBit(b, true);  // xorriso's quirk

    // xorriso sizes the allocation file to the bitmap's bytes; its block holds the rest.
    const uint64_t allocFork = vh + HfsVh::AllocationFork;
    Volume.PutBe64(allocFork + HfsFork::LogicalSize, Volume.GetBe32(allocFork + HfsFork::TotalBlocks) * static_cast<uint64_t>(BlockSize));
    // One bit maps one block, so the bitmap's bytes times eight is the limit; a single 2048-byte
    // block reaches 16384 blocks. The volume grows within the bitmap it already has, and a source
    // tree too large for that stops Build here.
    ASSERT_LE(OldTotal + ExtraBlocks, static_cast<int64_t>(Volume.GetBe64(allocFork)) * 8);
    Total = OldTotal + ExtraBlocks;
    Volume.Resize(static_cast<size_t>(Total * BlockSize));
    // Non-zero filler makes the trim visible: these blocks can read as zeros in the output only if
    // they were dropped. The last added block is left out of the fill because the alternate header
    // goes there.
    Volume.Fill(static_cast<uint64_t>(OldTotal * BlockSize), static_cast<uint64_t>((ExtraBlocks - 1) * BlockSize), 0x5A);
    Volume.PutBe32(vh + HfsVh::TotalBlocks, static_cast<uint64_t>(Total));
    Volume.PutBe32(vh + HfsVh::FreeBlocks, ExtraBlocks - 1);
    for (int64_t b = OldTotal; b < Total - 1; ++b) SetBit(b, false);
    // The alternate header lies 1024 bytes before the end of the volume, inside the last block, so
    // that block counts as used. This agrees with the free count of ExtraBlocks - 1 written above.
    SetBit(Total - 1, true);
    // Comes last, since it copies the header as it stands now; a field changed afterwards would
    // differ between the two headers.
    WriteAlternate();
  }

  void SetBit(int64_t b, bool on) { SetBitIn(Volume, b, on); }
  // The bitmap runs from the highest bit down: block 10 is in byte 1 under mask 0x80 >> 2, that is
  // 0x20. The method changes the volume passed in and takes only the bitmap's position from the
  // base, so it also serves patched copies.
  void SetBitIn(TFixtureImage& v, int64_t b, bool on) const {
    const uint64_t at = static_cast<uint64_t>(Bitmap + b / 8);
    const uint8_t mask = static_cast<uint8_t>(0x80 >> (b % 8));
    v.PutU8(at, static_cast<uint8_t>(on ? v.GetU8(at) | mask : v.GetU8(at) & ~mask));
  }
  void WriteAlternate() { CopyAlternate(Volume); }
  // Places the copy 1024 bytes before the end of the image, so it suits images that end with the
  // volume. Below 2048 bytes the header and its copy would not both fit, and nothing is written.
  static void CopyAlternate(TFixtureImage& v) {
    if (v.Size() < 2048) return;
    std::vector<uint8_t> header(v.Bytes().begin() + HfsVh::VolumeOffset,
                                v.Bytes().begin() + HfsVh::VolumeOffset + HfsVh::Size);
    v.PutBytes(v.Size() - 1024, header);
  }
};

// Treats the whole image as the partition, from offset 0 to its end. Errors from the reader pass
// through to the caller, which is what the refusal tests catch. The disk lives only as long as
// this call.
std::unique_ptr<TVolumeMap> ReadHfs(const TFixtureImage& v) {
  TMemoryDisk disk(v.Bytes());
  return Reader().Read(disk, 0, disk.VirtualSize());
}

// --- a real volume, trimmed ------------------------------------------------------------

TEST(HfsXorriso, MapDiscardablesAndFilesAfterATrim) {
  PELMOR_REQUIRE_TOOL("xorriso", "xorriso");
  PELMOR_REQUIRE_TOOL("sfdisk", "fdisk");
  const THfsBase& base = THfsBase::Get();
  // An ASSERT that fails inside Build leaves Build alone, and Get still returns the object. Total
  // is set after the last of those asserts, so a value of 0 here means the volume was not
  // finished.
  ASSERT_GT(base.Total, 0);
  int32_t depth = 0;
  const std::vector<TFileEntry> files = WalkCatalog(base.Volume, &depth);
  EXPECT_EQ(depth, 3) << "3,000 files give a catalog of depth 3";
  // Besides the 3,000 small files there are big.bin, small.txt, sleepimage, swapfile0, notes.txt
  // and the empty swapfile1, which makes 3006.
  ASSERT_GE(files.size(), 3006u);

  const auto map = ReadHfs(base.Volume);
  EXPECT_EQ(map->Kind, TFsKind::fkHfs);
  EXPECT_EQ(map->Label, "L");
  EXPECT_EQ(map->Version, "");
  EXPECT_EQ(map->ClusterSize, base.BlockSize);
  EXPECT_EQ(map->ClusterCount, base.Total);
  EXPECT_EQ(map->FreeClusters(), ExtraBlocks - 1);
  // Every block of the volume as xorriso wrote it is in use, so the free blocks counted above must
  // all lie in the added range.
  EXPECT_EQ(map->Allocation->CountSet(0, base.OldTotal), base.OldTotal);
  // sleepimage and swapfile0. The empty swapfile1 has no blocks to drop, and swapfile2 is a
  // folder.
  ASSERT_EQ(map->Discardables.size(), 2u);
  std::map<std::string, TFileEntry> byName;
  for (const TFileEntry& f : files) byName[f.Name] = f;
  for (const TDiscardable& d : map->Discardables) {
    ASSERT_TRUE(byName.count(d.Name)) << d.Name;
    const TFileEntry& f = byName[d.Name];
    EXPECT_EQ(d.Kind, d.Name == "sleepimage" ? TDiscardKind::dkHibernation : TDiscardKind::dkPageFile);
    EXPECT_EQ(d.Name == "sleepimage" || d.Name == "swapfile0", true) << d.Name;
    EXPECT_FALSE(d.Active);
    EXPECT_EQ(d.Size, f.Size);
    ASSERT_EQ(d.Extents.size(), 1u);
    EXPECT_EQ(d.Extents[0].Start, f.Extents[0].first);
    EXPECT_EQ(d.Extents[0].Length, f.Extents[0].second);
  }

  // In a GPT disk with the HFS+ type, trimmed with every discardable dropped.
  TTempDir dir;
  const std::string disk = dir / "disk.img";
  const int64_t partBytes = static_cast<int64_t>(base.Volume.Size());
  // One MiB in front of the partition holds the partition table, and one MiB behind it leaves room
  // for the backup GPT.
  test::MakeSparseFile(disk, static_cast<uint64_t>(partBytes + 2 * 1024 * 1024));
  RunOrFail("printf 'label: gpt\\nstart=2048, size=" + std::to_string(partBytes / 512) +
            ", type=48465300-0000-11AA-AA11-00306543ECAC\\n' | sfdisk -q " + ShellQuote(disk));
  test::PatchFileBytes(disk, 1024 * 1024, base.Volume.Bytes());
  RegisterContainerClasses();
  RegisterVolumeReaders();
  const std::string output = dir / "out.img";
  TTrimOptions options = DefaultTrimOptions();
  options.BlockSize = 4096;
  options.Discards = AllDiscards;
  auto report = TrimToFile(disk, output, options, "", nullptr);
  ASSERT_EQ(report->Analysis->Volumes.size(), 1u);
  EXPECT_EQ(report->Analysis->Volumes[0].Kind, TFsKind::fkHfs);
  EXPECT_TRUE(report->Verified);

  const auto out = test::ReadFileRange(output, 1024 * 1024, static_cast<size_t>(partBytes));
  const TFixtureImage trimmed{std::vector<uint8_t>(out)};
  // Free blocks read as zeros now; the volume's structures are unchanged.
  // (The output's 4 KiB blocks hold two volume blocks: only whole ones are dropped.)
  auto zeroInside = [&](int64_t first, int64_t count) {
    // Rounds the start up and the end down to 4 KiB. With 2048-byte blocks, blocks 3 to 6 span
    // bytes 6144 to 14335; the range checked is 8192 to 12287. The partition starts at 1 MiB, so
    // offsets in the volume and on the disk have the same 4 KiB alignment.
    const int64_t from = (first * base.BlockSize + 4095) / 4096 * 4096;
    const int64_t to = (first + count) * base.BlockSize / 4096 * 4096;
    // Requiring from < to makes the check fail when no whole 4 KiB block lies in the range,
    // instead of passing without looking at any byte.
    return from < to && IsAllZero(trimmed.Bytes().data() + from, static_cast<size_t>(to - from));
  };
  EXPECT_TRUE(zeroInside(base.OldTotal, ExtraBlocks - 1));
  // The first 1536 bytes are the 1024 bytes in front of the volume header and the 512 bytes of the
  // header.
  EXPECT_TRUE(std::equal(trimmed.Bytes().begin(), trimmed.Bytes().begin() + 1536, base.Volume.Bytes().begin()));
  const auto again = ReadHfs(trimmed);
  // Dropping a discardable removes its data, not its allocation: the bitmap still marks its blocks
  // as used, so the count stays the same.
  EXPECT_EQ(again->UsedClusters(), map->UsedClusters());
  int64_t compared = 0;
  for (const TFileEntry& f : WalkCatalog(trimmed)) {
    ASSERT_TRUE(base.Files.count(f.Name)) << f.Name;
    const std::vector<uint8_t> bytes = FileBytes(trimmed, f);
    if (f.Name == "sleepimage" || f.Name == "swapfile0") {
      EXPECT_TRUE(zeroInside(f.Extents[0].first, f.Extents[0].second)) << f.Name << " was discarded";
      // The catalog still lists the file with its size and extents, but its contents no longer
      // match what was written into it.
      EXPECT_FALSE(bytes == base.Files.at(f.Name));
    } else {
      EXPECT_TRUE(bytes == base.Files.at(f.Name)) << f.Name << " differs after the trim";
      ++compared;
    }
  }
  // The four are big.bin, small.txt, notes.txt and swapfile1, which compares equal as an empty
  // file. An exact count shows that no file dropped out of the trimmed catalog.
  EXPECT_EQ(compared, 3000 + 4);
}

// xorriso leaves the last bitmap byte clear when the block count is a multiple of 8 while
// its header counts no free block: the reader refuses that mismatch.
TEST(HfsXorriso, XorrisoBitmapQuirkIsRefusedAsAMismatch) {
  PELMOR_REQUIRE_TOOL("xorriso", "xorriso");
  TTempDir dir;
  const std::string root = dir / "root";
  // This tree gives xorriso 1.5.4 a volume of 304 blocks.
  RunOrFail("mkdir -p " + ShellQuote(root + "/sub") + " && head -c 300000 /dev/zero > " +
            ShellQuote(root + "/a.bin") + " && echo hi > " + ShellQuote(root + "/sub/s.txt") +
            " && head -c 200000 /dev/zero > " + ShellQuote(root + "/b.bin") +
            " && head -c 100000 /dev/zero > " + ShellQuote(root + "/c.bin"));
  RunOrFail("xorriso -as mkisofs -hfsplus -V L -o " + ShellQuote(dir / "x.iso") + " " + ShellQuote(root) + " 2>&1");
  const TFixtureImage iso = TFixtureImage::FromFile(dir / "x.iso");
  // Reads the partition map entry in block 3 directly, without searching the map as Build does.
  // The signature check below confirms that the entry led to an HFS+ volume.
  const uint64_t start = iso.GetBe32(512 * 3 + 8) * 512;
  const uint64_t count = iso.GetBe32(512 * 3 + 12) * 512;
  ASSERT_EQ(iso.GetBe16(start + HfsVh::VolumeOffset), HfsSigPlus);
  TFixtureImage v(std::vector<uint8_t>(iso.Bytes().begin() + start, iso.Bytes().begin() + start + count));
  const uint64_t total = v.GetBe32(HfsVh::VolumeOffset + HfsVh::TotalBlocks);
  const uint64_t bs = v.GetBe32(HfsVh::VolumeOffset + HfsVh::BlockSize);
  const uint64_t bitmap = v.GetBe32(HfsVh::VolumeOffset + HfsVh::AllocationFork + HfsFork::Extents) * bs;
  // For 304 blocks the last bitmap byte is byte 37. If the count is not a multiple of 8 or that
  // byte is not clear, the mismatch does not arise and there is nothing to test.
  if (total % 8 != 0 || v.GetU8(bitmap + total / 8 - 1) != 0)
    GTEST_SKIP() << "this xorriso wrote " << total << " blocks without the clear last byte";
  const auto e = test::Raised<EDeclined>([&] { ReadHfs(v); });
  EXPECT_EQ(e.Reason(), TReasonKind::rkDamaged);
  // rfind with position 0 can match only at the start, so this is a prefix test. The free count
  // that follows in the message is left open.
  EXPECT_EQ(e.Message().rfind("HFS+ header counts 0 free blocks, the allocation file ", 0), 0u) << e.Message();
  EXPECT_NE(e.Message().find(Advice), std::string::npos);
  // With the last eight blocks marked used, the bitmap agrees with the header's zero free blocks
  // and the same volume is read. The clear byte was thus the sole reason for the refusal.
  v.PutU8(bitmap + total / 8 - 1, 0xFF);
  EXPECT_EQ(ReadHfs(v)->FreeClusters(), 0);
}

// --- header and bitmap refusals ----------------------------------------------------------

struct THfsCase {
  const char* Name;
  // Receives a fresh copy of the start volume and the shared base, from which it takes block
  // numbers and sizes.
  std::function<void(TFixtureImage&, const THfsBase&)> Patch;
  test::TErrorClass Class;
  TReasonKind Reason;
  std::string Message;  // a prefix
};

// The offset counts from the volume header, not from the start of the volume. Copying the header
// afterwards keeps both copies equal, so that the reader gets past the comparison of the two and
// reports the field itself.
void PutHeader32(TFixtureImage& v, int64_t at, uint32_t value) {
  v.PutBe32(static_cast<uint64_t>(HfsVh::VolumeOffset + at), value);
  THfsBase::CopyAlternate(v);
}

// Runs each patch on its own copy and checks the class, the reason and the start of the message.
// The error is caught first and rethrown afterwards, so that a case that raises nothing is
// reported as such. An exception of another type leaves the function and fails the whole test.
void RunCases(const TFixtureImage& start, const std::vector<THfsCase>& cases) {
  const THfsBase& base = THfsBase::Get();
  for (const THfsCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TFixtureImage v = start;
    c.Patch(v, base);
    std::exception_ptr error;
    try {
      ReadHfs(v);
    } catch (...) {
      error = std::current_exception();
    }
    ASSERT_TRUE(error) << "nothing raised";
    try {
      std::rethrow_exception(error);
    } catch (const EDeclined& e) {
      // Reaching this handler with a case that expects a parse error is itself a failure, so the
      // class is compared as well as the text.
      EXPECT_EQ(c.Class, test::TErrorClass::ecDeclined) << e.Message();
      EXPECT_EQ(e.Reason(), c.Reason);
      EXPECT_EQ(e.Message().substr(0, c.Message.size()), c.Message);
    } catch (const EParseError& e) {
      EXPECT_EQ(c.Class, test::TErrorClass::ecParseError) << e.Message();
      EXPECT_EQ(e.Reason(), c.Reason);
      EXPECT_EQ(e.Message().substr(0, c.Message.size()), c.Message);
    }
  }
}


// Offsets of the special files' first extents and of their header nodes.
uint64_t ForkFirstBlock(const TFixtureImage& v, int64_t fork) {
  return v.GetBe32(static_cast<uint64_t>(HfsVh::VolumeOffset + fork + HfsFork::Extents));
}
// The header node is node 0 of a tree file, so its byte offset is that of the file's first block:
// first block times block size.
uint64_t TreeHeader(const TFixtureImage& v, int64_t fork, const THfsBase& b) {
  return ForkFirstBlock(v, fork) * static_cast<uint64_t>(b.BlockSize);
}
// The first offset selects the fork within the volume header and the second the field within the
// fork; their sum goes to PutHeader32, which updates both headers.
void PutFork32(TFixtureImage& v, int64_t fork, int64_t at, uint32_t value) {
  PutHeader32(v, fork + at, value);
}

TEST(HfsRefusals, DamagedHeadersBitmapsAndForks) {
  PELMOR_REQUIRE_TOOL("xorriso", "xorriso");
  const THfsBase& base = THfsBase::Get();
  const auto pe = test::TErrorClass::ecParseError;
  const auto de = test::TErrorClass::ecDeclined;
  const auto dm = TReasonKind::rkDamaged;
  const auto un = TReasonKind::rkUnsupported;
  const int64_t bs = base.BlockSize;
  const int64_t total = base.Total;
  // Sizes and counts in the expected messages are computed from the base, because they depend on
  // what xorriso wrote. Among the attribute cases, 0x8000 and 0x2000 lack bit 0x0100 and are
  // refused as not unmounted. 0x8900 and 0x4100 have it set, so the reader goes on to the
  // inconsistency bits 0x0800 and 0x4000.
  const std::vector<THfsCase> cases = {
      {"unknown signature", [](TFixtureImage& v, const THfsBase&) { v.PutBe16(1024, 0x4859); }, pe, un,
       "HFS+ volume header signature 0x4859 is unknown"},
      {"version", [](TFixtureImage& v, const THfsBase&) { v.PutBe16(1026, 5); }, pe, un,
       "HFS+ volume format version 5 is not supported"},
      {"wrapper", [](TFixtureImage& v, const THfsBase&) { v.PutBe16(1024, 0x4244); v.PutBe16(1024 + HfsMdb::EmbedSignature, 0x482B); }, pe, un,
       "HFS+ volume inside an HFS wrapper is not supported"},
      {"block size", [](TFixtureImage& v, const THfsBase&) { PutHeader32(v, HfsVh::BlockSize, 3000); }, pe, dm,
       "HFS+ allocation block size 3000 is invalid"},
      {"one block too many", [](TFixtureImage& v, const THfsBase& b) { PutHeader32(v, HfsVh::TotalBlocks, static_cast<uint32_t>(b.Total + 1)); }, pe, dm,
       Format("HFS+ %d blocks of %d bytes do not fit the %d-byte partition", {total + 1, bs, total * bs})},
      {"free above total", [](TFixtureImage& v, const THfsBase& b) { PutHeader32(v, HfsVh::FreeBlocks, static_cast<uint32_t>(b.Total + 1)); }, pe, dm,
       Format("HFS+ header counts %d free blocks of %d", {total + 1, total})},
      {"not unmounted", [](TFixtureImage& v, const THfsBase&) { PutHeader32(v, HfsVh::Attributes, 0x8000); }, de, TReasonKind::rkUnclean,
       "HFS+ volume was not unmounted cleanly" + Advice},
      {"journaled and not unmounted", [](TFixtureImage& v, const THfsBase&) { PutHeader32(v, HfsVh::Attributes, 0x2000); }, de, TReasonKind::rkUnclean,
       "HFS+ volume was not unmounted cleanly" + Advice},
      {"inconsistent", [](TFixtureImage& v, const THfsBase&) { PutHeader32(v, HfsVh::Attributes, 0x8900); }, de, TReasonKind::rkUnclean,
       "HFS+ volume is flagged inconsistent" + Advice},
      {"boot inconsistent", [](TFixtureImage& v, const THfsBase&) { PutHeader32(v, HfsVh::Attributes, 0x4100); }, de, TReasonKind::rkUnclean,
       "HFS+ volume is flagged inconsistent" + Advice},
      {"alternate missing", [](TFixtureImage& v, const THfsBase&) { v.PutBe16(v.Size() - 1024, 0); }, pe, dm,
       "HFS+ alternate volume header is missing"},
      {"alternate disagrees", [](TFixtureImage& v, const THfsBase&) { v.PutBe32(v.Size() - 1024 + HfsVh::TotalBlocks, 99); }, pe, dm,
       "HFS+ alternate volume header disagrees with the volume header on the geometry"},
      {"bitmap bit cleared", [](TFixtureImage& v, const THfsBase& b) {
         // Clears the bit of big.bin's second block and leaves the header alone: the bitmap then
         // shows 512 free blocks against 511 in the header. The opposite case sets the bit of a
         // free block and gives 510.
         for (const TFileEntry& f : WalkCatalog(v))
           if (f.Name == "big.bin") b.SetBitIn(v, f.Extents[0].first + 1, false);
       }, de, dm,
       Format("HFS+ header counts %d free blocks, the allocation file %d", {ExtraBlocks - 1, ExtraBlocks}) + Advice},
      {"bitmap bit set", [](TFixtureImage& v, const THfsBase& b) { b.SetBitIn(v, b.OldTotal + 3, true); }, de, dm,
       Format("HFS+ header counts %d free blocks, the allocation file %d", {ExtraBlocks - 1, ExtraBlocks - 2}) + Advice},
      {"allocation file too short", [](TFixtureImage& v, const THfsBase&) { v.PutBe64(1024 + HfsVh::AllocationFork, 10); }, pe, dm,
       Format("HFS+ allocation file of 10 bytes cannot map %d blocks", {total})},
      {"fork beyond its blocks", [](TFixtureImage& v, const THfsBase& b) { v.PutBe64(1024 + HfsVh::AllocationFork, static_cast<uint64_t>(b.BlockSize) + 1); }, pe, dm,
       Format("HFS+ allocation file of %d bytes exceeds its 1 blocks", {bs + 1})},
      {"negative fork size", [](TFixtureImage& v, const THfsBase&) { v.PutBe64(1024 + HfsVh::AllocationFork, 0x8000000000000000ULL); }, pe, dm,
       Format("HFS+ allocation file: value at 0 is out of range", {})},
      {"fork of more blocks than the volume", [](TFixtureImage& v, const THfsBase& b) { PutFork32(v, HfsVh::AllocationFork, HfsFork::TotalBlocks, static_cast<uint32_t>(b.Total + 1)); }, pe, dm,
       Format("HFS+ allocation file of %d blocks exceeds the volume", {total + 1})},
      {"extent outside", [](TFixtureImage& v, const THfsBase& b) { PutFork32(v, HfsVh::AllocationFork, HfsFork::Extents, static_cast<uint32_t>(b.Total)); }, pe, dm,
       Format("HFS+ allocation file extent %d+1 lies outside the volume", {total})},
      {"extents exceed", [](TFixtureImage& v, const THfsBase&) { PutFork32(v, HfsVh::AllocationFork, HfsFork::Extents + 4, 2); }, pe, dm,
       "HFS+ allocation file extents exceed its 1 blocks"},
      {"extents cover less", [](TFixtureImage& v, const THfsBase&) { PutFork32(v, HfsVh::AllocationFork, HfsFork::TotalBlocks, 2); }, pe, dm,
       "HFS+ allocation file extents cover 1 of its 2 blocks"},
      {"catalog over the allocation file", [](TFixtureImage& v, const THfsBase&) {
         PutFork32(v, HfsVh::CatalogFork, HfsFork::Extents, static_cast<uint32_t>(ForkFirstBlock(v, HfsVh::AllocationFork)));
       }, pe, dm, "HFS+ catalog file at 0x"},
      {"extents tree node size", [](TFixtureImage& v, const THfsBase& b) { v.PutBe16(TreeHeader(v, HfsVh::ExtentsFork, b) + HfsNode::HeaderNodeSize, 1536); }, pe, dm,
       "HFS+ extents overflow tree node size 1536 is invalid"},
      {"extents tree key length", [](TFixtureImage& v, const THfsBase& b) { v.PutBe16(TreeHeader(v, HfsVh::ExtentsFork, b) + HfsNode::HeaderMaxKeyLength, 12); }, pe, dm,
       "HFS+ extents overflow tree has a maximum key length of 12"},
      {"extents tree 8-bit keys", [](TFixtureImage& v, const THfsBase& b) { v.PutBe32(TreeHeader(v, HfsVh::ExtentsFork, b) + HfsNode::HeaderAttributes, 4); }, pe, dm,
       "HFS+ extents overflow tree uses 8-bit key lengths"},
      {"extents tree depth 17", [](TFixtureImage& v, const THfsBase& b) { v.PutBe16(TreeHeader(v, HfsVh::ExtentsFork, b) + HfsNode::HeaderDepth, 17); }, pe, dm,
       "HFS+ extents overflow tree of depth 17 is implausible"},
      {"extents tree nodes", [](TFixtureImage& v, const THfsBase& b) { v.PutBe32(TreeHeader(v, HfsVh::ExtentsFork, b) + HfsNode::HeaderTotalNodes, 1000); }, pe, dm,
       "HFS+ extents overflow tree counts 1000 nodes of"},
      {"extents tree root", [](TFixtureImage& v, const THfsBase& b) { v.PutBe32(TreeHeader(v, HfsVh::ExtentsFork, b) + HfsNode::HeaderRoot, 5); }, pe, dm,
       "HFS+ extents overflow tree root node 5 lies outside its 1 nodes"},
      {"extents tree without header", [](TFixtureImage& v, const THfsBase& b) { v.PutU8(TreeHeader(v, HfsVh::ExtentsFork, b) + HfsNode::Kind, 0); }, pe, dm,
       "HFS+ extents overflow tree does not start with a header node"},
  };
  RunCases(base.Volume, cases);
}

// --- journal ---------------------------------------------------------------------------

// The volume made journaled: the journal info block in the first added block and an
// 8-block journal behind it, all marked allocated.
struct TJournal {
  int64_t Start = 0, End = 0;  // header fields; 0: the header size (empty journal)
  // Writes the journal header's fields with the low byte first; the info block stays big-endian
  // either way.
  bool Little = false;
  uint32_t Flags = HfsJib::FlagInFs;
  bool BadChecksum = false;
  int64_t Size = 0;  // 0: the real size
  uint32_t Magic = HfsJh::MagicValue;
};

// Works on a copy of the base volume. The info block takes block OldTotal and the journal the
// eight blocks after it, all from the range Build had left free. The fields of j choose what the
// journal header says, which lets one function make both good and damaged journals.
TFixtureImage Journaled(const TJournal& j) {
  const THfsBase& b = THfsBase::Get();
  TFixtureImage v = b.Volume;
  const int64_t jib = b.OldTotal;
  const int64_t journal = (jib + 1) * b.BlockSize;
  const int64_t size = 8 * b.BlockSize;
  // One info block and eight journal blocks make nine, and the header's free count drops by the
  // same nine, from 511 to 502. If the two differed, the reader would refuse the bitmap before the
  // journal's state mattered.
  for (int64_t i = 0; i < 9; ++i) b.SetBitIn(v, jib + i, true);
  v.PutBe32(HfsVh::VolumeOffset + HfsVh::FreeBlocks, ExtraBlocks - 1 - 9);
  v.PutBe32(HfsVh::VolumeOffset + HfsVh::Attributes, v.GetBe32(HfsVh::VolumeOffset + HfsVh::Attributes) | HfsVh::AttrJournaled);
  v.PutBe32(HfsVh::VolumeOffset + HfsVh::JournalInfoBlock, static_cast<uint64_t>(jib));
  THfsBase::CopyAlternate(v);
  // Replaces the 0x5A filler that Build left in these blocks, so that fields not written below
  // read as zero.
  v.Fill(static_cast<uint64_t>(jib * b.BlockSize), static_cast<uint64_t>(9 * b.BlockSize), 0);
  const uint64_t at = static_cast<uint64_t>(jib * b.BlockSize);
  v.PutBe32(at + HfsJib::Flags, j.Flags);
  v.PutBe64(at + HfsJib::Offset, static_cast<uint64_t>(journal));
  v.PutBe64(at + HfsJib::Size, static_cast<uint64_t>(size));
  const int64_t headerSize = 512;
  std::vector<uint8_t> h(48, 0);
  // Writes a number of the given width in the chosen byte order. The value 4096 in four bytes
  // becomes 00 00 10 00, or 00 10 00 00 when Little is set.
  auto put = [&](int64_t pos, uint64_t value, int width) {
    for (int i = 0; i < width; ++i)
      h[static_cast<size_t>(pos + i)] = static_cast<uint8_t>(
          j.Little ? value >> (8 * i) : value >> (8 * (width - 1 - i)));
  };
  put(HfsJh::Magic, j.Magic, 4);
  put(HfsJh::Endian, HfsJh::EndianValue, 4);
  // Start and End default to 512, the first byte behind the journal header. Equal positions mean
  // that no transaction is waiting.
  put(HfsJh::Start, static_cast<uint64_t>(j.Start ? j.Start : headerSize), 8);
  put(HfsJh::End, static_cast<uint64_t>(j.End ? j.End : headerSize), 8);
  put(HfsJh::Size, static_cast<uint64_t>(j.Size ? j.Size : size), 8);
  put(32, 4096, 4);
  put(HfsJh::HeaderSize, headerSize, 4);
  // Has to come after the other fields, since the sum covers what they hold. The checksum field
  // itself is still zero at that moment. Adding one gives a header that is right in all but its
  // sum.
  put(HfsJh::Checksum, HfsJournalChecksum(h.data(), HfsJh::ChecksumLength) + (j.BadChecksum ? 1 : 0), 4);
  v.PutBytes(static_cast<uint64_t>(journal), h);
  return v;
}

TEST(HfsJournal, CleanJournalsAreReadAndOthersRefused) {
  PELMOR_REQUIRE_TOOL("xorriso", "xorriso");
  const THfsBase& b = THfsBase::Get();
  const int64_t size = 8 * b.BlockSize;
  // Besides the default in both byte orders, {size, 512} is empty too: a start at the very end of
  // the journal wraps round to 512, just behind the header. In {700, 700} the positions are equal
  // elsewhere. The last one has FlagNeedInit and a zero magic, and is accepted although that
  // header would otherwise be refused.
  for (const TJournal& j : {TJournal{}, TJournal{0, 0, true}, TJournal{size, 512}, TJournal{700, 700},
                            TJournal{0, 0, false, HfsJib::FlagInFs | HfsJib::FlagNeedInit, false, 0, 0}}) {
    SCOPED_TRACE(j.Start);
    const auto map = ReadHfs(Journaled(j));
    EXPECT_EQ(map->Version, "journaled");
    EXPECT_EQ(map->FreeClusters(), ExtraBlocks - 10);
    EXPECT_EQ(map->Discardables.size(), 2u);
  }
  const std::string unreplayed = "HFS+ journal holds transactions that were not replayed" + Advice;
  // The first two entries are unreplayed journals: one runs from 512 to 1024, the other starts at
  // 1024 and wraps round to 600. Damage to the header's checksum, magic or start is declined. A
  // size that contradicts the info block and a journal on another device are parse errors.
  struct {
    TJournal J;
    test::TErrorClass Class;
    TReasonKind Reason;
    std::string Message;
  } bad[] = {
      {{512, 1024}, test::TErrorClass::ecDeclined, TReasonKind::rkUnclean, unreplayed},
      {{1024, 600, true}, test::TErrorClass::ecDeclined, TReasonKind::rkUnclean, unreplayed},
      {{0, 0, false, HfsJib::FlagInFs, true}, test::TErrorClass::ecDeclined, TReasonKind::rkDamaged,
       "HFS+ journal header fails its checksum" + Advice},
      {{0, 0, false, HfsJib::FlagInFs, false, 0, 0x12345678}, test::TErrorClass::ecDeclined, TReasonKind::rkDamaged,
       "HFS+ journal header magic is missing" + Advice},
      {{size + 1, 512}, test::TErrorClass::ecDeclined, TReasonKind::rkDamaged, "HFS+ journal header is malformed" + Advice},
      {{0, 0, false, HfsJib::FlagInFs, false, 4096}, test::TErrorClass::ecParseError, TReasonKind::rkDamaged,
       Format("HFS+ journal header says 4096 bytes, the info block %d", {size})},
      {{0, 0, false, HfsJib::FlagOtherDev}, test::TErrorClass::ecParseError, TReasonKind::rkUnsupported,
       "HFS+ journal on another device is not supported"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.Message);
    const TFixtureImage v = Journaled(c.J);
    // Raised takes the expected exception type as a template argument, so the class stored in the
    // table has to be turned into a branch.
    if (c.Class == test::TErrorClass::ecDeclined) {
      const auto e = test::Raised<EDeclined>([&] { ReadHfs(v); });
      EXPECT_EQ(e.Reason(), c.Reason);
      EXPECT_EQ(e.Message(), c.Message);
    } else {
      const auto e = test::Raised<EParseError>([&] { ReadHfs(v); });
      EXPECT_EQ(e.Reason(), c.Reason);
      EXPECT_EQ(e.Message(), c.Message);
    }
  }
  // The info block pointing outside the volume, and a journal reaching past its end.
  TFixtureImage v = Journaled({});
  // Block numbers run from 0 to Total - 1, so Total is the smallest number outside the volume.
  PutHeader32(v, HfsVh::JournalInfoBlock, static_cast<uint32_t>(b.Total));
  EXPECT_EQ(test::Raised<EParseError>([&] { ReadHfs(v); }).Message(),
            Format("HFS+ journal info block %d lies outside the volume", {b.Total}));
  v = Journaled({});
  // A journal as long as the volume cannot fit, because it starts at block OldTotal + 1. The size
  // is changed in the info block, and the error comes before the differing size in the journal
  // header is reported.
  v.PutBe64(static_cast<uint64_t>(b.OldTotal * b.BlockSize + HfsJib::Size), static_cast<uint64_t>(b.Total * b.BlockSize));
  EXPECT_EQ(test::Raised<EParseError>([&] { ReadHfs(v); }).Message(),
            Format("HFS+ journal at %d+%d lies outside the volume", {(b.OldTotal + 1) * b.BlockSize, b.Total * b.BlockSize}));
}

// --- HFSX, names and the sleep image -----------------------------------------------------

// Makes the volume HFSX with the catalog's key compare type.
void MakeHfsx(TFixtureImage& v, uint8_t compareType) {
  // Signature and version go into both volume headers. The compare type is kept in the catalog's
  // header node, so it is patched there and needs no copy.
  const THfsBase& b = THfsBase::Get();
  v.PutBe16(HfsVh::VolumeOffset + HfsVh::Signature, HfsSigX);
  v.PutBe16(HfsVh::VolumeOffset + HfsVh::Version, HfsVersionX);
  THfsBase::CopyAlternate(v);
  v.PutU8(TreeHeader(v, HfsVh::CatalogFork, b) + HfsNode::HeaderCompareType, compareType);
}

// Replaces every UTF-16BE occurrence of one name by another of the same length.
void RenameInCatalog(TFixtureImage& v, const std::string& from, const std::string& to) {
  // Builds both names as UTF-16BE, a zero byte before each ASCII character. Both strings need the
  // same length, because the bytes are replaced in place and no length field is changed.
  std::vector<uint8_t> a, c;
  for (size_t i = 0; i < from.size(); ++i) {
    a.insert(a.end(), {0, static_cast<uint8_t>(from[i])});
    c.insert(c.end(), {0, static_cast<uint8_t>(to[i])});
  }
  // Searches the whole image, so each match is replaced wherever it lies, in key records and
  // thread records alike. Records are not sorted again, so a new name may stand out of key order
  // in its leaf.
  auto& bytes = v.Bytes();
  int found = 0;
  for (auto it = std::search(bytes.begin(), bytes.end(), a.begin(), a.end()); it != bytes.end();
       it = std::search(it + 1, bytes.end(), a.begin(), a.end())) {
    std::copy(c.begin(), c.end(), it);
    ++found;
  }
  // Without a match the volume would stay as it was, and a test could pass without having tested
  // the new name.
  EXPECT_GT(found, 0);
}

std::vector<std::string> DiscardableNames(const TVolumeMap& map) {
  std::vector<std::string> names;
  for (const TDiscardable& d : map.Discardables) names.push_back(d.Name);
  return names;
}

TEST(HfsVariants, HfsxVersionTextsAndCaseOfNames) {
  PELMOR_REQUIRE_TOOL("xorriso", "xorriso");
  const THfsBase& b = THfsBase::Get();
  TFixtureImage v = b.Volume;
  MakeHfsx(v, HfsCat::CompareCaseFolding);
  EXPECT_EQ(ReadHfs(v)->Version, "HFSX case-insensitive");
  // Applied to the same copy again: signature and version stay as they are, and the compare type
  // alone changes.
  MakeHfsx(v, HfsCat::CompareBinary);
  auto map = ReadHfs(v);
  EXPECT_EQ(map->Version, "HFSX case-sensitive");
  EXPECT_EQ(map->Discardables.size(), 2u);
  // An unknown compare type damages the catalog: the map stands without label and files.
  MakeHfsx(v, 0x42);
  map = ReadHfs(v);
  EXPECT_EQ(map->Version, "HFSX");
  EXPECT_EQ(map->Label, "");
  EXPECT_TRUE(map->Discardables.empty());
  EXPECT_TRUE(map->Allocation);
  // Journaled and case-sensitive.
  v = Journaled({});
  MakeHfsx(v, HfsCat::CompareBinary);
  EXPECT_EQ(ReadHfs(v)->Version, "HFSX case-sensitive, journaled");

  // Upper-case letters match on a case-insensitive volume only.
  v = b.Volume;
  RenameInCatalog(v, "sleepimage", "SleepImage");
  // The name is returned as it is spelled on the volume, not in its folded form.
  EXPECT_EQ(DiscardableNames(*ReadHfs(v)), (std::vector<std::string>{"SleepImage", "swapfile0"}));
  MakeHfsx(v, HfsCat::CompareBinary);
  // With binary comparison "SleepImage" is no longer the name looked for. swapfile0 is lower-case
  // already and is still found.
  EXPECT_EQ(DiscardableNames(*ReadHfs(v)), (std::vector<std::string>{"swapfile0"}));
  // Only the first eight characters of a swap file's name count.
  v = b.Volume;
  RenameInCatalog(v, "notes.txt", "swapfile.");
  // "swapfile." has no digit at its end and is still counted, next to sleepimage and swapfile0.
  EXPECT_EQ(ReadHfs(v)->Discardables.size(), 3u);
}

// A partition longer than the volume: the alternate header is found at the last block.
TEST(HfsVariants, AlternateHeaderAtTheLastBlockOfALongerPartition) {
  PELMOR_REQUIRE_TOOL("xorriso", "xorriso");
  TFixtureImage v = THfsBase::Get().Volume;
  // The alternate header stays where it was, now 8192 bytes further from the end, so a look at
  // 1024 bytes before the partition's end would miss it. The reader has to find it through the
  // volume's own block count.
  v.Resize(v.Size() + 8192);
  const auto map = ReadHfs(v);
  // Length is that of the partition including the 8192 added bytes, not that of the volume.
  EXPECT_EQ(map->Length, static_cast<int64_t>(v.Size()));
  EXPECT_EQ(map->FreeClusters(), ExtraBlocks - 1);
  // Clears the signature of the alternate header at the volume's old end, which shows that this
  // was the copy the reader had used.
  v.PutBe16(v.Size() - 8192 - 1024, 0);
  EXPECT_EQ(test::Raised<EParseError>([&] { ReadHfs(v); }).Message(), "HFS+ alternate volume header is missing");
}

TEST(HfsVariants, SleepImageSignaturesInEitherByteOrder) {
  PELMOR_REQUIRE_TOOL("xorriso", "xorriso");
  const THfsBase& b = THfsBase::Get();
  TFileEntry sleep;
  for (const TFileEntry& f : WalkCatalog(b.Volume))
    if (f.Name == "sleepimage") sleep = f;
  ASSERT_FALSE(sleep.Extents.empty());
  // The value tested for sits 88 bytes into the file's first block. On the unpatched volume these
  // bytes are pseudo-random, and the first test expects Active to be false for them.
  const uint64_t at = static_cast<uint64_t>(sleep.Extents[0].first * b.BlockSize + 88);
  // The first two values are each other's byte-swapped form, and so are the next two, so a
  // signature counts in either order. 0 and 0x73696D66, which is one above the first value, must
  // leave the image inactive.
  for (const auto& [value, active] : std::vector<std::pair<uint32_t, bool>>{
           {0x73696D65, true}, {0x656D6973, true}, {0xF1E0BE9D, true}, {0x9DBEE0F1, true}, {0, false}, {0x73696D66, false}}) {
    TFixtureImage v = b.Volume;
    v.PutLe32(at, value);
    const auto map = ReadHfs(v);
    ASSERT_FALSE(map->Discardables.empty());
    EXPECT_EQ(map->Discardables[0].Name, "sleepimage");
    EXPECT_EQ(map->Discardables[0].Active, active) << std::hex << value;
  }
}

// A discardable whose blocks the bitmap calls free costs the catalog, not the volume.
TEST(HfsVariants, DamagedCatalogKeepsTheAllocation) {
  PELMOR_REQUIRE_TOOL("xorriso", "xorriso");
  const THfsBase& b = THfsBase::Get();
  const uint64_t catalog = TreeHeader(b.Volume, HfsVh::CatalogFork, b);
  const uint64_t nodeSize = b.Volume.GetBe16(catalog + HfsNode::HeaderNodeSize);
  const uint64_t root = b.Volume.GetBe32(catalog + HfsNode::HeaderRoot);
  // The patches hit the header's node size and key limit, then the root's kind, height, record
  // count, the offset of record 0, which must be 14, and that record's key length. None of them
  // touches the bitmap, so the free count below stays 511 while label and discardables are lost.
  const std::vector<std::function<void(TFixtureImage&)>> patches = {
      [&](TFixtureImage& v) { v.PutBe16(catalog + HfsNode::HeaderNodeSize, 1536); },
      [&](TFixtureImage& v) { v.PutBe16(catalog + HfsNode::HeaderMaxKeyLength, 500); },
      [&](TFixtureImage& v) { v.PutU8(catalog + root * nodeSize + HfsNode::Kind, 0xFF); },
      [&](TFixtureImage& v) { v.PutU8(catalog + root * nodeSize + HfsNode::Height, 2); },
      [&](TFixtureImage& v) { v.PutBe16(catalog + root * nodeSize + HfsNode::RecordCount, 0); },
      [&](TFixtureImage& v) { v.PutBe16(catalog + root * nodeSize + nodeSize - 2, 16); },
      [&](TFixtureImage& v) { v.PutBe16(catalog + root * nodeSize + 14, 600); },
      [&](TFixtureImage& v) {  // a child pointer back to the root
        const uint64_t rec = catalog + root * nodeSize + 14;
        v.PutBe32(rec + 2 + HfsCat::MaxKeyLength, root);
        // The value 2 keeps the big-key bit and clears the one for variable-length index keys.
        // Index keys then take the maximum length, which puts the child pointer right where the
        // line above wrote it. The descent meets the root a second time.
        v.PutBe32(catalog + HfsNode::HeaderAttributes, 2);
      },
  };
  for (size_t i = 0; i < patches.size(); ++i) {
    SCOPED_TRACE(i);
    TFixtureImage v = b.Volume;
    patches[i](v);
    const auto map = ReadHfs(v);
    EXPECT_EQ(map->Label, "");
    EXPECT_TRUE(map->Discardables.empty());
    ASSERT_TRUE(map->Allocation);
    EXPECT_EQ(map->FreeClusters(), ExtraBlocks - 1);
  }
  // The swap file's blocks marked free (and the header's count following): refused as a
  // file, the volume stands.
  TFixtureImage v = b.Volume;
  // One block of swapfile0 becomes free, and the header's count goes up from 511 to 512 with it.
  // If the header were left alone, the whole volume would be refused for the mismatch, as in the
  // refusal table.
  for (const TFileEntry& f : WalkCatalog(v))
    if (f.Name == "swapfile0") b.SetBitIn(v, f.Extents[0].first, false);
  PutHeader32(v, HfsVh::FreeBlocks, ExtraBlocks);
  const auto map = ReadHfs(v);
  EXPECT_TRUE(map->Discardables.empty());
  // The label is read from the catalog too, so it goes along with the discardables.
  EXPECT_EQ(map->Label, "");
}

// The sleep image's extents spread over its catalog record (eight) and a record of a new
// extents overflow file; the extents from the overflow file are part of the discardable.
struct TOverflow {
  // The catalog record covers file blocks 0 to 7, so the continuation has to start at block 8.
  // With any other value the lookup for block 8 finds no record.
  uint32_t RecordStart = 8;       // first file block of the overflow record
  bool Short = false;             // the record stops after its first extent
};

// Hands back in sleep the entry as it was before the patch, whose single extent the tests compare
// with. The volume copy then gets eight short extents in the catalog and an overflow tree that
// holds the rest.
TFixtureImage WithOverflowExtents(const TOverflow& o, TFileEntry& sleep) {
  const THfsBase& b = THfsBase::Get();
  TFixtureImage v = b.Volume;
  for (const TFileEntry& f : WalkCatalog(v))
    if (f.Name == "sleepimage") sleep = f;
  EXPECT_EQ(sleep.Extents.size(), 1u);
  const int64_t first = sleep.Extents[0].first;
  const int64_t count = sleep.Extents[0].second;
  EXPECT_GT(count, 10);
  // Splits the one extent into eight of a single block each, at the places they already occupy.
  // The file's data and its total block count stay unchanged; blocks 8 and up are left for the
  // overflow record.
  for (int i = 0; i < 8; ++i) {
    v.PutBe32(sleep.ForkAt + HfsFork::Extents + 8 * i, static_cast<uint64_t>(first + i));
    v.PutBe32(sleep.ForkAt + HfsFork::Extents + 8 * i + 4, 1);
  }
  // A new extents overflow file of two 2048-byte nodes in the first added blocks.
  const int64_t file = b.OldTotal;
  const int64_t nodeSize = 2048;
  // Two nodes of 2048 bytes take two blocks of 2048 bytes. The free count falls from 511 to 509,
  // the ExtraBlocks - 3 expected by the test.
  const int64_t fileBlocks = 2 * nodeSize / b.BlockSize;
  for (int64_t i = 0; i < fileBlocks; ++i) b.SetBitIn(v, file + i, true);
  const uint64_t vh = HfsVh::VolumeOffset;
  v.PutBe32(vh + HfsVh::FreeBlocks, static_cast<uint64_t>(ExtraBlocks - 1 - fileBlocks));
  const uint64_t fork = vh + HfsVh::ExtentsFork;
  // Clears the old fork first, so that no extent of the former overflow file remains behind the
  // one written here.
  v.Fill(fork, HfsFork::Size, 0);
  v.PutBe64(fork + HfsFork::LogicalSize, static_cast<uint64_t>(2 * nodeSize));
  v.PutBe32(fork + HfsFork::TotalBlocks, static_cast<uint64_t>(fileBlocks));
  v.PutBe32(fork + HfsFork::Extents, static_cast<uint64_t>(file));
  v.PutBe32(fork + HfsFork::Extents + 4, static_cast<uint64_t>(fileBlocks));
  THfsBase::CopyAlternate(v);
  const uint64_t h = static_cast<uint64_t>(file * b.BlockSize);
  v.Fill(h, static_cast<uint64_t>(2 * nodeSize), 0);
  v.PutU8(h + HfsNode::Kind, static_cast<uint8_t>(HfsNode::KindHeader));
  v.PutBe16(h + HfsNode::RecordCount, 3);
  v.PutBe16(h + HfsNode::HeaderDepth, 1);
  v.PutBe32(h + HfsNode::HeaderRoot, 1);
  v.PutBe16(h + HfsNode::HeaderNodeSize, static_cast<uint64_t>(nodeSize));
  v.PutBe16(h + HfsNode::HeaderMaxKeyLength, HfsExtKey::Length);
  v.PutBe32(h + HfsNode::HeaderTotalNodes, 2);
  v.PutBe32(h + HfsNode::HeaderAttributes, HfsNode::AttrBigKeys);
  // Node 1 is root and leaf in one, in line with the depth of 1 in the header node. It holds a
  // single record.
  const uint64_t leaf = h + static_cast<uint64_t>(nodeSize);
  v.PutU8(leaf + HfsNode::Kind, 0xFF);
  v.PutU8(leaf + HfsNode::Height, 1);
  v.PutBe16(leaf + HfsNode::RecordCount, 1);
  const uint64_t rec = leaf + HfsNode::DescriptorSize;
  v.PutBe16(rec, HfsExtKey::Length);
  v.PutU8(rec + 2 + HfsExtKey::ForkType, 0);
  v.PutBe32(rec + 2 + HfsExtKey::FileId, sleep.Id);
  v.PutBe32(rec + 2 + HfsExtKey::StartBlock, o.RecordStart);
  // Two bytes of key length and ten bytes of key stand before the extents.
  const uint64_t data = rec + 12;
  v.PutBe32(data, static_cast<uint64_t>(first + 8));
  v.PutBe32(data + 4, 1);
  // Block 8 of the file is covered by the extent before this, and the remaining count - 9 blocks
  // by the second one: 8 + 1 + (count - 9) = count. For 200000 bytes in 2048-byte blocks that is 8
  // + 1 + 89 = 98.
  if (!o.Short) {
    v.PutBe32(data + 8, static_cast<uint64_t>(first + 9));
    v.PutBe32(data + 12, static_cast<uint64_t>(count - 9));
  }
  // The last two bytes of the node give the offset of record 0, the two before them the offset of
  // the free space. The second is needed as well, since it marks where record 0 ends.
  v.PutBe16(leaf + static_cast<uint64_t>(nodeSize) - 2, HfsNode::DescriptorSize);
  v.PutBe16(leaf + static_cast<uint64_t>(nodeSize) - 4, data + HfsFork::ExtentRecordSize - leaf);
  return v;
}

TEST(HfsOverflow, ExtentsBeyondTheEighthComeFromTheOverflowFile) {
  PELMOR_REQUIRE_TOOL("xorriso", "xorriso");
  TFileEntry sleep;
  const auto map = ReadHfs(WithOverflowExtents({}, sleep));
  ASSERT_EQ(DiscardableNames(*map), (std::vector<std::string>{"sleepimage", "swapfile0"}));
  const TDiscardable& d = map->Discardables[0];
  // The ten extents follow one another on the volume, so they come back joined as one, equal to
  // the extent before the split.
  ASSERT_EQ(d.Extents.size(), 1u);
  EXPECT_EQ(d.Extents[0].Start, sleep.Extents[0].first);
  EXPECT_EQ(d.Extents[0].Length, sleep.Extents[0].second);
  EXPECT_EQ(map->FreeClusters(), ExtraBlocks - 3);

  // An overflow record that is missing or ends short costs the catalog only.
  for (const TOverflow& o : {TOverflow{9, false}, TOverflow{8, true}}) {
    // In the first volume the record starts at block 9, so block 8 has no record. In the second
    // the record is found but covers one block of the rest. In both, the bitmap still matches the
    // header and the allocation is kept.
    SCOPED_TRACE(o.RecordStart);
    const auto damaged = ReadHfs(WithOverflowExtents(o, sleep));
    EXPECT_TRUE(damaged->Discardables.empty());
    EXPECT_EQ(damaged->FreeClusters(), ExtraBlocks - 3);
  }
  // Direct checks of the fork walk on those volumes.
  for (const auto& [o, message] : std::vector<std::pair<TOverflow, std::string>>{
           {{9, false}, "sleepimage extents do not cover block 8"},
           {{8, true}, "sleepimage extent record for block 8 ends short"}}) {
    const TFixtureImage v = WithOverflowExtents(o, sleep);
    TMemoryDisk disk(v.Bytes());
    // The reader is driven by hand here, because through ReadHfs these errors cost the catalog and
    // do not reach the caller. ReadVolumeHeader comes first, to give BuildForkRuns the geometry
    // and the overflow file it works with.
    THfs hfs(disk, 0, disk.VirtualSize());
    hfs.ReadVolumeHeader();
    // A copy of the data fork taken straight from the catalog record, at the offset WalkCatalog
    // noted for it.
    const TBytes fork(v.Bytes().begin() + static_cast<int64_t>(sleep.ForkAt),
                      v.Bytes().begin() + static_cast<int64_t>(sleep.ForkAt) + HfsFork::Size);
    int64_t size = 0;
    EXPECT_EQ(test::Raised<EParseError>([&] {
                hfs.BuildForkRuns(TParseBuffer("sleepimage", fork, 0), sleep.Id, "sleepimage", size);
              }).Message(),
              message);
  }
}

// --- B-trees built by hand ----------------------------------------------------------------

// A volume of 512-byte blocks in memory whose only content is one B-tree file at block 8;
// the tree's nodes are written by the test.
class TTreeDisk {
 public:
  // Sets the fields of THfs that reading a volume header would otherwise fill, as this disk has no
  // header. The first eight blocks stay unused, and 4096 bytes follow the last node. The tree
  // starts out empty, with depth 1 and root 0; the tests then write their own header and nodes.
  explicit TTreeDisk(int32_t nodeSize, int64_t nodes)
      : NodeSize(nodeSize), Nodes(nodes), Disk(std::make_unique<TMemoryDisk>(8 * 512 + nodes * nodeSize + 4096)) {
    Hfs = std::make_unique<THfs>(*Disk, 0, Disk->VirtualSize());
    Hfs->BlockSize = 512;
    Hfs->BlockCount = Disk->VirtualSize() / 512;
    Hfs->Signature = HfsSigPlus;
    Hfs->Space = ClusterSpace(*Disk, 0, 512, Hfs->BlockCount);
    Header(1, 0, 0);
  }
  int64_t At(int64_t node) const { return 8 * 512 + node * NodeSize; }
  void Put16(int64_t at, uint16_t v) { Disk->Put8(at, static_cast<uint8_t>(v >> 8)); Disk->Put8(at + 1, static_cast<uint8_t>(v)); }
  void Put32(int64_t at, uint32_t v) { Put16(at, static_cast<uint16_t>(v >> 16)); Put16(at + 2, static_cast<uint16_t>(v)); }
  // Can be called again to change depth, root, attributes or key limit. The big-key bit is added
  // to whatever attributes are given, and the node count comes from the constructor.
  void Header(int32_t depth, int64_t root, uint32_t attributes, int32_t maxKey = HfsExtKey::Length) {
    const int64_t h = At(0);
    Disk->Put8(h + HfsNode::Kind, 1);
    Put16(h + HfsNode::HeaderDepth, static_cast<uint16_t>(depth));
    Put32(h + HfsNode::HeaderRoot, static_cast<uint32_t>(root));
    Put16(h + HfsNode::HeaderNodeSize, static_cast<uint16_t>(NodeSize));
    Put16(h + HfsNode::HeaderMaxKeyLength, static_cast<uint16_t>(maxKey));
    Put32(h + HfsNode::HeaderTotalNodes, static_cast<uint32_t>(Nodes));
    Put32(h + HfsNode::HeaderAttributes, attributes | HfsNode::AttrBigKeys);
  }
  // A node of extents keys (file id, start block); an index node's records carry the child.
  void Node(int64_t n, int8_t kind, int height, uint32_t forward,
            const std::vector<std::pair<uint32_t, uint32_t>>& keys, const std::vector<uint32_t>& children = {},
            int indexKeyLength = HfsExtKey::Length) {
    // Writes over node n where it stands. A second call with fewer records leaves old bytes behind
    // the new ones, but the record count and the free-space offset no longer reach them.
    const int64_t at = At(n);
    Put32(at + HfsNode::ForwardLink, forward);
    Disk->Put8(at + HfsNode::Kind, static_cast<uint8_t>(kind));
    Disk->Put8(at + HfsNode::Height, static_cast<uint8_t>(height));
    Put16(at + HfsNode::RecordCount, static_cast<uint16_t>(keys.size()));
    int64_t offset = HfsNode::DescriptorSize;
    for (size_t i = 0; i < keys.size(); ++i) {
      Put16(at + NodeSize - 2 * static_cast<int64_t>(i + 1), static_cast<uint16_t>(offset));
      // indexKeyLength changes just the length field of index records. Leaf records keep the real
      // length of ten.
      const int keyLength = kind == HfsNode::KindIndex ? indexKeyLength : HfsExtKey::Length;
      Put16(at + offset, static_cast<uint16_t>(keyLength));
      Put32(at + offset + 2 + HfsExtKey::FileId, keys[i].first);
      Put32(at + offset + 2 + HfsExtKey::StartBlock, keys[i].second);
      // An index record's child follows ten bytes of key whatever its length field says, as
      // fixed-length index keys require. The first record of an index node starts at 14, has its
      // child at 26 and ends at 30; the second ends at 46.
      int64_t data = offset + 2 + (kind == HfsNode::KindIndex ? HfsExtKey::Length : keyLength);
      if (kind == HfsNode::KindIndex) {
        // at() throws if there are fewer children than keys, so an index node cannot be written
        // with a pointer left out.
        Put32(at + data, children.at(i));
        offset = data + 4;
      } else {
        offset = data + HfsFork::ExtentRecordSize;
      }
    }
    // One more offset than there are records: it points to the free space and gives the last
    // record its end.
    Put16(at + NodeSize - 2 * static_cast<int64_t>(keys.size() + 1), static_cast<uint16_t>(offset));
  }
  // Describes the file as a single run, from file block 0 at disk block 8. The header node is read
  // afresh on each call, so a tree opened earlier does not stand for a header changed later.
  std::unique_ptr<TExtentsTree> Open() {
    return TExtentsTree::Create(*Hfs, {TRun{0, 8, Nodes * NodeSize / 512}}, Nodes * NodeSize, "tree");
  }

  int32_t NodeSize;
  int64_t Nodes;
  // Hfs holds a reference to this disk. Members are destroyed in reverse order of declaration, so
  // Hfs goes first and the disk outlives it.
  std::unique_ptr<TMemoryDisk> Disk;
  std::unique_ptr<THfs> Hfs;
};

TEST(HfsBTree, SearchDescendsAndWalksTheLeafChain) {
  TTreeDisk t(512, 4);
  // The root is index node 3, with leaves 1 and 2 below it. Leaf 1 links to leaf 2, whose forward
  // link of 0 ends the chain.
  t.Header(2, 3, 0);
  t.Node(1, HfsNode::KindLeaf, 1, 2, {{5, 0}, {5, 10}});
  t.Node(2, HfsNode::KindLeaf, 1, 0, {{7, 0}, {9, 3}});
  t.Node(3, HfsNode::KindIndex, 2, 0, {{5, 0}, {7, 0}}, {1, 2});
  auto tree = t.Open();
  std::unique_ptr<TParseBuffer> node;
  int32_t index = -1;
  // In the root the last key not above (7, 0) is record 1, which leads to node 2, where the key is
  // record 0. For (5, 10) the root's record 0 leads to node 1 and its record 1.
  EXPECT_TRUE(tree->FindExact(ExtentSearchKey(7, 0), node, index));
  EXPECT_EQ(index, 0);
  EXPECT_TRUE(tree->FindExact(ExtentSearchKey(5, 10), node, index));
  EXPECT_EQ(index, 1);
  EXPECT_FALSE(tree->FindExact(ExtentSearchKey(5, 5), node, index));
  EXPECT_FALSE(tree->Search(ExtentSearchKey(4, 0), node, index)) << "below every key";
  // Search settles for the last key not above the one asked for, here (9, 3), while FindExact
  // below wants the key itself and returns false. Below the smallest key there is no such record,
  // so Search returns false as well.
  EXPECT_TRUE(tree->Search(ExtentSearchKey(99, 0), node, index)) << "above: the last record";
  EXPECT_EQ(node->ReadBe32(HfsNode::ForwardLink), 0u);
  EXPECT_EQ(index, 1);
  EXPECT_FALSE(tree->FindExact(ExtentSearchKey(99, 0), node, index));
  // Walk from the first record through both leaves.
  ASSERT_TRUE(tree->Search(ExtentSearchKey(5, 0), node, index));
  int records = 1;
  while (tree->NextRecord(node, index)) ++records;
  // Two records in each leaf: the first comes from the search, the other three from NextRecord,
  // which crosses from node 1 to node 2 on the way.
  EXPECT_EQ(records, 4);
  // A leaf chain that links back is caught.
  t.Node(2, HfsNode::KindLeaf, 1, 1, {{7, 0}, {9, 3}});
  tree = t.Open();
  ASSERT_TRUE(tree->Search(ExtentSearchKey(5, 0), node, index));
  EXPECT_EQ(test::Raised<EParseError>([&] { while (tree->NextRecord(node, index)) {} }).Message(),
            "tree node 1 is reached twice");
}

TEST(HfsBTree, IndexKeysOfFixedLengthAndVariableLength) {
  // Without variable-length index keys an index record's key takes the maximum length
  // whatever its length field says (which must still lie within the limits).
  TTreeDisk t(512, 4);
  t.Header(2, 3, 0);
  t.Node(1, HfsNode::KindLeaf, 1, 2, {{5, 0}});
  t.Node(2, HfsNode::KindLeaf, 1, 0, {{7, 0}});
  t.Node(3, HfsNode::KindIndex, 2, 0, {{5, 0}, {7, 0}}, {1, 2});
  std::unique_ptr<TParseBuffer> node;
  int32_t index = -1;
  EXPECT_TRUE(t.Open()->FindExact(ExtentSearchKey(7, 0), node, index));
  // The field now says four bytes. The node is refused even though the key itself still has all
  // ten, because for extents keys the smallest and largest length are both ten.
  t.Node(3, HfsNode::KindIndex, 2, 0, {{5, 0}, {7, 0}}, {1, 2}, 4);
  EXPECT_EQ(test::Raised<EParseError>([&] { t.Open()->FindExact(ExtentSearchKey(7, 0), node, index); }).Message(),
            "tree node 3 record 0 key of 4 bytes is outside 10..10");
}

TEST(HfsBTree, DamagedNodesAndHeaders) {
  struct {
    const char* Name;
    std::function<void(TTreeDisk&)> Patch;
    std::string Message;
  } cases[] = {
      {"child of the wrong height", [](TTreeDisk& t) { t.Node(1, HfsNode::KindLeaf, 2, 0, {{5, 0}}); },
       "tree node 1 sits at height 2, expected 1"},
      {"leaf where an index belongs", [](TTreeDisk& t) { t.Node(3, HfsNode::KindLeaf, 2, 0, {{5, 0}}); },
       "tree node 3 has kind 255, expected 0"},
      {"child pointing at itself", [](TTreeDisk& t) { t.Header(3, 3, 0); t.Node(3, HfsNode::KindIndex, 3, 0, {{5, 0}}, {3}); },
       "tree node 3 is reached twice"},
      {"child outside", [](TTreeDisk& t) { t.Node(3, HfsNode::KindIndex, 2, 0, {{5, 0}}, {9}); },
       "tree node 9 lies outside its 4 nodes"},
      {"no records", [](TTreeDisk& t) { t.Put16(t.At(1) + HfsNode::RecordCount, 0); },
       "tree node 1 holds 0 records"},
      {"first offset", [](TTreeDisk& t) { t.Put16(t.At(1) + 510, 16); },
       "tree node 1 record offset 0 is out of order"},
      {"offsets backwards", [](TTreeDisk& t) { t.Put16(t.At(1) + 508, 15); },
       "tree node 1 record offset 1 is out of order"},
      {"key longer than its record", [](TTreeDisk& t) { t.Put16(t.At(1) + 508, 20); },
       "tree node 1 record 0 key of 10 bytes does not fit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TTreeDisk t(512, 4);
    // The search for (5, 0) reads the header, root 3 and leaf 1, so a patch to one of them is met
    // on the way down. In a 512-byte node, offset 510 holds the position of record 0 and 508 the
    // end of it. An end of 20 leaves six bytes from 14, too few for two bytes of length and ten of
    // key.
    t.Header(2, 3, 0);
    t.Node(1, HfsNode::KindLeaf, 1, 0, {{5, 0}});
    t.Node(3, HfsNode::KindIndex, 2, 0, {{5, 0}}, {1});
    // Patches run on the finished tree and before Open, so damage to the header is seen as well as
    // damage to the nodes.
    c.Patch(t);
    std::unique_ptr<TParseBuffer> node;
    int32_t index = -1;
    EXPECT_EQ(test::Raised<EParseError>([&] { t.Open()->FindExact(ExtentSearchKey(5, 0), node, index); }).Message(),
              c.Message);
  }
  // Header limits: node sizes 512 and 32768 and depth 16 pass; 1536, 65536 and 17 do not.
  for (int32_t size : {512, 32768}) {
    TTreeDisk t(size, 2);
    // Node 1 has not been written at this point. Open looks at the header node and does not
    // descend to the root, so limits can be tested without a real tree of depth 16.
    t.Header(16, 1, 0);
    EXPECT_NO_THROW(t.Open()) << size;
  }
  TTreeDisk t(512, 2);
  t.Header(17, 1, 0);
  EXPECT_EQ(test::Raised<EParseError>([&] { t.Open(); }).Message(), "tree of depth 17 is implausible");
  // Puts back a valid depth, so that the checks below meet just the one limit they are about. Root
  // 0 stands for a tree without records, in which a search finds nothing and raises nothing.
  t.Header(1, 0, 0);
  std::unique_ptr<TParseBuffer> node;
  int32_t index = -1;
  EXPECT_FALSE(t.Open()->Search(ExtentSearchKey(1, 0), node, index)) << "an empty tree";
  t.Put16(t.At(0) + HfsNode::HeaderNodeSize, 1536);
  EXPECT_EQ(test::Raised<EParseError>([&] { t.Open(); }).Message(), "tree node size 1536 is invalid");
  t.Put16(t.At(0) + HfsNode::HeaderNodeSize, 0);  // 65536 does not fit 16 bits: 0
  EXPECT_EQ(test::Raised<EParseError>([&] { t.Open(); }).Message(), "tree node size 0 is invalid");
}

TEST(HfsVariants, PlainHfsFromHformatIsRefused) {
  PELMOR_REQUIRE_TOOL("hformat", "hfsutils");
  TTempDir dir;
  const std::string image = dir / "hfs.img";
  test::MakeSparseFile(image, 4 * 1024 * 1024);
  RunOrFail("hformat -l Plain " + ShellQuote(image) + " >/dev/null 2>&1");
  const TFixtureImage v = TFixtureImage::FromFile(image);
  TMemoryDisk disk(v.Bytes());
  // The probe accepts plain HFS although Read refuses it. That way the volume gets a precise
  // reason instead of passing as unknown.
  EXPECT_TRUE(Reader().Probe(disk.ReadStructure("boot", 0, 4096)));
  const auto e = test::Raised<EParseError>([&] { Reader().Read(disk, 0, disk.VirtualSize()); });
  EXPECT_EQ(e.Reason(), TReasonKind::rkUnsupported);
  EXPECT_EQ(e.Message(), "plain HFS (Mac OS Standard) volumes are not supported");
  RegisterVolumeReaders();
  // ReadVolume turns the same refusal into a map without an allocation, carrying the reason. Read
  // by itself raises the error.
  const auto map = ReadVolume(disk, 0, disk.VirtualSize());
  EXPECT_FALSE(map->Allocation);
  EXPECT_EQ(map->ReasonKind, TReasonKind::rkUnsupported);
}

TEST(HfsNames, FoldingAndIgnorableCharacters) {
  // The null character folds to the highest value and so sorts behind all others. A result of 0
  // marks a character the comparison leaves out, such as 0x200D. 0x2010 lies between ignorable
  // ranges and folds to itself.
  EXPECT_EQ(FoldHfsChar(0), 0xFFFF);
  EXPECT_EQ(FoldHfsChar('A'), 'a');
  EXPECT_EQ(FoldHfsChar('Z'), 'z');
  EXPECT_EQ(FoldHfsChar('a'), 'a');
  EXPECT_EQ(FoldHfsChar('@'), '@');
  EXPECT_EQ(FoldHfsChar(0x200D), 0);
  EXPECT_EQ(FoldHfsChar(0x202A), 0);
  EXPECT_EQ(FoldHfsChar(0x206F), 0);
  EXPECT_EQ(FoldHfsChar(0xFEFF), 0);
  EXPECT_EQ(FoldHfsChar(0x2010), 0x2010);
  EXPECT_EQ(FoldHfsChar(0xC4), 0xC4);
}

// --- random damage ------------------------------------------------------------------------

// Seeded damage of the header, the bitmap, the journal and the catalog and extents trees of
// a journaled volume: every read gives a sound map or an engine error, and never hangs.
TEST(HfsDamage, RandomlyDamagedVolumesNeverEscapeTheErrorFamily) {
  PELMOR_REQUIRE_TOOL("xorriso", "xorriso");
  const THfsBase& b = THfsBase::Get();
  TFixtureImage v = Journaled({});
  const int64_t catalog = static_cast<int64_t>(TreeHeader(v, HfsVh::CatalogFork, b));
  const int64_t nodeSize = static_cast<int64_t>(v.GetBe16(static_cast<uint64_t>(catalog) + HfsNode::HeaderNodeSize));
  const int64_t root = static_cast<int64_t>(v.GetBe32(static_cast<uint64_t>(catalog) + HfsNode::HeaderRoot));
  // The leaf that holds /private/var/vm's files, found by the sleep image's name.
  const std::vector<uint8_t> name = {0, 's', 0, 'l', 0, 'e', 0, 'e', 0, 'p', 0, 'i', 0, 'm'};
  // The search begins at the catalog, so an earlier copy of the name elsewhere on the volume
  // cannot be taken for the record.
  const auto hit = std::search(v.Bytes().begin() + catalog, v.Bytes().end(), name.begin(), name.end());
  ASSERT_NE(hit, v.Bytes().end());
  // The integer division rounds down to the start of the node: with 4096-byte nodes, a hit 9000
  // bytes into the catalog gives 8192.
  const int64_t vmLeaf = catalog + (hit - v.Bytes().begin() - catalog) / nodeSize * nodeSize;
  const std::vector<test::TDamageRegion> regions = {
      {"volume header", HfsVh::VolumeOffset, 320},
      {"bitmap", b.Bitmap, 64},
      {"journal info", b.OldTotal * b.BlockSize, 64},
      {"journal header", (b.OldTotal + 1) * b.BlockSize, 48},
      {"catalog header", catalog, 120},
      {"catalog root", catalog + root * nodeSize, nodeSize},
      {"vm leaf", vmLeaf, nodeSize},
      {"extents header", static_cast<int64_t>(TreeHeader(v, HfsVh::ExtentsFork, b)), 120},
  };
  std::vector<uint8_t>& bytes = v.Bytes();
  TMemoryDisk disk(bytes);
  RegisterVolumeReaders();
  int read = 0, untouched = 0, refused = 0;
  for (uint64_t round = 0; round < test::DamageRounds(600); ++round) {
    // The seed follows from the round number, so a round that fails can be repeated with the same
    // damage and without those before it.
    test::TDamager damager(0x4F5000 + round, true);
    test::TDamageUndo undo;
    const std::string change = damager.Damage(bytes, regions, 3, undo);
    // The disk has its own bytes, so the damage made in the vector is carried over. Copying the
    // changed ranges alone avoids a copy of the whole volume in each round.
    for (const auto& [offset, old] : undo.Saved) disk.PutBytes(offset, bytes.data() + offset, old.size());
    test::SetDamageRound(change);
    try {
      const auto map = ReadVolume(disk, 0, disk.VirtualSize());
      // A map with an allocation counts as read, and its bitmap and extents must then stay within
      // the cluster count. A map without one counts as untouched.
      if (map->Allocation) {
        ASSERT_EQ(map->Allocation->Count(), map->ClusterCount) << change;
        for (const TDiscardable& d : map->Discardables)
          for (const TExtent& e : d.Extents) ASSERT_LE(e.End(), map->ClusterCount) << change;
        ++read;
      } else {
        ++untouched;
      }
    } catch (const EPmrError&) {
      // Errors of the engine's own family are an accepted outcome. Another standard exception,
      // such as one from a container access, ends the test with the description of the change.
      ++refused;
    } catch (const std::exception& e) {
      FAIL() << change << ": " << e.what();
    }
    // The vector is restored first and the same ranges are then copied to the disk. Without both
    // steps damage would pile up, and a round would no longer depend on its seed alone.
    undo.Restore(bytes);
    for (const auto& [offset, old] : undo.Saved) disk.PutBytes(offset, bytes.data() + offset, old.size());
  }
  std::cout << "hfs+: read " << read << ", untouched " << untouched << ", refused " << refused << "\n";
  // All three outcomes must occur; otherwise the damage would be too weak or too strong to reach
  // part of the reader.
  EXPECT_GT(read, 0);
  EXPECT_GT(untouched, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace pelmor
