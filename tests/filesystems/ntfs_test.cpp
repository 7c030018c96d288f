// The NTFS reader on volumes made by mkntfs and ntfs-3g's tools, checked against what
// ntfsinfo and ntfscat say about the same volume, and on hand-damaged copies of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/containers/container.h"
#include "engine/containers/open.h"
#include "engine/core/errors.h"
#include "engine/filesystems/ntfs.h"
#include "engine/filesystems/volume.h"
#include "engine/filesystems/walk.h"
#include "tests/filesystems/ntfs_testbytes.h"
#include "tests/support/memdisk.h"
#include "tests/support/testtools.h"

namespace pelmor {
namespace {

using namespace pelmor::test;
using namespace pelmor::ntfstest;

// Builds NTFS images in a temporary directory with command-line tools, reads them through
// TNtfsReader and compares the resulting maps with the tools' figures and with file bytes known
// beforehand. The NtfsVolume fixture formats and fills a volume; its helpers reopen the image on
// each call and so see what earlier patches left there. Damage tests work out disk offsets while
// the MFT still parses, then patch bytes and read again. They call the reader directly where the
// error itself is checked, and ReadVolume where damage should become a map with a reason.
// NtfsAttributeList extends the fixture by moving one file's data runs into other MFT entries.
constexpr int64_t kVolumeSize = 64 * 1048576;
// Equals sector 2048 of 512 bytes, the start given to sfdisk for the first partition.
constexpr int64_t kPartitionStart = 1048576;

// A linear congruential generator fills the buffer, so one size and seed give the same bytes on
// each run and a test can compare file contents without storing them.
TBytes Pattern(size_t size, uint32_t seed) {
  TBytes b(size);
  uint32_t x = seed;
  for (auto& v : b) {
    x = x * 1103515245u + 12345u;
    // Bits 16 to 23 of the state are used because the low bits of such a generator repeat after
    // short periods.
    v = static_cast<uint8_t>(x >> 16);
  }
  return b;
}

// A 64 MiB volume made by mkntfs, with a page file, a hibernation file and one more file
// written by ntfscp.
class NtfsVolume : public ::testing::Test {
 protected:
  // Formats the image and then copies the files in through ntfscp, which needs an existing file
  // system. The tool checks come first, so that nothing is built where a tool is absent.
  void SetUp() override {
    PELMOR_REQUIRE_TOOL("mkntfs", "ntfs-3g");
    PELMOR_REQUIRE_TOOL("ntfscp", "ntfs-3g");
    PELMOR_REQUIRE_TOOL("ntfsinfo", "ntfs-3g");
    PELMOR_REQUIRE_TOOL("ntfscat", "ntfs-3g");
    volume_ = dir_ / "volume.img";
    MakeSparseFile(volume_, kVolumeSize);
    // -F makes mkntfs accept a regular file instead of a block device, and -Q skips zeroing the
    // clusters, which keeps the image sparse. The label is compared with the map's later.
    RunOrFail("mkntfs -F -Q -q -L Guest " + ShellQuote(volume_) + " 2>/dev/null");
    // The size is 1060864 bytes, or 259 clusters of 4096, so this file ends exactly on a cluster
    // boundary. The hibernation file's 300000 bytes do not: they fill 73 clusters and part of a
    // 74th.
    page_ = Pattern(1048576 + 4096 * 3, 1);
    hiber_ = Pattern(300000, 2);
    // With "wake" as its first four bytes the hibernation file counts as inactive, which the tests
    // on the untouched volume expect.
    std::memcpy(hiber_.data(), "wake", 4);
    AddFile("pagefile.sys", page_);
    AddFile("hiberfil.sys", hiber_);
    AddFile("notes.txt", Pattern(50000, 3));
  }

  // The bytes go to a host file first because ntfscp copies from a path. Naming a file that is
  // already on the volume replaces its contents.
  void AddFile(const std::string& name, const TBytes& bytes) {
    const std::string source = dir_ / ("src-" + name);
    WriteFileBytes(source, bytes);
    RunOrFail("ntfscp -f " + ShellQuote(volume_) + " " + ShellQuote(source) + " " +
              ShellQuote(name));
  }

  std::unique_ptr<TContainer> Open() const { return OpenImage(volume_); }

  // Reads the whole image as one volume starting at offset 0. Errors pass through to the caller,
  // and the container is closed on return, so the map is used without it.
  std::unique_ptr<TVolumeMap> ReadMap() const {
    auto disk = Open();
    return TNtfsReader::ClassObject().Read(*disk, 0, disk->VirtualSize());
  }

  // ntfsinfo's figure after "label:" in its -m report.
  int64_t NtfsInfoFigure(const std::string& label) const {
    // The tool runs again for each figure, so the answer reflects the image as it is now.
    const std::string out = RunOrFail("ntfsinfo -m " + ShellQuote(volume_));
    const size_t at = out.find(label + ":");
    if (at == std::string::npos) {
      ADD_FAILURE() << "no " << label << " in ntfsinfo output:\n" << out;
      // No count or size is negative, so the caller's comparison fails as well as this check.
      return -1;
    }
    // stoll skips the blanks after the colon and stops at the first character that is not a digit,
    // so text after the number does no harm.
    return std::stoll(out.substr(at + label.size() + 1));
  }

  // The disk offset of byte `offset` of an MFT entry, through $MFT's runs.
  int64_t EntryOffset(int64_t index, int64_t offset = 0) const {
    // Turns an entry index into a position in the $MFT file and then into a disk offset. Entry 3
    // with 1024-byte entries sits at file position 3072. The boot sector and the MFT must still be
    // readable, so offsets have to be taken before a patch that breaks either.
    auto disk = Open();
    TNtfs ntfs(*disk, 0, disk->VirtualSize());
    ntfs.ReadBootSector();
    ntfs.LoadMft();
    return FileOffset(ntfs, ntfs.MftRuns, index * ntfs.MftEntrySize + offset);
  }

  // Finds the run whose half-open byte range holds the position. With 4096-byte clusters and a run
  // at VCN 0 and LCN 4, position 5000 gives 4 * 4096 + 5000 = 21384.
  static int64_t FileOffset(const TNtfs& ntfs, const TRunArray& runs, int64_t position) {
    for (const TRun& r : runs) {
      const int64_t begin = r.Vcn * ntfs.ClusterSize;
      const int64_t end = (r.Vcn + r.Length) * ntfs.ClusterSize;
      // A negative LCN marks a run without a place on disk, so no offset can be derived from it.
      if (position >= begin && position < end && r.Lcn >= 0)
        return r.Lcn * ntfs.ClusterSize + (position - begin);
    }
    ADD_FAILURE() << "no run holds file offset " << position;
    return 0;
  }

  // The attribute as the reader finds it, and where its entry lies on disk.
  TNtfsAttribute Attribute(int64_t entry, uint32_t type, std::string_view name = "") const {
    // Uses TNtfs directly rather than the reader, so an attribute can still be looked up when the
    // reader would decline the volume, for example because of its log.
    auto disk = Open();
    TNtfs ntfs(*disk, 0, disk->VirtualSize());
    ntfs.ReadBootSector();
    ntfs.LoadMft();
    return ntfs.FindAttribute(entry, type, name);
  }

