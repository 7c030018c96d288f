// The console program on real images: ext4 disks made by mkfs.ext4 over random old data,
// analysed, trimmed into other formats, replaced in place, batch-trimmed from folders and
// recovered; outputs judged by qemu-img, e2fsck and debugfs, JSON reports parsed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/core/imagefile.h"
#include "engine/trim/analyse.h"
#include "tests/console/fixtures.h"
#include "tests/console/pelmorrun.h"
#include "tests/support/testtools.h"

namespace pelmor {
namespace {

using nlohmann::json;
using test::RunOrFail;
using test::RunPelmor;
using test::ShellQuote;
using test::TTempDir;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

class ConsoleEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMOR_REQUIRE_TOOL("mkfs.ext4", "e2fsprogs");
    PELMOR_REQUIRE_TOOL("qemu-img", "qemu-utils");
    PELMOR_REQUIRE_TOOL("debugfs", "e2fsprogs");
    disk = dir / "disk.img";
    files = test::MakeExtDisk(dir, disk, 24, 2048);
  }

  // The file system in a raw disk is sound and a.bin reads back as placed.
  void ExpectSoundExt(const std::string& rawDisk) {
    EXPECT_EQ(test::RunCommand("e2fsck -fn " + ShellQuote(rawDisk) + " 2>&1").ExitCode, 0);
    const auto dumped = test::RunCommand("debugfs -R 'cat /a.bin' " + ShellQuote(rawDisk) +
                                         " 2>/dev/null");
    const auto placed = test::ReadFileBytes(files + "/a.bin");
    EXPECT_TRUE(dumped.Out == std::string(placed.begin(), placed.end())) << rawDisk;
  }

  void ExpectSoundImage(const std::string& image) {
    const std::string raw = image + ".check.raw";
    RunOrFail("qemu-img convert -O raw " + ShellQuote(image) + " " + ShellQuote(raw));
    ExpectSoundExt(raw);
    unlink(raw.c_str());
  }

  TTempDir dir;
  std::string disk;
  std::string files;
};

TEST_F(ConsoleEndToEnd, AnalyseThenTrimIntoOtherFormats) {
  auto result = RunPelmor({"analyse", disk});
  EXPECT_EQ(result.ExitCode, 0);
  EXPECT_EQ(result.Err, "");
  EXPECT_EQ(result.Out.rfind("File:          " + disk + "\n", 0), 0u) << result.Out;
  EXPECT_TRUE(Contains(result.Out, "Container:     Raw, 1.0 MB blocks, 512-byte sectors\n"));
  EXPECT_TRUE(Contains(result.Out, "Partitioning:  none (bare volume)\n"));
  EXPECT_TRUE(Contains(result.Out, "     File system: ext4 \"\", "));
  EXPECT_TRUE(Contains(result.Out, "\nReclaimable at 1.0 MB blocks:   ")) << result.Out;

  // Into qcow2 by the output's extension, with a JSON file beside the text report.
  const std::string qcow2 = dir / "out.qcow2";
  const std::string report = dir / "report.json";
  result = RunPelmor({"trim", "--json", report, disk, qcow2});
  EXPECT_EQ(result.ExitCode, 0) << result.Err;
  EXPECT_EQ(result.Err, "");
  EXPECT_TRUE(Contains(result.Out, "\nOutput:        " + qcow2 + "\n")) << result.Out;
  EXPECT_TRUE(Contains(result.Out, "\nWritten as:    QCOW2, 64.0 KB blocks: ")) << result.Out;
  EXPECT_TRUE(Contains(result.Out, "\nSmaller by:    ")) << result.Out;
  EXPECT_TRUE(Contains(result.Out, "\nVerified:      ")) << result.Out;
  EXPECT_FALSE(Contains(result.Out, "Verified:      no")) << result.Out;
  EXPECT_EQ(test::RunCommand("qemu-img check " + ShellQuote(qcow2)).ExitCode, 0);
  ExpectSoundImage(qcow2);
  const auto reportBytes = test::ReadFileBytes(report);
  const json parsed = json::parse(std::string(reportBytes.begin(), reportBytes.end()));
  ASSERT_EQ(parsed["images"].size(), 1u);
  const json& image = parsed["images"][0];
  EXPECT_EQ(image["file"], disk);
  EXPECT_EQ(image["outcome"], "ok");
  EXPECT_EQ(image["analysis"]["format"], "raw");
  EXPECT_EQ(image["trim"]["status"], "saved");
  EXPECT_EQ(image["trim"]["output"], qcow2);
  EXPECT_EQ(image["trim"]["outputFormat"], "qcow2");
  EXPECT_GT(image["trim"]["saved"].get<int64_t>(), 0);
  EXPECT_FALSE(test::FileExists(report + ".tmp"));

  // The options reach the engine: VHDX asked for by name under a neutral extension, with
  // 2 MiB blocks and no read-back, given as a relative name from the image's folder.
  result = RunPelmor({"trim", "--format", "vhdx", "--block-size", "2M", "--no-verify",
                      "disk.img", "copy.out"},
                     dir.Path());
  EXPECT_EQ(result.ExitCode, 0) << result.Err;
  EXPECT_TRUE(Contains(result.Out, "\nOutput:        " + dir / "copy.out" + "\n")) << result.Out;
  EXPECT_TRUE(Contains(result.Out, "\nWritten as:    VHDX, 2.0 MB blocks: ")) << result.Out;
  EXPECT_TRUE(Contains(result.Out, "\nVerified:      no (--no-verify)\n")) << result.Out;
  EXPECT_TRUE(Contains(RunOrFail("qemu-img info " + ShellQuote(dir / "copy.out")),
                       "file format: vhdx"));
  ExpectSoundImage(dir / "copy.out");

  // An existing output is refused and left alone.
  const auto before = test::ReadFileBytes(qcow2);
  result = RunPelmor({"trim", disk, qcow2});
  EXPECT_EQ(result.ExitCode, 2) << result.Err;
  EXPECT_EQ(result.Out, "");
  EXPECT_EQ(result.Err, "Error: " + qcow2 + " already exists\n");
  EXPECT_EQ(test::ReadFileBytes(qcow2), before);
}

