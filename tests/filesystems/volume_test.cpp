/*
 * Checks how a range of a disk becomes a TVolumeMap and what can be done with the finished map:
 * cutting out a piece, choosing which discardables to drop, counting clusters and emptying arrays.
 * The registry tests use a fake reader with a scripted order, signature and Read result, so their
 * outcome depends on the dispatch in ReadVolume and DetectVolume and not on a real file system
 * parser. Readers live in a registry shared by the process, so the fixture swaps in an empty one
 * before a test and puts the saved one back afterwards. The later tests work on maps built by
 * hand, several of them on the same 100-cluster sample.
 */
#include "engine/filesystems/volume.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/memdisk.h"

namespace pelmor {
namespace {

using test::TMemoryDisk;

// A reader recognising a text at offset 3 of the boot area, with a scripted Read.
class TFakeReader : public TVolumeReader {
 public:
  // With the default empty signature the reader refuses any volume but still records the boot area
  // it was shown, which the boot area test relies on.
  TFakeReader(std::string name, int32_t order, std::string signature = "",
              std::function<std::unique_ptr<TVolumeMap>(int64_t, int64_t)> read = nullptr)
      : Name(std::move(name)), Order(order), Signature(std::move(signature)), OnRead(read) {}

  int32_t ProbeOrder() const override { return Order; }
  bool Probe(const TParseBuffer& bootArea) const override {
    // Recorded before the decision, so a reader that refuses also shows up in the log and the
    // probing sequence can be compared as a whole.
    Probed.push_back(Name);
    LastBootSize = bootArea.Size();
    LastBootBase = bootArea.Base();
    // A four-letter signature needs 7 bytes of boot area. Testing the size first keeps HasText
    // away from a shorter buffer, such as that of an empty volume.
    if (Signature.empty() || bootArea.Size() < 3 + static_cast<int64_t>(Signature.size()))
      return false;
    return bootArea.HasText(3, Signature);
  }
  std::unique_ptr<TVolumeMap> Read(const TContainer&, int64_t start,
                                   int64_t length) const override {
    ++ReadCalls;
    // A script may return a map of its own or throw. Without one, the map below carries the
    // reader's name as its label, which tells a test who answered.
    if (OnRead) return OnRead(start, length);
    auto map = CreateVolumeMap(start, length, "", TReasonKind::rkOther);
    map->Kind = TFsKind::fkExt4;
    map->Label = Name;
    return map;
  }

  std::string Name;
  int32_t Order;
  std::string Signature;
  std::function<std::unique_ptr<TVolumeMap>(int64_t, int64_t)> OnRead;
  mutable int ReadCalls = 0;
  // Starts at -1 because 0 is a real result, namely the boot size of an empty volume. It is
  // mutable since Probe is const in the interface.
  mutable int64_t LastBootSize = -1;
  mutable int64_t LastBootBase = -1;
  // One log for all instances, because the sequence across different readers is what gets
  // compared. It outlives a test, so SetUp has to clear it.
  static inline std::vector<std::string> Probed;
};

// Gives each test a registry of its own and puts the old one back.
class VolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Readers are registered by address and many are locals of a test body, so their pointers must
    // be out of the registry before another test probes it. TearDown sees to that by putting this
    // saved list back.
    saved_ = ReplaceVolumeReaderClasses({});
    TFakeReader::Probed.clear();
  }
  void TearDown() override { ReplaceVolumeReaderClasses(saved_); }

 private:
  TVolumeReaderClasses saved_;
};

// The cast is unchecked and holds only while the registry contains nothing but TFakeReader
// objects, as it does once the fixture has emptied it.
std::vector<std::string> Names(const TVolumeReaderClasses& readers) {
  std::vector<std::string> names;
  for (auto* r : readers) names.push_back(static_cast<const TFakeReader*>(r)->Name);
  return names;
}

