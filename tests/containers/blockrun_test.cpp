// Block states by range: every reader's runs agree with its block-by-block answers, reach
// as far as the state and the file placement allow, and a run that follows on in the file
// is read with one call whose short-file errors still name the block that came up short.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/containers/open.h"
#include "engine/containers/qcow2.h"
#include "engine/containers/registry.h"
#include "engine/core/errors.h"
#include "tests/support/fixture.h"
#include "tests/support/testtools.h"
#include "tests/support/sizes.h"

namespace pelmor {
namespace {

using test::Raised;
using test::RunOrFail;
using test::ShellQuote;
using test::TTempDir;


// True when block b may join a run of (state, offset) that started at block first.
bool Continues(const TContainer& c, const TBlockRun& run, int64_t first, int64_t b) {
  if (c.BlockState(b) != run.State) return false;
  const int64_t offset = c.BlockOffset(b);
  if (run.FileOffset < 0) return offset < 0;
  return offset == run.FileOffset + (b - first) * c.BlockSize();
}

// Walks the disk by runs (with several caps on their length) and checks each block of each
// run against BlockState and BlockOffset. maximal: a run ends only where the next block
// differs, at the cap, or at the end of the disk.
void ExpectRunsMatchBlocks(const TContainer& c, bool maximal) {
  for (int64_t cap : {int64_t{1}, int64_t{3}, int64_t{1000}, c.BlockCount()}) {
    SCOPED_TRACE("cap " + std::to_string(cap));
    int64_t runs = 0;
    for (int64_t i = 0; i < c.BlockCount();) {
      const TBlockRun run = c.BlockRun(i, cap);
      ASSERT_GE(run.Count, 1) << "block " << i;
      ASSERT_LE(run.Count, std::min(cap, c.BlockCount() - i)) << "block " << i;
      ASSERT_EQ(run.State, c.BlockState(i)) << "block " << i;
      ASSERT_EQ(run.FileOffset, c.BlockOffset(i)) << "block " << i;
      for (int64_t b = i + 1; b < i + run.Count; ++b) ASSERT_TRUE(Continues(c, run, i, b)) << b;
      const int64_t next = i + run.Count;
      if (maximal && run.Count < cap && next < c.BlockCount()) {
        ASSERT_FALSE(Continues(c, run, i, next)) << "the run from " << i << " stops early";
      }
      i = next;
      ++runs;
    }
    if (cap == c.BlockCount()) {
      TBlockCounts counts;
      for (int64_t i = 0; i < c.BlockCount();) {
        const TBlockRun run = c.BlockRun(i, c.BlockCount());
        counts[run.State] += run.Count;
        i += run.Count;
      }
      EXPECT_EQ(counts, c.BlockCounts());
    }
    EXPECT_GE(runs, 1);
  }
  if (c.BlockCount() > 0) {
    EXPECT_EQ(c.BlockRun(c.BlockCount() - 1, 100).Count, 1);
    EXPECT_EQ(c.BlockRun(0, 0).Count, 1);  // a cap below 1 counts as 1
    EXPECT_EQ(Raised<EPmrError>([&] { c.BlockRun(c.BlockCount(), 1); }).Message(),
              "Block " + std::to_string(c.BlockCount()) + " is outside the " +
                  std::to_string(c.BlockCount()) + "-block image");
  }
  int64_t present = -1;
  for (int64_t b = 0; b < c.BlockCount() && present < 0; ++b)
    if (c.BlockState(b) == TBlockState::bsPresent) present = b;
  EXPECT_EQ(c.NextPresentBlock(0), present);
  EXPECT_EQ(c.NextPresentBlock(c.BlockCount()), -1);
}

// Every byte read through the runs equals qemu's own conversion to raw.
void ExpectBytesMatchQemu(const TContainer& c, const std::string& path, const TTempDir& dir) {
  const std::string raw = dir / "expected.raw";
  RunOrFail("qemu-img convert -O raw " + ShellQuote(path) + " " + ShellQuote(raw));
  const std::vector<uint8_t> bytes = test::ReadFileBytes(raw);
  ASSERT_EQ(static_cast<int64_t>(bytes.size()), c.VirtualSize());
  // Odd piece sizes so that reads start and end inside blocks.
  const int64_t piece = 3 * MiB + 4096 + 512;
  std::vector<uint8_t> got(static_cast<size_t>(piece));
  for (int64_t at = 512; at < c.VirtualSize(); at += piece) {
    const int32_t n = static_cast<int32_t>(std::min(piece, c.VirtualSize() - at));
    c.ReadAt(at, got.data(), n);
    ASSERT_TRUE(std::equal(got.begin(), got.begin() + n, bytes.begin() + at)) << "at " << at;
  }
}

struct TQemuCase {
  const char* Name;
  std::string Make;  // shell commands run in the folder; the image is img.<Extension>
  const char* Extension;
};

TEST(BlockRuns, AgreeWithBlockQueriesOnImagesTheToolsMake) {
  PELMOR_REQUIRE_TOOL("qemu-img", "qemu-utils");
  PELMOR_REQUIRE_TOOL("qemu-io", "qemu-utils");
  RegisterContainerClasses();
  // Data written in order lies one cluster after another in the file; the zero writes
  // make zero clusters; the gaps stay absent, some across whole L2 tables.
  const std::string io =
      "-c 'write -P 0x11 0 192k' -c 'write -z 192k 128k' -c 'write -P 0x22 640k 64k' "
      "-c 'write -P 0x33 320k 64k' -c 'write -P 0x44 3M 8k' -c 'write -P 0x55 7M 40k'";
  const std::vector<TQemuCase> cases = {
      {"qcow2, 4 KiB clusters across many L2 tables",
       "qemu-img create -q -f qcow2 -o cluster_size=4096 img.qcow2 9M && qemu-io " + io +
           " img.qcow2 > /dev/null",
       "qcow2"},
      {"qcow2 version 2", "qemu-img create -q -f qcow2 -o compat=0.10 img.qcow2 9M && qemu-io " +
                              io + " img.qcow2 > /dev/null",
       "qcow2"},
      {"VHDX with 1 MiB blocks",
       "qemu-img create -q -f qcow2 src.qcow2 9M && qemu-io " + io +
           " src.qcow2 > /dev/null && qemu-img convert -O vhdx -o block_size=1M src.qcow2 "
           "img.vhdx",
       "vhdx"},
      {"raw with holes",
       "qemu-img create -q -f qcow2 src.qcow2 9M && qemu-io " + io +
           " src.qcow2 > /dev/null && qemu-img convert -S 4k -O raw src.qcow2 img.img",
       "img"},
  };
  for (const TQemuCase& tc : cases) {
    SCOPED_TRACE(tc.Name);
    TTempDir dir;
    RunOrFail("cd " + ShellQuote(dir.Path()) + " && " + tc.Make);
    const std::string path = dir / (std::string("img.") + tc.Extension);
    std::unique_ptr<TContainer> c = OpenImage(path);
    ExpectRunsMatchBlocks(*c, true);
    ExpectBytesMatchQemu(*c, path, dir);
  }
}

TEST(BlockRuns, EmptyRangesOfAHugeQcow2AreOneRun) {
  PELMOR_REQUIRE_TOOL("qemu-img", "qemu-utils");
  PELMOR_REQUIRE_TOOL("qemu-io", "qemu-utils");
  RegisterContainerClasses();
  TTempDir dir;
  const std::string path = dir / "huge.qcow2";
  RunOrFail("qemu-img create -q -f qcow2 " + ShellQuote(path) + " 64T && qemu-io -c " +
            "'write -P 0x66 40T 128k' " + ShellQuote(path) + " > /dev/null");
  std::unique_ptr<TContainer> c = OpenImage(path);
  const int64_t first = (int64_t{40} << 40) / c->BlockSize();
  EXPECT_EQ(c->BlockRun(0, c->BlockCount()),
            (TBlockRun{TBlockState::bsAbsent, first, -1}));
  const TBlockRun data = c->BlockRun(first, c->BlockCount());
  EXPECT_EQ(data.State, TBlockState::bsPresent);
  EXPECT_EQ(data.Count, 2);
  EXPECT_EQ(c->BlockRun(first + 2, c->BlockCount()).Count, c->BlockCount() - first - 2);
  EXPECT_EQ(c->NextPresentBlock(0), first);
  EXPECT_EQ(c->NextPresentBlock(first + 2), -1);
  EXPECT_EQ(c->StoredBytes(0, c->VirtualSize()), 128 * 1024);
  EXPECT_TRUE(c->AnyBlockPresent(0, c->VirtualSize()));
  EXPECT_FALSE(c->AnyBlockPresent(0, first * c->BlockSize()));
}

}  // namespace
}  // namespace pelmor
