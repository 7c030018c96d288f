// Split VMDK reader and writer: a qemu-made disk over 4 GiB against qemu-img map and the
// raw bytes; descriptors and pieces patched one fault at a time; the writer's pieces,
// order, limits and clean-up, its output judged by qemu-img check and compare.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "engine/containers/open.h"
#include "engine/containers/registry.h"
#include "engine/containers/vmdk.h"
#include "engine/containers/vmdksplit.h"
#include "engine/core/errors.h"
#include "engine/core/imagefile.h"
#include "engine/core/paths.h"
#include "tests/containers/vmdkcheck.h"
#include "tests/support/memdisk.h"
#include "tests/support/roundtrip.h"
#include "tests/support/testtools.h"
#include "tests/support/sizes.h"

namespace pelmor::test {
namespace {

constexpr int64_t GiB = 1024 * MiB;

// The default message stands for a call that threw nothing, so a test that expected a refusal
// fails with "no error" in its output.
struct TCaught {
  std::string Message = "no error";
  TReasonKind Reason = TReasonKind::rkOther;
};

// Runs f and turns an EPmrError into plain values that can be compared. Exceptions of other types
// pass through and fail the test by themselves.
template <class F>
TCaught Catch(F&& f) {
  try {
    f();
  } catch (const EPmrError& e) {
    return {e.Message(), e.Reason()};
  }
  return {};
}

// A piece made by our extent writer: sectors, grain bytes, the byte its first grain holds.
struct TPieceLayout {
  // The order of the fields matters, since the tests use brace lists: {8192, 4096} is 8192 sectors
  // with 4 KiB grains, and {16384} takes the default grain and fill.
  int64_t Sectors;
  int64_t Grain = 65536;
  uint8_t Fill = 0x11;
};

void WritePiece(const std::string& path, const TPieceLayout& piece) {
  // The extent writer gets just a raw pointer to the file, so the file is declared first and
  // outlives it.
  auto file = TImageFile::CreateNew(path, false);
  TVmdkExtentWriter extent(piece.Sectors, piece.Grain / 512, VmdkPieceDescriptorSectors);
  extent.AttachFile(file.get());
  // A piece may be smaller than one grain; its first grain then holds just the sectors there are.
  const int64_t n = std::min(piece.Grain, piece.Sectors * 512);
  std::vector<uint8_t> data(static_cast<size_t>(n), piece.Fill);
  // Grain 0 alone is written, so each piece made here adds exactly one present block, which the
  // tests count on.
  extent.WriteGrain(0, data.data(), static_cast<int32_t>(n));
  // No descriptor is handed over: a piece of a split disk must not carry one, and the reader
  // refuses a piece that does.
  extent.Finish(nullptr);
}

// Builds a descriptor file around the given extent lines, which come without line ends. The extras
// go last, after the disk data base lines, so each of them must bring its own newline.
std::string DescriptorText(const std::vector<std::string>& extentLines,
                           const std::string& createType = "twoGbMaxExtentSparse",
                           const std::string& extras = "") {
  std::string text = "# Disk DescriptorFile\nversion=1\nCID=0badcafe\nparentCID=ffffffff\n"
                     "createType=\"" + createType + "\"\n\n# Extent description\n";
  for (const auto& line : extentLines) text += line + "\n";
  text += "\n# The Disk Data Base\n#DDB\n\nddb.geometry.cylinders = \"26\"\n" + extras;
  return text;
}

void WriteText(const std::string& path, const std::string& text) {
  WriteFileBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
}

std::string Without(std::string text, const std::string& part) {
  // The part must occur in the text: for a part not found, erase would get npos and throw
  // std::out_of_range. A mistyped part therefore fails loudly and does not leave the text
  // unchanged.
  text.erase(text.find(part), part.size());
  return text;
}

// d.vmdk with pieces d-s001.vmdk, d-s002.vmdk, ... beside it.
std::string MakeSplitDisk(const TTempDir& dir, const std::vector<TPieceLayout>& pieces,
                          const std::string& extras = "") {
  std::vector<std::string> lines;
  for (size_t i = 0; i < pieces.size(); ++i) {
    // Piece numbers start at 1 while the vector starts at 0. The same name goes to the file and to
    // the extent line, so descriptor and folder agree until a test changes one of them.
    const std::string name = VmdkPieceName("d.vmdk", static_cast<int64_t>(i) + 1);
    WritePiece(dir / name, pieces[i]);
    lines.push_back(VmdkExtentLine(pieces[i].Sectors, name));
  }
  WriteText(dir / "d.vmdk", DescriptorText(lines, "twoGbMaxExtentSparse", extras));
  return dir / "d.vmdk";
}

// Builds the split reader directly, with no choice of class involved. Tests that go through
// OpenImage also check that the descriptor file is recognised as this kind of disk.
std::unique_ptr<TVmdkSplitContainer> OpenSplit(const std::string& path) {
  return std::make_unique<TVmdkSplitContainer>(TImageFile::Open(path));
}

// --- reader -------------------------------------------------------------------------

TEST(VmdkSplitReader, QemuDiskOverFourGiBMatchesQemuMapAndBytes) {
  PELMOR_REQUIRE_TOOL("qemu-img", "qemu-utils");
  PELMOR_REQUIRE_TOOL("qemu-io", "qemu-utils");
  RegisterContainerClasses();
  TTempDir dir;
  const std::string raw = dir / "disk.raw";
  // This makes three pieces of 2 GiB, 2 GiB and 512 MiB + 512 bytes. The extra sector gives the
  // last piece a partial grain.
  const int64_t size = 4 * GiB + 512 * MiB + 512;
  MakeSparseFile(raw, static_cast<uint64_t>(size));
  // Data at the start, across both piece boundaries and in the partial last grain.
  RunOrFail("qemu-io -f raw -c 'write -P 0x21 0 100k' -c 'write -P 0x22 2147479552 8k' "
            "-c 'write -P 0x23 4294966784 1024' -c 'write -P 0x24 4831838208 512' " +
            ShellQuote(raw));
  const std::string path = dir / "disk.vmdk";
  RunOrFail("qemu-img convert -O vmdk -o subformat=twoGbMaxExtentSparse " + ShellQuote(raw) + " " +
            ShellQuote(path));
  // The reader is reached through OpenImage, so the cast below also proves that the split class
  // was chosen for a file that is nothing but text.
  auto opened = OpenImage(path);
  auto* c = dynamic_cast<TVmdkSplitContainer*>(opened.get());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->VirtualSize(), size);
  EXPECT_EQ(c->Layout(), TContainerLayout::clSplit);
  ASSERT_EQ(c->Pieces().size(), 3u);
  // A 2 GiB piece holds 32768 grains of 64 KiB. The array has one entry more than there are
  // pieces, and the last is the total block count, here 73729, so piece i covers the blocks from
  // entry i up to entry i + 1.
  EXPECT_EQ(c->PieceStarts(), (TInt64Array{0, 32768, 65536, c->BlockCount()}));
  const std::vector<std::string> files = {path, dir / "disk-s001.vmdk", dir / "disk-s002.vmdk",
                                          dir / "disk-s003.vmdk"};
  EXPECT_EQ(c->Files(), files);
  uint64_t total = 0;
  for (const auto& f : files) total += FileSize(f);
  // The reported size covers the descriptor file as well as the pieces, which is why files begins
  // with the descriptor's own path.
  EXPECT_EQ(c->FileSize(), static_cast<int64_t>(total));
  const TContainerInfo info = c->Info();
  EXPECT_EQ(info.FileCount, 4);
  // This is the span of disk a piece covers, not the size of its file: the pieces hold a few
  // grains each and are far smaller.
  EXPECT_EQ(info.LargestPiece, 2 * GiB);
  EXPECT_EQ(info.Layout, TContainerLayout::clSplit);
  EXPECT_EQ(c->Details().rfind("VMDK content id ", 0), 0u);
  ASSERT_NO_FATAL_FAILURE(ExpectStatesMatchQemu(*c, path));
  ASSERT_NO_FATAL_FAILURE(ExpectBytesMatchRaw(*c, raw));
  // The four writes touch 2 + 2 + 2 + 1 grains: 100k reaches into grain 1, the next two straddle
  // the boundaries at blocks 32768 and 65536 with one grain on either side, and the last fills the
  // final sector.
  EXPECT_EQ(c->BlockCounts().Present(), 2 + 2 + 2 + 1);

