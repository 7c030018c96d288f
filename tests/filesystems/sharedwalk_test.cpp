// The walk of a FAT or exFAT volume's directories that looks for files sharing a page file's
// clusters holds one directory piece at a time: many directories, or directories of huge
// clusters, cost the queue, not their bytes. Memory is measured in a child process, so no
// earlier test's peak hides the figure and a failed allocation ends only the child: under
// AddressSanitizer as the peak of the live heap bytes its allocation hooks count (freed
// blocks wait in its quarantine, which the resident size would count), else as the peak
// resident size.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/containers/open.h"
#include "engine/containers/registry.h"
#include "engine/core/errors.h"
#include "engine/filesystems/exfat.h"
#include "engine/trim/analyse.h"
#include "tests/support/childprocess.h"
#include "tests/support/containertest.h"
#include "tests/support/fixture.h"
#include "tests/support/testtools.h"
#include "tests/support/volumeread.h"
#include "tests/support/sizes.h"

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime's allocator interface (its header ships with clang only).
extern "C" {
size_t __sanitizer_get_allocated_size(const volatile void* p);
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*));
}
#define PELMOR_COUNT_HEAP 1
#endif

namespace pelmor {
namespace {

using test::RunOrFail;
using test::ShellQuote;
using test::TTempDir;

constexpr int64_t MemoryCap = 100 * MiB;

#ifdef PELMOR_COUNT_HEAP
std::atomic<int64_t> liveBytes{0};
std::atomic<int64_t> peakBytes{0};

void CountMalloc(const volatile void*, size_t size) {
  const int64_t now = liveBytes += static_cast<int64_t>(size);
  int64_t peak = peakBytes.load();
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
  }
}

void CountFree(const volatile void* ptr) {
  liveBytes -= static_cast<int64_t>(__sanitizer_get_allocated_size(ptr));
}

int64_t PeakNow() {
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(CountMalloc, CountFree) != 0;
  (void)installed;
  return peakBytes.load();
}

// The peak from now on starts at the bytes live now.
void ResetPeak() {
  PeakNow();
  peakBytes = liveBytes.load();
}
#else
int64_t PeakNow() { return test::PeakMemory(); }
void ResetPeak() {}
#endif

// Runs body in a child process and returns how far its peak resident size rose, or -1 when
// the child did not end normally. body returns false when its result is wrong (-2).
template <typename F>
int64_t PeakGrowthInChild(const TTempDir& dir, F&& body) {
  const std::string file = dir / "peak.txt";
  const int status = test::RunChild([&] {
    ResetPeak();
    const int64_t before = PeakNow();
    const bool ok = body();
    const int64_t grown = PeakNow() - before;
    FILE* out = std::fopen(file.c_str(), "w");
    if (out) {
      std::fprintf(out, "%lld", static_cast<long long>(ok ? grown : -2));
      std::fclose(out);
    }
  });
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  const std::vector<uint8_t> text = test::ReadFileBytes(file);
  return std::stoll(std::string(text.begin(), text.end()));
}

// The measure itself sees a child's allocation.
TEST(SharedWalkMemory, TheChildMeasureSeesAnAllocation) {
  TTempDir dir;
  const int64_t grown = PeakGrowthInChild(dir, [] {
    std::vector<uint8_t> big(static_cast<size_t>(2 * MemoryCap), 1);
    for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<uint8_t>(i);
    return big[4096] == 0;
  });
  EXPECT_GT(grown, MemoryCap);
}

bool AnalysedPageFileIsFree(const std::string& image) {
  RegisterContainerClasses();
  RegisterVolumeReaders();
  const auto analysis = AnalyseImage(image, TContainerFormat::cfAuto);
  if (analysis->Volumes.size() != 1) return false;
  const TVolumeReport& volume = analysis->Volumes[0];
  for (const TDiscardable& d : volume.Discardables)
    if (d.Name == "pagefile.sys") return !d.Kept && !d.Extents.empty() && volume.Note.empty();
  return false;
}

// A valid FAT32 of 32 KiB clusters with 5,000 empty folders in its root and a page file.
TEST(SharedWalkMemory, Fat32WithFiveThousandFolders) {
  PELMOR_REQUIRE_TOOL("mkfs.vfat", "dosfstools");
  PELMOR_REQUIRE_TOOL("mmd", "mtools");
  PELMOR_REQUIRE_TOOL("fallocate", "util-linux");
  TTempDir dir;
  const std::string image = dir / "fat32.img";
  test::MakeSparseFile(image, 2200 * MiB);
  RunOrFail("mkfs.vfat -F 32 -s 64 -S 512 " + ShellQuote(image) + " >/dev/null");
  std::string folders;
  for (int i = 0; i < 5000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, " ::/d%04d", i);
    folders += name;
  }
  RunOrFail("mmd -i " + ShellQuote(image) + folders);
  test::WriteFileBytes(dir / "page", std::vector<uint8_t>(256 * 1024, 0x5A));
  RunOrFail("mcopy -i " + ShellQuote(image) + " " + ShellQuote(dir / "page") + " ::/PAGEFILE.SYS");
  RunOrFail("fallocate --dig-holes " + ShellQuote(image));
  RunOrFail("fsck.vfat -n " + ShellQuote(image) + " >/dev/null");

