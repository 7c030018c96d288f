// qcow2 reader: images made by qemu-img and qemu-io, checked against qemu-img map and the
// raw bytes; refusals from images the tools make and from single patched fields.
#include "engine/containers/qcow2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "engine/containers/open.h"
#include "engine/containers/registry.h"
#include "engine/core/errors.h"
#include "engine/core/imagefile.h"
#include "tests/support/fixture.h"
#include "tests/support/qemu.h"
#include "tests/support/testtools.h"

namespace pelmor::test {
namespace {

using json = nlohmann::json;

// Builds the reader directly, without the registry, a probe or the raw fallback, so the
// constructor's own refusal reaches the test.
std::unique_ptr<TQcow2Container> OpenQcow2(const std::string& path) {
  return std::make_unique<TQcow2Container>(TImageFile::Open(path));
}

// The opener handed to RunRefusalTable: the cases are about the constructor, so the reader is
// dropped at once.
void OpenAndFree(const std::string& path) { OpenQcow2(path).reset(); }

// What the messages of metadata that needs repair end with.
const std::string CheckHint = "; run \"qemu-img check -r all\" on the image first";

// Per block of blockSize bytes: the state and data offset qemu-img map reports at the
// block's first byte.
struct TQemuBlock {
  // Blocks that no run of the map marks as data or present keep this value.
  TBlockState State = TBlockState::bsAbsent;
  // The same value BlockOffset gives for a block without data, so the two compare directly.
  int64_t Offset = -1;
};

// Turns qemu's runs of arbitrary length into one entry per block. A block belongs to the run that
// holds its first byte.
std::vector<TQemuBlock> QemuBlocks(const std::string& path, int64_t blockSize,
                                   int64_t blockCount) {
  std::vector<TQemuBlock> blocks(static_cast<size_t>(blockCount));
  for (const TQemuMapRun& run : QemuMap(path)) {
    // The start is rounded up, so a run beginning inside a block does not claim that block. With
    // 64 KiB blocks, a run from 100000 starts at (100000 + 65535) / 65536 = block 2, which begins
    // at 131072.
    for (int64_t b = (run.Start + blockSize - 1) / blockSize;
         b < blockCount && b * blockSize < run.Start + run.Length; ++b) {
      TQemuBlock& block = blocks[static_cast<size_t>(b)];
      if (run.Data) {
        EXPECT_GE(run.Offset, 0) << "qemu-img map names no offset for data at " << run.Start;
        block.State = TBlockState::bsPresent;
        // The run's offset is that of its first byte, so the distance to the block is added: a run
        // from 0 stored at 327680 puts block 2 at 327680 + 131072 = 458752.
        block.Offset = run.Offset + (b * blockSize - run.Start);
      } else if (run.Present) {
        // Present without data means the image records the range as zeros, whether or not a
        // cluster is still allocated for it.
        block.State = TBlockState::bsZero;
      }
    }
  }
  return blocks;
}

// Every block's state and offset agree with qemu-img map, the counts with the states,
// and every byte with qemu's own conversion to raw.
void ExpectMatchesQemu(const TQcow2Container& c, const std::string& path, const TTempDir& dir) {
  // The expected blocks are cut to the reader's own block size, so callers check BlockSize and
  // BlockCount separately.
  const std::vector<TQemuBlock> expected = QemuBlocks(path, c.BlockSize(), c.BlockCount());
  TBlockCounts tally;
  for (int64_t b = 0; b < c.BlockCount(); ++b) {
    const TQemuBlock& want = expected[static_cast<size_t>(b)];
    // Asserted, so a wrong table stops at the first bad block instead of printing thousands. An
    // assertion only leaves this function, which is why callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(c.BlockState(b), want.State) << "block " << b;
    // Only present blocks may show an offset; for a zero block with an allocated cluster the
    // answer is still -1.
    ASSERT_EQ(c.BlockOffset(b), want.State == TBlockState::bsPresent ? want.Offset : -1)
        << "block " << b;
    // Counted from the states just checked, so the reader's own totals are compared with something
    // independent of how it summed them.
    ++tally[c.BlockState(b)];
  }
  EXPECT_EQ(c.BlockCounts(), tally);

  const std::string raw = dir / "expected.raw";
  RunOrFail("qemu-img convert -O raw " + ShellQuote(path) + " " + ShellQuote(raw));
  const std::vector<uint8_t> bytes = ReadFileBytes(raw);
  // Must hold before the comparison below, which would otherwise run past the end of the shorter
  // buffer.
  ASSERT_EQ(static_cast<int64_t>(bytes.size()), c.VirtualSize());
  // Reads of 1 MiB cross many clusters when these are small: with 512-byte clusters one read joins
  // 2048 of them, in whatever states they have.
  std::vector<uint8_t> piece(1048576);
  for (int64_t at = 0; at < c.VirtualSize(); at += static_cast<int64_t>(piece.size())) {
    // The last piece is shorter when the disk is no whole number of MiB: for 9 MiB + 512 bytes the
    // tenth read asks for 512 bytes.
    const int32_t n =
        static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(piece.size()), c.VirtualSize() - at));
    c.ReadAt(at, piece.data(), n);
    ASSERT_TRUE(std::equal(piece.begin(), piece.begin() + n, bytes.begin() + at))
        << "bytes differ in the MiB at " << at;
  }
}

// One image to create and fill, with the header values the reader has to report for it.
struct TSourceCase {
  std::string Name;
  std::string Options;  // qemu-img create -o
  int64_t VirtualSize;
  std::vector<std::string> Io;  // qemu-io commands
  int32_t Version;
  // Base-2 logarithm of the width of a reference count in bits: 1-bit counts are order 0, 16-bit
  // counts order 4, 64-bit counts order 6.
  int32_t RefcountOrder;
};

