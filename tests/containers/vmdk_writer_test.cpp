// VMDK monolithic sparse writer: outputs judged by qemu-img check and compare and reread by
// the reader; the extent layout; the descriptor carried over from a VMDK source or made new;
// every limit refused before the output file exists.
#include <gtest/gtest.h>

#include "engine/containers/registry.h"
#include "engine/containers/vmdk.h"
#include "engine/containers/vmdksplit.h"
#include "engine/core/errors.h"
#include "engine/core/imagefile.h"
#include "tests/support/containertest.h"
#include "tests/support/memdisk.h"
#include "tests/support/roundtrip.h"
#include "tests/support/testtools.h"
#include "tests/support/sizes.h"

namespace pelmor::test {
namespace {

namespace H = VmdkHeader;

// The embedded descriptor's text.
std::string EmbeddedDescriptor(const std::string& path) {
  // The descriptor's start is taken from one byte and its length from two, low byte first. That is
  // enough for outputs with the descriptor at sector 1 and fewer than 65536 sectors of it.
  const auto header = ReadFileRange(path, 0, 512);
  const uint64_t sector = header[H::kDescriptorOffset];
  const uint64_t sectors = header[H::kDescriptorSize] | (uint64_t{header[H::kDescriptorSize + 1]} << 8);
  const auto area = ReadFileRange(path, sector * 512, sectors * 512);
  std::string text(area.begin(), area.end());
  // The area is longer than its text and padded with zeros, so the text ends at the first NUL.
  // Were the area full to its last byte, find would give npos and substr would return all of it.
  return text.substr(0, text.find('\0'));
}

// Copies a container block by block the way the rebuild does.
void CopyImage(const TContainer& source, TContainerWriter& writer) {
  // One buffer of a full block serves for all blocks. The last block may be shorter, so both the
  // read and the write take n from BlockLength and not the buffer's size.
  std::vector<uint8_t> block(static_cast<size_t>(writer.BlockSize()));
  for (int64_t i = 0; i < writer.BlockCount(); ++i) {
    const int32_t n = writer.BlockLength(i);
    // A block with nothing present in the source is skipped, so the output gets no grain for it
    // and qemu-img compare must still see equal disks. The test covers a whole output block, which
    // may span several source blocks or just part of one.
    if (!source.AnyBlockPresent(i * writer.BlockSize(), n)) continue;
    source.ReadAt(i * writer.BlockSize(), block.data(), n);
    writer.WriteBlock(i, block.data(), n);
  }
  writer.Finish();
}

TEST(VmdkWriter, RoundTripsAtSeveralGrainSizes) {
  RegisterContainerClasses();
  struct TCase {
    std::string Name;
    int64_t VirtualSize;
    int64_t BlockSize;
    std::vector<int64_t> (*Order)(int64_t);
  };
  // With 512 entries to a table, the two 4 KiB cases need more than one: 3 MiB + 512 makes 769
  // grains in 2 tables, 5 MiB makes 1280 in 3. The orders therefore make the writer move between
  // tables. The first case ends in a grain of 3 sectors, the 81st; the last case has 3 grains.
  const std::vector<TCase> cases = {
      {"default 64 KiB grains, partial last grain", 5 * MiB + 1536, 0, nullptr},
      {"4 KiB grains, descending", 3 * MiB + 512, 4096, DescendingOrder},
      {"4 KiB grains, tables left and taken up again", 5 * MiB, 4096, InterleavedOrder},
      {"4 MiB grains", 9 * MiB + 512, 4 * MiB, nullptr},
  };
  for (const TCase& tc : cases) {
    SCOPED_TRACE(tc.Name);
    TTempDir dir;
    TRoundTripCase c;
    c.WriterClass = &TVmdkWriter::ClassObject();
    c.VirtualSize = tc.VirtualSize;
    c.BlockSize = tc.BlockSize;
    c.FileName = "out.vmdk";
    c.QemuFormat = "vmdk";
    c.QemuCheck = true;
    // A BlockSize of 0 leaves the choice to the writer, whose default is 65536. The number is
    // repeated here because the grain count and the check on the reread block size need the real
    // value.
    const int64_t bs = tc.BlockSize ? tc.BlockSize : 65536;
    // The grain count is rounded up so that the partial last grain is in the order too: (3146240 +
    // 4095) / 4096 gives 769, where plain division would give 768 and leave the last 512 bytes
    // unwritten.
    if (tc.Order) c.Order = tc.Order((tc.VirtualSize + bs - 1) / bs);
    TRoundTripOutcome out;
    // A fatal failure in the helper returns from the helper alone. The macro ends the test there,
    // before an outcome that was never filled in is judged.
    ASSERT_NO_FATAL_FAILURE(out = RunWriterRoundTrip(c, dir));
    EXPECT_EQ(out.ReadBackBlockSize, bs);
    EXPECT_EQ(out.ReadBackCounts.Zero(), 0);  // zero grains are never written
    EXPECT_GT(out.ReadBackCounts.Absent(), 0);
  }
}

TEST(VmdkWriter, UnfinishedWriterLeavesNoFile) {
  TTempDir dir;
  TRoundTripCase c;
  c.WriterClass = &TVmdkWriter::ClassObject();
  c.VirtualSize = 4 * MiB;
  c.FileName = "out.vmdk";
  ExpectUnfinishedWriterLeavesNoFile(c, dir);
}

TEST(VmdkWriter, LayoutBeforeTheFirstGrainAndMagicLast) {
  // 1 GiB at 64 KiB grains: 16384 grains, 32 tables, 1 directory sector; with 20
  // descriptor sectors the redundant directory is at 21, the directory at 150, and the
  // overhead 384 sectors (279 rounded up to whole grains).
  TVmdkExtentWriter e(2097152, 128, 20);
  // Each table has 512 four-byte entries, so 4 sectors, and 32 of them take 128. The redundant
  // directory at 21 is followed by its tables in 22 to 149, the directory at 150 by its own in 151
  // to 278, which makes 279 sectors in use.
  EXPECT_EQ(e.TableCount(), 32);
  EXPECT_EQ(e.DirSectors(), 1);
  EXPECT_EQ(e.RedundantDirSector(), 21);
  EXPECT_EQ(e.DirSector(), 150);
  EXPECT_EQ(e.OverheadSectors(), 384);
  EXPECT_EQ(e.NextFree(), 384 * 512);

  TTempDir dir;
  TEmptySource source(1024 * MiB);
  const std::string path = dir / "out.vmdk";
  TVmdkWriter writer(path, source, 65536);
  EXPECT_EQ(writer.Extent().DescriptorSectors(), 20);
  // The constructor already gives the file its full metadata area, so the first grain lands at
  // sector 384 whatever its number is.
  EXPECT_EQ(FileSize(path), 384u * 512);
  std::vector<uint8_t> grain(65536, 0xA5);
  // The last grain is written before the first to show that the place in the file follows the
  // order of writing and not the grain number.
  writer.WriteBlock(16383, grain.data(), 65536);
  writer.WriteBlock(0, grain.data(), 65536);
  // Nothing of the header yet: an output stopped here is no VMDK.
  EXPECT_EQ(ReadFileRange(path, 0, 512), std::vector<uint8_t>(512, 0));
  writer.Finish();
  // Two grains of 128 sectors follow the overhead: 640 sectors, or 327680 bytes. The 16382 grains
  // not written take no room.
  EXPECT_EQ(FileSize(path), (384u + 256) * 512);
  const auto header = ReadFileRange(path, 0, 512);
  // Fields are little-endian, so the loop starts at the highest byte and shifts down to the
  // lowest. It reads from the captured header, which must have been fetched after Finish.
  auto le = [&](int64_t at, int width) {
    uint64_t v = 0;
    for (int k = width - 1; k >= 0; --k) v = (v << 8) | header[static_cast<size_t>(at + k)];
    return v;
  };
  EXPECT_EQ(le(H::kMagic, 4), VmdkMagic);
  EXPECT_EQ(le(H::kVersion, 4), 1u);
  EXPECT_EQ(le(H::kFlags, 4), 3u);
  EXPECT_EQ(le(H::kCapacity, 8), 2097152u);
  EXPECT_EQ(le(H::kGrainSize, 8), 128u);
  EXPECT_EQ(le(H::kDescriptorOffset, 8), 1u);
  EXPECT_EQ(le(H::kDescriptorSize, 8), 20u);
  EXPECT_EQ(le(H::kGtEntries, 4), 512u);
  EXPECT_EQ(le(H::kRedundantDirOffset, 8), 21u);
  EXPECT_EQ(le(H::kDirOffset, 8), 150u);
  EXPECT_EQ(le(H::kOverhead, 8), 384u);
  EXPECT_EQ(le(H::kCompression, 2), 0u);
  // These four bytes are in the format to reveal a file damaged by a text-mode transfer, which
  // would change the line ends. They must therefore be exact.
  EXPECT_EQ(std::string(header.begin() + H::kLineEnding, header.begin() + H::kLineEnding + 4),
            "\n \r\n");
  auto back = std::make_unique<TVmdkContainer>(TImageFile::Open(path));
  EXPECT_EQ(back->BlockOffset(16383), 384 * 512);  // written first, placed first
  // The second grain written follows the first directly: 384 + 128 = sector 512.
  EXPECT_EQ(back->BlockOffset(0), 512 * 512);
  EXPECT_EQ(back->BlockCounts().Present(), 2);
}

TEST(VmdkWriter, DescriptorIsNewOrCarriedOverFromAVmdkSource) {
  PELMOR_REQUIRE_TOOL("qemu-img", "qemu-utils");
  RegisterContainerClasses();
  TTempDir dir;

  // A source of another format: the default lines, a new content id, the final name.
  TEmptySource raw(10 * MiB);
  {
    TVmdkWriter writer(dir / "tmp.vmdk", raw, 65536);
    // The file is written as tmp.vmdk, but the descriptor must carry the name the file will have
    // after it is renamed. The name is set before Finish, and the extent line is checked for it
    // below.
    writer.SetFinalName(dir / "final.vmdk");
    writer.Finish();
  }
  const std::string made = EmbeddedDescriptor(dir / "tmp.vmdk");
  TVmdkDescriptor parsed(made);
  EXPECT_EQ(parsed.Lines.size(), 17u);
  // 10 MiB are 20480 sectors. The line is looked up by its index, so a line added or dropped
  // before it in the default text also fails here.
  EXPECT_EQ(parsed.Lines[7], "RW 20480 SPARSE \"final.vmdk\"");
  EXPECT_EQ(parsed.Cid().size(), 8u);
  EXPECT_EQ(parsed.CreateType(), "monolithicSparse");
  RunOrFail("qemu-img check -q -f vmdk " + ShellQuote(dir / "tmp.vmdk"));

  // A VMDK source: everything but the extent line is kept, comments and UUIDs included.
  const std::string src = dir / "src.vmdk";
  // The adapter type is set to something other than qemu's default, so a writer that put in its
  // own default lines instead of the source's would be noticed.
  RunOrFail("qemu-img create -q -f vmdk -o adapter_type=lsilogic " + ShellQuote(src) + " 6M");
  auto source = std::make_unique<TVmdkContainer>(TImageFile::Open(src));
  {
    TVmdkWriter writer(dir / "copy.vmdk", *source, 65536);
    writer.Finish();
  }
  TVmdkDescriptor copied(EmbeddedDescriptor(dir / "copy.vmdk"));
  // The expected text is built from the source's own lines, with just the extent line replaced (6
  // MiB are 12288 sectors). Comparing whole vectors also catches lines that moved, went missing or
  // were added.
  std::vector<std::string> expected = source->Descriptor()->Lines;
  for (auto& line : expected)
    if (line.rfind("RW ", 0) == 0) line = "RW 12288 SPARSE \"copy.vmdk\"";
  EXPECT_EQ(copied.Lines, expected);
  EXPECT_EQ(copied.Cid(), source->Descriptor()->Cid());

  // A split source: its extent lines collapse into one, its createType becomes monolithic.
  RunOrFail("qemu-img convert -O vmdk -o subformat=twoGbMaxExtentSparse " + ShellQuote(src) + " " +
            ShellQuote(dir / "split.vmdk"));
  auto split = std::make_unique<TVmdkSplitContainer>(TImageFile::Open(dir / "split.vmdk"));
  {
    TVmdkWriter writer(dir / "joined.vmdk", *split, 65536);
    writer.Finish();
  }
  TVmdkDescriptor joined(EmbeddedDescriptor(dir / "joined.vmdk"));
  EXPECT_EQ(joined.CreateType(), "monolithicSparse");
  EXPECT_EQ(joined.ExtentCount(), 1);
  // The content id goes with the disk's content, which joining does not change, so it must survive
  // the change of createType.
  EXPECT_EQ(joined.Cid(), split->Descriptor()->Cid());
  RunOrFail("qemu-img compare -q " + ShellQuote(src) + " " + ShellQuote(dir / "joined.vmdk"));

  // A final name with non-ASCII letters: spelled in UTF-8 under an added encoding line.
  const std::string name = "D\xC3\xA9j\xC3\xA0.vmdk";
  {
    TVmdkWriter writer(dir / "tmp2.vmdk", raw, 65536);
    writer.SetFinalName(dir / name);
    writer.Finish();
  }
  TVmdkDescriptor named(EmbeddedDescriptor(dir / "tmp2.vmdk"));
  // The encoding line is appended at the very end, so the extent line keeps index 7, as in the
  // plain case above.
  EXPECT_EQ(named.Lines.back(), "ddb.encoding = \"UTF-8\"");
  EXPECT_EQ(named.Lines[7], "RW 20480 SPARSE \"" + name + "\"");
}

// A one-grain monolithic sparse VMDK (64 KiB grain of 0x5A) whose descriptor area of
// areaSectors holds text padded with comment lines to textBytes bytes.
std::string MakeLongDescriptorVmdk(const TTempDir& dir, const std::string& name,
                                   int64_t areaSectors, int64_t textBytes) {
  const std::string path = dir / name;
  // Each directory takes 1 sector and its single table 4, hence the steps of 5. With an area of 20
  // sectors the redundant directory is at 21, the primary at 26, and the end at 31 is rounded up
  // to an overhead of 128, so the grain starts on a grain boundary.
  const int64_t redundantDir = 1 + areaSectors, primaryDir = redundantDir + 5;
  const int64_t overhead = (primaryDir + 5 + 127) / 128 * 128;
  MakeSparseFile(path, static_cast<uint64_t>((overhead + 128) * 512));
  TBytes header(512, 0);
  WriteLe32(header, H::kMagic, VmdkMagic);
  WriteLe32(header, H::kVersion, 1);
  WriteLe32(header, H::kFlags, VmdkFlagLineTest | VmdkFlagRedundantDir);
  WriteLe64(header, H::kCapacity, 128);
  WriteLe64(header, H::kGrainSize, 128);
  WriteLe64(header, H::kDescriptorOffset, 1);
  WriteLe64(header, H::kDescriptorSize, static_cast<uint64_t>(areaSectors));
  WriteLe32(header, H::kGtEntries, 512);
  WriteLe64(header, H::kRedundantDirOffset, static_cast<uint64_t>(redundantDir));
  WriteLe64(header, H::kDirOffset, static_cast<uint64_t>(primaryDir));
  WriteLe64(header, H::kOverhead, static_cast<uint64_t>(overhead));
  WriteText(header, H::kLineEnding, VmdkLineEndingBytes);
  PatchFileBytes(path, 0, header);
  std::string text = "# Disk DescriptorFile\nversion=1\nCID=12345678\nparentCID=ffffffff\n"
                     "createType=\"monolithicSparse\"\n\nRW 128 SPARSE \"" + name + "\"\n\n";
  // Padding goes in as comment lines, which change nothing the descriptor says. A round adds one
  // byte more than min(room, 4000), so the last one may overshoot by one: with room 10 it adds 11
  // bytes, and the resize below cuts the newline off again. textBytes must be at least the length
  // of the opening text, or that would be cut as well.
  while (static_cast<int64_t>(text.size()) < textBytes) {
    const int64_t room = textBytes - static_cast<int64_t>(text.size());
    text += "#" + std::string(static_cast<size_t>(std::min<int64_t>(room, 4000) - 1), 'x') + "\n";
    if (room < 2) text.resize(static_cast<size_t>(textBytes), '\n');
  }
  text.resize(static_cast<size_t>(textBytes));
  // The text starts at sector 1, right after the header. It must not be longer than areaSectors *
  // 512, or it would run into the redundant directory.
  PatchFileBytes(path, 512, std::vector<uint8_t>(text.begin(), text.end()));
  // Both copies are filled alike: entry 0 of the directory points to the table in the next sector,
  // and entry 0 of that table to the grain at the overhead. The other entries stay zero.
  for (const int64_t at : {redundantDir, primaryDir}) {
    TBytes entry(4, 0);
    WriteLe32(entry, 0, static_cast<uint64_t>(at + 1));
    PatchFileBytes(path, static_cast<uint64_t>(at * 512), entry);
    WriteLe32(entry, 0, static_cast<uint64_t>(overhead));
    PatchFileBytes(path, static_cast<uint64_t>((at + 1) * 512), entry);
  }
  PatchFileBytes(path, static_cast<uint64_t>(overhead * 512), std::vector<uint8_t>(65536, 0x5A));
  return path;
}

// A source whose descriptor is near the largest area a reader accepts: the copy's area
// is sized from the text and capped there, so the copy opens again; a text that cannot
// fit even then is refused naming the output, which is not left behind.
TEST(VmdkWriter, DescriptorAreaNeverPassesWhatTheReaderAccepts) {
  RegisterContainerClasses();
  TTempDir dir;
  const int64_t most = VmdkMaxDescriptorSectors * 512;
  // This text leaves 400 bytes free in the largest area. "near.vmdk" and "copy.vmdk" are equally
  // long, so the copy's text does not grow and still fits.
  const std::string near = MakeLongDescriptorVmdk(dir, "near.vmdk", VmdkMaxDescriptorSectors,
                                                  most - 400);
  auto source = std::make_unique<TVmdkContainer>(TImageFile::Open(near));
  {
    TVmdkWriter writer(dir / "copy.vmdk", *source, 65536);
    CopyNonZeroBlocks(*source, writer);
  }
  auto copy = std::make_unique<TVmdkContainer>(TImageFile::Open(dir / "copy.vmdk"));
  // The area comes out at exactly the maximum: it is capped there and not enlarged beyond it.
  EXPECT_EQ(copy->DescriptorBytes(), most);
  EXPECT_EQ(copy->Descriptor()->Lines.size(), source->Descriptor()->Lines.size());
  std::vector<uint8_t> got(65536);
  copy->ReadAt(0, got.data(), 65536);
  EXPECT_EQ(got, std::vector<uint8_t>(65536, 0x5A));

  // Only 2 bytes are free here. The extent line changes from "f.vmdk" to a name of 25 characters,
  // 19 more, so even the largest area cannot hold the new text.
  const std::string full = MakeLongDescriptorVmdk(dir, "f.vmdk", VmdkMaxDescriptorSectors,
                                                  most - 2);
  auto crowded = std::make_unique<TVmdkContainer>(TImageFile::Open(full));
  const std::string output = dir / "a-longer-output-name.vmdk";
  // The refusal may come from the constructor or from the copying, so both are inside the try. By
  // the time the handler runs the writer has been unwound, and the check after it can expect no
  // file.
  try {
    TVmdkWriter writer(output, *crowded, 65536);
    CopyNonZeroBlocks(*crowded, writer);
    ADD_FAILURE() << "a descriptor longer than the largest area was written";
  } catch (const EDeclined& e) {
    EXPECT_EQ(e.Reason(), TReasonKind::rkCannotSave);
    EXPECT_NE(e.Message().find(output), std::string::npos) << e.Message();
  }
  EXPECT_FALSE(FileExists(output));
}

TEST(VmdkWriter, CopiesAQemuDiskThatQemuReadsBack) {
  PELMOR_REQUIRE_TOOL("qemu-img", "qemu-utils");
  PELMOR_REQUIRE_TOOL("qemu-io", "qemu-utils");
  TTempDir dir;
  const std::string src = dir / "src.vmdk";
  RunOrFail("qemu-img create -q -f vmdk " + ShellQuote(src) + " 20M");
  // The first write covers bytes 102400 to 409600 and so begins and ends inside a 64 KiB grain;
  // the second puts two sectors at 19 MiB. The rest of the disk stays unallocated.
  RunOrFail("qemu-io -f vmdk -c 'write -P 0x3c 100k 300k' -c 'write -P 0x4d 19M 1k' " +
            ShellQuote(src));
  auto source = std::make_unique<TVmdkContainer>(TImageFile::Open(src));
  // The three sizes make output grains that are smaller than, equal to and larger than qemu's 64
  // KiB source grains. At 1 MiB one output grain gathers 16 source grains, some present and some
  // not.
  for (int64_t grain : {int64_t{4096}, int64_t{65536}, 1 * MiB}) {
    SCOPED_TRACE(grain);
    const std::string out = dir / ("out" + std::to_string(grain) + ".vmdk");
    TVmdkWriter writer(out, *source, grain);
    CopyImage(*source, writer);
    RunOrFail("qemu-img check -q -f vmdk " + ShellQuote(out));
    RunOrFail("qemu-img compare -q " + ShellQuote(src) + " " + ShellQuote(out));
  }
}

TEST(VmdkWriter, NoZeroGrains) {
  TTempDir dir;
  TEmptySource source(MiB);
  TVmdkWriter writer(dir / "z.vmdk", source, 65536);
  EXPECT_FALSE(writer.SupportsZeroBlocks());
  EXPECT_EQ(TVmdkWriter::ClassObject().DefaultBlockSize(), 65536);
  EXPECT_EQ(TVmdkWriter::ClassObject().Format(), TContainerFormat::cfVmdk);
  EXPECT_EQ(TVmdkWriter::ClassObject().Layout(), TContainerLayout::clSingle);
  try {
    // The call is made directly although SupportsZeroBlocks says no: a caller that ignores that
    // answer must get an error and not a silently missing grain.
    writer.DoWriteZeroBlock(0);
    ADD_FAILURE() << "accepted";
  } catch (const EPmrError& e) {
    EXPECT_EQ(e.Message(), "VMDK zero grains are not written: VirtualBox does not read them");
  }
}

TEST(VmdkWriter, RefusesEveryLimitBeforeTheFileExists) {
  const int64_t GiB = 1024 * MiB;
  struct TCase {
    std::string Name;
    int64_t VirtualSize;
    uint32_t SectorSize;
    int64_t Grain;
    TReasonKind Reason;
    std::string Message;
  };
  // Both ends of the range and the power-of-two rule are tried: 2048 is a power of two but too
  // small, 3000 is no power of two, and 8 MiB is one step too large.
  const std::string range = " is not a power of two from 4 KB to 4 MB, the range VirtualBox and qemu open";
  const std::vector<TCase> cases = {
      {"2 KiB grains", GiB, 512, 2048, TReasonKind::rkOther, "VMDK grain size 2048" + range},
      {"3000-byte grains", GiB, 512, 3000, TReasonKind::rkOther, "VMDK grain size 3000" + range},
      {"8 MiB grains", GiB, 512, 8 * MiB, TReasonKind::rkOther, "VMDK grain size 8388608" + range},
      {"4096-byte sectors", GiB, 4096, 65536, TReasonKind::rkCannotSave,
       "VMDK cannot hold a disk with 4096-byte sectors"},
      {"2 TiB at 64 KiB grains", 2048 * GiB, 512, 65536, TReasonKind::rkCannotSave,
       "VMDK cannot address a 2199023255552-byte extent: its file could exceed 2 TB"},
  };
  for (const TCase& tc : cases) {
    SCOPED_TRACE(tc.Name);
    TTempDir dir;
    TEmptySource source(tc.VirtualSize, tc.SectorSize, 256 * MiB);
    ExpectRefusedBeforeCreate(TVmdkWriter::ClassObject(), source, tc.Grain, dir, "out.vmdk",
                              tc.Reason, tc.Message);
  }
  TTempDir dir;
  // One GiB less passes: 2047 GiB of grains need about 128 MiB for each of the two sets of tables,
  // so even a full file stays below 2 TiB. At 2 TiB the grains alone would reach the limit.
  TEmptySource justInside(2047 * GiB, 512, 256 * MiB);
  EXPECT_NO_THROW(TVmdkWriter(dir / "ok.vmdk", justInside, 65536));
}

}  // namespace
}  // namespace pelmor::test
