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
    {"after xfs_repair", "-m rmapbt=1", "32M", "xfs_repair {} > /dev/null"},
    // A new UUID: the metadata keeps the old one (metadata UUID feature), and the log is
    // formatted anew: an unmount record in cycle 2, a gap of zeros, then records of cycle 1
    // up to the end of the log, where the head is found.
    {"UUID changed by xfs_admin", "-m rmapbt=1", "32M", "xfs_admin -U generate {} > /dev/null"},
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

// A file system written through the kernel (the script runs inside the mounted file
// system), then cleanly unmounted: the log's last record is the kernel's own unmount
// record, with its checksum.
// With grownSize the image is first enlarged to it, for a script that grows the file system.
void MakeKernelUnmounted(const TTempDir& dir, const std::string& image, const std::string& options,
                         const std::string& size, const std::string& script,
                         const std::string& grownSize = "") {
  MakeXfs(options, image, size, "");
  if (!grownSize.empty()) RunOrFail("truncate -s " + grownSize + " " + ShellQuote(image));
  const std::string mnt = dir / "mnt";
  RunOrFail("mkdir -p " + ShellQuote(mnt) + " && mount -o loop " + ShellQuote(image) + " " +
            ShellQuote(mnt) + " 2>&1");
  const auto written = RunCommand("cd " + ShellQuote(mnt) + " && (" + script + ") 2>&1; sync");
  RunOrFail("umount " + ShellQuote(mnt) + " 2>&1");
  EXPECT_EQ(written.ExitCode, 0) << written.Out;
}

// Files written, half of them deleted.
const char* const HalfDeleted =
    "for i in $(seq 1 100); do yes pelmor$i | head -c $((i * 3000)) > f$i; done; rm -f f*[02468]";
// 400 one-block files, every other one deleted: with 1 KiB blocks the free-space and
// reverse-mapping trees of group 0 grow a second level.
const char* const Fragmented =
    "for i in $(seq 1 400); do head -c 1024 /dev/zero > g$i; done; rm -f g*[02468]; "
    "yes pelmor | head -c 300000 > big";
// Enough directory updates to wrap the 1368-block log twice.
const char* const Wrapping =
    "for r in $(seq 1 8); do mkdir d && (cd d && touch $(seq 1 3000)) && rm -rf d && sync; done";

int64_t TreeLevel(const std::string& image, int64_t group, const char* field) {
  return DbValue(RunOrFail("xfs_db -r -c 'agf " + std::to_string(group) + "' -c 'p " + field + "' " +
                           ShellQuote(image)), field);
}

