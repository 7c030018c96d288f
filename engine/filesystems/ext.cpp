#include "engine/filesystems/ext.h"

#include <algorithm>

#include "engine/containers/container.h"
#include "engine/core/crc.h"
#include "engine/core/errors.h"

namespace pelmor {

const TExtReader TExtReader::Instance;

void RegisterExtReader() { RegisterVolumeReader(&TExtReader::Instance); }

namespace {

constexpr int64_t SuperblockOffset = 1024;
constexpr int32_t SuperblockSize = 1024;
constexpr uint16_t ExtMagic = 0xEF53;
constexpr uint32_t MmpMagic = 0x004D4D50;
constexpr uint32_t MmpSeqClean = 0xFF4D4D50;
// Largest read of neighbouring descriptor or bitmap blocks in one go.
constexpr int64_t MetadataReadBytes = 1 << 20;

const char* const E2fsckAdvice = "run e2fsck in the guest and unmount it cleanly";

std::string Unclean(const char* what) { return std::string(what) + "; " + E2fsckAdvice; }

bool IsPowerOf(int64_t value, int64_t base) {
  while (value > 1 && value % base == 0) value /= base;
  return value == 1;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Reader class

bool TExtReader::Probe(const TParseBuffer& bootArea) const {
  return bootArea.Size() >= 2048 && bootArea.ReadU16(SuperblockOffset + 56) == ExtMagic;
}

std::unique_ptr<TVolumeMap> TExtReader::Read(const TContainer& container, int64_t start,
                                             int64_t length) const {
  TExt ext(container, start, length);
  return ext.Read();
}

// ---------------------------------------------------------------------------------------
// TExt

TExt::TExt(const TContainer& container, int64_t start, int64_t length)
    : Container(&container), Start(start), Length(length) {}

std::unique_ptr<TVolumeMap> TExt::Read() {
  ReadSuperblock();
  CheckMmp();
  auto map = std::make_unique<TVolumeMap>();
  map->Kind = Kind;
  map->Start = Start + FirstDataBlock * BlockSize;
  map->Length = Length - FirstDataBlock * BlockSize;
  map->ClusterSize = static_cast<int32_t>(ClusterBytes());
  map->Label = VolumeName;
  BuildAllocation();
  map->ClusterCount = Allocation->Count();
  ScanRootDirectory(*map);
  map->Allocation = std::move(Allocation);
  return map;
}

void TExt::ReadSuperblock() {
  const TParseBuffer sb =
      Container->ReadStructure("ext superblock", Start + SuperblockOffset, SuperblockSize);
  // 1-2: magic and block size.
  if (sb.ReadU16(56) != ExtMagic) throw EParseError("ext superblock magic is missing");
  const uint32_t blockLog = sb.ReadU32(24);
  if (blockLog > 6) throw EParseError(Format("ext block size log %d is invalid", {blockLog}));
  BlockSize = 1024 << blockLog;

  // 3-4: feature words.
  if (sb.ReadU32(76) != 0) {
    FeatureCompat = sb.ReadU32(92);
    FeatureIncompat = sb.ReadU32(96);
    FeatureRoCompat = sb.ReadU32(100);
    InodeSize = sb.ReadU16(88);
  } else {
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

  // 5: inode size.
  if (InodeSize < 128 || InodeSize > BlockSize || (InodeSize & (InodeSize - 1)) != 0)
    throw EParseError(Format("ext inode size %d is invalid", {InodeSize}));

  // 6-8: block count and first data block (unsigned until it is known to fit the volume).
  uint64_t blocks = sb.ReadU32(4);
  if ((FeatureIncompat & ExtIncompat64Bit) != 0)
    blocks |= static_cast<uint64_t>(sb.ReadU32(336)) << 32;
  const uint32_t firstData = sb.ReadU32(20);
  if (firstData > 1 || blocks <= firstData)
    throw EParseError(Format("ext first data block %d is invalid", {firstData}));
  if (static_cast<uint64_t>(Length / BlockSize) < blocks)
    throw EParseError(Format("ext %d blocks of %d bytes do not fit the %d-byte partition",
                             {blocks, BlockSize, Length}));
  BlocksCount = static_cast<int64_t>(blocks);
  FirstDataBlock = firstData;

  // 9: clusters.
  if ((FeatureRoCompat & ExtRoCompatBigalloc) != 0) {
    const uint32_t clusterLog = sb.ReadU32(28);
    // A cluster must also fit the map's 32-bit cluster size.
    if (clusterLog < blockLog || clusterLog - blockLog > 16 || clusterLog + 10 > 30)
      throw EParseError(Format("ext cluster size log %d is invalid", {clusterLog}));
    ClusterRatio = int64_t{1} << (clusterLog - blockLog);
    ClustersPerGroup = sb.ReadU32(36);
    BlocksPerGroup = sb.ReadU32(32);
    if (ClustersPerGroup * ClusterRatio != BlocksPerGroup)
      throw EParseError("ext blocks per group do not match clusters per group");
  } else {
    ClusterRatio = 1;
    ClustersPerGroup = BlocksPerGroup = sb.ReadU32(32);
  }
  // 10-11: groups.
  if (ClustersPerGroup == 0 || ClustersPerGroup > static_cast<int64_t>(BlockSize) * 8)
    throw EParseError(
        Format("ext %d clusters per group cannot fit one bitmap block", {ClustersPerGroup}));
  GroupCount = (BlocksCount - FirstDataBlock + BlocksPerGroup - 1) / BlocksPerGroup;

  // 12-13: descriptors.
  if ((FeatureIncompat & ExtIncompat64Bit) != 0) {
    const uint16_t descSize = sb.ReadU16(254);
    if (descSize < 64 || descSize > 1024 || (descSize & (descSize - 1)) != 0)
      throw EParseError(Format("ext descriptor size %d is invalid", {descSize}));
    DescSize = descSize;
  } else {
    DescSize = 32;
  }
  DescPerBlock = BlockSize / DescSize;
  DescBlocks = (GroupCount + DescPerBlock - 1) / DescPerBlock;
  ReservedGdtBlocks = sb.ReadU16(206);
  if ((FeatureIncompat & ExtIncompatMetaBg) != 0) {
    FirstMetaBg = sb.ReadU32(260);
    if (FirstMetaBg > DescBlocks)
      throw EParseError(
          Format("ext first meta block group %d lies past the descriptors", {FirstMetaBg}));
    DescBlocks = FirstMetaBg;
  } else {
    FirstMetaBg = 0;
  }

  // 14: inodes.
  InodesPerGroup = sb.ReadU32(40);
  if (InodesPerGroup == 0 || InodesPerGroup > static_cast<int64_t>(BlockSize) * 8)
    throw EParseError(
        Format("ext %d inodes per group cannot fit one bitmap block", {InodesPerGroup}));
  InodeTableBlocks = (InodesPerGroup * InodeSize + BlockSize - 1) / BlockSize;

  // 15: the rest of the identity.
  if ((FeatureCompat & ExtCompatSparseSuper2) != 0) {
    BackupGroups[0] = sb.ReadU32(588);
    BackupGroups[1] = sb.ReadU32(592);
  }
  Uuid = sb.ReadBytes(104, 16);
  VolumeName = sb.ReadAnsiText(120, 16);
  MetadataCsum = (FeatureRoCompat & ExtRoCompatMetadataCsum) != 0;
  GroupChecksums = MetadataCsum || (FeatureRoCompat & ExtRoCompatGdtCsum) != 0;

  // 16: superblock checksum and the seed of all others.
  if (MetadataCsum) {
    const uint8_t type = sb.ReadU8(373);
    if (type != 1)
      throw EParseError(TReasonKind::rkUnsupported,
                        Format("ext checksum type %d is unknown", {type}));
    sb.CheckField(0, 1020);
    if (Crc32cUpdate(0xFFFFFFFF, sb.Data(), 1020) != sb.ReadU32(1020))
      throw EParseError("ext superblock fails its checksum");
    if ((FeatureIncompat & ExtIncompatCsumSeed) != 0)
      ChecksumSeed = sb.ReadU32(624);
    else
      ChecksumSeed = Crc32cUpdate(0xFFFFFFFF, Uuid.data(), Uuid.size());
  }

  // 17: multi-mount protection.
  HasMmp = (FeatureIncompat & ExtIncompatMmp) != 0;
  if (HasMmp) {
    const uint64_t mmp = sb.ReadU64(360);
    if (mmp < static_cast<uint64_t>(FirstDataBlock) || mmp >= static_cast<uint64_t>(BlocksCount))
      throw EParseError(Format("ext MMP block %d lies outside the file system", {mmp}));
    MmpBlock = static_cast<int64_t>(mmp);
  }

  // 18: the unclean states, in this order.
  const uint16_t state = sb.ReadU16(58);
  if ((FeatureIncompat & ExtIncompatRecover) != 0)
    throw EDeclined(TReasonKind::rkUnclean, Unclean("ext journal needs recovery"));
  if ((state & 0x1) == 0)
    throw EDeclined(TReasonKind::rkUnclean, Unclean("ext file system was not cleanly unmounted"));
  if ((state & 0x2) != 0)
    throw EDeclined(TReasonKind::rkUnclean, Unclean("ext file system has recorded errors"));
  if ((state & 0x4) != 0)
    throw EDeclined(TReasonKind::rkUnclean, Unclean("ext orphan recovery is in progress"));
  if (sb.ReadU32(232) != 0)
    throw EDeclined(TReasonKind::rkUnclean, Unclean("ext orphan inodes are pending"));

  // 19: kind and the frame of file runs.
  if ((FeatureIncompat & ExtIncompatExt4) != 0 || (FeatureRoCompat & ExtRoCompatExt4) != 0)
    Kind = TFsKind::fkExt4;
  else if ((FeatureCompat & ExtCompatHasJournal) != 0)
    Kind = TFsKind::fkExt3;
  else
    Kind = TFsKind::fkExt2;
  Geometry = ClusterSpace(*Container, Start + FirstDataBlock * BlockSize, BlockSize,
                          BlocksCount - FirstDataBlock);
}

void TExt::CheckMmp() {
  if (!HasMmp) return;
  const TParseBuffer mmp = Container->ReadStructure("ext MMP block", BlockOffset(MmpBlock),
                                                    BlockSize);
  if (mmp.ReadU32(0) != MmpMagic) throw EParseError("ext MMP block has no magic");
  if (mmp.ReadU32(4) != MmpSeqClean)
    throw EDeclined(TReasonKind::rkInUse,
                    Unclean("ext multi-mount protection says the file system is in use or "
                            "was not cleanly unmounted"));
}

int64_t TExt::BlockOffset(int64_t block) const {
  int64_t bytes = 0;
  int64_t offset = 0;
  if (block < 0 || __builtin_mul_overflow(block, static_cast<int64_t>(BlockSize), &bytes) ||
      __builtin_add_overflow(Start, bytes, &offset))
    throw EParseError(Format("ext block %d lies outside the file system", {block}));
  return offset;
}

TBytes TExt::ReadBlock(int64_t block, const std::string& name) const {
  if (block < FirstDataBlock || block >= BlocksCount)
    throw EParseError(Format("%s: block %d lies outside the file system", {name, block}));
  TBytes bytes(static_cast<size_t>(BlockSize));
  Container->ReadAt(BlockOffset(block), bytes.data(), BlockSize);
  return bytes;
}

// ---------------------------------------------------------------------------------------
// Group geometry

int64_t TExt::GroupFirstBlock(int64_t g) const { return g * BlocksPerGroup + FirstDataBlock; }

int64_t TExt::GroupClusters(int64_t g) const {
  return std::min(BlocksPerGroup, BlocksCount - GroupFirstBlock(g)) / ClusterRatio;
}

bool TExt::GroupHasSuperblock(int64_t g) const {
  if (g == 0) return true;
  if ((FeatureCompat & ExtCompatSparseSuper2) != 0)
    return g == BackupGroups[0] || g == BackupGroups[1];
  if ((FeatureRoCompat & ExtRoCompatSparseSuper) != 0 && g != 1)
    return IsPowerOf(g, 3) || IsPowerOf(g, 5) || IsPowerOf(g, 7);
  return true;
}

bool TExt::MetaBgRange(int64_t g) const {
  return (FeatureIncompat & ExtIncompatMetaBg) != 0 && g >= DescPerBlock * FirstMetaBg;
}

int64_t TExt::GroupDescriptorBlocks(int64_t g) const {
  if (MetaBgRange(g)) {
    const int64_t m = g % DescPerBlock;
    return m == 0 || m == 1 || m == DescPerBlock - 1 ? 1 : 0;
  }
  return GroupHasSuperblock(g) ? DescBlocks : 0;
}

int64_t TExt::GroupSuperblockBlock(int64_t g) const {
  // The primary superblock is always at byte 1024: with 1 KiB blocks and data from block
  // 0 (bigalloc) that is block 1, not the group's first block.
  if (g == 0 && BlockSize == SuperblockOffset && FirstDataBlock == 0) return 1;
  return GroupFirstBlock(g);
}

int64_t TExt::GroupBaseBlocks(int64_t g) const {
  int64_t blocks = GroupDescriptorBlocks(g);
  if (GroupHasSuperblock(g))
    blocks += (MetaBgRange(g) ? 1 : ReservedGdtBlocks + 1) +
              (GroupSuperblockBlock(g) - GroupFirstBlock(g));
  return blocks;
}

int64_t TExt::DescriptorBlock(int64_t g) const {
  const int64_t n = g / DescPerBlock;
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
      count = std::clamp<int64_t>(plainBlocks - n, 1, MetadataReadBytes / BlockSize);
      count = std::min(count, BlocksCount - b);
    }
    auto bytes = std::make_shared<TBytes>(static_cast<size_t>(count * BlockSize));
    Container->ReadAt(BlockOffset(b), bytes->data(), static_cast<int32_t>(count * BlockSize));
    DescCache = std::move(bytes);
    DescCacheBlock = b;
    DescCacheCount = count;
  }
  const TParseBuffer cache("ext group descriptors", DescCache, BlockOffset(DescCacheBlock));
  const int64_t at = (b - DescCacheBlock) * BlockSize + (g % DescPerBlock) * DescSize;
  const TParseBuffer d = cache.Slice(Format("ext group %d descriptor", {g}), at, DescSize);

  TExtGroup group;
  group.BlockBitmap = d.ReadU32(0);
  group.InodeBitmap = d.ReadU32(4);
  group.InodeTable = d.ReadU32(8);
  group.FreeClusters = d.ReadU16(12);
  group.Flags = d.ReadU16(18);
  group.BlockBitmapCsum = d.ReadU16(24);
  if (DescSize >= 64) {
    group.BlockBitmap |= static_cast<int64_t>(d.ReadU32(32)) << 32;
    group.InodeBitmap |= static_cast<int64_t>(d.ReadU32(36)) << 32;
    group.InodeTable |= static_cast<int64_t>(d.ReadU32(40)) << 32;
    group.FreeClusters |= static_cast<int64_t>(d.ReadU16(44)) << 16;
    group.BlockBitmapCsum |= static_cast<uint32_t>(d.ReadU16(56)) << 16;
    group.Wide = true;
  }

  if (GroupChecksums) {
    uint8_t number[4];
    PutLe(number, static_cast<uint32_t>(g), 4);
    const uint8_t zeros[2] = {0, 0};
    const uint8_t* raw = d.Data();
    uint16_t sum = 0;
    if (MetadataCsum) {
      uint32_t c = Crc32cUpdate(ChecksumSeed, number, 4);
      c = Crc32cUpdate(c, raw, 30);
      c = Crc32cUpdate(c, zeros, 2);
      if (DescSize > 32) c = Crc32cUpdate(c, raw + 32, static_cast<size_t>(DescSize - 32));
      sum = static_cast<uint16_t>(c & 0xFFFF);
    } else {
      uint16_t c = Crc16Update(0xFFFF, Uuid.data(), Uuid.size());
      c = Crc16Update(c, number, 4);
      c = Crc16Update(c, raw, 30);
      if (DescSize > 32) c = Crc16Update(c, raw + 32, static_cast<size_t>(DescSize - 32));
      sum = c;
    }
    if (sum != d.ReadU16(30))
      throw EDeclined(TReasonKind::rkDamaged,
                      Format("ext group %d descriptor fails its checksum; %s", {g, E2fsckAdvice}));
  }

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

void TExt::MarkBlocks(int64_t block, int64_t count) {
  if (count <= 0) return;
  // Blocks before the first data block have no bit.
  if (block < FirstDataBlock) {
    count -= FirstDataBlock - block;
    block = FirstDataBlock;
    if (count <= 0) return;
  }
  const int64_t first = (block - FirstDataBlock) / ClusterRatio;
  int64_t last = (block + count - 1 - FirstDataBlock) / ClusterRatio;
  last = std::min(last, Allocation->Count() - 1);
  if (first <= last) Allocation->SetRange(first, last - first + 1, true);
}

int64_t TExt::PeekBitmapBlock(int64_t g) const {
  const int64_t b = DescriptorBlock(g);
  if (DescCacheBlock < 0 || b < DescCacheBlock || b >= DescCacheBlock + DescCacheCount)
    return -1;
  const int64_t at = (b - DescCacheBlock) * BlockSize + (g % DescPerBlock) * DescSize;
  const TBytes& cache = *DescCache;
  const uint16_t flags =
      static_cast<uint16_t>(cache.at(static_cast<size_t>(at + 18)) |
                            (cache.at(static_cast<size_t>(at + 19)) << 8));
  if ((flags & ExtGroupBlockUninit) != 0) return -1;
  int64_t block = ReadLe32At(cache, at);
  if (DescSize >= 64) block |= static_cast<int64_t>(ReadLe32At(cache, at + 32)) << 32;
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
    const auto inside = [&](int64_t block) {
      return !flex || (block >= groupStart && block < groupEnd);
    };
    MarkBlocks(groupStart, GroupBaseBlocks(g));
    if (inside(group.BlockBitmap)) MarkBlocks(group.BlockBitmap, 1);
    if (inside(group.InodeBitmap)) MarkBlocks(group.InodeBitmap, 1);
    if (inside(group.InodeTable))
      MarkBlocks(group.InodeTable, std::min(InodeTableBlocks, groupEnd - group.InodeTable));
  } else {
    TBytes bitmap = ReadBitmapBlock(g, group);
    if (MetadataCsum) {
      uint32_t sum = Crc32cUpdate(ChecksumSeed, bitmap.data(),
                                  static_cast<size_t>(ClustersPerGroup / 8));
      if (!group.Wide) sum &= 0xFFFF;
      if (sum != group.BlockBitmapCsum)
        throw EDeclined(
            TReasonKind::rkDamaged,
            Format("ext group %d block bitmap fails its checksum; %s", {g, E2fsckAdvice}));
    }
    const TBitVector bits = TBitVector::CreateFromBytes(std::move(bitmap), n);
    Allocation->CopySetBits(firstBit, bits, 0, n);
  }

  const int64_t free = n - Allocation->CountSet(firstBit, n);
  const bool shortLast = BlocksCount - GroupFirstBlock(g) < BlocksPerGroup;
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
  for (int64_t g = 0; g < GroupCount; ++g) {
    Groups.push_back(ReadGroup(g));
    LoadGroupBitmap(g, Groups.back());
  }
  for (int64_t g = 0; g < GroupCount; ++g) {
    const TExtGroup& group = Groups[static_cast<size_t>(g)];
    MarkBlocks(GroupFirstBlock(g), GroupBaseBlocks(g));
    MarkBlocks(group.BlockBitmap, 1);
    MarkBlocks(group.InodeBitmap, 1);
    MarkBlocks(group.InodeTable, InodeTableBlocks);
  }
  if (HasMmp) MarkBlocks(MmpBlock, 1);
}

}  // namespace pelmor
