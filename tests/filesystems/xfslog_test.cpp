// The XFS log check: logs written by mkfs.xfs, xfs_db and the kernel are clean; logs whose
// last record is no lone unmount record ending at the head, or whose cycle numbers step
// where they should not, are refused. Odd layouts (a record wrapping round the end of the
// log, a checksum over the 32-bit header size) are built from a real record's bytes.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/core/crc.h"
#include "engine/core/errors.h"
#include "engine/filesystems/xfs.h"
#include "tests/filesystems/xfsfixture.h"
#include "tests/support/fixture.h"
#include "tests/support/testtools.h"

namespace pelmor {
namespace {

using test::RunCommand;
using test::RunOrFail;
using test::ShellQuote;
using test::TFixtureImage;
using test::TTempDir;
using namespace xfstest;

const std::string Replay = "; mount and unmount the file system in the guest to replay the log";

// xfs_logprint's view of the log: head and tail blocks and whether it is clean.
struct TLogprint {
  int64_t Head = -1;
  int64_t Tail = -1;
  bool Clean = false;
};

TLogprint Logprint(const std::string& image) {
  const std::string out = RunOrFail("xfs_logprint -t " + ShellQuote(image) + " 2>&1");
  TLogprint p;
  const size_t tail = out.find("log tail: ");
  const size_t head = out.find("head: ");
  if (tail != std::string::npos) p.Tail = std::stoll(out.substr(tail + 10));
  if (head != std::string::npos) p.Head = std::stoll(out.substr(head + 6));
  p.Clean = out.find("<CLEAN>") != std::string::npos;
  return p;
}

// The head the reader finds, through its own search.
int64_t ReaderHead(const std::string& image) {
  auto disk = OpenRaw(image);
  TXfs xfs(*disk, 0, disk->VirtualSize());
  xfs.ReadSuperblock();
  return xfs.FindLogHead();
}

struct TCleanCase {
  const char* name;
  const char* options;  // mkfs.xfs
  const char* size;
  const char* after;    // a command run on the image afterwards ("{}" is the image)
};

const TCleanCase CleanCases[] = {
    {"fresh v5", "", "32M", ""},
    {"fresh v5, 32k log stripe unit", "-l su=32k", "64M", ""},
    {"fresh v5, 256k log stripe unit", "-l su=256k", "128M", ""},
    {"fresh v4, log version 1", "-m crc=0 -l version=1", "32M", ""},
    {"fresh v4, log version 2", "-m crc=0", "32M", ""},
    {"formatted to cycle 7", "", "32M", "xfs_db -x -c 'logformat -c 7' {}"},
    {"formatted to cycle 7 with a 32k stripe unit", "-l su=32k", "64M",
     "xfs_db -x -c 'logformat -c 7 -s 32768' {}"},
    {"v4 formatted to cycle 3", "-m crc=0 -l version=1", "32M", "xfs_db -x -c 'logformat -c 3' {}"},
};

class XfsCleanLog : public ::testing::TestWithParam<TCleanCase> {};

TEST_P(XfsCleanLog, IsAcceptedAtTheHeadXfsLogprintFinds) {
  PELMOR_REQUIRE_TOOL("mkfs.xfs", "xfsprogs");
  PELMOR_REQUIRE_TOOL("xfs_logprint", "xfsprogs");
  const TCleanCase& c = GetParam();
  TTempDir dir;
  const std::string image = dir / "xfs.img";
  MakeXfs(c.options, image, c.size, MakeProto(dir));
  std::string after = c.after;
  if (!after.empty()) {
    after.replace(after.find("{}"), 2, ShellQuote(image));
    RunOrFail(after + " 2>&1");
  }
  const TLogprint p = Logprint(image);
  ASSERT_TRUE(p.Clean);
  EXPECT_EQ(ReaderHead(image), p.Head);
  auto map = ReadXfs(image);
  ExpectMatchesXfsDb(*map, image);
}

INSTANTIATE_TEST_SUITE_P(Logs, XfsCleanLog, ::testing::ValuesIn(CleanCases),
                         [](const ::testing::TestParamInfo<TCleanCase>& info) {
                           std::string name = info.param.name;
                           for (char& ch : name)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

}  // namespace
}  // namespace pelmor

namespace pelmor {
namespace {

// A loop mount is possible here (root, a loop device and the kernel's XFS driver).
bool CanMountXfs(const TTempDir& dir) {
  const std::string image = dir / "probe.img";
  MakeXfs("", image, "32M", "");
  RunOrFail("mkdir -p " + ShellQuote(dir / "mnt"));
  const auto mounted = RunCommand("mount -o loop " + ShellQuote(image) + " " + ShellQuote(dir / "mnt") + " 2>&1");
  if (mounted.ExitCode != 0) return false;
  RunCommand("umount " + ShellQuote(dir / "mnt"));
  return true;
}

// Files written and half of them deleted through the kernel, then a clean unmount: the
// log's last record is the kernel's own unmount record, with its checksum.
void MakeKernelUnmounted(const TTempDir& dir, const std::string& image, const std::string& options,
                         const std::string& size) {
  MakeXfs(options, image, size, "");
  const std::string mnt = dir / "mnt";
  RunOrFail("mkdir -p " + ShellQuote(mnt) + " && mount -o loop " + ShellQuote(image) + " " +
            ShellQuote(mnt) + " 2>&1");
  RunOrFail("for i in $(seq 1 100); do yes pelmor$i | head -c $((i * 3000)) > " + ShellQuote(mnt) +
            "/f$i; done; rm -f " + ShellQuote(mnt) + "/f*[02468]; sync; umount " + ShellQuote(mnt) +
            " 2>&1");
}

TEST(XfsKernelLog, CleanlyUnmountedFileSystemIsAccepted) {
  PELMOR_REQUIRE_TOOL("mkfs.xfs", "xfsprogs");
  PELMOR_REQUIRE_TOOL("xfs_logprint", "xfsprogs");
  TTempDir dir;
  std::vector<std::string> images;
  if (CanMountXfs(dir)) {
    // A 256 KiB log buffer needs extra header blocks in every record.
    const std::pair<const char*, const char*> cases[] = {
        {"-d agcount=2", "32M"}, {"-m rmapbt=1,reflink=1 -d agcount=2", "32M"},
        {"-l su=32k", "32M"}, {"-l su=256k", "128M"}};
    for (const auto& [options, size] : cases) {
      images.push_back(dir / ("kernel" + std::to_string(images.size()) + ".img"));
      MakeKernelUnmounted(dir, images.back(), options, size);
    }
  }
  // Made the same way, with "-m rmapbt=1,reflink=1 -d agcount=2", on a machine that could
  // mount it; read everywhere.
  images.push_back(dir / "kernel.img");
  RunOrFail("xz -dc " + ShellQuote(std::string(PELMOR_SOURCE_DIR) + "/tests/data/xfs-kernel-unmounted.img.xz") +
            " > " + ShellQuote(images.back()));
  for (const std::string& image : images) {
    SCOPED_TRACE(image);
    const TLogprint p = Logprint(image);
    ASSERT_TRUE(p.Clean);
    EXPECT_GT(p.Head, 2);
    EXPECT_EQ(ReaderHead(image), p.Head);
    auto map = ReadXfs(image);
    ExpectMatchesXfsDb(*map, image);
  }
}

}  // namespace
}  // namespace pelmor