TEST(XfsKernelLog, CleanlyUnmountedFileSystemIsAccepted) {
  PELMOR_REQUIRE_TOOL("mkfs.xfs", "xfsprogs");
  PELMOR_REQUIRE_TOOL("xfs_logprint", "xfsprogs");
  PELMOR_REQUIRE_TOOL("xz", "xz-utils");
  TTempDir dir;
  std::vector<std::string> images;
  if (CanMountXfs(dir)) {
    const struct {
      const char* options;
      const char* size;
      const char* script;
      const char* grownSize;
    } cases[] = {
        {"-d agcount=2", "32M", HalfDeleted, nullptr},
        {"-m rmapbt=1,reflink=1 -d agcount=2", "32M", HalfDeleted, nullptr},
        {"-s size=4096", "32M", HalfDeleted, nullptr},
        {"-l su=32k", "32M", HalfDeleted, nullptr},
        // A 256 KiB log buffer: every record carries extra header blocks.
        {"-l su=256k", "128M", HalfDeleted, nullptr},
        {"-b size=1024 -m rmapbt=1,reflink=1 -d agcount=2", "32M", Fragmented, nullptr},
        {"", "32M", Wrapping, nullptr},
        // Grown by 1 MiB: a third group of 256 blocks.
        {"-m rmapbt=1 -d agcount=2", "32M", "xfs_growfs . > /dev/null && echo grown > x", "33M"},
    };
    for (const auto& c : cases) {
      images.push_back(dir / ("kernel" + std::to_string(images.size()) + ".img"));
      MakeKernelUnmounted(dir, images.back(), c.options, c.size, c.script,
                          c.grownSize != nullptr ? c.grownSize : "");
      if (c.script == Wrapping) {
        const TXfsLayout x = Layout(images.back());
        EXPECT_GE(ReadBe32At(test::ReadFileRange(images.back(), x.LogOffset(), 4), 0), 3u);
      }
    }
  }
  // The fragmented one of the cases above, made on a machine that could mount it; read
  // everywhere.
  images.push_back(dir / "kernel.img");
  RunOrFail("xz -dc " + ShellQuote(std::string(PELMOR_SOURCE_DIR) + "/tests/data/xfs-kernel-unmounted.img.xz") +
            " > " + ShellQuote(images.back()));
  EXPECT_EQ(TreeLevel(images.back(), 0, "bnolevel"), 2);
  EXPECT_EQ(TreeLevel(images.back(), 0, "cntlevel"), 2);
  EXPECT_EQ(TreeLevel(images.back(), 0, "rmaplevel"), 2);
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

namespace pelmor {
namespace {

// Logs made from the bytes of mkfs.xfs's unmount record: a record header block and one
// block holding the unmount operation, each stamped with its cycle in its first word.
class TLogBuilder {
 public:
  explicit TLogBuilder(const std::string& image) : x_(Layout(image)), base_(TFixtureImage::FromFile(image)) {
    n_ = x_.LogBlocks * x_.BlockSize / XfsBasicBlock;
    header_ = Block(base_, 0);
    data_ = Block(base_, 1);
  }
  int64_t Blocks() const { return n_; }
  const TFixtureImage& Base() const { return base_; }
  uint64_t At(int64_t block) const { return x_.LogOffset() + static_cast<uint64_t>(block) * XfsBasicBlock; }

  // Every block of [from, to) holds only its cycle.
  void Fill(TFixtureImage& f, int64_t from, int64_t to, uint32_t cycle) const {
    for (int64_t b = from; b < to; ++b) {
      f.Fill(At(b), XfsBasicBlock, 0);
      f.PutBe32(At(b), cycle);
    }
  }
  // A one-operation record at block h (data at h + 1, wrapping), the operation an unmount
  // when unmount is set; with crcHeaderSize its checksum over that header size.
  void Record(TFixtureImage& f, int64_t h, uint32_t cycle, bool unmount, int64_t crcHeaderSize = 0,
              uint32_t dataCycle = 0) const {
    TBytes header = header_;
    TBytes data = data_;
    WriteBe32(header, XfsLogRec::Cycle, cycle);
    WriteBe64(header, XfsLogRec::Lsn, (uint64_t{cycle} << 32) | static_cast<uint64_t>(h));
    WriteBe32(data, 0, dataCycle != 0 ? dataCycle : cycle);
    data[XfsLogRec::OpFlags] = unmount ? XfsLogOpUnmount : 0;
    WriteLe32(header, XfsLogRec::Crc, 0);
    if (crcHeaderSize > 0) {
      uint32_t crc = Crc32cUpdate(0xFFFFFFFF, header.data(), static_cast<size_t>(crcHeaderSize));
      crc = Crc32cUpdate(crc, data.data(), static_cast<size_t>(ReadBe32At(header, XfsLogRec::Length)));
      WriteLe32(header, XfsLogRec::Crc, ~crc);
    }
    f.PutBytes(At(h), header);
    f.PutBytes(At((h + 1) % n_), data);
  }
  // The head the reader finds.
  int64_t Head(const TFixtureImage& f) const {
    test::TMemoryDisk disk(f.Bytes());
    TXfs xfs(disk, 0, disk.VirtualSize());
    xfs.ReadSuperblock();
    return xfs.FindLogHead();
  }

 private:
  TBytes Block(const TFixtureImage& f, int64_t b) const {
    return TBytes(f.Bytes().begin() + static_cast<int64_t>(At(b)),
                  f.Bytes().begin() + static_cast<int64_t>(At(b)) + XfsBasicBlock);
  }
  TXfsLayout x_;
  TFixtureImage base_;
  int64_t n_ = 0;
  TBytes header_;
  TBytes data_;
};

class XfsLogLayouts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::HaveTool("mkfs.xfs", "xfsprogs")) GTEST_SKIP() << "needs mkfs.xfs from xfsprogs";
    const std::string image = dir_ / "pristine.img";
    MakeXfs("-d agcount=2", image, "32M", "");
    log_ = std::make_unique<TLogBuilder>(image);
    ASSERT_EQ(log_->Base().GetBe32(log_->At(0)), XfsLogMagic);
  }
  // The log wholly rewritten: cycle 'rest' everywhere, then the patch.
  TFixtureImage Log(uint32_t rest, const std::function<void(TFixtureImage&)>& patch) const {
    TFixtureImage f = log_->Base();
    log_->Fill(f, 0, log_->Blocks(), rest);
    patch(f);
    return f;
  }
  TTempDir dir_;
  std::unique_ptr<TLogBuilder> log_;
};