TEST_F(VolumeTest, RegistryOrdersByProbeOrderKeepingRegistrationOrderForTies) {
  // The built-in readers' registration order and probe orders.
  static const TFakeReader ntfs("NTFS", 0), fat("FAT", 2), exfat("exFAT", 0), swap("swap", 0),
      ext("ext", 0), apfs("APFS", 0), xfs("XFS", 0), btrfs("btrfs", 0), hfs("HFS+", 0),
      encrypted("encrypted", 1);
  for (const TFakeReader* r : {&ntfs, &fat, &exfat, &swap, &ext, &apfs, &xfs, &btrfs, &hfs,
                               &encrypted})
    RegisterVolumeReader(r);
  // FAT was registered second but has order 2, so it ends up last, after "encrypted" with order 1.
  // The eight readers of order 0 keep their registration sequence, which takes a stable insertion.
  EXPECT_EQ(Names(GetVolumeReaderClasses()),
            (std::vector<std::string>{"NTFS", "exFAT", "swap", "ext", "APFS", "XFS", "btrfs",
                                      "HFS+", "encrypted", "FAT"}));

  // A later reader with a lower order goes before every reader of a higher order.
  static const TFakeReader early("early", -1);
  RegisterVolumeReader(&early);
  EXPECT_EQ(Names(GetVolumeReaderClasses()).front(), "early");
}

TEST_F(VolumeTest, FirstAcceptingReaderInProbeOrderReadsTheVolume) {
  TMemoryDisk disk(1 << 20);
  disk.PutText(3, "SIGN");
  // Both accept; "late" registered first but has a higher probe order.
  TFakeReader late("late", 5, "SIGN");
  TFakeReader early("early", 1, "SIGN");
  TFakeReader other("other", 0, "ELSE");
  RegisterVolumeReader(&late);
  RegisterVolumeReader(&early);
  RegisterVolumeReader(&other);

  // The registry now runs other (0), early (1), late (5), whatever the sequence of the calls
  // above.
  auto map = ReadVolume(disk, 0, disk.VirtualSize());
  EXPECT_EQ(map->Label, "early");
  EXPECT_EQ(early.ReadCalls, 1);
  EXPECT_EQ(late.ReadCalls, 0);
  // "other" is asked and refuses, "early" accepts, and "late" is missing from the log: probing
  // stops at the first reader that accepts.
  EXPECT_EQ(TFakeReader::Probed, (std::vector<std::string>{"other", "early"}));
}

TEST_F(VolumeTest, NoReaderLeavesTheVolumeUnrecognised) {
  TMemoryDisk disk(1 << 20);
  TFakeReader reader("r", 0, "NOPE");
  RegisterVolumeReader(&reader);
  // A start other than 0 shows that the map takes over the caller's range and not the whole disk.
  auto map = ReadVolume(disk, 4096, 8192);
  EXPECT_EQ(map->Kind, TFsKind::fkUnknown);
  EXPECT_EQ(map->Reason, "no recognised file system");
  EXPECT_EQ(map->ReasonKind, TReasonKind::rkUnrecognised);
  EXPECT_EQ(map->Start, 4096);
  EXPECT_EQ(map->Length, 8192);
  // Without an allocation map nothing is known about free clusters, so the volume cannot be
  // mistaken for an empty one.
  EXPECT_EQ(map->Allocation, nullptr);
}

TEST_F(VolumeTest, ParseErrorLeavesOnlyThatVolumeWithItsReason) {
  TMemoryDisk disk(1 << 20);
  disk.PutText(3, "DMG1");
  // The fake looks at offset 3 of the volume, so for the volume at 65536 the text goes to 65539 on
  // the disk.
  disk.PutText(65536 + 3, "DMG2");
  TFakeReader damaged("damaged", 0, "DMG1", [](int64_t, int64_t) -> std::unique_ptr<TVolumeMap> {
    throw EParseError("Superblock at 0x400: bad magic");
  });
  TFakeReader unsupported("unsupported", 0, "DMG2",
                          [](int64_t, int64_t) -> std::unique_ptr<TVolumeMap> {
                            // The reason kind is given here, while the exception above has just a
                            // message and comes out as rkDamaged. An explicit kind has to survive
                            // the conversion into a map.
                            throw EParseError(TReasonKind::rkUnsupported, "feature 0x80 unknown");
                          });
  RegisterVolumeReader(&damaged);
  RegisterVolumeReader(&unsupported);

  auto a = ReadVolume(disk, 0, 65536);
  EXPECT_EQ(a->Kind, TFsKind::fkUnknown);
  EXPECT_EQ(a->Reason, "Superblock at 0x400: bad magic");
  EXPECT_EQ(a->ReasonKind, TReasonKind::rkDamaged);
  EXPECT_EQ(a->Allocation, nullptr);
  EXPECT_EQ(a->Start, 0);
  EXPECT_EQ(a->Length, 65536);

  // Read from the same disk with the same registry after the first failure, so that failure must
  // leave nothing behind that affects this volume.
  auto b = ReadVolume(disk, 65536, 65536);
  EXPECT_EQ(b->Reason, "feature 0x80 unknown");
  EXPECT_EQ(b->ReasonKind, TReasonKind::rkUnsupported);

  // DetectVolume itself passes the error on.
  EXPECT_THROW(DetectVolume(disk, 0, 65536), EParseError);
}