  // Compares names exactly, case included, unlike the reader's own search for discardable files. A
  // missing name fails the test and gives -1.
  int64_t RootEntry(const std::string& name) const {
    auto disk = Open();
    TNtfs ntfs(*disk, 0, disk->VirtualSize());
    ntfs.ReadBootSector();
    ntfs.LoadMft();
    for (const TNtfsDirEntry& e : ntfs.ReadRootDirectory())
      if (e.Name == name) return e.FileReference;
    ADD_FAILURE() << name << " is not in the root directory";
    return -1;
  }

  // Writes bytes at a file offset of an attribute's data (through its runs).
  void PatchAttributeData(int64_t entry, uint32_t type, int64_t position, const TBytes& bytes) {
    // The attribute must be non-resident, since the position is resolved through its runs. The
    // bytes are written in one piece from there, so they must not cross the end of a run.
    const TNtfsAttribute a = Attribute(entry, type);
    auto disk = Open();
    TNtfs ntfs(*disk, 0, disk->VirtualSize());
    // The boot sector is enough for this second reader: the runs are already known and just the
    // cluster size is needed to turn them into bytes.
    ntfs.ReadBootSector();
    const int64_t at = FileOffset(ntfs, a.Runs, position);
    // Closes the container before the image file is changed beneath it.
    disk.reset();
    PatchFileBytes(volume_, static_cast<uint64_t>(at), bytes);
  }