TEST_F(ConsoleEndToEnd, ReplaceInPlaceWithJsonOnStandardOutput) {
  const std::string second = dir / "second.img";
  RunOrFail("cp --sparse=never " + ShellQuote(disk) + " " + ShellQuote(second));
  const uint64_t allocatedBefore = test::AllocatedSize(disk);
  const auto result = RunPelmor({"trim", "--replace", "--progress", "--json", "-", disk});
  EXPECT_EQ(result.ExitCode, 0) << result.Err;
  // Standard output carries the JSON only; the progress line and nothing else goes to
  // standard error.
  const json parsed = json::parse(result.Out);
  const json& image = parsed["images"][0];
  EXPECT_EQ(image["trim"]["status"], "saved");
  EXPECT_EQ(image["trim"]["output"], disk);
  EXPECT_EQ(image["status"], "ready");
  EXPECT_EQ(image["leftover"], "none");
  EXPECT_FALSE(Contains(result.Err, "Error")) << result.Err;
  EXPECT_FALSE(Contains(result.Err, "Stopped")) << result.Err;
  EXPECT_LT(test::AllocatedSize(disk), allocatedBefore);
  EXPECT_FALSE(test::FileExists(disk + ".pelmor-tmp"));
  EXPECT_FALSE(test::FileExists(disk + ".pelmor-old"));
  ExpectSoundExt(disk);

  // Once trimmed there is nothing left to free. The decision rests on the allocated size
  // the host file system reports, and a rewritten copy can come out a block or two apart
  // (extent-tree blocks, delayed allocation under load), so a tiny saving is let through.
  auto again = RunPelmor({"trim", "--replace", "--json", "-", disk});
  if (again.ExitCode == 0) {
    const int64_t saved = json::parse(again.Out)["images"][0]["trim"]["saved"];
    EXPECT_LE(saved, 64 * 1024) << again.Out;
    ExpectSoundExt(disk);
  } else {
    EXPECT_EQ(again.ExitCode, 1) << again.Err;
    EXPECT_EQ(json::parse(again.Out)["images"][0]["trim"]["reasonKind"], "nothingToFree")
        << again.Out;
    again = RunPelmor({"trim", "--replace", disk});
    EXPECT_EQ(again.ExitCode, 1) << again.Err;
    EXPECT_EQ(again.Out, "");
    EXPECT_EQ(again.Err.rfind("Declined: Nothing to free", 0), 0u) << again.Err;
  }

  // The text form names the image as the output and says what it freed.
  again = RunPelmor({"trim", "--replace", second});
  EXPECT_EQ(again.ExitCode, 0) << again.Err;
  EXPECT_EQ(again.Err, "");
  EXPECT_TRUE(Contains(again.Out, "\nOutput:        " + second + "\n")) << again.Out;
  EXPECT_TRUE(Contains(again.Out, "\nFreed:         ")) << again.Out;
  ExpectSoundExt(second);
}

