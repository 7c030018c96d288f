/*
 * Turns an ext2, ext3 or ext4 volume into a TVolumeMap whose bitmap tells which clusters hold
 * data. TExt::Read first parses the superblock, because all later block arithmetic uses the
 * geometry fields set there, and then checks multi-mount protection. It next walks the groups in
 * increasing order, checking descriptors and copying block bitmaps into the shared Allocation, and
 * a second pass marks the metadata. Two read windows, one for descriptors and one for bitmaps, let
 * neighbouring groups share a disk read. Malformed or unsupported layouts raise EParseError, while
 * unclean, in-use or inconsistent volumes raise EDeclined.
 */
#include "engine/filesystems/ext.h"

#include <algorithm>

#include "engine/containers/container.h"
#include "engine/core/arith.h"
#include "engine/core/crc.h"
#include "engine/core/errors.h"
#include "engine/core/progress.h"

namespace pelmor {

const TExtReader TExtReader::Instance;

void RegisterExtReader() { RegisterVolumeReader(&TExtReader::Instance); }

namespace {

constexpr uint32_t MmpMagic = 0x004D4D50;
// The sequence value of a cleanly unmounted file system; CheckMmp declines the volume on any
// other.
constexpr uint32_t MmpSeqClean = 0xFF4D4D50;
// Largest read of neighbouring descriptor or bitmap blocks in one go.
constexpr int64_t MetadataReadBytes = 1 << 20;

const char* const E2fsckAdvice = "run e2fsck in the guest and unmount it cleanly";

std::string Unclean(const char* what) { return std::string(what) + "; " + E2fsckAdvice; }

// Divides base out for as long as it goes in evenly, so only a pure power ends at 1. With base 3,
// 27 ends at 1 and 45 stops at 5. The value 1 counts as a power, 0 does not.
bool IsPowerOf(int64_t value, int64_t base) {
  while (value > 1 && value % base == 0) value /= base;
  return value == 1;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Reader class

bool TExtReader::Probe(const TParseBuffer& bootArea) const {
  // The size test comes first so that the magic is read only from a boot area that reaches past
  // the superblock, which starts at byte 1024.
  return bootArea.Size() >= 2048 && bootArea.ReadU16(ExtSuperblockOffset + ExtSuperblockLayout::Magic) == ExtMagic;
}

std::unique_ptr<TVolumeMap> TExtReader::Read(const TContainer& container, int64_t start,
                                             int64_t length) const {
  // The working state of a read lives in this local object and ends with it, also when an
  // exception leaves Read.
  TExt ext(container, start, length);
  return ext.Read();
}

// ---------------------------------------------------------------------------------------
// TExt

TExt::TExt(const TContainer& container, int64_t start, int64_t length)
    : Container(&container), Start(start), Length(length) {}

std::unique_ptr<TVolumeMap> TExt::Read() {
  ReadSuperblock();
  // Done before the bitmaps are read, so a volume mounted elsewhere is declined before the long
  // group walk.
  CheckMmp();
  auto map = std::make_unique<TVolumeMap>();
  map->Kind = Kind;
  // Bit 0 of the allocation stands for the first data block, so the map has to start there too.
  // With 1 KiB blocks and first data block 1, the map begins 1024 bytes after Start and is 1024
  // bytes shorter.
  map->Start = Start + FirstDataBlock * BlockSize;
  map->Length = Length - FirstDataBlock * BlockSize;
  map->ClusterSize = static_cast<int32_t>(ClusterBytes());
  map->Label = VolumeName;
  BuildAllocation();
  map->ClusterCount = Allocation->Count();
  ScanRootDirectory(*map);
  // Looking for other owners of the discardable clusters means walking the other files, so it is
  // skipped when there is nothing to discard.
  if (map->DiscardableClusters() > 0) {
    std::vector<std::string> owners;
    const std::string problem = WalkOtherFiles([&] { owners = FindClusterOwners(map->Discardables); });
    KeepClaimedDiscardables(*map, owners, problem);
  }
  // From here on this object has no bitmap. MarkBlocks and LoadGroupBitmap dereference Allocation
  // and must not run after the move.
  map->Allocation = std::move(Allocation);
  return map;
}

void TExt::ReadSuperblock() {
  namespace L = ExtSuperblockLayout;
  const TParseBuffer sb =
      Container->ReadStructure("ext superblock", Start + ExtSuperblockOffset, ExtSuperblockSize);
  if (sb.ReadU16(L::Magic) != ExtMagic) throw EParseError("ext superblock magic is missing");
  // The log is bounded before it is used as a shift: 0 gives 1024-byte blocks, 2 gives 4096 and
  // the limit of 6 gives 65536.
  const uint32_t blockLog = sb.ReadU32(L::LogBlockSize);
  if (blockLog > 6) throw EParseError(Format("ext block size log %d is invalid", {blockLog}));
  BlockSize = 1024 << blockLog;

  // The order matters. The feature words steer the steps after them, the group count needs the
  // block count, the descriptor geometry needs the group count, and the checksum seed needs the
  // UUID from ReadIdentity. The clean state is judged after the checksum, so a corrupt superblock
  // is not reported as an unclean one.
  ReadFeatures(sb);
  ReadBlockGeometry(sb);
  ReadGroupGeometry(sb, blockLog);
  ReadDescriptorGeometry(sb);
  ReadInodeGeometry(sb);
  ReadIdentity(sb);
  ReadChecksumSeed(sb);
  ReadMmpBlock(sb);
  CheckCleanState(sb);
  DecideKind();
}

// The feature words (absent before revision 1) with the refused bits, and the inode size.
void TExt::ReadFeatures(const TParseBuffer& sb) {
  namespace L = ExtSuperblockLayout;
  if (sb.ReadU32(L::RevisionLevel) != 0) {
    FeatureCompat = sb.ReadU32(L::FeatureCompat);
    FeatureIncompat = sb.ReadU32(L::FeatureIncompat);
    FeatureRoCompat = sb.ReadU32(L::FeatureRoCompat);
    InodeSize = sb.ReadU16(L::InodeSize);
  } else {
    // With no feature bits set, the later steps take the plain layout: 32-bit block numbers,
    // 32-byte descriptors, no checksums and a superblock copy in each group.
    FeatureCompat = FeatureIncompat = FeatureRoCompat = 0;
    InodeSize = 128;
  }
  if ((FeatureIncompat & ExtIncompatRefused) != 0)
    throw EParseError(TReasonKind::rkUnsupported,
                      Format("ext incompatible feature 0x%x is not supported",
                             {FeatureIncompat & ExtIncompatRefused}));
  if ((FeatureRoCompat & ExtRoCompatRefused) != 0)
    throw EParseError(TReasonKind::rkUnsupported,
                      Format("ext read-only feature 0x%x is not supported",
                             {FeatureRoCompat & ExtRoCompatRefused}));
  if ((FeatureIncompat & ExtIncompatJournalDev) != 0)
    throw EParseError(TReasonKind::rkUnsupported, "ext journal device, not a file system");
  // A power of two no larger than the block means that an inode cannot straddle two blocks.
  if (InodeSize < 128 || InodeSize > BlockSize || !IsPowerOfTwo(static_cast<uint32_t>(InodeSize)))
    throw EParseError(Format("ext inode size %d is invalid", {InodeSize}));
}

// Block count and first data block (unsigned until they are known to fit the volume).
void TExt::ReadBlockGeometry(const TParseBuffer& sb) {
  namespace L = ExtSuperblockLayout;
  uint64_t blocks = sb.ReadU32(L::BlocksCountLo);
  // The high half has a meaning only with the 64-bit feature, so it is ignored otherwise.
  if ((FeatureIncompat & ExtIncompat64Bit) != 0)
    blocks |= static_cast<uint64_t>(sb.ReadU32(L::BlocksCountHi)) << 32;
  const uint32_t firstData = sb.ReadU32(L::FirstDataBlock);
  // At least one block must follow the first data block, which also makes the group count at least
  // 1.
  if (firstData > 1 || blocks <= firstData)
    throw EParseError(Format("ext first data block %d is invalid", {firstData}));
  // Dividing the length avoids the overflow that multiplying an unchecked 64-bit block count could
  // cause. Once this passes, the count also fits the signed field.
  if (static_cast<uint64_t>(Length / BlockSize) < blocks)
    throw EParseError(Format("ext %d blocks of %d bytes do not fit the %d-byte partition",
                             {blocks, BlockSize, Length}));
  BlocksCount = static_cast<int64_t>(blocks);
  FirstDataBlock = firstData;
}

// Clusters (bigalloc), blocks per group and the number of groups.
void TExt::ReadGroupGeometry(const TParseBuffer& sb, uint32_t blockLog) {
  namespace L = ExtSuperblockLayout;
  if ((FeatureRoCompat & ExtRoCompatBigalloc) != 0) {
    const uint32_t clusterLog = sb.ReadU32(L::LogClusterSize);
    // A cluster must also fit the map's 32-bit cluster size.
    if (clusterLog < blockLog || clusterLog - blockLog > 16 || clusterLog + 10 > 30)
      throw EParseError(Format("ext cluster size log %d is invalid", {clusterLog}));
    // With a block log of 2 and a cluster log of 6, blocks are 4 KiB, clusters 64 KiB and the
    // ratio is 16.
    ClusterRatio = int64_t{1} << (clusterLog - blockLog);
    ClustersPerGroup = sb.ReadU32(L::ClustersPerGroup);
    BlocksPerGroup = sb.ReadU32(L::BlocksPerGroup);
    // Bit positions are computed from clusters per group and block positions from blocks per
    // group, so the two would drift apart from group to group if they disagreed.
    if (ClustersPerGroup * ClusterRatio != BlocksPerGroup)
      throw EParseError("ext blocks per group do not match clusters per group");
  } else {
    ClusterRatio = 1;
    ClustersPerGroup = BlocksPerGroup = sb.ReadU32(L::BlocksPerGroup);
  }
  // A group has one bitmap block with a bit per cluster, so 4096-byte blocks allow at most 32768
  // clusters. Refusing zero also protects the division by BlocksPerGroup below.
  if (ClustersPerGroup == 0 || ClustersPerGroup > static_cast<int64_t>(BlockSize) * 8)
    throw EParseError(
        Format("ext %d clusters per group cannot fit one bitmap block", {ClustersPerGroup}));
  // Rounds up, so a short last group counts. 20480 blocks with first data block 1 and 8192 blocks
  // per group leave 20479 blocks, which make 3 groups.
  GroupCount = CeilDiv(BlocksCount - FirstDataBlock, BlocksPerGroup);
}

// Descriptor size and the blocks the descriptors take after each superblock copy.
void TExt::ReadDescriptorGeometry(const TParseBuffer& sb) {
  namespace L = ExtSuperblockLayout;
  if ((FeatureIncompat & ExtIncompat64Bit) != 0) {
    const uint16_t descSize = sb.ReadU16(L::DescSize);
    // The power of two keeps a descriptor within one block, and the limit of 1024, the smallest
    // block size, keeps DescPerBlock at 1 or more.
    if (descSize < 64 || descSize > 1024 || !IsPowerOfTwo(descSize))
      throw EParseError(Format("ext descriptor size %d is invalid", {descSize}));
    DescSize = descSize;
  } else {
    DescSize = 32;
  }
  DescPerBlock = BlockSize / DescSize;
  DescBlocks = CeilDiv(GroupCount, DescPerBlock);
  ReservedGdtBlocks = sb.ReadU16(L::ReservedGdtBlocks);
  if ((FeatureIncompat & ExtIncompatMetaBg) != 0) {
    FirstMetaBg = sb.ReadU32(L::FirstMetaBg);
    if (FirstMetaBg > DescBlocks)
      throw EParseError(
          Format("ext first meta block group %d lies past the descriptors", {FirstMetaBg}));
    // With meta block groups, only the first FirstMetaBg descriptor blocks follow the superblock
    // copies. The others lie inside the groups they describe, where DescriptorBlock finds them.
    DescBlocks = FirstMetaBg;
  } else {
    FirstMetaBg = 0;
  }
  // Every group with a superblock copy starts with the copy and the descriptor blocks: a
  // group too small to hold them is not a layout any tool makes, and marking them for each
  // of millions of tiny groups would take minutes.
  const int64_t base = GroupBaseBlocks(0);
  // GroupBaseBlocks can be used this early, before ReadIdentity has set BackupGroups, because
  // group 0 counts as having a superblock without looking at them.
  if (base > BlocksPerGroup)
    throw EParseError(Format("ext %d blocks per group cannot hold the superblock and the "
                             "descriptors (%d blocks)",
                             {BlocksPerGroup, base}));
}

void TExt::ReadInodeGeometry(const TParseBuffer& sb) {
  InodesPerGroup = sb.ReadU32(ExtSuperblockLayout::InodesPerGroup);
  if (InodesPerGroup == 0 || InodesPerGroup > static_cast<int64_t>(BlockSize) * 8)
    throw EParseError(
        Format("ext %d inodes per group cannot fit one bitmap block", {InodesPerGroup}));
  // For example, 8192 inodes of 256 bytes take 512 blocks of 4096 bytes.
  InodeTableBlocks = CeilDiv(InodesPerGroup * InodeSize, BlockSize);
}

// Backup groups (sparse_super2), UUID, label and which checksums are kept.
void TExt::ReadIdentity(const TParseBuffer& sb) {
  namespace L = ExtSuperblockLayout;
  if ((FeatureCompat & ExtCompatSparseSuper2) != 0) {
    BackupGroups[0] = sb.ReadU32(L::BackupGroups);
    BackupGroups[1] = sb.ReadU32(L::BackupGroups + 4);
  }
  Uuid = sb.ReadBytes(L::Uuid, 16);
  VolumeName = sb.ReadAnsiText(L::VolumeName, L::VolumeNameSize);
  MetadataCsum = (FeatureRoCompat & ExtRoCompatMetadataCsum) != 0;
  // Either feature puts a checksum in the descriptors. MetadataCsum alone then selects the
  // algorithm in ReadGroup, so CRC-32C is used when both bits are set.
  GroupChecksums = MetadataCsum || (FeatureRoCompat & ExtRoCompatGdtCsum) != 0;
}

// The superblock's own checksum and the seed of all others.
void TExt::ReadChecksumSeed(const TParseBuffer& sb) {
  namespace L = ExtSuperblockLayout;
  if (!MetadataCsum) return;
  const uint8_t type = sb.ReadU8(L::ChecksumType);
  if (type != 1)
    throw EParseError(TReasonKind::rkUnsupported, Format("ext checksum type %d is unknown", {type}));
  // The CRC below runs over the raw pointer instead of the Read accessors, so the range is checked
  // first.
  sb.CheckField(0, L::Checksum);
  if (Crc32cUpdate(0xFFFFFFFF, sb.Data(), L::Checksum) != sb.ReadU32(L::Checksum))
    throw EParseError("ext superblock fails its checksum");
  // A stored seed lets the UUID change without all metadata checksums being rewritten; without one
  // the seed is derived from the UUID.
  if ((FeatureIncompat & ExtIncompatCsumSeed) != 0)
    ChecksumSeed = sb.ReadU32(L::ChecksumSeed);
  else
    ChecksumSeed = Crc32cUpdate(0xFFFFFFFF, Uuid.data(), Uuid.size());
}

// Where the multi-mount protection block lies (CheckMmp reads it).
void TExt::ReadMmpBlock(const TParseBuffer& sb) {
  HasMmp = (FeatureIncompat & ExtIncompatMmp) != 0;
  if (!HasMmp) return;
  const uint64_t mmp = sb.ReadU64(ExtSuperblockLayout::MmpBlock);
  // Compared while still unsigned, since a value with the top bit set would turn negative in the
  // cast and pass an upper bound test.
  if (mmp < static_cast<uint64_t>(FirstDataBlock) || mmp >= static_cast<uint64_t>(BlocksCount))
    throw EParseError(Format("ext MMP block %d lies outside the file system", {mmp}));
  MmpBlock = static_cast<int64_t>(mmp);
}

// The unclean states, in this order.
void TExt::CheckCleanState(const TParseBuffer& sb) const {
  namespace L = ExtSuperblockLayout;
  const uint16_t state = sb.ReadU16(L::State);
  // Until the journal is replayed, the bitmaps on disk may lag behind the committed state, so free
  // clusters cannot be told from them.
  if ((FeatureIncompat & ExtIncompatRecover) != 0)
    throw EDeclined(TReasonKind::rkUnclean, Unclean("ext journal needs recovery"));
  if ((state & ExtStateValid) == 0)
    throw EDeclined(TReasonKind::rkUnclean, Unclean("ext file system was not cleanly unmounted"));
  if ((state & ExtStateErrors) != 0)
    throw EDeclined(TReasonKind::rkUnclean, Unclean("ext file system has recorded errors"));
  if ((state & ExtStateOrphans) != 0)
    throw EDeclined(TReasonKind::rkUnclean, Unclean("ext orphan recovery is in progress"));
  if (sb.ReadU32(L::LastOrphan) != 0)
    throw EDeclined(TReasonKind::rkUnclean, Unclean("ext orphan inodes are pending"));
}

// The kind, and the frame of file runs.
void TExt::DecideKind() {
  // The ext4 features are tested first because an ext4 volume commonly has a journal as well, and
  // the journal bit alone would make it ext3.
  if ((FeatureIncompat & ExtIncompatExt4) != 0 || (FeatureRoCompat & ExtRoCompatExt4) != 0)
    Kind = TFsKind::fkExt4;
  else if ((FeatureCompat & ExtCompatHasJournal) != 0)
    Kind = TFsKind::fkExt3;
  else
    Kind = TFsKind::fkExt2;
  // File runs are counted from the first data block, the same origin as the map, so that run
  // positions and allocation bits line up.
  Geometry = ClusterSpace(*Container, Start + FirstDataBlock * BlockSize, BlockSize,
                          BlocksCount - FirstDataBlock);
}

void TExt::CheckMmp() {
  if (!HasMmp) return;
  const TParseBuffer mmp = Container->ReadStructure("ext MMP block", BlockOffset(MmpBlock),
                                                    BlockSize);
  if (mmp.ReadU32(ExtMmpLayout::Magic) != MmpMagic) throw EParseError("ext MMP block has no magic");
  // A live sequence number and the mark of a running e2fsck both differ from the clean value, so
  // both end here.
  if (mmp.ReadU32(ExtMmpLayout::Sequence) != MmpSeqClean)
    throw EDeclined(TReasonKind::rkInUse,
                    Unclean("ext multi-mount protection says the file system is in use or "
                            "was not cleanly unmounted"));
}

int64_t TExt::BlockOffset(int64_t block) const {
  int64_t bytes = 0;
  int64_t offset = 0;
  // Catches only negative numbers and arithmetic overflow. A block past BlocksCount gets through,
  // so callers check that range themselves, as ReadBlock and ReadGroup do.
  if (block < 0 || __builtin_mul_overflow(block, static_cast<int64_t>(BlockSize), &bytes) ||
      __builtin_add_overflow(Start, bytes, &offset))
    throw EParseError(Format("ext block %d lies outside the file system", {block}));
  return offset;
}

TBytes TExt::ReadBlock(int64_t block, const std::string& name) const {
  // The lower bound is the first data block, so with 1 KiB blocks a reference to block 0 is
  // refused. The name only identifies the structure in the message.
  if (block < FirstDataBlock || block >= BlocksCount)
    throw EParseError(Format("%s: block %d lies outside the file system", {name, block}));
  TBytes bytes(static_cast<size_t>(BlockSize));
  Container->ReadAt(BlockOffset(block), bytes.data(), BlockSize);
  return bytes;
}

// ---------------------------------------------------------------------------------------
// Group geometry

int64_t TExt::GroupFirstBlock(int64_t g) const { return g * BlocksPerGroup + FirstDataBlock; }

// The last group may be short, and a trailing partial cluster is rounded away: 100 remaining
// blocks at 16 blocks per cluster give 6. LoadGroupBitmap allows for the lost one in its free
// count.
int64_t TExt::GroupClusters(int64_t g) const {
  return std::min(BlocksPerGroup, BlocksCount - GroupFirstBlock(g)) / ClusterRatio;
}

bool TExt::GroupHasSuperblock(int64_t g) const {
  if (g == 0) return true;
  if ((FeatureCompat & ExtCompatSparseSuper2) != 0)
    return g == BackupGroups[0] || g == BackupGroups[1];
  // The sparse layout keeps copies in groups 0, 1 and the powers of 3, 5 and 7, such as 3, 5, 7,
  // 9, 25 and 27. Group 1 skips this test and reaches the final return.
  if ((FeatureRoCompat & ExtRoCompatSparseSuper) != 0 && g != 1)
    return IsPowerOf(g, 3) || IsPowerOf(g, 5) || IsPowerOf(g, 7);
  return true;
}

bool TExt::MetaBgRange(int64_t g) const {
  // With 64 descriptors per block and FirstMetaBg 2, groups 0 to 127 use the plain layout and the
  // meta layout starts at group 128.
  return (FeatureIncompat & ExtIncompatMetaBg) != 0 && g >= DescPerBlock * FirstMetaBg;
}

int64_t TExt::GroupDescriptorBlocks(int64_t g) const {
  if (MetaBgRange(g)) {
    // A meta block group spans as many groups as one descriptor block describes, and its first,
    // second and last group hold a copy. With 64 per block, that is remainder 0, 1 and 63.
    const int64_t m = g % DescPerBlock;
    return m == 0 || m == 1 || m == DescPerBlock - 1 ? 1 : 0;
  }
  return GroupHasSuperblock(g) ? DescBlocks : 0;
}

int64_t TExt::GroupSuperblockBlock(int64_t g) const {
  // The primary superblock is always at byte 1024: with 1 KiB blocks and data from block
  // 0 (bigalloc) that is block 1, not the group's first block.
  if (g == 0 && BlockSize == ExtSuperblockOffset && FirstDataBlock == 0) return 1;
  return GroupFirstBlock(g);
}

int64_t TExt::GroupBaseBlocks(int64_t g) const {
  // Superblock copy, descriptors and reserved descriptor blocks are contiguous from the group's
  // start. With 2 descriptor blocks and 256 reserved ones, a plain group with a copy has 2 + 257 =
  // 259 base blocks. The last term adds the block before the primary superblock when that is not
  // the group's first.
  int64_t blocks = GroupDescriptorBlocks(g);
  if (GroupHasSuperblock(g))
    blocks += (MetaBgRange(g) ? 1 : ReservedGdtBlocks + 1) +
              (GroupSuperblockBlock(g) - GroupFirstBlock(g));
  return blocks;
}

int64_t TExt::DescriptorBlock(int64_t g) const {
  const int64_t n = g / DescPerBlock;
  // In the meta range, descriptor block n sits in the first group it describes, behind the
  // superblock copy if there is one. With 64 per block and FirstMetaBg 0, group 130 gives n = 2
  // and is looked up in group 128. In the plain layout the same group uses the third block after
  // the primary superblock.
  if ((FeatureIncompat & ExtIncompatMetaBg) != 0 && n >= FirstMetaBg) {
    const int64_t h = n * DescPerBlock;
    return GroupHasSuperblock(h) ? GroupSuperblockBlock(h) + 1 : GroupFirstBlock(h);
  }
  return GroupSuperblockBlock(0) + 1 + n;
}

// ---------------------------------------------------------------------------------------
// Descriptors and bitmaps

TExtGroup TExt::ReadGroup(int64_t g) {
  const int64_t b = DescriptorBlock(g);
  // Groups asked for in increasing order mostly hit the window; a negative DescCacheBlock means
  // that nothing has been read yet.
  if (DescCacheBlock < 0 || b < DescCacheBlock || b >= DescCacheBlock + DescCacheCount) {
    if (b < FirstDataBlock || b >= BlocksCount)
      throw EParseError(
          Format("%s: block %d lies outside the file system", {"ext group descriptors", b}));
    // Outside the meta block groups the descriptor blocks follow one another: read the
    // ones still to come together.
    int64_t count = 1;
    const int64_t n = g / DescPerBlock;
    const bool metaBg = (FeatureIncompat & ExtIncompatMetaBg) != 0;
    if (!metaBg || n < FirstMetaBg) {
      const int64_t plainBlocks = metaBg ? FirstMetaBg : DescBlocks;
      // Reads ahead at most 1 MiB, which is 256 blocks of 4096 bytes, and stops at the end of the
      // plain descriptors, since other data follows them.
      count = std::clamp<int64_t>(plainBlocks - n, 1, MetadataReadBytes / BlockSize);
      count = std::min(count, BlocksCount - b);
    }
    auto bytes = std::make_shared<TBytes>(static_cast<size_t>(count * BlockSize));
    Container->ReadAt(BlockOffset(b), bytes->data(), static_cast<int32_t>(count * BlockSize));
    // The window is replaced only after the read has succeeded, so a failed read leaves the old
    // bytes and their block range in agreement.
    DescCache = std::move(bytes);
    DescCacheBlock = b;
    DescCacheCount = count;
  }
  const TParseBuffer cache("ext group descriptors", DescCache, BlockOffset(DescCacheBlock));
  // For group 130 with 64 descriptors of 64 bytes per block, a window starting at block 1 and b =
  // 3, this is 2 * 4096 + 2 * 64 = 8320.
  const int64_t at = (b - DescCacheBlock) * BlockSize + (g % DescPerBlock) * DescSize;
  const TParseBuffer d = cache.Slice(Format("ext group %d descriptor", {g}), at, DescSize);

  namespace G = ExtGroupLayout;
  TExtGroup group;
  group.BlockBitmap = d.ReadU32(G::BlockBitmapLo);
  group.InodeBitmap = d.ReadU32(G::InodeBitmapLo);
  group.InodeTable = d.ReadU32(G::InodeTableLo);
  group.FreeClusters = d.ReadU16(G::FreeClustersLo);
  group.Flags = d.ReadU16(G::Flags);
  group.BlockBitmapCsum = d.ReadU16(G::BlockBitmapCsumLo);
  // The high halves lie beyond a 32-byte descriptor. Wide also tells LoadGroupBitmap whether all
  // 32 bits of the bitmap checksum are stored or just the low 16.
  if (DescSize >= 64) {
    group.BlockBitmap |= static_cast<int64_t>(d.ReadU32(G::BlockBitmapHi)) << 32;
    group.InodeBitmap |= static_cast<int64_t>(d.ReadU32(G::InodeBitmapHi)) << 32;
    group.InodeTable |= static_cast<int64_t>(d.ReadU32(G::InodeTableHi)) << 32;
    group.FreeClusters |= static_cast<int64_t>(d.ReadU16(G::FreeClustersHi)) << 16;
    group.BlockBitmapCsum |= static_cast<uint32_t>(d.ReadU16(G::BlockBitmapCsumHi)) << 16;
    group.Wide = true;
  }

  if (GroupChecksums) {
    uint8_t number[4];
    // The group number goes into the sum, so an intact descriptor found at another group's place
    // still fails.
    PutLe(number, static_cast<uint32_t>(g), 4);
    const uint8_t zeros[2] = {0, 0};
    const uint8_t* raw = d.Data();
    uint16_t sum = 0;
    if (MetadataCsum) {
      uint32_t c = Crc32cUpdate(ChecksumSeed, number, 4);
      c = Crc32cUpdate(c, raw, G::Checksum);
      // The checksum field cannot cover itself, so two zero bytes take its place in the CRC-32C
      // sum. The CRC-16 variant below leaves the field out entirely.
      c = Crc32cUpdate(c, zeros, 2);
      if (DescSize > G::WideFields)
        c = Crc32cUpdate(c, raw + G::WideFields, static_cast<size_t>(DescSize - G::WideFields));
      sum = static_cast<uint16_t>(c & 0xFFFF);
    } else {
      uint16_t c = Crc16Update(0xFFFF, Uuid.data(), Uuid.size());
      c = Crc16Update(c, number, 4);
      c = Crc16Update(c, raw, G::Checksum);
      if (DescSize > G::WideFields)
        c = Crc16Update(c, raw + G::WideFields, static_cast<size_t>(DescSize - G::WideFields));
      sum = c;
    }
    if (sum != d.ReadU16(G::Checksum))
      throw EDeclined(TReasonKind::rkDamaged,
                      Format("ext group %d descriptor fails its checksum; %s", {g, E2fsckAdvice}));
  }

  // Tested for uninitialised groups too, because BuildAllocation marks these blocks for them as
  // well. The inode table needs room for its full length, hence the subtraction in its upper
  // bound.
  if (group.BlockBitmap < FirstDataBlock || group.BlockBitmap >= BlocksCount ||
      group.InodeBitmap < FirstDataBlock || group.InodeBitmap >= BlocksCount ||
      group.InodeTable < FirstDataBlock || group.InodeTable > BlocksCount - InodeTableBlocks)
    throw EParseError(
        Format("ext group %d places its bitmaps or inode table outside the file system", {g}));
  const int64_t clusters = GroupClusters(g);
  if (group.FreeClusters > clusters)
    throw EParseError(
        Format("ext group %d claims %d free clusters of %d", {g, group.FreeClusters, clusters}));
  return group;
}

// The caller owns markedEnd, since each pass over the groups needs its own mark starting from 0.
// Skipping what is already marked keeps overlapping base ranges from being set again and again.
void TExt::MarkGroupBase(int64_t g, int64_t& markedEnd) {
  // Groups come in increasing order, so the ranges start in increasing order too: what
  // lies below markedEnd is marked already.
  const int64_t from = std::max(GroupFirstBlock(g), markedEnd);
  const int64_t to = GroupFirstBlock(g) + GroupBaseBlocks(g);
  if (from < to) MarkBlocks(from, to - from);
  markedEnd = std::max(markedEnd, to);
}

void TExt::MarkBlocks(int64_t block, int64_t count) {
  if (count <= 0) return;
  // Blocks before the first data block have no bit.
  if (block < FirstDataBlock) {
    // Blocks 0 to 2 with first data block 1 become 2 blocks from block 1.
    count -= FirstDataBlock - block;
    block = FirstDataBlock;
    if (count <= 0) return;
  }
  // A cluster touched in part is marked whole. At 16 blocks per cluster and first data block 0,
  // blocks 30 to 33 set bits 1 and 2.
  const int64_t first = (block - FirstDataBlock) / ClusterRatio;
  int64_t last = (block + count - 1 - FirstDataBlock) / ClusterRatio;
  // A range may run past the last whole cluster of the volume, which has no bit.
  last = std::min(last, Allocation->Count() - 1);
  if (first <= last) Allocation->SetRange(first, last - first + 1, true);
}

// Gives the bitmap block of a later group from cached descriptors alone, or -1 when that is not
// cached or the group has no initialised bitmap. The descriptor's checksum is not verified here,
// so the result may only steer read-ahead; ReadGroup still checks the descriptor when its turn
// comes.
int64_t TExt::PeekBitmapBlock(int64_t g) const {
  const int64_t b = DescriptorBlock(g);
  if (DescCacheBlock < 0 || b < DescCacheBlock || b >= DescCacheBlock + DescCacheCount)
    return -1;
  const int64_t at = (b - DescCacheBlock) * BlockSize + (g % DescPerBlock) * DescSize;
  const TBytes& cache = *DescCache;
  const size_t flagsAt = static_cast<size_t>(at + ExtGroupLayout::Flags);
  const uint16_t flags =
      static_cast<uint16_t>(cache.at(flagsAt) | (cache.at(flagsAt + 1) << 8));
  if ((flags & ExtGroupBlockUninit) != 0) return -1;
  int64_t block = ReadLe32At(cache, at + ExtGroupLayout::BlockBitmapLo);
  if (DescSize >= 64)
    block |= static_cast<int64_t>(ReadLe32At(cache, at + ExtGroupLayout::BlockBitmapHi)) << 32;
  return block;
}

TBytes TExt::ReadBitmapBlock(int64_t g, const TExtGroup& group) {
  const int64_t b = group.BlockBitmap;
  const std::string name = Format("ext group %d block bitmap", {g});
  if (b < FirstDataBlock || b >= BlocksCount)
    throw EParseError(Format("%s: block %d lies outside the file system", {name, b}));
  if (bitmapWindowBlock_ < 0 || b < bitmapWindowBlock_ ||
      b >= bitmapWindowBlock_ + bitmapWindowCount_) {
    int64_t count = 1;
    const int64_t most = std::max<int64_t>(1, MetadataReadBytes / BlockSize);
    // Extends the read while the next groups' bitmaps follow directly on disk, as flex_bg places
    // them. Bitmaps of 16 groups at blocks 1000 to 1015 take one read; a -1 from the peek ends the
    // run.
    while (count < most && g + count < GroupCount && b + count < BlocksCount &&
           PeekBitmapBlock(g + count) == b + count)
      ++count;
    bitmapWindow_.assign(static_cast<size_t>(count * BlockSize), 0);
    Container->ReadAt(BlockOffset(b), bitmapWindow_.data(),
                      static_cast<int32_t>(count * BlockSize));
    bitmapWindowBlock_ = b;
    bitmapWindowCount_ = count;
  }
  const auto from = bitmapWindow_.begin() + (b - bitmapWindowBlock_) * BlockSize;
  // Returns a copy, so LoadGroupBitmap can move it into a bit vector while the window goes on
  // serving later groups.
  return TBytes(from, from + BlockSize);
}

void TExt::LoadGroupBitmap(int64_t g, const TExtGroup& group) {
  const int64_t n = GroupClusters(g);
  const int64_t firstBit = g * ClustersPerGroup;
  if ((group.Flags & ExtGroupBlockUninit) != 0) {
    // Never initialised: the group holds only its own metadata.
    const int64_t groupStart = GroupFirstBlock(g);
    const int64_t groupEnd = groupStart + BlocksPerGroup;
    const bool flex = (FeatureIncompat & ExtIncompatFlexBg) != 0;
    // With flex_bg a group's bitmaps and inode table may lie in another group. Only blocks inside
    // this group may affect its free count here; the second pass of BuildAllocation marks the
    // rest.
    const auto inside = [&](int64_t block) {
      return !flex || (block >= groupStart && block < groupEnd);
    };
    MarkGroupBase(g, uninitBaseMarked_);
    if (inside(group.BlockBitmap)) MarkBlocks(group.BlockBitmap, 1);
    if (inside(group.InodeBitmap)) MarkBlocks(group.InodeBitmap, 1);
    if (inside(group.InodeTable))
      MarkBlocks(group.InodeTable, std::min(InodeTableBlocks, groupEnd - group.InodeTable));
  } else {
    TBytes bitmap = ReadBitmapBlock(g, group);
    if (MetadataCsum) {
      // The sum covers one bit per cluster of a full group, not the whole block: 8192 clusters
      // give 1024 bytes, even for a short last group.
      uint32_t sum = Crc32cUpdate(ChecksumSeed, bitmap.data(),
                                  static_cast<size_t>(ClustersPerGroup / 8));
      if (!group.Wide) sum &= 0xFFFF;
      if (sum != group.BlockBitmapCsum)
        throw EDeclined(
            TReasonKind::rkDamaged,
            Format("ext group %d block bitmap fails its checksum; %s", {g, E2fsckAdvice}));
    }
    // Only the n clusters that exist are taken over, so padding bits after the end of a short
    // group do not count as used.
    const TBitVector bits = TBitVector::CreateFromBytes(std::move(bitmap), n);
    Allocation->CopySetBits(firstBit, bits, 0, n);
  }

  // Counted after either branch has filled in the group's bits, so an uninitialised group is
  // checked against its descriptor as well.
  const int64_t free = n - Allocation->CountSet(firstBit, n);
  const bool shortLast = BlocksCount - GroupFirstBlock(g) < BlocksPerGroup;
  // GroupClusters drops a trailing partial cluster that the descriptor may still count as free.
  // For 100 blocks at ratio 16 with 4 of the 6 whole clusters used, free is 2 and the descriptor
  // may say 2 or 3.
  const int64_t tolerance =
      shortLast && (BlocksCount - GroupFirstBlock(g)) % ClusterRatio != 0 ? 1 : 0;
  if (free != group.FreeClusters && free + tolerance != group.FreeClusters)
    throw EDeclined(TReasonKind::rkDamaged,
                    Format("ext group %d descriptor says %d free clusters, its bitmap %d; %s",
                           {g, group.FreeClusters, free, E2fsckAdvice}));
}

void TExt::BuildAllocation() {
  Allocation = std::make_unique<TBitVector>((BlocksCount - FirstDataBlock) / ClusterRatio);
  // Groups grows as descriptors pass their checks: a damaged blocks-per-group value can
  // make GroupCount huge, and reserving for it up front would allocate without bound.
  Groups.clear();
  uninitBaseMarked_ = 0;
  for (int64_t g = 0; g < GroupCount; ++g) {
    CheckStop();
    // The descriptor must be read first: it supplies the flags, bitmap location and expected free
    // count, and fills the cache that ReadBitmapBlock peeks into.
    Groups.push_back(ReadGroup(g));
    LoadGroupBitmap(g, Groups.back());
  }
  // Metadata is marked once more for all groups, so it stays allocated whatever a bitmap says and
  // wherever flex_bg put it. This waits until the free counts have been compared, because extra
  // marks would disturb them.
  int64_t baseMarked = 0;
  for (int64_t g = 0; g < GroupCount; ++g) {
    if (g % 4096 == 0) CheckStop();
    const TExtGroup& group = Groups[static_cast<size_t>(g)];
    MarkGroupBase(g, baseMarked);
    MarkBlocks(group.BlockBitmap, 1);
    MarkBlocks(group.InodeBitmap, 1);
    MarkBlocks(group.InodeTable, InodeTableBlocks);
  }
  // The multi-mount block belongs to no group's descriptor, so it is marked separately.
  if (HasMmp) MarkBlocks(MmpBlock, 1);
}

}  // namespace pelmor