  // Queries that alternate between pieces empty the table cache of the piece left behind.
  EXPECT_EQ(c->BlockState(0), TBlockState::bsPresent);
  EXPECT_EQ(c->CurrentPiece(), 0);
  EXPECT_GT(c->Pieces()[0]->CachedTables(), 0);
  // Block 32768 is the first of the second piece. Moving there must empty the first piece's cache,
  // which keeps memory bounded by one piece's tables however many pieces there are.
  EXPECT_EQ(c->BlockState(32768), TBlockState::bsPresent);
  EXPECT_EQ(c->CurrentPiece(), 1);
  EXPECT_EQ(c->Pieces()[0]->CachedTables(), 0);
  // Block 32767, the last of the first piece, leads back across the same boundary, so the emptying
  // is shown to work in both directions.
  EXPECT_EQ(c->BlockState(32767), TBlockState::bsPresent);
  EXPECT_EQ(c->Pieces()[1]->CachedTables(), 0);
  EXPECT_EQ(c->BlockState(c->BlockCount() - 1), TBlockState::bsPresent);
  EXPECT_EQ(c->CurrentPiece(), 2);
}

TEST(VmdkSplitReader, RefusesPatchedDescriptors) {
  struct TCase {
    std::string Name;
    std::string Text;
    TReasonKind Reason;
    std::string Message;  // "{dir}" stands for the folder with its "/"
  };
  // These two lines match the pieces that the loop below puts on disk, so a row built from them
  // alone is wrong in nothing but the fault it adds.
  const std::string one = VmdkExtentLine(16384, "d-s001.vmdk");
  const std::string two = VmdkExtentLine(8192, "d-s002.vmdk");
  // Begins with the closing quote of the name, so a row writes the name itself and appends this.
  const std::string beside =
      "\", which is not a file beside it; keep the pieces in its folder under plain names";
  // One more than the 8192 allowed. All the lines repeat one name, so the expected message also
  // shows that the count is checked before duplicate names are.
  std::vector<std::string> many(8193, one);
  // The messages also fix the order of the checks. In the row with too many sectors, 0x7000000000
  // + 0x1000000001 is 549755813889, one above the limit; the files are far smaller than their
  // lines say, so the sum must be refused before any piece is measured.
  const std::vector<TCase> cases = {
      {"flat disk", DescriptorText({one, two}, "monolithicFlat"), TReasonKind::rkUnsupported,
       "A monolithicFlat disk keeps its data in extent files of an unsupported kind; convert it "
       "to monolithicSparse with VMware or qemu-img"},
      {"monolithic type", DescriptorText({one}, "monolithicSparse"), TReasonKind::rkUnsupported,
       "A monolithicSparse disk keeps its data in extent files of an unsupported kind; convert "
       "it to monolithicSparse with VMware or qemu-img"},
      {"no extent", DescriptorText({}), TReasonKind::rkDamaged, "The descriptor names no extent"},
      {"too many", DescriptorText(many), TReasonKind::rkUnsupported,
       "The disk is kept in 8193 pieces; no more than 8192 are supported"},
      {"flat extent", DescriptorText({"RW 16384 FLAT \"d-s001.vmdk\" 0"}),
       TReasonKind::rkUnsupported,
       "The extent \"RW 16384 FLAT \"d-s001.vmdk\" 0\" is not a sparse extent; only sparse "
       "extents are supported"},
      {"offset", DescriptorText({one + " 0", two}), TReasonKind::rkDamaged,
       "The extent line for \"d-s001.vmdk\" carries an offset, which only a flat extent has"},
      {"parent folder", DescriptorText({one, VmdkExtentLine(8192, "../x.vmdk")}),
       TReasonKind::rkUnsupported, "The descriptor names \"../x.vmdk" + beside},
      {"subfolder", DescriptorText({VmdkExtentLine(8192, "a/x.vmdk")}), TReasonKind::rkUnsupported,
       "The descriptor names \"a/x.vmdk" + beside},
      {"backslash", DescriptorText({VmdkExtentLine(8192, "a\\x.vmdk")}),
       TReasonKind::rkUnsupported, "The descriptor names \"a\\x.vmdk" + beside},
      {"drive", DescriptorText({VmdkExtentLine(8192, "c:x.vmdk")}), TReasonKind::rkUnsupported,
       "The descriptor names \"c:x.vmdk" + beside},
      {"dot", DescriptorText({VmdkExtentLine(8192, ".")}), TReasonKind::rkUnsupported,
       "The descriptor names \"." + beside},
      {"dot dot", DescriptorText({VmdkExtentLine(8192, "..")}), TReasonKind::rkUnsupported,
       "The descriptor names \".." + beside},
      {"twice", DescriptorText({one, two, one}), TReasonKind::rkDamaged,
       "The descriptor names \"d-s001.vmdk\" twice, or as a piece of itself"},
      {"itself", DescriptorText({one, VmdkExtentLine(8192, "d.vmdk")}), TReasonKind::rkDamaged,
       "The descriptor names \"d.vmdk\" twice, or as a piece of itself"},
      {"too many sectors",
       DescriptorText({VmdkExtentLine(0x7000000000, "d-s001.vmdk"),
                       VmdkExtentLine(0x1000000001, "d-s002.vmdk")}),
       TReasonKind::rkDamaged, "The extent lines add up to more than 549755813888 sectors"},
      {"no CID", Without(DescriptorText({one, two}), "CID=0badcafe\n"), TReasonKind::rkDamaged,
       "The descriptor carries no valid CID"},
      {"piece too small for its line", DescriptorText({VmdkExtentLine(16385, "d-s001.vmdk"), two}),
       TReasonKind::rkDamaged, "{dir}d-s001.vmdk holds 16384 sectors, its extent line says 16385"},
      {"missing piece", DescriptorText({one, two, VmdkExtentLine(8192, "d-s003.vmdk")}),
       TReasonKind::rkIncomplete,
       "{dir}d-s003.vmdk, piece 3 of 3, is missing: the disk is incomplete"},
      {"unreadable encoding",
       DescriptorText({one, VmdkExtentLine(8192, "\xC5.vmdk")}, "twoGbMaxExtentSparse",
                      "ddb.encoding = \"Shift_JIS\"\n"),
       TReasonKind::rkUnsupported,
       "Piece 2 of 2 has a non-ASCII name in the Shift_JIS encoding, which is not read; convert "
       "the disk with VMware or qemu-img"},
      {"non-ASCII name without encoding", DescriptorText({one, VmdkExtentLine(8192, "\xC5.vmdk")}),
       TReasonKind::rkIncomplete, "{dir}\xC5.vmdk, piece 2 of 2, is missing: the disk is incomplete"},
  };
  for (const TCase& tc : cases) {
    SCOPED_TRACE(tc.Name);
    TTempDir dir;
    // Sound pieces of 16384 and 8192 sectors are made first and then only the descriptor is
    // overwritten, so a refusal must stem from the text and not from the pieces.
    MakeSplitDisk(dir, {{16384}, {8192}});
    WriteText(dir / "d.vmdk", tc.Text);
    const TCaught caught = Catch([&] { OpenSplit(dir / "d.vmdk"); });
    std::string message = tc.Message;
    // The folder is new for each row, so its path is put in here. The substr drops the five
    // characters of "{dir}".
    if (message.rfind("{dir}", 0) == 0) message = dir.Path() + "/" + message.substr(5);
    EXPECT_EQ(caught.Message, message);
    EXPECT_EQ(caught.Reason, tc.Reason);
  }
}

// A piece under a name the recovery of an interrupted trim takes for its own work file
// would be deleted by it: such a disk is refused, whatever the case of the name.
TEST(VmdkSplitReader, RefusesPiecesNamedLikeWorkFiles) {
  // Each pair gives the piece's name and the suffix the message must quote. The last row has the
  // suffix in capitals, while the message gives it in lower case.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"d.vmdk.pelmor-tmp", ".pelmor-tmp"},   {"d.vmdk.pelmor-old", ".pelmor-old"},
      {"d.vmdk.pelmor-swap", ".pelmor-swap"}, {"d.vmdk.pelmor-run", ".pelmor-run"},
      {"piece.PELMOR-TMP", ".pelmor-tmp"},
  };
  for (const auto& [name, suffix] : cases) {
    SCOPED_TRACE(name);
    TTempDir dir;
    MakeSplitDisk(dir, {{16384}, {8192}});
    // The second piece is really renamed and its extent line follows, so the disk is complete.
    // Without that, a missing piece could be the reason for the refusal.
    std::filesystem::rename(dir / "d-s002.vmdk", dir / name);
    WriteText(dir / "d.vmdk", DescriptorText({VmdkExtentLine(16384, "d-s001.vmdk"),
                                              VmdkExtentLine(8192, name)}));
    const TCaught caught = Catch([&] { OpenSplit(dir / "d.vmdk"); });
    EXPECT_EQ(caught.Message, "The descriptor names \"" + name + "\", a name ending in " +
                                  suffix +
                                  ", which this program keeps for its own work files; rename "
                                  "the piece and its extent line");
    EXPECT_EQ(caught.Reason, TReasonKind::rkUnsupported);
  }
}

