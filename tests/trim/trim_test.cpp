// The trim driver on a small image without file systems (every byte live): its refusals in
// order, what it leaves behind on failure, progress and cancellation, and the verification
// catching a byte changed between rebuild and read-back.
#include "engine/trim/trim.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "engine/containers/open.h"
#include "engine/containers/registry.h"
#include "engine/core/errors.h"
#include "engine/core/imagefile.h"
#include "engine/trim/plan.h"
#include "engine/trim/replace.h"
#include "engine/trim/space.h"
#include "engine/trim/verify.h"
#include "tests/support/memdisk.h"
#include "tests/support/roundtrip.h"
#include "tests/support/testtools.h"
#include "tests/support/sizes.h"

namespace pelmor {
namespace {

using test::TTempDir;


class TrimDriver : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RegisterContainerClasses();
    RegisterVolumeReaders();
  }
  void SetUp() override {
    image_ = dir_ / "disk.img";
    // 4 MiB of pseudo-random bytes after 64 blank KiB: no table, no file system.
    std::vector<uint8_t> bytes(4 * MiB);
    std::mt19937_64 random(42);
    for (size_t i = 65536; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(random() | 1);
    test::WriteFileBytes(image_, bytes);
  }
  // Every volume answers with this space from now on (the options below ask it).
  void FakeVolume(const TVolumeSpace& space) {
    query_ = [space](const std::string&, TVolumeSpace& out) {
      out = space;
      return true;
    };
  }
  // A roomy volume "/vol" whose files can reach at most limit bytes, the process's limit when
  // processLimit says so; the volume itself then holds volumeLimit.
  void FakeLimitedVolume(int64_t limit, bool processLimit,
                         int64_t volumeLimit = NoFileSizeLimit) {
    TVolumeSpace space;
    space.MountPoint = "/vol";
    space.FreeBytes = int64_t{1} << 40;
    space.MaxFileSize = limit;
    space.ProcessLimit = processLimit;
    space.VolumeMaxFileSize = processLimit ? volumeLimit : limit;
    FakeVolume(space);
  }
  // Trim options that ask the fixture's volume query.
  TTrimOptions Defaults() {
    TTrimOptions options = DefaultTrimOptions();
    options.Hooks.VolumeSpace = Query();
    return options;
  }
  TTrimOptions Bare() {
    TTrimOptions options;
    options.Hooks.VolumeSpace = Query();
    return options;
  }
  TVolumeSpaceQuery Query() {
    return [this](const std::string& path, TVolumeSpace& space) {
      return query_ ? query_(path, space) : DefaultVolumeSpace(path, space);
    };
  }
  // The estimate the driver compares with the free space, for a qcow2 output.
  int64_t Qcow2Estimate() {
    auto container = OpenImage(image_);
    TVolumeMapArray maps;
    const auto& writer = WriterClassFor(TContainerFormat::cfQcow2, TContainerLayout::clSingle);
    TTrimPlan plan(*container, maps, NoDiscards, writer.DefaultBlockSize());
    return writer.EstimateSize(plan.OutputShape(), 1);
  }

  TTempDir dir_;
  std::string image_;
  TVolumeSpaceQuery query_;
};

struct TCaught {
  std::string message;
  TReasonKind reason = TReasonKind::rkOther;
  std::string kind;
};

template <typename F>
TCaught Catch(F&& f) {
  try {
    f();
  } catch (const EVerifyFailed& e) {
    return {e.Message(), e.Reason(), "EVerifyFailed"};
  } catch (const EDeclined& e) {
    return {e.Message(), e.Reason(), "EDeclined"};
  } catch (const EIOError& e) {
    return {e.Message(), e.Reason(), "EIOError"};
  } catch (const ECancelled& e) {
    return {e.Message(), e.Reason(), "ECancelled"};
  } catch (const EPmrError& e) {
    return {e.Message(), e.Reason(), "EPmrError"};
  }
  return {"no error", TReasonKind::rkOther, ""};
}

TEST_F(TrimDriver, CopiesAndVerifiesAnImageWithoutFileSystems) {
  const std::string output = dir_ / "copy.qcow2";
  auto report = TrimToFile(image_, output, Defaults(), "", nullptr);
  EXPECT_EQ(report->Output, output);
  EXPECT_EQ(report->OutputFormat, TContainerFormat::cfQcow2);  // by extension
  EXPECT_EQ(report->OutputLayout, TContainerLayout::clSingle);
  EXPECT_EQ(report->BlockSize, 65536);
  EXPECT_EQ(report->BlocksTotal, 64);
  EXPECT_TRUE(report->Verified);
  EXPECT_EQ(report->BytesCompared, 4 * MiB);
  EXPECT_EQ(report->Rebuild.BlocksWritten, 63);  // the first block is all zero
  EXPECT_EQ(report->Rebuild.BlocksZero + report->Rebuild.BlocksLeftOut, 1);
  EXPECT_EQ(report->Rebuild.OutputFiles, std::vector<std::string>{output});
  ASSERT_NE(report->Analysis, nullptr);
  EXPECT_EQ(report->Analysis->VirtualSize, 4 * MiB);
  EXPECT_EQ(report->Analysis->ReclaimableNoDiscards(), 0);
  EXPECT_EQ(SavedBytes(*report), report->Analysis->SizeOnDisk - report->Rebuild.OutputSizeOnDisk);
  const auto compare = test::RunCommand("qemu-img compare -f raw -F qcow2 " + test::ShellQuote(image_) +
                                        " " + test::ShellQuote(output));
  EXPECT_EQ(compare.ExitCode, 0) << compare.Out << compare.Err;
}

TEST_F(TrimDriver, EmptyHugeQcow2NeedsOnlyItsTablesInSpaceAndSkipsItsEmptiness) {
  PELMOR_REQUIRE_TOOL("qemu-img", "qemu-utils");
  const std::string big = dir_ / "empty.qcow2";
  test::RunOrFail("qemu-img create -q -f qcow2 " + test::ShellQuote(big) + " 64T");
  // 200 MiB free: the output's header, L1 and refcount tables fit with the margin, which
  // an estimate of 16 bytes per block (16 GB here) would not.
  TVolumeSpace space;
  space.MountPoint = "/fake";
  space.FreeBytes = 200 * MiB;
  FakeVolume(space);
  const std::string output = dir_ / "out.qcow2";
  auto report = TrimToFile(big, output, Defaults(), "", nullptr);
  EXPECT_TRUE(report->Verified);
  EXPECT_EQ(report->BlocksTotal, (int64_t{64} << 40) / 65536);
  EXPECT_EQ(report->Rebuild.BlocksWritten, 0);
  EXPECT_EQ(report->BytesCompared, int64_t{64} << 40);
  EXPECT_LT(report->Rebuild.OutputSize, 4 * MiB);
  const auto compare = test::RunCommand("qemu-img compare -q " + test::ShellQuote(big) + " " +
                                        test::ShellQuote(output));
  EXPECT_EQ(compare.ExitCode, 0) << compare.Out << compare.Err;
}

// VHDX and VDI outputs of an empty disk store only their headers and tables: the space
// check counts those and the blocks written, not 16 bytes for every block of the disk.
TEST_F(TrimDriver, EmptyHugeDisksNeedOnlyTheirMetadataInSpace) {
  PELMOR_REQUIRE_TOOL("qemu-img", "qemu-utils");
  struct TCase {
    const char* Extension;
    const char* SourceSize;
    int64_t Free;
    int64_t MostNeeded;  // what the estimate may come to at most
  };
  const TCase cases[] = {
      {"vhdx", "64T", 200 * MiB, 2 * MiB},
      // The VDI table is written whole: 1 TiB at 1 MiB blocks is 4 MiB of it.
      {"vdi", "1T", 80 * MiB, 4 * MiB + 0x20000},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Extension);
    const std::string big = dir_ / (std::string("empty-") + c.Extension + ".qcow2");
    test::RunOrFail("qemu-img create -q -f qcow2 " + test::ShellQuote(big) + " " + c.SourceSize);
    TVolumeSpace space;
    space.MountPoint = "/fake";
    space.FreeBytes = c.Free;
    FakeVolume(space);
    const std::string output = dir_ / (std::string("out.") + c.Extension);
    auto report = TrimToFile(big, output, Defaults(), "", nullptr);
    EXPECT_TRUE(report->Verified);
    EXPECT_EQ(report->Rebuild.BlocksWritten, 0);

    auto container = OpenImage(big);
    TVolumeMapArray maps;
    const auto& writer = WriterClassFor(report->OutputFormat, TContainerLayout::clSingle);
    TTrimPlan plan(*container, maps, NoDiscards, report->BlockSize);
    const int64_t estimate = writer.EstimateSize(plan.OutputShape(), 1);
    EXPECT_LE(estimate, c.MostNeeded);
    EXPECT_GE(estimate, static_cast<int64_t>(test::AllocatedSize(output)));
    // qemu-img compare walks 64 TiB of a VHDX slowly; the verification above read it all.
    const auto check = test::RunCommand("qemu-img check -q " + test::ShellQuote(output));
    EXPECT_EQ(check.ExitCode, 0) << check.Out << check.Err;
    ::unlink(output.c_str());
    ::unlink(big.c_str());
  }
}