  TTempDir dir_;
  std::string volume_;
  TBytes page_;
  TBytes hiber_;
};

// Returns the first entry with that name, or null. The pointer leads into the map's own array and
// is valid only as long as the map is.
const TDiscardable* FindDiscardable(const TVolumeMap& map, const std::string& name) {
  for (const TDiscardable& d : map.Discardables)
    if (d.Name == name) return &d;
  return nullptr;
}

// The file's bytes as its extents hold them on the volume file.
TBytes ExtentBytes(const std::string& volume, int64_t offset, const TDiscardable& d,
                   int32_t clusterSize) {
  TBytes out;
  for (const TExtent& e : d.Extents) {
    // Extents count clusters from the start of the volume, so a volume inside a partition needs
    // its byte offset added.
    const TBytes part =
        ReadFileRange(volume, offset + e.Start * clusterSize, e.Length * clusterSize);
    out.insert(out.end(), part.begin(), part.end());
  }
  // Cuts off the unused tail of the last cluster: 300000 bytes in 74 clusters read as 303104
  // bytes, of which 3104 go. Extents that are too short are filled up with zeros here and then
  // fail the caller's comparison.
  out.resize(static_cast<size_t>(d.Size));
  return out;
}

// Checks the map of an undamaged volume against three sources: the figures from ntfsinfo, the raw
// $Bitmap from ntfscat and the bytes the fixture wrote.
TEST_F(NtfsVolume, MapMatchesTheNtfsTools) {
  const auto map = ReadMap();
  ASSERT_TRUE(map->Allocation);
  EXPECT_EQ(map->Kind, TFsKind::fkNtfs);
  EXPECT_EQ(map->Reason, "");
  EXPECT_EQ(map->Start, 0);
  EXPECT_EQ(map->Length, kVolumeSize);
  EXPECT_EQ(map->ClusterSize, 4096);
  EXPECT_EQ(map->Version, "3.1");
  EXPECT_EQ(map->Label, "Guest");
  EXPECT_EQ(map->ClusterCount, NtfsInfoFigure("Volume Size in Clusters"));
  // The free count is derived from the allocation bitmap, so this also checks how the bits were
  // read.
  EXPECT_EQ(map->FreeClusters(), NtfsInfoFigure("Free Clusters"));

  // Bit for bit what $Bitmap holds, nothing more.
  const TCommandResult cat = RunCommand("ntfscat " + ShellQuote(volume_) + " '$Bitmap'");
  ASSERT_EQ(cat.ExitCode, 0);
  const TBytes bitmap(cat.Out.begin(), cat.Out.end());
  // The file may be longer than the map's bitmap, as NTFS pads it, but it must not be shorter or
  // the loop below would read past its end.
  ASSERT_GE(static_cast<int64_t>(bitmap.size()), map->Allocation->ByteCount());
  // Bits run from the lowest upward within a byte, so cluster 10 is bit 2 of byte 1. Padding bits
  // after the last cluster are left out.
  for (int64_t i = 0; i < map->ClusterCount; ++i)
    ASSERT_EQ(map->Allocation->Get(i), ((bitmap[i / 8] >> (i % 8)) & 1) != 0) << "cluster " << i;

  ASSERT_EQ(map->Discardables.size(), 2u);
  const TDiscardable* page = FindDiscardable(*map, "pagefile.sys");
  const TDiscardable* hiber = FindDiscardable(*map, "hiberfil.sys");
  ASSERT_TRUE(page && hiber);
  EXPECT_EQ(page->Kind, TDiscardKind::dkPageFile);
  EXPECT_EQ(page->Size, static_cast<int64_t>(page_.size()));
  EXPECT_FALSE(page->Active);
  EXPECT_EQ(hiber->Kind, TDiscardKind::dkHibernation);
  EXPECT_EQ(hiber->Size, static_cast<int64_t>(hiber_.size()));
  EXPECT_FALSE(hiber->Active);
  // Reading the extents back from the image shows that they are in file order and point at the
  // right clusters, which the sizes alone would not.
  EXPECT_EQ(ExtentBytes(volume_, 0, *page, 4096), page_);
  EXPECT_EQ(ExtentBytes(volume_, 0, *hiber, 4096), hiber_);
  // A cluster that holds file data must be marked as used; an extent reaching into free space
  // would show up as a smaller count.
  for (const TDiscardable* d : {page, hiber})
    for (const TExtent& e : d->Extents)
      EXPECT_EQ(map->Allocation->CountSet(e.Start, e.Length), e.Length);

  EXPECT_TRUE(ShouldDiscard(*page, AllDiscards));
  EXPECT_FALSE(ShouldDiscard(*page, NoDiscards));
  EXPECT_TRUE(ShouldDiscard(*hiber, AllDiscards));
  // The second member of the selection governs hibernation files, so leaving it off protects this
  // one even though the others are on.
  EXPECT_FALSE(ShouldDiscard(*hiber, TDiscardSelection{true, false, true}));
}

// Formats its own volumes instead of using the fixture, because the cluster or sector size is
// fixed when mkntfs runs.
TEST(NtfsGeometry, ClusterAndSectorSizesMatchTheNtfsTools) {
  PELMOR_REQUIRE_TOOL("mkntfs", "ntfs-3g");
  PELMOR_REQUIRE_TOOL("ntfscp", "ntfs-3g");
  PELMOR_REQUIRE_TOOL("ntfsinfo", "ntfs-3g");
  TTempDir dir;
  const std::string source = dir / "page.bin";
  const TBytes page = Pattern(300000, 9);
  WriteFileBytes(source, page);
  // The last case has clusters of 4096 sectors, more than the boot sector's one-byte
  // sectors-per-cluster field can state as a plain number. The -s case changes the sector size
  // instead and expects 4096-byte clusters.
  const struct {
    const char* Options;
    int32_t ClusterSize;
  } cases[] = {{"-c 512", 512}, {"-c 1024", 1024}, {"-c 65536", 65536}, {"-s 4096", 4096},
               {"-c 2097152", 2097152}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Options);
    const std::string volume = dir / "volume.img";
    // The path is reused, so the old image is removed to keep the previous format's data out of
    // the new one.
    RunOrFail("rm -f " + ShellQuote(volume));
    MakeSparseFile(volume, kVolumeSize);
    RunOrFail(std::string("mkntfs -F -Q -q ") + c.Options + " " + ShellQuote(volume) +
              " 2>/dev/null");
    RunOrFail("ntfscp -f " + ShellQuote(volume) + " " + ShellQuote(source) + " pagefile.sys");
    const std::string info = RunOrFail("ntfsinfo -m " + ShellQuote(volume));
    // Works like NtfsInfoFigure, but on one saved report, since three figures are taken from it. A
    // missing label gives -1, which matches no real figure.
    auto figure = [&info](const std::string& label) -> int64_t {
      const size_t at = info.find(label + ":");
      return at == std::string::npos ? -1 : std::stoll(info.substr(at + label.size() + 1));
    };
    auto disk = OpenImage(volume);
    const auto map = TNtfsReader::ClassObject().Read(*disk, 0, disk->VirtualSize());
    ASSERT_TRUE(map->Allocation);
    EXPECT_EQ(map->ClusterSize, c.ClusterSize);
    EXPECT_EQ(map->ClusterSize, figure("Cluster Size"));
    EXPECT_EQ(map->ClusterCount, figure("Volume Size in Clusters"));
    EXPECT_EQ(map->FreeClusters(), figure("Free Clusters"));
    ASSERT_EQ(map->Discardables.size(), 1u);
    // With 2 MiB clusters the 300000-byte file occupies a small part of one cluster, so this also
    // checks that the size, not the extent length, bounds the file.
    EXPECT_EQ(ExtentBytes(volume, 0, map->Discardables[0], map->ClusterSize), page);
  }
}

// Shows that damage in one partition ends up as the reason in that partition's map, while the
// other partition is still read in full.
TEST_F(NtfsVolume, DiskWalkReadsEachPartitionAndConfinesDamage) {
  PELMOR_REQUIRE_TOOL("sfdisk", "fdisk");
  // Two copies of the volume in two partitions; the second has a damaged $Volume entry.
  const std::string disk = dir_ / "disk.img";
  // This is 65 MiB, which is sector 133120 in the partition script and seek=65 in the second dd
  // call. The three must agree.
  const int64_t secondStart = kPartitionStart + kVolumeSize;
  // Leaves 1 MiB free after the second partition.
  MakeSparseFile(disk, static_cast<uint64_t>(secondStart + kVolumeSize + 1048576));
  RunOrFail("printf 'label: dos\\nstart=2048, size=131072, type=7\\n"
            "start=133120, size=131072, type=7\\n' | sfdisk -q " +
            ShellQuote(disk));
  // notrunc keeps the partition table and the rest of the disk image; without it dd would cut the
  // file at the seek position.
  RunOrFail("dd if=" + ShellQuote(volume_) + " of=" + ShellQuote(disk) +
            " bs=1M seek=1 conv=notrunc,sparse status=none");
  RunOrFail("dd if=" + ShellQuote(volume_) + " of=" + ShellQuote(disk) +
            " bs=1M seek=65 conv=notrunc,sparse status=none");
  // The offset is measured in the single volume and shifted by the partition's start, which works
  // because the copies are identical. Byte 6 of the record holds the update sequence count: a
  // 1024-byte record needs 3, one number and two sector values, so 5 is malformed.
  PatchFileBytes(disk, static_cast<uint64_t>(secondStart + EntryOffset(3, 6)), {5, 0});

  // Read from the single volume, which was not patched, to serve as the expected result for the
  // first partition.
  const auto alone = ReadMap();
  auto container = OpenImage(disk);
  // The walk is not handed a reader, so the classes have to be registered before it starts.
  RegisterVolumeReaders();
  TDiskLayout layout;
  TVolumeMapArray maps = WalkDisk(*container, layout);
  EXPECT_EQ(layout.Scheme, TPartitionScheme::psMbr);
  ASSERT_EQ(maps.size(), 2u);
  ASSERT_EQ(layout.Partitions.size(), 2u);
  EXPECT_EQ(layout.Partitions[0].Start, kPartitionStart);

  const TVolumeMap* map = maps[0].get();
  EXPECT_EQ(map->Kind, TFsKind::fkNtfs);
  ASSERT_TRUE(map->Allocation) << map->Reason;
  // The map's start is a disk offset, while the extents stay relative to it, as the ExtentBytes
  // call below relies on.
  EXPECT_EQ(map->Start, kPartitionStart);
  EXPECT_EQ(map->ClusterCount, alone->ClusterCount);
  EXPECT_EQ(map->UsedClusters(), alone->UsedClusters());
  ASSERT_EQ(map->Discardables.size(), 2u);
  const TDiscardable* hiber = FindDiscardable(*map, "hiberfil.sys");
  ASSERT_TRUE(hiber);
  EXPECT_EQ(ExtentBytes(disk, kPartitionStart, *hiber, 4096), hiber_);

  const TVolumeMap* damaged = maps[1].get();
  EXPECT_EQ(damaged->Start, secondStart);
  EXPECT_FALSE(damaged->Allocation);
  EXPECT_EQ(damaged->ReasonKind, TReasonKind::rkDamaged);
  EXPECT_EQ(damaged->Reason, "MFT entry 3 has a malformed update sequence array");
}

// Marks the volume dirty with ntfsfix, clears it again and then sets flag bits by hand to show
// which one matters.
TEST_F(NtfsVolume, DirtyVolumeIsDeclinedUntilCleared) {
  PELMOR_REQUIRE_TOOL("ntfsfix", "ntfs-3g");
  RunOrFail("ntfsfix " + ShellQuote(volume_) + " >/dev/null");  // schedules a check: dirty
  try {
    ReadMap();
    FAIL() << "a dirty volume was read";
  } catch (const EDeclined& e) {
    EXPECT_EQ(e.Reason(), TReasonKind::rkUnclean);
    EXPECT_EQ(e.Message(),
              "NTFS volume is marked dirty; run chkdsk in the guest and shut it down cleanly");
  }
  // The -d option clears the dirty flag, so the same volume must be readable again.
  RunOrFail("ntfsfix -d " + ShellQuote(volume_) + " >/dev/null");
  EXPECT_TRUE(ReadMap()->Allocation);

  // Flag bits other than the dirty bit do not matter.
  const TNtfsAttribute info = Attribute(NtfsVolumeEntry, NtfsAttrVolumeInformation);
  // The flags are the two bytes at offset 10 of the 12-byte value, after eight reserved bytes and
  // the two version numbers.
  const int64_t flags = EntryOffset(NtfsVolumeEntry, info.RecordOffset + info.ValueOffset + 10);
  PatchFileBytes(volume_, static_cast<uint64_t>(flags), {0x04, 0x00});
  EXPECT_TRUE(ReadMap()->Allocation);
  // 0x05 is the harmless bit 0x04 together with the dirty bit 0x01, so the reader has to test the
  // bit and not compare the whole field.
  PatchFileBytes(volume_, static_cast<uint64_t>(flags), {0x05, 0x00});
  EXPECT_THROW(ReadMap(), EDeclined);
}

// Rewrites the first four bytes of the hibernation file and checks that a live signature overrides
// even a request to discard everything.
TEST_F(NtfsVolume, LiveHibernationFileIsNeverDiscarded) {
  // The signatures count in all upper or all lower case, but not mixed, as "HiBr" shows. The last
  // case stands for a file whose header was zeroed.
  const struct {
    const char* Header;
    bool Active;
  } cases[] = {{"HIBR", true}, {"hibr", true}, {"RSTR", true}, {"wake", false}, {"HiBr", false},
               {"\0\0\0\0", false}};
  const int64_t hiberEntry = RootEntry("hiberfil.sys");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Header);
    // The four bytes are taken by pointer range, since building from a C string would end at the
    // first zero of the last case. Each round overwrites the previous header, so no restore is
    // needed.
    PatchAttributeData(hiberEntry, NtfsAttrData, 0, TBytes(c.Header, c.Header + 4));
    const auto map = ReadMap();
    const TDiscardable* hiber = FindDiscardable(*map, "hiberfil.sys");
    ASSERT_TRUE(hiber);
    EXPECT_EQ(hiber->Active, c.Active);
    EXPECT_EQ(ShouldDiscard(*hiber, AllDiscards), !c.Active);
    // The page file beside it stays discardable on request only.
    const TDiscardable* page = FindDiscardable(*map, "pagefile.sys");
    ASSERT_TRUE(page);
    // The first member governs page files, and neither of the other two may stand in for it.
    EXPECT_TRUE(ShouldDiscard(*page, TDiscardSelection{true, false, false}));
    EXPECT_FALSE(ShouldDiscard(*page, TDiscardSelection{false, true, true}));
  }
}

