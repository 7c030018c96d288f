// Image discovery: names, the content probe of raw images, the two natural orders, and
// folder scans with split VMDK pieces, the work files of interrupted trims, symbolic links,
// FIFOs and devices.
#include "engine/trim/discovery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "engine/containers/registry.h"
#include "engine/containers/vmdkname.h"
#include "engine/core/errors.h"
#include "engine/filesystems/volume.h"
#include "tests/support/fixture.h"
#include "tests/support/testtools.h"
#include "tests/support/sizes.h"

namespace pelmor {
namespace {

using test::ShellQuote;
using test::TTempDir;
using TBytesV = std::vector<uint8_t>;


int Sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

TBytesV WithBootSignature(size_t size) {
  TBytesV bytes(size);
  bytes[510] = 0x55;
  bytes[511] = 0xAA;
  return bytes;
}

const char DescriptorText[] = "# Disk DescriptorFile\nversion=1\n";

void WriteText(const std::string& path, const std::string& text) {
  test::WriteFileBytes(path, TBytesV(text.begin(), text.end()));
}

class Discovery : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RegisterContainerClasses();
    RegisterVolumeReaders();
  }
  TTempDir dir_;
};

TEST_F(Discovery, NaturalOrders) {
  struct TRow {
    const char* a;
    const char* b;
    int numerically;  // sign of CompareNamesNumerically
    int naturally;    // sign of CompareFileNamesNaturally (C locale)
  };
  const TRow rows[] = {
      {"disk9.vmdk", "disk10.vmdk", -1, -1},
      {"disk010", "disk10", -1, -1},  // equal values: more digits first / final byte comparison
      {"a0", "a00", -1, 1},  // more digits first in the natural order
      {"a01", "a1", -1, -1},
      {"Disk2", "disk10", -1, -1},
      {"abc", "abd", -1, -1},
      {"x1", "x1", 0, 0},
      {"v99999999999999999999999", "v100000000000000000000000", -1, -1},
      {"\xC3\xA9t\xC3\xA9" "2", "\xC3\xA9t\xC3\xA9" "10", -1, -1},
      {"", "a", -1, -1},
      {"disk", "disk1", -1, -1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.a) + " / " + row.b);
    EXPECT_EQ(Sign(CompareNamesNumerically(row.a, row.b)), row.numerically);
    EXPECT_EQ(Sign(CompareNamesNumerically(row.b, row.a)), -row.numerically);
    EXPECT_EQ(Sign(CompareFileNamesNaturally(row.a, row.b)), row.naturally);
    EXPECT_EQ(Sign(CompareFileNamesNaturally(row.b, row.a)), -row.naturally);
  }
  std::vector<std::string> list = {"disk10", "disk9", "Disk1", "disk09"};
  SortFileNamesNaturally(list);
  EXPECT_EQ(list, (std::vector<std::string>{"Disk1", "disk09", "disk9", "disk10"}));
}

TEST_F(Discovery, NamesAndSizes) {
  for (const char* name : {"a.vhdx", "a.VHD", "a.vdi", "a.vmdk", "a.qcow2", "a.img", "a.RAW",
                           "a.dd", "a.bin"})
    EXPECT_TRUE(IsImageFileName(name)) << name;
  for (const char* name : {"a.txt", "a", "a.auto", "vhdx", "a.img.pelmor-old"})
    EXPECT_FALSE(IsImageFileName(name)) << name;
  EXPECT_FALSE(IsPlausibleDiskSize(1048575));
  EXPECT_TRUE(IsPlausibleDiskSize(1048576));
  EXPECT_FALSE(IsPlausibleDiskSize(1048576 + 100));
  EXPECT_FALSE(IsPlausibleDiskSize(0));
  EXPECT_EQ(ImageFileMask(), "*.vhdx;*.vhd;*.vdi;*.vmdk;*.qcow2;*.img;*.raw;*.dd;*.bin");
  EXPECT_TRUE(EndsWithText("disk.IMG.Pelmor-Old", ".pelmor-old"));
  EXPECT_FALSE(EndsWithText(".pelmor-old", ".pelmor-old"));  // must be longer
  std::string image;
  EXPECT_TRUE(ImageOfLeftoverName("disk.vhdx.pelmor-tmp", image));
  EXPECT_EQ(image, "disk.vhdx");
  EXPECT_FALSE(ImageOfLeftoverName("notes.txt.pelmor-old", image));
  EXPECT_EQ(image, "notes.txt");
  EXPECT_FALSE(ImageOfLeftoverName("disk.vhdx", image));
  EXPECT_EQ(image, "disk.vhdx");
}