  const int64_t grown = PeakGrowthInChild(dir, [&] { return AnalysedPageFileIsFree(image); });
  EXPECT_GE(grown, 0) << (grown == -2 ? "the page file was not found free" : "the analysis failed");
  EXPECT_LT(grown, MemoryCap);
}

// exFAT of 32 MiB clusters (a sparse 4 GiB volume, a few MB on disk) whose root lists a page
// file and 100 folders, each a contiguous 32 MiB stream of zeros (empty).
TEST(SharedWalkMemory, ExFatWithHugeClusterFolders) {
  PELMOR_REQUIRE_TOOL("mkfs.exfat", "exfatprogs");
  PELMOR_REQUIRE_TOOL("fallocate", "util-linux");
  TTempDir dir;
  const std::string image = dir / "exfat.img";
  test::MakeSparseFile(image, 4096 * MiB);
  RunOrFail("mkfs.exfat -c 32M " + ShellQuote(image) + " >/dev/null 2>&1");
  RunOrFail("fallocate --dig-holes " + ShellQuote(image));

  const std::vector<uint8_t> boot = test::ReadFileRange(image, 0, 512);
  auto le32 = [&](size_t at) {
    return static_cast<int64_t>(boot[at] | boot[at + 1] << 8 | boot[at + 2] << 16 |
                                static_cast<uint32_t>(boot[at + 3]) << 24);
  };
  const int64_t sector = int64_t{1} << boot[ExFatSectorShiftOffset];
  const int64_t cluster = sector << boot[ExFatClusterShiftOffset];
  ASSERT_EQ(cluster, 32 * MiB);
  const int64_t heap = le32(ExFatHeapOffsetOffset) * sector;
  const int64_t clusters = le32(ExFatClusterCountOffset);
  const int64_t root = heap + (le32(ExFatRootClusterOffset) - 2) * cluster;
  ASSERT_GE(clusters, 120);

  // The root's first unused slot, after the bitmap, up-case and label entries.
  std::vector<uint8_t> head = test::ReadFileRange(image, static_cast<uint64_t>(root), 4096);
  int64_t at = 0;
  while (head[static_cast<size_t>(at)] != 0) at += 32;
  std::vector<uint8_t> sets;
  auto addSet = [&](const std::string& name, uint16_t attributes, int64_t first, int64_t length) {
    std::vector<uint8_t> set(96, 0);
    set[0] = ExFatTypeFile;
    set[1] = 2;
    set[4] = static_cast<uint8_t>(attributes);
    set[5] = static_cast<uint8_t>(attributes >> 8);
    set[32] = ExFatTypeStream;
    set[33] = ExFatStreamAllocationPossible | ExFatStreamNoFatChain;
    set[35] = static_cast<uint8_t>(name.size());
    for (int b = 0; b < 8; ++b) {
      set[40 + b] = static_cast<uint8_t>(length >> (8 * b));  // valid length
      set[56 + b] = static_cast<uint8_t>(length >> (8 * b));  // data length
    }
    for (int b = 0; b < 4; ++b) set[52 + b] = static_cast<uint8_t>(first >> (8 * b));
    set[64] = ExFatTypeName;
    for (size_t i = 0; i < name.size(); ++i) set[66 + 2 * i] = static_cast<uint8_t>(name[i]);
    const uint16_t sum = ExFatEntrySetChecksum(set.data(), 0, 96);
    set[2] = static_cast<uint8_t>(sum);
    set[3] = static_cast<uint8_t>(sum >> 8);
    sets.insert(sets.end(), set.begin(), set.end());
  };
  addSet("pagefile.sys", 0x20, 110, 4 * MiB);
  for (int i = 0; i < 100; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "d%03d", i);
    addSet(name, ExFatAttrDirectory, 8 + i, cluster);
  }
  test::PatchFileBytes(image, static_cast<uint64_t>(root + at), sets);
  struct stat st {};
  ASSERT_EQ(::stat(image.c_str(), &st), 0);
  EXPECT_LT(st.st_blocks * 512, 4 * MiB) << "the image is sparse";

  const int64_t grown = PeakGrowthInChild(dir, [&] { return AnalysedPageFileIsFree(image); });
  EXPECT_GE(grown, 0) << (grown == -2 ? "the page file was not found free" : "the analysis failed");
  EXPECT_LT(grown, MemoryCap);

  // A folder whose first entry set fails its checksum: the walk cannot finish, and the page
  // file keeps its clusters.
  std::vector<uint8_t> bad(sets.begin() + 96, sets.begin() + 192);
  bad[2] ^= 0xFF;
  test::PatchFileBytes(image, static_cast<uint64_t>(heap + 6 * cluster), bad);
  const auto map = test::ReadVolumeFile(TExFatReader::Instance, image);
  ASSERT_EQ(map->Discardables.size(), 1u);
  EXPECT_TRUE(map->Discardables[0].Kept);
  EXPECT_TRUE(map->Discardables[0].Extents.empty());
  EXPECT_EQ(map->Note,
            "pagefile.sys may share clusters with another file; its clusters are kept because the "
            "other files could not be walked: exFAT directory entry set at 0 fails its checksum");
}