// A reader that reports discardables without walking the volume's other files for their
// clusters: DetectVolume keeps them; one that walked keeps its map as it is.
TEST_F(VolumeTest, DiscardablesOfAReaderThatDidNotWalkTheOtherFilesAreKept) {
  TMemoryDisk disk(1 << 20);
  disk.PutText(3, "PAGE");
  bool walked = false;
  // The flag is captured by reference, so setting it later changes what the same registered reader
  // reports on the next call.
  TFakeReader reader("paged", 0, "PAGE", [&](int64_t start, int64_t length) {
    auto map = CreateVolumeMap(start, length, "", TReasonKind::rkOther);
    map->Kind = TFsKind::fkXfs;
    map->ClusterSize = 4096;
    map->ClusterCount = 256;
    map->Allocation = std::make_unique<TBitVector>(256);
    map->Allocation->SetRange(10, 20, true);
    // The extent is a first cluster and a count: clusters 10 to 29, the range marked allocated
    // above. 20 clusters of 4096 bytes make the size of 81920.
    map->Discardables.push_back({TDiscardKind::dkPageFile, "pagefile.sys", 81920, {{10, 20}}, false, 7, false});
    map->OwnersWalked = walked;
    return map;
  });
  RegisterVolumeReader(&reader);

  auto kept = DetectVolume(disk, 0, 1 << 20);
  ASSERT_EQ(kept->Discardables.size(), 1u);
  EXPECT_TRUE(kept->Discardables[0].Kept);
  // The extents are cleared along with setting Kept, so code that goes through the extents finds
  // no clusters to drop either.
  EXPECT_TRUE(kept->Discardables[0].Extents.empty());
  // Kept outranks the selection: even AllDiscards does not release this file.
  EXPECT_FALSE(ShouldDiscard(kept->Discardables[0], AllDiscards));
  EXPECT_EQ(kept->Note,
            "pagefile.sys may share clusters with another file; its clusters are kept because the "
            "other files could not be walked: the reader does not walk this file system's files");

  // The next DetectVolume runs the reader again and gets a map whose owners were walked. The
  // extents then stay and no note is added.
  walked = true;
  auto free = DetectVolume(disk, 0, 1 << 20);
  EXPECT_FALSE(free->Discardables[0].Kept);
  EXPECT_EQ(free->Discardables[0].Extents, (TExtentArray{{10, 20}}));
  EXPECT_EQ(free->Note, "");
}

TEST_F(VolumeTest, OtherErrorsPassThroughReadVolume) {
  TMemoryDisk disk(1 << 20);
  disk.PutText(3, "DECL");
  disk.PutText(4096 + 3, "PLAIN");
  TFakeReader declines("declines", 0, "DECL", [](int64_t, int64_t) -> std::unique_ptr<TVolumeMap> {
    throw EDeclined(TReasonKind::rkUnclean, "dirty; run chkdsk in the guest and shut it down cleanly");
  });
  TFakeReader plain("plain", 0, "PLAIN", [](int64_t, int64_t) -> std::unique_ptr<TVolumeMap> {
    throw EPmrError("bookkeeping fault");
  });
  RegisterVolumeReader(&declines);
  RegisterVolumeReader(&plain);
  // Caught by hand because the reason inside the exception matters too, and EXPECT_THROW checks
  // just the type.
  try {
    ReadVolume(disk, 0, 4096);
    FAIL() << "expected EDeclined";
  } catch (const EDeclined& e) {
    EXPECT_EQ(e.Reason(), TReasonKind::rkUnclean);
  }
  // The volume at 4096 carries the other signature, so "declines" refuses it in Probe and "plain"
  // gets to throw.
  EXPECT_THROW(ReadVolume(disk, 4096, 4096), EPmrError);
}