// The estimate of a VHDX or VDI output with data covers what lands on disk, and not
// much more: the blocks written and the table pages they touch.
TEST_F(TrimDriver, VhdxAndVdiEstimatesCoverTheirOutputsClosely) {
  for (const char* extension : {"vhdx", "vdi"}) {
    SCOPED_TRACE(extension);
    const std::string output = dir_ / (std::string("copy.") + extension);
    auto report = TrimToFile(image_, output, Defaults(), "", nullptr);
    auto container = OpenImage(image_);
    TVolumeMapArray maps;
    const auto& writer = WriterClassFor(report->OutputFormat, TContainerLayout::clSingle);
    TTrimPlan plan(*container, maps, NoDiscards, report->BlockSize);
    const int64_t estimate = writer.EstimateSize(plan.OutputShape(), 1);
    const int64_t stored = static_cast<int64_t>(test::AllocatedSize(output));
    EXPECT_GE(estimate, stored);
    EXPECT_LE(estimate, stored + 2 * MiB);
  }
}

// An extent VMDK cannot address is refused as such, before the space check.
TEST_F(TrimDriver, VmdkThatCannotAddressTheDiskSaysSoBeforeTheSpaceCheck) {
  PELMOR_REQUIRE_TOOL("qemu-img", "qemu-utils");
  const std::string big = dir_ / "empty.qcow2";
  test::RunOrFail("qemu-img create -q -f qcow2 " + test::ShellQuote(big) + " 64T");
  TVolumeSpace space;
  space.MountPoint = "/fake";
  space.FreeBytes = 200 * MiB;
  FakeVolume(space);
  const std::string output = dir_ / "out.vmdk";
  const auto caught = Catch([&] { TrimToFile(big, output, Defaults(), "", nullptr); });
  EXPECT_EQ(caught.message, "VMDK cannot address a 70368744177664-byte extent: its file could "
                            "exceed 2 TB");
  EXPECT_EQ(caught.reason, TReasonKind::rkCannotSave);
  EXPECT_FALSE(test::FileExists(output));
}

