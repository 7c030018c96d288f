// Linux swap areas: real mkswap areas, suspend signatures and malformed headers.
#include "engine/filesystems/swap.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/containers/open.h"
#include "engine/containers/registry.h"
#include "engine/core/errors.h"
#include "tests/support/memdisk.h"
#include "tests/support/testtools.h"

namespace pelmor {
namespace {

using test::ShellQuote;
using test::TMemoryDisk;
using test::TTempDir;

const TSwapReader& SwapFs() { return TSwapReader::Instance; }

// A memory disk holding a version 1 header with 4096-byte pages.
std::unique_ptr<TMemoryDisk> MakeArea(int64_t size, uint32_t lastPage,
                                      const std::string& signature = "SWAPSPACE2") {
  // lastPage is the index of the area's last page, not a count: 255 on a 1 MiB disk makes 256
  // pages, which fill it exactly. The bad page count at 1032 is not set here, so a test that wants
  // bad pages writes it, and the list at 1536, itself.
  auto disk = std::make_unique<TMemoryDisk>(size);
  disk->Put32(1024, 1);
  disk->Put32(1028, lastPage);
  disk->PutText(4096 - 10, signature);
  return disk;
}

// The suspend texts are built with an explicit length of 10 because their last byte is a NUL,
// which a plain C string conversion would drop. The same nine letters followed by an X must not
// match.
TEST(SwapSignature, ClassifiesTheSixSignaturesExactly) {
  struct {
    std::string text;
    bool known;
    bool suspended;
  } cases[] = {
      {"SWAPSPACE2", true, false},
      {"SWAP-SPACE", true, false},
      {std::string("S1SUSPEND\0", 10), true, true},
      {std::string("S2SUSPEND\0", 10), true, true},
      {std::string("ULSUSPEND\0", 10), true, true},
      {"LINHIB0001", true, true},
      {"swapspace2", false, false},
      {std::string("S1SUSPENDX", 10), false, false},
      {std::string(10, '\0'), false, false},
  };
  for (const auto& c : cases) {
    // Starts as true so that each case expecting false proves the call writes the flag, even when
    // the text is unknown.
    bool suspended = true;
    EXPECT_EQ(ClassifySwapSignature(c.text, suspended), c.known) << c.text;
    EXPECT_EQ(suspended, c.suspended) << c.text;
  }
}

TEST(SwapSignature, SmallestPageSizeWinsAndLargerPagesNeedTheBytes) {
  // Two signatures are placed so that each ends a page of its own size, 16384 and 65536. The
  // buffer fits both, so the result of 16384 shows that the smaller page is preferred.
  TBytes bytes(65536, 0);
  for (int64_t at : {16384 - 10, 65536 - 10})
    for (int i = 0; i < 10; ++i) bytes[at + i] = static_cast<uint8_t>("SWAPSPACE2"[i]);
  bool suspended = false;
  EXPECT_EQ(FindSwapSignature(TParseBuffer("b", bytes, 0), suspended), 16384);
  // Only nine letters are copied: the tenth byte of the signature is the zero the buffer was
  // filled with. Ending at 4096, it now beats the two larger pages.
  const char* s1 = "S1SUSPEND";
  for (int i = 0; i < 9; ++i) bytes[4096 - 10 + i] = static_cast<uint8_t>(s1[i]);
  EXPECT_EQ(FindSwapSignature(TParseBuffer("b", bytes, 0), suspended), 4096);
  EXPECT_TRUE(suspended);
  // A 60 KiB buffer is not asked for a 65536-byte page (nor read past its end).
  TBytes short60(61440, 0);
  // The flag is still true from the call before, so this also shows that a search finding nothing
  // returns 0 and clears it.
  EXPECT_EQ(FindSwapSignature(TParseBuffer("b", short60, 0), suspended), 0);
  EXPECT_FALSE(suspended);
}

// Page counts are 1024, 256 and 128 for the three cases. Page 0 holds the header, so the extent,
// given as first page and length, starts at 1 and is one page short of the area.
TEST(SwapReader, ReadsAnAreaMadeByMkswap) {
  PELMOR_REQUIRE_TOOL("mkswap", "util-linux");
  TTempDir dir;
  struct {
    int pageSize;
    int64_t size;
  } cases[] = {{4096, 4 << 20}, {16384, 4 << 20}, {65536, 8 << 20}};
  RegisterContainerClasses();
  for (const auto& c : cases) {
    const std::string path = dir / ("swap" + std::to_string(c.pageSize) + ".img");
    test::MakeSparseFile(path, static_cast<uint64_t>(c.size));
    test::RunOrFail("mkswap -q -L mylabel --pagesize " + std::to_string(c.pageSize) + " " +
                    ShellQuote(path) + " 2>&1");
    auto disk = OpenImage(path, TContainerFormat::cfRaw);
    // With 65536-byte pages the signature ends at byte 65536, so the probe can recognise that case
    // only if the boot area reaches that far.
    const TParseBuffer boot =
        disk->ReadStructure("Volume boot sector", 0, static_cast<int32_t>(VolumeBootAreaSize));
    EXPECT_TRUE(SwapFs().Probe(boot));
    auto map = SwapFs().Read(*disk, 0, c.size);
    const int64_t pages = c.size / c.pageSize;
    EXPECT_EQ(map->Kind, TFsKind::fkSwap);
    EXPECT_EQ(map->ClusterSize, c.pageSize);
    EXPECT_EQ(map->ClusterCount, pages);
    EXPECT_EQ(map->Label, "mylabel");
    // Swap pages count as used even though they may be discarded; what can be dropped is told by
    // the Discardables list alone.
    EXPECT_EQ(map->UsedClusters(), pages);
    EXPECT_TRUE(map->Reason.empty());
    ASSERT_EQ(map->Discardables.size(), 1u);
    const TDiscardable& area = map->Discardables[0];
    EXPECT_EQ(area.Kind, TDiscardKind::dkSwap);
    EXPECT_EQ(area.Name, "swap area");
    EXPECT_EQ(area.Size, c.size);
    EXPECT_FALSE(area.Active);
    EXPECT_EQ(area.Extents, (TExtentArray{{1, pages - 1}}));
    EXPECT_TRUE(ShouldDiscard(area, AllDiscards));
  }
}

TEST(SwapReader, SuspendImageMakesTheAreaActiveAndNeverDiscarded) {
  PELMOR_REQUIRE_TOOL("mkswap", "util-linux");
  TTempDir dir;
  const std::string path = dir / "swap.img";
  test::MakeSparseFile(path, 2 << 20);
  // No page size is passed, so mkswap takes the system's. The patch at 4086 and the extent below
  // hold for 4096-byte pages, where 2 MiB gives 512 pages.
  test::RunOrFail("mkswap -q " + ShellQuote(path) + " 2>&1");
  // Only the ten signature bytes change; the rest of the header stays as mkswap wrote it.
  test::PatchFileBytes(path, 4096 - 10, {'S', '1', 'S', 'U', 'S', 'P', 'E', 'N', 'D', 0});
  RegisterContainerClasses();
  auto disk = OpenImage(path, TContainerFormat::cfRaw);
  auto map = SwapFs().Read(*disk, 0, disk->VirtualSize());
  ASSERT_EQ(map->Discardables.size(), 1u);
  EXPECT_TRUE(map->Discardables[0].Active);
  EXPECT_FALSE(ShouldDiscard(map->Discardables[0], AllDiscards));
  // The extents are still reported for an active area. It is the Active flag that makes
  // ShouldDiscard refuse, even with every kind of discard asked for.
  EXPECT_EQ(map->Discardables[0].Extents, (TExtentArray{{1, 511}}));
}

TEST(SwapReader, BadPagesSplitTheArea) {
  auto disk = MakeArea(1 << 20, 255);
  // The header's count of bad pages is at 1032 and their numbers are 32-bit values from 1536 on.
  // Pages 5 and 6 leave 1 to 4 and 7 to 255, which is 4 + 249 = 253 pages.
  disk->Put32(1032, 2);
  disk->Put32(1536, 5);
  disk->Put32(1540, 6);
  auto map = SwapFs().Read(*disk, 0, 1 << 20);
  ASSERT_EQ(map->Discardables.size(), 1u);
  EXPECT_EQ(map->Discardables[0].Extents, (TExtentArray{{1, 4}, {7, 249}}));
  EXPECT_EQ(map->DiscardableClusters(), 253);
}

TEST(SwapReader, AreaOfOnlyTheHeaderPageAndSignaturePlacement) {
  // 60 KiB volume: read from its first 60 KiB only.
  auto disk = MakeArea(61440, 14);
  // 61440 bytes are 15 pages of 4096, the last with index 14, so 14 pages remain after the header
  // page.
  auto map = SwapFs().Read(*disk, 0, 61440);
  EXPECT_EQ(map->ClusterCount, 15);
  EXPECT_EQ(map->Discardables.at(0).Extents, (TExtentArray{{1, 14}}));
}

// Each case spoils one thing in an otherwise valid area of 256 pages and expects both the reason
// kind and the exact message. Valid bad page numbers run from 1 to 255: 0 is the header page and
// 256 is the first page past the end.
TEST(SwapReader, RefusesMalformedHeaders) {
  struct {
    const char* what;
    void (*patch)(TMemoryDisk&);
    TReasonKind reason;
    std::string message;
  } cases[] = {
      {"version 0", [](TMemoryDisk& d) { d.PutText(4096 - 10, "SWAP-SPACE"); },
       TReasonKind::rkUnsupported, "Version 0 swap areas are not supported"},
      {"version 2", [](TMemoryDisk& d) { d.Put32(1024, 2); }, TReasonKind::rkUnsupported,
       "Swap header version 2 is unknown"},
      {"one page", [](TMemoryDisk& d) { d.Put32(1028, 0); }, TReasonKind::rkDamaged,
       "Swap area of 1 pages does not fit the 1048576-byte partition"},
      {"one page too many", [](TMemoryDisk& d) { d.Put32(1028, 256); }, TReasonKind::rkDamaged,
       "Swap area of 257 pages does not fit the 1048576-byte partition"},
      {"641 bad pages", [](TMemoryDisk& d) { d.Put32(1032, 641); }, TReasonKind::rkDamaged,
       "Swap header lists 641 bad pages"},
      {"bad page 0",
       [](TMemoryDisk& d) {
         d.Put32(1032, 1);
         d.Put32(1536, 0);
       },
       TReasonKind::rkDamaged, "Swap header names bad page 0 outside the area"},
      {"bad page = pages",
       [](TMemoryDisk& d) {
         d.Put32(1032, 1);
         d.Put32(1536, 256);
       },
       TReasonKind::rkDamaged, "Swap header names bad page 256 outside the area"},
      {"no signature", [](TMemoryDisk& d) { d.PutText(4096 - 10, "XXXXXXXXXX"); },
       TReasonKind::rkDamaged, "No swap signature"},
  };
  for (const auto& c : cases) {
    // A fresh area for each case keeps one patch from reaching the next.
    auto disk = MakeArea(1 << 20, 255);
    c.patch(*disk);
    try {
      SwapFs().Read(*disk, 0, 1 << 20);
      ADD_FAILURE() << c.what << ": no error";
    } catch (const EParseError& e) {
      EXPECT_EQ(e.Reason(), c.reason) << c.what;
      EXPECT_EQ(e.Message(), c.message) << c.what;
    }
  }
  // 640 bad pages pass the count test; the last three entries then overlap the signature
  // and name pages far outside this area. 637 real entries leave the signature whole.
  auto disk = MakeArea(1 << 20, 255);
  disk->Put32(1032, 640);
  // 637 entries end at 1536 + 4 * 637 = 4084, two bytes before the signature at 4086. The numbers
  // repeat pages 1 to 200, so duplicates are covered as well.
  for (int i = 0; i < 637; ++i) disk->Put32(1536 + 4 * i, 1 + i % 200);
  try {
    SwapFs().Read(*disk, 0, 1 << 20);
    ADD_FAILURE() << "640 entries over the signature were accepted";
  } catch (const EParseError& e) {
    // Only part of the message is compared, as the page number in it comes from signature bytes
    // read as an entry.
    EXPECT_NE(std::string(e.what()).find("outside the area"), std::string::npos) << e.what();
  }
  disk->Put32(1032, 637);
  auto map = SwapFs().Read(*disk, 0, 1 << 20);
  // Repeated bad pages are taken out once: pages 201 to 255 are left, 55 in all.
  EXPECT_EQ(map->Discardables.at(0).Extents, (TExtentArray{{201, 55}}));
}

// Read refuses a version 0 area with a message of its own, which it can only give if Probe accepts
// the area first. The 4000-byte buffer ends before the smallest page's signature and must simply
// be turned down.
TEST(SwapReader, ProbeClaimsVersion0AreasToRefuseThem) {
  auto disk = MakeArea(1 << 20, 255, "SWAP-SPACE");
  const TParseBuffer boot = disk->ReadStructure("Volume boot sector", 0, 65536);
  EXPECT_TRUE(SwapFs().Probe(boot));
  EXPECT_FALSE(SwapFs().Probe(TParseBuffer("short", TBytes(4000, 0), 0)));
}

}  // namespace
}  // namespace pelmor
