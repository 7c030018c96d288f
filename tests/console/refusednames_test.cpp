// Images the engine refuses keep their refusal under a raw name, and huge empty disks are
// trimmed or refused within a memory limit: the console program run on images made by
// qemu-img and qemu-io.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/containers/qcow2.h"
#include "engine/containers/vdi.h"
#include "engine/containers/vhd.h"
#include "engine/containers/vhdx.h"
#include "tests/console/pelmorrun.h"
#include "tests/support/fixture.h"
#include "tests/support/testtools.h"

namespace pelmor {
namespace {

using test::RunOrFail;
using test::RunPelmor;
using test::ShellQuote;
using test::TFixtureImage;
using test::TTempDir;

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Sets bits of the big-endian 64-bit field of a file.
void OrBe64(const std::string& path, uint64_t offset, uint64_t bits) {
  TFixtureImage f = TFixtureImage::FromFile(path);
  f.PutBe64(offset, f.GetBe64(offset) | bits);
  test::WriteFileBytes(path, f.Bytes());
}

// Gives both VHDX headers a log id (a log to replay) and mends their checksums.
void GiveVhdxALog(const std::string& path) {
  TFixtureImage f = TFixtureImage::FromFile(path);
  for (uint64_t header : {VhdxHeader1Offset, VhdxHeader2Offset}) {
    f.PutLe64(header + VhdxHeaderLogIdOffset, 0x0123456789ABCDEFULL);
    f.PutLe32(header + VhdxChecksumOffset, 0);
    f.PutLe32(header + VhdxChecksumOffset,
              VhdxChecksum(f.Bytes().data() + header, VhdxHeaderSize, VhdxChecksumOffset));
  }
  test::WriteFileBytes(path, f.Bytes());
}

// Marks a dynamic VHD as holding a saved state, in both copies of its footer.
void GiveVhdASavedState(const std::string& path) {
  TFixtureImage f = TFixtureImage::FromFile(path);
  const uint64_t last = f.Bytes().size() - VhdFooter::Size;
  for (uint64_t footer : {uint64_t{0}, last}) {
    f.PutU8(footer + VhdFooter::SavedState, 1);
    f.PutBe32(footer + VhdFooter::Checksum, 0);
    f.PutBe32(footer + VhdFooter::Checksum,
              VhdChecksum(f.Bytes().data() + footer, VhdFooter::Size, VhdFooter::Checksum));
  }
  test::WriteFileBytes(path, f.Bytes());
}

struct TNamedRefusal {
  const char* Name;
  const char* Native;  // the image's name under its own extension
  std::string Make;    // shell commands run in the folder
  std::function<void(const std::string& path)> Patch;
  const char* Expected;  // part of the refusal message
};

TEST(RefusedUnderRawNames, KeepTheirReasonAndExitCode) {
  PELMOR_REQUIRE_TOOL("qemu-img", "qemu-utils");
  PELMOR_REQUIRE_TOOL("qemu-io", "qemu-utils");
  const std::vector<TNamedRefusal> cases = {
      {"differencing qcow2 with data", "child.qcow2",
       "qemu-img create -q -f qcow2 base.qcow2 64M && "
       "qemu-img create -q -f qcow2 -b base.qcow2 -F qcow2 child.qcow2 && "
       "qemu-io -c 'write -P 0x55 0 64k' child.qcow2 > /dev/null",
       nullptr, "differencing disk"},
      {"dirty qcow2", "dirty.qcow2",
       "qemu-img create -q -f qcow2 -o lazy_refcounts=on dirty.qcow2 64M && "
       "qemu-io -c 'write -P 0x55 0 64k' dirty.qcow2 > /dev/null",
       [](const std::string& p) { OrBe64(p, Qcow2IncompatibleFeaturesOffset, Qcow2DirtyBit); },
       "Dirty bit set"},
      {"encrypted qcow2", "secret.qcow2",
       "qemu-img create -q -f qcow2 --object secret,id=s0,data=secret "
       "-o encrypt.format=luks,encrypt.key-secret=s0,encrypt.iter-time=10 secret.qcow2 64M",
       nullptr, "Encrypted image"},
      {"VHDX with a log to replay", "log.vhdx", "qemu-img create -q -f vhdx log.vhdx 64M",
       GiveVhdxALog, "The log is not empty"},
      {"VHD in a saved state", "saved.vhd",
       "qemu-img create -q -f vpc -o subformat=dynamic saved.vhd 64M", GiveVhdASavedState,
       "saved state"},
      {"VDI undo disk", "undo.vdi", "qemu-img create -q -f vdi undo.vdi 64M",
       [](const std::string& p) {
         TFixtureImage f = TFixtureImage::FromFile(p);
         f.PutLe32(VdiHeader::ImageType, VdiImageUndo);
         test::WriteFileBytes(p, f.Bytes());
       },
       "Undo disk"},
  };
  for (const TNamedRefusal& c : cases) {
    SCOPED_TRACE(c.Name);
    TTempDir dir;
    // qemu-img's LUKS setup times its key derivation and may give up on a busy machine
    // ("Unable to get accurate CPU usage"): one more try.
    const std::string make = "cd " + ShellQuote(dir.Path()) + " && " + c.Make;
    if (test::RunCommand(make).ExitCode != 0) RunOrFail(make);
    const std::string native = dir / c.Native;
    if (c.Patch) c.Patch(native);
    const std::string raw = dir / "copy.img";
    RunOrFail("cp " + ShellQuote(native) + " " + ShellQuote(raw));

    const auto own = RunPelmor({"trim", native, dir / "own.qcow2"});
    EXPECT_NE(own.ExitCode, 0);
    EXPECT_NE(own.Err.find(c.Expected), std::string::npos) << own.Err;
    const auto renamed = RunPelmor({"trim", raw, dir / "renamed.qcow2"});
    EXPECT_EQ(renamed.ExitCode, own.ExitCode) << renamed.Err;
    EXPECT_EQ(ReplaceAll(renamed.Err, raw, native), own.Err);
    EXPECT_FALSE(test::FileExists(dir / "own.qcow2"));
    EXPECT_FALSE(test::FileExists(dir / "renamed.qcow2"));
  }
}

TEST(RefusedUnderRawNames, GarbageAfterASignatureStaysRaw) {
  TTempDir dir;
  // The qcow2 magic and version 3, then zeros: cluster bits 0 is no qcow2 at all.
  TFixtureImage garbage = TFixtureImage::Zeros(8 * 1048576);
  garbage.PutBe32(Qcow2MagicOffset, Qcow2Magic).PutBe32(Qcow2VersionOffset, 3);
  const std::string raw = garbage.WriteTo(dir, "guest.img");
  const auto asRaw = RunPelmor({"analyse", "--json", dir / "raw.json", raw});
  EXPECT_EQ(asRaw.ExitCode, 0) << asRaw.Err;
  EXPECT_NE(asRaw.Out.find("Container:     Raw"), std::string::npos) << asRaw.Out;
  const std::vector<uint8_t> json = test::ReadFileBytes(dir / "raw.json");
  EXPECT_NE(std::string(json.begin(), json.end()).find("\"format\" : \"raw\""), std::string::npos);
  // Under its own extension the same bytes are damage.
  const std::string named = garbage.WriteTo(dir, "guest.qcow2");
  const auto asQcow2 = RunPelmor({"analyse", named});
  EXPECT_NE(asQcow2.ExitCode, 0);
  EXPECT_NE(asQcow2.Err.find("Cluster bits 0"), std::string::npos) << asQcow2.Err;
}

// Runs the program with its address space limited (or, in a sanitizer build, whose shadow
// memory needs a huge reservation, with every single allocation limited instead).
test::TCommandResult RunLimited(const std::string& args) {
  const std::string program = test::PelmorBinary();
#if defined(__SANITIZE_ADDRESS__)
  return test::RunCommand("ASAN_OPTIONS=max_allocation_size_mb=1024:allocator_may_return_null=0 " +
                          ShellQuote(program) + " " + args);
#elif defined(__SANITIZE_THREAD__)
  return test::RunCommand("TSAN_OPTIONS=max_allocation_size_mb=1024:allocator_may_return_null=0 " +
                          ShellQuote(program) + " " + args);
#else
  return test::RunCommand("ulimit -v 2097152 && " + ShellQuote(program) + " " + args);
#endif
}

TEST(HugeEmptyDisks, AreTrimmedOrRefusedWithinAMemoryLimit) {
  PELMOR_REQUIRE_TOOL("qemu-img", "qemu-utils");
  TTempDir dir;
  const std::string big = dir / "big.qcow2";
  RunOrFail("qemu-img create -q -f qcow2 " + ShellQuote(big) + " 100T");
  // 512-byte clusters cannot address 100 TiB: refused before anything is sized.
  const std::string tiny = dir / "tiny.qcow2";
  auto result = RunLimited("trim --block-size 512 " + ShellQuote(big) + " " + ShellQuote(tiny));
  EXPECT_EQ(result.ExitCode, RunPelmor({"trim", "--block-size", "512", big, tiny}).ExitCode);
  EXPECT_NE(result.ExitCode, 0);
  EXPECT_NE(result.Err.find("qemu cannot address a 109951162777600-byte disk at 512-byte "
                            "clusters"),
            std::string::npos)
      << result.Err;
  EXPECT_EQ(result.Err.find("bad_alloc"), std::string::npos) << result.Err;
  EXPECT_FALSE(test::FileExists(tiny));
  // At its own cluster size it is analysed and trimmed (and verified) in a few runs.
  result = RunLimited("analyse " + ShellQuote(big));
  EXPECT_EQ(result.ExitCode, 0) << result.Err;
  const std::string out = dir / "out.qcow2";
  result = RunLimited("trim " + ShellQuote(big) + " " + ShellQuote(out));
  EXPECT_EQ(result.ExitCode, 0) << result.Err;
  EXPECT_EQ(test::RunCommand("qemu-img check -q " + ShellQuote(out)).ExitCode, 0);
  EXPECT_EQ(test::RunCommand("qemu-img compare -q " + ShellQuote(big) + " " + ShellQuote(out))
                .ExitCode,
            0);
}

}  // namespace
}  // namespace pelmor