// The cases cover every refcount order from 0 to 6 and clusters from 512 bytes to 2 MiB. Some
// writes start or end inside a cluster, or zero clusters that already hold data, so allocated zero
// clusters, unmapped ones and partly written ones all occur.
TEST(Qcow2Reader, MatchesQemuMapAndBytes) {
  PELMOR_REQUIRE_TOOL("qemu-img", "qemu-utils");
  PELMOR_REQUIRE_TOOL("qemu-io", "qemu-utils");
  const int64_t MiB = 1048576;
  const std::vector<TSourceCase> cases = {
      {"v2 64k", "compat=0.10,cluster_size=65536", 8 * MiB,
       {"write -P 0x5a 0 100k", "write -P 0x11 3146240 1000", "write -P 0x77 8384512 4k"}, 2, 4},
      {"v3 4k zero clusters", "compat=1.1,cluster_size=4096", 4 * MiB,
       {"write -P 0x21 0 64k", "write -z 128k 64k", "write -P 0x42 1M 16k", "write -z 1M 8k",
        "write -z -u 1036k 4k"},
       3, 4},
      {"v3 512 refcount 1", "compat=1.1,cluster_size=512,refcount_bits=1", 2 * MiB,
       {"write -P 0x31 0 3k", "write -P 0x32 1M 1536", "write -z 1536k 2k",
        "write -P 0x33 1800k 512"},
       3, 0},
      {"v3 64k refcount 2", "compat=1.1,refcount_bits=2", 5 * MiB,
       {"write -P 0x41 64k 200k", "write -z 2M 128k"}, 3, 1},
      {"v3 64k refcount 4", "compat=1.1,refcount_bits=4", 5 * MiB,
       {"write -P 0x51 4M 1M"}, 3, 2},
      {"v3 32k refcount 32", "compat=1.1,cluster_size=32768,refcount_bits=32", 3 * MiB,
       {"write -P 0x61 0 32k", "write -P 0x62 2M 10k"}, 3, 5},
      {"v3 2M clusters refcount 64, partial last cluster",
       "compat=1.1,cluster_size=2097152,refcount_bits=64", 9 * MiB + 512,
       {"write -P 0x71 0 4k", "write -P 0x72 9M 512"}, 3, 6},
      {"v3 refcount 8 metadata preallocation", "compat=1.1,refcount_bits=8,preallocation=metadata",
       3 * MiB, {"write -P 0x81 1M 64k"}, 3, 3},
      {"v2 metadata preallocation", "compat=0.10,preallocation=metadata", 2 * MiB + 4096,
       {"write -P 0x91 2M 4k"}, 2, 4},
  };
  for (const TSourceCase& sc : cases) {
    SCOPED_TRACE(sc.Name);
    TTempDir dir;
    const std::string path = dir / "disk.qcow2";
    MakeQcow2(path, sc.Options, std::to_string(sc.VirtualSize), sc.Io);
    std::unique_ptr<TQcow2Container> c;
    // Asserted because the lines below use the pointer, which stays null when opening throws.
    ASSERT_NO_THROW(c = OpenQcow2(path));
    EXPECT_EQ(c->Format(), TContainerFormat::cfQcow2);
    EXPECT_EQ(c->Version(), sc.Version);
    EXPECT_EQ(c->RefcountOrder(), sc.RefcountOrder);
    EXPECT_EQ(c->VirtualSize(), sc.VirtualSize);
    EXPECT_EQ(c->SectorSize(), 512u);
    EXPECT_EQ(c->BlockSize(), c->ClusterSize());
    // Rounded up for a partial last cluster: 9 MiB + 512 bytes in 2 MiB clusters makes 5 blocks.
    EXPECT_EQ(c->BlockCount(), (sc.VirtualSize + c->ClusterSize() - 1) / c->ClusterSize());
    ASSERT_NO_FATAL_FAILURE(ExpectMatchesQemu(*c, path, dir));
    // Every case writes data, so a reader and a map that both came out empty cannot pass
    // unnoticed.
    EXPECT_GT(c->BlockCounts().Present(), 0);
    // qemu leaves no hole and no leak: every cluster up to the image end counts one user,
    // none past it. Sub-byte counts show here when their bit order is wrong.
    const json check =
        json::parse(RunOrFail("qemu-img check --output=json " + ShellQuote(path)));
    // qemu reports the end in bytes; dividing gives the number of clusters in use, which is also
    // the first cluster that should count no user.
    const int64_t end = check.at("image-end-offset").get<int64_t>() / c->ClusterSize();
    // The 64 clusters past the end check that the reader answers zero there instead of reading a
    // count that belongs to another cluster.
    for (int64_t u = 0; u < end + 64; ++u)
      ASSERT_EQ(c->RefcountOf(u), u < end ? 1u : 0u) << "cluster " << u;
  }
}

// Here the expected bytes come from a raw file the test wrote itself, so the reader is also
// checked without qemu's conversion back to raw.
TEST(Qcow2Reader, ConvertedFromRawReadsTheRawBytes) {
  PELMOR_REQUIRE_TOOL("qemu-img", "qemu-utils");
  TTempDir dir;
  const std::string raw = dir / "source.raw";
  // The extra 512 bytes leave a partial last cluster for each of the cluster sizes below.
  MakeSparseFile(raw, 6 * 1048576 + 512);
  // Longer than a 64 KiB cluster, so each copy crosses at least one boundary at that size, and the
  // copy at 1 MiB + 300 starts off any sector boundary.
  std::vector<uint8_t> pattern(70000);
  // The multiplier is odd, so 256 bytes in a row hold 256 different values and a read shifted by
  // less than that does not match.
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 7 + 1);
  for (uint64_t at : {uint64_t{0}, uint64_t{1048576 + 300}, uint64_t{5 * 1048576}})
    PatchFileBytes(raw, at, pattern);
  // Data in the very last sector makes the partial cluster a present one.
  PatchFileBytes(raw, 6 * 1048576, std::vector<uint8_t>(512, 0xA5));
  const std::vector<uint8_t> expected = ReadFileBytes(raw);
  for (const std::string options :
       {"compat=0.10", "compat=1.1,cluster_size=4096", "compat=1.1,cluster_size=1048576"}) {
    SCOPED_TRACE(options);
    const std::string path = dir / "converted.qcow2";
    RunOrFail("qemu-img convert -f raw -O qcow2 -o " + options + " " + ShellQuote(raw) + " " +
              ShellQuote(path));
    auto c = OpenQcow2(path);
    ASSERT_EQ(c->VirtualSize(), static_cast<int64_t>(expected.size()));
    std::vector<uint8_t> bytes(expected.size());
    // One read for the whole disk, across present and absent clusters and into the partial last
    // one.
    c->ReadAt(0, bytes.data(), static_cast<int32_t>(bytes.size()));
    EXPECT_TRUE(bytes == expected);
    ASSERT_NO_FATAL_FAILURE(ExpectMatchesQemu(*c, path, dir));
    // The reader is closed before the file is removed, as the next round converts to the same
    // path.
    c.reset();
    std::remove(path.c_str());
  }
}

