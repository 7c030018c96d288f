// XFS: allocation maps of file systems made by mkfs.xfs (files put in through a protofile)
// compared with xfs_db group by group, and the superblock, group and tree states that
// refuse a volume or the image.
#include "engine/filesystems/xfs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/containers/open.h"
#include "engine/containers/registry.h"
#include "engine/core/crc.h"
#include "engine/core/errors.h"
#include "engine/filesystems/encrypted.h"
#include "engine/filesystems/ext.h"
#include "engine/trim/trim.h"
#include "tests/filesystems/xfsfixture.h"
#include "tests/support/fixture.h"
#include "tests/support/gptdisk.h"
#include "tests/support/memdisk.h"
#include "tests/support/testtools.h"
#include "tests/support/sizes.h"

namespace pelmor {
namespace {

using test::RunOrFail;
using test::ShellQuote;
using test::TFixtureImage;
using test::TTempDir;
using namespace xfstest;

// ---------------------------------------------------------------------------------------
// mkfs.xfs fixtures against xfs_db

struct TMkfsCase {
  // Becomes part of the gtest instance name once its punctuation has turned into underscores, so
  // two rows must differ in more than punctuation.
  const char* name;
  const char* options;  // mkfs.xfs options
  // Image size as a suffixed string, handed on to MakeXfs unparsed.
  const char* size;
  // The text expected in the map's Version, so a string and not a number.
  const char* version;
};

// Each row moves the geometry that the reader has to compute with: block size, sector size, group
// count, the group holding the log, or which trees exist. A new row needs only options that
// mkfs.xfs accepts for its size; the expected allocation comes from xfs_db and is not written down
// here.
const TMkfsCase MkfsCases[] = {
    {"v5 default", "", "32M", "5"},
    {"v5 rmap and reflink, four groups", "-m rmapbt=1,reflink=1 -d agcount=4", "64M", "5"},
    {"v5 no reflink, log in group 0", "-m reflink=0,finobt=0 -d agcount=3 -l agnum=0", "48M", "5"},
    {"v5 1k blocks", "-b size=1024 -m rmapbt=1 -d agcount=3", "48M", "5"},
    {"v5 4k sectors", "-s size=4096 -d agcount=2", "32M", "5"},
    {"v5 16k blocks", "-b size=16384 -d agcount=2", "64M", "5"},
    {"v5 five groups, log in group 3", "-d agcount=5 -l agnum=3", "80M", "5"},
    {"v4 512-byte blocks, log version 1", "-m crc=0 -b size=512 -l version=1 -d agcount=3", "48M", "4"},
    {"v4 4k blocks", "-m crc=0 -d agcount=2", "32M", "4"},
};

// Empty: it only gives TEST_P its parameter type, and the cases share no state through it.
class XfsMkfs : public ::testing::TestWithParam<TMkfsCase> {};

// Formats an image with the row's options and a set of files, reads it back, checks the identity
// fields, and then leaves the allocation to the comparison with xfs_db.
TEST_P(XfsMkfs, AllocationMatchesXfsDbGroupByGroup) {
  PELMOR_REQUIRE_TOOL("mkfs.xfs", "xfsprogs");
  PELMOR_REQUIRE_TOOL("xfs_db", "xfsprogs");
  const TMkfsCase& c = GetParam();
  TTempDir dir;
  const std::string proto = MakeProto(dir);
  const std::string image = dir / "xfs.img";
  // The label is added after the row's own options, so no row may set one itself. It is checked
  // below as exactly "mylabel", which also shows that the padding of the label field is not
  // returned.
  MakeXfs(std::string(c.options) + " -L mylabel", image, c.size, proto);
  auto map = ReadXfs(image);
  EXPECT_EQ(map->Kind, TFsKind::fkXfs);
  EXPECT_EQ(map->Label, "mylabel");
  EXPECT_EQ(map->Version, c.version);
  EXPECT_TRUE(map->Discardables.empty());
  ExpectMatchesXfsDb(*map, image);
}

// gtest accepts only letters, digits and underscores in instance names and wants them unique,
// hence the name generator.
INSTANTIATE_TEST_SUITE_P(MkfsXfs, XfsMkfs, ::testing::ValuesIn(MkfsCases),
                         [](const ::testing::TestParamInfo<TMkfsCase>& info) {
                           // A copy, because the parameter is const. "v4 512-byte blocks, log
                           // version 1" comes out as "v4_512_byte_blocks__log_version_1".
                           std::string name = info.param.name;
                           // By reference, so the replacement lands in name. The cast matters
                           // because isalnum is undefined for negative char values.
                           for (char& ch : name)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

// Everything but the magic is zero, so the probe has to say yes without looking at the geometry.
// At 511 bytes the magic is still in place and only the length can make it say no.
TEST(XfsReader, ProbeNeedsTheMagicInHalfAKilobyte) {
  TBytes boot(512, 0);
  // XFS keeps its metadata big-endian, so the magic is written that way round.
  WriteBe32(boot, 0, XfsSbMagic);
  EXPECT_TRUE(TXfsReader::Instance.Probe(TParseBuffer("boot", boot, 0)));
  boot.resize(511);
  EXPECT_FALSE(TXfsReader::Instance.Probe(TParseBuffer("boot", boot, 0)));
}

// Probed after ext and before the encrypted-volume reader.
TEST(XfsReader, RegisteredBetweenExtAndEncrypted) {
  // Must come before the list is asked for, since the readers are found there by the address of
  // their single instance.
  RegisterVolumeReaders();
  const TVolumeReaderClasses readers = GetVolumeReaderClasses();
  // Position of a reader in probing order. A reader that is not registered gets the list's size,
  // one past the last valid index.
  const auto at = [&](const TVolumeReader* r) { return std::find(readers.begin(), readers.end(), r) - readers.begin(); };
  const auto xfs = at(&TXfsReader::Instance);
  // Without this check a missing XFS reader would sit at index size and still compare as coming
  // after ext.
  ASSERT_LT(xfs, static_cast<std::ptrdiff_t>(readers.size()));
  EXPECT_LT(at(&TExtReader::Instance), xfs);
  EXPECT_GT(at(&TEncryptedReader::Instance), xfs);
}

// The checksum field takes 4 bytes. At offset 4 in 8 bytes it would end exactly at the end of the
// structure, and that is refused; 9 bytes leave one byte behind it and pass. The boundary is
// therefore strict: offset + 4 must be less than the length.
TEST(XfsReader, StructureChecksumNeedsRoomForItsField) {
  const TBytes bytes(8, 0);
  try {
    // Expected to throw; the next line is reached only if it returns.
    XfsStructureCrc(TParseBuffer("x", bytes, 0), 4);
    ADD_FAILURE() << "no error";
  } catch (const EParseError& e) {
    EXPECT_EQ(e.Message(), "XFS structure of 8 bytes cannot carry a checksum at 4");
  }
  EXPECT_NO_THROW(XfsStructureCrc(TParseBuffer("x", TBytes(9, 0), 0), 4));
}

// A volume inside a larger disk is found by detection and read at its offset.
TEST(XfsReader, VolumeAtAnOffsetIsDetected) {
  PELMOR_REQUIRE_TOOL("mkfs.xfs", "xfsprogs");
  TTempDir dir;
  const std::string volume = dir / "vol.img";
  MakeXfs("-d agcount=2", volume, "32M", MakeProto(dir));
  const std::string diskPath = dir / "disk.img";
  // The 32 MiB volume lands at 3 to 35 MiB of a 40 MiB disk. Without conv=notrunc dd would cut the
  // disk file down and lose the 5 MiB behind the volume.
  RunOrFail("truncate -s 40M " + ShellQuote(diskPath) + " && dd if=" + ShellQuote(volume) +
            " of=" + ShellQuote(diskPath) + " bs=1M seek=3 conv=notrunc status=none");
  // Both registrations come before the image is opened and the volume read, because detection
  // picks from the registered classes.
  RegisterContainerClasses();
  RegisterVolumeReaders();
  auto disk = OpenImage(diskPath, TContainerFormat::cfRaw);
  // The reader is not named here: ReadVolume gets only a byte range and has to find XFS by
  // probing.
  auto map = ReadVolume(*disk, 3 << 20, 32 << 20);
  ASSERT_TRUE(map->Allocation) << map->Reason;
  EXPECT_EQ(map->Kind, TFsKind::fkXfs);
  // Start is counted from the beginning of the disk, not of the volume, while the allocation below
  // still matches xfs_db run on the bare volume file.
  EXPECT_EQ(map->Start, 3 << 20);
  ExpectMatchesXfsDb(*map, volume);
  // Cut one block short, the volume no longer holds the file system.
  auto shortMap = ReadVolume(*disk, 3 << 20, (32 << 20) - 4096);
  // A refusal arrives here as a map without Allocation and with a Reason, not as an exception. The
  // file system needs 8192 * 4096 = 33554432 bytes and the range has 33550336, one block fewer.
  EXPECT_FALSE(shortMap->Allocation);
  EXPECT_EQ(shortMap->Reason, "XFS 8192 blocks of 4096 bytes do not fit the 33550336-byte partition");
}

// A nearly empty 2 TiB file system in a sparse file maps quickly: a few header and tree
// blocks per group are read, never the free space.
TEST(XfsReader, NearlyEmptyHugeFileSystemMapsQuickly) {
  PELMOR_REQUIRE_TOOL("mkfs.xfs", "xfsprogs");
  PELMOR_REQUIRE_TOOL("xfs_db", "xfsprogs");
  TTempDir dir;
  const std::string image = dir / "huge.img";
  // The file is sparse, so 2 TiB costs little real space. -K keeps mkfs.xfs from discarding the
  // device first, and the 64 MiB log keeps the used share far below the one per cent allowed at
  // the end.
  RunOrFail("truncate -s 2T " + ShellQuote(image) + " && mkfs.xfs -q -f -K -l size=64m " +
            ShellQuote(image) + " 2>&1");
  // The clock starts after mkfs.xfs has finished, so only the reader is timed; a steady clock is
  // not moved by changes to the system time.
  const auto begin = std::chrono::steady_clock::now();
  auto map = ReadXfs(image);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  // A wide limit for slow machines that still catches a scan of the free space: 2 TiB in 20
  // seconds would take over 100 GB a second.
  EXPECT_LT(seconds, 20.0);
  const TXfsLayout x = Layout(image);
  EXPECT_EQ(map->ClusterCount, x.DataBlocks);
  // The expected sum is built from the freeblks field of each group's AGF as xfs_db prints it,
  // independently of the reader's tree walk.
  int64_t agfFree = 0;
  for (int64_t g = 0; g < x.AgCount; ++g)
    agfFree += DbValue(RunOrFail("xfs_db -r -c 'agf " + std::to_string(g) + "' -c 'p freeblks' " +
                                 ShellQuote(image)), "freeblks");
  // freeblks leaves out the blocks on the group's free list, so equality also means that the map
  // counts those as used.
  EXPECT_EQ(map->FreeClusters(), agfFree);
  // An absolute floor beside the comparison: more than 99 per cent must be free, so two equally
  // wrong small numbers do not pass.
  EXPECT_GT(map->FreeClusters(), x.DataBlocks - x.DataBlocks / 100);
}

// ---------------------------------------------------------------------------------------
// Refusals by patching one field

TEST(XfsRefusals, EachStateGivesItsReasonAndMessage) {
  PELMOR_REQUIRE_TOOL("mkfs.xfs", "xfsprogs");
  TTempDir dir;
  const std::string image = dir / "pristine.img";
  // The numbers in the table rest on this geometry: 32 MiB in 4096-byte blocks is 8192 blocks, two
  // groups of 4096. The reverse-mapping tree has to be there because some rows patch its depth and
  // its records. Changing the options means going through the expected messages again.
  MakeXfs("-m rmapbt=1 -d agcount=2", image, "32M", MakeProto(dir));
  const TXfsLayout x = Layout(image);
  const TFixtureImage base = TFixtureImage::FromFile(image);
  // The unpatched image must read without error, or a row could pass for a refusal that has
  // nothing to do with its patch.
  ASSERT_NO_THROW(ReadFixture(base));

  // Endings of the declined states, which the guest can put right itself. The parse errors that
  // are given in full below end without either.
  const std::string advice = "; run xfs_repair in the guest and unmount it cleanly";
  const std::string replay = "; mount and unmount the file system in the guest to replay the log";
  // Group 1's AGF, AGFL and first by-block tree block.
  const uint64_t agf1 = x.GroupOffset(1) + x.SectorSize;
  // A group opens with four one-sector headers: superblock, AGF, AGI, AGFL. The AGFL is therefore
  // three sectors in.
  const uint64_t agfl1 = x.GroupOffset(1) + 3 * x.SectorSize;
  // Tree roots in the AGF are block numbers within the group, so the group's own offset has to be
  // added to reach a byte in the image.
  const uint64_t bno1 = x.GroupOffset(1) + base.GetBe32(agf1 + XfsAgf::BnoRoot) * x.BlockSize;
  const uint64_t rmap1 = x.GroupOffset(1) + base.GetBe32(agf1 + XfsAgf::RmapRoot) * x.BlockSize;
  // Wraps a superblock patch so that the checksum is computed again after it. Without that the
  // reader would stop at the checksum and never reach the field being tested. The rows about a
  // failing checksum leave the wrapper out for that very reason. The patch is captured by value
  // because the returned function outlives this call.
  const auto sb = [](std::function<void(TFixtureImage&)> patch) {
    return [patch](TFixtureImage& f) {
      patch(f);
      FixCrc(f, 0, 512, XfsSb::Crc);
    };
  };
  // The same for group 1's AGF, whose checksum covers a whole sector. The layout is held by
  // reference, so the table has to be run before this test's locals go away.
  const auto agf = [&](std::function<void(TFixtureImage&)> patch) {
    return [patch, agf1, &x](TFixtureImage& f) {
      patch(f);
      FixCrc(f, agf1, x.SectorSize, XfsAgf::Crc);
    };
  };
  // The same for the root block of group 1's by-block tree, whose checksum covers the whole block
  // and not one sector.
  const auto bno = [&](std::function<void(TFixtureImage&)> patch) {
    return [patch, bno1, &x](TFixtureImage& f) {
      patch(f);
      FixCrc(f, bno1, x.BlockSize, XfsBt::Crc);
    };
  };
  using test::TErrorClass;
  using test::TMatch;
  // Rows add bits to the original value, so the features that mkfs.xfs set stay on and the added
  // bit alone causes the refusal.
  const uint32_t incompat = base.GetBe32(XfsSb::Incompat);
  // Start of the first free extent in group 1. It can be read straight from the root because the
  // root is a leaf here, at level 0. Two rows use it to make another structure claim a block that
  // this tree calls free.
  const uint32_t firstFree = base.GetBe32(bno1 + XfsBt::HeaderV5);
  // Each row holds a name, a patch, the error class, the reason and the message. Several sit one
  // step past a limit: 8193 free blocks where 8192 exist, a length of 4095 for 4096, 506 leaf
  // records where (4096 - 56) / 8 = 505 fit. Where a message names a mask, it names only the
  // unsupported bit: 0x12 is reported as 0x10. mSubstring marks messages given in part, such as
  // those around block numbers chosen by mkfs.xfs.
  const std::vector<test::TRefusalCase> cases = {
      {"realtime blocks", sb([](TFixtureImage& f) { f.PutBe64(XfsSb::RtBlocks, 100); }),
       TErrorClass::ecParseError, TReasonKind::rkUnsupported, "XFS realtime device is not supported"},
      {"realtime extents", sb([](TFixtureImage& f) { f.PutBe64(XfsSb::RtExtents, 1); }),
       TErrorClass::ecParseError, TReasonKind::rkUnsupported, "XFS realtime device is not supported"},
      {"external log", sb([](TFixtureImage& f) { f.PutBe64(XfsSb::LogStart, 0); }),
       TErrorClass::ecDeclined, TReasonKind::rkUnsupported,
       "XFS log lies on an external device and cannot be checked" + replay},
      {"needs repair", sb([incompat](TFixtureImage& f) { f.PutBe32(XfsSb::Incompat, incompat | 0x10); }),
       TErrorClass::ecDeclined, TReasonKind::rkUnclean,
       "XFS file system is marked as needing repair" + advice},
      {"parent pointers",
       sb([incompat](TFixtureImage& f) { f.PutBe32(XfsSb::Incompat, incompat | 0x80 | 0x400); }),
       TErrorClass::ecParseError, TReasonKind::rkUnsupported,
       "XFS incompatible feature parent pointers is not supported"},
      {"unknown incompatible bit",
       sb([incompat](TFixtureImage& f) { f.PutBe32(XfsSb::Incompat, incompat | 0x10000); }),
       TErrorClass::ecParseError, TReasonKind::rkUnsupported,
       "XFS incompatible feature bit 0x10000 is not supported"},
      {"read-only feature", sb([](TFixtureImage& f) { f.PutBe32(XfsSb::RoCompat, 0x12); }),
       TErrorClass::ecParseError, TReasonKind::rkUnsupported, "XFS read-only feature 0x10 is not supported"},
      {"log feature", sb([](TFixtureImage& f) { f.PutBe32(XfsSb::LogIncompat, 0x3); }),
       TErrorClass::ecParseError, TReasonKind::rkUnsupported, "XFS log feature 0x2 is not supported"},
      {"features2", sb([](TFixtureImage& f) { f.PutBe32(XfsSb::BadFeatures2, 0x10); }),
       TErrorClass::ecParseError, TReasonKind::rkUnsupported, "XFS feature flag 0x10 is not supported"},
      {"shared", sb([](TFixtureImage& f) { f.PutBe16(XfsSb::VersionNum, f.GetBe16(XfsSb::VersionNum) | 0x200); }),
       TErrorClass::ecParseError, TReasonKind::rkUnsupported, "XFS version flag 0x200 is not supported"},
      {"version 6", sb([](TFixtureImage& f) { f.PutBe16(XfsSb::VersionNum, (f.GetBe16(XfsSb::VersionNum) & ~0xF) | 6); }),
       TErrorClass::ecParseError, TReasonKind::rkUnsupported, "XFS version 6 is not supported"},
      {"version 4 with CRCs", sb([](TFixtureImage& f) { f.PutBe16(XfsSb::VersionNum, (f.GetBe16(XfsSb::VersionNum) & ~0xF) | 4); }),
       TErrorClass::ecParseError, TReasonKind::rkDamaged, "XFS checksum flag does not match the version"},
      {"still being made", sb([](TFixtureImage& f) { f.PutU8(XfsSb::InProgress, 1); }),
       TErrorClass::ecDeclined, TReasonKind::rkUnclean, "XFS file system is still being made" + advice},
      {"superblock checksum", [](TFixtureImage& f) { f.PutU8(XfsSb::FsName, 'x'); },
       TErrorClass::ecParseError, TReasonKind::rkDamaged, "XFS superblock fails its checksum"},
      {"sector size", sb([](TFixtureImage& f) { f.PutBe16(XfsSb::SectorSize, 1024); }),
       TErrorClass::ecParseError, TReasonKind::rkDamaged, "XFS sector size 1024 is invalid"},
      {"block size", sb([](TFixtureImage& f) { f.PutU8(XfsSb::BlockLog, 11); }),
       TErrorClass::ecParseError, TReasonKind::rkDamaged, "XFS block size 4096 is invalid"},
      {"inode size", sb([](TFixtureImage& f) { f.PutBe16(XfsSb::InodesPerBlock, 4); }),
       TErrorClass::ecParseError, TReasonKind::rkDamaged, "XFS inode size 512 is invalid"},
      {"group size log", sb([](TFixtureImage& f) { f.PutU8(XfsSb::AgBlockLog, 13); }),
       TErrorClass::ecParseError, TReasonKind::rkDamaged, "XFS allocation group size 4096 is invalid"},
      {"free count past the end", sb([](TFixtureImage& f) { f.PutBe64(XfsSb::FreeBlocks, 8193); }),
       TErrorClass::ecParseError, TReasonKind::rkDamaged, "XFS free block count 8193 exceeds the file system"},
      {"free count disagrees", sb([](TFixtureImage& f) { f.PutBe64(XfsSb::FreeBlocks, f.GetBe64(XfsSb::FreeBlocks) - 1); }),
       TErrorClass::ecDeclined, TReasonKind::rkDamaged, "XFS superblock says ", TMatch::mSubstring},
      {"log too small", sb([](TFixtureImage& f) { f.PutBe32(XfsSb::LogBlocks, 511); }),
       TErrorClass::ecParseError, TReasonKind::rkDamaged, "XFS log of 511 blocks is invalid"},
      {"log at a group's first block",
       sb([&x](TFixtureImage& f) { f.PutBe64(XfsSb::LogStart, uint64_t{1} << x.AgBlockLog); }),
       TErrorClass::ecParseError, TReasonKind::rkDamaged,
       "XFS log at block " + std::to_string(uint64_t{1} << x.AgBlockLog) + " lies outside its allocation group"},
      {"AGF magic", agf([agf1](TFixtureImage& f) { f.PutBe32(agf1, 0); }), TErrorClass::ecParseError,
       TReasonKind::rkDamaged, "XFS AGF 1 has no magic"},
      {"AGF checksum", [agf1](TFixtureImage& f) { f.PutBe32(agf1 + XfsAgf::Longest, 1); },
       TErrorClass::ecDeclined, TReasonKind::rkDamaged, "XFS AGF 1 fails its checksum" + advice},
      {"AGF UUID", agf([agf1](TFixtureImage& f) { f.PutU8(agf1 + XfsAgf::Uuid, f.Bytes()[agf1 + XfsAgf::Uuid] ^ 0xFF); }),
       TErrorClass::ecDeclined, TReasonKind::rkDamaged, "XFS AGF 1 carries another file system's UUID" + advice},
      {"AGF sequence", agf([agf1](TFixtureImage& f) { f.PutBe32(agf1 + XfsAgf::SeqNo, 0); }),
       TErrorClass::ecParseError, TReasonKind::rkDamaged, "XFS AGF 1 says it is group 0"},
      {"AGF length", agf([agf1](TFixtureImage& f) { f.PutBe32(agf1 + XfsAgf::Length, 4095); }),
       TErrorClass::ecParseError, TReasonKind::rkDamaged, "XFS AGF 1 says 4095 blocks, the superblock 4096"},
      {"AGF tree depth", agf([agf1](TFixtureImage& f) { f.PutBe32(agf1 + XfsAgf::CntLevel, 17); }),
       TErrorClass::ecParseError, TReasonKind::rkDamaged, "XFS AGF 1 free-space tree depth is invalid"},
      {"AGF rmap depth", agf([agf1](TFixtureImage& f) { f.PutBe32(agf1 + XfsAgf::RmapLevel, 0); }),
       TErrorClass::ecParseError, TReasonKind::rkDamaged, "XFS AGF 1 reverse-mapping tree depth is invalid"},
      {"AGF free list", agf([agf1](TFixtureImage& f) { f.PutBe32(agf1 + XfsAgf::FlLast, 119); }),
       TErrorClass::ecParseError, TReasonKind::rkDamaged, "XFS AGF 1 free list indices are invalid"},
      {"AGF counts", agf([agf1](TFixtureImage& f) { f.PutBe32(agf1 + XfsAgf::BtreeBlocks, 4097); }),
       TErrorClass::ecParseError, TReasonKind::rkDamaged, "XFS AGF 1 counts exceed the group"},
      {"AGF free count", agf([agf1](TFixtureImage& f) {
         // One more than the tree adds up to, so the group contradicts itself and the message
         // names the AGF.
         f.PutBe32(agf1 + XfsAgf::FreeBlocks, f.GetBe32(agf1 + XfsAgf::FreeBlocks) + 1); }),
       TErrorClass::ecDeclined, TReasonKind::rkDamaged, "XFS AGF 1 says ", TMatch::mSubstring},
      {"AGF loses tree blocks", agf([agf1](TFixtureImage& f) {
         // The AGF's free count still agrees with its tree here. Tree blocks enter only the
         // superblock's total, so the mismatch shows up there and the message names the
         // superblock, not the AGF.
         f.PutBe32(agf1 + XfsAgf::BtreeBlocks, f.GetBe32(agf1 + XfsAgf::BtreeBlocks) + 1); }),
       TErrorClass::ecDeclined, TReasonKind::rkDamaged, "XFS superblock says ", TMatch::mSubstring},
      {"AGFL checksum", [agfl1](TFixtureImage& f) { f.PutBe32(agfl1 + 200, 7); },
       TErrorClass::ecDeclined, TReasonKind::rkDamaged, "XFS AGFL 1 fails its checksum" + advice},
      {"AGFL names a free block",
       [agfl1, agf1, firstFree, &x](TFixtureImage& f) {
         // The free list begins at the slot named by the AGF, not necessarily at slot 0; a patch
         // outside the active slots would not put the block on the list.
         const uint32_t slot = static_cast<uint32_t>(f.GetBe32(agf1 + XfsAgf::FlFirst));
         f.PutBe32(agfl1 + XfsAgfl::SlotsV5 + 4 * slot, firstFree);
         // None of the wrappers covers the AGFL, so the patch renews the checksum itself.
         FixCrc(f, agfl1, x.SectorSize, XfsAgfl::Crc);
       },
       TErrorClass::ecParseError, TReasonKind::rkDamaged, "which the free-space tree calls free",
       TMatch::mSubstring},
      {"by-block tree magic", bno([bno1](TFixtureImage& f) { f.PutBe32(bno1, XfsCntMagicV5); }),
       TErrorClass::ecParseError, TReasonKind::rkDamaged, "XFS AG 1 by-block tree: block ", TMatch::mSubstring},
      {"by-block tree checksum", [bno1](TFixtureImage& f) { f.PutU8(bno1 + 100, 1); },
       TErrorClass::ecDeclined, TReasonKind::rkDamaged, "fails its checksum" + advice, TMatch::mSubstring},
      {"by-block tree level", bno([bno1](TFixtureImage& f) { f.PutBe16(bno1 + XfsBt::Level, 1); }),
       TErrorClass::ecParseError, TReasonKind::rkDamaged, "is at level 1, not 0", TMatch::mSubstring},
      {"by-block tree owner", bno([bno1](TFixtureImage& f) { f.PutBe32(bno1 + XfsBt::Owner, 0); }),
       TErrorClass::ecParseError, TReasonKind::rkDamaged, "belongs to group 0", TMatch::mSubstring},
      {"by-block tree block number", bno([bno1](TFixtureImage& f) { f.PutBe64(bno1 + XfsBt::BlockNo, 8); }),
       TErrorClass::ecParseError, TReasonKind::rkDamaged, "says it lies elsewhere", TMatch::mSubstring},
      {"by-block tree UUID", bno([bno1](TFixtureImage& f) { f.PutU8(bno1 + XfsBt::Uuid + 3, f.Bytes()[bno1 + XfsBt::Uuid + 3] ^ 0xFF); }),
       TErrorClass::ecDeclined, TReasonKind::rkDamaged, "carries another file system's UUID" + advice, TMatch::mSubstring},
      {"by-block extent past the group", bno([bno1](TFixtureImage& f) {
         // A record is two 32-bit words, start and length, so +4 is the length. 5000 is more than
         // the 4096 blocks of the group whatever the start.
         f.PutBe32(bno1 + XfsBt::HeaderV5 + 4, 5000); }),
       TErrorClass::ecParseError, TReasonKind::rkDamaged, "lies outside the group", TMatch::mSubstring},
      {"by-block extent over the headers", bno([bno1](TFixtureImage& f) { f.PutBe32(bno1 + XfsBt::HeaderV5, 0); }),
       TErrorClass::ecParseError, TReasonKind::rkDamaged, "lies outside the group", TMatch::mSubstring},
      {"by-block leaf overfull", bno([bno1](TFixtureImage& f) { f.PutBe16(bno1 + XfsBt::NumRecs, 506); }),
       TErrorClass::ecParseError, TReasonKind::rkDamaged, "XFS AG 1 by-block tree: leaf ", TMatch::mSubstring},
      {"by-block root outside the group",
       agf([agf1](TFixtureImage& f) { f.PutBe32(agf1 + XfsAgf::BnoRoot, 4096); }),
       TErrorClass::ecParseError, TReasonKind::rkDamaged,
       "XFS AG 1 by-block tree: block 4096 lies outside allocation group 1"},
      {"both trees share a root",
       agf([agf1](TFixtureImage& f) { f.PutBe32(agf1 + XfsAgf::CntRoot, f.GetBe32(agf1 + XfsAgf::BnoRoot)); }),
       TErrorClass::ecParseError, TReasonKind::rkDamaged, "is claimed by another structure", TMatch::mSubstring},
      {"rmap record over free space", [rmap1, firstFree, &x](TFixtureImage& f) {
         // The last record of the leaf moved onto the first free extent.
         const uint64_t n = f.GetBe16(rmap1 + XfsBt::NumRecs);
         // Index n - 1 is the last record. The leaf must hold at least one, or the unsigned
         // subtraction would wrap.
         f.PutBe32(rmap1 + XfsBt::HeaderV5 + (n - 1) * XfsRmapRecSize, firstFree);
         // A length of one block is enough for the overlap and stays inside the free extent.
         f.PutBe32(rmap1 + XfsBt::HeaderV5 + (n - 1) * XfsRmapRecSize + 4, 1);
         FixCrc(f, rmap1, x.BlockSize, XfsBt::Crc);
       },
       TErrorClass::ecDeclined, TReasonKind::rkDamaged, "have an owner but the free-space tree calls them free" + advice,
       TMatch::mSubstring},
  };
  RunXfsRefusalTable(base, dir, cases);
}

// A free list whose slots run past the end of the AGFL and on from slot 0.
TEST(XfsRefusals, FreeListWrapsRoundItsSlots) {
  PELMOR_REQUIRE_TOOL("mkfs.xfs", "xfsprogs");
  TTempDir dir;
  const std::string image = dir / "pristine.img";
  MakeXfs("-d agcount=2", image, "32M", "");
  const TXfsLayout x = Layout(image);
  const TFixtureImage base = TFixtureImage::FromFile(image);
  const uint64_t agf = x.GroupOffset(1) + x.SectorSize;
  const uint64_t agfl = x.GroupOffset(1) + 3 * x.SectorSize;
  // Slots are 4 bytes each behind the header: (512 - 36) / 4 = 119 with 512-byte sectors, numbered
  // 0 to 118.
  const uint64_t slots = (x.SectorSize - XfsAgfl::SlotsV5) / 4;
  const uint64_t first = base.GetBe32(agf + XfsAgf::FlFirst);
  const uint64_t count = base.GetBe32(agf + XfsAgf::FlCount);
  // The layout below is worked out for exactly four entries; with another count the fixed last
  // slot of 1 would not match.
  ASSERT_EQ(count, 4u);
  std::vector<uint64_t> blocks;
  // Read without a modulo, which relies on the list made by mkfs.xfs not wrapping yet.
  for (uint64_t i = 0; i < count; ++i) blocks.push_back(base.GetBe32(agfl + XfsAgfl::SlotsV5 + 4 * (first + i)));
  // Returns a copy of the image with the same four blocks stored across the end of the slots. With
  // nullInSlotZero the third of them is replaced by the null block, inside the active range.
  const auto wrapped = [&](bool nullInSlotZero) {
    TFixtureImage f = base;
    // Clears all the slots first, so that a reader straying outside the active four would meet a
    // null block instead of an old valid entry.
    for (uint64_t slot = 0; slot < slots; ++slot) f.PutBe32(agfl + XfsAgfl::SlotsV5 + 4 * slot, XfsNullBlock);
    // With 119 slots the entries go to 117, 118, 0 and 1.
    for (uint64_t i = 0; i < count; ++i)
      f.PutBe32(agfl + XfsAgfl::SlotsV5 + 4 * ((slots - 2 + i) % slots), blocks[i]);
    if (nullInSlotZero) f.PutBe32(agfl + XfsAgfl::SlotsV5, XfsNullBlock);
    // First 117 and last 1 span four slots going round the end, so the AGF's count stays right and
    // is not touched.
    f.PutBe32(agf + XfsAgf::FlFirst, slots - 2);
    f.PutBe32(agf + XfsAgf::FlLast, 1);
    // Both sectors were changed, so both checksums have to be renewed before the reader will look
    // at the list.
    FixCrc(f, agfl, x.SectorSize, XfsAgfl::Crc);
    FixCrc(f, agf, x.SectorSize, XfsAgf::Crc);
    return f;
  };
  auto map = ReadFixture(wrapped(false));
  // Moving the entries to other slots must not change which blocks are used, so the count has to
  // equal that of the untouched image.
  EXPECT_EQ(map->UsedClusters(), ReadFixture(base)->UsedClusters());
  // 4294967295 is the null block, 0xFFFFFFFF. The entry number in the message is the slot, 0, and
  // not the position in the list, which would be 2.
  ExpectFixtureParseError(wrapped(true), "XFS AGFL 1 entry 0 names block 4294967295");
}

// 64 blocks are enough for the last group: the geometry passes and the AGF, made for a
// whole group, then disagrees; 63 are not.
TEST(XfsRefusals, LastGroupNeedsSixtyFourBlocks) {
  PELMOR_REQUIRE_TOOL("mkfs.xfs", "xfsprogs");
  TTempDir dir;
  const std::string image = dir / "pristine.img";
  // The log goes into group 0 so that shortening group 1 does not leave it beyond the end of the
  // file system.
  MakeXfs("-d agcount=2 -l agnum=0", image, "32M", "");
  const TFixtureImage base = TFixtureImage::FromFile(image);
  ASSERT_NO_THROW(ReadFixture(base));
  for (const int64_t last : {64, 63}) {
    SCOPED_TRACE(last);
    TFixtureImage f = base;
    // Group 0 stays whole and the remainder falls to group 1: 4096 + 64 = 4160 blocks, then 4159.
    f.PutBe64(XfsSb::DataBlocks, 4096 + last);
    // The original free count could exceed the reduced size and be refused for that instead; zero
    // fits any size.
    f.PutBe64(XfsSb::FreeBlocks, 0);
    FixCrc(f, 0, 512, XfsSb::Crc);
    // With 64 blocks the reader gets as far as the AGF, which still says 4096. With 63 it stops
    // earlier, at the superblock's geometry, and the message gives the total.
    ExpectFixtureParseError(f, last == 64 ? "XFS AGF 1 says 4096 blocks, the superblock 64"
                                          : "XFS 4159 blocks do not fit 2 allocation groups");
  }
}

// Two free extents that touch pass; one that reaches into the next is out of order. The
// by-block leaf is rewritten with the group's free space split in two.
TEST(XfsRefusals, TouchingFreeExtentsPassOverlappingOnesDoNot) {
  PELMOR_REQUIRE_TOOL("mkfs.xfs", "xfsprogs");
  TTempDir dir;
  const std::string image = dir / "pristine.img";
  MakeXfs("-d agcount=2", image, "32M", "");
  const TXfsLayout x = Layout(image);
  const TFixtureImage base = TFixtureImage::FromFile(image);
  const uint64_t agf1 = x.GroupOffset(1) + x.SectorSize;
  const uint64_t bno1 = x.GroupOffset(1) + base.GetBe32(agf1 + XfsAgf::BnoRoot) * x.BlockSize;
  const uint64_t records = base.GetBe16(bno1 + XfsBt::NumRecs);
  ASSERT_GE(records, 1u);
  const uint64_t rec = bno1 + XfsBt::HeaderV5;
  const uint32_t start = static_cast<uint32_t>(base.GetBe32(rec));
  const uint32_t count = static_cast<uint32_t>(base.GetBe32(rec + 4));
  // Leaves a second part that is not empty after ten blocks are split off, as an empty extent
  // would be refused for another reason.
  ASSERT_GT(count, 20u);
  for (const int overlap : {0, 1}) {
    SCOPED_TRACE(overlap);
    TFixtureImage f = base;
    // The later records move one place up; the first becomes two.
    for (uint64_t i = records; i >= 1; --i) {
      // Reads from base and not from f, so nothing already moved is read again. Slot 1 briefly
      // holds a copy of the first record and is overwritten below.
      f.PutBe32(rec + 8 * i, base.GetBe32(rec + 8 * (i - 1)));
      f.PutBe32(rec + 8 * i + 4, base.GetBe32(rec + 8 * (i - 1) + 4));
    }
    f.PutBe16(bno1 + XfsBt::NumRecs, records + 1);
    // Say the extent is 100+50. It becomes 100+10 and 110+40, which touch; with overlap 1 the
    // first is 100+11 and block 110 lies in both.
    f.PutBe32(rec + 4, 10 + overlap);
    f.PutBe32(rec + 8, start + 10);
    f.PutBe32(rec + 12, count - 10);
    FixCrc(f, bno1, x.BlockSize, XfsBt::Crc);
    if (overlap == 0) {
      // The by-count tree still lists one extent: only the sums are compared.
      auto map = ReadFixture(f);
      // 10 + (count - 10) is the old length, so the free total must not move.
      EXPECT_EQ(map->FreeClusters(), ReadFixture(base)->FreeClusters());
    } else {
      // The second extent is the one reported, since it starts before the end of the one ahead of
      // it.
      ExpectFixtureParseError(f, "XFS AG 1 by-block tree: extent " + std::to_string(start + 10) +
                                     "+" + std::to_string(count - 10) + " is out of order");
    }
  }
}

// ---------------------------------------------------------------------------------------
// Hand-made trees in memory: loops, depth and capacity are bounded.

TEST(XfsTrees, LoopsWrongLevelsAndOverfullNodesAreRefused) {
  // The plain two-level tree is walked first, to show that the fake can produce a tree that passes
  // before the broken ones are tried.
  TFakeXfs fake;
  // Node at block 10 (level 1) pointing at a leaf at 11 with one record.
  fake.PutNode(10, XfsBnoMagicV5, 1, {11});
  fake.PutLeaf(11, XfsBnoMagicV5, {{20, 5}});
  // WalkBno takes the root block and the level expected there, and returns the free blocks it
  // found: here the 5 of the single record.
  EXPECT_EQ(fake.WalkBno(10, 1), 5);

  struct TCase {
    const char* what;
    std::function<void(TFakeXfs&)> build;
    // Block at which the walk starts; each case puts its root at 10.
    int64_t root;
    // Level the root is expected to have. 0 makes the root itself a leaf, 1 puts a node above the
    // leaves.
    uint32_t level;
    std::string message;
  };
  // Blocks are claimed as they are visited, which is what ends a loop. The node that points at
  // itself shows the order of the checks: block 10 is also at the wrong level for a child, yet the
  // claim is what gets reported.
  const TCase cases[] = {
      {"node points at itself", [](TFakeXfs& f) { f.PutNode(10, XfsBnoMagicV5, 1, {10}); }, 10, 1,
       "t: block 10 of allocation group 0 is claimed by another structure"},
      {"two nodes point at one leaf",
       [](TFakeXfs& f) {
         // The leaf is valid, so the first visit succeeds and the second is refused. Without the
         // claim its 5 free blocks would count twice.
         f.PutNode(10, XfsBnoMagicV5, 1, {11, 11});
         f.PutLeaf(11, XfsBnoMagicV5, {{20, 5}});
       },
       10, 1, "t: block 11 of allocation group 0 is claimed by another structure"},
      {"leaf where a node belongs",
       [](TFakeXfs& f) { f.PutLeaf(10, XfsBnoMagicV5, {{20, 5}}); }, 10, 1,
       "t: block 10 is at level 0, not 1"},
      {"child past the group", [](TFakeXfs& f) { f.PutNode(10, XfsBnoMagicV5, 1, {70000}); }, 10, 1,
       "t: block 70000 lies outside allocation group 0"},
      {"overfull node",
       [](TFakeXfs& f) {
         // The node is written without entries and only its count is raised afterwards, so the
         // refusal rests on the count alone.
         f.PutNode(10, XfsBnoMagicV5, 1, {});
         f.SetRecords(10, 337);  // (4096 - 56) / 12 = 336 fit
       },
       10, 1, "t: node 10 holds 337 entries"},
      {"records out of order", [](TFakeXfs& f) { f.PutLeaf(10, XfsBnoMagicV5, {{30, 5}, {20, 5}}); },
       10, 0, "t: extent 20+5 is out of order"},
      {"empty record", [](TFakeXfs& f) { f.PutLeaf(10, XfsBnoMagicV5, {{30, 0}}); }, 10, 0,
       "t: extent 30+0 lies outside the group"},
      {"record past the group", [](TFakeXfs& f) { f.PutLeaf(10, XfsBnoMagicV5, {{8000, 193}}); }, 10, 0,
       "t: extent 8000+193 lies outside the group"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A new fake for each case, so blocks put in by one case cannot be met by the next.
    TFakeXfs f;
    c.build(f);
    try {
      f.WalkBno(c.root, c.level);
      ADD_FAILURE() << "no error";
    } catch (const EParseError& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
  }
}

// A tree sixteen levels deep whose every node points at the next: each level is read once,
// and the depth is what the AGF says, never more.
TEST(XfsTrees, DeepChainIsWalkedOnceAndBounded) {
  TFakeXfs f;
  // Level 15 goes to block 100 and points at 101, and so on down to level 1 at block 114, which
  // points at the leaf at 115.
  for (uint32_t level = 15; level >= 1; --level)
    f.PutNode(100 + (15 - level), XfsBnoMagicV5, level, {static_cast<uint32_t>(101 + (15 - level))});
  f.PutLeaf(115, XfsBnoMagicV5, {{200, 7}});
  // The level given is the root's number, so 15 means fifteen nodes and a leaf. A result of 7
  // shows that the one record was counted once.
  EXPECT_EQ(f.WalkBno(100, 15), 7);
  // A chain that loops back to its root at the bottom.
  TFakeXfs g;
  // Block 101 leads back to 100, where a leaf is due. The walk stops because 100 is already
  // claimed, before its level is compared.
  g.PutNode(100, XfsBnoMagicV5, 2, {101});
  g.PutNode(101, XfsBnoMagicV5, 1, {100});
  try {
    g.WalkBno(100, 2);
    ADD_FAILURE() << "no error";
  } catch (const EParseError& e) {
    EXPECT_EQ(e.Message(), "t: block 100 of allocation group 0 is claimed by another structure");
  }
}

}  // namespace
}  // namespace pelmor

namespace pelmor {
namespace {

// The blocks of a file as xfs_db maps them: byte offsets in the volume and lengths.
std::vector<std::pair<int64_t, int64_t>> FileExtents(const std::string& part, const std::string& file,
                                                     const xfstest::TXfsLayout& x) {
  // xfs_db selects the file by path and prints its extent map. It takes the image as a bare
  // volume, so part must not be a whole partitioned disk.
  const std::string out =
      RunOrFail("xfs_db -r -c " + ShellQuote("path /" + file) + " -c bmap " + ShellQuote(part));
  std::vector<std::pair<int64_t, int64_t>> extents;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    // "data offset 0 startblock 98 (0/98) count 293 flag 0"
    const size_t open = line.find('(');
    // If there is no '(' the search starts at npos and finds nothing, so testing all three
    // positions afterwards is enough.
    const size_t slash = line.find('/', open);
    const size_t count = line.find("count ");
    // Passes over output lines that do not describe an extent.
    if (open == std::string::npos || slash == std::string::npos || count == std::string::npos) continue;
    // stoll stops at the first character that is not a digit, so "0/98) count" gives 0.
    const int64_t ag = std::stoll(line.substr(open + 1));
    const int64_t agBlock = std::stoll(line.substr(slash + 1));
    const int64_t offset = std::stoll(line.substr(line.find("offset ") + 7));
    // Uses the pair in parentheses, not startblock, because that number keeps the group in its
    // high bits and is not linear when a group's size is no power of two. In the example, with
    // 4096-byte blocks, 0/98 gives offset 401408 and count 293 gives 1200128 bytes.
    extents.push_back({(ag * x.AgBlocks + agBlock) * x.BlockSize, std::stoll(line.substr(count + 6)) * x.BlockSize});
    // Each extent must begin in the file where the earlier ones end. The caller joins them end to
    // end, so a hole or a changed order would shift the contents. The sum leaves out the extent
    // just pushed.
    EXPECT_EQ(offset * x.BlockSize, [&] {
      int64_t done = 0;
      for (size_t i = 0; i + 1 < extents.size(); ++i) done += extents[i].second;
      return done;
    }());
  }
  return extents;
}

TEST(XfsTrim, TrimmedCopyPassesXfsRepairAndKeepsEveryFile) {
  PELMOR_REQUIRE_TOOL("mkfs.xfs", "xfsprogs");
  PELMOR_REQUIRE_TOOL("xfs_repair", "xfsprogs");
  PELMOR_REQUIRE_TOOL("sfdisk", "fdisk");
  TTempDir dir;
  const std::string part = dir / "xfs.part";
  // Old data in the free space, as a guest's disk holds.
  test::WriteFileBytes(part, test::NonZeroGarbage(64 * MiB, 5));
  // The three variables together make mkfs.xfs accept a size below its usual minimum. -K stops it
  // from discarding the device, so the old data stays in the free space for the trim to remove.
  RunOrFail("TEST_DIR=1 TEST_DEV=1 QA_CHECK_FS=1 mkfs.xfs -q -f -K -m rmapbt=1,reflink=1 -d agcount=4 -p " +
            ShellQuote(xfstest::MakeProto(dir)) + " " + ShellQuote(part) + " 2>&1");
  const std::string disk = dir / "disk.img";
  ASSERT_EQ(test::PutPartitionInGptDisk(disk, 72 * MiB, part, 64 * MiB), "");
  // TrimToFile has to recognise both the container and the volume, so the classes are registered
  // first.
  RegisterContainerClasses();
  RegisterVolumeReaders();

  const std::string output = dir / "out.img";
  auto report = TrimToFile(disk, output, DefaultTrimOptions(), "", nullptr);
  ASSERT_EQ(report->Analysis->Volumes.size(), 1u);
  EXPECT_EQ(report->Analysis->Volumes[0].Kind, TFsKind::fkXfs) << report->Analysis->Volumes[0].Reason;
  EXPECT_TRUE(report->Verified);
  // The garbage has no zero bytes, so the source takes up its full 64 MiB of partition. An output
  // below a quarter of that shows that free space was really dropped.
  EXPECT_LT(test::AllocatedSize(output), test::AllocatedSize(disk) / 4);

  const std::string back = dir / "back.part";
  // The partition starts 1 MiB into the disk, so skipping one 1 MiB block and copying 64 gives
  // back the bare volume that the XFS tools expect.
  RunOrFail("dd if=" + ShellQuote(output) + " of=" + ShellQuote(back) + " bs=1M skip=1 count=64 status=none");
  // -n only checks and changes nothing; a non-zero exit code means that damage was found.
  const auto repair = test::RunCommand("xfs_repair -n " + ShellQuote(back) + " 2>&1");
  EXPECT_EQ(repair.ExitCode, 0) << repair.Out << repair.Err;
  // The layout is taken from the trimmed copy, so its superblock also has to have survived.
  const xfstest::TXfsLayout x = xfstest::Layout(back);
  const std::vector<uint8_t> volume = test::ReadFileBytes(back);
  for (const auto& [name, bytes] : xfstest::ProtoFiles()) {
    SCOPED_TRACE(name);
    std::vector<uint8_t> read;
    for (const auto& [offset, length] : FileExtents(back, name, x))
      read.insert(read.end(), volume.begin() + offset, volume.begin() + offset + length);
    // Extents are whole blocks, so the data is usually longer than the file: 5000 bytes occupy
    // 8192. This check comes before the resize, which would otherwise fill up a short read with
    // zeros.
    ASSERT_GE(read.size(), bytes.size());
    read.resize(bytes.size());
    // Compared as a plain bool, so a mismatch does not print both byte arrays; the trace above
    // names the file.
    EXPECT_TRUE(read == bytes);
  }
}

}  // namespace
}  // namespace pelmor