TEST_F(NtfsVolume, FreshAndNtfs3gWrittenLogsAreEmpty) {
  // What mkntfs and ntfscp leave: the whole log 0xFF, which counts as a clean close.
  const TCommandResult r = RunCommand("ntfscat " + ShellQuote(volume_) + " '$LogFile'");
  ASSERT_EQ(r.ExitCode, 0);
  // all_of is true for an empty range, so an empty log would pass the next check without this one.
  ASSERT_FALSE(r.Out.empty());
  EXPECT_TRUE(std::all_of(r.Out.begin(), r.Out.end(), [](char c) { return c == '\xFF'; }));
  EXPECT_TRUE(ReadMap()->Allocation);
}

// Writes restart pages into the log's first two page positions and checks which combinations count
// as a clean close.
TEST_F(NtfsVolume, LogMustShowACleanClose) {
  const TBytes ff(4096, 0xFF);
  TBytes torn = RestartPage(500, NtfsLogNoClient, 0);
  // Offset 1022 is the end of the page's second 512-byte sector, where the fix-up value stands.
  // Flipping one bit there makes it differ from the update sequence number, as a torn write would.
  torn[1022] ^= 0x01;
  TBytes unsigned_ = RestartPage(500, NtfsLogNoClient, 0);
  std::memcpy(unsigned_.data(), "CHKD", 4);
  // Among valid pages the one with the higher LSN decides: 300 in use beats 200 clean, and 200
  // clean beats 100 in use. It is clean if its flag says so or no client is in use. A torn page
  // drops out, so LSN 10 wins over a torn 500. Without a valid page, the whole log must be 0xFF.
  const struct {
    const char* What;
    TBytes First;
    TBytes Second;
    int64_t StrayAt;  // a non-0xFF byte elsewhere in the log, or -1
    bool Clean;
  } cases[] = {
      {"client in use", RestartPage(100, 0, 0), RestartPage(90, 0, 0), -1, false},
      {"clean flag", RestartPage(100, 0, NtfsRestartVolumeIsClean), ff, -1, true},
      {"no client in use", RestartPage(100, NtfsLogNoClient, 0), ff, -1, true},
      {"newer page in use", RestartPage(300, 0, 0), RestartPage(200, 0, NtfsRestartVolumeIsClean),
       -1, false},
      {"newer page clean", RestartPage(100, 0, 0), RestartPage(200, 0, NtfsRestartVolumeIsClean),
       -1, true},
      {"second page only", ff, RestartPage(200, NtfsLogNoClient, 0), -1, true},
      {"torn page, rest empty", torn, ff, -1, false},
      {"torn first, clean second", torn, RestartPage(10, NtfsLogNoClient, 0), -1, true},
      {"no restart signature", unsigned_, ff, -1, false},
      {"stray byte deep in an empty log", ff, ff, 1048576 + 17, false},
      {"empty log", ff, ff, -1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    // Both page positions are rewritten in each round, so nothing of the previous case remains.
    // The patching goes through TNtfs, which does not look at the log, and so works after an
    // unclean case too.
    PatchAttributeData(NtfsLogFileEntry, NtfsAttrData, 0, c.First);
    PatchAttributeData(NtfsLogFileEntry, NtfsAttrData, 4096, c.Second);
    if (c.StrayAt >= 0) PatchAttributeData(NtfsLogFileEntry, NtfsAttrData, c.StrayAt, {0x00});
    if (c.Clean) {
      EXPECT_TRUE(ReadMap()->Allocation);
    } else {
      try {
        ReadMap();
        ADD_FAILURE() << "an unclean log was accepted";
      } catch (const EDeclined& e) {
        EXPECT_EQ(e.Reason(), TReasonKind::rkUnclean);
        EXPECT_EQ(e.Message(),
                  "NTFS log shows the volume was not shut down cleanly (power loss or Fast "
                  "Startup); run chkdsk in the guest and shut it down cleanly");
      }
    }
    // Puts the stray byte back to 0xFF; otherwise the empty-log case that follows would be judged
    // unclean.
    if (c.StrayAt >= 0) PatchAttributeData(NtfsLogFileEntry, NtfsAttrData, c.StrayAt, {0xFF});
  }
}

// Calls the page search on a buffer in memory, without a volume, to check the fields it returns
// and the buffers it must reject.
TEST(NtfsRestartPages, FindsTheValidPagesInLogOrder) {
  // The 128 KiB buffer is 0xFF apart from the two pages, so the search must also pass over filler
  // without reporting it.
  TBytes head(65536 * 2, 0xFF);
  const TBytes a = RestartPage(7, 0, 0);
  const TBytes b = RestartPage(9, NtfsLogNoClient, NtfsRestartVolumeIsClean);
  std::copy(a.begin(), a.end(), head.begin());
  std::copy(b.begin(), b.end(), head.begin() + 4096);
  std::vector<TNtfsRestartArea> areas = FindNtfsRestartAreas(head);
  ASSERT_EQ(areas.size(), 2u);
  EXPECT_EQ(areas[0].Offset, 0);
  EXPECT_EQ(areas[0].CurrentLsn, 7u);
  EXPECT_EQ(areas[0].ClientInUseList, 0);
  EXPECT_EQ(areas[1].Offset, 4096);
  EXPECT_EQ(areas[1].Flags, NtfsRestartVolumeIsClean);
  EXPECT_EQ(areas[1].ClientInUseList, NtfsLogNoClient);

  // A restart area that would reach past its page is no valid page; nor is a short log.
  TBytes bad = head;
  // Offset 24 holds where the restart area begins. The value 4056 leaves 40 bytes before the page
  // ends, too few for the area. Both pages are changed, since one valid page would make the result
  // non-empty, and the bytes lie outside the fix-up positions, so the pages are not rejected as
  // torn.
  WriteLe16(bad, 24, 4096 - 40);
  WriteLe16(bad, 4096 + 24, 4096 - 40);
  EXPECT_TRUE(FindNtfsRestartAreas(bad).empty());
  EXPECT_TRUE(FindNtfsRestartAreas(TBytes(head.begin(), head.begin() + 600)).empty());
  EXPECT_TRUE(FindNtfsRestartAreas(TBytes{}).empty());
}

// Damage to one volume's structures leaves only that volume untouched.
struct TDamage {
  // Shown in the trace when a check of this case fails.
  std::string What;
  std::string Message;  // the untouched map's reason
};

// Applies one kind of damage at a time to a fresh copy of the volume and checks the exact reason
// ReadVolume reports.
TEST_F(NtfsVolume, DamagedStructuresLeaveOnlyThisVolumeUntouched) {
  const std::string pristine = dir_ / "pristine.img";
  RunOrFail("cp --sparse=always " + ShellQuote(volume_) + " " + ShellQuote(pristine));
  const int64_t hiberEntry = RootEntry("hiberfil.sys");
  const TNtfsAttribute bitmapData = Attribute(NtfsBitmapEntry, NtfsAttrData);
  const TNtfsAttribute mftData = Attribute(NtfsMftEntry, NtfsAttrData);
  const TNtfsAttribute volumeInfo = Attribute(NtfsVolumeEntry, NtfsAttrVolumeInformation);
  // The case with short volume information sets the length to 11, which is one too few only if the
  // real value has 12 bytes.
  ASSERT_EQ(volumeInfo.DataSize, 12);
  const TNtfsAttribute rootAllocation = Attribute(NtfsRootEntry, NtfsAttrIndexAllocation, "$I30");
  ASSERT_TRUE(rootAllocation.Found && !rootAllocation.Runs.empty());
  // An LCN times the fixture's 4096-byte cluster size gives the block's disk offset.
  const int64_t rootBlock = rootAllocation.Runs[0].Lcn * 4096;
  // The first entry of the block's node (header at 24, first-entry offset relative to it).
  const int64_t firstEntry = rootBlock + 24 + ReadLe32At(ReadFileRange(volume_, rootBlock + 24, 4), 0);
  const std::string hiberName = "MFT entry " + std::to_string(hiberEntry);

  struct TCase {
    TDamage Expect;
    // Disk offsets with the bytes to write there; the bitmap case needs two, as both of its size
    // fields must agree.
    std::vector<std::pair<int64_t, TBytes>> Patches;
  };
  // The offsets are computed while the table is built, before the volume is damaged. Values are
  // little-endian: 0xD0 0x07 is a used size of 2000 in a 1024-byte record, and 0xFF 0x07 is 2047
  // bitmap bytes. A run starts with a byte giving the widths of its fields: 0x21 means one length
  // byte and two delta bytes, so 0x01, 0xFF 0x3F is one cluster at 16383.
  const std::vector<TCase> cases = {
      {{"bad fix-up array", "MFT entry 3 has a malformed update sequence array"},
       {{EntryOffset(3, 6), {5, 0}}}},
      {{"attribute past the record end", "MFT entry 3: attribute 0x10 has length 4096"},
       {{EntryOffset(3, 56 + 4), {0x00, 0x10, 0, 0}}}},
      {{"used size past the record", "MFT entry 5: used size 2000 is invalid"},
       {{EntryOffset(5, 24), {0xD0, 0x07, 0, 0}}}},
      {{"run past the volume",
        "MFT entry 6: data run at cluster 16383 (1 clusters) lies outside the volume"},
       {{EntryOffset(6, bitmapData.RecordOffset + 64), {0x21, 0x01, 0xFF, 0x3F, 0x00}}}},
      {{"$MFT run delta outside the volume",
        "MFT entry 0: data run delta 8388607 is outside the volume"},
       {{EntryOffset(0, mftData.RecordOffset + 64), {0x31, 0x01, 0xFF, 0xFF, 0x7F, 0x00}}}},
      {{"short volume information", "NTFS $Volume has no $VOLUME_INFORMATION"},
       {{EntryOffset(3, volumeInfo.RecordOffset + 16), {11, 0, 0, 0}}}},
      {{"bitmap shorter than the volume",
        "NTFS $Bitmap holds 2047 bytes, fewer than the 2048 the volume needs"},
       {{EntryOffset(6, bitmapData.RecordOffset + 48), {0xFF, 0x07, 0, 0, 0, 0, 0, 0}},
        {EntryOffset(6, bitmapData.RecordOffset + 56), {0xFF, 0x07, 0, 0, 0, 0, 0, 0}}}},
      {{"root index block entry", "root index block 0: index entry has length 8"},
       {{firstEntry + 8, {0x08, 0x00}}}},
      {{"root index block signature", "root index block 0 has no INDX signature"},
       {{rootBlock, {'I', 'N', 'D', 'Y'}}}},
      {{"hibernation file entry not in use", hiberName + " is not in use"},
       {{EntryOffset(hiberEntry, 22), {0x00, 0x00}}}},
  };

  // With the NTFS reader as the sole class, no other reader can affect the result. The old set is
  // kept and put back after the loop because it is shared beyond this test.
  const TVolumeReaderClasses saved = ReplaceVolumeReaderClasses({&TNtfsReader::ClassObject()});
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Expect.What);
    // Starts from the undamaged copy, so the damage of earlier cases does not add up and hide the
    // reason expected here.
    RunOrFail("cp --sparse=always " + ShellQuote(pristine) + " " + ShellQuote(volume_));
    for (const auto& [offset, bytes] : c.Patches)
      PatchFileBytes(volume_, static_cast<uint64_t>(offset), bytes);
    auto disk = Open();
    try {
      // ReadVolume must catch the parse error and return a map of unknown kind without an
      // allocation; an exception arriving here counts as a failure.
      const auto map = ReadVolume(*disk, 0, disk->VirtualSize());
      EXPECT_FALSE(map->Allocation);
      EXPECT_EQ(map->Kind, TFsKind::fkUnknown);
      EXPECT_EQ(map->ReasonKind, TReasonKind::rkDamaged);
      EXPECT_EQ(map->Reason, c.Expect.Message);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "raised past the volume: " << e.what();
    }
  }
  ReplaceVolumeReaderClasses(saved);
}