TEST_F(ConsoleEndToEnd, DeclinedImage) {
  const std::string snap = dir / "snap.qcow2";
  RunOrFail("qemu-img convert -O qcow2 " + ShellQuote(disk) + " " + ShellQuote(snap) +
            " && qemu-img snapshot -c before " + ShellQuote(snap));
  auto result = RunPelmor({"analyse", snap});
  EXPECT_EQ(result.ExitCode, 1);
  EXPECT_EQ(result.Out, "");
  EXPECT_EQ(result.Err.rfind("Declined: The image holds 1 internal snapshots", 0), 0u)
      << result.Err;
  result = RunPelmor({"analyse", "--json", "-", snap});
  EXPECT_EQ(result.ExitCode, 1);
  const json image = json::parse(result.Out)["images"][0];
  EXPECT_EQ(image["outcome"], "declined");
  EXPECT_EQ(image["reasonKind"], "snapshot");
  // trim of a declined image runs no trim.
  result = RunPelmor({"trim", snap, dir / "never.vhdx"});
  EXPECT_EQ(result.ExitCode, 1);
  EXPECT_EQ(result.Out, "");
  EXPECT_EQ(result.Err.rfind("Declined: ", 0), 0u);
  EXPECT_FALSE(test::FileExists(dir / "never.vhdx"));
}

TEST_F(ConsoleEndToEnd, BatchListsCopiesAndReplacesAFolder) {
  const std::string folder = dir / "images";
  RunOrFail("mkdir -p " + ShellQuote(folder + "/sub") + " && mv " + ShellQuote(disk) + " " +
            ShellQuote(folder + "/disk.img") + " && qemu-img convert -O vhdx " +
            ShellQuote(folder + "/disk.img") + " " + ShellQuote(folder + "/sub/other.vhdx") +
            " && echo text > " + ShellQuote(folder + "/notes.txt"));
  const std::string first = folder + "/disk.img";
  const std::string second = folder + "/sub/other.vhdx";

  // Listing.
  auto result = RunPelmor({"batch", folder});
  EXPECT_EQ(result.ExitCode, 0) << result.Err;
  EXPECT_EQ(result.Err, "");
  auto lines = Lines(result.Out);
  ASSERT_EQ(lines.size(), 4u) << result.Out;
  for (const auto& path : {first, second}) {
    bool found = false;
    for (size_t i = 0; i < 2; ++i)
      found = found || (lines[i].rfind(path + ": ", 0) == 0 &&
                        Contains(lines[i], ", a trim would free "));
    EXPECT_TRUE(found) << path << "\n" << result.Out;
  }
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3].rfind("2 images, ", 0), 0u) << lines[3];
  EXPECT_TRUE(Contains(lines[3], ", a trim would free ")) << lines[3];

  // Listing with the JSON on standard output: the result lines move to standard error.
  result = RunPelmor({"batch", "--json", "-", folder});
  EXPECT_EQ(result.ExitCode, 0);
  EXPECT_EQ(json::parse(result.Out)["images"].size(), 2u);
  EXPECT_TRUE(Contains(result.Err, first + ": ")) << result.Err;

  // Copies into another folder (created with its parents).
  const std::string out = dir / "copies/new";
  result = RunPelmor({"batch", "--output-dir", out, "--progress", folder});
  EXPECT_EQ(result.ExitCode, 0) << result.Out << result.Err;
  lines = Lines(result.Out);
  ASSERT_EQ(lines.size(), 4u) << result.Out;
  EXPECT_TRUE(Contains(result.Out, first + ": copy smaller by ")) << result.Out;
  EXPECT_TRUE(Contains(result.Out, " at " + out + "/disk.img\n")) << result.Out;
  EXPECT_TRUE(Contains(result.Out, " at " + out + "/other.vhdx\n")) << result.Out;
  EXPECT_EQ(lines[3].rfind("2 images, ", 0), 0u);
  EXPECT_TRUE(Contains(lines[3], " before, the copies ")) << lines[3];
  ExpectSoundImage(out + "/disk.img");
  ExpectSoundImage(out + "/other.vhdx");
  EXPECT_EQ(test::RunCommand("qemu-img check " + ShellQuote(out + "/other.vhdx")).ExitCode, 0);

  // In place.
  const uint64_t before = test::AllocatedSize(first);
  result = RunPelmor({"batch", "--replace", "--json", dir / "batch.json", folder});
  EXPECT_EQ(result.ExitCode, 0) << result.Out << result.Err;
  EXPECT_TRUE(Contains(result.Out, first + ": freed ")) << result.Out;
  EXPECT_TRUE(Contains(result.Out, second + ": freed ")) << result.Out;
  lines = Lines(result.Out);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(Contains(lines.back(), " before, ") && Contains(lines.back(), " freed"))
      << lines.back();
  EXPECT_LT(test::AllocatedSize(first), before);
  ExpectSoundExt(first);
  ExpectSoundImage(second);
  const auto report = test::ReadFileBytes(dir / "batch.json");
  const json parsed = json::parse(std::string(report.begin(), report.end()));
  ASSERT_EQ(parsed["images"].size(), 2u);
  for (const auto& image : parsed["images"]) EXPECT_EQ(image["trim"]["status"], "saved");
}