TEST_F(Discovery, SplitVmdkPieceNames) {
  const std::pair<const char*, const char*> rows[] = {
      {"a-s001.vmdk", "a.vmdk"},
      {"/vm/disk-s001.vmdk", "/vm/disk.vmdk"},
      {"DISK-F012.VMDK", "DISK.VMDK"},
      {"disk-s0001.vmdk", "disk.vmdk"},
      {"disk-s01.vmdk", nullptr},
      {"/vm/-s001.vmdk", nullptr},
      {"-s001.vmdk", nullptr},
      {"disk-x001.vmdk", nullptr},
      {"disk-s001.vmdkx", nullptr},
      {"disk_s001.vmdk", nullptr},
      {"disk.vmdk", nullptr},
  };
  for (const auto& [name, descriptor] : rows) {
    std::string out = "untouched";
    EXPECT_EQ(VmdkPieceDescriptorName(name, out), descriptor != nullptr) << name;
    EXPECT_EQ(out, descriptor ? descriptor : "") << name;
  }
  WriteText(dir_ / "d.vmdk", DescriptorText);
  WriteText(dir_ / "short.vmdk", "# Disk Descriptor");
  EXPECT_TRUE(IsVmdkDescriptorFile(dir_ / "d.vmdk"));
  EXPECT_FALSE(IsVmdkDescriptorFile(dir_ / "short.vmdk"));
  EXPECT_FALSE(IsVmdkDescriptorFile(dir_ / "missing.vmdk"));
  EXPECT_FALSE(IsVmdkDescriptorFile(""));
  ASSERT_EQ(::mkfifo((dir_ / "fifo.vmdk").c_str(), 0600), 0);
  EXPECT_FALSE(IsVmdkDescriptorFile(dir_ / "fifo.vmdk"));
}

TEST_F(Discovery, ContentProbe) {
  test::WriteFileBytes(dir_ / "blank.img", TBytesV(MiB));
  test::WriteFileBytes(dir_ / "mbr.img", WithBootSignature(MiB));
  test::WriteFileBytes(dir_ / "short.img", WithBootSignature(MiB - 1));
  TBytesV lvm(MiB);
  const std::string label = "LABELONE";
  std::copy(label.begin(), label.end(), lvm.begin() + 512);
  test::WriteFileBytes(dir_ / "lvm.img", lvm);
  EXPECT_FALSE(LooksLikeDiskImage(dir_ / "blank.img"));
  EXPECT_TRUE(LooksLikeDiskImage(dir_ / "mbr.img"));
  EXPECT_FALSE(LooksLikeDiskImage(dir_ / "short.img"));
  EXPECT_TRUE(LooksLikeDiskImage(dir_ / "lvm.img"));
  EXPECT_FALSE(LooksLikeDiskImage(dir_ / "missing.img"));
  ASSERT_EQ(::mkfifo((dir_ / "pipe.img").c_str(), 0600), 0);
  EXPECT_FALSE(LooksLikeDiskImage(dir_ / "pipe.img"));
  // Held by another program: counted as an image without being read.
  test::TForeignLock lock(dir_ / "blank.img", test::TForeignLockKind::lkOfdWrite);
  ASSERT_TRUE(lock.Held());
  EXPECT_TRUE(LooksLikeDiskImage(dir_ / "blank.img"));
}

TEST_F(Discovery, ContentProbeFindsFileSystemsAndContainersByTheirSignatures) {
  PELMOR_REQUIRE_TOOL("mkfs.ext4", "e2fsprogs");
  PELMOR_REQUIRE_TOOL("qemu-img", "qemu-utils");
  test::MakeSparseFile(dir_ / "ext.bin", 4 * MiB);
  test::RunOrFail("mkfs.ext4 -q -F " + ShellQuote(dir_ / "ext.bin"));
  test::RunOrFail("qemu-img create -q -f qcow2 " + ShellQuote(dir_ / "q.raw") + " 8M");
  test::RunOrFail("truncate -s 1M " + ShellQuote(dir_ / "q.raw"));  // a plausible size
  EXPECT_TRUE(LooksLikeDiskImage(dir_ / "ext.bin"));
  EXPECT_TRUE(LooksLikeDiskImage(dir_ / "q.raw"));
}