TEST(VmdkSplitReader, RefusesPiecesThatDoNotFit) {
  RegisterContainerClasses();
  struct TCase {
    std::string Name;
    std::vector<TPieceLayout> Pieces;
    TReasonKind Reason;
    std::string Message;  // after the folder
  };
  // In the second row 4194303 sectors are 32767 whole grains and 127 sectors. The next piece would
  // then have to begin inside a grain, which block numbers common to the whole disk cannot
  // express.
  const std::vector<TCase> cases = {
      {"grain sizes differ", {{16384}, {8192, 4096}}, TReasonKind::rkUnsupported,
       "d-s002.vmdk has 4096-byte grains, the first piece 65536-byte ones; pieces that differ in "
       "grain size are not supported"},
      {"middle piece ends inside a grain", {{4194303}, {8192}}, TReasonKind::rkUnsupported,
       "d-s001.vmdk ends inside a 65536-byte grain; convert the disk with VMware or qemu-img "
       "first"},
  };
  for (const TCase& tc : cases) {
    SCOPED_TRACE(tc.Name);
    TTempDir dir;
    MakeSplitDisk(dir, tc.Pieces);
    const TCaught caught = Catch([&] { OpenImage(dir / "d.vmdk"); });
    EXPECT_EQ(caught.Message, dir.Path() + "/" + tc.Message);
    EXPECT_EQ(caught.Reason, tc.Reason);
  }
  // The same odd size is fine for the last piece.
  {
    TTempDir dir;
    // As the last piece it has nothing after it. 8192 sectors give 64 blocks and 4194303 are
    // rounded up to 32768, the last one being a sector short, while VirtualSize counts the exact
    // sectors.
    MakeSplitDisk(dir, {{8192}, {4194303}});
    auto c = OpenSplit(dir / "d.vmdk");
    EXPECT_EQ(c->VirtualSize(), (8192 + 4194303) * int64_t{512});
    EXPECT_EQ(c->BlockCount(), 64 + 32768);
  }
  // A piece truncated: its own grain check speaks.
  {
    TTempDir dir;
    MakeSplitDisk(dir, {{16384}, {8192}});
    // The cut leaves 130 sectors, 66560 bytes. The tables are still complete, but grain 0 would
    // need sectors 128 to 255 and the file ends two sectors into it.
    ASSERT_EQ(::truncate((dir / "d-s002.vmdk").c_str(), 130 * 512), 0);
    EXPECT_EQ(Catch([&] { OpenSplit(dir / "d.vmdk"); }).Message,
              "Grain 0 at sector 128 lies outside the 66560-byte file");
  }
  // A piece renamed away.
  {
    TTempDir dir;
    MakeSplitDisk(dir, {{16384}, {8192}});
    // The piece is still in the folder under another name. The reader does not look for it there;
    // it reports the name from the extent line and the piece's number.
    ASSERT_EQ(::rename((dir / "d-s001.vmdk").c_str(), (dir / "x.vmdk").c_str()), 0);
    const TCaught caught = Catch([&] { OpenImage(dir / "d.vmdk"); });
    EXPECT_EQ(caught.Message, dir / "d-s001.vmdk" + ", piece 1 of 2, is missing: the disk is incomplete");
    EXPECT_EQ(caught.Reason, TReasonKind::rkIncomplete);
  }
  // A piece that is a whole monolithic disk with a descriptor of its own.
  {
    TTempDir dir;
    MakeSplitDisk(dir, {{16384}, {8192}});
    ::unlink((dir / "d-s002.vmdk").c_str());
    // 4 MiB are 8192 sectors, just what the extent line says, so the size check passes and the
    // embedded descriptor is all that is wrong.
    TEmptySource source(4 * MiB);
    TVmdkWriter writer(dir / "d-s002.vmdk", source, 65536);
    writer.Finish();
    EXPECT_EQ(Catch([&] { OpenSplit(dir / "d.vmdk"); }).Message,
              dir / "d-s002.vmdk" +
                  " is named as a piece of a split disk but carries a descriptor of its own");
  }
  // A lock beside the descriptor; a descriptor file too large to be one.
  {
    TTempDir dir;
    MakeSplitDisk(dir, {{16384}, {8192}});
    // An empty file named after the descriptor plus ".lck" is enough to count as a lock; the disk
    // itself is sound.
    WriteText(dir / "d.vmdk.lck", "");
    EXPECT_EQ(Catch([&] { OpenSplit(dir / "d.vmdk"); }).Reason, TReasonKind::rkInUse);
    WriteText(dir / "big.vmdk", DescriptorText({}));
    // 0xA00001 is 10485761, one byte above the largest descriptor file that is accepted.
    MakeSparseFile(dir / "big.vmdk", 0xA00001);
    EXPECT_EQ(Catch([&] { OpenImage(dir / "big.vmdk"); }).Message,
              dir / "big.vmdk" + ": a descriptor file of 10485761 bytes exceeds 10485760");
  }
}

