// btrfs: the reader class, the superblock and its feature policy, chunks and the
// logical-to-physical mapping, tree blocks and the tree walker.
#include "engine/filesystems/btrfs.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "engine/containers/container.h"
#include "engine/core/arith.h"
#include "engine/core/crc.h"
#include "engine/core/errors.h"
#include "engine/core/hash.h"

namespace pelmor {

const TBtrfsReader TBtrfsReader::Instance;

// Registers the address of a static object, which stays valid for the rest of the program.
void RegisterBtrfsReader() { RegisterVolumeReader(&TBtrfsReader::Instance); }

namespace {

constexpr int64_t BtrfsUuidSize = 16;
constexpr int64_t BtrfsChecksumSize = 32;
constexpr uint64_t MaxLogical = 0x7FFFFFFFFFFFFFFFULL;  // 2^63 - 1: addresses stay below it
constexpr int32_t MinSectorSize = 4096;
constexpr int32_t MaxNodeSize = 65536;
constexpr int64_t MinSysChunkArray = 97;
constexpr int64_t MaxSysChunkArray = 2048;

// Expects a single bit. CheckFeatures isolates the lowest unknown one before calling, since a
// combination of bits would fall through to the hexadecimal text.
std::string IncompatName(uint64_t bit) {
  switch (bit) {
    case 0x1000: return "zoned";
    case 0x2000: return "extent tree v2";
    case 0x4000: return "RAID stripe tree";
    case 0x20000: return "remap tree";
    default: return Format("bit 0x%x", {bit});
  }
}

std::string ProfileName(uint64_t profile) {
  switch (profile) {
    case 0: return "single";
    case 0x8: return "RAID0";
    case 0x10: return "RAID1";
    case 0x20: return "DUP";
    case 0x40: return "RAID10";
    case 0x80: return "RAID5";
    case 0x100: return "RAID6";
    case 0x200: return "RAID1C3";
    case 0x400: return "RAID1C4";
    default: return Format("profile 0x%x", {profile});
  }
}

// The checksum covers the block from byte 32 on, because the first 32 bytes are the field that
// stores it. The output is zeroed first, so types 0 and 1, which fill 4 and 8 bytes, leave zeros
// behind them. The length must be at least 32, or the unsigned count would wrap; both callers test
// this.
void ComputeChecksum(int32_t type, const uint8_t* block, int32_t length, uint8_t out[32]) {
  std::memset(out, 0, BtrfsChecksumSize);
  const uint8_t* data = block + BtrfsChecksumSize;
  const size_t count = static_cast<size_t>(length - BtrfsChecksumSize);
  switch (type) {
    case 0: PutLe(out, Crc32c(0, data, count), 4); break;
    case 1: PutLe(out, Xxh64(data, count), 8); break;
    case 2: Sha256(data, count, out); break;
    case 3: Blake2b256(data, count, out); break;
    default: break;
  }
}

// Bytes the stored value occupies in the 32-byte field; the rest is not compared.
int64_t ChecksumWidth(int32_t type) { return type == 0 ? 4 : type == 1 ? 8 : 32; }

}  // namespace

// An unknown type or a block shorter than the checksum field counts as a mismatch, so a caller
// need not check either one first.
bool BtrfsVerifyChecksum(int32_t type, const uint8_t* block, int32_t length) {
  if (type < 0 || type > 3 || length < BtrfsChecksumSize) return false;
  uint8_t computed[BtrfsChecksumSize];
  ComputeChecksum(type, block, length, computed);
  return std::memcmp(computed, block, static_cast<size_t>(ChecksumWidth(type))) == 0;
}

// Writes the full 32-byte field, including the zeros after a short checksum. Call it after the
// last change to the block, since any later edit past the field makes the value stale. Unsupported
// input leaves the block untouched without a report.
void BtrfsWriteChecksum(int32_t type, uint8_t* block, int32_t length) {
  if (type < 0 || type > 3 || length < BtrfsChecksumSize) return;
  uint8_t computed[BtrfsChecksumSize];
  ComputeChecksum(type, block, length, computed);
  std::memcpy(block, computed, BtrfsChecksumSize);
}

// The size test must come first, because it keeps the magic read inside the buffer. Only the magic
// is compared here; Read does the full validation and reports what is wrong.
bool TBtrfsReader::Probe(const TParseBuffer& bootArea) const {
  return bootArea.Size() >= BtrfsProbeSize &&
         bootArea.ReadU64(BtrfsSuperblockOffsets[0] + BtrfsSuper::Magic) == BtrfsMagic;
}

std::unique_ptr<TVolumeMap> TBtrfsReader::Read(const TContainer& container, int64_t start,
                                               int64_t length) const {
  TBtrfs btrfs(container, start, length);
  return btrfs.Read();
}

TBtrfs::TBtrfs(const TContainer& container, int64_t start, int64_t length)
    : Container(container), Start(start), Length(length) {}

// Orders by object id, then type, then offset, all unsigned. Key (5, 1, 900) sorts before (5, 2,
// 0), because the type decides before the offset is looked at. Comparing instead of subtracting
// avoids wraparound in the 64-bit fields.
int TBtrfs::CompareKeys(const TBtrfsKey& a, const TBtrfsKey& b) {
  if (a.ObjectId != b.ObjectId) return a.ObjectId < b.ObjectId ? -1 : 1;
  if (a.KeyType != b.KeyType) return a.KeyType < b.KeyType ? -1 : 1;
  if (a.Offset != b.Offset) return a.Offset < b.Offset ? -1 : 1;
  return 0;
}

// A stored key is 17 packed bytes: the object id at 0, the type at 8 and the offset at 9. The
// offset is therefore unaligned.
TBtrfsKey TBtrfs::ReadKey(const TParseBuffer& buffer, int64_t position) {
  TBtrfsKey key;
  key.ObjectId = buffer.ReadU64(position);
  key.KeyType = buffer.ReadU8(position + 8);
  key.Offset = buffer.ReadU64(position + 9);
  return key;
}

// The superblock has to be read first, because it supplies the sector size, the device size and
// the system chunks that the rest needs. Any failure leaves by exception, so a partly built map is
// never returned. Allocation is moved into the result, so an instance serves for one call.
std::unique_ptr<TVolumeMap> TBtrfs::Read() {
  ReadSuperblock();
  auto map = std::make_unique<TVolumeMap>();
  map->Kind = TFsKind::fkBtrfs;
  map->Start = Start;
  map->Length = Length;
  map->ClusterSize = SectorSize;
  map->Label = Label;
  map->Version = BtrfsChecksumNames[ChecksumType];
  BuildAllocation();
  // The division is exact, since ReadSuperblock requires the device size to be a multiple of the
  // sector size. The count covers the btrfs device, which may be smaller than the partition.
  map->ClusterCount = DevTotalBytes / SectorSize;
  map->Allocation = std::move(Allocation);
  return map;
}

// The kernel mounts only from the primary copy, so only the primary counts: a copy is never
// chosen over it. (mkfs.btrfs over an older, larger btrfs leaves a stale copy at 64 MiB with
// a higher generation and a valid checksum; a map built from it would free live data.)
TParseBuffer TBtrfs::ReadPrimarySuperblock() {
  const int64_t offset = BtrfsSuperblockOffsets[0];
  if (offset + BtrfsSuper::Size >= Length) throw EParseError("btrfs superblock is missing");
  TParseBuffer super = Container.ReadStructure("btrfs superblock", Start + offset,
                                               static_cast<int32_t>(BtrfsSuper::Size));
  if (super.ReadU64(BtrfsSuper::Magic) != BtrfsMagic)
    throw EParseError("btrfs superblock magic is missing");
  // Checked before the checksum is verified, because BtrfsVerifyChecksum also returns false for an
  // unknown type and that would be reported as damage.
  const uint16_t type = super.ReadU16(BtrfsSuper::CsumType);
  if (type > 3)
    throw EParseError(TReasonKind::rkUnsupported,
                      Format("btrfs checksum type %d is not supported", {type}));
  // The stored address is relative to the start of the file system, so it is compared with the
  // offset without Start.
  const uint64_t own = super.ReadU64(BtrfsSuper::Bytenr);
  if (own != static_cast<uint64_t>(offset))
    throw EDeclined(TReasonKind::rkDamaged,
                    Format("btrfs primary superblock says it lies at %d; run btrfs rescue "
                           "super-recover in the guest and unmount it cleanly",
                           {own}));
  if (!BtrfsVerifyChecksum(type, super.Data(), static_cast<int32_t>(BtrfsSuper::Size)))
    throw EDeclined(TReasonKind::rkDamaged,
                    "btrfs primary superblock fails its checksum; run btrfs rescue "
                    "super-recover in the guest and unmount it cleanly");
  return super;
}

// Decides whether the file system can be handled at all. Unknown bits are refused before known
// ones are judged, because a feature this reader does not know may change the meaning of any
// structure. States that the user can clear in the guest are declined with advice instead of being
// reported as parse errors.
void TBtrfs::CheckFeatures(const TParseBuffer& super) {
  const uint64_t ro = super.ReadU64(BtrfsSuper::CompatRo);
  const uint64_t incompat = super.ReadU64(BtrfsSuper::Incompat);
  const uint64_t flags = super.ReadU64(BtrfsSuper::Flags);
  if ((ro & ~BtrfsFeature::RoKnown) != 0)
    throw EParseError(TReasonKind::rkUnsupported,
                      Format("btrfs read-only feature 0x%x is not supported",
                             {ro & ~BtrfsFeature::RoKnown}));
  const uint64_t unknown = incompat & ~BtrfsFeature::IncompatAccepted;
  // The message names only the lowest unknown bit, taken by ANDing the value with its two's
  // complement negative. For 0x6000 that gives 0x2000, reported as extent tree v2.
  if (unknown != 0)
    throw EParseError(TReasonKind::rkUnsupported,
                      Format("btrfs incompatible feature %s is not supported",
                             {IncompatName(unknown & (0 - unknown))}));
  if ((incompat & BtrfsFeature::IncompatMixedBackref) == 0)
    throw EParseError(TReasonKind::rkUnsupported,
                      "btrfs without mixed back references is not supported");
  // The block group tree is accepted only together with both a valid free space tree and the
  // no-holes feature; lacking either one is enough to refuse.
  if ((ro & BtrfsFeature::RoBlockGroupTree) != 0 &&
      ((ro & BtrfsFeature::RoFreeSpaceTreeValid) == 0 ||
       (incompat & BtrfsFeature::IncompatNoHoles) == 0))
    throw EParseError(TReasonKind::rkUnsupported,
                      "btrfs block group tree without a valid free space tree and no-holes");
  // Flags outside the accepted set stop here. Those tested below each have their own message.
  if ((flags & ~BtrfsFlag::Accepted) != 0)
    throw EParseError(TReasonKind::rkUnsupported,
                      Format("btrfs superblock flag 0x%x is not supported",
                             {flags & ~BtrfsFlag::Accepted}));
  if ((flags & BtrfsFlag::Metadump) != 0)
    throw EParseError(TReasonKind::rkUnsupported, "btrfs metadump image holds no file data");
  if ((flags & BtrfsFlag::Error) != 0)
    throw EDeclined(TReasonKind::rkUnclean,
                    "btrfs file system is flagged as having errors; run btrfs check in the "
                    "guest and unmount it cleanly");
  if ((flags & BtrfsFlag::Seeding) != 0)
    throw EDeclined(TReasonKind::rkUnsupported,
                    "btrfs seeding device is the parent of another file system and is not "
                    "trimmed");
  if ((flags & BtrfsFlag::Conversion) != 0)
    throw EDeclined(TReasonKind::rkBusy,
                    "btrfs conversion is in progress; run btrfs check in the guest and "
                    "unmount it cleanly");
}

// Validates the superblock and fills the members that the chunk and tree code works with. The
// order matters: sizes come before the alignment checks that use them, and the device item before
// the system chunks, whose stripes are compared with it. Numbers are range checked as unsigned
// values before being narrowed to signed members.
void TBtrfs::ReadSuperblock() {
  const TParseBuffer super = ReadPrimarySuperblock();
  ChecksumType = super.ReadU16(BtrfsSuper::CsumType);
  CheckFeatures(super);
  RoCompat = super.ReadU64(BtrfsSuper::CompatRo);
  Incompat = super.ReadU64(BtrfsSuper::Incompat);

  const uint32_t sector = super.ReadU32(BtrfsSuper::SectorSize);
  // The accepted sizes are the powers of two from 4096 to 65536. Later code divides by the sector
  // size, so zero must not get past this point.
  if (!IsPowerOfTwo(sector) || sector < static_cast<uint32_t>(MinSectorSize) ||
      sector > static_cast<uint32_t>(MaxNodeSize))
    throw EParseError(Format("btrfs sector size %d is invalid", {sector}));
  SectorSize = static_cast<int32_t>(sector);
  const uint32_t node = super.ReadU32(BtrfsSuper::NodeSize);
  if (!IsPowerOfTwo(node) || node < sector || node > static_cast<uint32_t>(MaxNodeSize) ||
      super.ReadU32(BtrfsSuper::LeafSize) != node)
    throw EParseError(Format("btrfs node size %d is invalid", {node}));
  NodeSize = static_cast<int32_t>(node);
  if ((Incompat & BtrfsFeature::IncompatMixedGroups) != 0 && node != sector)
    throw EParseError("btrfs mixed block groups need the node size to equal the sector size");
  if (!IsPowerOfTwo(super.ReadU32(BtrfsSuper::StripeSize)))
    throw EParseError("btrfs stripe size is invalid");

  // Tree blocks and the device item carry the metadata UUID when that feature is on and the file
  // system UUID otherwise. Choosing here lets CheckTreeBlock and the device check compare with one
  // member.
  MetadataUuid = super.ReadBytes((Incompat & BtrfsFeature::IncompatMetadataUuid) != 0
                                     ? BtrfsSuper::MetadataUuid
                                     : BtrfsSuper::FsUuid,
                                 BtrfsUuidSize);
  Generation = super.ReadU64(BtrfsSuper::Generation);
  ChunkRootGeneration = super.ReadU64(BtrfsSuper::ChunkRootGeneration);
  if (Generation < ChunkRootGeneration)
    throw EParseError("btrfs generation lies before the chunk root generation");

  const uint64_t root = super.ReadU64(BtrfsSuper::Root);
  const uint64_t chunkRoot = super.ReadU64(BtrfsSuper::ChunkRoot);
  const uint64_t logRoot = super.ReadU64(BtrfsSuper::LogRoot);
  RootLevel = super.ReadU8(BtrfsSuper::RootLevel);
  ChunkRootLevel = super.ReadU8(BtrfsSuper::ChunkRootLevel);
  if (RootLevel >= BtrfsHeader::MaxLevel || ChunkRootLevel >= BtrfsHeader::MaxLevel ||
      super.ReadU8(BtrfsSuper::LogRootLevel) >= BtrfsHeader::MaxLevel)
    throw EParseError("btrfs tree level exceeds the maximum");
  // A zero log root passes the alignment test and means there is no log. Both addresses kept below
  // must lie under MaxLogical, so their casts to signed cannot turn negative.
  if (root % sector != 0 || chunkRoot % sector != 0 || logRoot % sector != 0 ||
      root >= MaxLogical || chunkRoot >= MaxLogical)
    throw EParseError("btrfs tree root is not sector aligned");
  // An unreplayed log holds changes the other trees do not show yet, so a map built now could call
  // blocks free that the log still needs.
  if (logRoot != 0)
    throw EDeclined(TReasonKind::rkUnclean,
                    "btrfs tree log has not been replayed; mount and unmount the file system "
                    "in the guest to replay the tree log");
  RootTree = static_cast<int64_t>(root);
  ChunkRoot = static_cast<int64_t>(chunkRoot);

  TotalBytes = super.ReadI64(BtrfsSuper::TotalBytes);
  BytesUsed = super.ReadI64(BtrfsSuper::BytesUsed);
  // With 16384-byte nodes the smallest accepted value is 98304 bytes.
  if (BytesUsed < 6 * static_cast<int64_t>(NodeSize))
    throw EParseError(Format("btrfs bytes_used %d is too small", {BytesUsed}));

  const uint64_t devices = super.ReadU64(BtrfsSuper::NumDevices);
  if (devices == 0) throw EParseError("btrfs superblock names no device");
  if (devices > 1)
    throw EDeclined(TReasonKind::rkIncomplete,
                    Format("btrfs pool spans %d devices and this image holds one of them",
                           {devices}));

  // The size bounds the loop in ReadSystemChunks. An empty array would leave no system chunks, and
  // the chunk root's logical address could not be mapped.
  const uint32_t arraySize = super.ReadU32(BtrfsSuper::SysChunkArraySize);
  if (arraySize < MinSysChunkArray || arraySize > MaxSysChunkArray)
    throw EParseError(Format("btrfs system chunk array size %d is invalid", {arraySize}));

  const int64_t dev = BtrfsSuper::DevItem;
  DevId = super.ReadU64(dev + BtrfsDevItem::DevId);
  if (DevId == 0)
    throw EDeclined(TReasonKind::rkBusy,
                    "btrfs device replace is in progress; run btrfs check in the guest and "
                    "unmount it cleanly");
  DevTotalBytes = super.ReadI64(dev + BtrfsDevItem::TotalBytes);
  DevBytesUsed = super.ReadI64(dev + BtrfsDevItem::BytesUsed);
  // With a single device its size must equal the file system's total. A size of zero or one that
  // is not a multiple of the sector size is refused, which ChunkPhysical users and the cluster
  // count rely on.
  if (DevTotalBytes < 1 || DevTotalBytes % SectorSize != 0 || DevTotalBytes != TotalBytes)
    throw EParseError(Format("btrfs device size %d disagrees with the file system size %d",
                             {DevTotalBytes, TotalBytes}));
  if (DevTotalBytes > Length)
    throw EParseError(Format("btrfs device of %d bytes does not fit the %d-byte partition",
                             {DevTotalBytes, Length}));
  if (DevBytesUsed < 0 || DevBytesUsed > DevTotalBytes)
    throw EParseError("btrfs device item bytes_used exceeds the device");

  DevUuid = super.ReadBytes(dev + BtrfsDevItem::Uuid, BtrfsUuidSize);
  if (super.ReadBytes(dev + BtrfsDevItem::FsUuid, BtrfsUuidSize) != MetadataUuid)
    throw EParseError("btrfs device item belongs to another file system");
  Label = super.ReadAnsiText(BtrfsSuper::Label, BtrfsSuper::LabelSize);

  // Has to come last: ParseChunkItem compares each chunk with SectorSize, Incompat, DevId, DevUuid
  // and DevTotalBytes, all set above.
  ReadSystemChunks(super, arraySize);
}

// Validates one chunk item and turns it into a TBtrfsChunk. The logical address is passed in
// because it comes from the item's key, not its body. If a stripe check throws, the chunk may be
// partly filled, so callers must not use it after an exception.
void TBtrfs::ParseChunkItem(TBtrfsChunk& chunk, uint64_t logical, const TParseBuffer& item,
                            const std::string& name) {
  namespace C = BtrfsChunkItem;
  if (item.Size() < C::Size)
    throw EParseError(Format("%s: chunk item of %d bytes is too short", {name, item.Size()}));
  const uint16_t stripes = item.ReadU16(C::NumStripes);
  // The size must match the stripe count exactly. This also keeps the stripe reads further down
  // inside the item.
  if (item.Size() != C::Size + C::StripeSize * stripes)
    throw EParseError(Format("%s: chunk item of %d bytes does not hold %d stripes",
                             {name, item.Size(), stripes}));
  if (logical >= MaxLogical)
    throw EParseError(Format("%s: chunk logical address 0x%x is invalid", {name, logical}));
  if (logical % static_cast<uint64_t>(SectorSize) != 0)
    throw EParseError(Format("%s: chunk logical address %d is invalid", {name, logical}));
  const uint64_t length = item.ReadU64(C::Length);
  // Subtracting from the limit avoids the overflow that adding address and length could cause. It
  // also guarantees that Logical + Length fits in a signed 64-bit value, which CheckChunks relies
  // on.
  if (length == 0 || length % static_cast<uint64_t>(SectorSize) != 0 ||
      length > MaxLogical - logical)
    throw EParseError(Format("%s: chunk %d has length %d", {name, logical, length}));
  const uint64_t stripeLength = item.ReadU64(C::StripeLength);
  if (stripeLength != static_cast<uint64_t>(C::RequiredStripeLength))
    throw EParseError(Format("%s: chunk %d has stripe length %d", {name, logical, stripeLength}));
  const uint32_t sector = item.ReadU32(C::SectorSize);
  if (sector != static_cast<uint32_t>(SectorSize))
    throw EParseError(Format("%s: chunk %d has sector size %d", {name, logical, sector}));
  const uint64_t type = item.ReadU64(C::Type);
  if (type >= BtrfsChunkType::Limit)
    throw EParseError(Format("%s: chunk %d has type flags 0x%x", {name, logical, type}));
  const uint64_t kinds = type & (BtrfsChunkType::Data | BtrfsChunkType::System |
                                 BtrfsChunkType::Metadata);
  if (kinds == 0) throw EParseError(Format("%s: chunk %d has no type", {name, logical}));
  if ((kinds & BtrfsChunkType::System) != 0 && kinds != BtrfsChunkType::System)
    throw EParseError(
        Format("%s: system chunk %d also holds data or metadata", {name, logical}));
  // A chunk holding both data and metadata is valid only when the superblock announces mixed block
  // groups.
  if (kinds == (BtrfsChunkType::Data | BtrfsChunkType::Metadata) &&
      (Incompat & BtrfsFeature::IncompatMixedGroups) == 0)
    throw EParseError(
        Format("%s: mixed chunk %d without the mixed groups feature", {name, logical}));
  const uint64_t profile = type & BtrfsChunkType::ProfileMask;
  // Only single and DUP get through. Both store a whole copy of the chunk at each stripe offset,
  // which is what lets ChunkPhysical map an address by plain addition.
  if (profile != 0 && profile != BtrfsChunkType::Dup)
    throw EParseError(TReasonKind::rkUnsupported,
                      Format("%s: chunk %d uses the %s profile, which is not supported",
                             {name, logical, ProfileName(profile)}));
  if (stripes != (profile == 0 ? 1 : 2))
    throw EParseError(Format("%s: %s chunk %d has %d stripes",
                             {name, ProfileName(profile), logical, stripes}));

  chunk = TBtrfsChunk{};
  chunk.Logical = static_cast<int64_t>(logical);
  chunk.Length = static_cast<int64_t>(length);
  chunk.Flags = type;
  for (uint16_t i = 0; i < stripes; ++i) {
    const int64_t at = C::StripeSize * i;
    const uint64_t devId = item.ReadU64(C::StripeDevId + at);
    if (devId != DevId)
      throw EParseError(Format("%s: chunk %d has a stripe on device %d, which the pool does "
                               "not list",
                               {name, logical, devId}));
    const uint64_t offset = item.ReadU64(C::StripeOffset + at);
    // The offset is compared with the device size before the subtraction, which keeps the unsigned
    // difference from wrapping. On a device of 100 sectors, a stripe at 90 may be at most 10
    // sectors long.
    if (offset < static_cast<uint64_t>(BtrfsKeptStart) ||
        offset % static_cast<uint64_t>(SectorSize) != 0 ||
        offset > static_cast<uint64_t>(DevTotalBytes) ||
        length > static_cast<uint64_t>(DevTotalBytes) - offset)
      throw EParseError(Format("%s: chunk %d stripe %d at %d lies outside the device",
                               {name, logical, i, offset}));
    if (item.ReadBytes(C::StripeDevUuid + at, BtrfsUuidSize) != DevUuid)
      throw EParseError(Format("%s: chunk %d stripe %d names another device", {name, logical, i}));
    // StripeOffsets and StripeSeen grow together, so one index serves both.
    chunk.StripeOffsets.push_back(static_cast<int64_t>(offset));
    chunk.StripeSeen.push_back(false);
  }
}

// Parses the chunks embedded in the superblock. They break a circle: the chunk tree is addressed
// logically, and mapping its address already takes a chunk. Entries have variable length, so the
// position moves on by a key plus the item size computed from the stripe count.
void TBtrfs::ReadSystemChunks(const TParseBuffer& super, int64_t size) {
  SysChunks.clear();
  int64_t p = BtrfsSuper::SysChunkArray;
  const int64_t end = p + size;
  while (p < end) {
    // The fixed part has to fit before the stripe count is read from it; the second check then
    // covers the stripes.
    if (p + BtrfsHeader::KeySize + BtrfsChunkItem::Size > end)
      throw EParseError("btrfs system chunk array ends inside an entry");
    const TBtrfsKey key = ReadKey(super, p);
    if (key.KeyType != BtrfsItem::ChunkItem || key.ObjectId != BtrfsItem::ChunkObjectId)
      throw EParseError("btrfs system chunk array holds an item that is not a chunk");
    p += BtrfsHeader::KeySize;
    const int64_t itemSize =
        BtrfsChunkItem::Size + BtrfsChunkItem::StripeSize * super.ReadU16(p + BtrfsChunkItem::NumStripes);
    if (p + itemSize > end) throw EParseError("btrfs system chunk array ends inside a chunk");
    TBtrfsChunk chunk;
    ParseChunkItem(chunk, key.Offset, super.Slice("btrfs system chunk array", p, itemSize),
                   "btrfs system chunk array");
    if ((chunk.Flags & BtrfsChunkType::System) == 0)
      throw EParseError(Format("btrfs system chunk array holds chunk %d, which is not a system chunk",
                               {chunk.Logical}));
    SysChunks.push_back(std::move(chunk));
    p += itemSize;
  }
  // CheckChunks compares neighbours only, so the sort has to come first.
  SortChunks(SysChunks);
  CheckChunks(SysChunks);
}

void TBtrfs::SortChunks(TBtrfsChunks& chunks) {
  std::stable_sort(chunks.begin(), chunks.end(), [](const TBtrfsChunk& a, const TBtrfsChunk& b) {
    return a.Logical < b.Logical;
  });
}

// Expects chunks sorted by logical address. Comparing each with its predecessor is then enough to
// show that no two share logical space. Physical space is checked separately over all stripes, so
// two chunks, or both copies of one DUP chunk, may not share device bytes.
void TBtrfs::CheckChunks(const TBtrfsChunks& chunks) {
  for (size_t i = 1; i < chunks.size(); ++i)
    if (chunks[i].Logical < chunks[i - 1].Logical + chunks[i - 1].Length)
      throw EParseError(
          Format("btrfs chunks %d and %d overlap", {chunks[i - 1].Logical, chunks[i].Logical}));
  TClaimedRanges stripes;
  for (const TBtrfsChunk& chunk : chunks)
    for (int64_t offset : chunk.StripeOffsets) stripes.Claim(offset, chunk.Length);
  stripes.CheckNoOverlap();
}

// Returns the index of the chunk that contains the address, or -1. CurrentChunks must be sorted
// and free of overlaps. The search finds the first chunk starting above the address, so the one
// before it is the only candidate. With chunks 0+100 and 200+50, address 210 gives index 1, while
// 120 lies in the gap and gives -1.
int32_t TBtrfs::FindChunk(int64_t logical) {
  const TBtrfsChunks& chunks = CurrentChunks();
  size_t low = 0;
  size_t high = chunks.size();
  while (low < high) {  // first chunk that starts above logical
    const size_t mid = low + (high - low) / 2;
    if (chunks[mid].Logical <= logical) low = mid + 1;
    else high = mid;
  }
  if (low == 0) return -1;
  const TBtrfsChunk& chunk = chunks[low - 1];
  return logical - chunk.Logical < chunk.Length ? static_cast<int32_t>(low - 1) : -1;
}

// Matches only when both start and length agree; an address inside a chunk is not enough.
int32_t TBtrfs::FindChunkExact(int64_t logical, int64_t length) {
  const int32_t k = FindChunk(logical);
  if (k < 0) return -1;
  const TBtrfsChunk& chunk = CurrentChunks()[static_cast<size_t>(k)];
  return chunk.Logical == logical && chunk.Length == length ? k : -1;
}

// The whole range must lie in one chunk, even when another follows directly in logical space,
// because the next chunk can sit anywhere on the device. The returned index refers to
// CurrentChunks and loses its meaning if that list changes.
int32_t TBtrfs::MapLogical(int64_t logical, int64_t length, const std::string& name) {
  const int32_t k = logical < 0 ? -1 : FindChunk(logical);
  if (k < 0)
    throw EParseError(
        Format("%s: logical %d+%d lies outside every chunk", {name, logical, length}));
  const TBtrfsChunk& chunk = CurrentChunks()[static_cast<size_t>(k)];
  if (length < 0 || length > chunk.Length - (logical - chunk.Logical))
    throw EParseError(
        Format("%s: logical %d+%d runs past the end of its chunk", {name, logical, length}));
  return k;
}

// Does no checking of its own, so the index and the address should come from MapLogical. For a
// chunk at logical 1000 with a stripe at 5000, address 1200 maps to 5200. The result is relative
// to the device, and Start must be added to read it.
int64_t TBtrfs::ChunkPhysical(int32_t chunk, size_t stripe, int64_t logical) {
  const TBtrfsChunk& c = CurrentChunks()[static_cast<size_t>(chunk)];
  return c.StripeOffsets[stripe] + (logical - c.Logical);
}

// Rounds outward, so a partly used sector is marked whole. With 4096-byte sectors, offset 5000 and
// length 100 end at 5100 and mark sector 1. The end is cut off at the device size, and a range
// starting beyond it marks nothing.
void TBtrfs::MarkPhysical(int64_t offset, int64_t length) {
  const int64_t end = std::min(CheckedAdd(offset, length, "btrfs device range"), DevTotalBytes);
  const int64_t first = offset / SectorSize;
  const int64_t last = CeilDiv(end, SectorSize);
  if (last > first) Allocation->SetRange(first, last - first, true);
}

// Compares a block with what its parent, or the root item, says about it, and with the tree being
// walked. TreeId and TreeName must be those of the current walk. The checksum is tested first, so
// corrupted bytes are reported as damage and not as some odd field value.
void TBtrfs::CheckTreeBlock(const TParseBuffer& block, int64_t logical, int32_t level,
                            uint64_t generation, bool hasParentKey, const TBtrfsKey& parentKey) {
  namespace H = BtrfsHeader;
  if (!BtrfsVerifyChecksum(ChecksumType, block.Data(), NodeSize))
    throw EDeclined(TReasonKind::rkDamaged,
                    Format("%s: tree block %d fails its checksum; run btrfs scrub in the guest "
                           "and unmount it cleanly",
                           {TreeName, logical}));
  if (block.ReadBytes(H::FsUuid, BtrfsUuidSize) != MetadataUuid)
    throw EParseError(
        Format("%s: tree block %d carries another file system's UUID", {TreeName, logical}));
  const uint64_t own = block.ReadU64(H::Bytenr);
  if (own != static_cast<uint64_t>(logical))
    throw EParseError(Format("%s: tree block %d says it lies at %d", {TreeName, logical, own}));
  if ((block.ReadU64(H::Flags) & H::FlagWritten) == 0)
    throw EParseError(Format("%s: tree block %d was never written out", {TreeName, logical}));
  const TBytes chunkTree = block.ReadBytes(H::ChunkTreeUuid, BtrfsUuidSize);
  // No expected value is known in advance, so the first block read supplies it and all later ones
  // must agree.
  if (ChunkTreeUuid.empty())
    ChunkTreeUuid = chunkTree;
  else if (chunkTree != ChunkTreeUuid)
    throw EParseError(
        Format("%s: tree block %d carries another chunk tree's UUID", {TreeName, logical}));
  const uint64_t gen = block.ReadU64(H::Generation);
  if (gen != generation)
    throw EParseError(Format("%s: tree block %d has generation %d, its parent expects %d",
                             {TreeName, logical, gen, generation}));
  const uint64_t owner = block.ReadU64(H::Owner);
  if (owner != TreeId)
    throw EParseError(Format("%s: tree block %d belongs to tree %d", {TreeName, logical, owner}));
  const uint8_t blockLevel = block.ReadU8(H::Level);
  if (blockLevel != level)
    throw EParseError(Format("%s: tree block %d is at level %d, not %d",
                             {TreeName, logical, blockLevel, level}));
  const uint32_t items = block.ReadU32(H::NumItems);
  // Leaves and inner nodes have slots of different sizes. The bound keeps the slot loops in
  // WalkNode inside the block.
  const int64_t room = (NodeSize - H::Size) / (level == 0 ? H::ItemSize : H::PointerSize);
  if (items > room)
    throw EParseError(Format("%s: tree block %d holds %d items", {TreeName, logical, items}));
  // Only a root leaf may be empty, and only in the free space and block group trees. A child
  // without items could not start with the key its parent names.
  if (items == 0 &&
      !(level == 0 && !hasParentKey &&
        (TreeId == BtrfsTree::FreeSpace || TreeId == BtrfsTree::BlockGroup)))
    throw EParseError(Format("%s: tree block %d is empty", {TreeName, logical}));
  if (hasParentKey && items > 0 && CompareKeys(ReadKey(block, H::Size), parentKey) != 0)
    throw EParseError(Format("%s: tree block %d does not start with the key its parent names",
                             {TreeName, logical}));
}

// Maps the address, then returns the first copy that can be read and passes CheckTreeBlock. When
// every copy fails, the exception of the last one reaches the caller.
TParseBuffer TBtrfs::ReadTreeBlock(int64_t logical, int32_t level, uint64_t generation,
                                   bool hasParentKey, const TBtrfsKey& parentKey) {
  const int32_t k = MapLogical(logical, NodeSize, TreeName);
  const TBtrfsChunk& chunk = CurrentChunks()[static_cast<size_t>(k)];
  // Mixed chunks have the metadata bit set and are accepted.
  if ((chunk.Flags & (BtrfsChunkType::System | BtrfsChunkType::Metadata)) == 0)
    throw EParseError(Format("%s: tree block %d lies in a data chunk", {TreeName, logical}));
  // A block read twice (a loop, or two parents) or overlapping another is damage.
  Claims->Claim(ChunkPhysical(k, 0, logical), NodeSize, TreeName + " block");
  const size_t stripes = chunk.StripeOffsets.size();
  for (size_t s = 0; s < stripes; ++s) {
    try {
      TParseBuffer block =
          Container.ReadStructure(TreeName, Start + ChunkPhysical(k, s, logical), NodeSize);
      CheckTreeBlock(block, logical, level, generation, hasParentKey, parentKey);
      return block;
    } catch (const EPmrError&) {
      if (s + 1 == stripes) throw;  // a bad DUP copy is survived when the other is sound
    }
  }
  throw EParseError(Format("%s: tree block %d has no copy", {TreeName, logical}));
}

// Visits the subtree depth first and hands each leaf item to ItemCallback in key order.
// CheckTreeBlock demands the exact level, and each step down passes one less, so the recursion
// cannot go deeper than the starting level.
void TBtrfs::WalkNode(int64_t logical, int32_t level, uint64_t generation, bool hasParentKey,
                      const TBtrfsKey& parentKey) {
  namespace H = BtrfsHeader;
  const TParseBuffer block = ReadTreeBlock(logical, level, generation, hasParentKey, parentKey);
  const uint32_t n = block.ReadU32(H::NumItems);
  if (level > 0) {
    TBtrfsKey previous;
    for (uint32_t i = 0; i < n; ++i) {
      const int64_t at = H::Size + H::PointerSize * static_cast<int64_t>(i);
      const TBtrfsKey key = ReadKey(block, at);
      if (i > 0 && CompareKeys(key, previous) <= 0)
        throw EParseError(Format("%s: node %d has its keys out of order", {TreeName, logical}));
      previous = key;
      const uint64_t child = block.ReadU64(at + H::PointerAddress);
      // Address zero is refused, and the limit makes the cast to signed below harmless to the
      // value.
      if (child < 1 || child >= MaxLogical || child % static_cast<uint64_t>(SectorSize) != 0)
        throw EParseError(Format("%s: node %d points at %d", {TreeName, logical, child}));
      WalkNode(static_cast<int64_t>(child), level - 1, block.ReadU64(at + H::PointerGeneration),
               true, key);
    }
    return;
  }
  // Item data is packed backward from the end of the leaf, with offsets counted from the end of
  // the header. In a data area of 1000 bytes, a first item of 100 bytes must start at 900 and a
  // second of 50 at 850.
  int64_t dataEnd = NodeSize - H::Size;
  for (uint32_t i = 0; i < n; ++i) {
    const int64_t at = H::Size + H::ItemSize * static_cast<int64_t>(i);
    const TBtrfsKey key = ReadKey(block, at);
    // Items come in key order across the whole walk, not only inside one leaf: the
    // handlers test overlaps against the item before.
    if (WalkHasKey && CompareKeys(key, LastWalkKey) <= 0)
      throw EParseError(Format("%s: leaf %d has its keys out of order", {TreeName, logical}));
    WalkHasKey = true;
    LastWalkKey = key;
    const int64_t offset = block.ReadU32(at + H::ItemDataOffset);
    const int64_t size = block.ReadU32(at + H::ItemDataSize);
    // The first test rules out gaps and overlaps between items. The second keeps the data from
    // reaching into the table of n item slots at the front.
    if (offset + size != dataEnd || offset < H::ItemSize * static_cast<int64_t>(n))
      throw EParseError(Format("%s: leaf %d item %d is misplaced", {TreeName, logical, i}));
    dataEnd = offset;
    (this->*ItemCallback)(key, block.Slice(TreeName, H::Size + offset, size));
  }
}

// The walk's state lives in members, so a callback must not start another walk: that would replace
// the tree id, the callback and the last key under the one still running.
void TBtrfs::WalkTree(int64_t root, int32_t level, uint64_t generation, uint64_t treeId,
                      TItemCallback callback, const std::string& name) {
  TreeId = treeId;
  ItemCallback = callback;
  TreeName = name;
  // Key order is checked within one walk, so the last key of an earlier tree must not count.
  WalkHasKey = false;
  WalkNode(root, level, generation, false, TBtrfsKey{});
}

// The tree's slot in Roots must have been filled before this call. A tree whose root item was not
// found is an error here, so callers with an optional tree have to test for it first.
void TBtrfs::WalkRootTree(uint64_t treeId, TItemCallback callback, const std::string& name) {
  const TBtrfsRootSlot& slot = Roots.at(treeId);
  if (!slot.Found) throw EParseError(name + " has no root item");
  WalkTree(slot.Bytenr, slot.Level, slot.Generation, treeId, callback, name);
}

}  // namespace pelmor