// Every output format says what it cannot hold before the space check: room the format
// could never use is no reason to give.
TEST_F(TrimDriver, EveryFormatSaysWhatItCannotHoldBeforeTheSpaceCheck) {
  TVolumeSpace space;
  space.MountPoint = "/fake";
  space.FreeBytes = 0;
  FakeVolume(space);
  constexpr int64_t GiB = 1024 * MiB;
  struct TRow {
    const char* output;
    TOutputLayout layout;
    int64_t size;
    uint32_t sectorSize;
    const char* message;
  };
  const std::vector<TRow> rows = {
      {"out.vhd", TOutputLayout::olKeep, 4096 * GiB, 512,
       "VHD cannot hold a 4398046511104-byte disk"},
      {"out.vhd", TOutputLayout::olKeep, GiB, 4096,
       "VHD cannot hold a disk with 4096-byte sectors"},
      {"out.vdi", TOutputLayout::olKeep, GiB, 4096,
       "VDI cannot hold a disk with 4096-byte sectors"},
      {"out.bin", TOutputLayout::olKeep, GiB, 4096,
       "The disk has 4096-byte sectors, which a raw image cannot say; choose another format"},
      {"out.vmdk", TOutputLayout::olSplit, 8193 * 2 * GiB, 512,
       "The disk would take 8193 pieces of 2 GB, more than the 8192 allowed; save it as one "
       "file"},
      {"out.vmdk", TOutputLayout::olSplit, GiB, 4096,
       "VMDK cannot hold a disk with 4096-byte sectors"},
      {"out.vmdk", TOutputLayout::olSingle, GiB, 4096,
       "VMDK cannot hold a disk with 4096-byte sectors"},
      {"out.vhdx", TOutputLayout::olKeep, 128 * 1024 * GiB, 512,
       "VHDX cannot hold a 140737488355328-byte disk"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.output) + " " + row.message);
    test::TEmptySource source(row.size, row.sectorSize);
    TTrimOptions options = Defaults();
    options.Layout = row.layout;
    const std::string output = dir_ / row.output;
    const auto caught = Catch([&] { TrimImage(source, output, options, "", nullptr); });
    EXPECT_EQ(caught.message, row.message);
    EXPECT_EQ(caught.reason, TReasonKind::rkCannotSave);
    EXPECT_FALSE(test::FileExists(output));
  }
}

TEST_F(TrimDriver, WithoutVerifyNothingIsCompared) {
  TTrimOptions options = Bare();
  options.Verify = false;
  options.Format = TContainerFormat::cfRaw;
  auto report = TrimToFile(image_, dir_ / "copy.bin", options, "", nullptr);
  EXPECT_FALSE(report->Verified);
  EXPECT_EQ(report->BytesCompared, 0);
  EXPECT_EQ(report->BytesZeroChecked, 0);
}