TEST(VmdkSplitReader, NamesCaseSensitiveAndDecoded) {
  RegisterContainerClasses();
  TTempDir dir;
  // The two pieces get different fill bytes, so a later read can tell which file a block came
  // from.
  MakeSplitDisk(dir, {{16384, 65536, 0x31}, {8192, 65536, 0x32}});
  // Two names that differ only in case are two pieces on Linux.
  std::filesystem::copy_file(dir / "d-s002.vmdk", dir / "D-S002.vmdk");
  // A windows-1252 name of a piece stored on disk under its UTF-8 name.
  std::filesystem::copy_file(dir / "d-s002.vmdk", dir / "\xC3\x85.vmdk");
  WriteText(dir / "d.vmdk",
            DescriptorText({VmdkExtentLine(16384, "d-s001.vmdk"), VmdkExtentLine(8192, "d-s002.vmdk"),
                            VmdkExtentLine(8192, "D-S002.vmdk"), VmdkExtentLine(8192, "\xC5.vmdk")},
                           "twoGbMaxExtentSparse", "ddb.encoding = \"windows-1252\"\n"));
  // In windows-1252 the byte C5 is the letter that UTF-8 spells C3 85. The reader has to convert
  // the name from the descriptor before it looks for the file.
  auto c = OpenSplit(dir / "d.vmdk");
  ASSERT_EQ(c->Pieces().size(), 4u);
  EXPECT_EQ(c->Files().back(), dir / "\xC3\x85.vmdk");
  // Four pieces with one grain each; the copies bring their grain with them.
  EXPECT_EQ(c->BlockCounts().Present(), 4);
  std::vector<uint8_t> byte(1);
  // The third piece starts after 16384 + 8192 = 24576 sectors. It is a copy of the second, so its
  // first byte is 0x32, not the 0x31 of the first piece.
  c->ReadAt(24576 * int64_t{512}, byte.data(), 1);  // first byte of the third piece
  EXPECT_EQ(byte[0], 0x32);
}

