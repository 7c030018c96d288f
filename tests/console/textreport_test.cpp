// The console's text reports on analyses and trim reports built by hand, so every line
// kind (nested volumes, refused volumes, discardables, the 1 MiB lines) is pinned exactly;
// plus the batch line and the outcome line of a console run.
#include "console/textreport.h"

#include <gtest/gtest.h>

#include <sstream>

#include "console/consolerun.h"
#include "engine/trim/jobs.h"
#include "tests/support/sizes.h"

namespace pelmor {
namespace {


// Fills in only the partition part of a volume report; the file system, sizes, reasons and notes
// keep their defaults until a test sets them. A parent of 0 puts the volume at the top level,
// another value names the Index of the volume that holds it.
TVolumeReport Volume(int32_t index, int32_t parent, TPartitionScheme scheme, const char* type,
                     int64_t start, int64_t length) {
  TVolumeReport volume;
  volume.Partition.Index = index;
  volume.Partition.Parent = parent;
  volume.Partition.Scheme = scheme;
  volume.Partition.TypeText = type;
  volume.Partition.Start = start;
  volume.Partition.Length = length;
  return volume;
}

// An MBR disk: an ext4 partition, an LVM partition holding a logical volume that holds a
// thin volume, a LUKS partition and an unreadable partition.
std::unique_ptr<TAnalysis> SampleAnalysis(int64_t blockSize, bool discardables) {
  // The sizes are picked so that each figure in the expected texts can be worked out by hand.
  // Changing one here means changing SampleHead, SampleVolumes and the trim and batch lines that
  // use the same analysis.
  auto analysis = std::make_unique<TAnalysis>();
  analysis->FileName = "/images/disk.vmdk";
  // The odd 512 bytes make the exact count (3146240) differ from the rounded "3.0 MB" beside it,
  // so the report must print both.
  analysis->FileSize = 3 * MiB + 512;
  // Percentages of the file are taken from this size on disk, not from FileSize: 1.5 MiB
  // reclaimable out of 2 MiB is 75%.
  analysis->SizeOnDisk = 2 * MiB;
  analysis->Files = {"/images/disk.vmdk", "/images/disk-s001.vmdk", "/images/disk-s002.vmdk"};
  analysis->Layout = TContainerLayout::clSplit;
  analysis->Format = TContainerFormat::cfVmdk;
  analysis->VirtualSize = 100 * MiB;
  analysis->SectorSize = 512;
  analysis->BlockSize = blockSize;
  // 1600 blocks of 64 KiB make up the 100 MiB virtual size, and the three state counts below add
  // up to 1600. The count stays the same when a caller passes another blockSize.
  analysis->BlockCount = 1600;
  analysis->BlockCounts[TBlockState::bsPresent] = 40;
  analysis->BlockCounts[TBlockState::bsZero] = 2;
  analysis->BlockCounts[TBlockState::bsAbsent] = 1558;
  analysis->Partitioning = TPartitionScheme::psMbr;

  // Used and free are 3 and 7 MiB of a 10 MiB total, which gives the 30% and 70% of the expected
  // lines.
  TVolumeReport ext4 = Volume(1, 0, TPartitionScheme::psMbr, "Linux", MiB, 10 * MiB);
  ext4.Kind = TFsKind::fkExt4;
  ext4.Label = "root";
  ext4.Version = "1.0";
  ext4.ClusterSize = 4096;
  ext4.TotalBytes = 10 * MiB;
  ext4.UsedBytes = 3 * MiB;
  ext4.FreeBytes = 7 * MiB;
  if (discardables) {
    ext4.Discardables.push_back({TDiscardKind::dkSwap, "/swapfile", 2 * MiB, {}, false});
    // The last field being true marks a live suspend image: the report still lists the file, but
    // adds that it is kept.
    ext4.Discardables.push_back({TDiscardKind::dkHibernation, "/hiberfil", MiB, {}, true});
  }
  analysis->Volumes.push_back(ext4);

  // A volume with a reason and no file system details: the report goes straight from its heading
  // to "Not trimmed".
  TVolumeReport lvm = Volume(2, 0, TPartitionScheme::psMbr, "Linux LVM", 11 * MiB, 60 * MiB);
  lvm.Reason = "Holds an LVM physical volume";
  lvm.ReasonKind = TReasonKind::rkKeptAsIs;
  analysis->Volumes.push_back(lvm);

  // Parent 2 nests this volume one level down, and psNone leaves out the "MBR: " prefix that the
  // partitions have.
  TVolumeReport lv = Volume(3, 2, TPartitionScheme::psNone, "LVM logical volume", 12 * MiB, 50 * MiB);
  lv.Partition.Name = "vg0/data";
  lv.Kind = TFsKind::fkXfs;
  lv.ClusterSize = 4096;
  // A total of zero must not be divided by: the used and free lines show "-" where the percentage
  // would be. The empty label, in turn, is printed as a pair of quotes.
  lv.TotalBytes = 0;
  lv.Note = "Journal replayed in memory";
  analysis->Volumes.push_back(lv);

  TVolumeReport thin = Volume(4, 3, TPartitionScheme::psNone, "Thin volume", 0, 20 * MiB);
  // A virtual volume has no place on the disk to report, so its heading gives the length without
  // an "at" offset. Its parent is the logical volume, which puts it two levels deep.
  thin.Partition.Virtual = true;
  // LUKS is no file system, so the expected text introduces this kind with "Volume:" instead of
  // "File system:".
  thin.Kind = TFsKind::fkLuks;
  thin.Label = "secret";
  thin.Reason = "Encrypted; copied as it is";
  thin.ReasonKind = TReasonKind::rkEncrypted;
  analysis->Volumes.push_back(thin);

  TVolumeReport broken = Volume(5, 0, TPartitionScheme::psMbr, "Linux", 72 * MiB, 28 * MiB);
  broken.Reason = "Superblock at 0x400: bad magic";
  broken.ReasonKind = TReasonKind::rkDamaged;
  broken.Kind = TFsKind::fkUnknown;
  analysis->Volumes.push_back(broken);

  // 1.5 MiB, and 3.5 MiB with discards. Against the 2 MiB on disk these become 75% and 175%; the
  // share is not capped at 100%.
  analysis->ReclaimableAtBlockSize = MiB + MiB / 2;
  analysis->ReclaimableAtBlockSizeWithDiscards = 3 * MiB / 2 + 2 * MiB;
  // Only the last of the eight entries is 3 MiB. The expected texts show 1.0 MB when nothing is
  // discarded and 3.0 MB when page, hibernation and swap files all go. These differ from the
  // figures at the block size, so a mix-up of the two sets shows.
  analysis->ReclaimableAt1Mb = {MiB, MiB, MiB, MiB, MiB, MiB, MiB, 3 * MiB};
  // Counts the 2 MiB swap file but not the 1 MiB hibernation file, which is kept. The figures with
  // discards above stay set even when this is 0, and the report must then leave the "discarding"
  // lines out.
  analysis->DiscardableBytes = discardables ? 2 * MiB : 0;
  return analysis;
}

// Each nesting level shifts the text by three columns: headings start at column 2, 5 and 8, and
// their detail lines three further in. The mark in the middle stands where the ext4 volume's
// discardable lines go and has to be replaced through Expand before comparing.
const char SampleVolumes[] =
    "  1. MBR: Linux at 1.0 MB, 10.0 MB\n"
    "     File system: ext4 1.0 \"root\", 4.0 KB clusters\n"
    "     Used:        3.0 MB (30%)\n"
    "     Free:        7.0 MB (70%)\n"
    "%DISCARDABLES%"
    "  2. MBR: Linux LVM at 11.0 MB, 60.0 MB\n"
    "     Not trimmed: Holds an LVM physical volume (copied verbatim)\n"
    "     3. LVM logical volume at 12.0 MB, 50.0 MB\n"
    "        Name:        vg0/data\n"
    "        File system: XFS \"\", 4.0 KB clusters\n"
    "        Used:        0 B (-)\n"
    "        Free:        0 B (-)\n"
    "        Note:        Journal replayed in memory\n"
    "        4. Thin volume, 20.0 MB\n"
    "           Volume:      LUKS \"secret\"\n"
    "           Not trimmed: Encrypted; copied as it is (copied verbatim)\n"
    "  5. MBR: Linux at 72.0 MB, 28.0 MB\n"
    "     Not trimmed: Superblock at 0x400: bad magic (copied verbatim)\n";

// The text must contain the mark: without it find returns npos and replace throws
// std::out_of_range.
std::string Expand(std::string text, const std::string& discardables) {
  const std::string mark = "%DISCARDABLES%";
  text.replace(text.find(mark), mark.size(), discardables);
  return text;
}

const char SampleHead[] =
    "File:          /images/disk.vmdk\n"
    "File size:     3.0 MB (3146240 bytes) in 3 files, 2.0 MB on disk\n"
    "Container:     VMDK (split), 64.0 KB blocks, 512-byte sectors\n"
    "Virtual size:  100.0 MB (104857600 bytes)\n"
    "Blocks:        1600 total, 40 present, 2 zero, 1558 unallocated\n"
    "Partitioning:  MBR\n";

TEST(TextReport, AnalysisWithNestedAndRefusedVolumes) {
  // 64 KiB blocks differ from 1 MiB, so the report must end with two reclaimable figures, one at
  // the image's own block size and one at 1 MiB, each followed by its line with discards.
  auto analysis = SampleAnalysis(65536, true);
  std::ostringstream out;
  WriteAnalysisReport(out, *analysis);
  const std::string expected =
      std::string(SampleHead) +
      Expand(SampleVolumes,
             "     Discardable: /swapfile 2.0 MB\n"
             "     Discardable: /hiberfil 1.0 MB, holds a live suspend image, kept\n") +
      "\n"
      "Reclaimable at 64.0 KB blocks:   1.5 MB (75% of the file)\n"
      "  discarding page, hibernation and swap files: 3.5 MB (175%)\n"
      "Reclaimable at 1.0 MB blocks:   1.0 MB (50%)\n"
      "  discarding page, hibernation and swap files: 3.0 MB (150%)\n";
  // Compares the whole text, so an extra line, a lost blank line or a changed column fails as much
  // as a wrong number.
  EXPECT_EQ(out.str(), expected);
}

// A discardable kept because it shares clusters is told once, by the note, and not listed
// as discardable under it.
TEST(TextReport, AKeptDiscardableIsNotListedUnderItsNote) {
  TVolumeReport ntfs = Volume(1, 0, TPartitionScheme::psGpt, "Basic data", MiB, 10 * MiB);
  ntfs.Kind = TFsKind::fkNtfs;
  ntfs.ClusterSize = 4096;
  ntfs.TotalBytes = 10 * MiB;
  ntfs.Note = "pagefile.sys shares clusters with MFT entry 40; its clusters are kept";
  ntfs.Discardables.push_back({TDiscardKind::dkPageFile, "pagefile.sys", 2 * MiB, {}, false});
  // Kept is set on the entry just added and removes its line altogether. That is unlike the live
  // suspend image in SampleAnalysis, which stays listed with the word "kept".
  ntfs.Discardables.back().Kept = true;
  ntfs.Discardables.push_back({TDiscardKind::dkSwap, "swapfile.sys", MiB, {}, false});
  std::ostringstream out;
  // Writes one volume at depth 0 directly, so the test needs no analysis around it.
  WriteVolumeLines(out, ntfs, 0);
  const std::string text = out.str();
  EXPECT_NE(text.find("     Note:        pagefile.sys shares clusters with MFT entry 40; its "
                      "clusters are kept\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("Discardable: pagefile.sys"), std::string::npos) << text;
  // The second file, not marked as kept, proves that only the marked entry is skipped and not the
  // whole list.
  EXPECT_NE(text.find("     Discardable: swapfile.sys 1.0 MB\n"), std::string::npos) << text;
}

// Labels, partition names, file names and reasons come from the image: an escape sequence
// in them is shown escaped, never sent to the terminal.
TEST(TextReport, TextFromTheImageIsShownWithControlsEscaped) {
  TVolumeReport gpt = Volume(1, 0, TPartitionScheme::psGpt, "Linux", MiB, 10 * MiB);
  // The literal is split after \x07 because a hex escape takes in as many hex digits as follow:
  // the "da" of "data" would otherwise become part of it.
  gpt.Partition.Name = "\x1b]0;owned\x07" "data";
  gpt.Kind = TFsKind::fkExt4;
  gpt.Label = "\x1b[2Jroot\xC2\x9B";
  gpt.ClusterSize = 4096;
  gpt.TotalBytes = 10 * MiB;
  gpt.Discardables.push_back({TDiscardKind::dkSwap, "swap\rfile", MiB, {}, false});
  TVolumeReport damaged = Volume(2, 0, TPartitionScheme::psGpt, "Linux", 11 * MiB, MiB);
  damaged.Reason = "sw\x1b[8map: extent block fails its checksum";
  std::ostringstream out;
  WriteVolumeLines(out, gpt, 0);
  WriteVolumeLines(out, damaged, 0);
  const std::string text = out.str();
  // Two kinds of check are needed: the raw control bytes appear nowhere in the output, and the
  // escaped forms below do appear, so text that was merely dropped fails too.
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos) << text;
  EXPECT_NE(text.find("     Name:        \\x1b]0;owned\\x07data\n"), std::string::npos) << text;
  EXPECT_NE(text.find("File system: ext4 \"\\x1b[2Jroot\\u009b\""), std::string::npos) << text;
  EXPECT_NE(text.find("Discardable: swap\\x0dfile"), std::string::npos) << text;
  EXPECT_NE(text.find("Not trimmed: sw\\x1b[8map: extent block"), std::string::npos) << text;
}

TEST(TextReport, OneMegabyteBlocksShowOneReclaimableLine) {
  auto analysis = SampleAnalysis(MiB, false);
  // The analysis still names three files, but a single layout must not print " in 3 files".
  analysis->Layout = TContainerLayout::clSingle;
  analysis->Format = TContainerFormat::cfRaw;
  // With both sizes equal the "on disk" part disappears. This also changes the base of the
  // percentage to 3146240 bytes.
  analysis->SizeOnDisk = analysis->FileSize;
  std::ostringstream out;
  WriteAnalysisReport(out, *analysis);
  const std::string text = out.str();
  EXPECT_NE(text.find("File size:     3.0 MB (3146240 bytes)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Container:     Raw, 1.0 MB blocks, 512-byte sectors\n"), std::string::npos);
  // 1572864 of 3146240 bytes is 49.99%, shown as 49%: percentages are cut off, not rounded. The
  // 1.5 MB comes from ReclaimableAtBlockSize; the 1 MiB table would have given 1.0 MB.
  const std::string tail =
      "\nReclaimable at 1.0 MB blocks:   1.5 MB (49% of the file)\n";
  // Has to stop the test when it fails: the unsigned subtraction below would wrap around and
  // substr would throw.
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
  EXPECT_EQ(text.find("discarding"), std::string::npos);
  EXPECT_EQ(text.find("Discardable:"), std::string::npos);
}

TEST(TextReport, VolumeDepthStopsAtALoop) {
  TAnalysis analysis;
  analysis.Volumes.push_back(Volume(1, 2, TPartitionScheme::psNone, "a", 0, MiB));
  analysis.Volumes.push_back(Volume(2, 1, TPartitionScheme::psNone, "b", 0, MiB));
  analysis.Volumes.push_back(Volume(3, 0, TPartitionScheme::psNone, "c", 0, MiB));
  // Parents that loop: the count stops once it exceeds the number of volumes.
  EXPECT_EQ(VolumeDepth(analysis, 0), 4);
  // The second argument is the position in Volumes, not the partition's Index: position 2 is
  // volume 3, which has no parent. Position 7 is past the end of the three volumes and counts as
  // depth 0.
  EXPECT_EQ(VolumeDepth(analysis, 2), 0);
  EXPECT_EQ(VolumeDepth(analysis, 7), 0);
}

TEST(TextReport, VolumeOrderPutsNestedVolumesUnderTheirParent) {
  // An LVM partition (2) whose logical volumes (4, 5) were found after a later partition (3),
  // and a volume (6) nested in LV 4. Then a loop (7 <-> 8) and an orphan (9) whose parent is gone.
  TAnalysis analysis;
  // The rows are in the order the volumes were found, which is the order they are added to the
  // analysis.
  const struct {
    int32_t index, parent;
  } rows[] = {{1, 0}, {2, 0}, {3, 0}, {4, 2}, {5, 2}, {6, 4}, {7, 8}, {8, 7}, {9, 42}};
  for (const auto& row : rows)
    analysis.Volumes.push_back(
        Volume(row.index, row.parent, TPartitionScheme::psNone, "v", 0, MiB));
  std::vector<int32_t> printed;
  // VolumeOrder gives positions in Volumes; they are turned into partition indexes here so that
  // the expected list reads like the rows above.
  for (const size_t i : VolumeOrder(analysis))
    printed.push_back(analysis.Volumes[i].Partition.Index);
  // Children follow their parent at once, depth first: 2, then 4 with its own child 6, then 5, and
  // only then 3. The loop and the orphan cannot be reached from a top-level volume, yet they must
  // come out once each, after the rest.
  EXPECT_EQ(printed, (std::vector<int32_t>{1, 2, 4, 6, 5, 3, 7, 8, 9}));

  std::ostringstream out;
  WriteAnalysisReport(out, analysis);
  const std::string text = out.str();
  // Five leading spaces mean one level of nesting, so this finds volume 4 only if it is also
  // indented under its parent.
  const size_t lv = text.find("     4. ");
  const size_t later = text.find("  3. ");
  // Both positions must be real before they are compared: a missing volume 3 would give npos, the
  // largest value, and the comparison would pass.
  ASSERT_NE(lv, std::string::npos);
  ASSERT_NE(later, std::string::npos);
  EXPECT_LT(lv, later);
}

// The three parameters choose the wording. outputOnDisk is set against the 2 MiB the sample source
// takes on disk: 1 MiB is a saving of 50%, 512 KiB one of 75%, and 3 MiB a growth of 1 MiB.
std::unique_ptr<TTrimReport> SampleTrimReport(bool inPlace, int64_t outputOnDisk, bool verified) {
  auto report = std::make_unique<TTrimReport>();
  report->Analysis = SampleAnalysis(65536, false);
  report->Output = inPlace ? "/images/disk.vmdk" : "/out/disk.vhdx";
  report->OutputFormat = inPlace ? TContainerFormat::cfVmdk : TContainerFormat::cfVhdx;
  report->OutputLayout = inPlace ? TContainerLayout::clSplit : TContainerLayout::clSingle;
  report->BlockSize = inPlace ? 65536 : MiB;
  report->BlocksTotal = 100;
  report->DiscardedBytes = 5 * MiB;
  report->Rebuild.OutputSize = 3 * MiB;
  report->Rebuild.OutputSizeOnDisk = outputOnDisk;
  // Only the number of names reaches the text (" in 2 files"), so placeholders do for the split
  // output.
  report->Rebuild.OutputFiles = inPlace ? std::vector<std::string>{"a", "b"}
                                        : std::vector<std::string>{"/out/disk.vhdx"};
  // Written, zero and left out (30, 5 and 65) add up to the 100 of BlocksTotal.
  report->Rebuild.BlocksWritten = 30;
  report->Rebuild.BlocksZero = 5;
  report->Rebuild.BlocksLeftOut = 65;
  report->Rebuild.BytesZeroed = 4096;
  report->Verified = verified;
  report->BytesCompared = 10 * MiB;
  report->BytesZeroChecked = verified ? 2 * MiB : 0;
  report->InPlace = inPlace;
  return report;
}

TEST(TextReport, TrimReportLines) {
  // The cases are a smaller copy, a trim in place and a copy that grew and was not verified. In
  // the last one the size on disk equals the output size of 3 MiB, so that line has no "on disk"
  // part.
  const struct {
    bool inPlace;
    int64_t onDisk;
    bool verified;
    std::string tail;
  } cases[] = {
      {false, MiB, true,
       "Output:        /out/disk.vhdx\n"
       "Output size:   3.0 MB (3145728 bytes), 1.0 MB on disk\n"
       "Written as:    VHDX, 1.0 MB blocks: 30 written, 5 zero, 65 left out of 100\n"
       "Discarded:     5.0 MB of page, hibernation and swap files\n"
       "Zeroed:        4.0 KB of free space inside kept blocks\n"
       "Smaller by:    1.0 MB (50% of the source file)\n"
       "Verified:      10.0 MB compared with the source, 2.0 MB of free space checked for zeros\n"},
      {true, MiB / 2, true,
       "Output:        /images/disk.vmdk\n"
       "Output size:   3.0 MB (3145728 bytes) in 2 files, 512.0 KB on disk\n"
       "Written as:    VMDK (split), 64.0 KB blocks: 30 written, 5 zero, 65 left out of 100\n"
       "Discarded:     5.0 MB of page, hibernation and swap files\n"
       "Zeroed:        4.0 KB of free space inside kept blocks\n"
       "Freed:         1.5 MB (75% of the source file)\n"
       "Verified:      10.0 MB compared with the source, 2.0 MB of free space checked for zeros\n"},
      {false, 3 * MiB, false,
       "Output:        /out/disk.vhdx\n"
       "Output size:   3.0 MB (3145728 bytes)\n"
       "Written as:    VHDX, 1.0 MB blocks: 30 written, 5 zero, 65 left out of 100\n"
       "Discarded:     5.0 MB of page, hibernation and swap files\n"
       "Zeroed:        4.0 KB of free space inside kept blocks\n"
       "Grew by:       1.0 MB (the output's overhead outweighs what was dropped)\n"
       "Verified:      no (--no-verify)\n"},
  };
  for (const auto& c : cases) {
    auto report = SampleTrimReport(c.inPlace, c.onDisk, c.verified);
    std::ostringstream analysisText;
    WriteAnalysisReport(analysisText, *report->Analysis);
    std::ostringstream out;
    WriteTrimReport(out, *report);
    // The trim report must begin with the same text that WriteAnalysisReport gives for its
    // analysis, then a blank line and the tail. The analysis text is generated, as its content is
    // pinned by the tests above.
    EXPECT_EQ(out.str(), analysisText.str() + "\n" + c.tail);
  }
}

TEST(TextReport, SmallTexts) {
  EXPECT_EQ(ContainerText(TContainerFormat::cfQcow2, TContainerLayout::clSingle), "QCOW2");
  EXPECT_EQ(ContainerText(TContainerFormat::cfVmdk, TContainerLayout::clSplit), "VMDK (split)");
  EXPECT_EQ(FilesText(TContainerLayout::clSingle, 1), "");
  EXPECT_EQ(FilesText(TContainerLayout::clSplit, 4), " in 4 files");
  EXPECT_EQ(SizeOnDiskText(MiB, MiB), "");
  EXPECT_EQ(SizeOnDiskText(MiB, 4096), ", 4.0 KB on disk");
  // Here the space does suffice, 3 MiB free for 2 MiB needed: the text is a warning that it is
  // tight, not a refusal.
  TVolumeNeed need;
  need.Space.MountPoint = "/srv";
  need.Space.FreeBytes = 3 * MiB;
  need.Need = 2 * MiB;
  EXPECT_EQ(SpaceTightText(need),
            "space is tight on /srv: 2.0 MB needed, 3.0 MB free; an image that does not fit is "
            "left as it is");
  EXPECT_EQ(FsKindText(TFsKind::fkThinPool), "LVM thin pool");
  EXPECT_EQ(FsKindText(TFsKind::fkHfs), "HFS+");
  EXPECT_EQ(PartitioningText(TPartitionScheme::psVolume), "none (bare volume)");
  // A whole of zero or less has no percentage and gives "-"; 1 of 3 is cut off to 33%.
  EXPECT_EQ(FormatPercent(1, 0), "-");
  EXPECT_EQ(FormatPercent(1, 3), "33%");
  EXPECT_EQ(FormatPercent(1, -5), "-");
}

// ---------------------------------------------------------------------------------
// Batch and outcome lines of a console run

class ConsoleRunLines : public ::testing::Test {
 protected:
  TCommandLine commandLine;
  TImageItem item{"/images/disk.vmdk", TContainerFormat::cfAuto};

  // Puts the item into the state after a successful analysis. It leaves AnalysisReason as it was,
  // so a reason set earlier in a test must not show up in the lines that follow.
  void Ready() {
    item.AnalysisState = TAnalysisState::asReady;
    item.SetAnalysis(SampleAnalysis(65536, true));
  }
};

// Walks one item through its states in order. Each step changes only what it needs, so the steps
// rely on the ones before and cannot be reordered freely.
TEST_F(ConsoleRunLines, BatchLineByState) {
  TConsoleRun run(commandLine);
  EXPECT_EQ(run.FormatBatchLine(item), "/images/disk.vmdk: not analysed");
  item.AnalysisState = TAnalysisState::asDeclined;
  item.AnalysisReason = "Snapshot";
  EXPECT_EQ(run.FormatBatchLine(item), "/images/disk.vmdk: declined: Snapshot");
  item.AnalysisState = TAnalysisState::asFailed;
  // The reason is still "Snapshot"; the state alone decides between "declined" and "failed".
  EXPECT_EQ(run.FormatBatchLine(item), "/images/disk.vmdk: failed: Snapshot");
  Ready();
  // The batch line uses the figures at 1 MiB blocks, 1.0 MB here, and not the 1.5 MB at the
  // image's own 64 KiB blocks. With all discards chosen it moves to 3.0 MB.
  EXPECT_EQ(run.FormatBatchLine(item), "/images/disk.vmdk: 2.0 MB, a trim would free 1.0 MB");
  run.CommandLine.Options.Discards = AllDiscards;
  EXPECT_EQ(run.FormatBatchLine(item), "/images/disk.vmdk: 2.0 MB, a trim would free 3.0 MB");
  // From here on the trim state decides the line, although the analysis is still ready and has a
  // figure to show.
  item.TrimState = TTrimState::tsStopped;
  EXPECT_EQ(run.FormatBatchLine(item), "/images/disk.vmdk: stopped, unchanged");
  item.TrimState = TTrimState::tsDeclined;
  item.TrimReason = "No room";
  EXPECT_EQ(run.FormatBatchLine(item), "/images/disk.vmdk: declined: No room");
  item.TrimState = TTrimState::tsFailed;
  EXPECT_EQ(run.FormatBatchLine(item), "/images/disk.vmdk: failed: No room");
  item.TrimState = TTrimState::tsSaved;
  // 512 KiB left of 2 MiB on disk is 1.5 MB freed, or 75%. The two reports after it cover a copy,
  // whose source is not freed, and a copy that grew, which gets no percentage.
  item.SetTrimReport(SampleTrimReport(true, MiB / 2, true));
  EXPECT_EQ(run.FormatBatchLine(item),
            "/images/disk.vmdk: freed 1.5 MB (75%), now 512.0 KB at /images/disk.vmdk");
  item.SetTrimReport(SampleTrimReport(false, MiB, true));
  EXPECT_EQ(run.FormatBatchLine(item),
            "/images/disk.vmdk: copy smaller by 1.0 MB (50%), 1.0 MB at /out/disk.vhdx");
  item.SetTrimReport(SampleTrimReport(false, 3 * MiB, true));
  EXPECT_EQ(run.FormatBatchLine(item),
            "/images/disk.vmdk: grew by 1.0 MB, now 3.0 MB at /out/disk.vhdx");
}

// The batch's closing line; copies that grew say so instead of a negative saving.
TEST(TextReport, BatchTotalsLineByMode) {
  struct TCase {
    bool InPlace;
    bool TrimMode;
    // Negative when the copies together take more room than the sources; zero still counts as
    // "smaller".
    int64_t Saved;
    const char* Line;
  };
  const TCase cases[] = {
      {true, true, MiB, "2 images, 4.0 MB before, 1.0 MB freed"},
      {false, true, MiB, "2 images, 4.0 MB before, the copies 1.0 MB smaller"},
      {false, true, 0, "2 images, 4.0 MB before, the copies 0 B smaller"},
      {false, true, -2 * MiB, "2 images, 4.0 MB before, the copies 2.0 MB larger"},
      {false, false, MiB, "2 images, 3.0 MB, a trim would free 512.0 KB"},
  };
  // All amounts differ, so each line shows which one it used: trim mode prints OriginalBytes and
  // SavedBytes, analysis mode prints SizeOnDisk and ReclaimableLeft and ignores the saving.
  for (const TCase& c : cases) {
    TJobTotals totals;
    totals.Images = 2;
    totals.OriginalBytes = 4 * MiB;
    totals.SizeOnDisk = 3 * MiB;
    totals.SavedBytes = c.Saved;
    totals.ReclaimableLeft = MiB / 2;
    EXPECT_EQ(BatchTotalsLine(totals, c.InPlace, c.TrimMode), c.Line) << c.Saved;
  }
}

TEST_F(ConsoleRunLines, OutcomeLines) {
  TConsoleRun run(commandLine);
  // Captures standard error around a single call, so each expectation sees only its own lines. A
  // capture has to be ended before the next one starts.
  const auto outcome = [&](bool stopped) {
    testing::internal::CaptureStderr();
    run.WriteOutcome(item, stopped);
    return testing::internal::GetCapturedStderr();
  };
  item.AnalysisState = TAnalysisState::asDeclined;
  item.AnalysisReason = "The guest was not shut down cleanly";
  EXPECT_EQ(outcome(false), "Declined: The guest was not shut down cleanly\n");
  item.AnalysisState = TAnalysisState::asFailed;
  EXPECT_EQ(outcome(false), "Error: The guest was not shut down cleanly\n");
  // A stop during the analysis: nothing was trimmed.
  EXPECT_EQ(outcome(true), "Stopped; the image is unchanged\n");
  Ready();
  // An analysis that succeeded, with no trim run, leaves nothing to tell.
  EXPECT_EQ(outcome(false), "");
  item.TrimState = TTrimState::tsStopped;
  EXPECT_EQ(outcome(false), "Stopped; the image is unchanged\n");
  EXPECT_EQ(outcome(true), "Stopped; the image is unchanged\n");
  item.TrimState = TTrimState::tsFailed;
  item.TrimReason = "Verification failed, output deleted: byte 7 differs";
  EXPECT_EQ(outcome(false), "Error: Verification failed, output deleted: byte 7 differs\n");
  // A trim that failed on its own while the stop was on its way says why it failed.
  EXPECT_EQ(outcome(true), "Error: Verification failed, output deleted: byte 7 differs\n");
  // The hint about leftover files is added after the error line and does not replace it.
  item.Leftover = TLeftover::loTemp;
  EXPECT_EQ(outcome(false),
            "Error: Verification failed, output deleted: byte 7 differs\n"
            "An interrupted trim left files beside /images/disk.vmdk; \"pelmor recover\" puts "
            "the disk back in order.\n");
  item.Leftover = TLeftover::loNone;
}

TEST_F(ConsoleRunLines, AStopAfterTheSwapSaysTheDiskIsTrimmed) {
  // Ctrl+C that arrives once the in-place swap is done (during the re-analysis) cannot undo
  // it: the outcome line must not claim the image is unchanged.
  TConsoleRun run(commandLine);
  Ready();
  // tsSaved together with the stopped flag is the case under test: the trim's own state wins over
  // the stop, and InPlace in the report picks between "in place as" and "saved as".
  item.TrimState = TTrimState::tsSaved;
  item.SetTrimReport(SampleTrimReport(true, MiB / 2, true));
  testing::internal::CaptureStderr();
  run.WriteOutcome(item, true);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Stopped after the trim had finished; the trimmed disk is in place as "
            "/images/disk.vmdk\n");
  item.SetTrimReport(SampleTrimReport(false, MiB, true));
  testing::internal::CaptureStderr();
  run.WriteOutcome(item, true);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Stopped after the trim had finished; the trimmed copy is saved as /out/disk.vhdx\n");
  // WriteOutcome was told of the stop by its argument, while ComputeExitCode takes none, so the
  // flag is set on the run itself. The stop gives exit code 2 even though the item's trim was
  // saved.
  run.StopRequested = true;
  EXPECT_EQ(run.ComputeExitCode(), 2);
}

}  // namespace
}  // namespace pelmor