TEST_F(TrimDriver, RefusalsComeInOrderAndLeaveNothingBehind) {
  const std::string output = dir_ / "copy.raw";
  // Everything is wrong at once: the output exists, the volume has no sparse files, no room
  // and a tiny file-size limit. Each refusal is peeled off in turn.
  test::WriteFileBytes(output, {1, 2, 3});
  TVolumeSpace space;
  space.MountPoint = "/fake";
  space.FreeBytes = 0;
  space.MaxFileSize = MiB;
  space.SparseSupport = NoSparseFiles;
  FakeVolume(space);

  auto attempt = [&](const TTrimOptions& options, const std::string& name) {
    return Catch([&] { TrimToFile(image_, name, options, "", nullptr); });
  };

  TTrimOptions options = Bare();
  options.BlockSize = 1000;
  auto caught = attempt(options, output);
  EXPECT_EQ(caught.message, "Block size 1000 is not a power of two in 512..268435456");
  EXPECT_EQ(caught.kind, "EPmrError");

  options = Defaults();
  caught = attempt(options, output);
  EXPECT_EQ(caught.message, output + " already exists");
  EXPECT_EQ(caught.reason, TReasonKind::rkInTheWay);
  EXPECT_EQ(caught.kind, "EIOError");
  EXPECT_EQ(test::ReadFileBytes(output), (std::vector<uint8_t>{1, 2, 3}));  // untouched
  ::unlink(output.c_str());

  caught = attempt(options, output);
  EXPECT_EQ(caught.message,
            "A raw image cannot shrink on /fake (no sparse files); save a copy as VHDX, or use another volume");
  EXPECT_EQ(caught.reason, TReasonKind::rkCannotSave);
  EXPECT_FALSE(test::FileExists(output));

  // A qcow2 copy needs no sparse files; the file-size limit comes next, before the space
  // check: no amount of room makes a file the volume cannot hold. No format's file of this
  // disk fits 1 MB (a split VMDK's piece included), so no format is advised.
  const std::string qcow = dir_ / "copy.qcow2";
  caught = attempt(options, qcow);
  EXPECT_EQ(caught.message,
            "The copy may pass the 1.0 MB a file can reach on /fake; save it elsewhere");
  EXPECT_EQ(caught.reason, TReasonKind::rkCannotSave);
  EXPECT_EQ(caught.kind, "EDeclined");
  EXPECT_FALSE(test::FileExists(qcow));

  // Without a limit, the space check.
  space.MaxFileSize = NoFileSizeLimit;
  FakeVolume(space);
  caught = attempt(options, qcow);
  EXPECT_EQ(caught.reason, TReasonKind::rkNoSpace);
  EXPECT_EQ(caught.kind, "EDeclined");
  EXPECT_EQ(caught.message, NotEnoughSpaceText(Qcow2Estimate() + SpaceMargin, space));
  EXPECT_FALSE(test::FileExists(qcow));

  // Exactly estimate + 64 MiB is enough, one byte less is not.
  space.FreeBytes = Qcow2Estimate() + SpaceMargin - 1;
  FakeVolume(space);
  EXPECT_EQ(attempt(options, qcow).reason, TReasonKind::rkNoSpace);
  space.FreeBytes += 1;
  FakeVolume(space);
  EXPECT_EQ(attempt(options, qcow).message, "no error");
  EXPECT_TRUE(test::FileExists(qcow));
}

