// The console command line: value parsers in process, and the built program's answers to
// usage errors, bad options and --version (standard output, standard error, exit code).
#include "console/cmdline.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/console/pelmorrun.h"
#include "tests/support/testtools.h"

namespace pelmor {
namespace {

using test::RunPelmor;
using test::TTempDir;

// Everything a usage error prints on standard output. GoldenAnswers compares it byte for byte, so
// any change to the program's help, even a space, must be repeated here. Adjacent literals join
// into one string: a line of output ends only at \n, not where a literal ends.
const char UsageText[] =
    "Tallowbrook Pellimor 26.10\n"
    "\n"
    "Usage: pelmor analyse [--format <fmt>] [--json <file>] <image>\n"
    "       pelmor trim [options] <image> <output>\n"
    "       pelmor trim --replace [options] <image>\n"
    "       pelmor batch [options] <image or folder>...\n"
    "       pelmor batch --replace [options] <image or folder>...\n"
    "       pelmor batch --output-dir <folder> [options] <image or folder>...\n"
    "       pelmor recover <image>\n"
    "       pelmor --version\n"
    "\n"
    "  --format <fmt>     auto (default), raw, vhdx, vhd, vdi, vmdk, qcow2;\n"
    "                     for trim: the output format, default by extension\n"
    "  --block-size <n>   output block size, e.g. 512K, 1M, 2M, 32M;\n"
    "                     default: the format's own (raw 1M, VHDX 1M, VHD 2M, VDI 1M, VMDK 64K, "
    "qcow2 64K)\n"
    "  --layout <how>     keep (default), single or split: a VMware disk kept in pieces stays so "
    "as\n"
    "                     VMDK unless single is asked; split cuts any VMDK copy into pieces of 2 "
    "GB\n"
    "  --discard <list>   page, hiber, swap or all; separated by commas\n"
    "  --zero-free        zero the free space inside kept blocks\n"
    "  --no-verify        skip the read-back comparison (never with --replace)\n"
    "  --replace          write beside the image in its own format, verify, swap it in\n"
    "  --output-dir <f>   batch: write each trimmed copy into this folder under its own name\n"
    "  --json <file>      also write the report as JSON; - prints it instead of the text\n"
    "  --progress         trim, batch: show the percentage done on standard error\n"
    "\n"
    "batch lists every image named or found under a folder (searched in depth) with what\n"
    "a trim would free; with --replace or --output-dir it trims them one after another\n"
    "and carries on past an image that is declined or fails.\n"
    "\n"
    "Ctrl+C stops a run cleanly: the unfinished output is removed, the image untouched.\n"
    "recover puts a disk back in order after a --replace that was killed: the original\n"
    "comes back, or the trimmed disk is put in place if the original was already wholly aside.\n"
    "\n"
    "Exit codes: 0 ok, 1 declined, 2 error, 3 usage\n";

// ---------------------------------------------------------------------------------
// Value parsers

TEST(ParseByteSize, AcceptsCountsWithSuffixes) {
  // Suffixes are powers of 1024, in either case and with an optional B: 512K is 512 * 1024 =
  // 524288. Blanks around the text are accepted, blanks inside it are not. The G rows sit on both
  // sides of the limit: 8589934591G is 2^63 - 2^30 and fits, while one more gives exactly 2^63,
  // which a signed 64-bit value cannot hold.
  const struct {
    const char* text;
    bool ok;
    // The value expected after the call. Refused rows list 0 because the parser must clear the
    // result as well as return false.
    int64_t size;
  } cases[] = {
      {"512K", true, 524288},
      {"1M", true, 1048576},
      {"2m", true, 2097152},
      {"32MB", true, 33554432},
      {"1gb", true, 1073741824},
      {"4096", true, 4096},
      {"4096b", true, 4096},
      {" 64k\t", true, 65536},
      {"0", true, 0},
      {"8589934591G", true, 8589934591LL * 1073741824LL},
      {"8589934592G", false, 0},  // past the largest 64-bit value
      {"9223372036854775807", true, 9223372036854775807LL},
      {"9223372036854775808", false, 0},
      {"1.5M", false, 0},
      {"1T", false, 0},
      {"1 M", false, 0},
      {"M", false, 0},
      {"", false, 0},
      {"-1M", false, 0},
      {"1KK", false, 0},
      {"1BB", false, 0},
  };
  for (const auto& c : cases) {
    // A start value that no row expects, so a parser that returns without writing the size fails
    // the comparison, on refused text too.
    int64_t size = 12345;
    EXPECT_EQ(ParseByteSize(c.text, size), c.ok) << c.text;
    EXPECT_EQ(size, c.size) << c.text;
  }
}

TEST(ParseLayoutName, MatchesIgnoringCase) {
  // Starts away from the first expected value, so the KEEP check passes only if the parser really
  // writes olKeep.
  TOutputLayout layout = TOutputLayout::olSplit;
  EXPECT_TRUE(ParseLayoutName("KEEP", layout));
  EXPECT_EQ(layout, TOutputLayout::olKeep);
  EXPECT_TRUE(ParseLayoutName("Single", layout));
  EXPECT_EQ(layout, TOutputLayout::olSingle);
  EXPECT_TRUE(ParseLayoutName("split", layout));
  EXPECT_EQ(layout, TOutputLayout::olSplit);
  // A valid name with one letter too many must not match by its beginning. The previous call left
  // olSplit, so finding olKeep afterwards shows that a refusal resets the layout to the default.
  EXPECT_FALSE(ParseLayoutName("splits", layout));
  EXPECT_EQ(layout, TOutputLayout::olKeep);
}

TEST(ParseDiscardList, AddsPiecesAndRefusesEmptyOnes) {
  // An empty text is a valid list that selects nothing, but an empty piece beside a comma is
  // refused, whether in the middle or at the end. The long names pagefile and hibernation mean the
  // same as page and hiber, and a blank after the comma is allowed.
  const struct {
    const char* text;
    bool ok;
    bool page, hiber, swap;
  } cases[] = {
      {"page", true, true, false, false},
      {"pagefile, swap", true, true, false, true},
      {"HIBER", true, false, true, false},
      {"hibernation,swap", true, false, true, true},
      {"ALL", true, true, true, true},
      {"", true, false, false, false},
      {"page,,swap", false, true, false, false},
      {"page,", false, true, false, false},
      {"pages", false, false, false, false},
  };
  for (const auto& c : cases) {
    // Each row needs a fresh selection because the parser adds to what it is given: flags set by
    // "HIBER" would otherwise still be there for the rows after it.
    TDiscardSelection selection = NoDiscards;
    EXPECT_EQ(ParseDiscardList(c.text, selection), c.ok) << c.text;
    // After a refusal only the return value is checked; the flags listed in such rows are not
    // compared.
    if (!c.ok) continue;
    EXPECT_EQ(selection.Page, c.page) << c.text;
    EXPECT_EQ(selection.Hibernation, c.hiber) << c.text;
    EXPECT_EQ(selection.Swap, c.swap) << c.text;
  }
  // Pieces add to what is selected already.
  TDiscardSelection selection{false, true, false};
  // Hibernation was set before the call and is not in the list, so finding it still set beside
  // Swap shows that the parser adds and does not replace.
  EXPECT_TRUE(ParseDiscardList("swap", selection));
  EXPECT_TRUE(selection.Hibernation);
  EXPECT_TRUE(selection.Swap);
}

TEST(CanWriteReportFile, ProbesWithoutTouchingAnExistingFile) {
  TTempDir dir;
  EXPECT_TRUE(CanWriteReportFile(dir / "r.json"));
  // The probe may leave nothing behind, neither the report itself nor the .tmp name beside it.
  EXPECT_FALSE(test::FileExists(dir / "r.json.tmp"));
  EXPECT_FALSE(test::FileExists(dir / "r.json"));
  // The parent folder does not exist, so no file can be made there and the answer has to be no.
  EXPECT_FALSE(CanWriteReportFile(dir / "missing/r.json"));
  // An existing name + ".tmp" (it could be an image) keeps its bytes.
  test::WriteFileBytes(dir / "disk.tmp", {1, 2, 3, 4});
  // The .tmp name being taken does not make the report unwritable: the answer is still yes, and
  // the bytes there must survive the probe.
  EXPECT_TRUE(CanWriteReportFile(dir / "disk"));
  EXPECT_EQ(test::ReadFileBytes(dir / "disk.tmp"), (std::vector<uint8_t>{1, 2, 3, 4}));
}

// ---------------------------------------------------------------------------------
// The program's answers

struct TGolden {
  // The arguments after the program name; an empty list runs pelmor with none.
  std::vector<std::string> args;
  int exitCode;
  std::string out;
  std::string err;
};

// Runs the built program once per row and compares the exit code and both streams in full. An
// unknown command or a wrong number of positional arguments prints the usage text on standard
// output; a bad option or value prints one line on standard error and nothing on standard output.
// Both exit with 3.
TEST(ConsoleCommandLine, GoldenAnswers) {
  const std::string usage = UsageText;
  // The common end of the block size message, which follows the value as typed. 3M is no power of
  // two, 256 is below the range, 512M is above it, and 1.5M is not a size at all, yet all four get
  // the same wording.
  const std::string blockSize =
      ": a power of two from 512 B to 256.0 MB is needed\n";
  // A leading --version wins over whatever follows it. Option names are case-sensitive, so
  // --Replace is unknown. Where a row breaks two rules the expected message fixes the order:
  // --replace with both --layout and --no-verify complains about --no-verify first.
  const TGolden cases[] = {
      {{}, 3, usage, ""},
      {{"--version"}, 0, "Tallowbrook Pellimor 26.10\n", ""},
      {{"--version", "trim", "--bogus"}, 0, "Tallowbrook Pellimor 26.10\n", ""},
      {{"help"}, 3, usage, ""},
      {{"Analyse", "x.img"}, 3, usage, ""},
      {{"-h"}, 3, usage, ""},
      // Wrong numbers of positional arguments.
      {{"analyse"}, 3, usage, ""},
      {{"analyse", "a.img", "b.img"}, 3, usage, ""},
      {{"trim", "a.img"}, 3, usage, ""},
      {{"trim", "a.img", "b.img", "c.img"}, 3, usage, ""},
      {{"trim", "--replace"}, 3, usage, ""},
      {{"trim", "--replace", "a.img", "b.img"}, 3, usage, ""},
      {{"batch"}, 3, usage, ""},
      {{"batch", "--replace"}, 3, usage, ""},
      {{"recover"}, 3, usage, ""},
      {{"recover", "a.img", "b.img"}, 3, usage, ""},
      // Options a command does not take.
      {{"analyse", "--progress", "x.img"}, 3, "", "Unknown option: --progress\n"},
      {{"analyse", "--replace", "x.img"}, 3, "", "Unknown option: --replace\n"},
      {{"analyse", "--block-size", "1M", "x.img"}, 3, "", "Unknown option: --block-size\n"},
      {{"trim", "--output-dir", "d", "a.img", "b.img"}, 3, "", "Unknown option: --output-dir\n"},
      {{"batch", "--format", "raw", "a.img"}, 3, "", "Unknown option: --format\n"},
      {{"trim", "-x", "a.img", "b.img"}, 3, "", "Unknown option: -x\n"},
      {{"trim", "--Replace", "a.img"}, 3, "", "Unknown option: --Replace\n"},
      // Options without their value.
      {{"analyse", "x.img", "--json"}, 3, "", "--json needs a value\n"},
      {{"analyse", "x.img", "--format"}, 3, "", "--format needs a value\n"},
      {{"trim", "a.img", "b.img", "--block-size"}, 3, "", "--block-size needs a value\n"},
      {{"batch", "a.img", "--output-dir"}, 3, "", "--output-dir needs a value\n"},
      // Bad values.
      {{"analyse", "--format", "qcow3", "x.img"}, 3, "", "Unknown format: qcow3\n"},
      {{"trim", "--block-size", "3M", "a.img", "b.img"}, 3, "", "Invalid block size 3M" + blockSize},
      {{"trim", "--block-size", "1.5M", "a.img", "b.img"}, 3, "", "Invalid block size 1.5M" + blockSize},
      {{"trim", "--block-size", "256", "a.img", "b.img"}, 3, "", "Invalid block size 256" + blockSize},
      {{"trim", "--block-size", "512M", "a.img", "b.img"}, 3, "", "Invalid block size 512M" + blockSize},
      {{"trim", "--layout", "diagonal", "a.img", "b.img"}, 3, "",
       "Unknown layout: diagonal; keep, single or split is needed\n"},
      {{"trim", "--discard", "page,,swap", "a.img", "b.img"}, 3, "",
       "Invalid discard list: page,,swap\n"},
      // Conflicts, in their order.
      {{"trim", "--replace", "--layout", "split", "--no-verify", "a.img"}, 3, "",
       "--replace always verifies; drop --no-verify\n"},
      {{"trim", "--replace", "--layout", "single", "a.img"}, 3, "",
       "--replace keeps the layout of the image; drop --layout\n"},
      {{"trim", "--replace", "--format", "vhdx", "a.img"}, 3, "",
       "--replace keeps the source format; drop --format\n"},
      {{"batch", "--replace", "--output-dir", "d", "a.img"}, 3, "",
       "--replace and --output-dir exclude each other\n"},
      {{"analyse", "--json", "x.VHD", "a.img"}, 3, "",
       "--json needs a file name; x.VHD is an image\n"},
      {{"analyse", "--json", "/nonexistent-folder/r.json", "a.img"}, 3, "",
       "Cannot write the report to /nonexistent-folder/r.json\n"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += " " + a;
    // The checks below do not stop the loop, so each failure needs the command line that caused
    // it.
    SCOPED_TRACE("pelmor" + line);
    const auto result = RunPelmor(c.args);
    EXPECT_EQ(result.ExitCode, c.exitCode);
    EXPECT_EQ(result.Out, c.out);
    EXPECT_EQ(result.Err, c.err);
  }
}

TEST(ConsoleCommandLine, AcceptedOptionsReachTheCommand) {
  // Valid option sets get past the parser: the missing image is then the error (exit 2).
  TTempDir dir;
  // This file is never created, so a run that gets past the option checks ends at opening it.
  const std::string missing = dir / "none.img";
  const std::string cannotOpen = "Cannot open " + missing + ": No such file or directory";
  // There is no exit code column because every row must end in 2. Option values are matched
  // ignoring case, as QCOW2, SPLIT and ALL show. Batch differs from the others: it reports the
  // failed image as a result line on standard output, still prints its summary, and leaves
  // standard error empty.
  const struct {
    std::vector<std::string> args;
    std::string out;
    std::string err;
  } cases[] = {
      {{"analyse", "--format", "QCOW2", "--json", dir / "r.json", missing}, "",
       "Error: " + cannotOpen + "\n"},
      {{"trim", "--block-size", "512K", "--layout", "SPLIT", "--discard", "ALL", "--zero-free",
        "--no-verify", "--progress", missing, dir / "out.vhdx"},
       "", "Error: " + cannotOpen + "\n"},
      {{"trim", "--replace", "--discard", "page", missing}, "", "Error: " + cannotOpen + "\n"},
      {{"batch", "--output-dir", dir / "out", "--discard", "swap", missing},
       missing + ": failed: " + cannotOpen + "\n\n1 images, 0 B before, the copies 0 B smaller\n",
       ""},
  };
  for (const auto& c : cases) {
    // The first two arguments are enough to tell the rows apart: the two trim rows differ in their
    // first option.
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const auto result = RunPelmor(c.args);
    EXPECT_EQ(result.ExitCode, 2);
    EXPECT_EQ(result.Out, c.out);
    EXPECT_EQ(result.Err, c.err);
  }
  // A source that cannot be opened must not leave an output file behind.
  EXPECT_FALSE(test::FileExists(dir / "out.vhdx"));
}

TEST(ConsoleCommandLine, JsonTargetMayNotBeAnImageOrOutput) {
  TTempDir dir;
  // A raw image under a name the report's temporary file would take, a hard link to it,
  // and a copy target that the report would overwrite.
  std::vector<uint8_t> bytes(1048576, 0x5A);
  test::WriteFileBytes(dir / "disk.tmp", bytes);
  // Gives the same file a second name, so comparing paths would not reveal that the report would
  // land on the image. Without the link the second row would test nothing, hence the assertion.
  ASSERT_EQ(link((dir / "disk.tmp").c_str(), (dir / "linked").c_str()), 0);
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"analyse", "--json", dir / "disk", dir / "disk.tmp"},
       "The JSON report cannot be written to " + dir / "disk" + ": it would overwrite the image " +
           dir / "disk.tmp" + "\n"},
      {{"analyse", "--json", dir / "linked", dir / "disk.tmp"},
       "The JSON report cannot be written to " + dir / "linked" +
           ": it would overwrite the image " + dir / "disk.tmp" + "\n"},
      {{"trim", "--json", dir / "copy.out", dir / "disk.tmp", dir / "copy.out"},
       "The JSON report cannot be written to " + dir / "copy.out" +
           ": it would overwrite the output " + dir / "copy.out" + "\n"},
  };
  for (const auto& c : cases) {
    // The third argument is the report's path, which differs in each row, while two rows share the
    // same command.
    SCOPED_TRACE(c.args[0] + " " + c.args[2]);
    const auto result = RunPelmor(c.args);
    // The clash counts as a usage error (3), not as a failed run (2), although the image exists
    // and can be read.
    EXPECT_EQ(result.ExitCode, 3);
    EXPECT_EQ(result.Out, "");
    EXPECT_EQ(result.Err, c.err);
    // Reading the whole image back shows that the refusal came before anything was written through
    // either of its names.
    EXPECT_EQ(test::ReadFileBytes(dir / "disk.tmp"), bytes);
    // In the trim row this path is both the report and the copy, so its absence shows that neither
    // was started.
    EXPECT_FALSE(test::FileExists(dir / "copy.out"));
  }
}

}  // namespace
}  // namespace pelmor