// The walk's bytes are capped: a directory list that would read past the cap raises, after
// reading no more than it.
TEST(SharedWalkLimits, DirectoryBytesStopAtTheCap) {
  TTempDir dir;
  const std::string image = dir / "sparse.img";
  test::MakeSparseFile(image, 64 * MiB);
  RegisterContainerClasses();
  const auto disk = OpenImage(image, TContainerFormat::cfRaw);
  const TClusterSpace space = ClusterSpace(*disk, 0, static_cast<int32_t>(32 * MiB), 2);
  std::vector<int64_t> clusters;
  for (int i = 0; i < 40; ++i) clusters.push_back(i % 2);
  int64_t total = 0;
  int64_t handed = 0;
  try {
    ReadDirectoryPieces(space, clusters, total, [&](const uint8_t*, int64_t count) {
      handed += count;
      return true;
    });
    ADD_FAILURE() << "40 clusters of 32 MiB were read whole";
  } catch (const EParseError& e) {
    EXPECT_EQ(e.Message(), "the directories hold more than 1073741824 bytes");
  }
  EXPECT_EQ(handed, SharedWalkMaxBytes);

  // A directory whose end is found stops being read at that piece.
  total = 0;
  handed = 0;
  ReadDirectoryPieces(space, clusters, total, [&](const uint8_t*, int64_t count) {
    handed += count;
    return handed < 3 * SharedWalkPiece;
  });
  EXPECT_EQ(handed, 3 * SharedWalkPiece);
  EXPECT_EQ(total, 3 * SharedWalkPiece);
}

}  // namespace
}  // namespace pelmor