TEST(Qcow2Reader, PreallocatedZeroClusterReadsAsZeroWithoutOffset) {
  PELMOR_REQUIRE_TOOL("qemu-img", "qemu-utils");
  PELMOR_REQUIRE_TOOL("qemu-io", "qemu-utils");
  TTempDir dir;
  const std::string path = dir / "disk.qcow2";
  // The first write fills clusters 0 to 3 and the second zeroes cluster 1. Without -u qemu keeps
  // the cluster allocated, which the assertions below confirm before relying on it.
  MakeQcow2(path, "cluster_size=4096", "1M", {"write -P 0x22 0 16k", "write -z 4k 4k"});
  auto c = OpenQcow2(path);
  // The zero flag keeps the allocated cluster, which still counts one user.
  const uint64_t entry = c->L2EntryOf(1);
  ASSERT_TRUE(entry & Qcow2ZeroFlag);
  // The mask strips the zero flag and the other flag bits, leaving the file offset of the kept
  // cluster.
  const int64_t kept = static_cast<int64_t>(entry & Qcow2OffsetMask);
  ASSERT_NE(kept, 0);
  EXPECT_EQ(c->RefcountOf(kept / 4096), 1u);
  EXPECT_EQ(c->BlockState(1), TBlockState::bsZero);
  // The kept cluster may still hold the old 0x22 bytes, so a caller that copied from its offset
  // would bring back data the guest no longer sees.
  EXPECT_EQ(c->BlockOffset(1), -1);
  // Filled with a nonzero value, so a read that leaves the buffer untouched fails too.
  std::vector<uint8_t> bytes(4096, 0xEE);
  c->ReadAt(4096, bytes.data(), 4096);
  EXPECT_TRUE(IsAllZero(bytes.data(), bytes.size()));
  EXPECT_EQ(c->BlockCounts().Zero(), 1);
  // Four clusters were written and one of them turned into zeros.
  EXPECT_EQ(c->BlockCounts().Present(), 3);
  // 1 MiB in 4 KiB clusters gives blocks 0 to 255, so 256 is the first index out of range.
  EXPECT_THROW(c->BlockState(256), EPmrError);
  EXPECT_THROW(c->BlockOffset(-1), EPmrError);
  // Unlike the two block queries, this one answers 0 for an index outside the disk and does not
  // throw.
  EXPECT_EQ(c->L2EntryOf(-1), 0u);
}

TEST(Qcow2Reader, LargeSparseImageAndManyL2Tables) {
  PELMOR_REQUIRE_TOOL("qemu-img", "qemu-utils");
  PELMOR_REQUIRE_TOOL("qemu-io", "qemu-utils");
  TTempDir dir;
  // 512 GiB virtual, four clusters of data far apart.
  const std::string big = dir / "big.qcow2";
  // The last write lies 64 MiB before the end, since 512 GiB is 524288 MiB. The writes are far
  // enough apart that each needs an L2 table of its own, with 512 MiB mapped per table.
  MakeQcow2(big, "", "512G",
            {"write -P 0x01 0 64k", "write -P 0x02 100G 64k", "write -P 0x03 300G 64k",
             "write -P 0x04 524224M 64k"});
  auto c = OpenQcow2(big);
  EXPECT_EQ(c->VirtualSize(), int64_t{512} << 30);
  EXPECT_EQ(c->BlockCounts().Present(), 4);
  // The absent blocks include those whose L2 table does not exist at all, which must be counted
  // without a table to read.
  EXPECT_EQ(c->BlockCounts().Absent(), c->BlockCount() - 4);
  const int64_t cluster = 65536;
  const std::vector<std::pair<int64_t, uint8_t>> written = {
      {0, 0x01}, {(int64_t{100} << 30), 0x02}, {(int64_t{300} << 30), 0x03},
      {(int64_t{524224} << 20), 0x04}};
  // The block after each write shares its L2 table but has no entry, so a lookup that is off by
  // one shows here.
  for (const auto& [at, value] : written) {
    EXPECT_EQ(c->BlockState(at / cluster), TBlockState::bsPresent);
    EXPECT_EQ(c->BlockState(at / cluster + 1), TBlockState::bsAbsent);
    std::vector<uint8_t> bytes(cluster);
    c->ReadAt(at, bytes.data(), static_cast<int32_t>(cluster));
    // The first and last bytes together show that the whole cluster was read from the right place.
    EXPECT_EQ(bytes.front(), value);
    EXPECT_EQ(bytes.back(), value);
  }

  // 20 L2 tables of 4 KiB clusters (2 MiB each): queries cycle through more tables than
  // the cache holds, forwards and backwards.
  const std::string many = dir / "many.qcow2";
  std::vector<std::string> io;
  // Each table has 4096 / 8 = 512 entries and so maps 2 MiB. The shift of t % 7 clusters puts the
  // data at different entries from table to table, so a stale cached table gives a wrong answer
  // for its neighbour.
  for (int t = 0; t < 20; ++t)
    io.push_back("write -P " + std::to_string(t + 1) + " " +
                 std::to_string(t * 2097152 + (t % 7) * 4096) + " 4k");
  MakeQcow2(many, "cluster_size=4096", "40M", io);
  auto m = OpenQcow2(many);
  const std::vector<TQemuBlock> expected = QemuBlocks(many, 4096, m->BlockCount());
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 20; ++i) {
      // The second round goes from table 19 down to 0, so it starts with tables used last and ends
      // with those most likely to have been dropped.
      const int t = round == 0 ? i : 19 - i;
      // Table t begins at block t * 512. The data sits in one of its first seven blocks, so eight
      // blocks cover it and some absent ones.
      for (int64_t b = t * 512; b < t * 512 + 8; ++b) {
        ASSERT_EQ(m->BlockState(b), expected[static_cast<size_t>(b)].State) << "block " << b;
        ASSERT_EQ(m->BlockOffset(b), expected[static_cast<size_t>(b)].Offset) << "block " << b;
      }
    }
  }
  EXPECT_EQ(m->BlockCounts().Present(), 20);
}