TEST_F(NtfsVolume, DiscardableNamesAndSmallFiles) {
  // Names match without regard to ASCII case and are recorded under the table's name; a
  // swap file is a page file and never active; a 3-byte hibernation file is not read.
  AddFile("PAGEFILE.SYS", Pattern(100, 4));  // small enough to stay resident
  // The content starts with a live hibernation signature on purpose: a page file must stay
  // inactive whatever its first bytes are.
  AddFile("swapfile.sys", TBytes{'H', 'I', 'B', 'R', 1, 2, 3, 4});
  AddFile("hiberfil.sys", TBytes{'H', 'I', 'B'});  // ntfscp overwrites and truncates
  const auto map = ReadMap();
  // Two page files whose names differ in case, the swap file and the hibernation file.
  ASSERT_EQ(map->Discardables.size(), 4u);
  int pages = 0;
  for (const TDiscardable& d : map->Discardables) {
    SCOPED_TRACE(d.Name);
    if (d.Name == "pagefile.sys") {
      ++pages;
      EXPECT_EQ(d.Kind, TDiscardKind::dkPageFile);
      // Both page files carry the same recorded name, so the size tells the small resident one
      // from the fixture's.
      if (d.Size == 100) {
        EXPECT_TRUE(d.Extents.empty());  // resident data occupies no cluster
      } else {
        EXPECT_EQ(d.Size, static_cast<int64_t>(page_.size()));
        EXPECT_FALSE(d.Extents.empty());
      }
    } else if (d.Name == "swapfile.sys") {
      EXPECT_EQ(d.Kind, TDiscardKind::dkPageFile);
      EXPECT_FALSE(d.Active);
    } else {
      EXPECT_EQ(d.Name, "hiberfil.sys");
      EXPECT_EQ(d.Kind, TDiscardKind::dkHibernation);
      // Three bytes are too few for a four-byte signature, so the file must count as inactive
      // without a read past its end.
      EXPECT_EQ(d.Size, 3);
      EXPECT_FALSE(d.Active);
    }
  }
  EXPECT_EQ(pages, 2);
}