// A copy refused for a file-size limit is told what would fit, worked out with the writers'
// own sizes, and following that advice succeeds: a split VMDK when its pieces fit, else the
// format whose file is smallest, else only another place; under the process's own limit
// (ulimit -f) raising it is the first advice, and a trim in place is advised nothing it
// cannot do. Nothing is made before the refusal, not even the run record.
TEST_F(TrimDriver, TheFileSizeLimitAdviceWorksWhenFollowed) {
  // 6 GiB of which 1 MiB is stored: a raw copy is 6 GiB long, every other format's file
  // small, and a split VMDK's pieces are 2 GB.
  const std::string sparse = dir_ / "sparse.img";
  constexpr int64_t GiB = 1024 * MiB;
  test::MakeSparseFile(sparse, 6 * GiB);
  {
    std::vector<uint8_t> bytes(MiB);
    std::mt19937_64 random(5);
    for (auto& b : bytes) b = static_cast<uint8_t>(random() | 1);
    test::PatchFileBytes(sparse, 3 * GiB, bytes);
  }
  // Disks to replace in place, each with zeros stored that a trim frees.
  const auto freeable = [&](const std::string& name) {
    std::vector<uint8_t> bytes(4 * MiB, 0);
    std::mt19937_64 random(9);
    for (size_t i = 0; i < 2 * MiB; ++i) bytes[i] = static_cast<uint8_t>(random() | 1);
    test::WriteFileBytes(dir_ / name, bytes);
    return dir_ / name;
  };
  auto dense = OpenImage(image_);
  TVolumeMapArray maps;
  const auto largest = [&](TContainerFormat format, TContainerLayout layout) {
    const auto& writer = WriterClassFor(format, layout);
    TTrimPlan plan(*dense, maps, NoDiscards, writer.DefaultBlockSize());
    return writer.LargestFileSize(plan.OutputShape(), dense->Info());
  };
  // The 4 MiB disk: raw is 4 MiB long, VHDX 8 MiB, VMDK (one file or split) longer still.
  const int64_t vhdxLimit = largest(TContainerFormat::cfVhdx, TContainerLayout::clSingle);
  ASSERT_LT(4 * MiB, vhdxLimit);
  ASSERT_GE(largest(TContainerFormat::cfVmdk, TContainerLayout::clSplit), vhdxLimit);
  ASSERT_GE(largest(TContainerFormat::cfVmdk, TContainerLayout::clSingle), vhdxLimit);

  struct TCase {
    const char* name;
    std::string image;
    std::string output;  // empty: in place
    int64_t limit;
    bool processLimit;
    std::string message;
    TContainerFormat followFormat;  // cfAuto: the advice is to lift the limit
    TOutputLayout followLayout;
    std::string followOutput;
    bool advised = true;
    int64_t volumeLimit = NoFileSizeLimit;  // what the volume holds, past the process's limit
  };
  // The limit is the largest size that fits: a VHDX copy is refused one byte below its file.
  const std::string vhdxText = FormatByteSize(vhdxLimit - 1);
  const std::vector<TCase> cases = {
      {"split pieces fit", sparse, dir_ / "a.img", 4 * GiB, false,
       "The copy may pass the 4.0 GB a file can reach on /vol; save it elsewhere, or as a VMDK "
       "split into 2 GB pieces",
       TContainerFormat::cfVmdk, TOutputLayout::olSplit, dir_ / "a.vmdk"},
      {"a format fits", image_, dir_ / "b.vhdx", vhdxLimit - 1, false,
       "The copy may pass the " + vhdxText + " a file can reach on /vol; save it elsewhere, or "
       "as a raw image",
       TContainerFormat::cfRaw, TOutputLayout::olKeep, dir_ / "b.img"},
      {"nothing fits", image_, dir_ / "c.vhdx", MiB, false,
       "The copy may pass the 1.0 MB a file can reach on /vol; save it elsewhere",
       TContainerFormat::cfAuto, TOutputLayout::olKeep, dir_ / "c.vhdx"},
      // Raising the limit names the size to raise it to: the VHDX copy's file, rounded up.
      {"the process's limit", image_, dir_ / "d.vhdx", vhdxLimit - 1, true,
       "The copy may pass the " + vhdxText + " a file can reach under this process's file-size "
       "limit (ulimit -f); raise the limit to at least " + FormatByteSizeAtLeast(vhdxLimit) +
       ", or save it as a raw image",
       TContainerFormat::cfRaw, TOutputLayout::olKeep, dir_ / "d.img"},
      {"the process's limit, raised as advised", image_, dir_ / "e.vhdx", vhdxLimit - 1, true,
       "The copy may pass the " + vhdxText + " a file can reach under this process's file-size "
       "limit (ulimit -f); raise the limit to at least " + FormatByteSizeAtLeast(vhdxLimit) +
       ", or save it as a raw image",
       TContainerFormat::cfAuto, TOutputLayout::olKeep, dir_ / "e.vhdx"},
      // Raised that far, the volume would refuse the copy: it is named with its own limit,
      // and no raise is advised.
      {"the process's limit below a volume too small for the copy", image_, dir_ / "f.vhdx",
       vhdxLimit - 2, true,
       "The copy may pass the " + vhdxText + " a file can reach on /vol; save it elsewhere, or "
       "as a raw image",
       TContainerFormat::cfRaw, TOutputLayout::olKeep, dir_ / "f.img", true, vhdxLimit - 1},
      {"the process's limit below a volume that holds the copy", image_, dir_ / "g.vhdx",
       vhdxLimit - 2, true,
       "The copy may pass the " + FormatByteSize(vhdxLimit - 2) + " a file can reach under this "
       "process's file-size limit (ulimit -f); raise the limit to at least " +
           FormatByteSizeAtLeast(vhdxLimit) + ", or save it as a raw image",
       TContainerFormat::cfAuto, TOutputLayout::olKeep, dir_ / "g.vhdx", true, vhdxLimit},
      {"in place", freeable("p1.img"), "", MiB, false,
       "The trimmed disk may pass the 1.0 MB a file can reach on /vol; the image was left as it "
       "is",
       TContainerFormat::cfAuto, TOutputLayout::olKeep, "", false},
      {"in place, the process's limit", freeable("p2.img"), "", MiB, true,
       "The trimmed disk may pass the 1.0 MB a file can reach under this process's file-size "
       "limit (ulimit -f); raise the limit to at least 4.0 MB",
       TContainerFormat::cfAuto, TOutputLayout::olKeep, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string destination = c.output.empty() ? c.image : c.output;
    const auto before = StampOf(c.image);
    bool recordSeen = false;
    FakeLimitedVolume(c.limit, c.processLimit, c.volumeLimit);
    TTrimOptions options = Bare();
    options.Hooks.VolumeSpace = [&](const std::string& path, TVolumeSpace& out) {
      recordSeen = recordSeen || test::FileExists(destination + RunRecordSuffix);
      return Query()(path, out);
    };
    auto run = [&](const TTrimOptions& o, const std::string& output) {
      return Catch([&] {
        if (output.empty())
          ReplaceInPlace(c.image, o, nullptr);
        else
          TrimToNewFile(c.image, output, o, nullptr);
      });
    };
    const auto caught = run(options, c.output);
    EXPECT_EQ(caught.message, c.message);
    EXPECT_EQ(caught.reason, TReasonKind::rkCannotSave);
    EXPECT_FALSE(recordSeen) << "the run record was made before the limit was checked";
    for (const char* suffix : {"", TempSuffix, OldSuffix, RunRecordSuffix}) {
      if (!c.output.empty() || *suffix) {
        EXPECT_FALSE(test::FileExists(destination + suffix)) << suffix;
      }
    }
    EXPECT_TRUE(SameStamp(before, StampOf(c.image)));

    // Following the advice.
    if (!c.advised) continue;
    TTrimOptions follow = Bare();
    if (c.followFormat == TContainerFormat::cfAuto) {
      // The limit raised to the size named, or another volume without one.
      const int64_t advised = test::AdvisedLimit(caught.message);
      EXPECT_EQ(advised >= 0, c.processLimit) << caught.message;
      // Raised past what the volume holds, the volume's limit binds.
      const bool volumeBinds = c.volumeLimit != NoFileSizeLimit && advised > c.volumeLimit;
      FakeLimitedVolume(advised < 0 ? NoFileSizeLimit : volumeBinds ? c.volumeLimit : advised,
                        advised >= 0 && !volumeBinds, c.volumeLimit);
    } else {
      follow.Format = c.followFormat;
      follow.Layout = c.followLayout;
    }
    EXPECT_EQ(run(follow, c.followOutput).message, "no error");
    EXPECT_TRUE(test::FileExists(c.followOutput.empty() ? c.image : c.followOutput));
  }
}

// A batch writes every image in the form its options give, so its advice on another form
// is the trim command for that one image; that command, run as given, writes it.
TEST_F(TrimDriver, InABatchTheFileSizeLimitAdviceIsATrimCommandThatWorks) {
  const std::string sparse = dir_ / "sparse.img";
  constexpr int64_t GiB = 1024 * MiB;
  test::MakeSparseFile(sparse, 6 * GiB);
  test::PatchFileBytes(sparse, 3 * GiB, std::vector<uint8_t>(MiB, 0x5A));
  auto dense = OpenImage(image_);
  TVolumeMapArray maps;
  const auto& vhdx = WriterClassFor(TContainerFormat::cfVhdx, TContainerLayout::clSingle);
  TTrimPlan plan(*dense, maps, NoDiscards, vhdx.DefaultBlockSize());
  const int64_t vhdxLimit = vhdx.LargestFileSize(plan.OutputShape(), dense->Info());
  const std::string spaced = dir_ / "my disk's copy.vhdx";
  struct TCase {
    const char* name;
    std::string image;
    std::string output;
    int64_t limit;
    bool processLimit;
    std::string advice;  // what follows the limit's text
  };
  const std::vector<TCase> cases = {
      {"split pieces fit", sparse, dir_ / "a.img", 4 * GiB, false,
       "; save it elsewhere, or write this image alone with pelmor trim --format vmdk "
       "--layout split " + sparse + " " + dir_ / "a.vmdk"},
      {"a format fits", image_, dir_ / "b.vhdx", vhdxLimit - 1, true,
       "; raise the limit to at least " + FormatByteSizeAtLeast(vhdxLimit) +
           ", or write this image alone with pelmor trim --format raw " + image_ + " " +
           dir_ / "b.img"},
      {"a name to quote", image_, spaced, vhdxLimit - 1, false,
       "; save it elsewhere, or write this image alone with pelmor trim --format raw " + image_ +
           " '" + dir_ / "my disk'\\''s copy.img'"},
      {"nothing fits", image_, dir_ / "c.vhdx", MiB, false, "; save it elsewhere"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLimitedVolume(c.limit, c.processLimit);
    TTrimOptions options = Bare();
    options.FormatFixed = true;
    const auto caught = Catch([&] { TrimToNewFile(c.image, c.output, options, nullptr); });
    EXPECT_EQ(caught.reason, TReasonKind::rkCannotSave);
    const size_t at = caught.message.find(';');
    ASSERT_NE(at, std::string::npos) << caught.message;
    EXPECT_EQ(caught.message.substr(at), c.advice);
    EXPECT_EQ(caught.message.find(" as a"), std::string::npos) << caught.message;
    EXPECT_FALSE(test::FileExists(c.output));

    // The command, taken word by word as a shell would, writes the image.
    const std::string lead = "write this image alone with pelmor trim ";
    const size_t command = caught.message.find(lead);
    if (command == std::string::npos) continue;
    std::vector<std::string> words;
    std::string word;
    bool quoted = false;
    bool inWord = false;
    bool escaped = false;
    for (char ch : caught.message.substr(command + lead.size()) + " ") {
      if (escaped) {
        word += ch;
        escaped = false;
      } else if (ch == '\\' && !quoted) {
        escaped = true;
        inWord = true;
      } else if (ch == '\'') {
        quoted = !quoted;
        inWord = true;
      } else if (ch == ' ' && !quoted) {
        if (inWord) words.push_back(word);
        word.clear();
        inWord = false;
      } else {
        word += ch;
        inWord = true;
      }
    }
    TTrimOptions follow = Bare();
    std::vector<std::string> paths;
    for (size_t i = 0; i < words.size(); ++i) {
      if (words[i] == "--format" && i + 1 < words.size()) {
        ASSERT_TRUE(ParseFormatName(words[++i], follow.Format)) << words[i];
      } else if (words[i] == "--layout" && i + 1 < words.size()) {
        ++i;
        ASSERT_TRUE(words[i] == "split" || words[i] == "single") << words[i];
        follow.Layout = words[i] == "split" ? TOutputLayout::olSplit : TOutputLayout::olSingle;
      } else {
        paths.push_back(words[i]);
      }
    }
    ASSERT_EQ(paths.size(), 2u) << caught.message;
    EXPECT_EQ(paths[0], c.image);
    EXPECT_EQ(Catch([&] { TrimToNewFile(paths[0], paths[1], follow, nullptr); }).message,
              "no error");
    EXPECT_TRUE(test::FileExists(paths[1]));
  }
}

TEST_F(TrimDriver, RefusesAnOutputThatIsAFileOfTheImage) {
  const std::string link = dir_ / "link.img";
  ASSERT_EQ(::link(image_.c_str(), link.c_str()), 0);
  const auto before = test::ReadFileBytes(image_);
  for (const std::string& output : {image_, link}) {
    const auto caught = Catch([&] { TrimToFile(image_, output, Defaults(), "", nullptr); });
    EXPECT_EQ(caught.message, "The output would overwrite " + image_ +
                                  ", a file of the disk being trimmed; choose another name or folder");
    EXPECT_EQ(caught.reason, TReasonKind::rkInTheWay);
    EXPECT_EQ(caught.kind, "EDeclined");
  }
  // The final name is checked too.
  const auto caught =
      Catch([&] { TrimToFile(image_, dir_ / "tmp.img", Defaults(), link, nullptr); });
  EXPECT_EQ(caught.reason, TReasonKind::rkInTheWay);
  EXPECT_FALSE(test::FileExists(dir_ / "tmp.img"));
  EXPECT_EQ(test::ReadFileBytes(image_), before);
}

TEST_F(TrimDriver, VerificationCatchesAChangedByteAndDeletesTheOutput) {
  const std::string output = dir_ / "copy.img";
  const int64_t offset = 3 * MiB + 12345;
  TTrimOptions options = Defaults();
  options.Hooks.AfterRebuild = [&](const TRebuildResult& rebuild) {
    ASSERT_EQ(rebuild.OutputFiles, std::vector<std::string>{output});
    auto byte = test::ReadFileBytes(output).at(static_cast<size_t>(offset));
    test::PatchFileBytes(output, static_cast<uint64_t>(offset), {static_cast<uint8_t>(byte ^ 0x40)});
  };
  const auto caught = Catch([&] { TrimToFile(image_, output, options, "", nullptr); });
  EXPECT_EQ(caught.kind, "EVerifyFailed");
  EXPECT_EQ(caught.reason, TReasonKind::rkVerifyFailed);
  EXPECT_EQ(caught.message, "Output differs at virtual offset " + std::to_string(offset));
  EXPECT_FALSE(test::FileExists(output));
}

TEST_F(TrimDriver, StoppingDeletesThePartlyWrittenOutput) {
  for (int phase : {1, 2}) {
    const std::string output = dir_ / ("stopped" + std::to_string(phase) + ".vhdx");
    TProgressSink sink;
    std::vector<int> phases;
    sink.OnProgress = [&](int32_t p, int64_t, int64_t) {
      phases.push_back(p);
      if (p == phase) sink.Cancel();
    };
    const auto caught = Catch([&] { TrimToFile(image_, output, Defaults(), "", &sink); });
    EXPECT_EQ(caught.kind, "ECancelled");
    EXPECT_EQ(caught.message, "Stopped");
    EXPECT_FALSE(test::FileExists(output));
    ASSERT_FALSE(phases.empty());
    EXPECT_EQ(phases.back(), phase);
  }
}

TEST_F(TrimDriver, ProgressReportsRebuildThenVerification) {
  TProgressSink sink;
  std::vector<std::tuple<int32_t, int64_t, int64_t>> reports;
  sink.OnProgress = [&](int32_t p, int64_t done, int64_t total) { reports.emplace_back(p, done, total); };
  TTrimOptions options = Bare();
  options.BlockSize = 512 * 1024;
  TrimToFile(image_, dir_ / "p.qcow2", options, "", &sink);
  // Rebuild: 8 live blocks of 512 KiB: at 0, at 4 MiB... the last report is the total.
  std::vector<std::tuple<int32_t, int64_t, int64_t>> rebuild, verify;
  for (const auto& r : reports) (std::get<0>(r) == 1 ? rebuild : verify).push_back(r);
  EXPECT_EQ(rebuild.front(), std::make_tuple(1, int64_t{0}, 4 * MiB));
  EXPECT_EQ(rebuild.back(), std::make_tuple(1, 4 * MiB, 4 * MiB));
  EXPECT_EQ(rebuild.size(), 2u);
  ASSERT_FALSE(verify.empty());
  EXPECT_EQ(verify.front(), std::make_tuple(2, int64_t{0}, 4 * MiB));
  EXPECT_EQ(verify.back(), std::make_tuple(2, 4 * MiB, 4 * MiB));
}

// A stand-in for a writer of disks in several files (descriptor and pieces), used when no
// real one is registered. It only answers the class questions; creating it is refused.
class TFakeSplitWriterClass : public TContainerWriterClass {
 public:
  TContainerFormat Format() const override { return TContainerFormat::cfVmdk; }
  TContainerLayout Layout() const override { return TContainerLayout::clSplit; }
  std::vector<std::string> FilesFor(const std::string& fileName, const std::string& finalName,
                                    const TContainerInfo&) const override {
    const std::string folder = fileName.substr(0, fileName.rfind('/') + 1);
    std::string stem = finalName.substr(finalName.rfind('/') + 1);
    stem = stem.substr(0, stem.rfind('.'));
    return {fileName, folder + stem + "-s001.vmdk", folder + stem + "-s002.vmdk"};
  }
  int64_t LargestFileSize(const TOutputShape&, const TContainerInfo&) const override { return MiB; }
  std::unique_ptr<TContainerWriter> Create(const std::string&, const TContainer&, int64_t,
                                           const TOutputCreated&) const override {
    throw EPmrError("fake split writer");
  }
  std::string ClassName() const override { return "TFakeSplitWriter"; }
};

TEST_F(TrimDriver, SplitOutputsKeepTheirFinalNameAndEveryPieceIsChecked) {
  static const TFakeSplitWriterClass fake;
  const bool usesFake = FindWriterClass(TContainerFormat::cfVmdk, TContainerLayout::clSplit) == nullptr;
  if (usesFake) RegisterWriterClass(fake);
  const auto& writer = WriterClassFor(TContainerFormat::cfVmdk, TContainerLayout::clSplit);
  auto container = OpenImage(image_);
  TTrimOptions options = Bare();
  options.Format = TContainerFormat::cfVmdk;
  options.Layout = TOutputLayout::olSplit;
  ASSERT_EQ(::mkdir((dir_ / "work").c_str(), 0755), 0);

  auto caught = Catch([&] { TrimImage(*container, dir_ / "work/tmp.vmdk", options, dir_ / "final.vmdk", nullptr); });
  EXPECT_EQ(caught.kind, "EPmrError");
  EXPECT_EQ(caught.message, "A disk in several files must be written under its final name, final.vmdk");

  // A piece of the output that is already there is refused by name.
  const std::string output = dir_ / "work/final.vmdk";
  const auto files = writer.FilesFor(output, dir_ / "final.vmdk", container->Info());
  ASSERT_GE(files.size(), 2u);
  test::WriteFileBytes(files.back(), {7});
  caught = Catch([&] { TrimImage(*container, output, options, dir_ / "final.vmdk", nullptr); });
  EXPECT_EQ(caught.message, files.back() + " already exists");
  EXPECT_EQ(caught.reason, TReasonKind::rkInTheWay);
  ::unlink(files.back().c_str());

  // A file-size limit that a VHDX copy of a 16 MiB disk reaches but no piece of a split
  // copy does (a VHDX estimate counts only what the copy stores).
  const std::string bigger = dir_ / "bigger.img";
  {
    std::vector<uint8_t> bytes(16 * MiB);
    std::mt19937_64 random(7);
    for (auto& b : bytes) b = static_cast<uint8_t>(random() | 1);
    test::WriteFileBytes(bigger, bytes);
  }
  auto biggerContainer = OpenImage(bigger);
  TVolumeSpace space;
  space.MountPoint = "/fat";
  space.FreeBytes = int64_t{1} << 40;
  const auto& vhdx = WriterClassFor(TContainerFormat::cfVhdx, TContainerLayout::clSingle);
  // The limit is the largest size that fits: one byte below the VHDX copy's file.
  space.MaxFileSize = vhdx.LargestFileSize(test::ShapeOf(16, 16, MiB),
                                           biggerContainer->Info()) -
                      1;
  ASSERT_LT(writer.LargestFileSize(test::ShapeOf(1, 1, 4096),
                                   container->Info()),
            space.MaxFileSize);
  FakeVolume(space);
  TTrimOptions single = Bare();
  caught = Catch([&] { TrimImage(*biggerContainer, dir_ / "copy.vhdx", single, "", nullptr); });
  EXPECT_EQ(caught.reason, TReasonKind::rkCannotSave);
  EXPECT_EQ(caught.message.rfind("The copy may pass the ", 0), 0u) << caught.message;
  if (usesFake) {
    caught = Catch([&] { TrimImage(*container, output, options, dir_ / "final.vmdk", nullptr); });
    EXPECT_EQ(caught.message, "fake split writer");  // every check passed
  }
}

TEST_F(TrimDriver, FormatAndLayoutResolution) {
  TContainerFormat format;
  TContainerLayout layout;
  TTrimOptions options = Bare();
  ResolveFormatLayout("copy.vhdx", options, TContainerFormat::cfRaw, TContainerLayout::clSingle, format, layout);
  EXPECT_EQ(format, TContainerFormat::cfVhdx);
  ResolveFormatLayout("copy.img", options, TContainerFormat::cfQcow2, TContainerLayout::clSingle, format, layout);
  EXPECT_EQ(format, TContainerFormat::cfRaw);
  ResolveFormatLayout("copy.out", options, TContainerFormat::cfQcow2, TContainerLayout::clSingle, format, layout);
  EXPECT_EQ(format, TContainerFormat::cfQcow2);
  options.Format = TContainerFormat::cfVhdx;
  ResolveFormatLayout("copy.img", options, TContainerFormat::cfQcow2, TContainerLayout::clSplit, format, layout);
  EXPECT_EQ(format, TContainerFormat::cfVhdx);
  EXPECT_EQ(layout, TContainerLayout::clSingle);

  EXPECT_EQ(ExpectedOutputFiles("a.qcow2", nullptr, options), std::vector<std::string>{"a.qcow2"});
  const auto analysis = AnalyseImage(image_);
  EXPECT_EQ(ExpectedOutputFiles("a.qcow2", analysis.get(), Defaults()),
            std::vector<std::string>{"a.qcow2"});
  auto container = OpenImage(image_);
  EXPECT_EQ(FindSourceFileAt(*container, {"", dir_ / "missing", image_}), image_);
  EXPECT_EQ(FindSourceFileAt(*container, {dir_ / "missing"}), "");
}

}  // namespace
}  // namespace pelmor
