/*
 * Turns an APFS container into a block allocation map and builds a label from its volume names.
 * Run fixes the order: block 0 gives the geometry, the descriptor area gives the newest
 * checkpoint, and that checkpoint's maps list the ephemeral objects, which are loaded before the
 * space manager and free queue are handled. Each step leaves its results in TApfs fields that
 * later steps use without testing them again, so the steps cannot be reordered. Damage is reported
 * by throwing and ends the read, except for parse errors while naming volumes, which only cost the
 * label and keep the free queue's blocks allocated.
 */
#include "engine/filesystems/apfs.h"

#include <algorithm>
#include <cstring>

#include "engine/containers/container.h"
#include "engine/core/arith.h"
#include "engine/core/crc.h"
#include "engine/core/errors.h"

namespace pelmor {

// The registry is handed this object's address, so it needs static storage. Each Read builds its
// own TApfs, so no working state lives here.
const TApfsReader TApfsReader::Instance;

void RegisterApfsReader() { RegisterVolumeReader(&TApfsReader::Instance); }

namespace {

// The minimum is also the number of bytes read from block 0 before the real block size is known.
constexpr int32_t ApfsMinBlockSize = 4096;
constexpr int32_t ApfsMaxBlockSize = 65536;

}  // namespace

// The stored sum fills the first 8 bytes and is left out of the calculation: a 4096-byte block
// sums 4088 bytes. The length test comes first because size() - 8 would wrap for a shorter buffer.
// An object of several blocks has one sum over all of them, so its blocks must be joined before
// this call.
bool ApfsObjectChecksumOk(const TBytes& bytes) {
  if (bytes.size() < 8) return false;
  return Fletcher64(bytes.data() + 8, bytes.size() - 8) == ReadLe64At(bytes, 0);
}

// With total 10 and group 4, indexes 0 and 1 give 4 and index 2 gives 2. Index 3 would give -2, so
// the caller must keep index below the number of groups.
int64_t ItemsInGroup(int64_t total, int64_t index, int64_t group) {
  return std::min(group, total - index * group);
}

// ---------------------------------------------------------------------------------------
// Reader class

bool TApfsReader::Probe(const TParseBuffer& bootArea) const {
  // The magic fills bytes 32 to 35, hence more than 35 bytes; that also covers the type word at
  // 24. The checksum is left to Read.
  return bootArea.Size() > 35 && bootArea.HasText(ApfsNx::Magic, "NXSB") &&
         (bootArea.ReadU32(ApfsObj::Type) & ApfsTypeMask) == ApfsTypeNxSuperblock;
}

std::unique_ptr<TVolumeMap> TApfsReader::Read(const TContainer& container, int64_t start,
                                              int64_t length) const {
  TApfs apfs(container, start, length);
  return apfs.Run();
}

// ---------------------------------------------------------------------------------------
// TApfs

TApfs::TApfs(const TContainer& container, int64_t start, int64_t length)
    : Container(&container), Start(start), Length(length) {}

std::unique_ptr<TVolumeMap> TApfs::Run() {
  ReadContainerSuperblock();
  FindLatestCheckpoint();
  ReadCheckpointMaps();
  LoadEphemerals();
  // The bitmap can be sized only now, since ReadContainerSuperblock first sets a provisional
  // BlockCount and then the stored one.
  Allocation = std::make_unique<TBitVector>(BlockCount);
  Reserved = TExtentList();
  // Runs in Reserved are counted in blocks, while Claims takes byte ranges. These three are the
  // same areas that ReadContainerSuperblock claims.
  Reserved.Add(0, 1);
  Reserved.Add(DescBase, DescBlocks);
  Reserved.Add(DataBase, DataBlocks);
  ReadSpaceManager();
  ReserveKeybagAndJumpstart();
  // The volume list is read before the free queue: a volume with snapshots (or a list that
  // cannot be read) keeps the queue's blocks, which a snapshot may still reach.
  std::string label;
  // An empty label cannot stand for failure, because a container without volumes also gives one.
  // The flag keeps the two cases apart.
  bool labelRead = false;
  try {
    label = DescribeVolumes();
    labelRead = true;
  } catch (const EParseError&) {
    // The volume names are decoration; the allocation comes from the space manager alone.
    label.clear();
  }
  // Both conditions are needed: if the volume list fails halfway, SnapshotsSeen may still be 0
  // although a later volume has snapshots. With release false the queue is still walked and
  // checked, but its blocks stay allocated.
  const std::string note = ApplyFreeQueue(labelRead && SnapshotsSeen == 0);
  // Claimed structures go in after the release, so they always stay allocated.
  Claims->CopyTo(*Allocation);

  auto map = std::make_unique<TVolumeMap>();
  map->Kind = TFsKind::fkApfs;
  map->Start = Start;
  map->Length = Length;
  map->ClusterSize = BlockSize;
  // The count comes from the superblock, so the clusters may cover less than Length when the
  // partition is larger than the container.
  map->ClusterCount = BlockCount;
  map->Note = note;
  map->Label = label;
  // The bitmap moves into the result, so this object no longer has an allocation once Run returns.
  map->Allocation = std::move(Allocation);
  return map;
}

// Compares by subtraction because first and count may come from disk and their sum could overflow.
// With BlockCount 100, the run 98+2 passes and 99+2 fails, as only 1 block is left. An empty run
// passes, even at BlockCount itself, so ReadBlocks refuses count 0 separately.
bool TApfs::RunInside(int64_t first, int64_t count) const {
  return first >= 0 && count >= 0 && first <= BlockCount && count <= BlockCount - first;
}

TBytes TApfs::ReadBlocks(int64_t first, int64_t count) const {
  if (count <= 0 || !RunInside(first, count))
    throw EParseError(Format("APFS blocks %d+%d lie outside the container", {first, count}));
  const int64_t bytes = CheckedMul(count, BlockSize, "APFS read");
  // The cap bounds the memory a damaged size can request, and keeps the byte count within the
  // int32_t that ReadAt is given. With 4096-byte blocks it allows 256 blocks.
  if (bytes > ApfsMaxObjectBytes)
    throw EPmrError(Format("APFS read of %d bytes is too large", {bytes}));
  TBytes out(static_cast<size_t>(bytes));
  Container->ReadAt(CheckedAdd(Start, first * BlockSize, "APFS read"), out.data(),
                    static_cast<int32_t>(bytes));
  return out;
}

// The checksum is tested before any field is used, so the type word comes from an intact object.
// The mask drops bits 16 to 29, so a word of 0x50000002 still matches 0x40000002.
TParseBuffer TApfs::ReadObject(int64_t first, int64_t count, uint32_t expectedType,
                               const std::string& name) const {
  TBytes bytes = ReadBlocks(first, count);
  if (!ApfsObjectChecksumOk(bytes)) throw EParseError(Format("%s fails its checksum", {name}));
  TParseBuffer object(name, std::move(bytes), Start + first * BlockSize);
  const uint32_t type = object.ReadU32(ApfsObj::Type);
  if ((type & ApfsTypeMask) != expectedType)
    throw EParseError(
        Format("%s has object type 0x%x, expected 0x%x", {name, type, expectedType}));
  return object;
}

TParseBuffer TApfs::ReadClaimedObject(int64_t first, int64_t count, uint32_t expectedType,
                                      const std::string& name) {
  // Tested before claiming because first may be any 64-bit value, and first * BlockSize could
  // overflow. Claims must already exist, so this can be called only after ReadContainerSuperblock.
  if (!RunInside(first, count))
    throw EParseError(Format("%s at block %d lies outside the container", {name, first}));
  Claims->Claim(first * BlockSize, count * BlockSize, name);
  return ReadObject(first, count, expectedType, name);
}

// Block 0 is read twice. Its checksum covers a whole block, but the block size is itself a field
// of the block, so a minimum-size read finds the magic and size, and ReadObject then reads and
// verifies the full block.
void TApfs::ReadContainerSuperblock() {
  if (Length < ApfsMinBlockSize) throw EParseError("APFS partition is smaller than one block");
  const TParseBuffer first =
      Container->ReadStructure("APFS container superblock", Start, ApfsMinBlockSize);
  if (!first.HasText(ApfsNx::Magic, "NXSB"))
    throw EParseError("APFS container superblock magic is missing");
  const uint32_t blockSize = first.ReadU32(ApfsNx::BlockSize);
  if (blockSize < ApfsMinBlockSize || blockSize > ApfsMaxBlockSize || !IsPowerOfTwo(blockSize))
    throw EParseError(Format("APFS block size %d is invalid", {blockSize}));
  BlockSize = static_cast<int32_t>(blockSize);
  // A provisional count taken from the partition length. ReadObject refuses blocks outside
  // BlockCount, so block 0 could not be read while it is still 0. The stored count replaces it
  // below, once checked.
  BlockCount = Length / BlockSize;

  const TParseBuffer block0 = ReadObject(0, 1, ApfsTypeNxSuperblock, "APFS container superblock");
  const int64_t count = block0.ReadI64(ApfsNx::BlockCount);
  if (count <= 0 || count > Length / BlockSize)
    throw EParseError(Format("APFS %d blocks of %d bytes do not fit the %d-byte partition",
                             {count, BlockSize, Length}));
  BlockCount = count;
  CheckFeatures(block0, "APFS container superblock");

  const uint32_t descBlocks = block0.ReadU32(ApfsNx::DescBlocks);
  const uint32_t dataBlocks = block0.ReadU32(ApfsNx::DataBlocks);
  // The top bit of each count is a flag, so it is tested before the values are used as block
  // counts. With it clear a count is below 2^31, and multiplying by a block size of at most 65536
  // stays well inside 64 bits.
  if ((descBlocks & ApfsNx::AreaInTree) != 0 || (dataBlocks & ApfsNx::AreaInTree) != 0)
    throw EParseError(TReasonKind::rkUnsupported,
                      "APFS checkpoint areas held in a tree are not supported");
  DescBlocks = descBlocks;
  DataBlocks = dataBlocks;
  DescBase = block0.ReadI64(ApfsNx::DescBase);
  DataBase = block0.ReadI64(ApfsNx::DataBase);
  if (DescBlocks < 1 || !RunInside(DescBase, DescBlocks))
    throw EParseError(Format("APFS checkpoint descriptor area %d+%d lies outside the container",
                             {DescBase, DescBlocks}));
  if (DataBlocks < 1 || !RunInside(DataBase, DataBlocks))
    throw EParseError(Format("APFS checkpoint data area %d+%d lies outside the container",
                             {DataBase, DataBlocks}));
  // FindLatestCheckpoint reads every block of this area, so the limit bounds its work: 65536
  // blocks of 4096 bytes.
  if (DescBlocks * BlockSize > ApfsMaxDescAreaBytes)
    throw EParseError(
        Format("APFS checkpoint descriptor area of %d blocks is implausible", {DescBlocks}));

  Claims = std::make_unique<TClaimMap>(CheckedMul(BlockSize, BlockCount, "APFS container"),
                                       BlockSize);
  Claims->Claim(0, BlockSize, "APFS container superblock");
  Claims->Claim(DescBase * BlockSize, DescBlocks * BlockSize, "APFS checkpoint descriptor area");
  Claims->Claim(DataBase * BlockSize, DataBlocks * BlockSize, "APFS checkpoint data area");
}

// Run on block 0 and again on the chosen checkpoint, since the two copies may carry different
// flags. Known features are tested first to give a precise message, then any other bit is refused.
void TApfs::CheckFeatures(const TParseBuffer& sb, const std::string& name) const {
  const uint64_t f = sb.ReadU64(ApfsNx::IncompatFeatures);
  if ((f & ApfsNx::IncompatVersion1) != 0)
    throw EParseError(TReasonKind::rkUnsupported,
                      Format("%s: version 1 (prerelease) containers are not supported", {name}));
  // Any one sign of Fusion is enough to refuse: the flag, a nonzero UUID, or either of the two
  // Fusion fields.
  const TBytes fusionUuid = sb.ReadBytes(ApfsNx::FusionUuid, 16);
  if ((f & ApfsNx::IncompatFusion) != 0 || !IsAllZero(fusionUuid.data(), fusionUuid.size()) ||
      sb.ReadU64(ApfsNx::FusionMtTree) != 0 || sb.ReadU64(ApfsNx::FusionWbc) != 0)
    throw EParseError(TReasonKind::rkUnsupported,
                      Format("%s: Fusion Drive containers are not supported", {name}));
  const uint64_t other = f & ~ApfsNx::IncompatVersion2;
  if (other != 0)
    throw EParseError(TReasonKind::rkUnsupported,
                      Format("%s: incompatible feature 0x%x is not supported", {name, other}));
  // Together these tests accept only the value 0x2: 0x102 is refused as Fusion, 0x6 for the
  // unknown bit 0x4, and 0 here.
  if ((f & ApfsNx::IncompatVersion2) == 0)
    throw EParseError(TReasonKind::rkUnsupported, Format("%s: not a version 2 container", {name}));
  const uint64_t ro = sb.ReadU64(ApfsNx::RoCompatFeatures);
  if (ro != 0)
    throw EParseError(
        TReasonKind::rkUnsupported,
        Format("%s: read-only compatible feature 0x%x is not supported", {name, ro}));
}

// Scans the whole descriptor area instead of relying on block 0 to name the current checkpoint.
// Blocks that are not valid superblocks are skipped without error, so a damaged newest one falls
// back to the one before: with transactions 7, 8 and a 9 that fails its checksum, 8 is chosen.
void TApfs::FindLatestCheckpoint() {
  int64_t best = -1;
  uint64_t bestXid = 0;
  TBytes bestBytes;
  for (int64_t i = 0; i < DescBlocks; ++i) {
    TBytes block = ReadBlocks(DescBase + i, 1);
    // The cheap tests come first, as the checksum has to read the whole block.
    const bool candidate = (ReadLe32At(block, ApfsObj::Type) & ApfsTypeMask) ==
                               ApfsTypeNxSuperblock &&
                           std::memcmp(block.data() + ApfsNx::Magic, "NXSB", 4) == 0 &&
                           ApfsObjectChecksumOk(block);
    if (!candidate) continue;
    const uint64_t xid = ReadLe64At(block, ApfsObj::Xid);
    // The best < 0 case lets in a first candidate of transaction 0, so that it gets its own error
    // below instead of being reported as no superblock at all. On equal transactions the earlier
    // block is kept.
    if (best < 0 || xid > bestXid) {
      best = i;
      bestXid = xid;
      bestBytes = std::move(block);
    }
  }
  if (best < 0) throw EParseError("APFS checkpoint descriptor area holds no valid superblock");
  if (bestXid == 0) throw EParseError("APFS checkpoint superblock carries transaction 0");
  CheckpointIndex = best;
  CheckpointXid = bestXid;
  Superblock = std::make_unique<TParseBuffer>("APFS checkpoint superblock", std::move(bestBytes),
                                              Start + (DescBase + best) * BlockSize);
  const TParseBuffer& sb = *Superblock;
  const uint64_t oid = sb.ReadU64(ApfsObj::Oid);
  if (oid != 1) throw EParseError(Format("APFS checkpoint superblock has object id %d", {oid}));
  // The checkpoint was found through block 0's geometry, and every later address calculation uses
  // those fields, so any difference makes the result meaningless.
  if (sb.ReadU32(ApfsNx::BlockSize) != static_cast<uint32_t>(BlockSize) ||
      sb.ReadI64(ApfsNx::BlockCount) != BlockCount ||
      sb.ReadU32(ApfsNx::DescBlocks) != DescBlocks || sb.ReadU32(ApfsNx::DataBlocks) != DataBlocks ||
      sb.ReadI64(ApfsNx::DescBase) != DescBase || sb.ReadI64(ApfsNx::DataBase) != DataBase)
    throw EParseError(Format("APFS checkpoint %d disagrees with block 0 on the container geometry",
                             {CheckpointXid}));
  CheckFeatures(sb, "APFS checkpoint superblock");
  // This is a valid container in a passing state, so it is declined as busy instead of being
  // reported as a parse error.
  if (sb.ReadU64(ApfsNx::BlockedOutCount) != 0 || sb.ReadU64(ApfsNx::EvictMappingTree) != 0)
    throw EDeclined(TReasonKind::rkBusy,
                    "APFS container is being resized; let macOS finish and unmount the container "
                    "cleanly");
}

// Gives the byte offset of the newest checkpoint superblock, counted like Start. An index of -1
// means no checkpoint has been found yet, and only the two steps needed to find one are then run.
int64_t TApfs::CheckpointOffset() {
  if (CheckpointIndex < 0) {
    ReadContainerSuperblock();
    FindLatestCheckpoint();
  }
  return Start + (DescBase + CheckpointIndex) * BlockSize;
}

// A checkpoint is a run of DescLen blocks in the descriptor ring: its maps first, its superblock
// last. With 8 descriptor blocks, index 6 and length 4, the maps are blocks 6, 7 and 0 and the
// superblock is block 1, since (6 + 4 - 1) % 8 = 1. A length below 2 would leave no room for a
// map.
void TApfs::ReadCheckpointMaps() {
  const TParseBuffer& sb = *Superblock;
  const int64_t index = sb.ReadU32(ApfsNx::DescIndex);
  const int64_t len = sb.ReadU32(ApfsNx::DescLen);
  SpacemanOid = sb.ReadU64(ApfsNx::SpacemanOid);
  if (len < 2 || len > DescBlocks || index >= DescBlocks ||
      (index + len - 1) % DescBlocks != CheckpointIndex)
    throw EParseError(
        Format("APFS checkpoint %d spans descriptor blocks %d+%d, which do not end at its "
               "superblock",
               {CheckpointXid, index, len}));
  // A 4096-byte block has room for (4096 - 40) / 40 = 101 entries; a larger count would run past
  // its end.
  const int64_t perBlock = (BlockSize - ApfsCpm::Entries) / ApfsCpm::EntrySize;
  for (int64_t i = 0; i <= len - 2; ++i) {
    const TParseBuffer map =
        ReadObject(DescBase + (index + i) % DescBlocks, 1, ApfsTypeCheckpointMap,
                   "APFS checkpoint map");
    // The ring also holds blocks of other checkpoints whose checksums are still good, so only the
    // transaction shows that a map belongs to this one.
    const uint64_t xid = map.ReadU64(ApfsObj::Xid);
    if (xid != CheckpointXid)
      throw EParseError(Format("APFS checkpoint map belongs to transaction %d, its superblock to %d",
                               {xid, CheckpointXid}));
    // The flag must be on the final map and on no earlier one, so both a missing and a premature
    // end are caught.
    const bool last = (map.ReadU32(ApfsCpm::Flags) & ApfsCpm::FlagLast) != 0;
    if (last != (i == len - 2))
      throw EParseError(Format("APFS checkpoint map %d of %d is wrongly marked as the last",
                               {i + 1, len - 1}));
    const uint32_t count = map.ReadU32(ApfsCpm::Count);
    if (count > perBlock) throw EParseError(Format("APFS checkpoint map lists %d entries", {count}));
    // Tested before the entries are added; it also bounds the pairwise id search in
    // LoadEphemerals.
    if (static_cast<int64_t>(Ephemerals.size()) + count > ApfsMaxCheckpointObjects)
      throw EParseError(
          Format("APFS checkpoint maps more than %d objects", {ApfsMaxCheckpointObjects}));
    for (uint32_t e = 0; e < count; ++e) {
      const int64_t at = ApfsCpm::Entries + e * ApfsCpm::EntrySize;
      TEphemeral entry;
      entry.Type = map.ReadU32(at + ApfsCpm::EntryType);
      entry.Size = map.ReadU32(at + ApfsCpm::EntryObjectSize);
      entry.Oid = map.ReadU64(at + ApfsCpm::EntryOid);
      entry.Address = map.ReadI64(at + ApfsCpm::EntryAddress);
      // Taken before push_back, when the size is still the index this entry will get. Both id and
      // type must match.
      if (entry.Oid == SpacemanOid && (entry.Type & ApfsTypeMask) == ApfsTypeSpaceman)
        SpacemanIndex = static_cast<int32_t>(Ephemerals.size());
      Ephemerals.push_back(std::move(entry));
    }
  }
  if (SpacemanIndex < 0)
    throw EParseError(
        Format("APFS checkpoint %d does not map its space manager", {CheckpointXid}));
}

int32_t TApfs::IndexOfEphemeral(uint64_t oid) const {
  for (size_t i = 0; i < Ephemerals.size(); ++i)
    if (Ephemerals[i].Oid == oid) return static_cast<int32_t>(i);
  return -1;
}

void TApfs::LoadEphemerals() {
  int64_t total = 0;
  for (size_t i = 0; i < Ephemerals.size(); ++i) {
    TEphemeral& entry = Ephemerals[i];
    // IndexOfEphemeral returns the first match, so a repeated id gives a lower index than i: if
    // entries 0 and 3 share an id, i = 3 gets 0 back.
    if (IndexOfEphemeral(entry.Oid) != static_cast<int32_t>(i))
      throw EParseError(Format("APFS checkpoint maps object 0x%x twice", {entry.Oid}));
    const std::string name = static_cast<int32_t>(i) == SpacemanIndex
                                 ? std::string("APFS space manager")
                                 : Format("APFS checkpoint object 0x%x", {entry.Oid});
    // Added up from the map entries before reading, so the limit applies before an object's memory
    // is taken.
    total += entry.Size;
    if (total > ApfsMaxCheckpointBytes)
      throw EParseError(
          Format("APFS checkpoint holds more than %d bytes of objects", {ApfsMaxCheckpointBytes}));
    TBytes bytes = ReadEphemeral(entry, name);
    const uint64_t oid = ReadLe64At(bytes, ApfsObj::Oid);
    if (oid != entry.Oid)
      throw EParseError(Format("%s carries object id 0x%x, its map entry another", {name, oid}));
    const uint32_t type = ReadLe32At(bytes, ApfsObj::Type);
    if ((type & ApfsTypeMask) != (entry.Type & ApfsTypeMask))
      throw EParseError(
          Format("%s has object type 0x%x, its map entry 0x%x", {name, type, entry.Type}));
    // An object from an older transaction is accepted; one newer than the checkpoint cannot belong
    // to it.
    if (ReadLe64At(bytes, ApfsObj::Xid) > CheckpointXid)
      throw EParseError(Format("%s was written after its checkpoint", {name}));
    // Set only after every test above, so non-null Bytes marks a verified object. EphemeralBuffer
    // relies on this.
    entry.Bytes = std::make_shared<const TBytes>(std::move(bytes));
  }
}

TBytes TApfs::ReadEphemeral(const TEphemeral& entry, const std::string& name) const {
  if (entry.Size < BlockSize || entry.Size % BlockSize != 0 || entry.Size > ApfsMaxObjectBytes)
    throw EParseError(Format("%s of %d bytes is not whole blocks", {name, entry.Size}));
  const int64_t n = entry.Size / BlockSize;
  // Compared before subtracting: a damaged address may be any 64-bit value.
  if (entry.Address < DataBase || entry.Address - DataBase >= DataBlocks || DataBlocks < n)
    throw EParseError(
        Format("%s at block %d lies outside the checkpoint data area", {name, entry.Address}));
  const int64_t rel = entry.Address - DataBase;
  // The data area is a ring: an object may wrap past its end.
  const int64_t head = std::min(DataBlocks - rel, n);
  TBytes bytes = ReadBlocks(entry.Address, head);
  if (head < n) {
    const TBytes tail = ReadBlocks(DataBase, n - head);
    bytes.insert(bytes.end(), tail.begin(), tail.end());
  }
  // Checked only now because the sum covers the joined object, not its separate pieces.
  if (!ApfsObjectChecksumOk(bytes)) throw EParseError(Format("%s fails its checksum", {name}));
  return bytes;
}

TParseBuffer TApfs::EphemeralBuffer(int32_t index, const std::string& name) const {
  const TEphemeral& entry = Ephemerals.at(static_cast<size_t>(index));
  if (!entry.Bytes) throw EPmrError(Format("%s was not loaded", {name}));
  return TParseBuffer(name, entry.Bytes, Start + entry.Address * BlockSize);
}

// Checks a node against its place in the walk and returns its level, from which the caller works
// out the level to expect next. Only the root, asked for with -1, may choose its level; from a
// root at level 2 the nodes below must say 1 and then 0.
int32_t TApfs::CheckNodeHeader(const TParseBuffer& node, int32_t expectedLevel,
                               const std::string& name) const {
  const uint16_t flags = node.ReadU16(ApfsNode::Flags);
  const bool root = (flags & ApfsNode::FlagRoot) != 0;
  if (root != (expectedLevel == -1)) throw EParseError(Format("%s root flag is misplaced", {name}));
  const int32_t level = node.ReadU16(ApfsNode::Level);
  if (root) {
    if (level > ApfsNode::MaxLevel)
      throw EParseError(Format("%s of %d levels is implausible", {name, level}));
  } else if (level != expectedLevel) {
    throw EParseError(Format("%s node sits at the wrong level", {name}));
  }
  // After this test, level 0 and leaf mean the same, so OmapLookup can decide by the level alone.
  if (((flags & ApfsNode::FlagLeaf) != 0) != (level == 0))
    throw EParseError(Format("%s leaf flag disagrees with its level", {name}));
  return level;
}

// Locates the parts of a node: the entry table, then the keys, with values counted back from the
// end. For table offset 0, table length 64 and 8-byte entries, the keys start at 56 + 64 = 120 and
// at most 8 keys are accepted.
TApfs::TNodeTable TApfs::NodeTable(const TParseBuffer& node, int64_t entrySize,
                                   const std::string& name) const {
  TNodeTable t;
  t.KeyCount = node.ReadU32(ApfsNode::KeyCount);
  const int64_t tableLength = node.ReadU16(ApfsNode::TableLength);
  t.TableStart = ApfsNode::Data + node.ReadU16(ApfsNode::TableOffset);
  t.KeyArea = t.TableStart + tableLength;
  t.ValueEnd = node.Size();
  // A root ends with the tree information record, so its values stop before it: at 4056 in a
  // 4096-byte root.
  if ((node.ReadU16(ApfsNode::Flags) & ApfsNode::FlagRoot) != 0) t.ValueEnd -= ApfsNode::InfoSize;
  if (tableLength / entrySize < t.KeyCount)
    throw EParseError(
        Format("%s node lists %d keys in a %d-byte table", {name, t.KeyCount, tableLength}));
  return t;
}

// Looks for the greatest key (id, transaction) not above (oid, xid). Given keys (5,10), (5,20),
// (8,3) and a search for (5,15), both kinds of node pick (5,10). A leaf accepts only the exact id,
// and result is then the mapped address; in an inner node result is the child's address.
bool TApfs::SearchOmapNode(const TParseBuffer& node, bool leaf, bool fixed, uint64_t oid,
                           uint64_t xid, int64_t& result) const {
  const std::string name = "APFS object map tree";
  const int64_t entrySize = fixed ? 4 : 8;
  const TNodeTable t = NodeTable(node, entrySize, name);
  bool found = false;
  bool deleted = false;
  uint64_t bestXid = 0;
  for (uint32_t i = 0; i < t.KeyCount; ++i) {
    const int64_t e = t.TableStart + i * entrySize;
    int64_t keyOffset = 0;
    int64_t valueOffset = 0;
    if (fixed) {
      keyOffset = node.ReadU16(e);
      valueOffset = node.ReadU16(e + 2);
    } else {
      keyOffset = node.ReadU16(e);
      const int64_t keyLength = node.ReadU16(e + 2);
      valueOffset = node.ReadU16(e + 4);
      const int64_t valueLength = node.ReadU16(e + 6);
      // A key is two 64-bit numbers, hence 16 bytes. A leaf value is read up to byte 15, while an
      // inner value is a single 8-byte address.
      if (keyLength < 16 || valueLength < (leaf ? 16 : 8))
        throw EParseError("APFS object map tree entry is too short");
    }
    const int64_t key = t.KeyArea + keyOffset;
    // Key offsets count forward from the key area and value offsets backward from ValueEnd: offset
    // 16 in a 4096-byte root means byte 4040.
    const int64_t value = t.ValueEnd - valueOffset;
    const uint64_t id = node.ReadU64(key);
    const uint64_t x = node.ReadU64(key + 8);
    if (leaf) {
      if (id == oid && x <= xid && (!found || bestXid < x)) {
        found = true;
        bestXid = x;
        // A deletion counts as the newest version and hides older ones: with a live entry at 10
        // and a deleted one at 12, a search at 15 finds nothing.
        deleted = (node.ReadU32(value) & ApfsOmap::ValueDeleted) != 0;
        if (!deleted) result = node.ReadI64(value + 8);
      }
    } else if (id < oid || (id == oid && x <= xid)) {
      // Each later match replaces the earlier one, so the choice of child depends on the keys
      // being in ascending order. The leaf branch compares transactions and does not need that
      // order.
      found = true;
      result = node.ReadI64(value);
    }
  }
  return found && !deleted;
}

// Walks from the root to a leaf. False means the object has no live mapping at or before xid, and
// address is then left unchanged; damage throws instead.
bool TApfs::OmapLookup(int64_t root, uint64_t oid, uint64_t xid, int64_t& address) const {
  int64_t at = root;
  int32_t expected = -1;
  // Each step goes one level down, so a walk ends after at most MaxLevel + 1 nodes.
  for (;;) {
    const bool isRoot = expected == -1;
    const TParseBuffer node =
        ReadObject(at, 1, isRoot ? ApfsTypeOmapRoot : ApfsTypeOmapNode,
                   isRoot ? "APFS object map tree root" : "APFS object map tree node");
    // The type word only says that this is a tree node; the subtype says what the tree holds.
    if (node.ReadU32(ApfsObj::Subtype) != ApfsSubtypeOmap)
      throw EParseError("APFS object map tree node has another subtype");
    const int32_t level = CheckNodeHeader(node, expected, "APFS object map tree");
    const bool fixed = (node.ReadU16(ApfsNode::Flags) & ApfsNode::FlagFixed) != 0;
    int64_t found = 0;
    if (!SearchOmapNode(node, level == 0, fixed, oid, xid, found)) return false;
    if (level == 0) {
      address = found;
      return true;
    }
    at = found;
    expected = level - 1;
  }
}

// Uses ReadObject and not ReadClaimedObject, so nothing read here is added to Claims, and a
// failure partway leaves no trace in the allocation. SnapshotsSeen is the one field it changes.
std::string TApfs::DescribeVolumes() {
  const TParseBuffer& sb = *Superblock;
  const TParseBuffer omap = ReadObject(sb.ReadI64(ApfsNx::OmapAddress), 1, ApfsTypeOmap,
                                       "APFS container object map");
  if ((omap.ReadU32(ApfsOmap::TreeType) & 0xFFFF) != 2)
    throw EParseError("APFS container object map is not a tree");
  const int64_t root = omap.ReadI64(ApfsOmap::TreeRoot);
  const uint32_t maxVolumes = sb.ReadU32(ApfsNx::MaxFileSystems);
  // Bounds the slot reads below: 100 ids of 8 bytes end at 184 + 800 = 984, inside the smallest
  // block.
  if (maxVolumes > ApfsNx::MaxVolumes)
    throw EParseError(Format("APFS container allows %d volumes", {maxVolumes}));
  std::string text;
  for (uint32_t slot = 0; slot < maxVolumes; ++slot) {
    const uint64_t id = sb.ReadU64(ApfsNx::FsOids + 8 * static_cast<int64_t>(slot));
    // Empty slots may lie between used ones, so the loop goes on instead of stopping.
    if (id == 0) continue;
    int64_t address = 0;
    // Limiting the lookup to CheckpointXid selects the volume superblock as it stood at this
    // checkpoint.
    if (!OmapLookup(root, id, CheckpointXid, address))
      throw EParseError(Format("APFS volume object %d is not in the object map", {id}));
    const TParseBuffer volume = ReadObject(address, 1, ApfsTypeVolume, "APFS volume superblock");
    if (!volume.HasText(ApfsVol::Magic, "APSB"))
      throw EParseError("APFS volume superblock magic is missing");
    if (volume.ReadU64(ApfsObj::Oid) != id)
      throw EParseError("APFS volume superblock carries another object id");
    std::string one = volume.ReadAnsiText(ApfsVol::Name, ApfsVol::NameSize);
    // The flag marks the absence of encryption, so a clear bit adds the note. An encrypted volume
    // "Data" with 2 snapshots becomes "Data (encrypted) (2 snapshots)".
    if ((volume.ReadU64(ApfsVol::Flags) & ApfsVol::FlagUnencrypted) == 0) one += " (encrypted)";
    const uint64_t snapshots = volume.ReadU64(ApfsVol::SnapshotCount);
    if (snapshots != 0) one += Format(" (%d snapshots)", {snapshots});
    SnapshotsSeen += snapshots;
    if (one.empty()) continue;
    if (!text.empty()) text += ", ";
    text += one;
  }
  return text;
}

}  // namespace pelmor
