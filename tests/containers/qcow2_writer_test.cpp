// qcow2 writer: outputs judged by qemu-img check and compare and reread by the reader;
// every limit refused before the output file exists.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "engine/containers/qcow2.h"
#include "engine/containers/registry.h"
#include "engine/core/errors.h"
#include "engine/core/imagefile.h"
#include "tests/support/containertest.h"
#include "tests/support/memdisk.h"
#include "tests/support/qemu.h"
#include "tests/support/roundtrip.h"
#include "tests/support/testtools.h"
#include "tests/support/sizes.h"

namespace pelmor::test {
namespace {

using json = nlohmann::json;

std::unique_ptr<TQcow2Container> OpenWrittenQcow2(const std::string& path) {
  return std::make_unique<TQcow2Container>(TImageFile::Open(path));
}

// qemu-img check finds no errors and no leaks.
void ExpectQemuCheckClean(const std::string& path) {
  const TCommandResult r =
      RunCommand("qemu-img check --output=json -f qcow2 " + ShellQuote(path));
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  const json report = json::parse(r.Out);
  EXPECT_EQ(report.value("check-errors", -1), 0) << r.Out;
  EXPECT_EQ(report.value("leaks", 0), 0) << r.Out;
  EXPECT_EQ(report.value("corruptions", 0), 0) << r.Out;
}

TEST(Qcow2Writer, RoundTripsAtSeveralClusterSizes) {
  RegisterContainerClasses();
  struct TCase {
    std::string Name;
    int64_t VirtualSize;
    int64_t BlockSize;
    std::vector<int64_t> (*Order)(int64_t);
  };
  const std::vector<TCase> cases = {
      {"512-byte clusters", 700 * 512 + 512, 512, nullptr},
      {"4 KiB clusters, descending", 3 * MiB + 512, 4096, DescendingOrder},
      {"4 KiB clusters, interleaved ranges", 5 * MiB, 4096, InterleavedOrder},
      {"default 64 KiB clusters", 5 * MiB + 1536, 0, nullptr},
      {"2 MiB clusters", 9 * MiB + 512, 2 * MiB, nullptr},
  };
  for (const TCase& tc : cases) {
    SCOPED_TRACE(tc.Name);
    TTempDir dir;
    TRoundTripCase c;
    c.WriterClass = &TQcow2Writer::ClassObject();
    c.ReaderClass = &TQcow2Container::ClassObject();
    c.VirtualSize = tc.VirtualSize;
    c.BlockSize = tc.BlockSize;
    c.FileName = "out.qcow2";
    c.QemuFormat = "qcow2";
    c.QemuCheck = true;
    const int64_t bs = tc.BlockSize ? tc.BlockSize : 65536;
    if (tc.Order) c.Order = tc.Order((tc.VirtualSize + bs - 1) / bs);
    TRoundTripOutcome out;
    ASSERT_NO_FATAL_FAILURE(out = RunWriterRoundTrip(c, dir));
    ASSERT_NO_FATAL_FAILURE(ExpectQemuCheckClean(out.Path));
    EXPECT_EQ(out.ReadBackBlockSize, bs);
    EXPECT_GT(out.ReadBackCounts.Zero(), 0);  // version 3 records zero clusters
    auto back = OpenWrittenQcow2(out.Path);
    EXPECT_EQ(back->Version(), 3);
    EXPECT_EQ(back->FileSize() % bs, 0);
  }
}

TEST(Qcow2Writer, UnfinishedWriterLeavesNoFile) {
  TTempDir dir;
  TRoundTripCase c;
  c.WriterClass = &TQcow2Writer::ClassObject();
  c.VirtualSize = 4 * MiB;
  c.FileName = "out.qcow2";
  ExpectUnfinishedWriterLeavesNoFile(c, dir);
}

// Copies a qemu-made image block by block the way the rebuild does.
void CopyImage(const TQcow2Container& source, TContainerWriter& writer) {
  std::vector<uint8_t> block(static_cast<size_t>(source.BlockSize()));
  for (int64_t i = 0; i < source.BlockCount(); ++i) {
    const TBlockState state = source.BlockState(i);
    if (state == TBlockState::bsPresent) {
      const int32_t n = writer.BlockLength(i);
      source.ReadAt(i * source.BlockSize(), block.data(), n);
      writer.WriteBlock(i, block.data(), n);
    } else if (state == TBlockState::bsZero && writer.SupportsZeroBlocks()) {
      writer.WriteZeroBlock(i);
    }
  }
  writer.Finish();
}

TEST(Qcow2Writer, KeepsTheVersionOfAQcow2Source) {
  PELMOR_REQUIRE_TOOL("qemu-img", "qemu-utils");
  PELMOR_REQUIRE_TOOL("qemu-io", "qemu-utils");
  struct TCase {
    std::string Compat;
    int32_t Version;
    std::vector<std::string> Io;
  };
  const std::vector<TCase> cases = {
      {"0.10", 2, {"write -P 0x12 0 200k", "write -P 0x34 3M 64k"}},
      {"1.1", 3, {"write -P 0x12 0 200k", "write -z 1M 128k", "write -P 0x34 3M 64k"}},
  };
  for (const TCase& tc : cases) {
    SCOPED_TRACE("compat=" + tc.Compat);
    TTempDir dir;
    const std::string src = dir / "src.qcow2";
    MakeQcow2(src, "compat=" + tc.Compat, "4M", tc.Io);
    auto source = OpenWrittenQcow2(src);
    const std::string out = dir / "out.qcow2";
    TQcow2Writer writer(out, *source, source->BlockSize());
    EXPECT_EQ(writer.Version(), tc.Version);
    EXPECT_EQ(writer.SupportsZeroBlocks(), tc.Version == 3);
    ASSERT_NO_THROW(CopyImage(*source, writer));
    ASSERT_NO_FATAL_FAILURE(ExpectQemuCheckClean(out));
    RunOrFail("qemu-img compare -q " + ShellQuote(src) + " " + ShellQuote(out));
    const json info = json::parse(RunOrFail("qemu-img info --output=json " + ShellQuote(out)));
    EXPECT_EQ(info["format-specific"]["data"]["compat"].get<std::string>(), tc.Compat);
    auto back = OpenWrittenQcow2(out);
    EXPECT_EQ(back->Version(), tc.Version);
    EXPECT_EQ(back->BlockCounts(), source->BlockCounts());
    for (int64_t i = 0; i < source->BlockCount(); ++i)
      ASSERT_EQ(back->BlockState(i), source->BlockState(i)) << "block " << i;
  }
}

TEST(Qcow2Writer, VersionTwoHasNoZeroClusterMarker) {
  PELMOR_REQUIRE_TOOL("qemu-img", "qemu-utils");
  TTempDir dir;
  const std::string src = dir / "src.qcow2";
  MakeQcow2(src, "compat=0.10", "1M");
  auto source = OpenWrittenQcow2(src);
  TQcow2Writer writer(dir / "out.qcow2", *source, 65536);
  EXPECT_FALSE(writer.SupportsZeroBlocks());
  try {
    writer.WriteZeroBlock(0);
    ADD_FAILURE() << "a zero block was accepted by a version 2 writer";
  } catch (const EPmrError& e) {
    EXPECT_EQ(e.Message(), "A version 2 qcow2 has no zero cluster marker");
    EXPECT_EQ(e.Reason(), TReasonKind::rkOther);
  }
}

TEST(Qcow2Writer, LayoutBeforeTheFirstBlockAndMagicLast) {
  TTempDir dir;
  // A 1 GiB disk at 64 KiB clusters: 16384 clusters, 2 L2 ranges, one L1 cluster.
  TPatternSource source(1024 * MiB, 256 * MiB, std::vector<TPatternKind>(4, TPatternKind::pkAbsent));
  const std::string path = dir / "out.qcow2";
  {
    TQcow2Writer writer(path, source, 65536);
    EXPECT_EQ(writer.Version(), 3);
    EXPECT_EQ(writer.ClusterBits(), 16);
    EXPECT_EQ(writer.L2Entries(), 8192);
    EXPECT_EQ(writer.L1().size(), 2u);
    EXPECT_EQ(writer.L1Clusters(), 1);
    EXPECT_EQ(writer.NextFree(), 0x20000);
    EXPECT_EQ(writer.L2Index(), -1);
    EXPECT_EQ(FileSize(path), 0x20000u);
    const std::vector<uint8_t> bytes(65536, 0x5C);
    writer.WriteBlock(9000, bytes.data(), 65536);
    // Until the finish the file carries no magic.
    EXPECT_TRUE(IsAllZero(ReadFileBytes(path).data(), 4));
    writer.Finish();
  }
  const std::vector<uint8_t> head = ReadFileBytes(path);
  ASSERT_GE(head.size(), 512u);
  EXPECT_EQ(ReadBe32At(head, 0), Qcow2Magic);
  ASSERT_NO_FATAL_FAILURE(ExpectQemuCheckClean(path));
  auto back = OpenWrittenQcow2(path);
  EXPECT_EQ(back->BlockState(9000), TBlockState::bsPresent);
  EXPECT_EQ(back->BlockOffset(9000), 0x20000);  // the first data cluster after the L1 table
  EXPECT_EQ(back->BlockCounts().Present(), 1);
  EXPECT_EQ(back->L1()[0], 0u);
  EXPECT_EQ(back->L1()[1], 0x30000 | Qcow2CopiedFlag);  // its L2 table, placed at the flush
}

TEST(Qcow2Writer, HeaderBlocks) {
  TTempDir dir;
  TPatternSource source(MiB, MiB, {TPatternKind::pkAbsent});
  // Version 3 at 512-byte clusters: the 504-byte header block fits one cluster.
  const std::string v3 = dir / "v3.qcow2";
  TQcow2Writer(v3, source, 512).Finish();
  const std::vector<uint8_t> h = ReadFileBytes(v3);
  ASSERT_GE(h.size(), 512u);
  EXPECT_EQ(ReadBe32At(h, 4), 3u);
  EXPECT_EQ(ReadBe32At(h, 20), 9u);
  EXPECT_EQ(ReadBe32At(h, 36), 32u);   // 2048 clusters / 64 per L2 table
  EXPECT_EQ(ReadBe32At(h, 44), 512u);  // low half of the L1 offset
  EXPECT_EQ(ReadBe32At(h, 96), 4u);
  EXPECT_EQ(ReadBe32At(h, 100), 104u);
  EXPECT_EQ(ReadBe32At(h, 104), Qcow2ExtFeatureNames);
  EXPECT_EQ(ReadBe32At(h, 108), 384u);
  EXPECT_TRUE(IsAllZero(h.data() + 496, 16));  // list end, then nothing
  auto back = OpenWrittenQcow2(v3);
  EXPECT_EQ(back->FeatureNames(), Qcow2WrittenFeatureNames());
  EXPECT_EQ(back->IncompatibleFeatures(), 0u);
  EXPECT_EQ(back->AutoclearFeatures(), 0u);
  // Every cluster of the file counts exactly one user.
  const int64_t clusters = back->FileSize() / 512;
  for (int64_t u = 0; u < clusters; ++u) ASSERT_EQ(back->RefcountOf(u), 1u) << "cluster " << u;
  EXPECT_EQ(back->RefcountOf(clusters), 0u);
  back.reset();

  if (HaveTool("qemu-img", "qemu-utils")) {
    ASSERT_NO_FATAL_FAILURE(ExpectQemuCheckClean(v3));
    // Version 2: 72 header bytes, then the end of the (empty) extension list.
    const std::string src = dir / "src.qcow2";
    MakeQcow2(src, "compat=0.10", "1M");
    auto v2source = OpenWrittenQcow2(src);
    const std::string v2 = dir / "v2.qcow2";
    TQcow2Writer(v2, *v2source, 65536).Finish();
    const std::vector<uint8_t> h2 = ReadFileBytes(v2);
    EXPECT_EQ(ReadBe32At(h2, 4), 2u);
    EXPECT_TRUE(IsAllZero(h2.data() + 72, 65536 - 72));
    ASSERT_NO_FATAL_FAILURE(ExpectQemuCheckClean(v2));
    EXPECT_EQ(OpenWrittenQcow2(v2)->Version(), 2);
  }
}

TEST(Qcow2Writer, EmptyDiskAndEmptyImage) {
  TTempDir dir;
  {
    SCOPED_TRACE("no block written");
    TPatternSource source(3 * MiB, MiB, {TPatternKind::pkAbsent, TPatternKind::pkAbsent,
                                         TPatternKind::pkAbsent});
    const std::string path = dir / "empty.qcow2";
    TQcow2Writer(path, source, 65536).Finish();
    auto back = OpenWrittenQcow2(path);
    EXPECT_EQ(back->BlockCounts().Absent(), 48);
    // Header, L1, refcount table and one refcount block.
    EXPECT_EQ(back->FileSize(), 4 * 65536);
    for (int64_t u = 0; u < 4; ++u) EXPECT_EQ(back->RefcountOf(u), 1u);
    if (HaveTool("qemu-img", "qemu-utils")) ExpectQemuCheckClean(path);
  }
  {
    SCOPED_TRACE("a disk of 0 bytes");
    TPatternSource source(0, MiB, {});
    const std::string path = dir / "zero.qcow2";
    TQcow2Writer(path, source, 65536).Finish();
    auto back = OpenWrittenQcow2(path);
    EXPECT_EQ(back->VirtualSize(), 0);
    EXPECT_EQ(back->L1Size(), 0);
    EXPECT_EQ(back->L1Offset(), 0);
    if (HaveTool("qemu-img", "qemu-utils")) ExpectQemuCheckClean(path);
  }
}

TEST(Qcow2Writer, DescendingOrderPlacesEachL2TableOnce) {
  TTempDir dir;
  // 4 KiB clusters: 512 entries per L2 table, 2 MiB per range; four ranges.
  const int64_t blocks = 2048;
  TPatternSource source(8 * MiB, 4096,
                        std::vector<TPatternKind>(blocks, TPatternKind::pkPresent));
  const std::string path = dir / "out.qcow2";
  {
    TQcow2Writer writer(path, source, 4096);
    for (int64_t b = blocks - 1; b >= 0; --b) {
      const std::vector<uint8_t> bytes = source.BlockBytes(b);
      writer.WriteBlock(b, bytes.data(), static_cast<int32_t>(bytes.size()));
    }
    writer.Finish();
  }
  auto back = OpenWrittenQcow2(path);
  ASSERT_EQ(back->L1Size(), 4);
  for (int64_t r = 0; r < 4; ++r) {
    const int64_t table = static_cast<int64_t>(back->L1()[static_cast<size_t>(r)] & Qcow2OffsetMask);
    int64_t highest = 0;
    for (int64_t b = r * 512; b < (r + 1) * 512; ++b) highest = std::max(highest, back->BlockOffset(b));
    // Flushed when the next range's first block arrives, whose data cluster comes first;
    // the last range is flushed at the finish.
    EXPECT_EQ(table, highest + (r == 0 ? 4096 : 8192)) << "range " << r;
  }
  // Header, L1, data, four L2 tables, then the refcount table and blocks.
  const auto sizing = SizeQcow2Refcounts(1 + 1 + blocks + 4, 4096);
  EXPECT_EQ(sizing.Blocks, 2);
  EXPECT_EQ(sizing.TableClusters, 1);
  EXPECT_EQ(back->FileSize(), (1 + 1 + blocks + 4 + 3) * 4096);
  std::vector<uint8_t> bytes(4096);
  for (int64_t b : {int64_t{0}, int64_t{511}, int64_t{512}, blocks - 1}) {
    back->ReadAt(b * 4096, bytes.data(), 4096);
    EXPECT_EQ(bytes, source.BlockBytes(b)) << "block " << b;
  }
  if (HaveTool("qemu-img", "qemu-utils")) ExpectQemuCheckClean(path);
  // The estimate from the blocks written is an upper bound that this layout reaches.
  const TContainerWriterClass& cls = TQcow2Writer::ClassObject();
  EXPECT_EQ(cls.EstimateSize(ShapeOf(blocks, blocks, 4096), 1),
            back->FileSize());
}

TEST(Qcow2Writer, SpaceEstimateFollowsTheBlocksWritten) {
  const TContainerWriterClass& cls = TQcow2Writer::ClassObject();
  // An empty 64 TiB disk at 64 KiB clusters: header, a 1 MiB L1 table, refcounts.
  const int64_t blocks = (int64_t{64} << 40) / 65536;
  const int64_t empty =
      cls.EstimateSize(ShapeOf(blocks, 0, 65536), 1);
  EXPECT_EQ(empty, (1 + 16 + 1 + 1) * 65536);
  // Each written block takes its cluster, and at most one L2 table per block written.
  EXPECT_EQ(cls.EstimateSize(ShapeOf(blocks, 1, 65536), 1),
            empty + 2 * 65536);
  // Scattered blocks of one small disk share its one L2 table.
  EXPECT_EQ(EstimateQcow2Size(100, 100, 65536), (1 + 1 + 1 + 100 + 1 + 1) * 65536);
  EXPECT_EQ(EstimateQcow2Size(0, 0, 65536), (1 + 0 + 1 + 1) * 65536);
}

TEST(Qcow2Writer, RefcountSizingCountsItself) {
  // 64 KiB clusters hold 32768 counts per block.
  auto s = SizeQcow2Refcounts(32766, 65536);
  EXPECT_EQ(s.Blocks, 1);
  EXPECT_EQ(s.TableClusters, 1);
  s = SizeQcow2Refcounts(32767, 65536);  // 32767 + 1 + 1 > 32768
  EXPECT_EQ(s.Blocks, 2);
  EXPECT_EQ(s.TableClusters, 1);
  s = SizeQcow2Refcounts(1, 512);
  EXPECT_EQ(s.Blocks, 1);
  EXPECT_EQ(s.TableClusters, 1);
  // 512-byte clusters: 256 counts per block, 64 table entries per cluster.
  s = SizeQcow2Refcounts(256 * 64, 512);
  EXPECT_EQ(s.Blocks, 65);
  EXPECT_EQ(s.TableClusters, 2);
}

TEST(Qcow2Writer, RefusesEveryLimitBeforeTheFileExists) {
  const int64_t GiB = 1024 * MiB;
  struct TCase {
    std::string Name;
    int64_t VirtualSize;
    uint32_t SectorSize;
    int64_t ClusterSize;
    TReasonKind Reason;
    std::string Message;
  };
  const std::string range = " is not a power of two from 512 bytes to 2 MB, the range qemu opens";
  const std::vector<TCase> cases = {
      {"cluster of 256 bytes", GiB, 512, 256, TReasonKind::rkOther, "qcow2 cluster size 256" + range},
      {"cluster of 3000 bytes", GiB, 512, 3000, TReasonKind::rkOther,
       "qcow2 cluster size 3000" + range},
      {"cluster of 4 MiB", GiB, 512, 4 * MiB, TReasonKind::rkOther,
       "qcow2 cluster size 4194304" + range},
      {"4096-byte sectors", GiB, 4096, 65536, TReasonKind::rkCannotSave,
       "qcow2 cannot record 4096-byte sectors"},
      {"refcount table past 8 MiB", 128 * GiB, 512, 512, TReasonKind::rkCannotSave,
       "qemu cannot address a 137438953472-byte disk at 512-byte clusters; use a larger block "
       "size"},
      {"L1 table past 32 MiB", int64_t{1} << 48, 512, 4096, TReasonKind::rkCannotSave,
       "qemu cannot address a 281474976710656-byte disk at 4096-byte clusters; use a larger "
       "block size"},
  };
  for (const TCase& tc : cases) {
    SCOPED_TRACE(tc.Name);
    TTempDir dir;
    TEmptySource source(tc.VirtualSize, tc.SectorSize, 256 * MiB);
    ExpectRefusedBeforeCreate(TQcow2Writer::ClassObject(), source, tc.ClusterSize, dir,
                              "out.qcow2", tc.Reason, tc.Message);
    // With a file already at the path, the limit still speaks first: the output was never
    // about to be created, and the file stays as it was.
    const std::string path = dir / "out.qcow2";
    WriteFileBytes(path, {1, 2, 3});
    try {
      TQcow2Writer writer(path, source, tc.ClusterSize);
      ADD_FAILURE() << "accepted";
    } catch (const EPmrError& e) {
      EXPECT_EQ(e.Message(), tc.Message);
      EXPECT_EQ(e.Reason(), tc.Reason);
    }
    EXPECT_EQ(ReadFileBytes(path), (std::vector<uint8_t>{1, 2, 3}));
  }
  // Just inside the limits: 64 GiB at 512-byte clusters, 2^48 bytes at 2 MiB clusters.
  for (const auto& [size, cluster] : {std::pair<int64_t, int64_t>{64 * GiB, 512},
                                      std::pair<int64_t, int64_t>{int64_t{1} << 48, 2 * MiB}}) {
    TTempDir dir;
    TEmptySource source(size, 512, 256 * MiB);
    EXPECT_NO_THROW(TQcow2Writer(dir / "ok.qcow2", source, cluster)) << size << " " << cluster;
  }
}

}  // namespace
}  // namespace pelmor::test