TEST_F(XfsLogLayouts, CleanLayoutsAreAcceptedAtTheirHead) {
  const TLogBuilder& b = *log_;
  const int64_t n = b.Blocks();
  struct TCase {
    const char* what;
    TFixtureImage image;
    int64_t head;
  } cases[] = {
      {"checksum over the 328-byte header", Log(0, [&](TFixtureImage& f) { b.Record(f, 0, 1, true, 328); }), 2},
      {"checksum over the 324-byte header", Log(0, [&](TFixtureImage& f) { b.Record(f, 0, 1, true, 324); }), 2},
      {"after earlier transactions, in cycle 5",
       Log(4, [&](TFixtureImage& f) {
         for (int64_t h = 0; h < 40; h += 2) b.Record(f, h, 5, false, 328);
         b.Record(f, 40, 5, true, 328);
       }),
       42},
      {"record wrapping round the end of the log",
       Log(2, [&](TFixtureImage& f) {
         b.Record(f, n - 5, 2, false, 328);
         b.Record(f, n - 3, 2, false, 328);
         b.Record(f, n - 1, 2, true, 328, 3);
       }),
       1},
      {"record ending at the end of the log, all in one cycle",
       Log(1, [&](TFixtureImage& f) {
         for (int64_t h = n - 600; h < n - 2; h += 2) b.Record(f, h, 1, false, 328);
         b.Record(f, n - 2, 1, true, 328);
       }),
       0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(b.Head(c.image), c.head);
    EXPECT_NO_THROW(ReadFixture(c.image));
  }
}

TEST_F(XfsLogLayouts, UncleanAndDamagedLogsAreRefused) {
  const TLogBuilder& b = *log_;
  const int64_t n = b.Blocks();
  using test::TErrorClass;
  const std::string unclean = "XFS log was not cleanly unmounted" + Replay;
  const auto log = [&](uint32_t rest, std::function<void(const TLogBuilder&, TFixtureImage&)> patch) {
    return [&b, rest, patch](TFixtureImage& f) {
      b.Fill(f, 0, b.Blocks(), rest);
      patch(b, f);
    };
  };
  const std::vector<test::TRefusalCase> cases = {
      {"zeroed log", log(0, [](const TLogBuilder&, TFixtureImage&) {}), TErrorClass::ecDeclined,
       TReasonKind::rkUnclean, "XFS log holds no records" + Replay},
      {"transaction after the unmount record",
       log(0, [](const TLogBuilder& l, TFixtureImage& f) {
         l.Record(f, 0, 1, true);
         l.Record(f, 2, 1, false);
       }),
       TErrorClass::ecDeclined, TReasonKind::rkUnclean, unclean},
      {"unmount record with two operations",
       log(0, [](const TLogBuilder& l, TFixtureImage& f) {
         l.Record(f, 0, 1, true);
         f.PutBe32(l.At(0) + XfsLogRec::NumOps, 2);
       }),
       TErrorClass::ecDeclined, TReasonKind::rkUnclean, unclean},
      {"blocks of the cycle written past the last record",
       log(0, [](const TLogBuilder& l, TFixtureImage& f) {
         l.Record(f, 0, 1, true);
         l.Fill(f, 2, 10, 1);
       }),
       TErrorClass::ecDeclined, TReasonKind::rkUnclean, unclean},
      // Cycle 2 reaches block 100 but block 50 still holds cycle 1: the writes before the
      // hole never finished, so the head is the hole, after a transaction.
      {"older cycle in a hole before the head",
       log(1, [](const TLogBuilder& l, TFixtureImage& f) {
         for (int64_t h = 0; h < 98; h += 2) l.Record(f, h, 2, false, 328);
         l.Record(f, 98, 2, true, 328);
         l.Fill(f, 50, 52, 1);
       }),
       TErrorClass::ecDeclined, TReasonKind::rkUnclean, unclean},
      {"one cycle throughout, no record before the end",
       log(1, [](const TLogBuilder& l, TFixtureImage& f) { l.Record(f, 0, 1, true); }),
       TErrorClass::ecParseError, TReasonKind::rkDamaged, "XFS log head is not preceded by a record header"},
      {"unmount record checksum",
       log(0, [](const TLogBuilder& l, TFixtureImage& f) {
         l.Record(f, 0, 1, true, 328);
         f.PutU8(l.At(1) + 30, 0x5A);
       }),
       TErrorClass::ecDeclined, TReasonKind::rkDamaged, "XFS log unmount record fails its checksum" + Replay},
      {"wrapped unmount record checksum",
       log(2, [n](const TLogBuilder& l, TFixtureImage& f) {
         l.Record(f, n - 1, 2, true, 328, 3);
         f.PutU8(l.At(0) + 30, 0x5A);
       }),
       TErrorClass::ecDeclined, TReasonKind::rkDamaged, "XFS log unmount record fails its checksum" + Replay},
      {"foreign UUID",
       log(0, [](const TLogBuilder& l, TFixtureImage& f) {
         l.Record(f, 0, 1, true);
         f.PutU8(l.At(0) + XfsLogRec::FsUuid, f.Bytes()[l.At(0) + XfsLogRec::FsUuid] ^ 0xFF);
       }),
       TErrorClass::ecParseError, TReasonKind::rkDamaged, "XFS log record carries another file system's UUID"},
      {"record version 3",
       log(0, [](const TLogBuilder& l, TFixtureImage& f) {
         l.Record(f, 0, 1, true);
         f.PutBe32(l.At(0) + XfsLogRec::Version, 3);
       }),
       TErrorClass::ecParseError, TReasonKind::rkDamaged, "XFS log record has version 3"},
      {"record size",
       log(0, [](const TLogBuilder& l, TFixtureImage& f) {
         l.Record(f, 0, 1, true);
         f.PutBe32(l.At(0) + XfsLogRec::Size, 262145);
       }),
       TErrorClass::ecParseError, TReasonKind::rkDamaged, "XFS log record size 262145 is invalid"},
      {"record length",
       log(0, [](const TLogBuilder& l, TFixtureImage& f) {
         l.Record(f, 0, 1, true);
         f.PutBe32(l.At(0) + XfsLogRec::Length, 2097153);
       }),
       TErrorClass::ecParseError, TReasonKind::rkDamaged, "XFS log record length 2097153 is invalid"},
  };
  RunXfsRefusalTable(b.Base(), dir_, cases);
}

}  // namespace
}  // namespace pelmor