TEST(Qcow2Reader, ProbeAndOpenImage) {
  PELMOR_REQUIRE_TOOL("qemu-img", "qemu-utils");
  RegisterContainerClasses();
  RegisterQcow2Classes();  // no-op once the registry holds it
  TTempDir dir;
  const std::string path = dir / "disk.qcow2";
  MakeQcow2(path, "", "1M");
  const TContainerClass& cls = TQcow2Container::ClassObject();
  EXPECT_EQ(cls.Format(), TContainerFormat::cfQcow2);
  EXPECT_TRUE(cls.Probe(*TImageFile::Open(path)));
  // 71 bytes of a real header are too few to probe.
  std::vector<uint8_t> head = ReadFileBytes(path);
  head.resize(71);
  WriteFileBytes(dir / "short.bin", head);
  EXPECT_FALSE(cls.Probe(*TImageFile::Open(dir / "short.bin")));
  WriteFileBytes(dir / "zeros.bin", std::vector<uint8_t>(4096, 0));
  EXPECT_FALSE(cls.Probe(*TImageFile::Open(dir / "zeros.bin")));

  const std::unique_ptr<TContainer> opened = OpenImage(path);
  EXPECT_EQ(opened->Format(), TContainerFormat::cfQcow2);
  // The format value alone could come from another reader of the same format; the cast shows that
  // this class was chosen.
  EXPECT_NE(dynamic_cast<const TQcow2Container*>(opened.get()), nullptr);
  // Registered once, after VHDX and before VMDK.
  const TContainerClasses& classes = ContainerClasses();
  const auto at = std::find(classes.begin(), classes.end(), &cls);
  ASSERT_NE(at, classes.end());
  // Walks only the classes ahead of this one, so the check also holds in a build that registers no
  // VMDK reader.
  for (auto before = classes.begin(); before != at; ++before)
    EXPECT_NE((*before)->Format(), TContainerFormat::cfVmdk);
  // Compared by address: the registry must hand out the writer's one class object, registered
  // along with the reader.
  EXPECT_EQ(FindWriterClass(TContainerFormat::cfQcow2, TContainerLayout::clSingle),
            &TQcow2Writer::ClassObject());
}

// A refusal whose image comes from real tools, not from a patched field.
struct TToolRefusal {
  std::string Name;
  std::string Make;  // shell commands run inside the folder; the image is img.qcow2
  TReasonKind Reason;
  std::string Message;
  TMatch Match = TMatch::mExact;
};

// These are valid images that a rebuild cannot handle, so each is expected as ecDeclined and not
// as a parse error, and each message says how to get an image that can be read.
TEST(Qcow2Reader, RefusesWhatTheToolsMake) {
  PELMOR_REQUIRE_TOOL("qemu-img", "qemu-utils");
  const std::vector<TToolRefusal> cases = {
      {"backing file",
       "qemu-img create -q -f qcow2 base.qcow2 1M && "
       "qemu-img create -q -f qcow2 -b base.qcow2 -F qcow2 img.qcow2",
       TReasonKind::rkSnapshot,
       "Backing file: the image is a differencing disk; commit or convert it with qemu-img "
       "first"},
      {"compressed clusters",
       "yes compressible | head -c 1048576 > data.raw && "
       "qemu-img convert -q -c -f raw -O qcow2 data.raw img.qcow2",
       TReasonKind::rkUnsupported,
       "Cluster 0 is compressed; convert the image with qemu-img convert first"},
      {"internal snapshot",
       "qemu-img create -q -f qcow2 img.qcow2 1M && qemu-img snapshot -c first img.qcow2",
       TReasonKind::rkSnapshot,
       "The image holds 1 internal snapshots; delete them with qemu-img snapshot -d first"},
      {"persistent bitmaps",
       "qemu-img create -q -f qcow2 img.qcow2 1M && qemu-img bitmap --add img.qcow2 b0 && "
       "qemu-img bitmap --add img.qcow2 b1",
       TReasonKind::rkUnsupported,
       "The image carries 2 persistent dirty bitmaps, which a rebuild cannot keep; remove them "
       "with qemu-img bitmap --remove"},
      {"external data file", "qemu-img create -q -f qcow2 -o data_file=img.data img.qcow2 1M",
       TReasonKind::rkUnsupported,
       "External data file: the data lives outside the image; convert it with qemu-img first"},
      {"extended L2 entries", "qemu-img create -q -f qcow2 -o extended_l2=on img.qcow2 1M",
       TReasonKind::rkUnsupported,
       "Extended L2 entries (subclusters) are not supported; convert the image with qemu-img "
       "first"},
      {"LUKS encryption",
       "qemu-img create -q -f qcow2 --object secret,id=s0,data=secret "
       "-o encrypt.format=luks,encrypt.key-secret=s0,encrypt.iter-time=10 img.qcow2 1M",
       TReasonKind::rkEncrypted,
       "Encrypted image: its data cannot be read; decrypt it with qemu-img convert first"},
  };
  for (const TToolRefusal& tc : cases) {
    SCOPED_TRACE(tc.Name);
    TTempDir dir;
    // qemu-img's LUKS setup times its key derivation and may give up on a busy machine
    // ("Unable to get accurate CPU usage"): one more try.
    const std::string make = "cd " + ShellQuote(dir.Path()) + " && " + tc.Make;
    if (test::RunCommand(make).ExitCode != 0) RunOrFail(make);
    const std::string path = dir / "img.qcow2";
    // The exception is kept and judged after the block, so an image that opens without complaint
    // reaches the same check, with a null pointer.
    std::exception_ptr error;
    try {
      OpenAndFree(path);
    } catch (...) {
      error = std::current_exception();
    }
    // The patch is left unset because the file on disk is already the one to refuse.
    TRefusalCase expected;
    expected.Name = tc.Name;
    expected.Class = TErrorClass::ecDeclined;
    expected.Reason = tc.Reason;
    expected.Message = tc.Message;
    expected.Match = tc.Match;
    ExpectRefusal(error, expected, path);
  }
}

// The compression type only names the method compressed clusters would use. This image has none,
// so it must open like any other, although the type sets an incompatible feature bit.
TEST(Qcow2Reader, AcceptsZstdCompressionType) {
  PELMOR_REQUIRE_TOOL("qemu-img", "qemu-utils");
  PELMOR_REQUIRE_TOOL("qemu-io", "qemu-utils");
  TTempDir dir;
  const std::string path = dir / "disk.qcow2";
  MakeQcow2(path, "compression_type=zstd", "2M", {"write -P 0x3c 64k 64k"});
  std::unique_ptr<TQcow2Container> c;
  ASSERT_NO_THROW(c = OpenQcow2(path));
  // 8 is bit 3, the compression type bit.
  EXPECT_EQ(c->IncompatibleFeatures(), 8u);
  ASSERT_NO_FATAL_FAILURE(ExpectMatchesQemu(*c, path, dir));
}

// Finds the offset of the feature-name table's data in a qemu-made header.
uint64_t FeatureTableData(const TFixtureImage& image) {
  // In a version 3 header the field at 100 holds the header length, which is where the extensions
  // start.
  uint64_t at = image.GetBe32(100);
  for (;;) {
    const uint64_t type = image.GetBe32(at);
    const uint64_t length = image.GetBe32(at + 4);
    // Type 0 ends the list. Zero is free to mean "not found", because extension data lies behind
    // the header.
    if (type == 0) return 0;
    if (type == Qcow2ExtFeatureNames) return at + 8;
    // Skips the 8 bytes of type and length and the data, padded to a multiple of 8: a length of 48
    // advances by 56, a length of 5 by 16.
    at += 8 + ((length + 7) & ~uint64_t{7});
  }
}