// The scan's folder, built once per test.
class Scan : public Discovery {
 protected:
  void SetUp() override {
    const std::string r = dir_.Path() + "/";
    for (const char* name : {"disk10.vmdk", "disk9.vmdk", "notes.txt"}) test::WriteFileBytes(r + name, {});
    test::WriteFileBytes(r + "small.img", WithBootSignature(MiB - 512 + 511));
    test::WriteFileBytes(r + "blank.img", TBytesV(MiB));
    test::WriteFileBytes(r + "mbr.img", WithBootSignature(MiB));
    test::WriteFileBytes(r + "locked.raw", TBytesV(MiB));
    // FIFOs and devices by image names are never opened, never listed.
    EXPECT_EQ(::mkfifo((r + "pipe.img").c_str(), 0600), 0);
    EXPECT_EQ(::mkfifo((r + "pipe.vhdx").c_str(), 0600), 0);
    EXPECT_EQ(::symlink("/dev/zero", (r + "zero.vhdx").c_str()), 0);
    EXPECT_EQ(::symlink("/dev/null", (r + "null.bin").c_str()), 0);
    // A link to an image file is listed under its own name.
    EXPECT_EQ(::symlink("disk9.vmdk", (r + "link.vhdx").c_str()), 0);
    // A split disk: only its descriptor. Pieces without a descriptor: each one.
    WriteText(r + "vm.vmdk", DescriptorText);
    test::WriteFileBytes(r + "vm-s001.vmdk", {1});
    test::WriteFileBytes(r + "vm-s002.vmdk", {2});
    test::WriteFileBytes(r + "lone-s001.vmdk", {1});
    test::WriteFileBytes(r + "lone-s002.vmdk", {2});
    // Work files of interrupted trims.
    test::WriteFileBytes(r + "gone.qcow2.pelmor-old", {1});
    test::WriteFileBytes(r + "here.vhdx", {});
    std::filesystem::create_directories(r + "here.vhdx.pelmor-tmp");
    test::WriteFileBytes(r + "here.vhdx.pelmor-tmp/here.vhdx", {});
    std::filesystem::create_directories(r + "away.vhdx.pelmor-tmp");
    test::WriteFileBytes(r + "away.vhdx.pelmor-tmp/pelmor-commit", {});
    test::WriteFileBytes(r + "away.vhdx.pelmor-tmp/away.vhdx", {});
    std::filesystem::create_directories(r + "away.vhdx.pelmor-old");
    test::WriteFileBytes(r + "away.vhdx.pelmor-old/away.vhdx", {});
    // A split disk caught with its descriptor set aside and one new piece moved in.
    std::filesystem::create_directories(r + "split.vmdk.pelmor-old");
    WriteText(r + "split.vmdk.pelmor-old/split.vmdk", DescriptorText);
    test::WriteFileBytes(r + "split.vmdk.pelmor-old/split-s002.vmdk", {2});
    test::WriteFileBytes(r + "split-s001.vmdk", {1});
    // A link loop and a sub-folder tree.
    EXPECT_EQ(::symlink(".", (r + "loop").c_str()), 0);
    std::filesystem::create_directories(r + "sub/deeper");
    test::WriteFileBytes(r + "sub/b10.qcow2", {});
    test::WriteFileBytes(r + "sub/b2.qcow2", {});
    test::WriteFileBytes(r + "sub/deeper/c.vdi", {});
  }
  std::vector<std::string> Expected(bool recursive) const {
    std::vector<std::string> names = {"away.vhdx", "disk9.vmdk", "disk10.vmdk",   "gone.qcow2",
                                      "here.vhdx", "link.vhdx",  "locked.raw",    "lone-s001.vmdk",
                                      "lone-s002.vmdk", "mbr.img", "split.vmdk", "vm.vmdk"};
    if (recursive)
      for (const char* name : {"sub/b2.qcow2", "sub/b10.qcow2", "sub/deeper/c.vdi"}) names.push_back(name);
    for (auto& name : names) name = dir_.Path() + "/" + name;
    return names;
  }
};