// Counts directory entries, so the result includes "." and ".." and the descriptor that opendir
// itself holds: three more than are open before and after the call. Without /proc it returns 0.
int OpenFileCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

TEST(VmdkSplitReader, OpenFileLimitNamesTheRemedy) {
  TTempDir dir;
  MakeSplitDisk(dir, std::vector<TPieceLayout>(12, TPieceLayout{128}));
  // The same disk opens under the normal limit, so the later failure can only come from the
  // lowered one. The reader is a temporary and has closed its files when the statement ends.
  EXPECT_EQ(OpenSplit(dir / "d.vmdk")->Pieces().size(), 12u);
  // The sanitizers look up an object's type once and need a free file to do so: let them
  // meet the errors raised below before the files run out.
  for (const std::string& missing : {dir / "nothing.vmdk", dir / "d-s001.vmdk.x"}) {
    const TCaught warm = Catch([&] { TImageFile::Open(missing); });
    EXPECT_EQ(warm.Reason, TReasonKind::rkIo);
  }
  const TCaught warm = Catch([] { throw EIOError("x"); });
  EXPECT_EQ(warm.Reason, TReasonKind::rkIo);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Only the soft limit is changed. The hard limit stays as it was, which lets an unprivileged
  // process raise the soft one back to its old value.
  rlimit low = saved;
  // The count is already three too high, so adding 4 leaves about seven free numbers. That is
  // enough to open the descriptor and some pieces, but not all twelve.
  low.rlim_cur = static_cast<rlim_t>(OpenFileCount() + 4);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // The result is stored and the limit restored before anything is checked, because reporting a
  // failure may need to open files too.
  const TCaught caught = Catch([&] { OpenSplit(dir / "d.vmdk"); });
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_NE(caught.Message.find("; too many open files: the disk's 12 pieces must all be open at "
                                "once. On Linux raise the limit with ulimit -n"),
            std::string::npos)
      << caught.Message;
  // Which piece is the first to fail depends on how many files the process had open, so the name
  // is compared up to "d-s0" only.
  EXPECT_EQ(caught.Message.rfind("Cannot open " + dir.Path() + "/d-s0", 0), 0u) << caught.Message;
  EXPECT_EQ(caught.Reason, TReasonKind::rkIo);
}

// --- writer -------------------------------------------------------------------------

