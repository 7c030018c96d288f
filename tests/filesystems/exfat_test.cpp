// exFAT: volumes made by mkfs.exfat, files written through mount.exfat-fuse on a loop device
// (or, where the machine has no loop devices or FUSE, the same files in the committed image
// tests/data/exfat-files.img.gz), allocation maps against dump.exfat, trims judged by
// fsck.exfat and by reading every file back, refusals of patched boot regions and root
// directory entry sets, and hostile runs.
#include "engine/filesystems/exfat.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine/containers/open.h"
#include "engine/containers/registry.h"
#include "engine/core/errors.h"
#include "engine/trim/analyse.h"
#include "engine/trim/trim.h"
#include "tests/support/fixture.h"
#include "tests/support/memdisk.h"
#include "tests/support/randombytes.h"
#include "tests/support/testtools.h"
#include "tests/support/volumeread.h"
#include "tests/support/sizes.h"

namespace pelmor {
namespace {

using test::Raised;
using test::RunCommand;
using test::RunOrFail;
using test::ShellQuote;
using test::TFixtureImage;
using test::TTempDir;


// The tests need all three: mkfs.exfat makes the volumes, dump.exfat supplies the expected numbers
// and fsck.exfat judges the result of a trim.
bool HaveExFatTools() {
  return test::HaveTool("mkfs.exfat", "exfatprogs") && test::HaveTool("fsck.exfat", "exfatprogs") &&
         test::HaveTool("dump.exfat", "exfatprogs");
}
// A macro and not a function, because GTEST_SKIP returns from the function it stands in; it has to
// be expanded in the test body itself.
#define REQUIRE_EXFAT_TOOLS() \
  if (!HaveExFatTools()) GTEST_SKIP() << "needs exfatprogs"

std::unique_ptr<TVolumeMap> ReadExFatBytes(const std::vector<uint8_t>& bytes) {
  return test::ReadVolumeBytes(TExFatReader::Instance, bytes);
}

std::unique_ptr<TVolumeMap> ReadExFatFile(const std::string& path) {
  return test::ReadVolumeFile(TExFatReader::Instance, path);
}

// Reads the number after the first occurrence of label; stoll skips the blanks before it and stops
// at the first character that is not a digit. A missing label gives -1, which no real count
// equals, so the comparison fails instead of passing by chance.
int64_t DumpValue(const std::string& dump, const std::string& label) {
  const size_t at = dump.find(label);
  if (at == std::string::npos) return -1;
  return std::stoll(dump.substr(at + label.size()));
}

// --- loop devices and FUSE --------------------------------------------------------

bool CanLoopMount() {
  // Worked out once per process, so MakeFilesImage and ExpectFilesReadBack act on the same answer.
  static const bool can = [] {
    if (!test::FileExists("/dev/fuse") || RunCommand("command -v mount.exfat-fuse").ExitCode != 0)
      return false;
    // losetup -f names the first unused loop device and fails when there is none to be had.
    return RunCommand("losetup -f").ExitCode == 0;
  }();
  return can;
}

// An image attached to a loop device and mounted by mount.exfat-fuse (in the foreground, so
// that its end can be awaited: it writes the volume's last state when it is unmounted).
class TLoopMount {
 public:
  // Attaches, starts the daemon, then waits for the mount. A failed attach or a mount that never
  // appears leaves Mounted() false instead of throwing, so callers have to test it before they
  // write below the mount point.
  TLoopMount(const std::string& image, const std::string& mountPoint, bool readOnly)
      : mountPoint_(mountPoint) {
    RunOrFail("mkdir -p " + ShellQuote(mountPoint));
    const auto loop = RunCommand(std::string("losetup -f --show ") + (readOnly ? "-r " : "") +
                                 ShellQuote(image));
    if (loop.ExitCode != 0) return;
    device_ = loop.Out.substr(0, loop.Out.find('\n'));
    // -d keeps the daemon in the foreground of a shell job, & lets the shell return, and $! is the
    // daemon's process id. Its own output goes to /dev/null so that Out holds the id alone for
    // stoi.
    const auto daemon = RunCommand("mount.exfat-fuse -d " + std::string(readOnly ? "-o ro " : "") +
                                   ShellQuote(device_) + " " + ShellQuote(mountPoint) +
                                   " >/dev/null 2>&1 & echo $!");
    pid_ = std::stoi(daemon.Out);
    // The daemon needs a moment to mount: up to 200 tries, 25 ms apart, which is about 5 seconds
    // of sleeping.
    for (int i = 0; i < 200 && !mounted_; ++i) {
      mounted_ = RunCommand("mountpoint -q " + ShellQuote(mountPoint)).ExitCode == 0;
      if (!mounted_) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  ~TLoopMount() {
    // The order matters: unmount, wait for the daemon to end, and only then detach the loop
    // device, which the daemon may still be writing to until it exits.
    if (mounted_) RunCommand("umount " + ShellQuote(mountPoint_));
    if (pid_ > 0) {
      // Signal 0 sends nothing and only tells whether the process exists. The daemon was started
      // by a shell and is no child of this process, so it cannot be waited for with waitpid. The
      // wait is bounded at 400 sleeps of 25 ms, 10 seconds.
      for (int i = 0; i < 400 && kill(pid_, 0) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (!device_.empty()) RunCommand("losetup -d " + ShellQuote(device_));
  }
  // A copy would unmount and detach the same device a second time.
  TLoopMount(const TLoopMount&) = delete;
  TLoopMount& operator=(const TLoopMount&) = delete;
  bool Mounted() const { return mounted_; }
  std::string operator/(const std::string& name) const { return mountPoint_ + "/" + name; }

 private:
  std::string mountPoint_;
  std::string device_;
  // Stays -1 when no daemon was started. The destructor tests for a positive value first, since
  // kill with -1 addresses every process it may signal.
  int pid_ = -1;
  bool mounted_ = false;
};

// Bytes that compress well, different per seed (the committed image holds them).
std::vector<uint8_t> Pattern(size_t count, int seed) {
  std::vector<uint8_t> bytes(count);
  // The pattern repeats every 251 bytes, and i / 251 raises each repeat by one so that no two
  // neighbouring repeats are equal. With seed 1, byte 0 is 31 and byte 251 is 32. The cast wraps
  // the sum at 256.
  for (size_t i = 0; i < count; ++i)
    bytes[i] = static_cast<uint8_t>((i % 251) * 7 + static_cast<size_t>(seed) * 31 + i / 251);
  return bytes;
}

// The files of the files image, by path.
const std::map<std::string, std::vector<uint8_t>>& Files() {
  // Built on first use and kept for the process, so the returned reference stays valid and the
  // writer and the checker compare the same bytes.
  static const std::map<std::string, std::vector<uint8_t>> files = [] {
    std::map<std::string, std::vector<uint8_t>> f;
    // With 4 KiB clusters this is 8 clusters, and hiberfil.sys below is 3; later tests expect
    // exactly these numbers.
    f["pagefile.sys"] = Pattern(32768, 1);
    f["hiberfil.sys"] = Pattern(12288, 2);
    // The signature "hibr" marks a hibernation image that is in use; the map is expected to report
    // the file as active because of it.
    f["hiberfil.sys"][0] = 'h', f["hiberfil.sys"][1] = 'i', f["hiberfil.sys"][2] = 'b',
    f["hiberfil.sys"][3] = 'r';
    f["data.bin"] = Pattern(20000, 3);
    // One byte more than 4 clusters, so the fifth cluster holds a single byte of the file.
    f["frag.bin"] = Pattern(16385, 5);
    f["dir/inner.bin"] = Pattern(5000, 6);
    return f;
  }();
  return files;
}

// A 4 MiB volume with 4 KiB clusters, label FILES, holding Files(): written through FUSE
// where the machine allows it (doomed.bin is written and deleted before frag.bin, so the
// latter follows a hole), else the committed image made the same way.
std::string MakeFilesImage(const TTempDir& dir) {
  const std::string image = dir / "files.img";
  if (!CanLoopMount()) {
    RunOrFail("gzip -dc " + ShellQuote(std::string(PELMOR_SOURCE_DIR) + "/tests/data/exfat-files.img.gz") +
              " > " + ShellQuote(image));
    return image;
  }
  // Random bytes fill the image before it is formatted, so the free clusters hold data that a trim
  // has to drop and that cannot pass for empty space.
  test::WriteFileBytes(image, test::RandomBytes(4 * MiB, 9));
  RunOrFail("mkfs.exfat -c 4K -L FILES " + ShellQuote(image) + " 2>&1");
  // The destructor unmounts and detaches before the caller gets to use the path, so the volume is
  // complete when it is read.
  TLoopMount mount(image, dir / "mnt", false);
  EXPECT_TRUE(mount.Mounted());
  // EXPECT_TRUE does not leave the function. Without this return the files would land in the plain
  // folder that stands at the mount point.
  if (!mount.Mounted()) return image;
  auto put = [&](const std::string& name, const std::vector<uint8_t>& bytes) {
    test::WriteFileBytes(mount / name, bytes);
  };
  put("pagefile.sys", Files().at("pagefile.sys"));
  put("hiberfil.sys", Files().at("hiberfil.sys"));
  put("data.bin", Files().at("data.bin"));
  put("doomed.bin", Pattern(8192, 4));
  RunOrFail("mkdir " + ShellQuote(mount / "dir"));
  put("dir/inner.bin", Files().at("dir/inner.bin"));
  RunOrFail("rm " + ShellQuote(mount / "doomed.bin"));
  put("frag.bin", Files().at("frag.bin"));
  return image;
}

// Every file of the trimmed image read back through FUSE (where it can run).
void ExpectFilesReadBack(const std::string& image, const TTempDir& dir, bool pageDiscarded) {
  // Without loop devices this check does nothing, and fsck.exfat remains the judge of the trimmed
  // image.
  if (!CanLoopMount()) return;
  TLoopMount mount(image, dir / "check", true);
  // Leaves only this function, not the calling test, which goes on with its next output.
  ASSERT_TRUE(mount.Mounted());
  for (const auto& [name, bytes] : Files()) {
    if (pageDiscarded && name == "pagefile.sys") continue;
    // Compared as a bool, so a mismatch prints the file name and not thousands of bytes.
    EXPECT_TRUE(test::ReadFileBytes(mount / name) == bytes) << name << " differs after the trim";
  }
}

std::unique_ptr<TTrimReport> Trim(const std::string& image, const std::string& output,
                                  TDiscardSelection discards) {
  RegisterContainerClasses();
  RegisterVolumeReaders();
  TTrimOptions options = DefaultTrimOptions();
  options.BlockSize = 4096;
  options.Discards = discards;
  return TrimToFile(image, output, options, "", nullptr);
}

// --- fixtures by mkfs.exfat ---------------------------------------------------------

struct TExFatCase {
  // The cluster size as mkfs.exfat takes it; Bytes is the same size as a number, and the two have
  // to agree, as "4K" and 4096 do.
  const char* ClusterSize;
  int64_t Size;
  int32_t Bytes;
};

class ExFatFixture : public ::testing::TestWithParam<TExFatCase> {};

TEST_P(ExFatFixture, MapMatchesDumpExfatAndTrimChecksClean) {
  REQUIRE_EXFAT_TOOLS();
  const TExFatCase c = GetParam();
  TTempDir dir;
  const std::string image = dir / "ex.img";
  // mkfs.exfat overwrites only its own structures, so the free clusters keep this noise and the
  // size check after the trim has something to measure.
  test::WriteFileBytes(image, test::RandomBytes(static_cast<size_t>(c.Size), 3));
  RunOrFail("mkfs.exfat -c " + std::string(c.ClusterSize) + " -L PELMOR " + ShellQuote(image) + " 2>&1");
  const std::string dump = RunOrFail("dump.exfat " + ShellQuote(image));

  const auto map = ReadExFatFile(image);
  EXPECT_EQ(map->Kind, TFsKind::fkExFat);
  EXPECT_EQ(map->Label, "PELMOR");
  EXPECT_EQ(map->Version, "1.00");
  EXPECT_EQ(map->ClusterSize, c.Bytes);
  EXPECT_EQ(map->ClusterCount, DumpValue(dump, "Cluster Count:"));
  // The map begins at the cluster heap, and the tool gives that offset in sectors of 512 bytes.
  // The volume itself starts at byte 0 of the image.
  EXPECT_EQ(map->Start, 512 * DumpValue(dump, "Cluster Heap Offset (sector offset):"));
  EXPECT_EQ(map->FreeClusters(), DumpValue(dump, "Free Clusters:"));
  EXPECT_GE(map->UsedClusters(), 3);  // bitmap, up-case table, root directory

  const std::string output = dir / "out.img";
  auto report = Trim(image, output, NoDiscards);
  ASSERT_EQ(report->Analysis->Volumes.size(), 1u);
  EXPECT_EQ(report->Analysis->Volumes[0].Kind, TFsKind::fkExFat);
  EXPECT_TRUE(report->Verified);
  // The input is stored almost entirely, being random, while the volume is nearly empty; an output
  // of half the size or more would mean free clusters were copied.
  EXPECT_LT(test::AllocatedSize(output), test::AllocatedSize(image) / 2);
  // -n only checks and repairs nothing, so exit code 0 means the trimmed volume was consistent as
  // written.
  const auto check = RunCommand("fsck.exfat -n " + ShellQuote(output));
  EXPECT_EQ(check.ExitCode, 0) << check.Out << check.Err;
}

INSTANTIATE_TEST_SUITE_P(MkfsExfat, ExFatFixture,
                         ::testing::Values(TExFatCase{"512", 8 * MiB, 512},
                                           TExFatCase{"4K", 16 * MiB, 4096},
                                           TExFatCase{"32K", 64 * MiB, 32768}),
                         [](const ::testing::TestParamInfo<TExFatCase>& info) {
                           // The prefix makes names such as c512 and c4K, which hold only letters
                           // and digits as the test framework requires.
                           return "c" + std::string(info.param.ClusterSize);
                         });

// --- files ----------------------------------------------------------------------

TEST(ExFatFiles, MapDiscardablesAndTrimWithAndWithoutDiscards) {
  REQUIRE_EXFAT_TOOLS();
  TTempDir dir;
  const std::string image = MakeFilesImage(dir);
  // The untouched image has to pass first, so that a complaint about an output below can be put
  // down to the trim.
  const auto fsck = RunCommand("fsck.exfat -n " + ShellQuote(image));
  ASSERT_EQ(fsck.ExitCode, 0) << fsck.Out;
  const std::string dump = RunOrFail("dump.exfat " + ShellQuote(image));

  const auto map = ReadExFatFile(image);
  EXPECT_EQ(map->Label, "FILES");
  EXPECT_EQ(map->FreeClusters(), DumpValue(dump, "Free Clusters:"));
  ASSERT_EQ(map->Discardables.size(), 2u);
  const TDiscardable& page = map->Discardables[0];
  EXPECT_EQ(page.Name, "pagefile.sys");
  EXPECT_EQ(page.Size, 32768);
  ASSERT_EQ(page.Extents.size(), 1u);  // FUSE writes it contiguous, without a FAT chain
  EXPECT_EQ(page.Extents[0].Length, 8);
  // Discardable clusters still count as used in the map; whether they are dropped is decided later
  // by the selection passed to the trim.
  for (int64_t i = 0; i < 8; ++i) EXPECT_TRUE(map->Allocation->Get(page.Extents[0].Start + i));
  EXPECT_EQ(map->Discardables[1].Name, "hiberfil.sys");
  EXPECT_TRUE(map->Discardables[1].Active);
  EXPECT_EQ(map->Note, "");

  for (const bool discard : {false, true}) {
    SCOPED_TRACE(discard ? "with discards" : "without discards");
    const std::string output = dir / (discard ? "discarded.img" : "kept.img");
    auto report = Trim(image, output, discard ? AllDiscards : NoDiscards);
    EXPECT_TRUE(report->Verified);
    // Even with all discards only the page file's 32768 bytes go. The hibernation file is active,
    // so its 12288 bytes are kept, and the read-back below compares them in both rounds.
    EXPECT_EQ(report->DiscardedBytes, discard ? 32768 : 0);
    const auto check = RunCommand("fsck.exfat -n " + ShellQuote(output));
    EXPECT_EQ(check.ExitCode, 0) << check.Out << check.Err;
    ExpectFilesReadBack(output, dir, discard);
  }
}

// --- refusals --------------------------------------------------------------------

void FixBootChecksum(TFixtureImage& f) {
  // The sector size comes from the possibly patched shift. Shift 8 would give 256 bytes, so the
  // function leaves the checksum alone; the reader is expected to refuse the shift itself, before
  // any checksum.
  const int32_t bps = 1 << f.GetU8(ExFatSectorShiftOffset);
  if (bps < 512 || bps > 4096) return;
  const uint32_t sum = ExFatBootChecksum(f.Bytes().data(), bps);
  // The sector after the checksummed ones holds the sum over and over, 128 times in a 512-byte
  // sector, so each copy is rewritten. The backup boot region is left as it was.
  for (int64_t w = 0; w < bps; w += 4) f.PutLe32(static_cast<uint64_t>(ExFatChecksummedSectors * bps + w), sum);
}

void FixSetChecksum(TFixtureImage& f, int64_t at) {
  // The count excludes the file entry itself: 2 secondaries make a set of 3 entries, 96 bytes. It
  // is read from the patched bytes, so this function has to be called after the last change to the
  // set.
  const int64_t span = (f.GetU8(static_cast<uint64_t>(at + ExFatFileSecondaryCountOffset)) + 1) * ExFatEntrySize;
  f.PutLe16(static_cast<uint64_t>(at + ExFatFileChecksumOffset),
            ExFatEntrySetChecksum(f.Bytes().data(), at, span));
}

void RunTable(const TFixtureImage& base, const std::vector<test::TRefusalCase>& cases) {
  test::RunVolumeRefusalTable(TExFatReader::Instance, base, cases);
}

// Root directory entries of the files image.
struct TRootEntries {
  // Byte offsets into the image; an entry that was not found stays at -1, and the tests assert on
  // those they use before turning them into unsigned offsets.
  int64_t Root = 0, ClusterSize = 0, Heap = 0;
  int64_t Label = -1, Bitmap = -1, Page = -1, Hiber = -1, Data = -1;
};

TRootEntries FindRootEntries(const TFixtureImage& f) {
  TRootEntries e;
  e.ClusterSize = int64_t{1} << (f.GetU8(ExFatSectorShiftOffset) + f.GetU8(ExFatClusterShiftOffset));
  e.Heap = static_cast<int64_t>(f.GetLe32(ExFatHeapOffsetOffset)) << f.GetU8(ExFatSectorShiftOffset);
  // Clusters are numbered from 2, so cluster 2 lies at the heap's first byte and cluster 5 lies 3
  // cluster sizes further on. Only the directory's first cluster is scanned below.
  e.Root = e.Heap + (static_cast<int64_t>(f.GetLe32(ExFatRootClusterOffset)) - 2) * e.ClusterSize;
  for (int64_t p = e.Root; p < e.Root + e.ClusterSize; p += 32) {
    const uint8_t type = f.GetU8(static_cast<uint64_t>(p));
    if (type == ExFatTypeLabel) e.Label = p;
    if (type == ExFatTypeBitmap) e.Bitmap = p;
    if (type != ExFatTypeFile) continue;
    // The name entry is the third of the set, 64 bytes on, and its UTF-16 characters begin at its
    // byte 2. The first letter is enough for the page and hibernation files; for data.bin the
    // second letter, at byte 4, is needed to tell it from dir.
    const uint8_t first = f.GetU8(static_cast<uint64_t>(p + 64 + 2));
    if (first == 'p') e.Page = p;
    if (first == 'h') e.Hiber = p;
    if (first == 'd' && f.GetU8(static_cast<uint64_t>(p + 64 + 4)) == 'a') e.Data = p;
  }
  return e;
}

TEST(ExFatRefusals, BootRegionFieldsAndChecksums) {
  REQUIRE_EXFAT_TOOLS();
  TTempDir dir;
  const std::string image = dir / "base.img";
  test::MakeSparseFile(image, 8 * MiB);
  RunOrFail("mkfs.exfat -c 4K " + ShellQuote(image) + " 2>&1");
  const TFixtureImage base = TFixtureImage::FromFile(image);
  using test::TErrorClass;
  // Builds a patch that writes one little-endian field and then renews the boot checksum, so the
  // reader gets past the checksum to the bad field. The values are captured by copy because the
  // patch runs after field has returned.
  auto field = [](int64_t at, uint64_t value, int width) {
    return [=](TFixtureImage& f) {
      if (width == 1) f.PutU8(static_cast<uint64_t>(at), value);
      if (width == 2) f.PutLe16(static_cast<uint64_t>(at), value);
      if (width == 4) f.PutLe32(static_cast<uint64_t>(at), value);
      if (width == 8) f.PutLe64(static_cast<uint64_t>(at), value);
      FixBootChecksum(f);
    };
  };
  // mkfs.exfat chooses the geometry, so the expected message is built from what it wrote.
  const uint64_t clusters = base.GetLe32(ExFatClusterCountOffset);
  const uint64_t heap = base.GetLe32(ExFatHeapOffsetOffset);
  // The image has 8 MiB / 512 = 16384 sectors, so a volume length of 16385 is one too many. In the
  // volume flags, 1 selects the second FAT and 2 is the dirty bit. The last two cases leave the
  // checksum unrepaired, since the mismatch is what they test.
  RunTable(base, {
      {"sector shift", field(ExFatSectorShiftOffset, 8, 1), TErrorClass::ecParseError,
       TReasonKind::rkDamaged, "exFAT bytes per sector shift 8 is invalid"},
      {"cluster shift", field(ExFatClusterShiftOffset, 17, 1), TErrorClass::ecParseError,
       TReasonKind::rkDamaged, "exFAT sectors per cluster shift 17 is invalid"},
      {"revision", field(ExFatRevisionMajorOffset, 2, 1), TErrorClass::ecParseError,
       TReasonKind::rkUnsupported, "exFAT revision 2.0 is unknown"},
      {"volume length", field(ExFatVolumeLengthOffset, 16385, 8), TErrorClass::ecParseError,
       TReasonKind::rkDamaged, "exFAT volume length 16385 sectors does not fit the 8388608-byte partition"},
      {"FAT count", field(ExFatFatCountOffset, 3, 1), TErrorClass::ecParseError,
       TReasonKind::rkDamaged, "exFAT FAT count 3 is invalid"},
      {"FAT offset", field(ExFatFatOffsetOffset, 10, 4), TErrorClass::ecParseError,
       TReasonKind::rkDamaged, "exFAT FAT region does not lie between the boot regions and the cluster heap"},
      {"cluster count", field(ExFatClusterCountOffset, clusters + 100, 4), TErrorClass::ecParseError,
       TReasonKind::rkDamaged,
       Format("exFAT cluster heap of %d clusters at sector %d does not fit the 16384-sector volume",
              {clusters + 100, heap})},
      {"root cluster", field(ExFatRootClusterOffset, 1, 4), TErrorClass::ecParseError,
       TReasonKind::rkDamaged, "exFAT root directory cluster 1 lies outside the heap"},
      {"second FAT", field(ExFatVolumeFlagsOffset, 1, 2), TErrorClass::ecParseError,
       TReasonKind::rkDamaged, "exFAT names a second FAT as active but has only one"},
      {"dirty", field(ExFatVolumeFlagsOffset, 2, 2), TErrorClass::ecDeclined, TReasonKind::rkUnclean,
       "exFAT volume is marked dirty" + std::string(ExFatAdvice)},
      {"checksum's last word", [](TFixtureImage& f) { f.PutLe32(11 * 512 + 508, 0x12345678); },
       TErrorClass::ecParseError, TReasonKind::rkDamaged, "the sector says 0x12345678", test::TMatch::mSubstring},
      {"label byte", [](TFixtureImage& f) { f.PutU8(120, 0x41); }, TErrorClass::ecParseError,
       TReasonKind::rkDamaged, "exFAT boot region checksum is 0x", test::TMatch::mSubstring},
  });

  // Flags and percent in use are outside the checksum.
  TFixtureImage skipped = base;
  // No checksum is renewed here, so a successful read shows that these bytes are not summed. Only
  // the high byte of the flags changes, which leaves the active FAT and dirty bits in the low byte
  // alone.
  skipped.PutU8(ExFatPercentInUseOffset, 77).PutU8(ExFatVolumeFlagsOffset + 1, 0x80);
  EXPECT_EQ(ReadExFatBytes(skipped.Bytes())->Kind, TFsKind::fkExFat);
}

TEST(ExFatRefusals, RootDirectoryEntrySets) {
  REQUIRE_EXFAT_TOOLS();
  TTempDir dir;
  const TFixtureImage base = TFixtureImage::FromFile(MakeFilesImage(dir));
  const TRootEntries e = FindRootEntries(base);
  ASSERT_GE(e.Data, 0);
  ASSERT_GE(e.Bitmap, 0);
  ASSERT_GE(e.Label, 0);
  const int64_t d = e.Data - e.Root;  // as the messages count it
  using test::TErrorClass;
  // One bit for each cluster, rounded up to whole bytes: 1000 clusters need 125 bytes and 1001
  // need 126.
  const int64_t needed = (static_cast<int64_t>(base.GetLe32(ExFatClusterCountOffset)) + 7) / 8;
  // The stream extension lies 32 bytes after its file entry. Patches to a file's set renew the set
  // checksum, so that the reader reaches the field under test; the label and bitmap are single
  // entries without one.
  RunTable(base, {
      // A byte of the file's creation time, flipped: a set value was the byte itself once in
      // 256 runs, and then the set still passed its checksum.
      {"set checksum",
       [&](TFixtureImage& f) {
         const auto at = static_cast<uint64_t>(e.Data + 8);
         f.PutU8(at, f.GetU8(at) ^ 0x5A);
       },
       TErrorClass::ecParseError, TReasonKind::rkDamaged,
       Format("exFAT directory entry set at %d fails its checksum", {d})},
      {"no stream", [&](TFixtureImage& f) { f.PutU8(static_cast<uint64_t>(e.Data + 32), 0xC2); FixSetChecksum(f, e.Data); },
       TErrorClass::ecParseError, TReasonKind::rkDamaged,
       Format("exFAT file entry at %d is not followed by its stream extension", {d})},
      {"name too long", [&](TFixtureImage& f) { f.PutU8(static_cast<uint64_t>(e.Data + 35), 40); FixSetChecksum(f, e.Data); },
       TErrorClass::ecParseError, TReasonKind::rkDamaged,
       Format("exFAT file entry at %d has a 40-character name", {d})},
      {"one secondary", [&](TFixtureImage& f) { f.PutU8(static_cast<uint64_t>(e.Data + 1), 1); FixSetChecksum(f, e.Data); },
       TErrorClass::ecParseError, TReasonKind::rkDamaged,
       Format("exFAT file entry at %d has 1 secondaries", {d})},
      {"label of 12", [&](TFixtureImage& f) { f.PutU8(static_cast<uint64_t>(e.Label + 1), 12); },
       TErrorClass::ecParseError, TReasonKind::rkDamaged, "exFAT volume label of 12 characters is too long"},
      {"small bitmap", [&](TFixtureImage& f) { f.PutLe64(static_cast<uint64_t>(e.Bitmap + 24), 1); },
       TErrorClass::ecParseError, TReasonKind::rkDamaged,
       Format("exFAT allocation bitmap holds 1 bytes, fewer than the %d the heap needs", {needed})},
      {"no bitmap", [&](TFixtureImage& f) { f.PutU8(static_cast<uint64_t>(e.Bitmap), 0x01); },
       TErrorClass::ecParseError, TReasonKind::rkDamaged,
       "exFAT root directory names no allocation bitmap for the active FAT"},
      {"hibernation past the heap",
       [&](TFixtureImage& f) { f.PutLe32(static_cast<uint64_t>(e.Hiber + 32 + 20), 512); FixSetChecksum(f, e.Hiber); },
       TErrorClass::ecParseError, TReasonKind::rkDamaged,
       "hiberfil.sys: 3 contiguous clusters from 512 run past the heap"},
  });
}

// A cluster the FAT marks bad stays allocated whatever the bitmap says; a page file that
// shares its clusters with another file keeps them; a looping chain under an absurd size
// ends at once.
TEST(ExFatFiles, BadClustersSharedClustersAndLoopsAreKeptOrBounded) {
  REQUIRE_EXFAT_TOOLS();
  TTempDir dir;
  const TFixtureImage base = TFixtureImage::FromFile(MakeFilesImage(dir));
  const TRootEntries e = FindRootEntries(base);
  ASSERT_GE(e.Data, 0);
  ASSERT_GE(e.Page, 0);
  const auto plain = ReadExFatBytes(base.Bytes());
  const int64_t fat = static_cast<int64_t>(base.GetLe32(ExFatFatOffsetOffset)) * 512;

  {
    TFixtureImage f = base;
    const int64_t free = plain->Allocation->FindNext(0, false);
    ASSERT_GE(free, 0);
    // Map index 0 is cluster 2, and a FAT entry takes 4 bytes: index 10 is cluster 12, whose entry
    // is at byte 48 of the FAT.
    f.PutLe32(static_cast<uint64_t>(fat + 4 * (free + 2)), ExFatBadMarker);
    const auto map = ReadExFatBytes(f.Bytes());
    EXPECT_TRUE(map->Allocation->Get(free));
    // The bitmap still calls the cluster free, so the one extra used cluster can only come from
    // the FAT's marker.
    EXPECT_EQ(map->UsedClusters(), plain->UsedClusters() + 1);
  }
  {  // the page file's stream points at data.bin's clusters
    TFixtureImage f = base;
    // First cluster, flags, valid length and data length are all taken over from data.bin, so both
    // streams describe the same 5 clusters (20000 bytes).
    f.PutLe32(static_cast<uint64_t>(e.Page + 32 + 20), f.GetLe32(static_cast<uint64_t>(e.Data + 32 + 20)));
    f.PutU8(static_cast<uint64_t>(e.Page + 32 + 1), f.GetU8(static_cast<uint64_t>(e.Data + 32 + 1)));
    f.PutLe64(static_cast<uint64_t>(e.Page + 32 + 8), 20000).PutLe64(static_cast<uint64_t>(e.Page + 32 + 24), 20000);
    FixSetChecksum(f, e.Page);
    const auto map = ReadExFatBytes(f.Bytes());
    // The file is still listed, but with no extents there is nothing for a trim to drop.
    EXPECT_TRUE(map->Discardables[0].Extents.empty());
    EXPECT_EQ(map->Note, "pagefile.sys shares clusters with another file; its clusters are kept");
  }
  {  // a hibernation file with nothing valid in it reads as zeros: inactive, still mapped
    TFixtureImage f = base;
    // Only the valid length becomes 0; the data length and first cluster stay, which is why the
    // extents must equal those of the unpatched volume.
    f.PutLe64(static_cast<uint64_t>(e.Hiber + 32 + 8), 0);
    FixSetChecksum(f, e.Hiber);
    const auto map = ReadExFatBytes(f.Bytes());
    EXPECT_FALSE(map->Discardables[1].Active);
    EXPECT_EQ(map->Discardables[1].Extents, plain->Discardables[1].Extents);
  }
  {  // a root directory that links to itself
    TFixtureImage f = base;
    const uint64_t root = f.GetLe32(ExFatRootClusterOffset);
    f.PutLe32(static_cast<uint64_t>(fat) + 4 * root, root);
    EXPECT_EQ(Raised<EParseError>([&] { ReadExFatBytes(f.Bytes()); }).Message(),
              "exFAT root directory: chain runs past 4096 clusters");
  }
  {  // a chained page file whose first cluster links to itself, with a size of 2^40 bytes
    TFixtureImage f = base;
    const int64_t first = static_cast<int64_t>(f.GetLe32(static_cast<uint64_t>(e.Page + 32 + 20)));
    // Drops the flag for contiguous storage, so the reader has to follow the FAT and meets the
    // loop set up below.
    f.PutU8(static_cast<uint64_t>(e.Page + 32 + 1), ExFatStreamAllocationPossible);
    // 2^40 bytes in 4096-byte clusters are 2^28 = 268435456 clusters, the number in the expected
    // message.
    f.PutLe64(static_cast<uint64_t>(e.Page + 32 + 8), int64_t{1} << 40).PutLe64(static_cast<uint64_t>(e.Page + 32 + 24), int64_t{1} << 40);
    f.PutLe32(static_cast<uint64_t>(fat + 4 * first), static_cast<uint64_t>(first));
    FixSetChecksum(f, e.Page);
    const auto error = Raised<EParseError>([&] { ReadExFatBytes(f.Bytes()); });
    EXPECT_EQ(error.Message(), "pagefile.sys: chain runs past 268435456 clusters");
  }
}

}  // namespace
}  // namespace pelmor