TEST_F(NtfsVolume, RootIndexNodesAndShortNames) {
  // A file listed under its long and its short name is recorded once; a root directory
  // whose index fits its $INDEX_ROOT has no index blocks to read.
  const int64_t hiber = RootEntry("hiberfil.sys");
  const int64_t page = RootEntry("pagefile.sys");
  const TNtfsAttribute rootAllocation = Attribute(NtfsRootEntry, NtfsAttrIndexAllocation, "$I30");
  const int64_t rootBlock = rootAllocation.Runs.at(0).Lcn * 4096;
  const std::string pristine = dir_ / "pristine.img";
  RunOrFail("cp --sparse=always " + ShellQuote(volume_) + " " + ShellQuote(pristine));

  // The index block names the hibernation file twice and leaves the page file out.
  PatchFileBytes(volume_, static_cast<uint64_t>(rootBlock),
                 IndexBlock({IndexEntry(hiber, u"HIBERF~1.SYS"), IndexEntry(hiber, u"HIBERFIL.SYS"),
                             IndexEntry(hiber, u"hiberfil.sys"), IndexEntry(0, u"", true)}));
  auto map = ReadMap();
  // The last two names differ only in case and refer to the same MFT entry, so they must give one
  // record. The page file still has its MFT entry but is not listed, and so is not found.
  ASSERT_EQ(map->Discardables.size(), 1u);
  EXPECT_EQ(map->Discardables[0].Name, "hiberfil.sys");
  EXPECT_EQ(map->Discardables[0].Size, static_cast<int64_t>(hiber_.size()));

  // A root entry holding its index in $INDEX_ROOT alone.
  RunOrFail("cp --sparse=always " + ShellQuote(pristine) + " " + ShellQuote(volume_));
  // Replaces the whole root directory entry with a record that has $INDEX_ROOT and no index
  // allocation. The old index block stays on disk, but nothing refers to it now.
  PatchFileBytes(volume_, static_cast<uint64_t>(EntryOffset(NtfsRootEntry)),
                 FileRecord({Resident(NtfsAttrIndexRoot, u"$I30",
                                      IndexRootValue({IndexEntry(page, u"Pagefile.Sys"),
                                                      IndexEntry(0, u"", true)}))}));
  map = ReadMap();
  ASSERT_EQ(map->Discardables.size(), 1u);
  // The index spells the name "Pagefile.Sys", yet the map records the lower-case form.
  EXPECT_EQ(map->Discardables[0].Name, "pagefile.sys");
  EXPECT_EQ(map->Discardables[0].Kind, TDiscardKind::dkPageFile);
}

TEST_F(NtfsVolume, TornRecordDeclinesTheImage) {
  // A torn multi-sector write is no damage of one volume: the image is refused.
  PatchFileBytes(volume_, static_cast<uint64_t>(EntryOffset(3, 1022)), {0x99, 0x99});
  try {
    ReadMap();
    FAIL() << "a torn record was read";
  } catch (const EDeclined& e) {
    EXPECT_EQ(e.Reason(), TReasonKind::rkDamaged);
    EXPECT_EQ(e.Message(), "MFT entry 3 has a torn write (fix-up mismatch); run chkdsk in the "
                           "guest and shut it down cleanly");
  }
}