TEST(VmdkSplitWriter, CutsADiskIntoTwoGiBPiecesThatQemuReads) {
  PELMOR_REQUIRE_TOOL("qemu-img", "qemu-utils");
  RegisterContainerClasses();
  TTempDir dir;
  TEmptySource source(5 * GiB);
  const std::string out = dir / "copy.vmdk";
  const TContainerWriterClass& cls = TVmdkSplitWriter::ClassObject();
  // The registry must give back the very same class object, hence the comparison of addresses.
  EXPECT_EQ(&WriterClassFor(TContainerFormat::cfVmdk, TContainerLayout::clSplit), &cls);
  const std::vector<std::string> planned = {out, dir / "copy-s001.vmdk", dir / "copy-s002.vmdk",
                                            dir / "copy-s003.vmdk"};
  // The list is worked out from the source's size alone, before a writer exists. The same list is
  // compared with what was really written after Finish.
  EXPECT_EQ(cls.FilesFor(out, out, source.Info()), planned);
  std::vector<uint8_t> grain(65536);
  {
    TVmdkSplitWriter writer(out, source, 65536);
    // 5 GiB are 10485760 sectors: two pieces of 4194304 and a rest of 2097152, which is 1 GiB. At
    // 128 sectors a grain they begin at blocks 0, 32768 and 65536.
    EXPECT_EQ(writer.PieceSectors(), (TInt64Array{4194304, 4194304, 2097152}));
    EXPECT_EQ(writer.PieceStarts(), (TInt64Array{0, 32768, 65536, 81920}));
    // Until Finish the writer names just the descriptor's path; the pieces appear in the list once
    // they are all complete.
    EXPECT_EQ(writer.Files(), std::vector<std::string>{out});
    // Within a piece any order; across pieces ascending. The third piece gets nothing.
    for (int64_t b : {int64_t{10}, int64_t{5}, int64_t{7}, int64_t{32767}, int64_t{32768}}) {
      // The cast keeps the low byte, so 32767 fills the grain with 0xFF and 32768 with zeros. A
      // block handed to WriteBlock is stored even if it is all zeros, which is why five blocks are
      // expected as present below.
      std::fill(grain.begin(), grain.end(), static_cast<uint8_t>(b));
      writer.WriteBlock(b, grain.data(), 65536);
    }
    EXPECT_EQ(Catch([&] { writer.WriteBlock(11, grain.data(), 65536); }).Message,
              "Block 11 lies in a piece already finished; a split VMDK is written in ascending "
              "order");
    // Finish also has to make the third piece, which got no block: its extent line is in the
    // descriptor, and a disk with a missing piece is refused as incomplete.
    writer.Finish();
    EXPECT_EQ(writer.Files(), planned);
    uint64_t total = 0;
    for (const auto& f : planned) total += FileSize(f);
    EXPECT_EQ(writer.OutputSize(), static_cast<int64_t>(total));
  }
  RunOrFail("qemu-img check -q -f vmdk " + ShellQuote(out));
  auto back = OpenImage(out);
  ASSERT_NO_FATAL_FAILURE(ExpectStatesMatchQemu(*back, out));
  EXPECT_EQ(back->BlockCounts().Present(), 5);
  const std::string raw = dir / "back.raw";
  // The raw copy is made by qemu from the same output, so the bytes our reader returns are judged
  // by a second implementation.
  RunOrFail("qemu-img convert -O raw " + ShellQuote(out) + " " + ShellQuote(raw));
  ASSERT_NO_FATAL_FAILURE(ExpectBytesMatchRaw(*back, raw));
  const std::string text = [&] {
    const auto bytes = ReadFileBytes(out);
    return std::string(bytes.begin(), bytes.end());
  }();
  EXPECT_NE(text.find("createType=\"twoGbMaxExtentSparse\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("RW 2097152 SPARSE \"copy-s003.vmdk\"\n"), std::string::npos) << text;
}

TEST(VmdkSplitWriter, RoundTripsAndKeepsTheSourcesPieceSizes) {
  PELMOR_REQUIRE_TOOL("qemu-img", "qemu-utils");
  RegisterContainerClasses();
  {
    TTempDir dir;
    TRoundTripCase c;
    c.WriterClass = &TVmdkSplitWriter::ClassObject();
    c.VirtualSize = 5 * MiB + 1536;
    c.FileName = "out.vmdk";
    c.QemuFormat = "vmdk";
    c.QemuCheck = true;
    TRoundTripOutcome out;
    ASSERT_NO_FATAL_FAILURE(out = RunWriterRoundTrip(c, dir));
    // 5 MiB + 1536 bytes fit into one piece. Even so there are two files, since the descriptor
    // stays apart from the data.
    EXPECT_EQ(out.Files, (std::vector<std::string>{dir / "out.vmdk", dir / "out-s001.vmdk"}));
  }
  // A split source: its piece sizes are kept one for one.
  TTempDir dir;
  // The pieces cover 8 MiB, 6 MiB and 1 MiB + 512 bytes, 128 + 96 + 17 blocks. None has the usual
  // 2 GiB, so sizes that come back unchanged must have been taken from the source.
  const std::string src = MakeSplitDisk(dir, {{16384, 65536, 0x41}, {12288, 65536, 0x42}, {2049, 65536, 0x43}});
  RunOrFail("qemu-img check -q -f vmdk " + ShellQuote(src));
  auto source = OpenSplit(src);
  EXPECT_EQ(TVmdkSplitWriter::PieceCountFor(source->Info()), 3);
  // The bound follows the largest piece of the source, 16384 sectors or 8388608 bytes, with the
  // other terms added on top: 8521728 in all.
  EXPECT_EQ(TVmdkSplitWriter::ClassObject().LargestFileSize(
                ShapeOf(10, 10, 65536), source->Info()),
            16384 * 512 + 65536 + 16 * 128 + 0x10000);
  const std::string out = dir / "e.vmdk";
  {
    TVmdkSplitWriter writer(out, *source, 65536);
    // The last entry is 2049 and not a multiple of 128: the odd size is kept as well, which the
    // last piece is allowed to have.
    EXPECT_EQ(writer.PieceSectors(), (TInt64Array{16384, 12288, 2049}));
    std::vector<uint8_t> block(65536);
    for (int64_t b = 0; b < writer.BlockCount(); ++b) {
      // The last block holds a single sector, as 2049 is 16 * 128 + 1, so n is 512 there.
      const int32_t n = writer.BlockLength(b);
      if (!source->AnyBlockPresent(b * 65536, n)) continue;
      source->ReadAt(b * 65536, block.data(), n);
      writer.WriteBlock(b, block.data(), n);
    }
    writer.Finish();
  }
  RunOrFail("qemu-img check -q -f vmdk " + ShellQuote(out));
  RunOrFail("qemu-img compare -q " + ShellQuote(src) + " " + ShellQuote(out));
  // The reread disk is also the proof that identity is kept. The refusal further down names piece
  // 2 because 8 MiB divide into two 4 MiB grains, while 6 MiB would make one and a half.
  auto copy = OpenSplit(out);
  EXPECT_EQ(copy->Descriptor()->Cid(), "0badcafe");  // the source's identity
  // 6 MiB pieces are no whole number of 4 MiB grains.
  ExpectRefusedBeforeCreate(TVmdkSplitWriter::ClassObject(), *source, 4 * MiB, dir, "x.vmdk",
                            TReasonKind::rkCannotSave,
                            "Piece 2 holds 12288 sectors, which 4194304-byte grains do not "
                            "divide; choose a smaller block size, or save as one file");
}

