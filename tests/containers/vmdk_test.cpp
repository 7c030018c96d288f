// VMDK descriptor and sparse reader: descriptors parsed and rewritten, disks made by
// qemu-img and qemu-io checked against qemu-img map and the raw bytes, and refusals from
// what the tools make and from single patched header fields and descriptor lines.
#include "engine/containers/vmdk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "engine/containers/open.h"
#include "engine/containers/registry.h"
#include "engine/core/errors.h"
#include "engine/core/imagefile.h"
#include "tests/containers/vmdkcheck.h"
#include "tests/support/fixture.h"
#include "tests/support/memorycap.h"
#include "tests/support/qemu.h"
#include "tests/support/testtools.h"
#include "tests/support/sizes.h"

namespace pelmor::test {
namespace {

namespace H = VmdkHeader;

// A descriptor of the shape qemu-img writes, with extra lines appended.
std::string QemuDescriptor(const std::string& extras = "") {
  // The numbers agree with each other: 131072 sectors are 64 MiB, and 131072 / (16 * 63) rounds
  // down to 130 cylinders. Text in extras has to bring its own line ends, because it is appended
  // as it stands.
  return "# Disk DescriptorFile\nversion=1\nCID=289f505d\nparentCID=ffffffff\n"
         "createType=\"monolithicSparse\"\n\n# Extent description\n"
         "RW 131072 SPARSE \"disk.vmdk\"\n\n# The Disk Data Base\n#DDB\n\n"
         "ddb.virtualHWVersion = \"4\"\nddb.geometry.cylinders = \"130\"\n"
         "ddb.geometry.heads = \"16\"\nddb.geometry.sectors = \"63\"\n"
         "ddb.adapterType = \"ide\"\n" +
         extras;
}

// Turns a refusal into its text so that it can be compared as a plain value. A call that raises
// nothing gives "no error", which then shows up in the failed comparison. Exceptions outside
// EPmrError pass through and fail the test.
template <class F>
std::string MessageOf(F&& f) {
  try {
    f();
  } catch (const EPmrError& e) {
    return e.Message();
  }
  return "no error";
}

// Works like MessageOf but keeps the reason. A call that raises nothing also gives rkOther, so
// this helper cannot tell that reason from success; the tests here expect more specific ones.
template <class F>
TReasonKind ReasonOf(F&& f) {
  try {
    f();
  } catch (const EPmrError& e) {
    return e.Reason();
  }
  return TReasonKind::rkOther;
}

// --- descriptor ---------------------------------------------------------------------

TEST(VmdkDescriptor, LinesEntriesAndExtents) {
  // One text mixes what the parser has to tolerate: CRLF line ends, spaces around the equals sign,
  // quoted and bare values, and a file name with a space in it.
  TVmdkDescriptor d("# Disk DescriptorFile\r\nCID = \"0A1b\"\r\nparentCID=FFFFFFFF\r\n"
                    "createType=\"twoGbMaxExtentSparse\"\r\n"
                    "RW 4194304 SPARSE \"my disk-s001.vmdk\"\r\n"
                    "RDONLY 8 SPARSE \"b.vmdk\" 0\r\nNOACCESS x FLAT c.vmdk\r\n");
  EXPECT_EQ(d.Lines.size(), 7u);
  // The stored line loses its CR but keeps its spacing and quotes; only the value accessors strip
  // those.
  EXPECT_EQ(d.Lines[1], "CID = \"0A1b\"");
  EXPECT_EQ(d.Cid(), "0A1b");
  EXPECT_EQ(d.CreateType(), "twoGbMaxExtentSparse");
  // Line positions count from 0, and -1 stands for a line that is not there.
  EXPECT_EQ(d.CreateTypeLine, 3);
  EXPECT_EQ(d.EncodingLine, -1);
  std::string value;
  // Keys match without regard to case but only as a whole, so "CI" does not find "CID".
  EXPECT_TRUE(d.FindValue("cid", value));
  EXPECT_FALSE(d.FindValue("CI", value));
  ASSERT_EQ(d.ExtentCount(), 3);
  // The extent lines are already counted before this call; it splits them into fields and has to
  // run before Extents is read.
  d.ParseExtents();
  EXPECT_EQ(d.Extents[0].FileName, "my disk-s001.vmdk");
  EXPECT_TRUE(d.Extents[0].Quoted);
  EXPECT_EQ(d.Extents[0].Sectors, 4194304);
  EXPECT_EQ(d.Extents[0].Rest, "");
  EXPECT_EQ(d.Extents[1].Access, "RDONLY");
  EXPECT_EQ(d.Extents[1].Rest, "0");
  // A sector count that is no number is stored as -1 instead of raising here. CheckExtent is what
  // refuses such a line.
  EXPECT_EQ(d.Extents[2].Sectors, -1);
  EXPECT_EQ(d.Extents[2].Kind, "FLAT");
  EXPECT_EQ(d.Extents[2].FileName, "c.vmdk");
  EXPECT_FALSE(d.Extents[2].Quoted);
  EXPECT_NO_THROW(d.CheckIdentity());  // FFFFFFFF in capitals is no parent
  EXPECT_NO_THROW(d.CheckExtent(0, true));
  // Extent 1 is a well-formed sparse extent, so its RDONLY access alone leads to the snapshot
  // reason.
  EXPECT_EQ(ReasonOf([&] { d.CheckExtent(1, true); }), TReasonKind::rkSnapshot);
  // This line is inaccessible, has no usable count, is flat and leaves its name unquoted. The
  // message shows that the extent kind is judged before the other three.
  EXPECT_EQ(MessageOf([&] { d.CheckExtent(2, true); }),
            "The extent \"NOACCESS x FLAT c.vmdk\" is not a sparse extent; only sparse extents "
            "are supported");

  // A final LF adds no line; two leave one empty last line.
  EXPECT_EQ(TVmdkDescriptor("# Disk DescriptorFile\ncreateType=x\n").Lines.size(), 2u);
  EXPECT_EQ(TVmdkDescriptor("# Disk DescriptorFile\ncreateType=x\n\n").Lines.size(), 3u);
  // The heading is matched without regard to spaces or case, but it needs the leading # and has to
  // stand on one line.
  EXPECT_TRUE(HasDescriptorHeading("#DiskDescriptorFile"));
  EXPECT_TRUE(HasDescriptorHeading("# disk descriptorfile\nx"));
  EXPECT_FALSE(HasDescriptorHeading("Disk DescriptorFile"));
  EXPECT_FALSE(HasDescriptorHeading("#\nDiskDescriptorFile"));
}

TEST(VmdkDescriptor, Refusals) {
  struct TCase {
    std::string Text;
    std::string Message;
    TReasonKind Reason;
  };
  // The least that parses: heading and createType. Each case adds its defect to this, so that no
  // other check can fire first.
  const std::string head = "# Disk DescriptorFile\ncreateType=\"monolithicSparse\"\n";
  // The lower-case "rw" case shows that access words are case-sensitive, unlike keys: the line is
  // no extent, and without an equals sign it is no entry either.
  const std::vector<TCase> parse = {
      {"Disk\ncreateType=x\n", "The descriptor does not start with \"# Disk DescriptorFile\"",
       TReasonKind::rkDamaged},
      {"# Disk DescriptorFile\nversion=1\n", "The descriptor names no createType",
       TReasonKind::rkDamaged},
      {head + "rw 100 SPARSE \"a.vmdk\"\n",
       "Descriptor line \"rw 100 SPARSE \"a.vmdk\"\" is neither an extent nor a key=value pair",
       TReasonKind::rkDamaged},
      {head + "RW 8388608\n", "Malformed extent line \"RW 8388608\"", TReasonKind::rkDamaged},
  };
  for (const TCase& c : parse) {
    SCOPED_TRACE(c.Text);
    // Construction and ParseExtents share the lambda, so a case passes whichever of the two raises
    // the message.
    EXPECT_EQ(MessageOf([&] {
                TVmdkDescriptor d(c.Text);
                d.ParseExtents();
              }),
              c.Message);
  }
  // These lines parse without an error and are refused only when the extent is checked. A count of
  // 0 is treated like an unreadable one such as 1x, and a bare file name like a missing one.
  const std::vector<TCase> extent = {
      {head + "RW 8388608 SPARSE disk.vmdk\n",
       "The extent line \"RW 8388608 SPARSE disk.vmdk\" names no file", TReasonKind::rkDamaged},
      {head + "RW 0 SPARSE \"a.vmdk\"\n", "The extent line \"RW 0 SPARSE \"a.vmdk\"\" states no sector count",
       TReasonKind::rkDamaged},
      {head + "RW 1x SPARSE \"a.vmdk\"\n", "The extent line \"RW 1x SPARSE \"a.vmdk\"\" states no sector count",
       TReasonKind::rkDamaged},
      {head + "RDONLY 8 SPARSE \"a.vmdk\"\n",
       "The extent \"RDONLY 8 SPARSE \"a.vmdk\"\" is read-only or inaccessible: a snapshot chain; "
       "merge the chain first",
       TReasonKind::rkSnapshot},
  };
  for (const TCase& c : extent) {
    SCOPED_TRACE(c.Text);
    // Parsing stays outside the lambdas on purpose: an exception here fails the test instead of
    // passing for the expected refusal.
    TVmdkDescriptor d(c.Text);
    d.ParseExtents();
    // Each helper keeps one property of the exception, so the check runs twice on the same
    // descriptor and has to give the same answer both times.
    EXPECT_EQ(MessageOf([&] { d.CheckExtent(0, true); }), c.Message);
    EXPECT_EQ(ReasonOf([&] { d.CheckExtent(0, true); }), c.Reason);
  }
  const std::string differencing =
      "Differencing disk (snapshot): the descriptor names a parent; merge it into its parent first";
  const std::string vbox =
      "Differencing disk: VirtualBox links it to a parent; merge it into its parent first";
  // A CID is limited to eight hex digits: 123456789 has nine and 12g4 has a letter that is not
  // hex, while a lone 0 will do. The cases with a parent carry a valid CID, since a bad CID would
  // be reported in its place. In the parentmodification case one nonzero digit is enough to count
  // as a link to a parent.
  const std::vector<TCase> identity = {
      {head + "CID=123456789\nparentCID=ffffffff\n", "The descriptor carries no valid CID",
       TReasonKind::rkDamaged},
      {head + "CID=12g4\nparentCID=ffffffff\n", "The descriptor carries no valid CID",
       TReasonKind::rkDamaged},
      {head + "parentCID=ffffffff\n", "The descriptor carries no valid CID", TReasonKind::rkDamaged},
      {head + "CID=0\n", "The descriptor carries no parentCID", TReasonKind::rkDamaged},
      {head + "CID=0\nparentCID=1234abcd\n", differencing, TReasonKind::rkSnapshot},
      {head + "CID=0\nparentCID=ffffffff\nparentFileNameHint=\"base.vmdk\"\n", differencing,
       TReasonKind::rkSnapshot},
      {head + "CID=0\nparentCID=ffffffff\nddb.uuid.parent=\"00000000-0000-0000-0000-000000000001\"\n",
       vbox, TReasonKind::rkSnapshot},
      {head + "CID=0\nparentCID=ffffffff\nddb.uuid.parentmodification=\"a0000000-0000\"\n", vbox,
       TReasonKind::rkSnapshot},
      {head + "CID=0\nparentCID=ffffffff\nchangeTrackPath=\"disk-ctk.vmdk\"\n",
       "The disk has changed block tracking, which a rebuild would invalidate; disable it first",
       TReasonKind::rkUnsupported},
  };
  // Only CheckIdentity is under test, so ParseExtents is not called; the texts hold no extent
  // lines.
  for (const TCase& c : identity) {
    SCOPED_TRACE(c.Text);
    TVmdkDescriptor d(c.Text);
    EXPECT_EQ(MessageOf([&] { d.CheckIdentity(); }), c.Message);
    EXPECT_EQ(ReasonOf([&] { d.CheckIdentity(); }), c.Reason);
  }
  // A CID of 0 and a parent UUID of zeros and dashes are no parent.
  TVmdkDescriptor ok(head + "CID=0\nparentCID=ffffffff\n"
                            "ddb.uuid.parent=\"00000000-0000-0000-0000-000000000000\"\n");
  EXPECT_NO_THROW(ok.CheckIdentity());
}

TEST(VmdkDescriptor, DetailsDefaultLinesAndRewrite) {
  // The UUIDs are given in capitals to show that Details writes them in lower case.
  TVmdkDescriptor d(QemuDescriptor("ddb.uuid.image=\"ABCD-1\"\nddb.uuid.modification=\"EF-2\"\n"));
  EXPECT_EQ(d.Details(),
            "VMDK content id 289f505d, geometry 130/16/63, image uuid abcd-1, modification uuid ef-2");

  // 100 GiB / 512 gives the 209715200 sectors of the extent line. Divided by 16 * 63 that would be
  // about 208050 cylinders, so the value is capped at 16383.
  const auto big = DefaultDescriptorLines(100LL * 1024 * MiB, "0badcafe");
  ASSERT_EQ(big.size(), 17u);
  EXPECT_EQ(big[2], "CID=0badcafe");
  EXPECT_EQ(big[7], "RW 209715200 SPARSE \"\"");
  EXPECT_EQ(big[13], "ddb.geometry.cylinders = \"16383\"");
  // 1 GiB is 2097152 sectors; divided by 1008 and rounded down that is 2080, below the cap.
  EXPECT_EQ(DefaultDescriptorLines(1024 * MiB, "0")[13], "ddb.geometry.cylinders = \"2080\"");
  const std::string cid = NewContentId();
  EXPECT_EQ(cid.size(), 8u);
  // Finding no character outside the set means that all eight are lower-case hex digits, a form
  // CheckIdentity accepts as a CID.
  EXPECT_EQ(cid.find_first_not_of("0123456789abcdef"), std::string::npos) << cid;
  // Each line costs its length plus one for the line end: (2 + 1) + (0 + 1) = 4.
  EXPECT_EQ(DescriptorTextLength({"ab", ""}), 4);

  // Extent lines collapse into the new ones, createType changes, the rest stays.
  TVmdkDescriptor split("# Disk DescriptorFile\nCID=1\nparentCID=ffffffff\n"
                        "createType=\"twoGbMaxExtentSparse\"\n# pieces\n"
                        "RW 8 SPARSE \"a-s001.vmdk\"\nRW 8 SPARSE \"a-s002.vmdk\"\nddb.x = \"1\"\n");
  // The new extent line takes the place of the first old one and the second is dropped. Comments
  // and ddb entries keep their order around it.
  EXPECT_EQ(split.RewriteLines({VmdkExtentLine(16, "b.vmdk")}, "monolithicSparse", false),
            (std::vector<std::string>{"# Disk DescriptorFile", "CID=1", "parentCID=ffffffff",
                                      "createType=\"monolithicSparse\"", "# pieces",
                                      "RW 16 SPARSE \"b.vmdk\"", "ddb.x = \"1\""}));
  // The same type but for case keeps the line as written; the encoding line is added.
  TVmdkDescriptor upper("# Disk DescriptorFile\ncreateType=MONOLITHICSPARSE\nRW 8 SPARSE \"a\"\n");
  // The last argument asks for a UTF-8 encoding line. This descriptor has none, so one is appended
  // at the end.
  EXPECT_EQ(upper.RewriteLines({"RW 8 SPARSE \"b\""}, "monolithicSparse", true),
            (std::vector<std::string>{"# Disk DescriptorFile", "createType=MONOLITHICSPARSE",
                                      "RW 8 SPARSE \"b\"", "ddb.encoding = \"UTF-8\""}));
  TVmdkDescriptor encoded("# Disk DescriptorFile\ncreateType=x\nddb.encoding = \"windows-1252\"\n"
                          "RW 8 SPARSE \"a\"\n");
  // An encoding line that already exists is replaced where it stands, at index 2, instead of a
  // second one being added.
  EXPECT_EQ(encoded.RewriteLines({"E"}, "x", true)[2], "ddb.encoding = \"UTF-8\"");
}

TEST(VmdkDescriptor, FileNameEncodings) {
  // A hex escape runs on for as long as hex digits follow. These names work because r and the dot
  // end it; a name going on with a letter from a to f would need a split literal.
  const std::string aRing = "\xC3\x85rhus.vmdk";  // U+00C5
  const std::string cCirc = "\xC4\x89.vmdk";      // U+0109, not in windows-1252
  const std::string euro = "\xE2\x82\xAC.vmdk";   // U+20AC, byte 0x80
  // The encoding name is matched without regard to case: it has capitals here and is written in
  // lower case elsewhere.
  TVmdkDescriptor cp("# Disk DescriptorFile\ncreateType=x\nddb.encoding = \"Windows-1252\"\n");
  std::string text;
  // Encoding goes from the program's UTF-8 to the descriptor's bytes: the two bytes C3 85 become
  // the single byte C5.
  EXPECT_TRUE(cp.EncodeFileName(aRing, text));
  EXPECT_EQ(text, "\xC5rhus.vmdk");
  EXPECT_TRUE(cp.EncodeFileName(euro, text));
  EXPECT_EQ(text, "\x80.vmdk");
  // On failure the output receives the name unchanged. The variable still held the euro name
  // before this call, so the next check proves that it was written.
  EXPECT_FALSE(cp.EncodeFileName(cCirc, text));
  EXPECT_EQ(text, cCirc);
  // Decoding is the way back, from descriptor bytes to UTF-8.
  EXPECT_TRUE(cp.DecodeFileName("\xC5rhus.vmdk", text));
  EXPECT_EQ(text, aRing);
  EXPECT_TRUE(cp.DecodeFileName("\x81\x80", text));  // undefined 0x81 maps to U+0081
  EXPECT_EQ(text, "\xC2\x81\xE2\x82\xAC");

  TVmdkDescriptor utf8("# Disk DescriptorFile\ncreateType=x\nddb.encoding = \"utf-8\"\n");
  EXPECT_TRUE(utf8.EncodeFileName(cCirc, text));
  EXPECT_EQ(text, cCirc);
  EXPECT_TRUE(utf8.DecodeFileName(cCirc, text));

  // Without an encoding line the meaning of bytes above 0x7F is unknown, so plain ASCII names work
  // both ways and others are refused.
  TVmdkDescriptor none("# Disk DescriptorFile\ncreateType=x\n");
  EXPECT_TRUE(none.EncodeFileName("plain.vmdk", text));
  EXPECT_FALSE(none.EncodeFileName(aRing, text));
  EXPECT_EQ(text, aRing);
  EXPECT_FALSE(none.DecodeFileName("\xC5", text));
  EXPECT_TRUE(none.AllLinesAscii());
  EXPECT_FALSE(TVmdkDescriptor("# Disk DescriptorFile\ncreateType=x\n# \xC5\n").AllLinesAscii());
}

// --- reader against qemu ------------------------------------------------------------

std::unique_ptr<TVmdkContainer> OpenVmdk(const std::string& path) {
  // Builds the reader straight from the file, without the registry or OpenImage, so callers need
  // not register the container classes. Whatever the constructor raises reaches the caller.
  return std::make_unique<TVmdkContainer>(TImageFile::Open(path));
}

// One disk to build twice, as raw and as VMDK. The Io commands run on both, so the raw file holds
// the bytes the VMDK reader has to return. VirtualSize is in bytes.
struct TSourceCase {
  std::string Name;
  std::string Options;  // qemu-img create -o
  int64_t VirtualSize;
  std::vector<std::string> Io;
};

TEST(VmdkReader, MatchesQemuMapAndBytes) {
  PELMOR_REQUIRE_TOOL("qemu-img", "qemu-utils");
  PELMOR_REQUIRE_TOOL("qemu-io", "qemu-utils");
  // The offsets aim at edges. 3146240 is 3 MiB + 512, so the data starts one sector into its
  // grain, and 8384512 is the last 4 KiB of an 8 MiB disk. A table of 512 entries with 64 KiB
  // grains covers 32 MiB, so the write at 33M lands in the second table. 41943040 is 40 MiB, where
  // only 512 bytes of the last grain belong to the disk. The empty case has no allocated grain at
  // all.
  const std::vector<TSourceCase> cases = {
      {"data here and there", "", 8 * MiB,
       {"write -P 0x5a 0 100k", "write -P 0x11 3146240 1000", "write -P 0x77 8384512 4k"}},
      {"zero grains", "zeroed_grain=on", 8 * MiB,
       {"write -P 0x11 0 100k", "write -z 1M 128k", "write -P 0x22 8388096 512"}},
      {"partial last grain, several tables", "", 40 * MiB + 512,
       {"write -P 0x31 0 64k", "write -P 0x32 33M 1536", "write -P 0x33 41943040 512"}},
      {"empty", "", 3 * MiB, {}},
  };
  for (const TSourceCase& sc : cases) {
    SCOPED_TRACE(sc.Name);
    TTempDir dir;
    const std::string raw = dir / "disk.raw";
    const std::string path = dir / "disk.vmdk";
    // The raw file starts as one hole, so ranges that no command writes read as zeros, as
    // unallocated grains do.
    MakeSparseFile(raw, static_cast<uint64_t>(sc.VirtualSize));
    std::string io;
    // Each command contains spaces and has to reach qemu-io as the single argument of its own -c.
    for (const auto& command : sc.Io) io += " -c " + ShellQuote(command);
    // Without a -c option qemu-io would wait for commands on its standard input, so the empty case
    // skips it.
    if (!io.empty()) RunOrFail("qemu-io -f raw" + io + " " + ShellQuote(raw));
    RunOrFail("qemu-img create -q -f vmdk -o subformat=monolithicSparse" +
              (sc.Options.empty() ? "" : "," + sc.Options) + " " + ShellQuote(path) + " " +
              std::to_string(sc.VirtualSize));
    if (!io.empty()) RunOrFail("qemu-io -f vmdk" + io + " " + ShellQuote(path));
    // Declared outside the assertion because the macro runs its statement in a scope of its own.
    std::unique_ptr<TVmdkContainer> c;
    ASSERT_NO_THROW(c = OpenVmdk(path));
    EXPECT_EQ(c->Format(), TContainerFormat::cfVmdk);
    EXPECT_EQ(c->VirtualSize(), sc.VirtualSize);
    EXPECT_EQ(c->BlockSize(), 65536);
    EXPECT_EQ(c->SectorSize(), 512u);
    // zeroed_grain=on is the one option used here, and it has to appear as this header flag;
    // without it the bit stays clear.
    EXPECT_EQ(c->Flags() & VmdkFlagZeroGrains, sc.Options.empty() ? 0u : VmdkFlagZeroGrains);
    ASSERT_NE(c->Descriptor(), nullptr);
    // rfind with position 0 can only match at the start, so this tests for a prefix.
    EXPECT_EQ(c->Details().rfind("VMDK content id ", 0), 0u) << c->Details();
    // A fatal failure inside a helper only leaves the helper. The wrapper also ends this test, so
    // the later steps do not run on a disk already known to be wrong.
    ASSERT_NO_FATAL_FAILURE(ExpectStatesMatchQemu(*c, path));
    ASSERT_NO_FATAL_FAILURE(ExpectBytesMatchRaw(*c, raw));
    if (sc.Name == "zero grains") {
      // write -z covers 128 KiB from 1 MiB, which is two whole 64 KiB grains.
      EXPECT_EQ(c->BlockCounts().Zero(), 2);
    }
    if (sc.VirtualSize % 65536 != 0) {
      // The partial last grain needs only the bytes the disk uses inside the file.
      const int64_t last = c->BlockOffset(c->BlockCount() - 1);
      // An offset above 0 shows that the last grain is allocated; the truncations below are
      // computed from it.
      ASSERT_GT(last, 0);
      // The container is released before its file is cut short underneath it.
      c.reset();
      ASSERT_EQ(::truncate(path.c_str(), last + sc.VirtualSize % 65536), 0);
      EXPECT_NO_THROW(OpenVmdk(path));
      // One byte less than the disk uses. For 40 MiB + 512 the refusal names grain 640, which is
      // 40 MiB / 64 KiB, with the offset given in sectors and the file length in bytes.
      ASSERT_EQ(::truncate(path.c_str(), last + sc.VirtualSize % 65536 - 1), 0);
      EXPECT_EQ(MessageOf([&] { OpenVmdk(path); }),
                Format("Grain %d at sector %d lies outside the %d-byte file",
                       {sc.VirtualSize / 65536, last / 512, last + sc.VirtualSize % 65536 - 1}));
    }
  }
}

TEST(VmdkReader, ProbeAndOpenImage) {
  PELMOR_REQUIRE_TOOL("qemu-img", "qemu-utils");
  // OpenImage picks a reader from the registered classes, so this has to come first.
  RegisterContainerClasses();
  TTempDir dir;
  const std::string path = dir / "image.bin";  // a raw name: the signature decides
  RunOrFail("qemu-img create -q -f vmdk " + ShellQuote(path) + " 1M");
  auto c = OpenImage(path);
  EXPECT_NE(dynamic_cast<TVmdkContainer*>(c.get()), nullptr);
  EXPECT_EQ(c->Layout(), TContainerLayout::clSingle);
  EXPECT_EQ(c->Files(), std::vector<std::string>{path});
  // Asked for VMDK, a text descriptor gets the split reader, a sparse extent this one.
  RunOrFail("qemu-img convert -O vmdk -o subformat=twoGbMaxExtentSparse " + ShellQuote(path) + " " +
            ShellQuote(dir / "split.vmdk"));
  // The split disk's main file is plain text without the sparse signature, yet asking for cfVmdk
  // still opens it, with the split layout.
  EXPECT_EQ(OpenImage(dir / "split.vmdk", TContainerFormat::cfVmdk)->Layout(), TContainerLayout::clSplit);
  EXPECT_NE(dynamic_cast<TVmdkContainer*>(OpenImage(path, TContainerFormat::cfVmdk).get()), nullptr);
  EXPECT_TRUE(TVmdkContainer::ClassObject().Probe(*TImageFile::Open(path)));
  // Three bytes are one short of the 4-byte signature. Probe has to answer false for so short a
  // file instead of raising.
  WriteFileBytes(dir / "short.vmdk", {'K', 'D', 'M'});
  EXPECT_FALSE(TVmdkContainer::ClassObject().Probe(*TImageFile::Open(dir / "short.vmdk")));
  // With no reader claiming the file, its .vmdk extension still counts: the message names the
  // mismatch.
  EXPECT_EQ(MessageOf([&] { OpenImage(dir / "short.vmdk"); }),
            dir / "short.vmdk" + ": the extension says VMDK but the file carries no VMDK signature");
}

TEST(VmdkReader, RefusesWhatTheToolsMake) {
  PELMOR_REQUIRE_TOOL("qemu-img", "qemu-utils");
  RegisterContainerClasses();
  TTempDir dir;
  const std::string raw = dir / "disk.raw";
  // An all-zero source is enough, since these refusals depend on the kind of disk and not on its
  // data.
  MakeSparseFile(raw, 4 * MiB);
  // streamOptimized: compressed grains and markers.
  RunOrFail("qemu-img convert -O vmdk -o subformat=streamOptimized " + ShellQuote(raw) + " " +
            ShellQuote(dir / "stream.vmdk"));
  EXPECT_EQ(MessageOf([&] { OpenImage(dir / "stream.vmdk"); }),
            "streamOptimized (compressed) disk: convert it to monolithicSparse with VMware or "
            "qemu-img first");
  EXPECT_EQ(ReasonOf([&] { OpenImage(dir / "stream.vmdk"); }), TReasonKind::rkUnsupported);

  // A differencing disk over a base.
  RunOrFail("qemu-img convert -O vmdk " + ShellQuote(raw) + " " + ShellQuote(dir / "base.vmdk"));
  // The base is given as a bare name because qemu-img looks it up relative to the child's folder,
  // not the working directory.
  RunOrFail("qemu-img create -q -f vmdk -b base.vmdk -F vmdk " + ShellQuote(dir / "child.vmdk"));
  EXPECT_EQ(ReasonOf([&] { OpenImage(dir / "child.vmdk"); }), TReasonKind::rkSnapshot);

  // A lock file or folder beside the disk.
  ::mkdir((dir / "base.vmdk.lck").c_str(), 0755);
  // The lock folder is made only now, after the child was opened, so it cannot be the cause of the
  // snapshot refusal above. An empty folder is enough: the name alone counts.
  EXPECT_EQ(MessageOf([&] { OpenImage(dir / "base.vmdk"); }),
            dir / "base.vmdk.lck" +
                " exists: VMware holds the disk, or was not shut down cleanly; power the VM off "
                "or remove the lock");
  EXPECT_EQ(ReasonOf([&] { OpenImage(dir / "base.vmdk"); }), TReasonKind::rkInUse);

  // One piece of a split disk, with and without its descriptor beside it.
  RunOrFail("qemu-img convert -O vmdk -o subformat=twoGbMaxExtentSparse " + ShellQuote(raw) + " " +
            ShellQuote(dir / "split.vmdk"));
  // The descriptor's name is derived from the piece's: split-s001.vmdk leads to split.vmdk, which
  // still exists at this point.
  EXPECT_EQ(MessageOf([&] { OpenImage(dir / "split-s001.vmdk"); }),
            "This file is one piece of a split disk, not the disk; open its descriptor file " +
                dir / "split.vmdk" + " instead");
  EXPECT_EQ(ReasonOf([&] { OpenImage(dir / "split-s001.vmdk"); }), TReasonKind::rkNotImage);
  // With the descriptor renamed, the derived name leads nowhere, and the message has to fall back
  // to general advice without a path.
  ASSERT_EQ(::rename((dir / "split.vmdk").c_str(), (dir / "gone.vmdk").c_str()), 0);
  EXPECT_EQ(MessageOf([&] { OpenImage(dir / "split-s001.vmdk"); }),
            "This file is one piece of a split disk, not the disk; open the disk's descriptor "
            "file instead");
}

// --- patched headers and descriptors ---------------------------------------------------

// Replaces text in the embedded descriptor (sector 1, 20 sectors), zeros after it.
std::function<void(TFixtureImage&)> PatchDescriptor(const std::string& from, const std::string& to) {
  // Returns the patch as a function so that it can sit in the case table and be applied later to a
  // copy of the image. The texts are captured by value because the arguments are gone by then.
  return [from, to](TFixtureImage& f) {
    std::string text(f.Bytes().begin() + 512, f.Bytes().begin() + 512 + 20 * 512);
    // The text ends at the first zero byte and the rest of the area is padding. The padding is cut
    // off here so that it does not move along with the replacement.
    text.resize(text.find('\0'));
    const size_t at = text.find(from);
    // A search text that no longer occurs fails the case by name instead of leaving the image
    // unpatched. The assertion can be used here because the lambda returns nothing.
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    // Zeros go in first, or a shorter replacement would leave the tail of the old text behind the
    // new one. The new text has to fit into the 20 sectors.
    f.Fill(512, 20 * 512, 0);
    f.PutText(512, text);
  };
}

// Puts a value into a grain table entry of both tables (primary at gt, redundant at rgt).
std::function<void(TFixtureImage&)> PatchGrainEntry(int64_t k, uint32_t value) {
  // Both copies get the same value; otherwise the check that the two tables agree would refuse the
  // image before the grain itself is looked at. The sectors are those of table 0, so k has to stay
  // within 0..511. For k = 5 the entry lies 20 bytes into each table.
  return [k, value](TFixtureImage& f) {
    f.PutLe32(31 * 512 + k * 4, value);
    f.PutLe32(22 * 512 + k * 4, value);
  };
}

TEST(VmdkReader, RefusesPatchedHeadersAndDescriptors) {
  PELMOR_REQUIRE_TOOL("qemu-img", "qemu-utils");
  PELMOR_REQUIRE_TOOL("qemu-io", "qemu-utils");
  TTempDir dir;
  // 64 MiB, 64 KiB grains: 1024 grains in 2 tables; the redundant directory at sector 21,
  // its tables at 22 and 26, the directory at 30, its tables at 31 and 35, overhead 128.
  const std::string made = dir / "made.vmdk";
  RunOrFail("qemu-img create -q -f vmdk " + ShellQuote(made) + " 64M");
  // 128 KiB fill grains 0 and 1, which the assertions below find at sectors 128 and 256. The other
  // grains stay absent and are free for patching.
  RunOrFail("qemu-io -f vmdk -c 'write -P 0x5a 0 128k' " + ShellQuote(made));
  TFixtureImage base = TFixtureImage::FromFile(made);
  // The patches below use fixed sector numbers. These assertions stop the test if qemu-img lays
  // the file out differently, before a patch lands in the wrong place.
  ASSERT_EQ(base.GetLe64(H::kDirOffset), 30u);
  ASSERT_EQ(base.GetLe64(H::kRedundantDirOffset), 21u);
  ASSERT_EQ(base.GetLe64(H::kOverhead), 128u);
  ASSERT_EQ(base.GetLe32(30 * 512), 31u);
  ASSERT_EQ(base.GetLe32(31 * 512), 128u);
  ASSERT_EQ(base.GetLe32(31 * 512 + 4), 256u);
  const int64_t fileSize = static_cast<int64_t>(base.Size());

  const std::string vmware = "; open and cleanly close the disk in VMware first";
  // Shared by four cases, since each of four signs marks such a disk by itself: the compressed
  // flag, the markers flag, the compression field and a directory offset of all ones.
  const std::string stream =
      "streamOptimized (compressed) disk: convert it to monolithicSparse with VMware or qemu-img "
      "first";
  // Used where metadata collides. Two grains at one place get a message that gives the file offset
  // instead.
  const std::string overlap = "A block or table overlaps another structure";
  using EC = TErrorClass;
  using RK = TReasonKind;
  // Each case patches one thing in the good image and names the error class, reason and message
  // expected. With bits 5 and 9 both set, the lower one is reported. A descriptor moved to sector
  // 120 would end at 140, past the overhead of 128. A table at sector 2 falls into the
  // descriptor's sectors 1 to 20. Sector 260 is no multiple of the 128-sector grain. Grain 9 at
  // sector 256 shares grain 1's place, and 256 * 512 is the 0x20000 in the message.
  const std::vector<TRefusalCase> cases = {
      {"magic", [](TFixtureImage& f) { f.PutLe32(H::kMagic, 0x564D444C); }, EC::ecParseError,
       RK::rkDamaged, "No VMDK signature"},
      {"too short", [](TFixtureImage& f) { f.Resize(511); }, EC::ecParseError, RK::rkDamaged,
       "{file}: 511 bytes is too short for a VMDK header"},
      {"version 4", [](TFixtureImage& f) { f.PutLe32(H::kVersion, 4); }, EC::ecDeclined,
       RK::rkUnsupported, "VMDK sparse extent version 4 is not supported"},
      {"unknown flag", [](TFixtureImage& f) { f.PutLe32(H::kFlags, 3 | (1u << 5) | (1u << 9)); },
       EC::ecDeclined, RK::rkUnsupported, "Header flag bit 5 is not understood"},
      {"compressed flag", [](TFixtureImage& f) { f.PutLe32(H::kFlags, 3 | VmdkFlagCompressed); },
       EC::ecDeclined, RK::rkUnsupported, stream},
      {"markers flag", [](TFixtureImage& f) { f.PutLe32(H::kFlags, 3 | VmdkFlagMarkers); },
       EC::ecDeclined, RK::rkUnsupported, stream},
      {"compression", [](TFixtureImage& f) { f.PutLe16(H::kCompression, 1); }, EC::ecDeclined,
       RK::rkUnsupported, stream},
      {"directory all ones", [](TFixtureImage& f) { f.PutLe64(H::kDirOffset, ~uint64_t{0}); },
       EC::ecDeclined, RK::rkUnsupported, stream},
      {"line ending", [](TFixtureImage& f) { f.PutText(H::kLineEnding, "\n \n\n"); },
       EC::ecParseError, RK::rkDamaged,
       "The line-ending test bytes are wrong: the file was corrupted by a text-mode transfer"},
      {"grain size 3", [](TFixtureImage& f) { f.PutLe64(H::kGrainSize, 3); }, EC::ecParseError,
       RK::rkDamaged, "Grain size 3 sectors is not a power of two up to 524288"},
      {"grain size too big", [](TFixtureImage& f) { f.PutLe64(H::kGrainSize, 0x100000); },
       EC::ecParseError, RK::rkDamaged, "Grain size 1048576 sectors is not a power of two up to 524288"},
      {"capacity 0", [](TFixtureImage& f) { f.PutLe64(H::kCapacity, 0); }, EC::ecParseError,
       RK::rkDamaged, "Capacity of 0 sectors is not 1..549755813888"},
      {"unclean", [](TFixtureImage& f) { f.PutU8(H::kUncleanShutdown, 1); }, EC::ecDeclined,
       RK::rkUnclean,
       "The extent was not closed cleanly, so its grain tables may be stale" + vmware},
      {"513 entries", [](TFixtureImage& f) { f.PutLe32(H::kGtEntries, 513); }, EC::ecParseError,
       RK::rkDamaged, "513 grain table entries per table is not 1..512"},
      {"descriptor size 0", [](TFixtureImage& f) { f.PutLe64(H::kDescriptorSize, 0); },
       EC::ecParseError, RK::rkDamaged, "Descriptor of 0 sectors is not 1..20480"},
      {"no descriptor", [](TFixtureImage& f) { f.PutLe64(H::kDescriptorOffset, 0); },
       EC::ecDeclined, RK::rkNotImage,
       "This file is one piece of a split disk, not the disk; open the disk's descriptor file "
       "instead"},
      {"empty descriptor", [](TFixtureImage& f) { f.Fill(512, 20 * 512, 0); }, EC::ecDeclined,
       RK::rkNotImage,
       "This file is one piece of a split disk, not the disk; open the disk's descriptor file "
       "instead"},
      {"no directory", [](TFixtureImage& f) { f.PutLe64(H::kDirOffset, 0); }, EC::ecParseError,
       RK::rkDamaged, "The header names no grain directory"},
      {"redundant is the directory", [](TFixtureImage& f) { f.PutLe64(H::kRedundantDirOffset, 30); },
       EC::ecParseError, RK::rkDamaged,
       "The redundant grain directory flag is set but the header names no distinct redundant "
       "directory"},
      {"overhead 0", [](TFixtureImage& f) { f.PutLe64(H::kOverhead, 0); }, EC::ecParseError,
       RK::rkDamaged,
       "Metadata overhead of 0 sectors is not 1.." + std::to_string(fileSize / 512) +
           ", the file's length"},
      {"descriptor outside the overhead",
       [](TFixtureImage& f) { f.PutLe64(H::kDescriptorOffset, 120); }, EC::ecParseError,
       RK::rkDamaged,
       "Descriptor at sector 120 (10240 bytes) lies outside the 128-sector metadata overhead"},
      {"table over the descriptor", [](TFixtureImage& f) { f.PutLe32(30 * 512, 2); },
       EC::ecParseError, RK::rkDamaged, overlap},
      {"two directory entries name one table",
       [](TFixtureImage& f) { f.PutLe32(30 * 512 + 4, 31); }, EC::ecParseError, RK::rkDamaged,
       overlap},
      {"redundant entry 0", [](TFixtureImage& f) { f.PutLe32(21 * 512, 0); }, EC::ecDeclined,
       RK::rkDamaged,
       "Grain directory entry 0 and its redundant copy do not name two distinct tables" + vmware},
      {"redundant entry names the primary table",
       [](TFixtureImage& f) { f.PutLe32(21 * 512 + 4, 35); }, EC::ecDeclined, RK::rkDamaged,
       "Grain directory entry 1 and its redundant copy do not name two distinct tables" + vmware},
      {"redundant entry for an absent table", [](TFixtureImage& f) {
         // Only the primary entry is cleared. The redundant directory still names its table at
         // sector 26, so the pair no longer matches.
         f.PutLe32(30 * 512 + 4, 0);
       },
       EC::ecDeclined, RK::rkDamaged,
       "Grain directory entry 1 and its redundant copy do not name two distinct tables" + vmware},
      {"tables disagree", [](TFixtureImage& f) { f.PutLe32(26 * 512 + 8, 384); }, EC::ecDeclined,
       RK::rkDamaged, "Grain table 1 and its redundant copy disagree" + vmware},
      {"grain off the boundary", PatchGrainEntry(1, 260), EC::ecDeclined, RK::rkUnsupported,
       "Grain 1 at sector 260 is off the grain boundary; re-create the disk with qemu-img convert "
       "or VBoxManage clonemedium"},
      {"grain entry 1 without zero grains", PatchGrainEntry(5, 1), EC::ecParseError,
       RK::rkDamaged, "Grain 5 at sector 1 lies inside the 128-sector metadata overhead"},
      {"grain outside the file", PatchGrainEntry(7, 128 * 1000), EC::ecParseError, RK::rkDamaged,
       "Grain 7 at sector 128000 lies outside the " + std::to_string(fileSize) + "-byte file"},
      {"two grains at one place", PatchGrainEntry(9, 256), EC::ecParseError, RK::rkDamaged,
       "Grain at 0x20000 (65536 bytes) overlaps another structure"},
      {"createType", PatchDescriptor("monolithicSparse", "monolithicFlat"), EC::ecDeclined,
       RK::rkUnsupported,
       "The extent's own descriptor says monolithicFlat, not monolithicSparse; convert the disk "
       "with VMware or qemu-img"},
      {"no extent", PatchDescriptor("RW 131072 SPARSE \"made.vmdk\"", ""), EC::ecParseError,
       RK::rkDamaged, "The descriptor names no extent"},
      {"two extents",
       PatchDescriptor("RW 131072 SPARSE \"made.vmdk\"",
                       "RW 131072 SPARSE \"made.vmdk\"\nRW 8 SPARSE \"b.vmdk\""),
       EC::ecDeclined, RK::rkUnsupported,
       "The disk has more than one extent, which a monolithicSparse disk never has"},
      {"flat extent", PatchDescriptor("SPARSE \"made", "FLAT \"made"), EC::ecDeclined,
       RK::rkUnsupported,
       "The extent \"RW 131072 FLAT \"made.vmdk\"\" is not a sparse extent; only sparse extents "
       "are supported"},
      {"extent size", PatchDescriptor("RW 131072", "RW 131071"), EC::ecParseError, RK::rkDamaged,
       "The extent line claims 131071 sectors, the header 131072"},
      {"parent", PatchDescriptor("parentCID=ffffffff", "parentCID=12345678"), EC::ecDeclined,
       RK::rkSnapshot,
       "Differencing disk (snapshot): the descriptor names a parent; merge it into its parent "
       "first"},
      {"line neither", PatchDescriptor("#DDB", "DDB"), EC::ecParseError, RK::rkDamaged,
       "Descriptor line \"DDB\" is neither an extent nor a key=value pair"},
  };
  // The callback only opens the disk and drops it again, since each refusal has to come from
  // opening, before any read.
  RunRefusalTable(base, dir, "disk.vmdk", cases,
                  [](const std::string& path) { OpenVmdk(path).reset(); });

  // What the format allows: version 0, and a grain entry of 1 that marks a zero grain.
  TFixtureImage v0 = base;
  v0.PutLe32(H::kVersion, 0);
  EXPECT_NO_THROW(OpenVmdk(v0.WriteTo(dir, "v0.vmdk")));
  TFixtureImage zero = base;
  // The flag gives the entry its meaning: the same value of 1 in grain 5 is refused in the table
  // above, where it counts as sector 1 inside the overhead.
  zero.PutLe32(H::kFlags, 3 | VmdkFlagZeroGrains);
  PatchGrainEntry(5, 1)(zero);
  auto c = OpenVmdk(zero.WriteTo(dir, "zero.vmdk"));
  EXPECT_EQ(c->BlockState(5), TBlockState::bsZero);
  // A zero grain has no place in the file, so its offset is -1 although its state is not absent.
  EXPECT_EQ(c->BlockOffset(5), -1);
  EXPECT_EQ(c->BlockCounts().Zero(), 1);
  // The two grains written by qemu-io stay present; the patch touched neither of them.
  EXPECT_EQ(c->BlockCounts().Present(), 2);
}

TEST(VmdkReader, ADirectoryNamingOneTableEverywhereStopsAtTheFirstRepeat) {
  PELMOR_REQUIRE_TOOL("qemu-img", "qemu-utils");
  TTempDir dir;
  // 64 GiB: 2048 directory entries. Every entry of both directories names the same two
  // tables; the open must stop at entry 1 rather than read them all.
  const std::string made = dir / "big.vmdk";
  // One table covers 32 MiB, so 64 GiB need 64 * 1024 / 32 = 2048 directory entries.
  RunOrFail("qemu-img create -q -f vmdk " + ShellQuote(made) + " 64G");
  TFixtureImage f = TFixtureImage::FromFile(made);
  const uint64_t dir0 = f.GetLe64(H::kDirOffset);
  const uint64_t rdir0 = f.GetLe64(H::kRedundantDirOffset);
  const uint32_t table = static_cast<uint32_t>(f.GetLe32(dir0 * 512));
  const uint32_t copy = static_cast<uint32_t>(f.GetLe32(rdir0 * 512));
  // The directories repeat different tables, one the primary and one its copy. Each pair of
  // entries thus still names two distinct, equal tables, and only the repeat is left to refuse.
  for (uint64_t j = 0; j < 2048; ++j) {
    f.PutLe32(dir0 * 512 + j * 4, table);
    f.PutLe32(rdir0 * 512 + j * 4, copy);
  }
  // A walk that looked for overlaps only at its end would stop here instead.
  f.PutLe32(dir0 * 512 + 2047 * 4, 0x7FFFFFF0);
  const std::string path = f.WriteTo(dir, "same.vmdk");
  EXPECT_EQ(MessageOf([&] { OpenVmdk(path); }), "A block or table overlaps another structure");
}

// A monolithic sparse VMDK of 512-byte grains and one-entry grain tables, each table on a
// sector of its own (the redundant ones, then the primary ones), all empty but grain 0's
// when withGrain is set (its grain right after the overhead); the file then runs on as a
// hole to fileSize when that is larger.
std::string MakeOneEntryTableVmdk(const TTempDir& dir, int64_t capacity, bool withGrain,
                                  int64_t fileSize) {
  const std::string path = dir / "tables.vmdk";
  // Directory bytes rounded up to whole sectors: 3000 entries take 12000 bytes, hence 24 sectors.
  const int64_t dirSectors = (capacity * 4 + 511) / 512;
  // The header takes sector 0 and the descriptor sectors 1 to 20, so 21 is the first free one. For
  // 3000 tables the redundant tables then start at 45, the primary directory at 3045, its tables
  // at 3069, and the overhead ends at 6069.
  const int64_t redundantDir = 21;
  const int64_t redundantTables = redundantDir + dirSectors;
  const int64_t primaryDir = redundantTables + capacity;
  const int64_t primaryTables = primaryDir + dirSectors;
  const int64_t overhead = primaryTables + capacity;
  // One sector beyond the overhead leaves room for grain 0. Tables that are never written stay
  // holes, which read as zero entries and so as absent grains.
  MakeSparseFile(path, static_cast<uint64_t>(std::max(fileSize, (overhead + 1) * 512)));
  TBytes header(512, 0);
  WriteLe32(header, H::kMagic, VmdkMagic);
  WriteLe32(header, H::kVersion, 1);
  WriteLe32(header, H::kFlags, VmdkFlagLineTest | VmdkFlagRedundantDir);
  WriteLe64(header, H::kCapacity, static_cast<uint64_t>(capacity));
  // With grains of one sector and tables of one entry, the capacity in sectors is also the number
  // of tables.
  WriteLe64(header, H::kGrainSize, 1);
  WriteLe64(header, H::kDescriptorOffset, 1);
  WriteLe64(header, H::kDescriptorSize, 20);
  WriteLe32(header, H::kGtEntries, 1);
  WriteLe64(header, H::kRedundantDirOffset, static_cast<uint64_t>(redundantDir));
  WriteLe64(header, H::kDirOffset, static_cast<uint64_t>(primaryDir));
  WriteLe64(header, H::kOverhead, static_cast<uint64_t>(overhead));
  WriteText(header, H::kLineEnding, VmdkLineEndingBytes);
  PatchFileBytes(path, 0, header);
  // The extent line has to state the same sector count as the header, or the open is refused for
  // that mismatch.
  const std::string text = "# Disk DescriptorFile\nversion=1\nCID=12345678\nparentCID=ffffffff\n"
                           "createType=\"monolithicSparse\"\n\nRW " + std::to_string(capacity) +
                           " SPARSE \"tables.vmdk\"\n";
  PatchFileBytes(path, 512, std::vector<uint8_t>(text.begin(), text.end()));
  // The redundant and the primary set are written by the same code, so they always describe the
  // same grains and pass the comparison of the copies.
  for (const auto& [at, tables] : {std::pair{redundantDir, redundantTables},
                                     std::pair{primaryDir, primaryTables}}) {
    TBytes entries(static_cast<size_t>(capacity * 4), 0);
    for (int64_t j = 0; j < capacity; ++j) WriteLe32(entries, j * 4, static_cast<uint64_t>(tables + j));
    PatchFileBytes(path, static_cast<uint64_t>(at * 512), entries);
    // Grain 0 is the single entry of the first table in each set. It points at the sector just
    // past the overhead, the lowest place where a grain may lie.
    if (withGrain) {
      TBytes entry(4, 0);
      WriteLe32(entry, 0, static_cast<uint64_t>(overhead));
      PatchFileBytes(path, static_cast<uint64_t>(tables * 512), entry);
    }
  }
  if (withGrain) PatchFileBytes(path, static_cast<uint64_t>(overhead * 512), std::vector<uint8_t>(512, 0x5A));
  return path;
}

// Claims cost what the ranges cost, not a node for every table or a bit for every grain
// the file could hold: 150,000 one-entry tables (each with its copy) and a
// one-grain disk whose file runs on into a 15 TiB hole open under a 160 MB cap.
TEST(VmdkReader, ClaimsOfManyTablesAndASparseTailTakeLittleMemory) {
  if (!InMemoryCap(160)) return;
  {
    // Each part has a scope of its own, so the first disk and its folder are gone before the
    // second is built. Within a scope the disk is declared last and therefore closed before its
    // folder goes.
    TTempDir dir;
    const int64_t tables = 150000;
    const std::string path = MakeOneEntryTableVmdk(dir, tables, false, 0);
    auto disk = OpenVmdk(path);
    // No table has an entry set, so the absent count has to equal the number of one-sector grains.
    EXPECT_EQ(disk->BlockCounts().Absent(), tables);
  }
  {
    TTempDir dir;
    const std::string path = MakeOneEntryTableVmdk(dir, 1, true, int64_t{15} << 40);
    // Confirms that the tail really is a hole: below 1 MiB allocated for a 15 TiB file. One bit
    // for each 512-byte grain of that length would take 3.75 GiB, far beyond the cap.
    ASSERT_LT(AllocatedSize(path), 1u << 20);
    auto disk = OpenVmdk(path);
    EXPECT_EQ(disk->BlockCounts().Present(), 1);
    std::vector<uint8_t> got(512);
    // The grain is read as well, to show that the saving did not cost the reader its data.
    disk->ReadAt(0, got.data(), 512);
    EXPECT_EQ(got, std::vector<uint8_t>(512, 0x5A));
  }
}

// A claim out of order is still checked at once against every earlier one: among
// thousands of claims, the last table laid over the redundant directory.
TEST(VmdkReader, OverlapsAmongManyClaimsAreFoundInAnyOrder) {
  TTempDir dir;
  const int64_t tables = 3000;
  const std::string base = MakeOneEntryTableVmdk(dir, tables, false, 0);
  // These repeat the layout arithmetic of MakeOneEntryTableVmdk and have to change along with it.
  // For 3000 tables the redundant directory fills sectors 21 to 44 and the primary one starts at
  // 3045.
  const uint64_t redundantDir = 21, dirSectors = (tables * 4 + 511) / 512;
  const uint64_t primaryDir = redundantDir + dirSectors + tables;
  TFixtureImage f = TFixtureImage::FromFile(base);
  // Table 2999 of the primary directory over the redundant directory's last sector.
  f.PutLe32(primaryDir * 512 + 2999 * 4, static_cast<uint32_t>(redundantDir + dirSectors - 1));
  // The last primary entry now names sector 44. That differs from the table its redundant copy
  // names, so the pair check passes and the overlap itself has to be found.
  EXPECT_EQ(MessageOf([&] { OpenVmdk(f.WriteTo(dir, "over.vmdk")); }),
            "A block or table overlaps another structure");
}

}  // namespace
}  // namespace pelmor::test