TEST_F(ConsoleEndToEnd, BatchDeclinesTheSecondImageOfTheSameName) {
  RunOrFail("mkdir -p " + ShellQuote(dir / "a") + " " + ShellQuote(dir / "b") + " && cp " +
            ShellQuote(disk) + " " + ShellQuote(dir / "a/disk.img") + " && mv " +
            ShellQuote(disk) + " " + ShellQuote(dir / "b/disk.img"));
  const std::string out = dir / "out";
  const auto result = RunPelmor({"batch", "--output-dir", out, dir / "a/disk.img", dir / "b/disk.img"});
  EXPECT_EQ(result.ExitCode, 1) << result.Err;
  const auto lines = Lines(result.Out);
  ASSERT_EQ(lines.size(), 4u) << result.Out;
  EXPECT_EQ(lines[0].rfind(dir / "a/disk.img: copy smaller by ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], dir / "b/disk.img: declined: Another image is saved as " + out +
                          "/disk.img; trim this one into a different folder");
}

TEST_F(ConsoleEndToEnd, BatchOverAFolderWithoutImages) {
  RunOrFail("mkdir -p " + ShellQuote(dir / "empty"));
  const auto result = RunPelmor({"batch", dir / "empty"});
  EXPECT_EQ(result.ExitCode, 0);
  EXPECT_EQ(result.Out, "\n0 images, 0 B, a trim would free 0 B\n");
  EXPECT_EQ(result.Err, "");
}

TEST_F(ConsoleEndToEnd, BatchRefusesAJsonTargetThatIsAnImageFoundInAFolder) {
  // The report name is no image name, but it is a hard link to an image the scan finds.
  RunOrFail("mkdir -p " + ShellQuote(dir / "found") + " && mv " + ShellQuote(disk) + " " +
            ShellQuote(dir / "found/disk.img") + " && ln " + ShellQuote(dir / "found/disk.img") +
            " " + ShellQuote(dir / "report"));
  const std::string digest = test::DataDigest(dir / "found/disk.img");
  for (const auto& mode : {std::string("--replace"), std::string("--progress")}) {
    SCOPED_TRACE(mode);
    const auto result = RunPelmor({"batch", mode, "--json", dir / "report", dir / "found"});
    EXPECT_EQ(result.ExitCode, 3) << result.Out;
    EXPECT_TRUE(Contains(result.Err, "The JSON report cannot be written to " + dir / "report" +
                                         ": it would overwrite the image " +
                                         dir / "found/disk.img\n"))
        << result.Err;
    EXPECT_EQ(test::DataDigest(dir / "found/disk.img"), digest);
    EXPECT_FALSE(test::FileExists(dir / "found/disk.img.pelmor-tmp"));
  }
}

TEST_F(ConsoleEndToEnd, RecoverPutsTheOriginalBack) {
  // The state a kill in the middle of the one-file swap leaves: the original aside as
  // .pelmor-old, the trimmed copy waiting as .pelmor-tmp, nothing under the image's name.
  const std::string digest = test::DataDigest(disk);
  auto result = RunPelmor({"trim", disk, dir / "trimmed.img"});
  ASSERT_EQ(result.ExitCode, 0) << result.Err;
  RunOrFail("mv " + ShellQuote(disk) + " " + ShellQuote(disk + ".pelmor-old") + " && mv " +
            ShellQuote(dir / "trimmed.img") + " " + ShellQuote(disk + ".pelmor-tmp"));
  // The run's record, which names its work copy: without it the copy would be kept as
  // possibly someone's own.
  struct stat st {};
  ASSERT_EQ(::stat((disk + ".pelmor-tmp").c_str(), &st), 0);
  const std::string record = "pelmor run record 1\ncopy " + std::to_string(st.st_dev) + " " +
                             std::to_string(st.st_ino) + "\nend\n";
  test::WriteFileBytes(disk + ".pelmor-run", std::vector<uint8_t>(record.begin(), record.end()));
  result = RunPelmor({"recover", "disk.img"}, dir.Path());
  EXPECT_EQ(result.ExitCode, 0) << result.Err;
  EXPECT_EQ(result.Out, "The original is back in place as " + disk + ".\n");
  EXPECT_EQ(result.Err, "");
  EXPECT_EQ(test::DataDigest(disk), digest);
  EXPECT_FALSE(test::FileExists(disk + ".pelmor-old"));
  EXPECT_FALSE(test::FileExists(disk + ".pelmor-tmp"));
  EXPECT_FALSE(test::FileExists(disk + ".pelmor-run"));

  result = RunPelmor({"recover", disk});
  EXPECT_EQ(result.ExitCode, 0);
  EXPECT_EQ(result.Out, "Nothing is left over beside " + disk + ".\n");
}

// A copy of a split disk syncs each piece it writes once and its folders a few times, not
// once per piece and move; each open of the source locks its descriptor alone, and the
// output's verification locks nothing. Counted in system calls under strace.
TEST(ConsoleSplitCopy, SyncsEachPieceOnceAndLocksNoPieceTwice) {
  PELMOR_REQUIRE_TOOL("qemu-img", "qemu-utils");
  PELMOR_REQUIRE_TOOL("strace", "strace");
  constexpr int Pieces = 16;
  TTempDir dir;
  RunOrFail("qemu-img create -q -f vmdk -o subformat=twoGbMaxExtentSparse " +
            ShellQuote(dir / "src.vmdk") + " " + std::to_string(2 * Pieces) + "G");
  RunOrFail("mkdir " + ShellQuote(dir / "out"));
  const std::string log = dir / "trace";
  // The leak checker cannot run under ptrace.
  const auto result = test::RunCommand(
      "ASAN_OPTIONS=detect_leaks=0 strace -f -qq -e trace=fsync,fdatasync,flock -o " +
      ShellQuote(log) + " " + ShellQuote(test::PelmorBinary()) + " trim " +
      ShellQuote(dir / "src.vmdk") + " " + ShellQuote(dir / "out/o.vmdk"));
  if (result.ExitCode != 0 && result.Err.find("Operation not permitted") != std::string::npos &&
      std::getenv("CI") == nullptr)
    GTEST_SKIP() << "strace cannot trace here: " << result.Err;
  ASSERT_EQ(result.ExitCode, 0) << result.Out << result.Err;
  const auto bytes = test::ReadFileBytes(log);
  const std::string text(bytes.begin(), bytes.end());
  auto count = [&](const std::string& call) {
    int n = 0;
    for (size_t at = text.find(call); at != std::string::npos; at = text.find(call, at + 1)) ++n;
    return n;
  };
  const int files = Pieces + 1;
  // Each written file once; the run record, the folders and the swap's marker about a
  // dozen times in all, however many pieces: before, four a piece.
  EXPECT_LE(count("fsync(") + count("fdatasync("), files + 14) << text;
  // The analysis and the trim each open the source once; before, the verification locked
  // every output piece as well.
  EXPECT_LE(count("flock("), 2 * files) << text;
  // And each open locks the descriptor only, whatever the number of pieces.
  EXPECT_LE(count("flock("), 4) << text;
}

// A raw copy's file is as large as its disk, however little of it is written: a 100 TiB
// disk onto a file system whose files end at 16 TiB (ext4) is declined for that limit
// before the space check and before any file is made; with room enough, the copy used to
// fail half-made ("Cannot set the size of ...: File too large").
TEST(ConsoleFileSizeLimit, ARawCopyLargerThanTheFileSystemTakesIsDeclinedFirst) {
  PELMOR_REQUIRE_TOOL("qemu-img", "qemu-utils");
  TTempDir dir;
  const std::string source = dir / "big.qcow2";
  const std::string output = dir / "big.img";
  const int64_t diskSize = int64_t{100} << 40;
  {
    // Whether the file system here limits a file below the disk: only then is there
    // anything to show.
    const std::string probe = dir / "probe";
    const int fd = ::open(probe.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const bool limited = ::ftruncate(fd, diskSize) != 0 && errno == EFBIG;
    ::close(fd);
    ::unlink(probe.c_str());
    if (!limited) GTEST_SKIP() << "files of 100 TiB fit on the file system of " << dir.Path();
  }
  RunOrFail("qemu-img create -q -f qcow2 " + ShellQuote(source) + " 100T");
  TVolumeSpace space;
  ASSERT_TRUE(DefaultVolumeSpace(output, space));
  ASSERT_GT(space.MaxFileSize, 0);
  ASSERT_LT(space.MaxFileSize, diskSize);

  const auto result = RunPelmor({"trim", source, output});
  EXPECT_EQ(result.ExitCode, 1) << result.Err;
  // A split VMDK of 100 TiB would need more pieces than it may have, and VHDX, VHD and VDI
  // cannot hold the disk: the advice names the format that fits.
  EXPECT_EQ(result.Err, "Declined: The copy may pass the " + FormatByteSize(space.MaxFileSize) +
                            " a file can reach on " + space.MountPoint +
                            "; save it elsewhere, or as a QCOW2 image\n");
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
    left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"big.qcow2"});

  // Following the advice works.
  const auto followed = RunPelmor({"trim", source, dir / "copy.qcow2"});
  EXPECT_EQ(followed.ExitCode, 0) << followed.Err;
  RunOrFail("qemu-img compare -q " + ShellQuote(source) + " " + ShellQuote(dir / "copy.qcow2"));
}