TEST(VmdkSplitWriter, LimitsNamesAndCleanUp) {
  RegisterContainerClasses();
  const TContainerWriterClass& cls = TVmdkSplitWriter::ClassObject();
  {
    TTempDir dir;
    // A disk of no bytes would give no extent line, and the reader refuses a descriptor that names
    // no extent.
    TEmptySource empty(0);
    ExpectRefusedBeforeCreate(cls, empty, 65536, dir, "x.vmdk", TReasonKind::rkCannotSave,
                              "A disk of 0 bytes cannot be cut into pieces; save it as one file");
    // 2^48 bytes divided by 2^31 a piece are 2^17 = 131072 pieces, sixteen times the limit.
    TEmptySource huge(int64_t{1} << 48, 512, 256 * MiB);
    ExpectRefusedBeforeCreate(cls, huge, 65536, dir, "x.vmdk", TReasonKind::rkCannotSave,
                              "The disk would take 131072 pieces of 2 GB, more than the 8192 "
                              "allowed; save it as one file");
    // FilesFor does not throw for a disk that cannot be split. It answers with a single name, and
    // the refusal is left to the creation of the writer.
    EXPECT_EQ(cls.FilesFor(dir / "x.vmdk", dir / "x.vmdk", huge.Info()).size(), 1u);
    // Exactly 2 GiB stay in one piece; a count that always added one for the rest would give an
    // empty second piece.
    TEmptySource exact(2 * GiB);
    EXPECT_EQ(TVmdkSplitWriter::PieceCountFor(exact.Info()), 1);
  }
  // The folder is dropped, since extent lines carry plain names. The number is padded to three
  // digits and simply grows beyond 999, and a name without an extension gets ".vmdk" all the same.
  EXPECT_EQ(VmdkPieceName("/a/copy.vmdk", 1), "copy-s001.vmdk");
  EXPECT_EQ(VmdkPieceName("copy", 1000), "copy-s1000.vmdk");

  // Written under a temporary name, the pieces carry the final one.
  {
    TTempDir dir;
    TEmptySource source(3 * GiB);
    {
      TVmdkSplitWriter writer(dir / "tmp.vmdk", source, 65536);
      // The final name is set before the first piece exists, because pieces are created under
      // their final names from the start. Only its last component is used: the pieces stand in the
      // folder of tmp.vmdk, not in "/elsewhere".
      writer.SetFinalName("/elsewhere/final.vmdk");
      writer.Finish();
    }
    EXPECT_TRUE(FileExists(dir / "final-s001.vmdk"));
    EXPECT_TRUE(FileExists(dir / "final-s002.vmdk"));
    const auto bytes = ReadFileBytes(dir / "tmp.vmdk");
    EXPECT_NE(std::string(bytes.begin(), bytes.end()).find("RW 2097152 SPARSE \"final-s002.vmdk\""),
              std::string::npos);
  }
  // A non-ASCII final name: UTF-8 under an added encoding line.
  {
    TTempDir dir;
    TEmptySource source(MiB);
    const std::string name = "K\xC3\xB6pie.vmdk";
    {
      TVmdkSplitWriter writer(dir / name, source, 65536);
      writer.Finish();
    }
    auto back = OpenSplit(dir / name);
    // The source has no encoding line of its own, so one is added at the end. Reopening through
    // the reader shows that the name is decoded and the piece is found.
    EXPECT_EQ(back->Descriptor()->Lines.back(), "ddb.encoding = \"UTF-8\"");
    EXPECT_EQ(back->Files().back(), dir / "K\xC3\xB6pie-s001.vmdk");
  }
  // A windows-1252 source that can spell the name keeps its encoding and spells the names
  // in it; the pieces on disk carry the name in UTF-8, where the reader finds them.
  {
    TTempDir dir;
    auto source = OpenSplit(MakeSplitDisk(dir, {{16384}, {8192}}, "ddb.encoding = \"windows-1252\"\n"));
    const std::string out = dir / "\xC3\x85.vmdk";
    {
      TVmdkSplitWriter writer(out, *source, 65536);
      writer.Finish();
    }
    const auto bytes = ReadFileBytes(out);
    const std::string text(bytes.begin(), bytes.end());
    // The descriptor spells the letter as the single byte C5, while the file's name on disk has
    // the two bytes C3 85.
    EXPECT_NE(text.find("RW 8192 SPARSE \"\xC5-s002.vmdk\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("ddb.encoding = \"windows-1252\"\n"), std::string::npos) << text;
    EXPECT_EQ(OpenSplit(out)->Files().back(), dir / "\xC3\x85-s002.vmdk");
  }
  // A piece in the way: the writer stops, and freed it deletes only what it made.
  {
    TTempDir dir;
    TEmptySource source(5 * GiB);
    // This file takes the name of the second piece before the writer starts. Its four bytes must
    // be the same at the end.
    WriteText(dir / "c-s002.vmdk", "mine");
    std::vector<uint8_t> grain(65536, 1);
    {
      TVmdkSplitWriter writer(dir / "c.vmdk", source, 65536);
      writer.WriteBlock(0, grain.data(), 65536);
      // Block 40000 is beyond 32768 and so in the second piece, which is created only when a block
      // for it arrives. The clash therefore shows up in the middle of writing and not in the
      // constructor.
      const TCaught caught = Catch([&] { writer.WriteBlock(40000, grain.data(), 65536); });
      EXPECT_EQ(caught.Message, dir / "c-s002.vmdk" + " already exists");
      EXPECT_EQ(caught.Reason, TReasonKind::rkInTheWay);
      // The first piece is still there while the writer lives, so the clean-up checked below is
      // the work of its destructor.
      EXPECT_TRUE(FileExists(dir / "c-s001.vmdk"));
    }
    EXPECT_FALSE(FileExists(dir / "c.vmdk"));
    EXPECT_FALSE(FileExists(dir / "c-s001.vmdk"));
    EXPECT_EQ(ReadFileBytes(dir / "c-s002.vmdk"), (std::vector<uint8_t>{'m', 'i', 'n', 'e'}));
  }
  // Unfinished after two pieces: nothing is left.
  {
    TTempDir dir;
    TRoundTripCase c;
    c.WriterClass = &cls;
    c.VirtualSize = 4 * MiB;
    c.FileName = "out.vmdk";
    ExpectUnfinishedWriterLeavesNoFile(c, dir);
  }
}