TEST_F(VolumeTest, BootAreaIsTheVolumeStartCappedAt69632Bytes) {
  TMemoryDisk disk(1 << 20);
  TFakeReader reader("r", 0);
  RegisterVolumeReader(&reader);
  // bootSize is the smaller of length and 0x11000 (69632): a volume of 1 MiB is cut to 69632
  // bytes, one of 512 bytes stays at 512.
  struct Case {
    int64_t start, length, bootSize;
  } cases[] = {
      {0, 1 << 20, 0x11000},
      {4096, 0x11000, 0x11000},
      {4096, 1000, 1000},             // a short volume: nothing beyond it is read
      {(1 << 20), 0, 0},              // empty volume at the very end is inside the disk
      {(1 << 20) - 512, 512, 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    auto map = ReadVolume(disk, c.start, c.length);
    EXPECT_EQ(reader.LastBootSize, c.bootSize);
    // The base is the volume's place on the disk, so offsets in the buffer can be turned into disk
    // positions. It also proves that the reader was asked in the empty case, as the field starts
    // at -1.
    EXPECT_EQ(reader.LastBootBase, c.start);
    EXPECT_EQ(map->ReasonKind, TReasonKind::rkUnrecognised);
  }
}

// A range off the disk comes from the caller and says nothing about the volume's content. A parse
// error would be turned into an unknown map by ReadVolume, so a different error has to be raised.
TEST_F(VolumeTest, VolumeOutsideTheDiskIsRaisedNotMapped) {
  TMemoryDisk disk(1 << 20);
  // The first case ends one byte past the disk, and the second is empty but starts past it. In the
  // last, start plus length exceeds int64_t, so the check cannot rely on that sum.
  struct Case {
    int64_t start, length;
    const char* message;
  } cases[] = {
      {1, 1 << 20, "Volume 1+1048576 lies outside the disk"},
      {(1 << 20) + 1, 0, "Volume 1048577+0 lies outside the disk"},
      {-1, 10, "Volume -1+10 lies outside the disk"},
      {0, -5, "Volume 0+-5 lies outside the disk"},
      {INT64_MAX, INT64_MAX, "Volume 9223372036854775807+9223372036854775807 lies outside the disk"},
  };
  for (const Case& c : cases) {
    try {
      ReadVolume(disk, c.start, c.length);
      ADD_FAILURE() << "no error for " << c.start;
    } catch (const EParseError&) {
      // This handler stands before the one for EPmrError because handlers are tried in order and
      // the general one would hide the difference.
      ADD_FAILURE() << "must not be a parse error";
    } catch (const EPmrError& e) {
      EXPECT_EQ(e.Message(), c.message);
      EXPECT_EQ(e.Reason(), TReasonKind::rkOther);
    }
  }
}

// The volume starts at byte 1000, which is no multiple of the cluster size. Code that rounds
// offsets from the view's start instead of the volume's start therefore gives wrong clusters.
std::unique_ptr<TVolumeMap> SourceMap() {
  // 100 clusters of 512 bytes starting 1000 bytes into the view; every third allocated.
  auto map = CreateVolumeMap(1000, 100 * 512, "", TReasonKind::rkOther);
  map->Kind = TFsKind::fkNtfs;
  map->Label = "Data";
  map->Version = "3.1";
  map->Note = "note";
  map->ClusterSize = 512;
  map->ClusterCount = 100;
  map->Allocation = std::make_unique<TBitVector>(100);
  // Sets bits 0, 3, up to 99, which makes 34 allocated clusters and 66 free ones.
  for (int i = 0; i < 100; i += 3) map->Allocation->SetBit(i);
  // Covers clusters 5 to 14 and 40 to 59. The size does not match these 30 clusters, so a copy
  // that recomputed it would be noticed.
  TDiscardable page{TDiscardKind::dkPageFile, "pagefile.sys", 12345, {{5, 10}, {40, 20}}, false};
  // Takes the last ten clusters, 90 to 99, so just a piece that reaches the end of the volume
  // contains it.
  TDiscardable hiber{TDiscardKind::dkHibernation, "hiberfil.sys", 999, {{90, 10}}, true};
  map->Discardables = {page, hiber};
  return map;
}

TEST(MapVolumePiece, CutsWholeClustersAndPlacesThemOnTheDisk) {
  auto source = SourceMap();
  struct Case {
    // pieceStart counts from the start of the view, diskOffset says where that byte lies on the
    // disk. In the second case the piece starts at 26601 and cluster 51 at 1000 + 51 * 512 =
    // 27112, hence a start 511 bytes after diskOffset.
    int64_t pieceStart, pieceLength, diskOffset;
    int64_t start, length, first, count;  // count 0: untouched piece
    size_t discardables;
  } cases[] = {
      // Piece covering clusters 0..49 exactly (view bytes 1000 .. 1000 + 50*512).
      {0, 1000 + 50 * 512, 1 << 20, (1 << 20) + 1000, 50 * 512, 0, 50, 1},
      // Starts one byte after a cluster boundary: the first whole cluster is the next one.
      {1000 + 50 * 512 + 1, 50 * 512 - 1, 8 << 20, (8 << 20) + 511, 49 * 512, 51, 49, 2},
      // Smaller than a cluster, and wholly inside a straddling one.
      {1000 + 10, 400, 4096, 4096, 400, 0, 0, 0},
      // Before the volume starts.
      {0, 900, 0, 0, 900, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pieceStart);
    auto piece = MapVolumePiece(*source, c.pieceStart, c.pieceLength, c.diskOffset);
    EXPECT_EQ(piece->Kind, TFsKind::fkNtfs);
    EXPECT_EQ(piece->Label, "Data");
    EXPECT_EQ(piece->Version, "3.1");
    EXPECT_FALSE(piece->Virtual);
    EXPECT_EQ(piece->ClusterSize, 512);
    EXPECT_EQ(piece->Start, c.start);
    EXPECT_EQ(piece->Length, c.length);
    // With no whole cluster the piece keeps its full range and has no bitmap, so the bit checks
    // below do not apply.
    if (c.count == 0) {
      EXPECT_EQ(piece->Allocation, nullptr);
      EXPECT_EQ(piece->Reason, "no whole cluster of the volume lies in this piece");
      EXPECT_EQ(piece->ReasonKind, TReasonKind::rkKeptAsIs);
      continue;
    }
    EXPECT_EQ(piece->ClusterCount, c.count);
    // Must stop the test on failure, because the lines below dereference the bitmap.
    ASSERT_NE(piece->Allocation, nullptr);
    ASSERT_EQ(piece->Allocation->Count(), c.count);
    // Bit i of the piece is source cluster first + i. With first 51, bit 0 is set because 51 is a
    // multiple of 3.
    for (int64_t i = 0; i < c.count; ++i)
      EXPECT_EQ(piece->Allocation->Get(i), (c.first + i) % 3 == 0) << i;
    EXPECT_EQ(piece->Discardables.size(), c.discardables);
  }
  // The source is unchanged.
  EXPECT_EQ(source->ClusterCount, 100);
  EXPECT_EQ(source->Discardables.size(), 2u);
}

TEST(MapVolumePiece, DiscardableExtentsAreCutAndShifted) {
  auto source = SourceMap();
  // Clusters 51..99 of the source.
  auto piece = MapVolumePiece(*source, 1000 + 50 * 512 + 1, 50 * 512 - 1, 0);
  ASSERT_EQ(piece->Discardables.size(), 2u);
  const TDiscardable& page = piece->Discardables[0];
  EXPECT_EQ(page.Name, "pagefile.sys");
  EXPECT_EQ(page.Size, 12345);  // full size kept
  // The other page file extent, clusters 5 to 14, ends before the piece and vanishes without
  // leaving an empty entry.
  EXPECT_EQ(page.Extents, (TExtentArray{{0, 9}}));  // 40..59 cut to 51..59, shifted by 51
  const TDiscardable& hiber = piece->Discardables[1];
  EXPECT_TRUE(hiber.Active);
  // Clusters 90 to 99 fit whole, so they are merely shifted: 90 - 51 = 39.
  EXPECT_EQ(hiber.Extents, (TExtentArray{{39, 10}}));
  // Clusters 0..49: the hibernation file lies outside and is not copied.
  auto first = MapVolumePiece(*source, 0, 1000 + 50 * 512, 0);
  ASSERT_EQ(first->Discardables.size(), 1u);
  // The piece starts at cluster 0, so nothing is shifted. The second extent is cut from 20
  // clusters to the 10 that lie before cluster 50.
  EXPECT_EQ(first->Discardables[0].Extents, (TExtentArray{{5, 10}, {40, 10}}));
}

TEST(MapVolumePiece, MapWithoutAllocationTakesThePieceRange) {
  auto source = CreateVolumeMap(0, 1 << 20, "damaged thing", TReasonKind::rkDamaged);
  auto piece = MapVolumePiece(*source, 4096, 8192, 77 * 512);
  // With no clusters to align to, the piece goes exactly to the disk offset with its full length,
  // and the source's own reason is carried over.
  EXPECT_EQ(piece->Start, 77 * 512);
  EXPECT_EQ(piece->Length, 8192);
  EXPECT_EQ(piece->Reason, "damaged thing");
  EXPECT_EQ(piece->ReasonKind, TReasonKind::rkDamaged);
  EXPECT_EQ(piece->Allocation, nullptr);
}

TEST(ShouldDiscard, FollowsTheSelectionAndNeverDropsActiveImages) {
  // Marked active, yet expected to be discarded under AllDiscards: the active flag protects
  // hibernation and swap images but not page files.
  const TDiscardable page{TDiscardKind::dkPageFile, "p", 1, {}, true};
  const TDiscardable hiber{TDiscardKind::dkHibernation, "h", 1, {}, false};
  const TDiscardable liveHiber{TDiscardKind::dkHibernation, "h", 1, {}, true};
  const TDiscardable swap{TDiscardKind::dkSwap, "s", 1, {}, false};
  const TDiscardable resumeSwap{TDiscardKind::dkSwap, "s", 1, {}, true};
  struct Case {
    const TDiscardable* item;
    // The three flags stand for page file, hibernation and swap in that order, as the cases with a
    // single false show.
    TDiscardSelection selection;
    bool expected;
  } cases[] = {
      {&page, AllDiscards, true},        {&page, NoDiscards, false},
      {&page, {false, true, true}, false},
      {&hiber, AllDiscards, true},       {&hiber, {true, false, true}, false},
      {&liveHiber, AllDiscards, false},  {&swap, AllDiscards, true},
      {&swap, {true, true, false}, false}, {&resumeSwap, AllDiscards, false},
      {&swap, NoDiscards, false},        {&hiber, NoDiscards, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(ShouldDiscard(*cases[i].item, cases[i].selection), cases[i].expected) << i;
}

TEST(IsLiveHibernationHeader, ExactFourLetterSignatures) {
  // count limits what may be looked at: "HIBR" with a count of 3 is refused although the fourth
  // letter is there. Mixed case is refused as well, while "hibr" and "HIBR" both pass.
  struct Case {
    std::string bytes;
    int32_t count;
    bool expected;
  } cases[] = {
      {"hibrXXXX", 8, true}, {"HIBR", 4, true},  {"RSTR", 4, true}, {"hib", 3, false},
      {"HIBR", 3, false},    {"Hibr", 4, false}, {"rstr", 4, false}, {"wake", 4, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsLiveHibernationHeader(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.count),
              c.expected)
        << c.bytes << " " << c.count;
}

TEST(VolumeMapCounters, CountClustersAndDiscardables) {
  auto map = SourceMap();
  EXPECT_EQ(map->TotalBytes(), 100 * 512);
  EXPECT_EQ(map->UsedClusters(), 34);
  EXPECT_EQ(map->FreeClusters(), 66);
  // Counted from the extents, 10 + 20 + 10, regardless of the bits in the allocation map and of
  // the active flag on the hibernation file.
  EXPECT_EQ(map->DiscardableClusters(), 40);

  // Without an allocation map nothing counts, except the discardables.
  map->Allocation.reset();
  // Cluster size and count are still set here, so it is the missing bitmap that brings the total
  // to 0.
  EXPECT_EQ(map->TotalBytes(), 0);
  EXPECT_EQ(map->UsedClusters(), 0);
  EXPECT_EQ(map->FreeClusters(), 0);
  EXPECT_EQ(map->DiscardableClusters(), 40);
}

// What the walk of the other files found decides which discardables keep their clusters.
TEST(KeepClaimedDiscardables, OwnersOverlapsAndProblems) {
  auto page = [](std::string name, TExtentArray extents) {
    TDiscardable d;
    d.Name = std::move(name);
    d.Extents = std::move(extents);
    return d;
  };
  struct TCase {
    const char* Name;
    std::vector<TDiscardable> Files;
    // Runs parallel to Files by index, and an empty text means no other owner. The list may be
    // left empty, in which case overlaps among the discardables themselves are still found.
    std::vector<std::string> Owners;
    std::string Problem;
    std::vector<bool> Kept;
    std::string Note;
  };
  // In the overlap case, a has clusters 20 to 23 and c has 22 to 31, so both are kept while b at 8
  // and 9 stays free to drop. In the next one, c at 30 lies inside a although b stands between
  // them in the list, so comparing list neighbours is not enough. When the walk failed, b has no
  // extents and hence nothing to keep.
  const std::vector<TCase> cases = {
      {"nothing shared", {page("a", {{0, 4}}), page("b", {{4, 4}})}, {"", ""}, "", {false, false}, ""},
      {"an unnamed owner", {page("a", {{0, 4}}), page("b", {{8, 4}})}, {"", "another file"}, "", {false, true},
       "b shares clusters with another file; its clusters are kept"},
      {"a named owner", {page("a", {{0, 4}})}, {"inode 12"}, "", {true},
       "a shares clusters with inode 12; its clusters are kept"},
      {"two discardables overlap", {page("a", {{0, 4}, {20, 4}}), page("b", {{8, 2}}), page("c", {{22, 10}})},
       {}, "", {true, false, true},
       "a shares clusters with another file; its clusters are kept; "
       "c shares clusters with another file; its clusters are kept"},
      {"one inside a longer one", {page("a", {{0, 40}}), page("b", {{50, 4}}), page("c", {{30, 2}})},
       {}, "", {true, false, true},
       "a shares clusters with another file; its clusters are kept; "
       "c shares clusters with another file; its clusters are kept"},
      {"the walk failed", {page("a", {{0, 4}}), page("b", {})}, {}, "loop in folder 9", {true, false},
       "a may share clusters with another file; its clusters are kept because the other files "
       "could not be walked: loop in folder 9"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TVolumeMap map;
    map.Discardables = c.Files;
    KeepClaimedDiscardables(map, c.Owners, c.Problem);
    // Set even after a failed walk, since the decision has been made by then. DetectVolume leaves
    // a map with this flag as it is.
    EXPECT_TRUE(map.OwnersWalked);
    EXPECT_EQ(map.Note, c.Note);
    for (size_t i = 0; i < c.Files.size(); ++i) {
      EXPECT_EQ(map.Discardables[i].Kept, c.Kept[i]) << i;
      // A kept file loses all its extents, not just the shared ones; the others must come through
      // unchanged.
      EXPECT_EQ(map.Discardables[i].Extents, c.Kept[i] ? TExtentArray{} : c.Files[i].Extents) << i;
    }
  }
}

TEST(VolumeMaps, FreeVolumeMapsEmptiesTheArray) {
  TVolumeMapArray maps;
  AddVolumeMap(maps, CreateVolumeMap(0, 1, "a", TReasonKind::rkOther));
  AddVolumeMap(maps, CreateVolumeMap(1, 1, "b", TReasonKind::rkOther));
  // Has to stop the test on failure, as the next line indexes the second entry.
  ASSERT_EQ(maps.size(), 2u);
  EXPECT_EQ(maps[1]->Reason, "b");
  FreeVolumeMaps(maps);
  EXPECT_TRUE(maps.empty());
}

TEST(FsKindNames, DisplayNamesByValue) {
  EXPECT_EQ(FsKindName(TFsKind::fkUnknown), "Unknown");
  EXPECT_EQ(FsKindName(TFsKind::fkExFat), "exFAT");
  EXPECT_EQ(FsKindName(TFsKind::fkHfs), "HFS+");
  EXPECT_EQ(FsKindName(TFsKind::fkThinPool), "LVM thin pool");
  EXPECT_EQ(FsKindName(TFsKind::fkLuks), "LUKS");
  // The table is indexed by the enum's value, so its entries have to follow the order of
  // TDiscardKind.
  EXPECT_EQ(DiscardKindNames[static_cast<size_t>(TDiscardKind::dkHibernation)], "hibernation");
}

}  // namespace
}  // namespace pelmor
