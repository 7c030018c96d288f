// File-size limits, set for real: the process's own (prlimit, ulimit -f in a child shell)
// and a file system's (ext4 with 1 KiB blocks and no extents on a loop device). The limit is
// the largest size that still fits: a file of exactly that size is written; a limit of 0 is
// a limit; and the size the advice names to raise the limit to is enough when set.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/containers/open.h"
#include "engine/containers/registry.h"
#include "engine/core/paths.h"
#include "engine/filesystems/volume.h"
#include "engine/trim/analyse.h"
#include "engine/trim/plan.h"
#include "tests/console/fixtures.h"
#include "tests/console/pelmorrun.h"
#include "tests/support/testtools.h"

namespace pelmor {
namespace {

using test::RunCommand;
using test::RunOrFail;
using test::ShellQuote;
using test::TTempDir;

constexpr int64_t MiB = 1048576;

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Runs the program in a shell that first sets a limit ("ulimit -f 524288;" or
// "prlimit --fsize=N"); both streams come back through the pipe, as a file standing for
// standard error could not take a line under a small limit.
test::TCommandResult RunLimited(const std::string& limit, const std::vector<std::string>& args) {
  std::string command = limit.rfind("prlimit", 0) == 0 ? limit + " " : limit + " exec ";
  command += ShellQuote(test::PelmorBinary());
  for (const auto& arg : args) command += " " + ShellQuote(arg);
  return RunCommand("bash -c " + ShellQuote(command + " 2>&1"));
}

std::string Prlimit(int64_t bytes) { return "prlimit --fsize=" + std::to_string(bytes); }
// ulimit -f counts KiB: a user sets the advised size rounded down to whole KiB.
std::string Ulimit(int64_t bytes) { return "ulimit -f " + std::to_string(bytes / 1024) + ";"; }

// The largest file a trim of the image writes in place, as the trim measures it against a
// limit: the image's own writer at its default block size.
int64_t LargestTrimmedFile(const std::string& image) {
  RegisterContainerClasses();
  RegisterVolumeReaders();
  std::unique_ptr<TContainer> container = OpenImage(image, TContainerFormat::cfAuto);
  TVolumeMapArray maps;
  (void)AnalyseContainer(*container, maps);
  const TContainerWriterClass& writer = WriterClassFor(container->Format(), container->Layout());
  int64_t largest = 0;
  {
    TTrimPlan plan(*container, maps, NoDiscards, writer.DefaultBlockSize());
    largest = writer.LargestFileSize(plan.OutputShape(), container->Info());
  }
  FreeVolumeMaps(maps);
  return largest;
}

// A sparse raw disk with a MiB of random bytes inside.
void MakeSparseDisk(const std::string& path, int64_t size) {
  test::MakeSparseFile(path, static_cast<uint64_t>(size));
  std::vector<uint8_t> bytes(MiB);
  std::mt19937_64 random(11);
  for (auto& b : bytes) b = static_cast<uint8_t>(random() | 1);
  test::PatchFileBytes(path, static_cast<uint64_t>(size / 3 / MiB * MiB), bytes);
}

void ExpectSameDisk(const std::string& source, const std::string& copy, int64_t size) {
  RunOrFail("qemu-img compare -q -f raw -F raw " + ShellQuote(source) + " " + ShellQuote(copy));
  const std::string info = RunOrFail("qemu-img info --output=json -f raw " + ShellQuote(copy));
  EXPECT_TRUE(Has(info, "\"virtual-size\": " + std::to_string(size))) << info;
}

TEST(ConsoleFileSizeLimits, ARawCopyOfExactlyTheLimitIsWritten) {
  PELMOR_REQUIRE_TOOL("qemu-img", "qemu-utils");
  PELMOR_REQUIRE_TOOL("prlimit", "util-linux");
  TTempDir dir;
  const std::string source = dir / "base.raw";
  const int64_t size = 512 * MiB;
  MakeSparseDisk(source, size);
  RunOrFail("mkdir " + ShellQuote(dir / "out"));
  const std::string output = dir / "out/c.raw";

  // Exactly the disk's size, in bytes and in ulimit -f's KiB.
  for (const std::string& limit : {Prlimit(size), Ulimit(size)}) {
    SCOPED_TRACE(limit);
    const auto result = RunLimited(limit, {"trim", source, output});
    EXPECT_EQ(result.ExitCode, 0) << result.Out;
    ExpectSameDisk(source, output, size);
    ::unlink(output.c_str());
  }

  // One byte less is declined before anything is made, and the size to raise the limit to
  // is the disk's; set as advised, the copy is made.
  const auto declined = RunLimited(Prlimit(size - 1), {"trim", source, output});
  EXPECT_EQ(declined.ExitCode, 1) << declined.Out;
  EXPECT_EQ(declined.Out.rfind("Declined: The copy may pass the " + FormatByteSize(size - 1) +
                                   " a file can reach under this process's file-size limit "
                                   "(ulimit -f); raise the limit to at least 512.0 MB, or ",
                               0),
            0u)
      << declined.Out;
  EXPECT_TRUE(test::FolderEntries(dir / "out").empty());
  const int64_t advised = test::AdvisedLimit(declined.Out);
  ASSERT_EQ(advised, size);
  const auto followed = RunLimited(Ulimit(advised), {"trim", source, output});
  EXPECT_EQ(followed.ExitCode, 0) << followed.Out;
  ExpectSameDisk(source, output, size);
}

// Formats whose file is shorter than the disk, replaced in place: the limit at exactly the
// trimmed disk's largest file is enough, one byte less declines with the size that is.
TEST(ConsoleFileSizeLimits, InPlaceTheLargestFileAtExactlyTheLimitFits) {
  PELMOR_REQUIRE_TOOL("qemu-img", "qemu-utils");
  PELMOR_REQUIRE_TOOL("mkfs.ext4", "e2fsprogs");
  PELMOR_REQUIRE_TOOL("prlimit", "util-linux");
  TTempDir dir;
  const std::string raw = dir / "base.raw";
  // Random bytes in the free space: a trim frees them.
  test::MakeExtDisk(dir, raw, 48, 4096);
  for (const char* format : {"qcow2", "vdi"}) {
    SCOPED_TRACE(format);
    const std::string image = dir / (std::string("d.") + format);
    const std::string second = dir / (std::string("e.") + format);
    RunOrFail("qemu-img convert -O " + std::string(format) + " " + ShellQuote(raw) + " " +
              ShellQuote(image));
    RunOrFail("cp " + ShellQuote(image) + " " + ShellQuote(second));
    const int64_t largest = LargestTrimmedFile(image);
    const std::string digest = test::DataDigest(image);

    const auto declined = RunLimited(Prlimit(largest - 1), {"trim", "--replace", image});
    EXPECT_EQ(declined.ExitCode, 1) << declined.Out;
    EXPECT_EQ(declined.Out, "Declined: The trimmed disk may pass the " +
                                FormatByteSize(largest - 1) +
                                " a file can reach under this process's file-size limit "
                                "(ulimit -f); raise the limit to at least " +
                                FormatByteSizeAtLeast(largest) + "\n");
    EXPECT_EQ(test::DataDigest(image), digest);
    for (const char* suffix : {".pelmor-run", ".pelmor-tmp", ".pelmor-old", ".pelmor-swap"})
      EXPECT_FALSE(test::FileExists(image + suffix)) << suffix;

    const auto exact = RunLimited(Prlimit(largest), {"trim", "--replace", image});
    EXPECT_EQ(exact.ExitCode, 0) << exact.Out;
    EXPECT_LE(static_cast<int64_t>(test::FileSize(image)), largest);
    RunOrFail("qemu-img check -q -f " + std::string(format) + " " + ShellQuote(image));

    const int64_t advised = test::AdvisedLimit(declined.Out);
    ASSERT_GE(advised, largest);
    const auto followed = RunLimited(Ulimit(advised), {"trim", "--replace", second});
    EXPECT_EQ(followed.ExitCode, 0) << followed.Out;
    RunOrFail("qemu-img check -q -f " + std::string(format) + " " + ShellQuote(second));
  }
}

// ulimit -f 0 lets no file grow at all: every run is declined up front, naming the process's
// limit, with nothing made; the size it names is enough.
TEST(ConsoleFileSizeLimits, ALimitOfZeroDeclinesEveryRunBeforeAnythingIsMade) {
  PELMOR_REQUIRE_TOOL("qemu-img", "qemu-utils");
  PELMOR_REQUIRE_TOOL("mkfs.ext4", "e2fsprogs");
  TTempDir dir;
  const std::string raw = dir / "base.raw";
  test::MakeExtDisk(dir, raw, 48, 4096);
  RunOrFail("mkdir " + ShellQuote(dir / "src") + " " + ShellQuote(dir / "out"));
  const std::string image = dir / "src/d.qcow2";
  RunOrFail("qemu-img convert -O qcow2 " + ShellQuote(raw) + " " + ShellQuote(image));
  const std::string digest = test::DataDigest(image);

  struct TRow {
    const char* name;
    std::vector<std::string> args;
    std::string declined;  // what the decline begins with
  };
  const std::string limitText = " a file can reach under this process's file-size limit "
                                "(ulimit -f); raise the limit to at least ";
  const std::vector<TRow> rows = {
      {"copy", {"trim", image, dir / "out/t.qcow2"}, "Declined: The copy may pass the 0 B"},
      {"in place", {"trim", "--replace", image}, "Declined: The trimmed disk may pass the 0 B"},
      {"batch copies", {"batch", "--output-dir", dir / "out", image},
       image + ": declined: The copy may pass the 0 B"},
      {"batch in place", {"batch", "--replace", image},
       image + ": declined: The trimmed disk may pass the 0 B"},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.name);
    const auto result = RunLimited("ulimit -f 0;", row.args);
    EXPECT_EQ(result.ExitCode, 1) << result.Out;
    EXPECT_TRUE(Has(result.Out, row.declined + limitText)) << result.Out;
    EXPECT_FALSE(Has(result.Out, "File too large")) << result.Out;
    EXPECT_EQ(test::FolderEntries(dir / "out"), std::vector<std::string>{});
    EXPECT_EQ(test::FolderEntries(dir / "src"), std::vector<std::string>{"d.qcow2"});
    EXPECT_EQ(test::DataDigest(image), digest);
  }

  // The size named, set in ulimit -f's KiB, is enough: for the copy, then in place.
  const auto copy = RunLimited("ulimit -f 0;", rows[0].args);
  const int64_t advisedCopy = test::AdvisedLimit(copy.Out);
  ASSERT_GT(advisedCopy, 0) << copy.Out;
  const auto copied = RunLimited(Ulimit(advisedCopy), rows[0].args);
  EXPECT_EQ(copied.ExitCode, 0) << copied.Out;
  RunOrFail("qemu-img check -q -f qcow2 " + ShellQuote(dir / "out/t.qcow2"));

  const auto inPlace = RunLimited("ulimit -f 0;", rows[1].args);
  const int64_t advisedInPlace = test::AdvisedLimit(inPlace.Out);
  ASSERT_GT(advisedInPlace, 0) << inPlace.Out;
  const auto replaced = RunLimited(Ulimit(advisedInPlace), rows[1].args);
  EXPECT_EQ(replaced.ExitCode, 0) << replaced.Out;
  RunOrFail("qemu-img check -q -f qcow2 " + ShellQuote(image));
}

// A batch writes every image in one form and has no --format: under a limit its advice is
// what the user can do, raising the limit or the trim command for that image, and each works
// when followed as given.
TEST(ConsoleFileSizeLimits, BatchAdvisesOnlyWhatWorksWhenFollowed) {
  PELMOR_REQUIRE_TOOL("qemu-img", "qemu-utils");
  PELMOR_REQUIRE_TOOL("mkfs.ext4", "e2fsprogs");
  TTempDir dir;
  RunOrFail("mkdir " + ShellQuote(dir / "src") + " " + ShellQuote(dir / "out"));
  const std::string image = dir / "src/my disk.img";
  // Sparse: the raw copy is 48 MiB long, a container copy a few MiB.
  test::MakeExtDisk(dir, image, 48, 4096, true);
  const std::string digest = test::DataDigest(image);
  const std::string limit = Ulimit(8 * MiB);
  const auto declined = RunLimited(limit, {"batch", "--output-dir", dir / "out", image});
  EXPECT_EQ(declined.ExitCode, 1) << declined.Out;
  const std::string lead = "write this image alone with pelmor trim ";
  const size_t at = declined.Out.find(lead);
  ASSERT_NE(at, std::string::npos) << declined.Out;
  EXPECT_FALSE(Has(declined.Out, "save it as")) << declined.Out;
  EXPECT_FALSE(Has(declined.Out, " as a ")) << declined.Out;
  EXPECT_EQ(test::FolderEntries(dir / "out"), std::vector<std::string>{});
  EXPECT_EQ(test::DataDigest(image), digest);

  // The command as printed, run by a shell under the same limit.
  const std::string command = declined.Out.substr(at + lead.size(),
                                                  declined.Out.find('\n', at) - at - lead.size());
  const auto followed = RunCommand("bash -c " + ShellQuote(limit + " exec " +
                                                           ShellQuote(test::PelmorBinary()) +
                                                           " trim " + command + " 2>&1"));
  EXPECT_EQ(followed.ExitCode, 0) << command << "\n" << followed.Out;
  const auto written = test::FolderEntries(dir / "out");
  ASSERT_EQ(written.size(), 1u);
  RunOrFail("qemu-img check -q " + ShellQuote(dir / "out/" + written[0]));
  RunOrFail("qemu-img compare -q " + ShellQuote(image) + " " + ShellQuote(dir / "out/" + written[0]));

  // Raised to the size named, the batch itself writes the copy.
  const int64_t advised = test::AdvisedLimit(declined.Out);
  ASSERT_GT(advised, 0) << declined.Out;
  const auto batch = RunLimited(Ulimit(advised), {"batch", "--output-dir", dir / "out", image});
  EXPECT_EQ(batch.ExitCode, 0) << batch.Out;
  EXPECT_TRUE(test::FileExists(dir / "out/my disk.img"));
}

// Several images of one base name, one per container, batched into one folder under a
// limit: the batch saves some and declines the others, advising for each the trim command
// that writes it in a form that fits. Every such command, pasted after the batch exactly as
// printed and run under the same limit, writes its copy: no advice names a file the batch
// saved, nor one that another advice names.
TEST(ConsoleFileSizeLimits, BatchAdviceWorksWhenPastedAfterTheBatch) {
  PELMOR_REQUIRE_TOOL("qemu-img", "qemu-utils");
  PELMOR_REQUIRE_TOOL("mkfs.ext4", "e2fsprogs");
  PELMOR_REQUIRE_TOOL("prlimit", "util-linux");
  TTempDir dir;
  RunOrFail("mkdir " + ShellQuote(dir / "src") + " " + ShellQuote(dir / "bin"));
  // The command is run as printed, so "pelmor" is found on PATH.
  RunOrFail("ln -s " + ShellQuote(test::PelmorBinary()) + " " + ShellQuote(dir / "bin/pelmor"));
  const std::string raw = dir / "src/d.img";
  test::MakeExtDisk(dir, raw, 64, 4096, true);
  std::vector<std::string> images = {raw};
  for (const auto& [format, extension] : std::vector<std::pair<std::string, std::string>>{
           {"qcow2", "qcow2"}, {"vhdx", "vhdx"}, {"vpc", "vhd"}, {"vdi", "vdi"}, {"vmdk", "vmdk"}}) {
    images.push_back(dir / ("src/d." + extension));
    RunOrFail("qemu-img convert -O " + format + " " + ShellQuote(raw) + " " +
              ShellQuote(images.back()));
  }
  const std::string lead = "write this image alone with ";
  size_t clashes = 0;
  for (int64_t limitMiB : {12, 24}) {
    SCOPED_TRACE(std::to_string(limitMiB) + " MiB");
    const std::string out = dir / ("out" + std::to_string(limitMiB));
    std::vector<std::string> args = {"batch", "--output-dir", out};
    args.insert(args.end(), images.begin(), images.end());
    const std::string limit = Prlimit(limitMiB * MiB);
    const auto batch = RunLimited(limit, args);
    EXPECT_EQ(batch.ExitCode, 1) << batch.Out;
    const std::vector<std::string> saved = test::FolderEntries(out);
    ASSERT_FALSE(saved.empty()) << batch.Out;

    std::vector<std::string> commands;
    std::vector<std::string> outputs;
    for (size_t at = batch.Out.find(lead); at != std::string::npos;
         at = batch.Out.find(lead, at + 1)) {
      const size_t start = at + lead.size();
      commands.push_back(batch.Out.substr(start, batch.Out.find('\n', start) - start));
      // The paths here need no quoting: the output is the last word.
      outputs.push_back(commands.back().substr(commands.back().rfind(' ') + 1));
    }
    // Declined images of one base name: their advice is where names could meet.
    ASSERT_GE(commands.size(), 2u) << batch.Out;
    for (size_t i = 0; i < outputs.size(); ++i) {
      SCOPED_TRACE(commands[i]);
      const std::string name = LastComponent(outputs[i]);
      EXPECT_EQ(FolderOf(outputs[i]), out);
      EXPECT_TRUE(std::find(saved.begin(), saved.end(), name) == saved.end());
      for (size_t j = 0; j < i; ++j) EXPECT_NE(outputs[i], outputs[j]);
      // The name the extension alone gives was taken by the batch.
      const std::string extension = name.substr(name.rfind('.'));
      if (std::find(saved.begin(), saved.end(), "d" + extension) != saved.end()) ++clashes;
    }
    for (size_t i = 0; i < commands.size(); ++i) {
      SCOPED_TRACE(commands[i]);
      const auto followed = RunCommand(
          "bash -c " + ShellQuote("PATH=" + ShellQuote(dir / "bin") + ":\"$PATH\" " + limit +
                                  " " + commands[i] + " 2>&1"));
      EXPECT_EQ(followed.ExitCode, 0) << followed.Out;
      RunOrFail("qemu-img check -q " + ShellQuote(outputs[i]));
      RunOrFail("qemu-img compare -q " + ShellQuote(raw) + " " + ShellQuote(outputs[i]));
      EXPECT_LE(static_cast<int64_t>(test::FileSize(outputs[i])), limitMiB * MiB);
    }
  }
  EXPECT_GT(clashes, 0u) << "no advice met a name the batch had saved";
}

// The data blocks of a raw file, at the copy's block size, that hold only zeros: the file
// stores them (they are no holes), a copy leaves them out or marks them as zero blocks.
int64_t StoredZeroBlocks(const std::string& path, int64_t blockSize) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const off_t size = ::lseek(fd, 0, SEEK_END);
  std::vector<uint8_t> block(static_cast<size_t>(blockSize));
  int64_t count = 0;
  for (off_t at = 0; at < size;) {
    const off_t data = ::lseek(fd, at, SEEK_DATA);
    if (data < 0) break;
    const off_t first = data / blockSize * blockSize;
    const ssize_t n = ::pread(fd, block.data(), block.size(), first);
    if (n <= 0) break;
    if (std::all_of(block.begin(), block.begin() + n, [](uint8_t b) { return b == 0; })) ++count;
    at = first + blockSize;
  }
  ::close(fd);
  return count;
}

// A VHDX, VDI or qcow2 copy is measured before anything is read. From a qcow2 made by
// qemu-img, which stores no cluster of zeros, the measure is the copy's length: a limit of
// exactly that fits, one byte less is declined, and the size advised is the length (shown
// to a tenth of a MB). A raw disk with zeros written out stores blocks that hold only zeros:
// a copy of exactly the limit may then be declined, and the size advised passes its length
// by at most those blocks' size (for a qcow2 also a table cluster each, and the reference
// counts); set as advised, it fits. The disk is 4 GiB, so a qcow2's data spreads over several
// of the L2 tables that map 512 MiB each.
TEST(ConsoleFileSizeLimits, ACopyOfExactlyTheLimitFitsUnlessItsSourceStoresZeros) {
  PELMOR_REQUIRE_TOOL("qemu-img", "qemu-utils");
  PELMOR_REQUIRE_TOOL("mkfs.ext4", "e2fsprogs");
  PELMOR_REQUIRE_TOOL("debugfs", "e2fsprogs");
  PELMOR_REQUIRE_TOOL("prlimit", "util-linux");
  TTempDir dir;
  RunOrFail("mkdir " + ShellQuote(dir / "out"));
  const std::string made = dir / "made.img";
  test::MakeExtDisk(dir, made, 4096, 4096, true);
  // Written once more by qemu-img: only data, no extents mkfs left to be zeroed later.
  const std::string raw = dir / "d.img";
  RunOrFail("qemu-img convert -O raw " + ShellQuote(made) + " " + ShellQuote(raw));
  // 8 MiB of zeros written out over the journal, after its superblock: blocks the file
  // stores that hold only zeros, in the file system's allocated (so copied) space.
  std::istringstream journal(
      RunOrFail("debugfs -R 'blocks <8>' " + ShellQuote(raw) + " 2>/dev/null"));
  std::vector<int64_t> blocks;
  for (int64_t block = 0; journal >> block;) blocks.push_back(block);
  ASSERT_GT(blocks.size(), 2049u);
  const int64_t first = blocks[0];
  for (size_t i = 1; i <= 2048; ++i) ASSERT_EQ(blocks[i], first + static_cast<int64_t>(i));
  RunOrFail("dd if=/dev/zero of=" + ShellQuote(raw) + " bs=4096 seek=" +
            std::to_string(first + 1) + " count=2048 conv=notrunc,fsync status=none");
  RunOrFail("e2fsck -fn " + ShellQuote(raw) + " 2>&1");
  const std::string qcow2 = dir / "d.qcow2";
  RunOrFail("qemu-img convert -O qcow2 " + ShellQuote(raw) + " " + ShellQuote(qcow2));

  struct TRow {
    const char* format;
    int64_t blockSize;  // the copy's
  };
  const std::vector<TRow> rows = {{"qcow2", 64 * 1024}, {"vhdx", MiB}, {"vdi", MiB}};
  // A size shown to a tenth of a MB, rounded up, passes the bytes by less than this.
  const int64_t shown = MiB / 10 + 1024;
  int declined = 0;
  for (const std::string& source : {qcow2, raw}) {
    for (const TRow& row : rows) {
      SCOPED_TRACE(LastComponent(source) + " as " + row.format);
      const std::string output = dir / (std::string("out/c.") + row.format);
      // The copy's length, written without a limit.
      const auto unlimited = test::RunPelmor({"trim", source, output});
      ASSERT_EQ(unlimited.ExitCode, 0) << unlimited.Err;
      const int64_t length = static_cast<int64_t>(test::FileSize(output));
      ::unlink(output.c_str());

      const auto exact = RunLimited(Prlimit(length), {"trim", source, output});
      int64_t advised = length;
      if (source == qcow2) {
        EXPECT_EQ(exact.ExitCode, 0) << exact.Out;
        ::unlink(output.c_str());
        const auto below = RunLimited(Prlimit(length - 1), {"trim", source, output});
        EXPECT_EQ(below.ExitCode, 1) << below.Out;
        advised = test::AdvisedLimit(below.Out);
        EXPECT_GE(advised, length) << below.Out;
        EXPECT_LT(advised, length + shown) << below.Out;
      } else if (exact.ExitCode != 0) {
        EXPECT_EQ(exact.ExitCode, 1) << exact.Out;
        ++declined;
        const int64_t zeros = StoredZeroBlocks(raw, row.blockSize);
        ASSERT_GT(zeros, 0);
        const int64_t tables = std::string(row.format) == "qcow2" ? zeros + 2 : 0;
        advised = test::AdvisedLimit(exact.Out);
        EXPECT_GT(advised, length) << exact.Out;
        EXPECT_LE(advised, length + (zeros + tables) * row.blockSize + shown) << exact.Out;
      }
      EXPECT_FALSE(test::FileExists(output) && exact.ExitCode != 0);
      if (!test::FileExists(output)) {
        const auto followed = RunLimited(Prlimit(advised), {"trim", source, output});
        EXPECT_EQ(followed.ExitCode, 0) << followed.Out;
      }
      EXPECT_EQ(static_cast<int64_t>(test::FileSize(output)), length);
      RunOrFail("qemu-img check -q -f " + std::string(row.format) + " " + ShellQuote(output));
      RunOrFail("qemu-img compare -q " + ShellQuote(raw) + " " + ShellQuote(output));
      ::unlink(output.c_str());
    }
  }
  // The zeros written out are declined under some copy's exact length, as the README says.
  EXPECT_GT(declined, 0);
}

// A JSON report that cannot be saved under the limit does not hide why the run was declined:
// the decline comes first, naming ulimit -f, then why the report was not saved; the exit
// code is the decline's. A limit of 1 byte cuts the report's first write short.
TEST(ConsoleFileSizeLimits, AJsonReportTooLargeForTheLimitKeepsTheRunsOutcome) {
  PELMOR_REQUIRE_TOOL("qemu-img", "qemu-utils");
  PELMOR_REQUIRE_TOOL("mkfs.ext4", "e2fsprogs");
  TTempDir dir;
  const std::string raw = dir / "base.raw";
  test::MakeExtDisk(dir, raw, 48, 4096);
  RunOrFail("mkdir " + ShellQuote(dir / "out"));
  const std::string image = dir / "d.qcow2";
  RunOrFail("qemu-img convert -O qcow2 " + ShellQuote(raw) + " " + ShellQuote(image));
  const std::string report = dir / "out/r.json";
  const std::vector<std::vector<std::string>> commands = {
      {"trim", "--json", report, image, dir / "out/t.qcow2"},
      {"trim", "--json", report, "--replace", image},
      {"batch", "--json", report, "--output-dir", dir / "out", image},
  };
  for (const char* limit : {"ulimit -f 0;", "ulimit -f 1;"}) {
    for (const auto& args : commands) {
      SCOPED_TRACE(std::string(limit) + " " + args[0] + " " + args[3]);
      const auto result = RunLimited(limit, args);
      EXPECT_EQ(result.ExitCode, 1) << result.Out;
      const size_t declined = result.Out.find("eclined: The ");
      const size_t named = result.Out.find("under this process's file-size limit (ulimit -f)");
      const size_t notSaved = result.Out.find(
          "Error: The JSON report was not saved: Cannot save " + report + ": File too large\n");
      ASSERT_NE(declined, std::string::npos) << result.Out;
      EXPECT_NE(named, std::string::npos) << result.Out;
      ASSERT_NE(notSaved, std::string::npos) << result.Out;
      EXPECT_LT(declined, notSaved) << result.Out;
      EXPECT_EQ(test::FolderEntries(dir / "out"), std::vector<std::string>{});
    }
  }
}

// A volume's largest file, as mke2fs made it: ext4 with 1 KiB blocks and block maps holds
// 12 + 256 + 256^2 + 256^3 blocks; ext3 with 4 KiB blocks (which has no huge_file) and ext4
// without huge_file are held to 2^32 512-byte sectors, block maps counted. A raw disk of
// exactly that size is copied there; one sector more is declined, naming the volume. A
// process limit of exactly the volume's largest file ties and the volume is named; one byte
// lower, the process's limit is named only for a copy the volume would hold, and raising it
// as advised works; a copy larger than the volume holds (an empty 20 TiB disk as raw) is
// never advised a raise. Nothing is left on the volume.
TEST(ConsoleFileSizeLimits, AFileSystemsLargestFileFitsExactly) {
  PELMOR_REQUIRE_TOOL("qemu-img", "qemu-utils");
  PELMOR_REQUIRE_TOOL("mkfs.ext4", "e2fsprogs");
  PELMOR_REQUIRE_TOOL("prlimit", "util-linux");
  struct TRow {
    const char* mkfs;
    int64_t largest;
  };
  const TRow rows[] = {
      {"mkfs.ext4 -b 1024 -O ^extent,^64bit", 17247252480LL},
      {"mkfs.ext3 -b 4096", 2196873666560LL},
      {"mkfs.ext4 -b 4096 -O ^huge_file", 2199023251456LL},
  };
  TTempDir dir;
  const std::string empty = dir / "empty.qcow2";
  RunOrFail("qemu-img create -q -f qcow2 " + ShellQuote(empty) + " 20T");
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.mkfs);
    const int64_t largest = row.largest;
    const std::string volume = dir / "volume.img";
    RunOrFail("truncate -s 256M " + ShellQuote(volume));
    RunOrFail(std::string(row.mkfs) + " -q -F " + ShellQuote(volume) + " 2>&1");
    {
      test::TLoopMount mount(volume, dir / "mnt");
      if (mount.Folder().empty()) {
        if (std::getenv("CI")) FAIL() << "no loop device can be mounted here";
        GTEST_SKIP() << "no loop device can be mounted here";
      }
      const std::string output = mount.Folder() + "/copy.raw";
      const std::string onVolume = " a file can reach on " + mount.Folder() + "; save it elsewhere";
      const std::string volumeNamed =
          "Declined: The copy may pass the " + FormatByteSize(largest) + onVolume;
      auto nothingLeft = [&] {
        EXPECT_EQ(test::FolderEntries(mount.Folder()), std::vector<std::string>{"lost+found"});
      };

      const std::string exact = dir / "exact.raw";
      MakeSparseDisk(exact, largest);
      const auto result = test::RunPelmor({"trim", exact, output});
      EXPECT_EQ(result.ExitCode, 0) << result.Err;
      ExpectSameDisk(exact, output, largest);
      ::unlink(output.c_str());

      const std::string over = dir / "over.raw";
      MakeSparseDisk(over, largest + 512);
      const auto declined = test::RunPelmor({"trim", over, output});
      EXPECT_EQ(declined.ExitCode, 1) << declined.Err;
      EXPECT_EQ(declined.Err.rfind(volumeNamed, 0), 0u) << declined.Err;
      nothingLeft();

      // Too large for the volume, at the tie and below it: raising the process's limit
      // would not help, so the volume is named and no raise is advised.
      for (const int64_t limit : {largest, largest - 1}) {
        for (const std::string& source : {over, empty}) {
          SCOPED_TRACE(std::to_string(limit) + " " + source);
          const auto refused = RunLimited(Prlimit(limit), {"trim", source, output});
          EXPECT_EQ(refused.ExitCode, 1) << refused.Out;
          EXPECT_TRUE(Has(refused.Out, volumeNamed)) << refused.Out;
          EXPECT_FALSE(Has(refused.Out, "ulimit")) << refused.Out;
          EXPECT_FALSE(Has(refused.Out, "raise the limit")) << refused.Out;
          nothingLeft();
        }
      }

      // One the volume holds, below the tie: the process's limit binds, and raised as advised
      // the copy is made.
      const auto below = RunLimited(Prlimit(largest - 1), {"trim", exact, output});
      EXPECT_EQ(below.ExitCode, 1) << below.Out;
      EXPECT_TRUE(Has(below.Out, "under this process's file-size limit (ulimit -f); raise the "
                                 "limit to at least "))
          << below.Out;
      nothingLeft();
      const int64_t advised = test::AdvisedLimit(below.Out);
      EXPECT_GE(advised, largest) << below.Out;
      const auto followed = RunLimited(Prlimit(advised), {"trim", exact, output});
      EXPECT_EQ(followed.ExitCode, 0) << followed.Out;
      ExpectSameDisk(exact, output, largest);
      ::unlink(output.c_str());
    }
    ::unlink(volume.c_str());
  }
}

}  // namespace
}  // namespace pelmor