// Run by the next test inside strace: a 5 GiB disk whose data lies in the first piece only.
TEST(VmdkSplitWriterTraced, DISABLED_WritesIntoTheFolderNamedByTheEnvironment) {
  // googletest skips names that begin with DISABLED_ unless told otherwise, so an ordinary run
  // never comes here. The folder is passed in the environment because the traced process is a
  // separate one.
  const char* folder = std::getenv("PELMOR_VMDK_TRACE_DIR");
  ASSERT_NE(folder, nullptr);
  TEmptySource source(5 * GiB);
  TVmdkSplitWriter writer(std::string(folder) + "/t.vmdk", source, 65536);
  std::vector<uint8_t> grain(65536, 7);
  // Pieces two and three get no block, so Finish creates them. They must be synced as well,
  // although they hold no data.
  writer.WriteBlock(3, grain.data(), 65536);
  writer.Finish();
}

TEST(VmdkSplitWriter, EveryPieceReachesTheDiskBeforeTheDescriptor) {
  PELMOR_REQUIRE_TOOL("strace", "strace");
  TTempDir dir;
  const std::string log = dir / "trace";
  // The test starts its own executable again. The path has this process's number and not "self",
  // which in the child would mean the shell or strace. The options follow child threads and
  // processes, and limit the log to openat and fsync.
  const TCommandResult r = RunCommand(
      // The leak checker cannot run under ptrace; the traced run checks no leaks.
      "ASAN_OPTIONS=detect_leaks=0 PELMOR_VMDK_TRACE_DIR=" + ShellQuote(dir.Path()) + " strace -f -qq -e trace=openat,fsync -o " +
      ShellQuote(log) + " /proc/" + std::to_string(::getpid()) + "/exe --gtest_also_run_disabled_tests "
      "--gtest_filter=VmdkSplitWriterTraced.*");
  // Where tracing is forbidden the test is skipped, except under CI: there the skip is passed over
  // and the next check fails, so that the missing coverage does not go unnoticed.
  if (r.ExitCode != 0 && r.Err.find("Operation not permitted") != std::string::npos &&
      std::getenv("CI") == nullptr)
    GTEST_SKIP() << "strace cannot trace here: " << r.Err;
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  // Which file each descriptor number names, as the trace goes, and the order of fsyncs.
  std::map<std::string, std::string> opened;
  std::vector<std::string> synced;
  const auto bytes = ReadFileBytes(log);
  std::string text(bytes.begin(), bytes.end());
  // Walks through the log line by line; a last line without a newline runs to the end of the text.
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    // The result follows the last " = ", so a path that contains the same characters does not
    // mislead the search. Lines without a result, such as notes about signals, are skipped.
    const size_t eq = line.rfind(" = ");
    if (eq == std::string::npos) continue;
    const std::string result = line.substr(eq + 3);
    const size_t open = line.find("openat(");
    if (open != std::string::npos) {
      const size_t q1 = line.find('"', open);
      const size_t q2 = line.find('"', q1 + 1);
      // A failed openat returns -1 and names no descriptor. For the others the map takes the
      // newest path: close is not traced, so a number used again simply overwrites its old entry.
      if (q1 != std::string::npos && q2 != std::string::npos && result[0] != '-')
        opened[result.substr(0, result.find(' '))] = line.substr(q1 + 1, q2 - q1 - 1);
      continue;
    }
    const size_t sync = line.find("fsync(");
    // Only an fsync that returned 0 counts, since a failed one gives no assurance that the data is
    // on disk.
    if (sync != std::string::npos && result.rfind("0", 0) == 0) {
      // The number stands between the parentheses: in "fsync(7)" it begins 6 characters after the
      // match, and the length comes to 7 - 0 - 6 = 1.
      const std::string fd = line.substr(sync + 6, line.find(')', sync) - sync - 6);
      const std::string name = LastComponent(opened[fd]);
      // The output is t.vmdk and its pieces, so names with another first letter are left out of
      // the order.
      if (name.rfind("t", 0) == 0) synced.push_back(name);
    }
  }
  // The whole list is compared, so a piece synced twice, left out or synced after the descriptor
  // fails. With the descriptor last, a stop halfway cannot leave a durable descriptor that names
  // pieces not yet on disk.
  EXPECT_EQ(synced, (std::vector<std::string>{"t-s001.vmdk", "t-s002.vmdk", "t-s003.vmdk",
                                              "t.vmdk"}));
}

}  // namespace
}  // namespace pelmor::test
