// Every writer's LargestFileSize bounds the length of each file it then writes, holes
// included: a trim checks it against a file-size limit before writing, so an output
// accepted there must never stop part-way at that limit. Each disk is written in a child
// whose RLIMIT_FSIZE is exactly the reported size, and the result judged by qemu-img.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/containers/open.h"
#include "engine/containers/qcow2.h"
#include "engine/containers/raw.h"
#include "engine/containers/registry.h"
#include "engine/containers/vdi.h"
#include "engine/containers/vhd.h"
#include "engine/containers/vhdx.h"
#include "engine/containers/vmdk.h"
#include "engine/containers/vmdksplit.h"
#include "tests/support/childprocess.h"
#include "tests/support/roundtrip.h"
#include "tests/support/testtools.h"

namespace pelmor::test {
namespace {

constexpr int64_t KiB = 1024;
constexpr int64_t MiB = 1024 * KiB;
constexpr int64_t GiB = 1024 * MiB;

struct TLimitCase {
  const char* Name;
  const TContainerWriterClass& (*WriterClass)();
  int64_t VirtualSize;
  int64_t BlockSize;  // 0: the writer's default
  uint32_t SectorSize;
  // Blocks with data, as fractions of the block count (first, middle, last...), or every
  // block when empty.
  std::vector<double> DataAt;
  const char* FileName;
  const char* QemuFormat;  // empty: qemu-img has no check for the format
  bool QemuReads = true;   // false: qemu opens no such image (4 KiB VHDX sectors, small VDI
                           // blocks); our reader judges it
  // Zero blocks, as fractions of the block count, besides the one beside the data.
  std::vector<double> ZeroAt = {};
};

std::vector<TPatternKind> KindsFor(const TLimitCase& c, int64_t blockCount) {
  if (c.DataAt.empty()) return DefaultPattern(blockCount);
  std::vector<TPatternKind> kinds(static_cast<size_t>(blockCount), TPatternKind::pkAbsent);
  for (double at : c.DataAt) {
    const auto index =
        std::min(blockCount - 1, static_cast<int64_t>(at * static_cast<double>(blockCount)));
    kinds[static_cast<size_t>(index)] = TPatternKind::pkPresent;
  }
  // A zero block beside the data, for the formats that record one.
  if (blockCount > 2 && kinds[1] == TPatternKind::pkAbsent) kinds[1] = TPatternKind::pkZero;
  for (double at : c.ZeroAt) {
    const auto index =
        std::min(blockCount - 1, static_cast<int64_t>(at * static_cast<double>(blockCount)));
    if (kinds[static_cast<size_t>(index)] == TPatternKind::pkAbsent)
      kinds[static_cast<size_t>(index)] = TPatternKind::pkZero;
  }
  return kinds;
}

const std::vector<TLimitCase>& Cases() {
  static const std::vector<TLimitCase> cases = {
      {"raw", &TRawWriter::ClassObject, 5 * MiB + 512, 0, 512, {}, "out.img", ""},
      {"qcow2_small", &TQcow2Writer::ClassObject, 9 * MiB + 512, 0, 512, {}, "out.qcow2", "qcow2"},
      {"qcow2_sparse", &TQcow2Writer::ClassObject, 40 * GiB, 0, 512, {0, 0.5, 1}, "out.qcow2", "qcow2"},
      // Blocks that share L2 tables: one table for each 512 MiB that holds some.
      {"qcow2_shared_tables", &TQcow2Writer::ClassObject, 40 * GiB, 0, 512,
       {0, 0.00001, 0.00002, 0.00003, 0.5, 0.50001}, "out.qcow2", "qcow2"},
      // 512-byte clusters: an L2 table maps 32 KiB, and zero clusters far from any data
      // need tables of their own.
      {"qcow2_zero_tables", &TQcow2Writer::ClassObject, 64 * MiB, 512, 512, {0.5}, "out.qcow2",
       "qcow2", true, {0.1, 0.2, 0.3, 0.4, 0.6, 0.7, 0.8, 0.9}},
      {"vhd", &TVhdWriter::ClassObject, 9 * MiB + 512, 0, 512, {}, "out.vhd", ""},
      {"vhd_sparse", &TVhdWriter::ClassObject, 60 * GiB, 0, 512, {0, 0.5, 1}, "out.vhd", ""},
      {"vhdx", &TVhdxWriter::ClassObject, 9 * MiB + 512, 0, 512, {}, "out.vhdx", "vhdx"},
      // A table longer than one MiB, and 4 KiB sectors (a longer chunk, a shorter table).
      {"vhdx_long_table", &TVhdxWriter::ClassObject, 140 * GiB, 0, 512, {0, 0.3, 1}, "out.vhdx", "vhdx"},
      {"vhdx_4k_sectors", &TVhdxWriter::ClassObject, 140 * GiB, 0, 4096, {0, 1}, "out.vhdx", "", false},
      {"vdi", &TVdiWriter::ClassObject, 9 * MiB + 512, 0, 512, {}, "out.vdi", "vdi"},
      {"vdi_long_table", &TVdiWriter::ClassObject, 300 * GiB, 0, 512, {0, 0.6, 1}, "out.vdi", "vdi"},
      {"vdi_small_blocks", &TVdiWriter::ClassObject, 40 * GiB, 128 * KiB, 512, {0, 1}, "out.vdi", "", false},
      {"vmdk", &TVmdkWriter::ClassObject, 9 * MiB + 512, 0, 512, {}, "out.vmdk", "vmdk"},
      {"vmdk_sparse", &TVmdkWriter::ClassObject, 40 * GiB, 0, 512, {0, 0.5, 1}, "out.vmdk", "vmdk"},
      {"vmdk_split", &TVmdkSplitWriter::ClassObject, 5 * GiB, 0, 512, {0, 0.2, 0.5, 1}, "out.vmdk", "vmdk"},
  };
  return cases;
}

// Writes the pattern as the trim would; raises what the writer raises.
std::vector<std::string> WriteDisk(const TContainerWriterClass& writerClass,
                                   const TPatternSource& source, const std::string& path) {
  std::unique_ptr<TContainerWriter> writer =
      writerClass.Create(path, source, source.BlockSize());
  for (int64_t b = 0; b < source.BlockCount(); ++b) {
    switch (source.Kind(b)) {
      case TPatternKind::pkPresent:
      case TPatternKind::pkMixed: {
        const std::vector<uint8_t> bytes = source.BlockBytes(b);
        writer->WriteBlock(b, bytes.data(), static_cast<int32_t>(bytes.size()));
        break;
      }
      case TPatternKind::pkZero:
        if (writer->SupportsZeroBlocks()) writer->WriteZeroBlock(b);
        break;
      case TPatternKind::pkAbsent:
        break;
    }
  }
  writer->Finish();
  return writer->Files();
}

class LargestFileSize : public ::testing::TestWithParam<size_t> {};

TEST_P(LargestFileSize, TheWriterWritesUnderALimitOfWhatItReported) {
  PELMOR_REQUIRE_TOOL("qemu-img", "qemu-utils");
  RegisterContainerClasses();
  const TLimitCase& c = Cases()[GetParam()];
  const TContainerWriterClass& writerClass = c.WriterClass();
  const int64_t blockSize = c.BlockSize != 0 ? c.BlockSize : writerClass.DefaultBlockSize();
  const int64_t blockCount = (c.VirtualSize + blockSize - 1) / blockSize;
  const TPatternSource source(c.VirtualSize, blockSize, KindsFor(c, blockCount), c.SectorSize);
  // The blocks the trim counts as holding data: every one it writes.
  int64_t withData = 0;
  for (TPatternKind kind : source.Kinds())
    if (kind == TPatternKind::pkPresent || kind == TPatternKind::pkMixed) ++withData;
  TOutputShape shape = ShapeOf(blockCount, withData, blockSize);
  // Runs holding a block the writer is handed, as data or as zeros.
  shape.RunsWritten = [&source](int64_t n) {
    int64_t runs = 0;
    int64_t counted = -1;
    for (int64_t b = 0; b < source.BlockCount(); ++b)
      if (source.Kind(b) != TPatternKind::pkAbsent && b / n != counted) {
        counted = b / n;
        ++runs;
      }
    return runs;
  };
  const int64_t reported = writerClass.LargestFileSize(shape, source.Info());
  ASSERT_GT(reported, 0);

  TTempDir dir;
  const std::string path = dir / c.FileName;
  const int status = RunChild([&] {
    struct rlimit limit {};
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(reported);
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(4);
    // Past the limit a write fails with EFBIG instead of the signal ending the child.
    ::signal(SIGXFSZ, SIG_IGN);
    (void)WriteDisk(writerClass, source, path);
  });
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  ASSERT_EQ(WEXITSTATUS(status), 0) << c.Name << ": writing failed under a limit of "
                                    << reported << " bytes";

  const std::vector<std::string> files = writerClass.FilesFor(path, path, source.Info());
  int64_t longest = 0;
  for (const auto& file : files) {
    ASSERT_TRUE(FileExists(file)) << file;
    longest = std::max(longest, static_cast<int64_t>(FileSize(file)));
  }
  EXPECT_LE(longest, reported) << c.Name;
  // Raw, VHDX, VDI and qcow2 files are measured exactly: a limit of their length fits.
  const TContainerFormat format = writerClass.Format();
  if (format != TContainerFormat::cfVhd && format != TContainerFormat::cfVmdk) {
    EXPECT_EQ(longest, reported) << c.Name;
  }
  if (*c.QemuFormat)
    RunOrFail("qemu-img check -q -f " + ShellQuote(c.QemuFormat) + " " + ShellQuote(path));
  if (c.QemuReads) {
    const std::string info = RunOrFail("qemu-img info --output=json " + ShellQuote(path));
    EXPECT_NE(info.find("\"virtual-size\": " + std::to_string(c.VirtualSize)), std::string::npos)
        << info;
  } else {
    EXPECT_EQ(OpenImage(path, TContainerFormat::cfAuto)->VirtualSize(), c.VirtualSize);
  }
}

INSTANTIATE_TEST_SUITE_P(EveryWriter, LargestFileSize,
                         ::testing::Range<size_t>(0, Cases().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return std::string(Cases()[info.param].Name);
                         });

}  // namespace
}  // namespace pelmor::test
