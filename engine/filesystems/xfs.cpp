/*
 * Turns one XFS volume into a volume map whose bitmap tells used blocks from free ones. TXfsReader
 * recognises the volume and hands each read to a fresh TXfs, which carries the working state. The
 * superblock comes first, because the geometry and feature flags taken from it steer each later
 * read; then the log is checked, and then the allocation groups are processed in order. Within a
 * group the by-block free-space tree clears bits in Allocation, and the free list, the
 * reverse-mapping tree and the claimed metadata blocks are then tested against that result. Free
 * counts are subtracted group by group from the superblock's figure, which must end at zero.
 */
#include "engine/filesystems/xfs.h"

#include <algorithm>

#include "engine/containers/container.h"
#include "engine/core/arith.h"
#include "engine/core/crc.h"
#include "engine/core/errors.h"

namespace pelmor {

const TXfsReader TXfsReader::Instance;

void RegisterXfsReader() { RegisterVolumeReader(&TXfsReader::Instance); }

namespace {

const char* const RepairAdvice = "run xfs_repair in the guest and unmount it cleanly";

std::string WithAdvice(const std::string& what) { return what + "; " + RepairAdvice; }

// The damage that refuses the whole image rather than leaving the volume alone: checksums,
// foreign UUIDs and counts that disagree point at a file system the guest must repair.
[[noreturn]] void Damaged(const std::string& what) {
  throw EDeclined(TReasonKind::rkDamaged, WithAdvice(what));
}

// Throws EParseError where Damaged throws EDeclined, so an unhandled feature concerns this volume
// and does not end the disk walk.
[[noreturn]] void Unsupported(const std::string& what) {
  throw EParseError(TReasonKind::rkUnsupported, what);
}

// Expects a single bit, not a mask. For a bit without a name it returns nullptr, and the caller
// prints the hexadecimal value instead.
const char* IncompatName(uint32_t bit) {
  switch (bit) {
    case 0x40: return "exchange-range";
    case 0x80: return "parent pointers";
    case 0x100: return "metadata directory tree";
    case 0x200: return "zoned realtime device";
    case 0x400: return "zone gaps";
    default: return nullptr;
  }
}

}  // namespace

uint32_t XfsStructureCrc(const TParseBuffer& buffer, int64_t crcAt) {
  // Leaves at least one byte behind the field: in a 512-byte buffer crcAt may be at most 507.
  // Subtracting from the size, not adding to crcAt, keeps a huge crcAt from overflowing the
  // comparison.
  if (crcAt < 0 || buffer.Size() - 5 < crcAt)
    throw EParseError(
        Format("XFS structure of %d bytes cannot carry a checksum at %d", {buffer.Size(), crcAt}));
  const uint8_t zeros[4] = {0, 0, 0, 0};
  const uint8_t* data = buffer.Data();
  // Three chained updates cover the bytes before the field, four zeros in its place and the bytes
  // after it. The buffer itself stays untouched, so callers can still read the stored value from
  // it.
  uint32_t crc = Crc32cUpdate(0xFFFFFFFF, data, static_cast<size_t>(crcAt));
  crc = Crc32cUpdate(crc, zeros, 4);
  crc = Crc32cUpdate(crc, data + crcAt + 4, static_cast<size_t>(buffer.Size() - crcAt - 4));
  return ~crc;
}

// ---------------------------------------------------------------------------------------
// Reader class

bool TXfsReader::Probe(const TParseBuffer& bootArea) const {
  // The size is tested first, so a shorter boot area is rejected before the magic is read.
  return bootArea.Size() >= 512 && bootArea.ReadBe32(XfsSb::Magic) == XfsSbMagic;
}

// The state lives in a local TXfs, so the shared Instance keeps nothing from one volume to the
// next.
std::unique_ptr<TVolumeMap> TXfsReader::Read(const TContainer& container, int64_t start,
                                             int64_t length) const {
  TXfs xfs(container, start, length);
  return xfs.Read();
}

// ---------------------------------------------------------------------------------------
// TXfs

TXfs::TXfs(const TContainer& container, int64_t start, int64_t length)
    : Container(&container), Start(start), Length(length) {}

// The order matters: CheckLogClean needs the log position found by ReadSuperblock, and the trees
// are read only after the log has passed, since an unreplayed log can hold newer versions of their
// blocks. A throw from any step releases the partly filled map. Allocation is moved out at the
// end, which leaves this object without one.
std::unique_ptr<TVolumeMap> TXfs::Read() {
  ReadSuperblock();
  CheckLogClean();
  auto map = std::make_unique<TVolumeMap>();
  map->Kind = TFsKind::fkXfs;
  map->Start = Start;
  map->Length = Length;
  map->ClusterSize = BlockSize;
  map->ClusterCount = DataBlocks;
  map->Label = Label;
  map->Version = std::to_string(Version);
  BuildAllocation();
  map->Allocation = std::move(Allocation);
  return map;
}

void TXfs::ReadSuperblock() {
  // 1-2: magic and sector size, then the whole sector.
  const TParseBuffer first = Container->ReadStructure("XFS superblock", Start, 512);
  if (first.ReadBe32(XfsSb::Magic) != XfsSbMagic)
    throw EParseError("XFS superblock magic is missing");
  const uint16_t sectorSize = first.ReadBe16(XfsSb::SectorSize);
  const uint8_t sectorLog = first.ReadU8(XfsSb::SectorLog);
  // The range test comes first and bounds the shift. Sector sizes of 512 to 32768 pass, and both
  // fields must agree: a log of 12 requires a size of 4096.
  if (sectorLog < 9 || sectorLog > 15 || (1u << sectorLog) != sectorSize)
    throw EParseError(Format("XFS sector size %d is invalid", {sectorSize}));
  SectorSize = sectorSize;
  // The sector is read again at its real size, because the checksum covers the whole sector and
  // not just its first 512 bytes.
  const TParseBuffer sb = Container->ReadStructure("XFS superblock", Start, SectorSize);

  // Version and features.
  const uint16_t versionNum = sb.ReadBe16(XfsSb::VersionNum);
  // The low four bits are the version and the rest are flags. For example 0xB4A5 gives version 5,
  // with the version 2 log bit and the more-bits flag set.
  Version = versionNum & XfsVersionMask;
  if (Version != 4 && Version != 5) Unsupported(Format("XFS version %d is not supported", {Version}));
  if ((versionNum & XfsVersionShared) != 0)
    Unsupported(Format("XFS version flag 0x%x is not supported", {XfsVersionShared}));
  LogV2 = (versionNum & XfsVersionLogV2) != 0;
  bool crcBit = false;
  if ((versionNum & XfsVersionMoreBits) != 0) {
    // A flag set in either copy of the field counts. The word is consulted only under the
    // more-bits flag; without it crcBit stays false.
    const uint32_t features2 = sb.ReadBe32(XfsSb::Features2) | sb.ReadBe32(XfsSb::BadFeatures2);
    if ((features2 & ~XfsFeatures2Known) != 0)
      Unsupported(Format("XFS feature flag 0x%x is not supported", {features2 & ~XfsFeatures2Known}));
    crcBit = (features2 & XfsFeatures2Crc) != 0;
  }
  HasCrc = Version == 5;
  // Fails in both directions: version 5 without the checksum bit and version 4 with it.
  if (HasCrc != crcBit) throw EParseError("XFS checksum flag does not match the version");
  IncompatFeatures = 0;
  HasRmap = false;
  if (HasCrc) {
    // Checked before the feature words are interpreted, so a corrupted word is reported as a bad
    // checksum and not as an unknown feature. The stored value is read with ReadU32, as it is
    // little-endian unlike its neighbours.
    if (XfsStructureCrc(sb, XfsSb::Crc) != sb.ReadU32(XfsSb::Crc))
      throw EParseError("XFS superblock fails its checksum");
    const uint32_t roCompat = sb.ReadBe32(XfsSb::RoCompat);
    if ((roCompat & ~XfsRoCompatKnown) != 0)
      Unsupported(Format("XFS read-only feature 0x%x is not supported", {roCompat & ~XfsRoCompatKnown}));
    const uint32_t incompat = sb.ReadBe32(XfsSb::Incompat);
    // Must precede the test for unknown bits: 0x10 is left out of XfsIncompatKnown, so the later
    // test would report a volume in need of repair as unsupported.
    if ((incompat & XfsIncompatNeedsRepair) != 0)
      throw EDeclined(TReasonKind::rkUnclean, "XFS file system is marked as needing repair; " +
                                                  std::string(RepairAdvice));
    const uint32_t unknown = incompat & ~XfsIncompatKnown;
    if (unknown != 0) {
      // Isolates the lowest set bit through two's complement. With unknown 0x180 the negation is
      // 0xFFFFFE80 and the result 0x80, so the message names parent pointers.
      const uint32_t lowest = unknown & (~unknown + 1);
      const char* name = IncompatName(lowest);
      Unsupported(Format("XFS incompatible feature %s is not supported",
                         {name != nullptr ? std::string(name) : Format("bit 0x%x", {lowest})}));
    }
    const uint32_t logIncompat = sb.ReadBe32(XfsSb::LogIncompat);
    if ((logIncompat & ~XfsLogIncompatKnown) != 0)
      Unsupported(Format("XFS log feature 0x%x is not supported", {logIncompat & ~XfsLogIncompatKnown}));
    // Both stay at their cleared values for version 4, so such a volume uses its ordinary UUID and
    // has no reverse-mapping walk.
    IncompatFeatures = incompat;
    HasRmap = (roCompat & XfsRoCompatRmap) != 0;
  }

  // Block size.
  const uint32_t blockSize = sb.ReadBe32(XfsSb::BlockSize);
  const uint8_t blockLog = sb.ReadU8(XfsSb::BlockLog);
  // Accepts blocks of 512 to 65536 bytes, again testing the range before shifting.
  if (blockLog < 9 || blockLog > 16 || (uint32_t{1} << blockLog) != blockSize)
    throw EParseError(Format("XFS block size %d is invalid", {blockSize}));
  BlockSize = static_cast<int32_t>(blockSize);
  // Both sizes are powers of two, so from here on a block holds a whole number of sectors.
  if (BlockSize < SectorSize) throw EParseError("XFS sector size exceeds the block size");

  // Inodes.
  const uint16_t inodeSize = sb.ReadBe16(XfsSb::InodeSize);
  // The inodes themselves are not read; this is a consistency test of the geometry. With 4096-byte
  // blocks and 512-byte inodes the superblock must say 8 inodes per block.
  if (inodeSize < 256 || inodeSize > 2048 || !IsPowerOfTwo(inodeSize) ||
      inodeSize > BlockSize || sb.ReadBe16(XfsSb::InodesPerBlock) != BlockSize / inodeSize)
    throw EParseError(Format("XFS inode size %d is invalid", {inodeSize}));

  // Realtime device and a file system still being made.
  if (sb.ReadBe64(XfsSb::RtBlocks) != 0 || sb.ReadBe64(XfsSb::RtExtents) != 0)
    Unsupported("XFS realtime device is not supported");
  if (sb.ReadU8(XfsSb::InProgress) != 0)
    throw EDeclined(TReasonKind::rkUnclean,
                    "XFS file system is still being made; " + std::string(RepairAdvice));

  // Allocation groups against the volume.
  const uint32_t agBlocks = sb.ReadBe32(XfsSb::AgBlocks);
  const uint8_t agBlockLog = sb.ReadU8(XfsSb::AgBlockLog);
  // k becomes the base-2 logarithm of the group size, rounded up: 1000 blocks give 10, since 512
  // is too small and 1024 is enough. The stored logarithm must equal it.
  int32_t k = 0;
  while (k < 32 && (uint64_t{1} << k) < agBlocks) ++k;
  if (agBlocks < 64 || agBlocks > 2147483647u || agBlockLog != k)
    throw EParseError(Format("XFS allocation group size %d is invalid", {agBlocks}));
  AgBlocks = agBlocks;
  AgBlockLog = agBlockLog;
  // Only the last group may be short, and it must still have 64 blocks. With groups of 1000 blocks
  // and a count of 4, the total may run from 3064 to 4000.
  const uint32_t agCount = sb.ReadBe32(XfsSb::AgCount);
  const uint64_t dataBlocks = sb.ReadBe64(XfsSb::DataBlocks);
  // Below 2^31 groups of below 2^31 blocks: the products fit 64 bits.
  if (agCount < 1 || static_cast<uint64_t>(AgBlocks) * agCount < dataBlocks ||
      static_cast<uint64_t>(AgBlocks) * (agCount - 1) + 64 > dataBlocks)
    throw EParseError(
        Format("XFS %d blocks do not fit %d allocation groups", {dataBlocks, agCount}));
  // Divides the length because multiplying an unchecked block count by the block size could
  // overflow. Bytes past the last whole block do not count as room.
  if (static_cast<uint64_t>(Length / BlockSize) < dataBlocks)
    throw EParseError(Format("XFS %d blocks of %d bytes do not fit the %d-byte partition",
                             {dataBlocks, BlockSize, Length}));
  AgCount = agCount;
  DataBlocks = static_cast<int64_t>(dataBlocks);

  // The internal log.
  LocateLog(sb.ReadBe64(XfsSb::LogStart), sb.ReadBe32(XfsSb::LogBlocks));

  // Identity and the free count.
  Uuid = sb.ReadBytes(XfsSb::Uuid, 16);
  // Group headers and tree blocks are compared with MetaUuid, which differs from the volume's own
  // UUID only when the feature flag supplies a separate one.
  MetaUuid = (IncompatFeatures & XfsIncompatMetaUuid) != 0 ? sb.ReadBytes(XfsSb::MetaUuid, 16)
                                                            : Uuid;
  Label = sb.ReadAnsiText(XfsSb::FsName, XfsSb::FsNameSize);
  const uint64_t freeBlocks = sb.ReadBe64(XfsSb::FreeBlocks);
  if (freeBlocks > dataBlocks)
    throw EParseError(Format("XFS free block count %d exceeds the file system", {freeBlocks}));
  // FreeBlocks is a running remainder that ProcessGroup reduces; SuperblockFreeBlocks keeps the
  // original figure for the error message.
  FreeBlocks = SuperblockFreeBlocks = static_cast<int64_t>(freeBlocks);
  // The four header sectors of a group, rounded up to blocks: 512-byte sectors take one 4096-byte
  // block or two 1024-byte blocks, and 4096-byte sectors take four 4096-byte blocks.
  HeaderBlocks = CeilDiv(4 * static_cast<int64_t>(SectorSize), BlockSize);
}

// ---------------------------------------------------------------------------------------
// Allocation groups

void TXfs::BuildAllocation() {
  Allocation = std::make_unique<TBitVector>(DataBlocks);
  // Starting from used means that a block the trees fail to mention is kept.
  Allocation->SetRange(0, DataBlocks, true);
  for (int64_t g = 0; g < AgCount; ++g) ProcessGroup(g);
  // The remainder is nonzero whether the groups hold too few or too many. If the superblock says
  // 500 and 20 remain, the groups accounted for 480.
  if (FreeBlocks != 0)
    Damaged(Format("XFS superblock says %d free blocks, the allocation groups %d",
                   {SuperblockFreeBlocks, SuperblockFreeBlocks - FreeBlocks}));
}

void TXfs::Claim(int64_t block, const std::string& name) {
  if (block < 0 || block >= CurrentAgBlocks)
    throw EParseError(
        Format("%s: block %d lies outside allocation group %d", {name, block, CurrentAg}));
  // A second claim means two structures overlap or a tree points back into itself, so this test
  // also ends a cyclic walk.
  if (AgClaimed->Get(block))
    throw EParseError(Format("%s: block %d of allocation group %d is claimed by another structure",
                             {name, block, CurrentAg}));
  AgClaimed->SetBit(block);
}

// The by-block walk has to come before the free list, the reverse mapping and the final claim
// check, because those three read the bits it clears in Allocation. CurrentAg, CurrentAgBlocks and
// AgClaimed must be set before the first Claim.
void TXfs::ProcessGroup(int64_t g) {
  CurrentAg = g;
  // The last group gets what is left: with 3064 blocks in groups of 1000, group 3 has 64.
  CurrentAgBlocks = std::min(AgBlocks, DataBlocks - g * AgBlocks);
  AgClaimed = std::make_unique<TBitVector>(CurrentAgBlocks);
  for (int64_t b = 0; b < HeaderBlocks; ++b) Claim(b, "XFS AG headers");
  if (g == LogAg) {
    // Claimed as one range: the log may span most of the group.
    const std::string name = "XFS log";
    if (LogAgBlock + LogBlocks > CurrentAgBlocks)
      throw EParseError(Format("%s: block %d lies outside allocation group %d",
                               {name, CurrentAgBlocks, CurrentAg}));
    // Looks for an earlier claim inside the log's range only; a negative result means there is
    // none.
    const int64_t taken = AgClaimed->FindNext(LogAgBlock, true, LogAgBlock + LogBlocks);
    if (taken >= 0)
      throw EParseError(
          Format("%s: block %d of allocation group %d is claimed by another structure",
                 {name, taken, CurrentAg}));
    AgClaimed->SetRange(LogAgBlock, LogBlocks, true);
  }

  const TAgf agf = ReadAgf(g);
  // LastEnd carries the order check from leaf to leaf within a group, so it has to restart for
  // each group.
  LastEnd = 0;
  const std::string bnoName = Format("XFS AG %d by-block tree", {g});
  // The AGF stores a depth while tree blocks store a level with leaves at 0, so a depth of 1 means
  // the root is itself a leaf. ReadAgf has refused a depth of 0, which would wrap here.
  const int64_t bnoSum = WalkFreeTree(bnoName, agf.BnoRoot, agf.BnoLevel - 1, true,
                                      XfsBnoMagicV4, XfsBnoMagicV5);
  if (bnoSum != agf.FreeBlocks)
    Damaged(Format("XFS AGF %d says %d free blocks, its by-block tree %d",
                   {g, agf.FreeBlocks, bnoSum}));
  const std::string cntName = Format("XFS AG %d by-count tree", {g});
  // The by-count tree lists the same extents in another order, so this pass just sums them and
  // leaves Allocation and LastEnd alone.
  const int64_t cntSum = WalkFreeTree(cntName, agf.CntRoot, agf.CntLevel - 1, false,
                                      XfsCntMagicV4, XfsCntMagicV5);
  if (cntSum != agf.FreeBlocks)
    Damaged(Format("XFS AGF %d says %d free blocks, its by-count tree %d",
                   {g, agf.FreeBlocks, cntSum}));
  ReadAgfl(g, agf);
  if (HasRmap)
    WalkRmapTree(Format("XFS AG %d reverse-mapping tree", {g}), agf.RmapRoot, agf.RmapLevel - 1);

  // Every structure read must lie in space the by-block tree leaves in use.
  const int64_t base = g * AgBlocks;
  // By now the claims cover the group headers, the log if it lies here, and the blocks of the
  // trees walked.
  for (int64_t b = AgClaimed->FindNext(0, true); b >= 0; b = AgClaimed->FindNext(b + 1, true))
    if (!Allocation->Get(base + b))
      throw EParseError(
          Format("XFS AG %d block %d holds metadata but the free-space tree calls it free", {g, b}));
  // The superblock's figure also counts free-list blocks and free-space tree blocks, though
  // neither are listed as free extents. A group with 900 free, 6 on the list and 2 tree blocks
  // takes off 908.
  FreeBlocks -= agf.FreeBlocks + agf.FlCount + agf.BtreeBlocks;
  AgClaimed.reset();
}

TAgf TXfs::ReadAgf(int64_t g) {
  const std::string name = Format("XFS AGF %d", {g});
  // Byte offset of the group: group 2 with 1000 blocks of 4096 bytes begins 8192000 bytes into the
  // volume.
  const int64_t groupStart = Start + g * AgBlocks * BlockSize;
  const TParseBuffer b = Container->ReadStructure(name, groupStart + SectorSize, SectorSize);
  if (b.ReadBe32(XfsAgf::Magic) != XfsAgfMagic) throw EParseError(name + " has no magic");
  const uint32_t version = b.ReadBe32(XfsAgf::Version);
  if (version != 1) throw EParseError(Format("%s has version %d", {name, version}));
  if (HasCrc) {
    // Version 4 headers have neither checksum nor UUID, so for them the magic, version, sequence
    // and range tests carry the validation.
    if (XfsStructureCrc(b, XfsAgf::Crc) != b.ReadU32(XfsAgf::Crc)) Damaged(name + " fails its checksum");
    if (!b.HasBytes(XfsAgf::Uuid, MetaUuid)) Damaged(name + " carries another file system's UUID");
  }
  const uint32_t seq = b.ReadBe32(XfsAgf::SeqNo);
  if (seq != g) throw EParseError(Format("%s says it is group %d", {name, seq}));
  TAgf agf;
  agf.Length = b.ReadBe32(XfsAgf::Length);
  // CurrentAgBlocks is already shortened for the last group, so the comparison must be exact there
  // too.
  if (agf.Length != CurrentAgBlocks)
    throw EParseError(Format("%s says %d blocks, the superblock %d", {name, agf.Length, CurrentAgBlocks}));
  agf.BnoRoot = b.ReadBe32(XfsAgf::BnoRoot);
  agf.CntRoot = b.ReadBe32(XfsAgf::CntRoot);
  agf.RmapRoot = b.ReadBe32(XfsAgf::RmapRoot);
  agf.BnoLevel = b.ReadBe32(XfsAgf::BnoLevel);
  agf.CntLevel = b.ReadBe32(XfsAgf::CntLevel);
  agf.RmapLevel = b.ReadBe32(XfsAgf::RmapLevel);
  agf.FlFirst = b.ReadBe32(XfsAgf::FlFirst);
  agf.FlLast = b.ReadBe32(XfsAgf::FlLast);
  agf.FlCount = b.ReadBe32(XfsAgf::FlCount);
  agf.FreeBlocks = b.ReadBe32(XfsAgf::FreeBlocks);
  agf.BtreeBlocks = b.ReadBe32(XfsAgf::BtreeBlocks);
  const int64_t longest = b.ReadBe32(XfsAgf::Longest);
  // The upper limit bounds the recursion of the tree walks, and the lower one keeps the callers'
  // level - 1 from wrapping.
  const auto depthOk = [](uint32_t level) { return level >= 1 && level <= XfsMaxTreeLevels; };
  if (!depthOk(agf.BnoLevel) || !depthOk(agf.CntLevel))
    throw EParseError(name + " free-space tree depth is invalid");
  if (HasRmap && !depthOk(agf.RmapLevel))
    throw EParseError(name + " reverse-mapping tree depth is invalid");
  // With 512-byte sectors there are 119 slots behind the version 5 header, (512 - 36) / 4, and 128
  // without a header. Indices must stay below that number, while the count may equal it.
  const int64_t slots = HasCrc ? (SectorSize - XfsAgfl::SlotsV5) / 4 : SectorSize / 4;
  if (agf.FlFirst >= slots || agf.FlLast >= slots || agf.FlCount > slots)
    throw EParseError(name + " free list indices are invalid");
  if (agf.FreeBlocks > agf.Length || agf.BtreeBlocks > agf.Length || longest > agf.FreeBlocks)
    throw EParseError(name + " counts exceed the group");
  return agf;
}

void TXfs::ReadAgfl(int64_t g, const TAgf& agf) {
  const std::string name = Format("XFS AGFL %d", {g});
  const int64_t groupStart = Start + g * AgBlocks * BlockSize;
  const TParseBuffer b = Container->ReadStructure(name, groupStart + 3 * SectorSize, SectorSize);
  int64_t first = 0;
  if (HasCrc) {
    if (b.ReadBe32(XfsAgfl::Magic) != XfsAgflMagic) throw EParseError(name + " has no magic");
    if (XfsStructureCrc(b, XfsAgfl::Crc) != b.ReadU32(XfsAgfl::Crc))
      Damaged(name + " fails its checksum");
    const uint32_t seq = b.ReadBe32(XfsAgfl::SeqNo);
    if (seq != g) throw EParseError(Format("%s says it is group %d", {name, seq}));
    if (!b.HasBytes(XfsAgfl::Uuid, MetaUuid)) Damaged(name + " carries another file system's UUID");
    first = XfsAgfl::SlotsV5;
  }
  // Yields the same slot count against which ReadAgf checked the indices.
  const int64_t slots = (SectorSize - first) / 4;
  const int64_t base = g * AgBlocks;
  for (int64_t i = 0; i < agf.FlCount; ++i) {
    // The list is a ring. With 119 slots, a first index of 117 and a count of 4, the slots read
    // are 117, 118, 0 and 1.
    const int64_t slot = (agf.FlFirst + i) % slots;
    const uint32_t block = b.ReadBe32(first + 4 * slot);
    if (block == XfsNullBlock || block < HeaderBlocks || block >= CurrentAgBlocks)
      throw EParseError(Format("%s entry %d names block %d", {name, slot, block}));
    // Free-list blocks are set aside for the group's trees and are absent from the by-block tree,
    // so their bits must still be set.
    if (!Allocation->Get(base + block))
      throw EParseError(Format("%s entry %d names block %d, which the free-space tree calls free",
                               {name, slot, block}));
  }
}

// ---------------------------------------------------------------------------------------
// B+trees

TParseBuffer TXfs::ReadTreeBlock(const std::string& name, int64_t block, uint32_t level,
                                 uint32_t magicV4, uint32_t magicV5, int64_t& recordCount) {
  // Claiming before reading rejects a pointer outside the group, or one already followed, before
  // it becomes a disk offset.
  Claim(block, name);
  const int64_t linear = CurrentAg * AgBlocks + block;
  const int64_t offset = Start + linear * BlockSize;
  TBytes bytes(static_cast<size_t>(BlockSize));
  Container->ReadAt(offset, bytes.data(), BlockSize);
  TParseBuffer b(name, std::move(bytes), offset);
  const uint32_t magic = b.ReadBe32(XfsBt::Magic);
  if (magic != (HasCrc ? magicV5 : magicV4))
    throw EParseError(Format("%s: block %d has magic 0x%x", {name, block, magic}));
  if (HasCrc) {
    if (XfsStructureCrc(b, XfsBt::Crc) != b.ReadU32(XfsBt::Crc))
      Damaged(Format("%s: block %d fails its checksum", {name, block}));
    // The header records its own address in 512-byte units: linear block 2005 with 4096-byte
    // blocks must say 2005 * 8 = 16040. A block written to the wrong place is caught here even if
    // its checksum is right.
    if (b.ReadBe64(XfsBt::BlockNo) != static_cast<uint64_t>(linear) * (BlockSize / XfsBasicBlock))
      throw EParseError(Format("%s: block %d says it lies elsewhere", {name, block}));
    if (!b.HasBytes(XfsBt::Uuid, MetaUuid))
      Damaged(Format("%s block %d carries another file system's UUID", {name, block}));
    const uint32_t owner = b.ReadBe32(XfsBt::Owner);
    if (owner != CurrentAg)
      throw EParseError(Format("%s: block %d belongs to group %d", {name, block, owner}));
  }
  const uint16_t found = b.ReadBe16(XfsBt::Level);
  // The caller expects one level less at each step down, so the recursion must reach a leaf.
  if (found != level)
    throw EParseError(Format("%s: block %d is at level %d, not %d", {name, block, found, level}));
  // Passed on unchecked, since the capacity depends on the entry size; each walk compares it with
  // its own limit before using it.
  recordCount = b.ReadBe16(XfsBt::NumRecs);
  return b;
}

int64_t TXfs::WalkFreeTree(const std::string& name, int64_t block, uint32_t level, bool byBlock,
                           uint32_t magicV4, uint32_t magicV5) {
  int64_t records = 0;
  const TParseBuffer b = ReadTreeBlock(name, block, level, magicV4, magicV5, records);
  const int64_t header = HasCrc ? XfsBt::HeaderV5 : XfsBt::HeaderV4;
  int64_t sum = 0;
  if (level > 0) {
    // Pointers start after room for the maximum number of keys, not after the keys present. A
    // 4096-byte version 5 block holds (4096 - 56) / 12 = 336 entries, so its pointers begin at 56
    // + 336 * 8 = 2744.
    const int64_t most = (BlockSize - header) / XfsAllocNodeEntry;
    if (records > most)
      throw EParseError(Format("%s: node %d holds %d entries", {name, block, records}));
    const int64_t pointers = header + most * XfsAllocRecSize;
    // Children are visited from left to right, which is what lets LastEnd check the order across
    // leaves.
    for (int64_t i = 0; i < records; ++i)
      sum += WalkFreeTree(name, b.ReadBe32(pointers + 4 * i), level - 1, byBlock, magicV4, magicV5);
    return sum;
  }
  const int64_t most = (BlockSize - header) / XfsAllocRecSize;
  if (records > most) throw EParseError(Format("%s: leaf %d holds %d records", {name, block, records}));
  const int64_t base = CurrentAg * AgBlocks;
  for (int64_t i = 0; i < records; ++i) {
    const int64_t at = header + XfsAllocRecSize * i;
    // Both 32-bit values are widened, so start + count cannot wrap and slip past the bounds test.
    const int64_t start = b.ReadBe32(at);
    const int64_t count = b.ReadBe32(at + 4);
    if (count == 0 || start < HeaderBlocks || start + count > CurrentAgBlocks)
      throw EParseError(Format("%s: extent %d+%d lies outside the group", {name, start, count}));
    if (byBlock) {
      // Extents may touch but not overlap: after 10+5 a start of 15 is accepted and 14 refused. No
      // block is therefore counted twice in the sum.
      if (start < LastEnd)
        throw EParseError(Format("%s: extent %d+%d is out of order", {name, start, count}));
      Allocation->SetRange(base + start, count, false);
      LastEnd = start + count;
    }
    sum += count;
  }
  return sum;
}

void TXfs::WalkRmapTree(const std::string& name, int64_t block, uint32_t level) {
  int64_t records = 0;
  // One magic serves for both versions, because HasRmap is set only for version 5; the longer
  // header below relies on the same fact.
  const TParseBuffer b = ReadTreeBlock(name, block, level, XfsRmapMagic, XfsRmapMagic, records);
  const int64_t header = XfsBt::HeaderV5;
  if (level > 0) {
    // The layout follows the free-space nodes, but with a low and a high key per entry: a
    // 4096-byte block holds 91 entries, with pointers from 56 + 91 * 40 = 3696.
    const int64_t most = (BlockSize - header) / XfsRmapNodeEntry;
    if (records > most)
      throw EParseError(Format("%s: node %d holds %d entries", {name, block, records}));
    const int64_t pointers = header + most * XfsRmapKeySize;
    for (int64_t i = 0; i < records; ++i)
      WalkRmapTree(name, b.ReadBe32(pointers + 4 * i), level - 1);
    return;
  }
  const int64_t most = (BlockSize - header) / XfsRmapRecSize;
  if (records > most) throw EParseError(Format("%s: leaf %d holds %d records", {name, block, records}));
  const int64_t base = CurrentAg * AgBlocks;
  for (int64_t i = 0; i < records; ++i) {
    const int64_t at = header + XfsRmapRecSize * i;
    const int64_t start = b.ReadBe32(at);
    const int64_t count = b.ReadBe32(at + 4);
    // Unlike a free extent, a record may start below HeaderBlocks, since the group headers have an
    // owner too.
    if (count == 0 || start + count > CurrentAgBlocks)
      throw EParseError(Format("%s: record %d+%d lies outside the group", {name, start, count}));
    // The count equals the length only if the whole range is still marked used, so a single free
    // block inside it is enough to refuse.
    if (Allocation->CountSet(base + start, count) != count)
      Damaged(Format("%s: blocks %d+%d have an owner but the free-space tree calls them free",
                     {name, start, count}));
  }
}

}  // namespace pelmor