// File offsets of the structures the patches aim at, with flag bits removed, so that a test can
// add an entry's position or compare an offset directly.
struct TLayout {
  uint64_t L1;           // L1 table offset
  uint64_t L2;           // first L2 table
  uint64_t Refcounts;    // refcount table
  uint64_t Block;        // first refcount block
  uint64_t Data0;        // data cluster of block 0
};

// Follows the pointers from the header to the tables. Block 0 must hold data: with an empty L1
// entry the L2 offset would be 0 and the next read would land in the header.
TLayout LayoutOf(const TFixtureImage& image) {
  TLayout l{};
  l.L1 = image.GetBe64(40);
  // The entry also carries the refcount-one flag in its top bit, which has to go before the value
  // can serve as an offset.
  l.L2 = image.GetBe64(l.L1) & Qcow2OffsetMask;
  l.Refcounts = image.GetBe64(48);
  l.Block = image.GetBe64(l.Refcounts);
  l.Data0 = image.GetBe64(l.L2) & Qcow2OffsetMask;
  return l;
}

TEST(Qcow2Reader, RefusesPatchedHeaders) {
  PELMOR_REQUIRE_TOOL("qemu-img", "qemu-utils");
  PELMOR_REQUIRE_TOOL("qemu-io", "qemu-utils");
  TTempDir dir;
  const std::string made = dir / "made.qcow2";
  MakeQcow2(made, "", "1M", {"write -P 0x55 0 128k"});
  const TFixtureImage base = TFixtureImage::FromFile(made);
  // The unpatched image must open, or the refusals below would not prove anything about their
  // patches.
  ASSERT_NO_THROW(OpenAndFree(made));
  ASSERT_EQ(base.GetBe32(100), 112u);  // qemu writes the compression type field
  const TLayout l = LayoutOf(base);
  const uint64_t features = FeatureTableData(base);
  ASSERT_NE(features, 0u);
  // The class says whether the image is malformed or merely turned down, the reason says why. The
  // two vary independently: the corrupt bit is declined, yet its reason is damage.
  const auto declined = TErrorClass::ecDeclined;
  const auto parse = TErrorClass::ecParseError;
  const auto unsupported = TReasonKind::rkUnsupported;
  const auto damaged = TReasonKind::rkDamaged;
  const int64_t fileSize = static_cast<int64_t>(base.Size());

  // Limits are tested just past their edge: 4194305 L1 entries take 33554440 bytes against
  // 33554432 allowed, and 129 refcount clusters of 64 KiB take 8454144 against 8388608. Extension
  // data at 112 + 8 = 120 has 65416 bytes left in its cluster, so 65417 overruns. Cases with two
  // bits set fix the order of the checks: an unknown feature is reported before the dirty bit, and
  // the dirty bit before the corrupt bit.
  const std::vector<TRefusalCase> cases = {
      {"too short", [](TFixtureImage& f) { f.Resize(50); }, parse, damaged,
       "{file}: 50 bytes is too short for a qcow2 header"},
      {"no magic", [](TFixtureImage& f) { f.PutBe32(0, 0x514649FA); }, parse, damaged,
       "No qcow2 signature"},
      {"version 1", [](TFixtureImage& f) { f.PutBe32(4, 1); }, declined, unsupported,
       "Version 1 (qcow) images are not supported; convert the image to qcow2 with qemu-img "
       "first"},
      {"version 4", [](TFixtureImage& f) { f.PutBe32(4, 4); }, declined, unsupported,
       "qcow2 version 4 is not supported"},
      {"cluster bits 8", [](TFixtureImage& f) { f.PutBe32(20, 8); }, parse, damaged,
       "Cluster bits 8 is not 9..21"},
      {"cluster bits 22", [](TFixtureImage& f) { f.PutBe32(20, 22); }, parse, damaged,
       "Cluster bits 22 is not 9..21"},
      {"virtual size not sectors", [](TFixtureImage& f) { f.PutBe64(24, 1000); }, parse, damaged,
       "Virtual size 1000 is not a whole number of sectors"},
      {"negative virtual size", [](TFixtureImage& f) { f.PutBe64(24, ~uint64_t{511}); }, parse,
       damaged, "Virtual size -512 is not a whole number of sectors"},
      {"virtual size past the geometry limit",
       [](TFixtureImage& f) { f.PutBe64(24, (uint64_t{1} << 48) + 512); }, parse, damaged,
       "{file}: virtual size 281474976711168 is outside 0..281474976710656"},
      {"AES encryption", [](TFixtureImage& f) { f.PutBe32(32, 1); }, declined,
       TReasonKind::rkEncrypted,
       "Encrypted image: its data cannot be read; decrypt it with qemu-img convert first"},
      {"refcount order 7", [](TFixtureImage& f) { f.PutBe32(96, 7); }, parse, damaged,
       "Refcount order 7 is above 6"},
      {"header length 100", [](TFixtureImage& f) { f.PutBe32(100, 100); }, parse, damaged,
       "Header length 100 is not a multiple of 8 in 104..65536"},
      {"header length past the cluster", [](TFixtureImage& f) { f.PutBe32(100, 65544); }, parse,
       damaged, "Header length 65544 is not a multiple of 8 in 104..65536"},
      {"extension overruns the cluster",
       [](TFixtureImage& f) { f.PutBe32(112, 0x12345678).PutBe32(116, 65536 - 120 + 1); },
       parse, damaged, "Header extension 0x12345678 at 112 (65417 bytes) overruns the first cluster"},
      {"dirty bit", [](TFixtureImage& f) { f.PutBe64(72, 1); }, declined, TReasonKind::rkUnclean,
       "Dirty bit set: the reference counts may be inconsistent" + CheckHint},
      {"corrupt bit", [](TFixtureImage& f) { f.PutBe64(72, 2); }, declined, damaged,
       "Corrupt bit set: qemu found the metadata damaged" + CheckHint},
      {"dirty and corrupt: dirty first", [](TFixtureImage& f) { f.PutBe64(72, 3); }, declined,
       TReasonKind::rkUnclean, "Dirty bit set: the reference counts may be inconsistent" + CheckHint},
      {"external data bit", [](TFixtureImage& f) { f.PutBe64(72, 4); }, declined, unsupported,
       "External data file: the data lives outside the image; convert it with qemu-img first"},
      {"unknown bit without a name", [](TFixtureImage& f) { f.PutBe64(72, (1u << 9) | 1); },
       declined, unsupported, "Unknown incompatible feature bit 9 is not supported"},
      {"unknown bit named by the image",
       [features](TFixtureImage& f) {
         // The image's table names type 0, bit 7; bit 9 is set too but 7 is the lowest.
         f.PutU8(features, 0).PutU8(features + 1, 7).Fill(features + 2, 46, 0);
         // An entry is 48 bytes: the type, the bit number and a 46-byte name. The fill before this
         // line cleared the old name, so the shorter text ends in zeros.
         f.PutText(features + 2, "frobnicated clusters");
         f.PutBe64(72, (1u << 9) | (1u << 7));
       },
       declined, unsupported,
       "Unknown incompatible feature \"frobnicated clusters\" (bit 7) is not supported"},
      {"compression type bit with deflate", [](TFixtureImage& f) { f.PutBe64(72, 8); }, parse,
       damaged, "The compression type bit is set but the compression type is deflate"},
      {"compression type bit without the field",
       [](TFixtureImage& f) { f.PutBe64(72, 8).PutBe32(100, 104); }, parse, damaged,
       "The compression type bit is set but the header has no compression type field"},
      {"bitmaps bit without extension", [](TFixtureImage& f) { f.PutBe64(88, 1); }, parse,
       damaged, "The bitmaps autoclear bit is set but no bitmaps extension is present"},
      {"L1 table too large", [](TFixtureImage& f) { f.PutBe32(36, 0x400001); }, parse, damaged,
       "L1 table of 4194305 entries exceeds 33554432 bytes"},
      {"L1 table too small", [](TFixtureImage& f) { f.PutBe32(36, 0); }, parse, damaged,
       "L1 table of 0 entries cannot cover 16 clusters"},
      {"L1 table unaligned", [l](TFixtureImage& f) { f.PutBe64(40, l.L1 + 512); }, parse,
       damaged, Format("L1 table at 0x%x is not cluster aligned", {l.L1 + 512})},
      {"L1 table outside the file", [](TFixtureImage& f) { f.PutBe64(40, 0x7FFF0000); }, parse,
       damaged, Format("L1 table at 0x7FFF0000 lies outside the %d-byte file", {fileSize})},
      {"L1 table on the header", [](TFixtureImage& f) { f.PutBe64(40, 0); }, parse, damaged,
       "L1 table at 0x0 (8 bytes) overlaps another structure"},
      {"no refcount table", [](TFixtureImage& f) { f.PutBe32(56, 0); }, parse, damaged,
       "The image has no refcount table"},
      {"refcount table too large", [](TFixtureImage& f) { f.PutBe32(56, 129); }, parse, damaged,
       "Refcount table of 129 clusters exceeds 8388608 bytes"},
  };
  // The base is passed as const and each case starts from it, so patches do not add up.
  RunRefusalTable(base, dir, "disk.qcow2", cases, OpenAndFree);
}

