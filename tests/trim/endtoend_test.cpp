// End to end on real images: ext4 and NTFS made by their own tools in a GPT-partitioned
// disk whose free space holds pseudo-random bytes, in raw, VHDX, qcow2, VHD and VDI,
// trimmed into each of those formats. The outputs are judged by qemu-img and by the file systems' own
// checkers and readers, on the output converted back to raw.
#include <gtest/gtest.h>

#include <map>

#include "engine/containers/open.h"
#include "engine/containers/registry.h"
#include "engine/core/errors.h"
#include "engine/trim/analyse.h"
#include "engine/trim/trim.h"
#include "tests/support/gptdisk.h"
#include "tests/support/randombytes.h"
#include "tests/support/testtools.h"
#include "tests/support/sizes.h"

namespace pelmor {
namespace {

using test::RunCommand;
using test::RunOrFail;
using test::ShellQuote;

constexpr int64_t DiskSize = 40 * MiB;
constexpr int64_t PartStart = MiB;        // sector 2048
constexpr int64_t PartSize = 32 * MiB;

enum class TFs { Ext4, Ntfs };
const char* FsName(TFs fs) { return fs == TFs::Ext4 ? "ext4" : "ntfs"; }

struct TFormatCase {
  const char* name;     // qemu-img's name
  const char* ext;      // file extension
  TContainerFormat format;
  const char* options;  // qemu-img convert options making a source of this format
  bool checkable;       // qemu-img check judges this format
};
// force_size keeps qemu from rounding a VHD's size to a CHS geometry.
const TFormatCase Formats[] = {{"raw", "img", TContainerFormat::cfRaw, "", true},
                               {"vhdx", "vhdx", TContainerFormat::cfVhdx, "", true},
                               {"qcow2", "qcow2", TContainerFormat::cfQcow2, "", true},
                               {"vpc", "vhd", TContainerFormat::cfVhd,
                                "-o subformat=dynamic,force_size=on ", false},
                               {"vdi", "vdi", TContainerFormat::cfVdi, "", true}};

using test::RandomBytes;

// The files placed in every file system, by name.
const std::map<std::string, std::vector<uint8_t>>& PlacedFiles() {
  static const std::map<std::string, std::vector<uint8_t>> files = [] {
    std::map<std::string, std::vector<uint8_t>> f;
    f["big.bin"] = RandomBytes(3 * MiB + 123, 1);
    f["mid.bin"] = RandomBytes(300 * 1024, 2);
    const std::string text = "Tallowbrook test file\n";
    f["small.txt"] = std::vector<uint8_t>(text.begin(), text.end());
    return f;
  }();
  return files;
}

// Builds each fixture on first use (each test runs in a process of its own): per file
// system a raw disk, and its VHDX or qcow2 copy when asked for.
class TFixtures {
 public:
  static TFixtures& Get() {
    static TFixtures fixtures;
    return fixtures;
  }
  std::string Source(TFs fs, const TFormatCase& format) {
    const std::string raw = Path(fs, Formats[0]);
    if (!test::FileExists(raw)) BuildDisk(fs, raw);
    const std::string path = Path(fs, format);
    if (!test::FileExists(path))
      Run("qemu-img convert -f raw -O " + std::string(format.name) + " " + format.options +
          ShellQuote(raw) + " " + ShellQuote(path));
    return path;
  }
  std::string Partition(TFs fs) const { return dir_ / (std::string(FsName(fs)) + ".part"); }
  const std::string& Error() const { return error_; }