// Repeats 150 rounds of changing a few bytes, reading the volume and undoing the change, all from
// a fixed seed so that a failing round can be reproduced.
TEST_F(NtfsVolume, RandomDamageNeverEscapesTheErrorFamily) {
  // Bytes of the metadata the reader walks are overwritten at random; every read must
  // end, inside the buffers, with a map or an error of the engine's family.
  std::vector<std::pair<int64_t, int64_t>> regions;  // (disk offset, length)
  // Eight records of 1024 bytes, entries 0 to 7, taken as one stretch on disk.
  regions.push_back({EntryOffset(0), 8 * 1024});      // $MFT .. $Bitmap entries
  regions.push_back({EntryOffset(RootEntry("hiberfil.sys")), 1024});
  regions.push_back({EntryOffset(RootEntry("pagefile.sys")), 1024});
  const TNtfsAttribute rootAllocation = Attribute(NtfsRootEntry, NtfsAttrIndexAllocation, "$I30");
  regions.push_back({rootAllocation.Runs.at(0).Lcn * 4096, 4096});
  // The whole volume in memory, for reading many damaged variants quickly.
  TMemoryDisk disk(ReadFileRange(volume_, 0, kVolumeSize));

  uint32_t seed = 12345;
  // Advances the shared seed and drops its lowest eight bits, which repeat soonest. The modulo
  // operations below would otherwise pick from short cycles.
  auto next = [&seed]() {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  int read = 0;
  int refused = 0;
  for (int round = 0; round < 150; ++round) {
    std::vector<std::pair<int64_t, uint8_t>> saved;
    // Gives one to four changed bytes per round.
    const int changes = 1 + static_cast<int>(next() % 4);
    for (int i = 0; i < changes; ++i) {
      const auto& [start, length] = regions[next() % regions.size()];
      const int64_t at = start + static_cast<int64_t>(next() % static_cast<uint32_t>(length));
      // The old byte is saved before it is overwritten, because the disk in memory is reused for
      // the next round.
      saved.push_back({at, disk.Get8(at)});
      disk.Put8(at, static_cast<uint8_t>(next()));
    }
    try {
      // The reader is called without ReadVolume, which would turn a parse error into a map and
      // blur the two counts.
      const auto map = TNtfsReader::ClassObject().Read(disk, 0, kVolumeSize);
      ++read;
    } catch (const EPmrError&) {
      ++refused;
    } catch (const std::exception& e) {
      // An exception from outside the engine's family, such as a standard library error caused by
      // a damaged size, fails the test but lets the remaining rounds run.
      ADD_FAILURE() << "round " << round << ": " << e.what();
    }
    // Undone in reverse, since one offset can be hit twice. If A became B and then C, the saved
    // bytes are A and B; putting back B and then A restores the original.
    for (auto it = saved.rbegin(); it != saved.rend(); ++it)
      disk.Put8(it->first, it->second);
  }
  // Both outcomes must occur, or the random changes would be testing just one path.
  EXPECT_GT(refused, 0);
  EXPECT_GT(read, 0);
}

// The hibernation file's $DATA moved into extension entries through an attribute list.
class NtfsAttributeList : public NtfsVolume {
 protected:
  // Records where the hibernation file's data lies before a test moves its description elsewhere.
  // The data clusters themselves stay in place.
  void SetUp() override {
    NtfsVolume::SetUp();
    // A skip in the base SetUp returns from that function alone, so without this check the code
    // would go on with a volume that was not made.
    if (IsSkipped()) return;
    hiberEntry_ = RootEntry("hiberfil.sys");
    data_ = Attribute(hiberEntry_, NtfsAttrData);
    ASSERT_TRUE(data_.Found && data_.NonResident);
    // The pieces are cut from a single run by arithmetic, which would point at wrong clusters if
    // the file were fragmented.
    ASSERT_EQ(data_.Runs.size(), 1u) << "expected one contiguous run";
    run_ = data_.Runs[0];
    ASSERT_GE(run_.Length, 4);
    // With a run of 74 clusters, as 300000 bytes need, both halves have 37.
    split_ = run_.Length / 2;
  }

  // The first or second half of the data, as the piece an extension entry holds.
  TBytes Piece(int64_t first, int64_t lowestVcn, int64_t length) const {
    // NTFS keeps the sizes of a split attribute in the piece that starts at VCN 0, so later pieces
    // are written with zeros.
    const bool head = lowestVcn == 0;
    return NonResident(NtfsAttrData, lowestVcn, RunPair(length, first),
                       head ? data_.DataSize : 0, head ? data_.InitializedSize : 0,
                       head ? data_.AllocatedSize : 0);
  }

  // Replaces the whole record at its present place on disk. The MFT must still load, because the
  // place is looked up through it.
  void WriteEntry(int64_t index, const TBytes& record) {
    PatchFileBytes(volume_, static_cast<uint64_t>(EntryOffset(index)), record);
  }

  // Base entry with the list, and the two extension entries holding the halves.
  void Build(const std::vector<TBytes>& list, int64_t secondBase = 0) {
    TBytes value;
    // The list entries follow one another without gaps, and together they form the value of the
    // attribute list.
    for (const TBytes& e : list) value.insert(value.end(), e.begin(), e.end());
    // An extension record names its base entry, which the reader compares with the entry that
    // holds the list.
    WriteEntry(kFirst, FileRecord({Piece(run_.Lcn, 0, split_)}, hiberEntry_));
    // Zero stands for the correct base. Another number makes the second piece claim a different
    // owner.
    WriteEntry(kSecond, FileRecord({Piece(run_.Lcn + split_, split_, run_.Length - split_)},
                                   secondBase ? secondBase : hiberEntry_));
    // The new base record holds the list alone, so the file's data can be reached only through the
    // extension entries.
    WriteEntry(hiberEntry_, FileRecord({Resident(NtfsAttrAttributeList, u"", value)}));
  }

  // Build overwrites this entry and the next one completely, so they must not belong to a file the
  // tests read.
  static constexpr int64_t kFirst = 30;
  static constexpr int64_t kSecond = 31;
  int64_t hiberEntry_ = 0;
  // The attribute as it was before the split, which supplies the expected sizes.
  TNtfsAttribute data_;
  TRun run_;
  // The cluster count of the first piece and therefore the VCN at which the second one starts.
  int64_t split_ = 0;
};

// Checks the gathered runs first and then the finished map, which must describe the same clusters
// as before the split.
TEST_F(NtfsAttributeList, GathersThePiecesOfEveryExtensionEntry) {
  Build({ListEntry(NtfsAttrData, 0, kFirst), ListEntry(NtfsAttrData, split_, kSecond)});
  const TNtfsAttribute gathered = Attribute(hiberEntry_, NtfsAttrData);
  ASSERT_TRUE(gathered.Found);
  ASSERT_EQ(gathered.Runs.size(), 2u);
  EXPECT_EQ(gathered.Runs[1].Vcn, split_);
  // The size comes from the first piece, as the second was written with zeros.
  EXPECT_EQ(gathered.DataSize, data_.DataSize);

  const auto map = ReadMap();
  const TDiscardable* hiber = FindDiscardable(*map, "hiberfil.sys");
  ASSERT_TRUE(hiber);
  ASSERT_EQ(hiber->Extents.size(), 1u);  // the halves touch and merge again
  EXPECT_EQ(hiber->Extents[0].Start, run_.Lcn);
  EXPECT_EQ(hiber->Extents[0].Length, run_.Length);
  EXPECT_EQ(ExtentBytes(volume_, 0, *hiber, 4096), hiber_);
}

// The MFT has to be read in order to find the rest of its own runs, so it matters whether the
// extension entry lies within the part already known.
TEST_F(NtfsAttributeList, MftFollowsItsOwnAttributeList) {
  // $MFT's $DATA split between entry 0 and an extension entry that its first piece holds.
  const TNtfsAttribute mft = Attribute(NtfsMftEntry, NtfsAttrData);
  ASSERT_EQ(mft.Runs.size(), 1u);
  const TRun run = mft.Runs[0];
  const int64_t head = 10;  // clusters in entry 0's own piece: entries 0 to 39
  ASSERT_GT(run.Length, head);
  const int64_t mftOffset = run.Lcn * 4096;
  const auto before = ReadMap();

  // The first piece covers 10 * 4096 = 40960 bytes of the MFT. Entry 30 starts at 30720 and can be
  // read through it; entry 50 starts at 51200, past its end.
  const struct {
    int64_t Extension;
    std::string Reason;  // empty: read normally
  } cases[] = {
      {30, ""},
      {50, "NTFS $MFT at offset 51200 has no run"},  // beyond the first piece
  };
  const std::string pristine = dir_ / "pristine.img";
  RunOrFail("cp --sparse=always " + ShellQuote(volume_) + " " + ShellQuote(pristine));
  const TVolumeReaderClasses saved = ReplaceVolumeReaderClasses({&TNtfsReader::ClassObject()});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Extension);
    RunOrFail("cp --sparse=always " + ShellQuote(pristine) + " " + ShellQuote(volume_));
    // The first list entry refers to entry 0 itself, which keeps the head piece beside the list.
    TBytes list = ListEntry(NtfsAttrData, 0, 0);
    const TBytes second = ListEntry(NtfsAttrData, head, c.Extension);
    list.insert(list.end(), second.begin(), second.end());
    const TBytes first = NonResident(NtfsAttrData, 0, RunPair(head, run.Lcn), mft.DataSize,
                                     mft.InitializedSize, mft.AllocatedSize);
    const TBytes rest = NonResident(NtfsAttrData, head, RunPair(run.Length - head, run.Lcn + head),
                                    0, 0, 0);
    // The MFT is one run here, so an entry's disk offset is simply its index times 1024 from the
    // start. The base number 0 names $MFT's own entry.
    PatchFileBytes(volume_, static_cast<uint64_t>(mftOffset + c.Extension * 1024),
                   FileRecord({rest}, 0));
    PatchFileBytes(volume_, static_cast<uint64_t>(mftOffset),
                   FileRecord({Resident(NtfsAttrAttributeList, u"", list), first}));
    auto disk = Open();
    const auto map = ReadVolume(*disk, 0, disk->VirtualSize());
    EXPECT_EQ(map->Reason, c.Reason);
    if (c.Reason.empty()) {
      ASSERT_TRUE(map->Allocation);
      // Splitting the description changes no cluster and no bit of $Bitmap, so the counts must
      // stay as they were.
      EXPECT_EQ(map->UsedClusters(), before->UsedClusters());
      EXPECT_EQ(map->Discardables.size(), 2u);
    } else {
      EXPECT_FALSE(map->Allocation);
    }
  }
  ReplaceVolumeReaderClasses(saved);
}