TEST(Qcow2Reader, RefusesDamagedTables) {
  PELMOR_REQUIRE_TOOL("qemu-img", "qemu-utils");
  PELMOR_REQUIRE_TOOL("qemu-io", "qemu-utils");
  TTempDir dir;
  const std::string made = dir / "made.qcow2";
  // 128 KiB fills two clusters, which gives the cases two L2 entries to play against each other.
  MakeQcow2(made, "", "1M", {"write -P 0x55 0 128k"});
  const TFixtureImage base = TFixtureImage::FromFile(made);
  const TLayout l = LayoutOf(base);
  // Whole entries, flags included, so a patch can change one bit or copy an entry and leave the
  // rest valid.
  const uint64_t data0 = base.GetBe64(l.L2);
  const uint64_t data1 = base.GetBe64(l.L2 + 8);
  // The patches count on entries with exactly this one flag; another bit already set could trigger
  // a different refusal first.
  ASSERT_EQ(data0 & ~Qcow2OffsetMask, Qcow2CopiedFlag);
  ASSERT_EQ(base.GetBe64(l.L1) & ~Qcow2OffsetMask, Qcow2CopiedFlag);
  const auto declined = TErrorClass::ecDeclined;
  const auto parse = TErrorClass::ecParseError;
  const auto damaged = TReasonKind::rkDamaged;
  // Index of the cluster holding block 0, used to find its count: the counts are 16 bits wide
  // here, so it sits 2 * cluster0 bytes into the refcount block.
  const uint64_t cluster0 = l.Data0 / 65536;

  // Flags and counts that disagree with the tables are declined with the repair hint, while
  // entries that cannot be valid are parse errors. The disk has 1048576 / 65536 = 16 clusters, so
  // L2 entry 20 lies past its end although the table has room for it. One L1 entry covers 512 MiB,
  // so a second one in use is also past the end.
  const std::vector<TRefusalCase> cases = {
      {"refcount table entry reserved bits",
       [l](TFixtureImage& f) { f.PutBe64(l.Refcounts, f.GetBe64(l.Refcounts) | 1); }, parse,
       damaged, "Refcount table entry 0 has reserved bits set"},
      {"refcount block outside the file",
       [l](TFixtureImage& f) { f.PutBe64(l.Refcounts + 8, 0x40000000); }, parse, damaged,
       Format("Refcount block at 0x40000000 lies outside the %d-byte file", {base.Size()})},
      {"L1 entry reserved bits", [l](TFixtureImage& f) { f.PutBe64(l.L1, f.GetBe64(l.L1) | 2); },
       parse, damaged, "L1 entry 0 has reserved bits set"},
      {"L1 entry without the refcount-one flag",
       [l](TFixtureImage& f) { f.PutBe64(l.L1, f.GetBe64(l.L1) & Qcow2OffsetMask); }, declined,
       damaged, "L2 table 0 lacks the refcount-one flag" + CheckHint},
      {"L1 entry with flags but no offset",
       [l](TFixtureImage& f) { f.PutBe64(l.L1, Qcow2CopiedFlag); }, parse, damaged,
       "L1 entry 0 has flags but no offset"},
      {"L1 entry past the disk",
       [l](TFixtureImage& f) { f.PutBe32(36, 2).PutBe64(l.L1 + 8, f.GetBe64(l.L1)); }, parse,
       damaged, "L1 entry 1 maps clusters beyond the 1048576-byte disk"},
      {"cluster pointed to twice", [l, data0](TFixtureImage& f) { f.PutBe64(l.L2 + 8, data0); },
       parse, damaged,
       Format("Data cluster at 0x%x (65536 bytes) overlaps another structure", {l.Data0})},
      {"data cluster on the L2 table",
       [l](TFixtureImage& f) { f.PutBe64(l.L2 + 8, l.L2 | Qcow2CopiedFlag); }, parse, damaged,
       Format("Data cluster at 0x%x (65536 bytes) overlaps another structure", {l.L2})},
      {"data cluster unaligned", [l, data0](TFixtureImage& f) { f.PutBe64(l.L2, data0 + 512); },
       parse, damaged, Format("Data cluster at 0x%x is not cluster aligned", {l.Data0 + 512})},
      {"data cluster outside the file",
       [l](TFixtureImage& f) { f.PutBe64(l.L2 + 16, 0x40000000 | Qcow2CopiedFlag); }, parse,
       damaged,
       Format("Data cluster at 0x40000000 lies outside the %d-byte file", {base.Size()})},
      {"L2 entry without the refcount-one flag",
       [l, data1](TFixtureImage& f) { f.PutBe64(l.L2 + 8, data1 & Qcow2OffsetMask); }, declined,
       damaged, "Cluster 1 lacks the refcount-one flag" + CheckHint},
      {"L2 entry reserved bits", [l, data0](TFixtureImage& f) { f.PutBe64(l.L2, data0 | 2); },
       parse, damaged, "The L2 entry for cluster 0 has reserved bits set"},
      {"L2 entry compressed",
       [l, data0](TFixtureImage& f) { f.PutBe64(l.L2, data0 | (uint64_t{1} << 62)); }, declined,
       TReasonKind::rkUnsupported,
       "Cluster 0 is compressed; convert the image with qemu-img convert first"},
      {"L2 entry past the disk", [l, data1](TFixtureImage& f) { f.PutBe64(l.L2 + 20 * 8, data1); },
       parse, damaged, "An L2 entry maps cluster 20 beyond the 1048576-byte disk"},
      {"L2 entry with flags but no offset",
       [l](TFixtureImage& f) { f.PutBe64(l.L2 + 3 * 8, Qcow2CopiedFlag); }, parse, damaged,
       "The L2 entry for cluster 3 has flags but no offset"},
      {"zero cluster without the refcount-one flag",
       [l, data1](TFixtureImage& f) { f.PutBe64(l.L2 + 8, (data1 & Qcow2OffsetMask) | 1); },
       declined, damaged, "Cluster 1 lacks the refcount-one flag" + CheckHint},
      {"data cluster counted twice",
       [l, cluster0](TFixtureImage& f) { f.PutBe16(l.Block + 2 * cluster0, 2); }, declined,
       damaged,
       Format("The reference counts are inconsistent: the cluster at 0x%x counts 2 users, not 1%s",
              {l.Data0, CheckHint})},
      {"header cluster not counted", [l](TFixtureImage& f) { f.PutBe16(l.Block, 0); }, declined,
       damaged,
       "The reference counts are inconsistent: the cluster at 0x0 counts 0 users, not 1" + CheckHint},
  };
  RunRefusalTable(base, dir, "disk.qcow2", cases, OpenAndFree);
}