 private:
  std::string Path(TFs fs, const TFormatCase& format) const {
    return dir_ / (std::string(FsName(fs)) + "." + format.ext);
  }
  void BuildDisk(TFs fs, const std::string& disk) {
    const std::string part = Partition(fs);
    // Garbage first, so free space is not zero.
    test::WriteFileBytes(part, RandomBytes(PartSize, fs == TFs::Ext4 ? 11 : 12));
    if (fs == TFs::Ext4) {
      const std::string files = dir_ / "files";
      Run("mkdir -p " + ShellQuote(files));
      for (const auto& [file, bytes] : PlacedFiles()) test::WriteFileBytes(files + "/" + file, bytes);
      Run("mkfs.ext4 -q -F -E nodiscard -b 4096 -L pelmor -d " + ShellQuote(files) + " " + ShellQuote(part));
    } else {
      Run("mkntfs -F -q -Q -s 512 -p 2048 -L pelmor " + ShellQuote(part));
      for (const auto& [file, bytes] : PlacedFiles()) {
        const std::string local = dir_ / ("ntfs-" + file);
        test::WriteFileBytes(local, bytes);
        Run("ntfscp " + ShellQuote(part) + " " + ShellQuote(local) + " /" + file);
      }
    }
    const std::string placed = test::PutPartitionInGptDisk(disk, DiskSize, part, PartSize);
    if (!placed.empty() && error_.empty()) error_ = placed;
  }
  void Run(const std::string& command) {
    const auto result = RunCommand(command);
    if (result.ExitCode != 0 && error_.empty()) error_ = command + ": " + result.Err;
  }