// Two pieces that follow one another in VCN order but each map nearly the whole volume:
// the gathered runs would hold more clusters than the volume has.
TEST_F(NtfsAttributeList, GatheredRunsNeverExceedTheVolume) {
  // With 16383 clusters, half is 16382: a piece from cluster 1 ends exactly at the volume's end
  // and is valid alone, but the two together hold 32764 clusters.
  const int64_t clusters = ReadMap()->ClusterCount;
  const int64_t half = clusters - 1;
  // The sizes match the combined runs, so the total is the thing left to object to and no size
  // check fails first.
  const int64_t bytes = 2 * half * 4096;
  TBytes list = ListEntry(NtfsAttrData, 0, kFirst);
  const TBytes second = ListEntry(NtfsAttrData, half, kSecond);
  list.insert(list.end(), second.begin(), second.end());
  WriteEntry(kFirst, FileRecord({NonResident(NtfsAttrData, 0, RunPair(half, 1), bytes, bytes, bytes)},
                                hiberEntry_));
  WriteEntry(kSecond, FileRecord({NonResident(NtfsAttrData, half, RunPair(half, 1), 0, 0, 0)},
                                 hiberEntry_));
  WriteEntry(hiberEntry_, FileRecord({Resident(NtfsAttrAttributeList, u"", list)}));
  try {
    // Attribute does not go through ReadVolume, so the parse error arrives here as an exception.
    Attribute(hiberEntry_, NtfsAttrData);
    ADD_FAILURE() << "gathered";
  } catch (const EParseError& e) {
    EXPECT_EQ(e.Message(), "MFT entry " + std::to_string(hiberEntry_) +
                               ": attribute runs hold more than the volume's " +
                               std::to_string(clusters) + " clusters");
  }
}

// Builds an attribute list with one fault per case and checks that ReadVolume confines it to a
// reason in the map.
TEST_F(NtfsAttributeList, DamagedListsLeaveOnlyThisVolumeUntouched) {
  const std::string name = "MFT entry " + std::to_string(hiberEntry_);
  // The VCN in a message is the one expected next: split_ when the first piece comes again, 0 when
  // the second comes first. The first piece alone covers 37 clusters, 151552 bytes of 300000. The
  // last argument of ListEntry sets the stored length: 10 is shorter than an entry's fixed part,
  // and 40 runs past the end of the list.
  const struct {
    const char* What;
    std::vector<TBytes> List;
    // Passed on to Build; 0 keeps the correct base entry.
    int64_t SecondBase;
    std::string Message;
  } cases[] = {
      {"looping list names one piece again and again",
       {ListEntry(NtfsAttrData, 0, kFirst), ListEntry(NtfsAttrData, 0, kFirst),
        ListEntry(NtfsAttrData, 0, kFirst)},
       0,
       name + ": data runs are not contiguous at VCN " + std::to_string(split_)},
      {"gap before the second piece", {ListEntry(NtfsAttrData, split_, kSecond)}, 0,
       name + ": data runs are not contiguous at VCN 0"},
      {"first piece only", {ListEntry(NtfsAttrData, 0, kFirst)}, 0,
       name + ": data runs cover " + std::to_string(split_) + " clusters, less than the " +
           std::to_string(data_.DataSize) + "-byte size"},
      {"extension of another entry",
       {ListEntry(NtfsAttrData, 0, kFirst), ListEntry(NtfsAttrData, split_, kSecond)}, 7,
       "MFT entry 31 is not an extension of entry " + std::to_string(hiberEntry_)},
      {"short list entry", {ListEntry(NtfsAttrData, 0, kFirst, 10)}, 0,
       name + ": attribute list entry has length 10"},
      {"list entry past the list", {ListEntry(NtfsAttrData, 0, kFirst, 40)}, 0,
       name + ": attribute list entry has length 40"},
      {"holder beyond the MFT", {ListEntry(NtfsAttrData, 0, 100000)}, 0,
       "MFT entry 100000 lies beyond the " + std::to_string(Attribute(0, NtfsAttrData).DataSize) +
           "-byte MFT"},
  };
  const std::string pristine = dir_ / "pristine.img";
  RunOrFail("cp --sparse=always " + ShellQuote(volume_) + " " + ShellQuote(pristine));
  const TVolumeReaderClasses saved = ReplaceVolumeReaderClasses({&TNtfsReader::ClassObject()});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    RunOrFail("cp --sparse=always " + ShellQuote(pristine) + " " + ShellQuote(volume_));
    // Follows the restore because Build locates the entries through the volume's MFT and needs it
    // undamaged.
    Build(c.List, c.SecondBase);
    auto disk = Open();
    try {
      const auto map = ReadVolume(*disk, 0, disk->VirtualSize());
      EXPECT_FALSE(map->Allocation);
      EXPECT_EQ(map->ReasonKind, TReasonKind::rkDamaged);
      EXPECT_EQ(map->Reason, c.Message);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "raised past the volume: " << e.what();
    }
  }
  // Puts back the classes that were registered before the test.
  ReplaceVolumeReaderClasses(saved);
}

}  // namespace
}  // namespace pelmor