// The bit that marks a zero cluster in version 3 is reserved in version 2. Honouring it here would
// turn the 0x55 data into zeros without a word, so the image has to be refused.
TEST(Qcow2Reader, ZeroFlagInVersion2IsDamage) {
  PELMOR_REQUIRE_TOOL("qemu-img", "qemu-utils");
  PELMOR_REQUIRE_TOOL("qemu-io", "qemu-utils");
  TTempDir dir;
  const std::string made = dir / "made.qcow2";
  MakeQcow2(made, "compat=0.10", "1M", {"write -P 0x55 0 64k"});
  const TFixtureImage base = TFixtureImage::FromFile(made);
  const TLayout l = LayoutOf(base);
  // The data offset and the refcount-one flag stay intact, so the zero flag is the only thing left
  // to object to.
  RunRefusalTable(base, dir, "disk.qcow2",
                  {{"zero flag in version 2",
                    [l](TFixtureImage& f) { f.PutBe64(l.L2, f.GetBe64(l.L2) | 1); },
                    TErrorClass::ecParseError, TReasonKind::rkDamaged,
                    "Cluster 0 carries the zero flag in a version 2 image"}},
                  OpenAndFree);
}

// Oddities that lose no data: each block changes one thing in a copy of the same image, and the
// reader must accept it and still report what it found.
TEST(Qcow2Reader, AcceptsWhatTheFormatAllows) {
  PELMOR_REQUIRE_TOOL("qemu-img", "qemu-utils");
  PELMOR_REQUIRE_TOOL("qemu-io", "qemu-utils");
  TTempDir dir;
  const std::string made = dir / "made.qcow2";
  MakeQcow2(made, "", "1M", {"write -P 0x55 0 128k"});
  const TFixtureImage base = TFixtureImage::FromFile(made);
  const TLayout l = LayoutOf(base);
  // The number of clusters in the file, so adding 3 names a cluster beyond its end.
  const uint64_t fileClusters = base.Size() / 65536;

  {
    SCOPED_TRACE("leaked cluster");
    TFixtureImage f = base;
    // Marks that cluster as used although nothing points to it. A count too high for an
    // unreferenced cluster only wastes space, unlike a wrong count for a cluster in use.
    f.PutBe16(l.Block + 2 * (fileClusters + 3), 1);
    auto c = OpenQcow2(f.WriteTo(dir, "leak.qcow2"));
    EXPECT_EQ(c->RefcountOf(static_cast<int64_t>(fileClusters + 3)), 1u);
  }
  {
    SCOPED_TRACE("L1 table longer than needed, zeros past the need");
    TFixtureImage f = base;
    // One entry is enough for 1 MiB. The three added ones come from the unused rest of the L1
    // cluster, which is zero, so they map nothing past the disk.
    f.PutBe32(36, 4);
    auto c = OpenQcow2(f.WriteTo(dir, "longl1.qcow2"));
    EXPECT_EQ(c->L1Size(), 4);
    EXPECT_EQ(c->BlockCounts().Present(), 2);
    // The 16 clusters of the disk less the two written; the longer L1 table must not add to the
    // count.
    EXPECT_EQ(c->BlockCounts().Absent(), 14);
  }
  {
    SCOPED_TRACE("bitmaps extension without the autoclear bit");
    TFixtureImage f = base;
    const uint64_t at = f.GetBe32(100);
    // Move the existing extensions along and put a bitmaps extension first.
    std::vector<uint8_t> rest(f.Bytes().begin() + static_cast<long>(at),
                              f.Bytes().begin() + static_cast<long>(at) + 1024);
    // The new extension takes 8 bytes of type and length plus 24 of data, so the old ones move on
    // by 32. They were copied out above, before this line writes over them.
    f.PutBe32(at, Qcow2ExtBitmaps).PutBe32(at + 4, 24).Fill(at + 8, 24, 0).PutBe32(at + 8, 3);
    f.PutBytes(at + 32, rest);
    auto c = OpenQcow2(f.WriteTo(dir, "bitmapext.qcow2"));
    // Without the autoclear bit the extension does not count as valid, so the three bitmaps are
    // reported but do not cause a refusal.
    EXPECT_EQ(c->BitmapCount(), 3);
    // The names sit in an extension behind the inserted one, so finding them shows that the walk
    // stepped over it correctly.
    EXPECT_FALSE(c->FeatureNames().empty());
  }
  {
    SCOPED_TRACE("compression type 1 with the compression bit");
    TFixtureImage f = base;
    // The feature bit and the type byte at 104 have to agree: the bit with type 0 is refused as
    // damage in the header cases.
    f.PutBe64(72, 8).PutU8(104, 1);
    auto c = OpenQcow2(f.WriteTo(dir, "zstd.qcow2"));
    EXPECT_EQ(c->IncompatibleFeatures(), 8u);
  }
}