  test::TTempDir dir_;
  std::string error_;
};

bool HaveTools() {
  for (const auto& [tool, package] :
       std::vector<std::pair<std::string, std::string>>{{"qemu-img", "qemu-utils"},
                                                        {"mkfs.ext4", "e2fsprogs"},
                                                        {"debugfs", "e2fsprogs"},
                                                        {"mkntfs", "ntfs-3g"},
                                                        {"ntfscp", "ntfs-3g"},
                                                        {"ntfscat", "ntfs-3g"},
                                                        {"ntfsfix", "ntfs-3g"},
                                                        {"sfdisk", "fdisk"}})
    if (!test::HaveTool(tool, package)) return false;
  return true;
}

// The decimal number that follows the label in the text (spaces skipped), -1 when none.
int64_t NumberAfter(const std::string& text, const std::string& label) {
  auto at = text.find(label);
  if (at == std::string::npos) return -1;
  at += label.size();
  while (at < text.size() && text[at] == ' ') ++at;
  int64_t value = -1;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') value = (value < 0 ? 0 : value * 10) + (text[at++] - '0');
  return value;
}

int64_t VirtualSizeByQemu(const std::string& path, const char* format) {
  const std::string info =
      RunOrFail("qemu-img info --output=json -f " + std::string(format) + " " + ShellQuote(path));
  return NumberAfter(info, "\"virtual-size\":");
}

class TrimEndToEnd : public ::testing::TestWithParam<std::tuple<TFs, int, int>> {
 protected:
  static void SetUpTestSuite() {
    RegisterContainerClasses();
    RegisterVolumeReaders();
  }
};

TEST_P(TrimEndToEnd, OutputIsSmallerChecksCleanAndKeepsEveryFile) {
  if (!HaveTools()) GTEST_SKIP() << "needs qemu-utils, e2fsprogs, ntfs-3g and fdisk";
  const auto [fs, sourceIndex, outputIndex] = GetParam();
  const TFormatCase& sourceFormat = Formats[sourceIndex];
  const TFormatCase& outputFormat = Formats[outputIndex];
  TFixtures& fixtures = TFixtures::Get();
  const std::string source = fixtures.Source(fs, sourceFormat);
  const std::string rawSource = fixtures.Source(fs, Formats[0]);
  ASSERT_EQ(fixtures.Error(), "");

  test::TTempDir work;
  const std::string output = work / (std::string("out.") + outputFormat.ext);

  auto report = TrimToFile(source, output, DefaultTrimOptions(), "", nullptr);
  ASSERT_NE(report->Analysis, nullptr);
  ASSERT_EQ(report->Analysis->Volumes.size(), 1u);
  EXPECT_EQ(report->Analysis->Volumes[0].Kind, fs == TFs::Ext4 ? TFsKind::fkExt4 : TFsKind::fkNtfs)
      << report->Analysis->Volumes[0].Reason;
  EXPECT_EQ(report->Analysis->Partitioning, TPartitionScheme::psGpt);
  EXPECT_EQ(report->OutputFormat, outputFormat.format);
  EXPECT_TRUE(report->Verified);
  EXPECT_GT(report->BytesCompared, 0);
  EXPECT_EQ(report->Rebuild.OutputFiles, std::vector<std::string>{output});

  if (outputFormat.format != TContainerFormat::cfRaw && outputFormat.checkable) {
    const auto check = RunCommand("qemu-img check -f " + std::string(outputFormat.name) + " " + ShellQuote(output));
    EXPECT_EQ(check.ExitCode, 0) << check.Out << check.Err;
  }
  EXPECT_EQ(VirtualSizeByQemu(output, outputFormat.name), DiskSize);

  // The partition was full of garbage; only a few MiB of it are live.
  const int64_t sourceAllocated = static_cast<int64_t>(test::AllocatedSize(rawSource));
  const int64_t outputAllocated = static_cast<int64_t>(test::AllocatedSize(output));
  EXPECT_LT(outputAllocated, sourceAllocated / 2) << "source " << sourceAllocated << ", output " << outputAllocated;
  if (outputFormat.format == TContainerFormat::cfRaw) {
    EXPECT_EQ(report->Rebuild.OutputSizeOnDisk, outputAllocated);
  }

  // Back to raw, cut out the partition, and let the file system's own tools judge it.
  const std::string back = work / "back.raw";
  const std::string part = work / "back.part";
  RunOrFail("qemu-img convert -f " + std::string(outputFormat.name) + " -O raw " + ShellQuote(output) + " " + ShellQuote(back));
  RunOrFail("dd if=" + ShellQuote(back) + " of=" + ShellQuote(part) + " bs=1M skip=1 count=32 status=none");
  if (fs == TFs::Ext4) {
    const auto fsck = RunCommand("e2fsck -fn " + ShellQuote(part));
    EXPECT_EQ(fsck.ExitCode, 0) << fsck.Out << fsck.Err;
  } else {
    const auto fsck = RunCommand("ntfsfix -n " + ShellQuote(part));
    EXPECT_EQ(fsck.ExitCode, 0) << fsck.Out << fsck.Err;
  }
  for (const auto& [name, bytes] : PlacedFiles()) {
    const std::string dumped = work / ("dump-" + name);
    if (fs == TFs::Ext4)
      RunOrFail("debugfs -R " + ShellQuote("dump /" + name + " " + dumped) + " " + ShellQuote(part));
    else
      RunOrFail("ntfscat " + ShellQuote(part) + " /" + name + " > " + ShellQuote(dumped));
    EXPECT_TRUE(test::ReadFileBytes(dumped) == bytes) << name << " differs after the trim";
  }
}

std::string CaseName(const ::testing::TestParamInfo<std::tuple<TFs, int, int>>& info) {
  return std::string(FsName(std::get<0>(info.param))) + "_" + Formats[std::get<1>(info.param)].name +
         "_to_" + Formats[std::get<2>(info.param)].name;
}

INSTANTIATE_TEST_SUITE_P(AllFormats, TrimEndToEnd,
                         ::testing::Combine(::testing::Values(TFs::Ext4, TFs::Ntfs),
                                            ::testing::Values(0, 1, 2), ::testing::Values(0, 1, 2)),
                         CaseName);
// VHD and VDI: every source into them and them into every other format on ext4, and the
// NTFS disk into them from raw.
INSTANTIATE_TEST_SUITE_P(IntoVhdVdi, TrimEndToEnd,
                         ::testing::Combine(::testing::Values(TFs::Ext4), ::testing::Values(0, 1, 2, 3, 4),
                                            ::testing::Values(3, 4)),
                         CaseName);
INSTANTIATE_TEST_SUITE_P(FromVhdVdi, TrimEndToEnd,
                         ::testing::Combine(::testing::Values(TFs::Ext4), ::testing::Values(3, 4),
                                            ::testing::Values(0, 1, 2)),
                         CaseName);
INSTANTIATE_TEST_SUITE_P(NtfsIntoVhdVdi, TrimEndToEnd,
                         ::testing::Combine(::testing::Values(TFs::Ntfs), ::testing::Values(0),
                                            ::testing::Values(3, 4)),
                         CaseName);

// The analysis of the same disk in every container: the volume report agrees with the
// file system's own count of free blocks, and most of the partition is reclaimable.
class AnalysisEndToEnd : public ::testing::TestWithParam<int> {
 protected:
  static void SetUpTestSuite() {
    RegisterContainerClasses();
    RegisterVolumeReaders();
  }
};

TEST_P(AnalysisEndToEnd, Ext4FiguresMatchDumpe2fs) {
  if (!HaveTools()) GTEST_SKIP() << "needs qemu-utils, e2fsprogs, ntfs-3g and fdisk";
  TFixtures& fixtures = TFixtures::Get();
  const TFormatCase& format = Formats[GetParam()];
  const std::string source = fixtures.Source(TFs::Ext4, format);
  ASSERT_EQ(fixtures.Error(), "");
  const auto analysis = AnalyseImage(source);
  EXPECT_EQ(analysis->Format, format.format);
  EXPECT_EQ(analysis->VirtualSize, DiskSize);
  EXPECT_EQ(analysis->Partitioning, TPartitionScheme::psGpt);
  ASSERT_EQ(analysis->Volumes.size(), 1u);
  const TVolumeReport& volume = analysis->Volumes[0];
  EXPECT_EQ(volume.Kind, TFsKind::fkExt4);
  EXPECT_EQ(volume.Label, "pelmor");
  EXPECT_EQ(volume.Partition.Start, PartStart);
  EXPECT_EQ(volume.ClusterSize, 4096);
  EXPECT_EQ(volume.TotalBytes, PartSize);

  const std::string header =
      RunOrFail("dumpe2fs -h " + ShellQuote(fixtures.Partition(TFs::Ext4)) + " 2>/dev/null");
  const int64_t freeBlocks = NumberAfter(header, "Free blocks:");
  ASSERT_GE(freeBlocks, 0);
  EXPECT_EQ(volume.FreeBytes, freeBlocks * 4096);
  EXPECT_EQ(volume.UsedBytes + volume.FreeBytes, volume.TotalBytes);

  // Whole free MiBs of the partition are reclaimable; nothing outside it is.
  EXPECT_GT(analysis->ReclaimableNoDiscards(), volume.FreeBytes / 2);
  EXPECT_LE(analysis->ReclaimableNoDiscards(), volume.FreeBytes);
  EXPECT_TRUE(analysis->DiscardableKinds.Empty());
  for (int i = 1; i < 8; ++i) EXPECT_EQ(analysis->ReclaimableAt1Mb[static_cast<size_t>(i)], analysis->ReclaimableAt1Mb[0]);
  EXPECT_EQ(analysis->ReclaimableAtBlockSizeWithDiscards, analysis->ReclaimableAtBlockSize);
  if (format.format == TContainerFormat::cfRaw) {
    EXPECT_EQ(analysis->BlockSize, MiB);
    EXPECT_EQ(analysis->ReclaimableAtBlockSize, analysis->ReclaimableAt1Mb[0]);
  }
}

INSTANTIATE_TEST_SUITE_P(AllFormats, AnalysisEndToEnd, ::testing::Values(0, 1, 2, 3, 4),
                         [](const ::testing::TestParamInfo<int>& info) { return std::string(Formats[info.param].name); });

}  // namespace
}  // namespace pelmor