TEST_F(Scan, ListsImagesInNaturalOrderDepthFirst) {
  test::TForeignLock lock(dir_ / "locked.raw", test::TForeignLockKind::lkOfdWrite);
  ASSERT_TRUE(lock.Held());
  for (bool recursive : {false, true}) {
    SCOPED_TRACE(recursive ? "in depth" : "one folder");
    std::vector<std::string> list;
    ScanFolderForImages(dir_.Path() + "/", recursive, list, nullptr);
    EXPECT_EQ(list, Expected(recursive));
  }
}

TEST_F(Scan, ReportsProgressAndStopsKeepingWhatItFound) {
  std::vector<std::string> list = {"earlier"};
  TProgressSink sink;
  std::vector<int64_t> done;
  sink.OnProgress = [&](int32_t phase, int64_t count, int64_t total) {
    EXPECT_EQ(phase, 0);
    EXPECT_EQ(total, 0);
    done.push_back(count);
    sink.Cancel();  // takes effect at the next report, when "sub" is entered
  };
  EXPECT_THROW(ScanFolderForImages(dir_.Path(), true, list, &sink), ECancelled);
  // The first folder's images were listed.
  std::vector<std::string> expected = {"earlier"};
  for (const auto& path : Expected(false)) expected.push_back(path);
  for (auto& path : expected)
    if (path.find("locked.raw") != std::string::npos) path.clear();  // not held: not an image
  expected.erase(std::remove(expected.begin(), expected.end(), ""), expected.end());
  EXPECT_EQ(list, expected);
  EXPECT_EQ(done, std::vector<int64_t>{1});
}

// The system reads a path up to its NUL, so "<folder>\0x" opens the folder while every
// entry's path ("<folder>\0x/name") is the folder again: each would look like a folder,
// without end. Such a path is refused before anything is read.
TEST_F(Scan, AFolderPathHoldingANulScansNothing) {
  std::vector<std::string> list;
  TProgressSink sink;
  int reports = 0;
  sink.OnProgress = [&](int32_t, int64_t, int64_t) {
    if (++reports >= 100) sink.Cancel();  // ends a runaway scan
  };
  TScanCounts counts;
  EXPECT_NO_THROW(ScanFolderForImages(dir_.Path() + std::string("\0x", 2), true, list, &sink, {}, &counts));
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(reports, 0);
  EXPECT_EQ(counts.Folders, 0);
}

// The work is bounded: folders entered and entries read are counted and capped, and a scan
// that meets a cap ends with what it found so far, in order.
TEST_F(Scan, LimitsEndTheScanKeepingWhatItFound) {
  test::TForeignLock lock(dir_ / "locked.raw", test::TForeignLockKind::lkOfdWrite);
  ASSERT_TRUE(lock.Held());
  std::vector<std::string> list;
  TScanCounts counts;
  ScanFolderForImages(dir_.Path(), true, list, nullptr, {}, &counts);
  EXPECT_EQ(list, Expected(true));
  EXPECT_FALSE(counts.Truncated);
  // The top folder, sub, sub/deeper and the five .pelmor-tmp/.pelmor-old folders are no
  // sub-folders to scan: three folders entered.
  EXPECT_EQ(counts.Folders, 3);
  const int64_t entries = counts.Entries;
  EXPECT_GT(entries, 25);

  TScanLimits twoFolders;
  twoFolders.MaxFolders = 2;
  list.clear();
  ScanFolderForImages(dir_.Path(), true, list, nullptr, twoFolders, &counts);
  std::vector<std::string> expected = Expected(true);
  expected.pop_back();  // sub/deeper/c.vdi: the third folder is not entered
  EXPECT_EQ(list, expected);
  EXPECT_TRUE(counts.Truncated);
  EXPECT_EQ(counts.Folders, 2);

  TScanLimits fewEntries;
  fewEntries.MaxEntries = 2;
  list.clear();
  ScanFolderForImages(dir_.Path(), true, list, nullptr, fewEntries, &counts);
  EXPECT_TRUE(counts.Truncated);
  EXPECT_EQ(counts.Entries, 2);
  EXPECT_LE(list.size(), 2u);
}

TEST_F(Scan, AFolderThatCannotBeListedGivesNothing) {
  std::vector<std::string> list;
  ScanFolderForImages(dir_ / "missing", true, list, nullptr);
  EXPECT_TRUE(list.empty());
}

}  // namespace
}  // namespace pelmor