TEST(Qcow2Reader, PartialLastClusterNeedsOnlyTheBytesTheDiskUses) {
  PELMOR_REQUIRE_TOOL("qemu-img", "qemu-utils");
  PELMOR_REQUIRE_TOOL("qemu-io", "qemu-utils");
  TTempDir dir;
  const std::string made = dir / "made.qcow2";
  // Five clusters, the last holding 512 bytes of the disk.
  MakeQcow2(made, "", "262656", {"write -P 0x6b 256k 512"});
  TFixtureImage f = TFixtureImage::FromFile(made);
  // The offsets are followed by hand because LayoutOf takes the entry of block 0, which this disk
  // leaves empty.
  const uint64_t l1 = f.GetBe64(40);
  const uint64_t l2 = f.GetBe64(l1) & Qcow2OffsetMask;
  // Entry 4 is the fifth cluster: bytes 262144 to 262655 of the disk, as 262656 = 4 * 65536 + 512.
  const uint64_t data = f.GetBe64(l2 + 4 * 8) & Qcow2OffsetMask;
  ASSERT_EQ(data + 65536, f.Size());  // qemu put the data cluster last
  // Cuts the file right behind the 512 bytes the disk uses; the other 65024 bytes of the cluster
  // are not part of the disk.
  f.Resize(data + 512);
  auto c = OpenQcow2(f.WriteTo(dir, "cut.qcow2"));
  EXPECT_EQ(c->BlockState(4), TBlockState::bsPresent);
  std::vector<uint8_t> bytes(512);
  // The read ends exactly at the end of both the disk and the file, so a reader that fetched the
  // whole cluster would run out of file.
  c->ReadAt(262144, bytes.data(), 512);
  EXPECT_EQ(bytes, std::vector<uint8_t>(512, 0x6b));
  c.reset();
  // One byte fewer and a byte of the disk itself is missing, which makes it damage. Together with
  // the image above this fixes the limit to the byte.
  RunRefusalTable(f, dir, "short.qcow2",
                  {{"one byte short", [data](TFixtureImage& g) { g.Resize(data + 511); },
                    TErrorClass::ecParseError, TReasonKind::rkDamaged,
                    Format("Data cluster at 0x%x lies outside the %d-byte file",
                           {data, data + 511})}},
                  OpenAndFree);
}

// With the smallest cluster the upper bound of the header length is 512, which shows that the
// bound follows the cluster size and is not a constant.
TEST(Qcow2Reader, HeaderLengthIn512ByteClusters) {
  PELMOR_REQUIRE_TOOL("qemu-img", "qemu-utils");
  TTempDir dir;
  const std::string made = dir / "made.qcow2";
  MakeQcow2(made, "cluster_size=512", "1M");
  TFixtureImage f = TFixtureImage::FromFile(made);
  // The extensions are now looked for at 104, where qemu put the compression type field. That
  // field is zero and reads as the end of the list.
  f.PutBe32(100, 104);
  auto c = OpenQcow2(f.WriteTo(dir, "h104.qcow2"));
  EXPECT_EQ(c->HeaderLength(), 104);
  // The feature table is no longer found after the shorter header.
  EXPECT_TRUE(c->FeatureNames().empty());
  c.reset();
  // 108 lies inside the range, so only the rule about multiples of 8 can refuse it.
  RunRefusalTable(f, dir, "h108.qcow2",
                  {{"header length 108", [](TFixtureImage& g) { g.PutBe32(100, 108); },
                    TErrorClass::ecParseError, TReasonKind::rkDamaged,
                    "Header length 108 is not a multiple of 8 in 104..512"}},
                  OpenAndFree);
}

// A version 2 header ends at byte 72 and has no feature fields, so the bitmaps extension is
// recorded without leading to a refusal.
TEST(Qcow2Reader, VersionTwoExtensionsAreParsedButNotRefused) {
  PELMOR_REQUIRE_TOOL("qemu-img", "qemu-utils");
  TTempDir dir;
  const std::string made = dir / "made.qcow2";
  MakeQcow2(made, "compat=0.10", "1M");
  TFixtureImage f = TFixtureImage::FromFile(made);
  // A feature-name table and a bitmaps extension after the 72-byte header.
  f.PutBe32(72, Qcow2ExtFeatureNames).PutBe32(76, 48).Fill(80, 48, 0);
  // One entry for type 0, bit 0; the rest of its 48 bytes was zeroed above and ends the name.
  f.PutU8(80, 0).PutU8(81, 0).PutText(82, "dirty bit");
  // The next extension starts at 72 + 8 + 48 = 128. Its 8 data bytes begin at 136 with the bitmap
  // count, 2.
  f.PutBe32(128, Qcow2ExtBitmaps).PutBe32(132, 8).PutBe32(136, 2).PutBe32(140, 0);
  // Type 0 and length 0 at 128 + 8 + 8 = 144 end the list.
  f.PutBe64(144, 0);
  auto c = OpenQcow2(f.WriteTo(dir, "v2ext.qcow2"));
  EXPECT_EQ(c->Version(), 2);
  EXPECT_EQ(c->BitmapCount(), 2);
  ASSERT_EQ(c->FeatureNames().size(), 1u);
  EXPECT_EQ(c->FeatureNames()[0], (TQcow2FeatureName{0, 0, "dirty bit"}));
  // Version 3 keeps these feature bits at offset 72, where this image now has an extension type. A
  // result of 0 shows that the reader does not take those bytes for features in version 2.
  EXPECT_EQ(c->IncompatibleFeatures(), 0u);
}

}  // namespace
}  // namespace pelmor::test