// An EBR that links back to an earlier EBR of the chain makes it loop; a link of 0 (where the
// first EBR lies) leaves the chain. The console says which, with the EBRs numbered from 1, and
// fails the analysis.
TEST(ConsoleDamagedTables, AnEbrLinkingBackOrWithZeroIsDamage) {
  PELMOR_REQUIRE_TOOL("sfdisk", "fdisk");
  struct TRow {
    const char* name;
    int from;  // the EBR whose link is patched (1: the first)
    int to;    // the EBR it then links to
    const char* said;
  };
  const TRow rows[] = {
      {"the first with 0", 1, 1, "EBR 1 links outside the extended partition"},
      {"the second with 0", 2, 1, "EBR 2 links outside the extended partition"},
      {"the second to itself", 2, 2,
       "EBR 2 links back to EBR 2: the extended partition chain loops"},
      {"the third to the second", 3, 2,
       "EBR 3 links back to EBR 2: the extended partition chain loops"},
  };
  constexpr int64_t extended = 22528;  // the extended partition's first sector
  constexpr int64_t linkField = 446 + 16 + 8;
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.name);
    TTempDir dir;
    const std::string image = dir / "l.img";
    RunOrFail("truncate -s 64M " + ShellQuote(image) +
              " && printf 'label: dos\\n,10MiB,83\\n,,5\\n,5MiB,83\\n,5MiB,82\\n,5MiB,83\\n' | "
              "sfdisk -q " + ShellQuote(image));
    // Each EBR's link is relative to the extended partition; the first EBR is at 0.
    std::vector<int64_t> relative = {0};
    for (int i = 0; i < 2; ++i) {
      const auto bytes =
          test::ReadFileRange(image, (extended + relative.back()) * 512 + linkField, 4);
      relative.push_back(bytes[0] | bytes[1] << 8 | bytes[2] << 16 | int64_t{bytes[3]} << 24);
      ASSERT_GT(relative.back(), relative[relative.size() - 2]);
    }
    // The whole link entry: the last EBR has none. Type 5, the start, one sector.
    const int64_t to = relative[static_cast<size_t>(row.to - 1)];
    test::PatchFileBytes(image,
                         (extended + relative[static_cast<size_t>(row.from - 1)]) * 512 + 446 + 16,
                         {0, 0, 0, 0, 0x05, 0, 0, 0, static_cast<uint8_t>(to),
                          static_cast<uint8_t>(to >> 8), static_cast<uint8_t>(to >> 16),
                          static_cast<uint8_t>(to >> 24), 1, 0, 0, 0});
    const auto result = RunPelmor({"analyse", image});
    EXPECT_EQ(result.ExitCode, 2);
    EXPECT_EQ(result.Err, "Error: " + std::string(row.said) + "\n");
  }
}

}  // namespace
}  // namespace pelmor
