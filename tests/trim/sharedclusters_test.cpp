// A discardable file (page, hibernation or swap file) whose clusters another file also claims
// keeps them, on every file system that reports discardables: each row makes a volume with
// the real tools, checks that its discardable is free to drop, cross-links it onto another
// file by patching one field, and checks that the analysis no longer counts it, that a trim
// with every discard leaves the other file's bytes alone, and the note.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "engine/containers/open.h"
#include "engine/containers/registry.h"
#include "engine/filesystems/exfat.h"
#include "engine/filesystems/hfsplus.h"
#include "engine/filesystems/volume.h"
#include "engine/filesystems/walk.h"
#include "engine/trim/analyse.h"
#include "engine/trim/trim.h"
#include "tests/support/memdisk.h"
#include "tests/support/randombytes.h"
#include "tests/support/testtools.h"
#include "tests/volumes/lvmbuilder.h"
#include "tests/volumes/tablebuilder.h"
#include "tests/support/sizes.h"

namespace pelmor {
namespace {

using test::RunOrFail;
using test::ShellQuote;
using test::TTempDir;
using TBytesV = std::vector<uint8_t>;


// Assembles count bytes at offset at, lowest byte first, so 34 12 gives 0x1234. at() throws on an
// offset past the end, so a misread structure ends the test instead of reading stray memory.
uint64_t GetLe(const TBytesV& b, size_t at, size_t count) {
  uint64_t v = 0;
  for (size_t i = 0; i < count; ++i) v |= static_cast<uint64_t>(b.at(at + i)) << (8 * i);
  return v;
}
// Stores the low count bytes of v and drops higher bits silently, so a caller must know that the
// value fits the field.
void PutLe(TBytesV& b, size_t at, size_t count, uint64_t v) {
  for (size_t i = 0; i < count; ++i) b.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
}
// The big-endian counterpart for HFS+ and the Apple partition map: 12 34 gives 0x1234, as each
// step shifts the earlier bytes up by eight bits.
uint64_t GetBe(const TBytesV& b, size_t at, size_t count) {
  uint64_t v = 0;
  for (size_t i = 0; i < count; ++i) v = v << 8 | b.at(at + i);
  return v;
}
// Writes the highest of the count bytes first: with count 4 the shifts are 24, 16, 8 and 0.
void PutBe(TBytesV& b, size_t at, size_t count, uint64_t v) {
  for (size_t i = 0; i < count; ++i) b.at(at + i) = static_cast<uint8_t>(v >> (8 * (count - 1 - i)));
}

// One volume of a row: the image (a bare volume), the discardable's name, and the bytes of
// the other file that the cross-link puts under it.
struct TCrossLink {
  // Path of the image file, not its contents. Link changes that file in place.
  std::string Image;
  // Must equal the reported name exactly, case included: the FAT row writes PAGEFILE.SYS but looks
  // for pagefile.sys.
  std::string Discardable;
  // Byte offset in the volume, and so in the image too, since the volume is bare. The Link
  // functions turn it back into a block or cluster number.
  int64_t OwnerAt = 0;
  // Length of the range compared after the trim. It is read as one piece from OwnerAt, so the
  // owner has to be contiguous over it.
  int64_t OwnerBytes = 0;
};

// Make and Link are separate steps because the test analyses the volume between them.
struct TRow {
  const char* Name;
  std::vector<std::pair<const char*, const char*>> Tools;  // tool, Debian package
  // Makes the clean volume in the folder; returns it with the owner's bytes.
  std::function<TCrossLink(const TTempDir&)> Make;
  // Cross-links the discardable onto the owner.
  std::function<void(TCrossLink&)> Link;
};

// --- ext: a swap file whose second block is the data file's first -------------------------

int64_t FirstBlockOf(const std::string& volume, const std::string& path, int64_t index) {
  // debugfs bmap maps a block index within the file to a block number of the volume. Its stderr is
  // dropped so that the version banner doesn't get into the parsed number; stoll throws if no
  // number was printed.
  return std::stoll(RunOrFail("debugfs -R " + ShellQuote("bmap " + path + " " + std::to_string(index)) +
                              " " + ShellQuote(volume) + " 2>/dev/null"));
}

// The name is a parameter so that one folder can hold several volumes, as the thin pool test
// needs.
TCrossLink MakeExt(const TTempDir& dir, const std::string& name) {
  const std::string files = dir / "ext-files";
  RunOrFail("mkdir -p " + ShellQuote(files));
  test::WriteFileBytes(files + "/data.bin", test::RandomBytes(3 * MiB, 21));
  test::WriteFileBytes(files + "/swapfile", test::RandomBytes(3 * MiB, 22));
  // The swap header has to be in the file before mkfs.ext4 copies it into the volume. The page
  // size is given so that it doesn't follow the machine running the test.
  RunOrFail("mkswap -p 4096 " + ShellQuote(files + "/swapfile") + " >/dev/null");
  TCrossLink c;
  c.Image = dir / name;
  // Without extents the inode holds plain block pointers, which is what lets LinkExt redirect a
  // single block by setting block[1]. The block size is fixed because the offsets here multiply by
  // 4096.
  RunOrFail("mkfs.ext4 -q -F -b 4096 -O ^extent,^64bit -d " + ShellQuote(files) + " " +
            ShellQuote(c.Image) + " 16M 2>&1");
  c.Discardable = "swapfile";
  c.OwnerAt = FirstBlockOf(c.Image, "/data.bin", 0) * 4096;
  // LinkExt shares a single block, so one block is all there is to compare.
  c.OwnerBytes = 4096;
  return c;
}

// Redirects the swap file's second block pointer only. Block 0 stays, so the file keeps its swap
// header and is still recognisable as swap. The readback through bmap confirms that debugfs stored
// the value.
void LinkExt(TCrossLink& c) {
  RunOrFail("debugfs -w -R " + ShellQuote("sif /swapfile block[1] " + std::to_string(c.OwnerAt / 4096)) +
            " " + ShellQuote(c.Image) + " 2>&1");
  ASSERT_EQ(FirstBlockOf(c.Image, "/swapfile", 1) * 4096, c.OwnerAt);
}

// --- NTFS: the page file's one run starts on the kept file's first cluster ----------------

std::pair<int64_t, int64_t> NtfsOnlyRun(const std::string& volume, const std::string& file) {
  // Gets the first run's cluster number and length from ntfsinfo's verbose listing. Later runs are
  // not looked at, so the callers depend on the file lying in one run.
  const std::string out =
      RunOrFail("ntfsinfo -v -F " + ShellQuote(file) + " " + ShellQuote(volume) + " 2>/dev/null");
  size_t at = out.find("Runlist:");
  // EXPECT rather than ASSERT, because gtest's fatal assertions need a function that returns void.
  EXPECT_NE(at, std::string::npos);
  // The rest of the "Runlist:" line is skipped; the first run's three hexadecimal numbers stand on
  // the line below.
  at = out.find('\n', at) + 1;
  unsigned long long vcn = 0, lcn = 0, length = 0;
  EXPECT_EQ(std::sscanf(out.c_str() + at, " %llx %llx %llx", &vcn, &lcn, &length), 3);
  return {static_cast<int64_t>(lcn), static_cast<int64_t>(length)};
}

TCrossLink MakeNtfs(const TTempDir& dir) {
  TCrossLink c;
  c.Image = dir / "ntfs.img";
  test::WriteFileBytes(c.Image, test::RandomBytes(24 * MiB, 31));
  // The quick format leaves the random fill in the free clusters. Sector and cluster sizes are
  // fixed because the code turns cluster numbers into offsets with 4096.
  RunOrFail("mkntfs -F -q -Q -s 512 -c 4096 " + ShellQuote(c.Image) + " >/dev/null 2>&1");
  test::WriteFileBytes(dir / "keep", test::RandomBytes(3 * MiB, 33));
  test::WriteFileBytes(dir / "page", test::RandomBytes(3 * MiB, 32));
  RunOrFail("ntfscp " + ShellQuote(c.Image) + " " + ShellQuote(dir / "keep") + " /keep.bin");
  RunOrFail("ntfscp " + ShellQuote(c.Image) + " " + ShellQuote(dir / "page") + " /pagefile.sys");
  c.Discardable = "pagefile.sys";
  c.OwnerAt = NtfsOnlyRun(c.Image, "/keep.bin").first * 4096;
  c.OwnerBytes = 3 * MiB;
  return c;
}

// Finds the page file's MFT record in the raw image and overwrites the cluster number in its first
// run. The run's length stays as it was, so the page file, as long as the kept file, now lies over
// it.
void LinkNtfs(TCrossLink& c) {
  const int64_t page = NtfsOnlyRun(c.Image, "/pagefile.sys").first;
  const std::string info = RunOrFail("ntfsinfo -F /pagefile.sys " + ShellQuote(c.Image) + " 2>/dev/null");
  const size_t dump = info.find("Dumping Inode ");
  ASSERT_NE(dump, std::string::npos);
  // 14 is the length of "Dumping Inode "; stoll stops at the first character after the digits.
  const int64_t record = std::stoll(info.substr(dump + 14));
  TBytesV bytes = test::ReadFileBytes(c.Image);
  // Boot sector offset 48 holds the MFT's first cluster, and records are taken as 1024 bytes. With
  // the MFT at cluster 4, record 64 is at 4 * 4096 + 64 * 1024 = 81920. This needs the MFT to be
  // contiguous up to the record; the "FILE" check below catches a miss.
  const size_t mft = static_cast<size_t>(GetLe(bytes, 48, 8) * 4096 + static_cast<uint64_t>(record) * 1024);
  ASSERT_EQ(std::string(bytes.begin() + static_cast<long>(mft), bytes.begin() + static_cast<long>(mft) + 4), "FILE");
  // The unnamed non-resident $DATA's first run: header byte, length, then the LCN.
  size_t attr = mft + GetLe(bytes, mft + 20, 2);
  size_t lcnAt = 0, lcnBytes = 0;
  // Attributes follow one another, each with its length at offset 4, until the type 0xFFFFFFFF
  // ends the list.
  while (GetLe(bytes, attr, 4) != 0xFFFFFFFF) {
    // Type 0x80 is $DATA; byte 8 set to 1 means non-resident, and a name length of 0 in byte 9
    // means the unnamed stream.
    if (GetLe(bytes, attr, 4) == 0x80 && bytes[attr + 8] == 1 && bytes[attr + 9] == 0) {
      const size_t run = attr + GetLe(bytes, attr + 32, 2);
      // The header byte's low half gives the size of the length field and its high half that of
      // the cluster number. With 0x32 the length takes 2 bytes and the cluster number 3, starting
      // at run + 3.
      lcnAt = run + 1 + (bytes[run] & 0xF);
      lcnBytes = bytes[run] >> 4;
      break;
    }
    attr += GetLe(bytes, attr + 4, 4);
  }
  ASSERT_GT(lcnAt, 0u);
  // A file's first run stores its cluster number relative to zero, so it must match what ntfsinfo
  // printed. This proves the right bytes were found before they are changed.
  ASSERT_EQ(static_cast<int64_t>(GetLe(bytes, lcnAt, lcnBytes)), page);
  // The field is signed and keeps its width, so the new number must stay below the sign bit: in 2
  // bytes, below 32768. Otherwise it would read back as negative.
  ASSERT_LT(c.OwnerAt / 4096, int64_t{1} << (8 * lcnBytes - 1));
  // The fix-ups guard the last two bytes of every 512; the run lies clear of them.
  for (size_t i = lcnAt; i < lcnAt + lcnBytes; ++i) ASSERT_LT((i - mft) % 512, 510u);
  PutLe(bytes, lcnAt, lcnBytes, static_cast<uint64_t>(c.OwnerAt / 4096));
  test::WriteFileBytes(c.Image, bytes);
  ASSERT_EQ(NtfsOnlyRun(c.Image, "/pagefile.sys").first * 4096, c.OwnerAt);
}

// --- FAT16: the page file's directory entry names the data file's first cluster -----------

struct TFatRoot {
  // Root and Data are byte offsets of the root directory and of cluster 2; Cluster is a size in
  // bytes.
  size_t Root = 0, Data = 0, Cluster = 0;
};
TFatRoot FatRoot(const TBytesV& b) {
  const size_t bps = GetLe(b, 11, 2);
  TFatRoot r;
  // Reserved sectors, then the FATs, then the root directory. With 4 reserved sectors and 2 FATs
  // of 32 sectors at 512 bytes, the root starts at (4 + 64) * 512 = 34816; 512 entries of 32 bytes
  // then put Data at 51200.
  r.Root = (GetLe(b, 14, 2) + b[16] * GetLe(b, 22, 2)) * bps;
  r.Data = r.Root + GetLe(b, 17, 2) * 32;
  r.Cluster = bps * b[13];
  return r;
}
// Compares the 11 raw name bytes of a directory entry, so the name is given padded with spaces and
// without the dot: "DATA    BIN".
size_t FatEntry(const TBytesV& b, const TFatRoot& r, const std::string& name) {
  for (size_t p = r.Root; p < r.Data; p += 32)
    if (std::string(b.begin() + static_cast<long>(p), b.begin() + static_cast<long>(p) + 11) == name) return p;
  ADD_FAILURE() << name << " is not in the root directory";
  return r.Root;
}

TCrossLink MakeFat(const TTempDir& dir) {
  TCrossLink c;
  c.Image = dir / "fat.img";
  test::WriteFileBytes(c.Image, test::RandomBytes(32 * MiB, 41));
  // Eight sectors per cluster give a 32 MiB volume about 8000 clusters, which is in the range
  // FAT16 requires.
  RunOrFail("mkfs.vfat -F 16 -s 8 " + ShellQuote(c.Image) + " >/dev/null");
  test::WriteFileBytes(dir / "data", test::RandomBytes(3 * MiB, 42));
  test::WriteFileBytes(dir / "page", test::RandomBytes(3 * MiB, 43));
  RunOrFail("mcopy -i " + ShellQuote(c.Image) + " " + ShellQuote(dir / "data") + " ::/DATA.BIN");
  RunOrFail("mcopy -i " + ShellQuote(c.Image) + " " + ShellQuote(dir / "page") + " ::/PAGEFILE.SYS");
  // The first MiB is enough: it takes in the boot sector, both FATs and the root directory.
  const TBytesV b = test::ReadFileRange(c.Image, 0, 1 * MiB);
  const TFatRoot r = FatRoot(b);
  const size_t data = FatEntry(b, r, "DATA    BIN");
  c.Discardable = "pagefile.sys";
  // Offset 26 of the entry holds the first cluster, and numbering starts at 2, so cluster 3 lies
  // one cluster past Data.
  c.OwnerAt = static_cast<int64_t>(r.Data + (GetLe(b, data + 26, 2) - 2) * r.Cluster);
  c.OwnerBytes = MiB;
  return c;
}

// Copies the data file's first cluster into the page file's entry and leaves the FAT alone. Both
// names then follow the same chain from its start, so the whole file is shared.
void LinkFat(TCrossLink& c) {
  TBytesV b = test::ReadFileRange(c.Image, 0, 1 * MiB);
  const TFatRoot r = FatRoot(b);
  const size_t data = FatEntry(b, r, "DATA    BIN");
  const size_t page = FatEntry(b, r, "PAGEFILESYS");
  PutLe(b, page + 26, 2, GetLe(b, data + 26, 2));
  test::PatchFileBytes(c.Image, page + 26, TBytesV(b.begin() + static_cast<long>(page) + 26, b.begin() + static_cast<long>(page) + 28));
}

// --- exFAT: two contiguous streams, the page file's moved onto the data file's ------------

struct TExFatShape {
  int64_t Heap = 0, Cluster = 0, Count = 0, Root = 0;
};
TExFatShape ExFatShape(const TBytesV& boot) {
  TExFatShape s;
  // Both sizes are stored as shifts: a sector shift of 9 and a cluster shift of 3 give 512 and
  // 4096 bytes.
  const int64_t sector = int64_t{1} << boot[ExFatSectorShiftOffset];
  s.Cluster = sector << boot[ExFatClusterShiftOffset];
  s.Heap = static_cast<int64_t>(GetLe(boot, ExFatHeapOffsetOffset, 4)) * sector;
  s.Count = static_cast<int64_t>(GetLe(boot, ExFatClusterCountOffset, 4));
  s.Root = s.Heap + (static_cast<int64_t>(GetLe(boot, ExFatRootClusterOffset, 4)) - 2) * s.Cluster;
  return s;
}

// Builds the three 32-byte entries of one file: file, stream and name. The single name entry has
// room for 15 characters, so a longer name would need another entry. NoFatChain declares the
// stream contiguous, so no FAT entries have to be written.
TBytesV ExFatSet(const std::string& name, int64_t first, int64_t length) {
  TBytesV set(96, 0);
  set[0] = ExFatTypeFile;
  // The count of entries that follow the file entry, the stream and the name.
  set[1] = 2;
  set[4] = 0x20;
  set[32] = ExFatTypeStream;
  set[33] = ExFatStreamAllocationPossible | ExFatStreamNoFatChain;
  set[35] = static_cast<uint8_t>(name.size());
  PutLe(set, 32 + ExFatStreamValidLengthOffset, 8, static_cast<uint64_t>(length));
  PutLe(set, 32 + ExFatEntryDataLengthOffset, 8, static_cast<uint64_t>(length));
  PutLe(set, 32 + ExFatEntryFirstClusterOffset, 4, static_cast<uint64_t>(first));
  set[64] = ExFatTypeName;
  // Names are UTF-16; writing the low bytes alone is enough for ASCII.
  for (size_t i = 0; i < name.size(); ++i) set[66 + 2 * i] = static_cast<uint8_t>(name[i]);
  // Has to come last, since the checksum covers the whole set and any later change would make it
  // invalid.
  PutLe(set, 2, 2, ExFatEntrySetChecksum(set.data(), 0, 96));
  return set;
}

// The root's first unused slot, after mkfs.exfat's entries: where MakeExFat's sets go.
int64_t ExFatFirstFreeSlot(const TBytesV& b, const TExFatShape& s) {
  // A type byte of 0 marks the end of the directory. The result is relative to the root, and once
  // MakeExFat has added its two sets it points behind them.
  int64_t p = s.Root;
  while (b.at(static_cast<size_t>(p)) != 0) p += 32;
  return p - s.Root;
}

TCrossLink MakeExFat(const TTempDir& dir) {
  TCrossLink c;
  c.Image = dir / "exfat.img";
  test::WriteFileBytes(c.Image, test::RandomBytes(24 * MiB, 51));
  RunOrFail("mkfs.exfat -c 4K " + ShellQuote(c.Image) + " >/dev/null 2>&1");
  TBytesV b = test::ReadFileBytes(c.Image);
  const TExFatShape s = ExFatShape(b);
  // The bitmap entry names the allocation bitmap; both streams become allocated there.
  int64_t bitmap = -1;
  // Taken before the sets are added, so the same value bounds the search for the bitmap entry and
  // says where the sets go.
  const int64_t slot = ExFatFirstFreeSlot(b, s);
  for (int64_t p = s.Root; p < s.Root + slot; p += 32)
    if (b[static_cast<size_t>(p)] == ExFatTypeBitmap)
      bitmap = s.Heap + (static_cast<int64_t>(GetLe(b, static_cast<size_t>(p) + 20, 4)) - 2) * s.Cluster;
  EXPECT_GE(bitmap, 0);
  const int64_t clusters = 3 * MiB / s.Cluster;
  // The streams start halfway into the heap, clear of what mkfs.exfat placed at its front, with 16
  // clusters between them. At 4096 bytes each takes 768 clusters, so with 5600 in all, data starts
  // at 2800 and page at 3584.
  const int64_t data = s.Count / 2, page = s.Count / 2 + clusters + 16;
  EXPECT_LT(page + clusters, s.Count);
  for (int64_t k = 0; k < clusters; ++k)
    for (const int64_t first : {data, page}) {
      // Bit 0 stands for cluster 2. Cluster 2800 is bit 2798, which is bit 6 of byte 349.
      const int64_t bit = first - 2 + k;
      b[static_cast<size_t>(bitmap + bit / 8)] |= static_cast<uint8_t>(1 << (bit % 8));
    }
  const TBytesV dataSet = ExFatSet("data.bin", data, 3 * MiB);
  const TBytesV pageSet = ExFatSet("pagefile.sys", page, 3 * MiB);
  std::copy(dataSet.begin(), dataSet.end(), b.begin() + s.Root + slot);
  // The page file's set goes directly behind the data file's; LinkExFat finds it by that order.
  std::copy(pageSet.begin(), pageSet.end(), b.begin() + s.Root + slot + 96);
  test::WriteFileBytes(c.Image, b);
  c.Discardable = "pagefile.sys";
  c.OwnerAt = s.Heap + (data - 2) * s.Cluster;
  c.OwnerBytes = 3 * MiB;
  return c;
}

// Replaces the page file's whole set instead of patching its first cluster, because the set's
// checksum covers that field.
void LinkExFat(TCrossLink& c) {
  const TBytesV b = test::ReadFileBytes(c.Image);
  const TExFatShape s = ExFatShape(b);
  // Reverses the calculation of OwnerAt in MakeExFat to get the cluster number back.
  const int64_t data = (c.OwnerAt - s.Heap) / s.Cluster + 2;
  // The page file's set is the second of the two after the last used slot.
  const int64_t page = ExFatFirstFreeSlot(b, s) - 96;
  test::PatchFileBytes(c.Image, static_cast<uint64_t>(s.Root + page),
                       ExFatSet("pagefile.sys", data, 3 * MiB));
}

// --- HFS+: swapfile0's first extent moved onto big.bin's -----------------------------------

struct THfsFile {
  std::string Name;
  size_t ForkAt = 0;  // byte offset of the record's data fork in the volume
};

// Lists the catalog's files by scanning every node in turn rather than descending the tree. It
// takes the nodes to lie one after another from the catalog fork's first extent.
std::vector<THfsFile> HfsFiles(const TBytesV& v) {
  const uint64_t bs = GetBe(v, HfsVh::VolumeOffset + HfsVh::BlockSize, 4);
  const size_t fork = HfsVh::VolumeOffset + HfsVh::CatalogFork;
  const size_t catalog = static_cast<size_t>(GetBe(v, fork + HfsFork::Extents, 4) * bs);
  const size_t nodeSize = GetBe(v, catalog + HfsNode::HeaderNodeSize, 2);
  const size_t nodes = GetBe(v, catalog + HfsNode::HeaderTotalNodes, 4);
  std::vector<THfsFile> files;
  // Node 0 is the B-tree's header node and holds no files.
  for (size_t n = 1; n < nodes; ++n) {
    const size_t node = catalog + n * nodeSize;
    // 0xFF is -1 as a byte, the kind of a leaf node; file records occur in leaves only.
    if (v.at(node + HfsNode::Kind) != 0xFF) continue;
    const size_t records = GetBe(v, node + HfsNode::RecordCount, 2);
    for (size_t r = 0; r < records; ++r) {
      // The record offsets are stored backwards from the node's end: with 4096-byte nodes, record
      // 0's is at 4094 and record 1's at 4092.
      const size_t rec = node + GetBe(v, node + nodeSize - 2 * (r + 1), 2);
      // The data follows the 2-byte key length and the key, moved up to an even offset: a record
      // at 14 with a 7-byte key ends at 23, so its data starts at 24.
      size_t data = rec + 2 + GetBe(v, rec, 2);
      if ((data - node) % 2) ++data;
      // Folder and thread records share the leaves and are passed over.
      if (GetBe(v, data, 2) != HfsCat::RecordFile) continue;
      THfsFile f;
      const size_t nameAt = rec + 2 + HfsCat::KeyNameLength;
      // Each UTF-16 unit is cut to its low byte, which is exact for the ASCII names used here.
      for (size_t i = 0; i < GetBe(v, nameAt, 2); ++i) f.Name += static_cast<char>(GetBe(v, nameAt + 2 + 2 * i, 2));
      f.ForkAt = data + HfsCat::FileDataFork;
      files.push_back(f);
    }
  }
  return files;
}

// Matches on the name alone, whatever the folder, so the names looked up must be unique in the
// volume.
size_t HfsFork(const TBytesV& v, const std::string& name) {
  for (const THfsFile& f : HfsFiles(v))
    if (f.Name == name) return f.ForkAt;
  ADD_FAILURE() << name << " is not in the catalog";
  return 0;
}

TCrossLink MakeHfs(const TTempDir& dir) {
  const std::string root = dir / "hfs-root";
  // macOS keeps its swap files in /private/var/vm, so swapfile0 is put there.
  RunOrFail("mkdir -p " + ShellQuote(root + "/private/var/vm"));
  test::WriteFileBytes(root + "/big.bin", test::RandomBytes(3 * MiB, 61));
  test::WriteFileBytes(root + "/private/var/vm/swapfile0", test::RandomBytes(3 * MiB, 62));
  const std::string iso = dir / "hfs.iso";
  RunOrFail("xorriso -as mkisofs -hfsplus -V L -o " + ShellQuote(iso) + " " + ShellQuote(root) + " 2>&1");
  const TBytesV whole = test::ReadFileBytes(iso);
  // The Apple partition map: entries of 512 bytes from block 1.
  size_t start = 0, count = 0;
  for (size_t e = 1; e < 8 && GetBe(whole, 512 * e, 2) == 0x504D; ++e)
    if (std::string(whole.begin() + static_cast<long>(512 * e + 48), whole.begin() + static_cast<long>(512 * e + 57)) == "Apple_HFS") {
      // The map gives the partition's start and length in 512-byte blocks.
      start = GetBe(whole, 512 * e + 8, 4);
      count = GetBe(whole, 512 * e + 12, 4);
    }
  EXPECT_GT(count, 0u);
  // Cuts the HFS+ partition out of the hybrid image, so that the volume starts at byte 0 and
  // OwnerAt holds for the file as well.
  TBytesV v(whole.begin() + static_cast<long>(512 * start), whole.begin() + static_cast<long>(512 * (start + count)));
  // xorriso leaves the bitmap's last byte clear while counting no free block.
  const uint64_t bs = GetBe(v, HfsVh::VolumeOffset + HfsVh::BlockSize, 4);
  const int64_t total = static_cast<int64_t>(GetBe(v, HfsVh::VolumeOffset + HfsVh::TotalBlocks, 4));
  const size_t bitmap = static_cast<size_t>(GetBe(v, HfsVh::VolumeOffset + HfsVh::AllocationFork + HfsFork::Extents, 4) * bs);
  // Marks the blocks of a partly used last byte, highest bit first. With 1003 blocks it sets 1000
  // to 1002, the bits 0x80, 0x40 and 0x20 of byte 125; with a multiple of 8 it does nothing.
  for (int64_t b = total & ~7LL; b < total; ++b) v.at(bitmap + static_cast<size_t>(b / 8)) |= static_cast<uint8_t>(0x80 >> (b % 8));
  TCrossLink c;
  c.Image = dir / "hfs.img";
  test::WriteFileBytes(c.Image, v);
  c.Discardable = "swapfile0";
  c.OwnerAt = static_cast<int64_t>(GetBe(v, HfsFork(v, "big.bin") + HfsFork::Extents, 4) * bs);
  c.OwnerBytes = 3 * MiB;
  return c;
}

// Changes only the start block of swapfile0's first extent. Its block count stays, and as both
// files are 3 MiB the extent then covers big.bin.
void LinkHfs(TCrossLink& c) {
  TBytesV v = test::ReadFileBytes(c.Image);
  const uint64_t bs = GetBe(v, HfsVh::VolumeOffset + HfsVh::BlockSize, 4);
  PutBe(v, HfsFork(v, "swapfile0") + HfsFork::Extents, 4, static_cast<uint64_t>(c.OwnerAt) / bs);
  test::WriteFileBytes(c.Image, v);
}

// MakeExt is wrapped in a lambda because it takes a file name as well; the other functions fit the
// row as they are.
std::vector<TRow> Rows() {
  return {
      {"ext4", {{"mkfs.ext4", "e2fsprogs"}, {"debugfs", "e2fsprogs"}, {"mkswap", "util-linux"}},
       [](const TTempDir& d) { return MakeExt(d, "ext.img"); }, LinkExt},
      {"NTFS", {{"mkntfs", "ntfs-3g"}, {"ntfscp", "ntfs-3g"}, {"ntfsinfo", "ntfs-3g"}}, MakeNtfs, LinkNtfs},
      {"FAT16", {{"mkfs.vfat", "dosfstools"}, {"mcopy", "mtools"}}, MakeFat, LinkFat},
      {"exFAT", {{"mkfs.exfat", "exfatprogs"}}, MakeExFat, LinkExFat},
      {"HFS+", {{"xorriso", "xorriso"}}, MakeHfs, LinkHfs},
  };
}

// The pointer goes into the report, so it is valid only while the analysis lives. Null means that
// no discardable has the name.
const TDiscardable* FindDiscardable(const TVolumeReport& volume, const std::string& name) {
  for (const TDiscardable& d : volume.Discardables)
    if (d.Name == name) return &d;
  return nullptr;
}

TEST(SharedClusters, ADiscardableCrossLinkedOntoAnotherFileKeepsItsClusters) {
  // Registration comes before the first analysis, which needs the container classes and volume
  // readers to recognise the images.
  RegisterContainerClasses();
  RegisterVolumeReaders();
  for (const TRow& row : Rows()) {
    SCOPED_TRACE(row.Name);
    bool missing = false;
    for (const auto& [tool, package] : row.Tools) missing = missing || !test::HaveTool(tool, package);
    if (missing) {
      // A missing tool skips the row on a developer's machine but fails the test under CI, so a
      // row can't drop out there unnoticed.
      if (std::getenv("CI")) ADD_FAILURE() << row.Name << " needs its tools";
      continue;
    }
    TTempDir dir;
    TCrossLink c = row.Make(dir);
    // An ASSERT that fails in a helper only leaves that helper, so the caller has to check before
    // it uses the result.
    if (::testing::Test::HasFatalFailure()) continue;

    {  // clean: the discardable is free to drop, and dropping it frees space
      const auto analysis = AnalyseImage(c.Image, TContainerFormat::cfAuto);
      ASSERT_EQ(analysis->Volumes.size(), 1u);
      const TVolumeReport& volume = analysis->Volumes[0];
      const TDiscardable* d = FindDiscardable(volume, c.Discardable);
      ASSERT_NE(d, nullptr) << volume.Reason;
      EXPECT_FALSE(d->Kept);
      EXPECT_FALSE(d->Extents.empty());
      EXPECT_EQ(volume.Note, "");
      // Shows that the discardable counts while it is unshared; without this, the equality checked
      // after the link would prove nothing.
      EXPECT_GT(analysis->ReclaimableAllDiscards(), analysis->ReclaimableNoDiscards());
    }

    row.Link(c);
    if (::testing::Test::HasFatalFailure()) continue;
    // The reference copy is read after the link and before the trim.
    const TBytesV owner = test::ReadFileRange(c.Image, static_cast<uint64_t>(c.OwnerAt), static_cast<size_t>(c.OwnerBytes));
    // Discarded clusters could read back as zeros, so an owner made of zeros would hide a loss.
    ASSERT_FALSE(std::all_of(owner.begin(), owner.end(), [](uint8_t x) { return x == 0; }));
    {  // cross-linked: kept, with the note, and not counted by the analysis
      const auto analysis = AnalyseImage(c.Image, TContainerFormat::cfAuto);
      ASSERT_EQ(analysis->Volumes.size(), 1u);
      const TVolumeReport& volume = analysis->Volumes[0];
      const TDiscardable* d = FindDiscardable(volume, c.Discardable);
      ASSERT_NE(d, nullptr) << volume.Reason;
      EXPECT_TRUE(d->Kept);
      // The file is kept as a whole, even in the ext4 row, where just one of its blocks is shared.
      EXPECT_TRUE(d->Extents.empty());
      // One note for the file, whichever other file the walk names.
      const size_t at = volume.Note.find(c.Discardable + " shares clusters with ");
      EXPECT_NE(at, std::string::npos) << volume.Note;
      EXPECT_NE(volume.Note.find("; its clusters are kept", at), std::string::npos) << volume.Note;
      // The search starts one character past the first match's leading space, so it can find only
      // a second note: for pagefile.sys at 0 the space is at 12 and the search starts at 13.
      EXPECT_EQ(volume.Note.find(" shares clusters with ", at + c.Discardable.size() + 1),
                std::string::npos)
          << volume.Note;
      EXPECT_EQ(analysis->ReclaimableAllDiscards(), analysis->ReclaimableNoDiscards());
      EXPECT_EQ(analysis->ReclaimableAtBlockSizeWithDiscards, analysis->ReclaimableAtBlockSize);
    }

    TTrimOptions options = DefaultTrimOptions();
    options.Discards = AllDiscards;
    options.BlockSize = 4096;
    const std::string out = dir / "out.img";
    auto report = TrimToFile(c.Image, out, options, "", nullptr);
    EXPECT_TRUE(report->Verified);
    // With every discard requested, zero shows that the trim itself respects the kept state, not
    // just the analysis.
    EXPECT_EQ(report->DiscardedBytes, 0);
    EXPECT_TRUE(test::ReadFileRange(out, static_cast<uint64_t>(c.OwnerAt), static_cast<size_t>(c.OwnerBytes)) == owner)
        << "the other file's bytes changed";
  }
}

// Swap files inside thin volumes: the pool's discardables come from the thin volumes' maps,
// so a swap file cross-linked in its ext4 volume gives the pool none.
TEST(SharedClusters, ASwapFileCrossLinkedInAThinVolumeGivesThePoolNoDiscardable) {
  PELMOR_REQUIRE_TOOL("thin_restore", "thin-provisioning-tools");
  PELMOR_REQUIRE_TOOL("mkfs.ext4", "e2fsprogs");
  PELMOR_REQUIRE_TOOL("debugfs", "e2fsprogs");
  PELMOR_REQUIRE_TOOL("mkswap", "util-linux");
  using S = test::TLvmSegText;
  RegisterVolumeReaders();
  TTempDir dir;
  // One thin volume of 16 MiB whose 256 chunks of 64 KiB lie at the start of the data volume.
  const std::string xml =
      "<superblock uuid=\"\" time=\"1\" transaction=\"2\" flags=\"0\" version=\"2\" "
      "data_block_size=\"128\" nr_data_blocks=\"512\">\n<device dev_id=\"1\" mapped_blocks=\"256\" "
      "transaction=\"0\" creation_time=\"0\" snap_time=\"0\">\n<range_mapping origin_begin=\"0\" "
      "data_begin=\"0\" length=\"256\" time=\"0\"/>\n</device>\n</superblock>\n";
  test::WriteFileBytes(dir / "pool.xml", TBytesV(xml.begin(), xml.end()));
  // thin_restore writes into an existing file, so the metadata area is made first at the full size
  // of pool_tmeta, 4 extents of 1 MiB.
  test::MakeSparseFile(dir / "meta.bin", 4 * MiB);
  RunOrFail("thin_restore -q -i " + ShellQuote(dir / "pool.xml") + " -o " + ShellQuote(dir / "meta.bin") + " 2>&1");
  const TBytesV metadata = test::ReadFileBytes(dir / "meta.bin");
  // Extents are 2048 sectors, or 1 MiB. pool_tmeta takes the physical volume's extents 0 to 3 and
  // pool_tdata the 32 from extent 4, which matches the 512 chunks of 64 KiB in the XML.
  const std::vector<test::TLvmLvText> lvs = {
      {"pool", true, {S{0, 32, "thin-pool", {}, "metadata = \"pool_tmeta\"\npool = \"pool_tdata\"\n"
                                                "transaction_id = 2\nchunk_size = 128\n"}}},
      {"pool_tmeta", false, {S{0, 4, "striped", {{"pv0", 0}}}}},
      {"pool_tdata", false, {S{0, 32, "striped", {{"pv0", 4}}}}},
      {"thin", true, {S{0, 16, "thin", {}, "thin_pool = \"pool\"\ndevice_id = 1\n"}}}};
  constexpr int64_t MetaAt = 2 * MiB;  // extent 0 of the physical volume at 1 MiB
  // Right behind the 4 metadata extents. As the XML maps origin 0 to data 0 in one range, the thin
  // volume's bytes lie here in order and the ext4 image can be written in one piece.
  constexpr int64_t DataAt = MetaAt + 4 * MiB;

  // The clean round shows that the pool does report the swap file, which gives the empty list of
  // the linked round its meaning.
  for (const bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "cross-linked" : "clean");
    TCrossLink c = MakeExt(dir, linked ? "thin-linked.img" : "thin-clean.img");
    if (linked) LinkExt(c);
    test::TMemoryDisk disk(64 * MiB);
    test::PutBootSignature(disk, 0);
    // An LVM partition from 1 MiB, 60 MiB long: 1 MiB ahead of the first extent plus the 59
    // extents declared below.
    test::PutMbrEntry(disk, 0, 0, 0, 0x8E, 2048, 122880);
    test::TLvmPvShape shape;
    shape.Start = MiB;
    shape.PvId = test::RawPvId("THINPV");
    shape.Text = test::LvmVgText("vg", "vg-id", 1, 2048, {{"pv0", shape.PvId, 2048, 59}}, lvs);
    test::WriteLvmPv(disk, shape);
    disk.PutBytes(MetaAt, metadata.data(), metadata.size());
    const TBytesV volume = test::ReadFileBytes(c.Image);
    disk.PutBytes(DataAt, volume.data(), volume.size());

    TDiskLayout layout;
    const TVolumeMapArray maps = WalkDisk(disk, layout);
    const TVolumeMap* pool = nullptr;
    const TVolumeMap* thin = nullptr;
    // The pointers stay owned by maps, which has to outlive the checks below.
    for (const auto& map : maps) {
      if (map->Kind == TFsKind::fkThinPool) pool = map.get();
      if (map->Kind == TFsKind::fkExt4) thin = map.get();
    }
    ASSERT_NE(pool, nullptr);
    ASSERT_NE(thin, nullptr);
    if (linked) {
      EXPECT_TRUE(pool->Discardables.empty());
      const size_t at = thin->Note.find("swapfile shares clusters with ");
      EXPECT_NE(at, std::string::npos) << thin->Note;
      EXPECT_NE(thin->Note.find("; its clusters are kept", at), std::string::npos) << thin->Note;
      // "swapfile" has 8 characters, so at + 9 is just past the first note's leading space and
      // only a second note could match.
      EXPECT_EQ(thin->Note.find(" shares clusters with ", at + 9), std::string::npos) << thin->Note;
    } else {
      ASSERT_EQ(pool->Discardables.size(), 1u);
      // The pool puts the thin volume's name in front of the file's.
      EXPECT_EQ(pool->Discardables[0].Name, "thin: swapfile");
      EXPECT_EQ(thin->Note, "");
    }
  }
}

}  // namespace
}  // namespace pelmor
