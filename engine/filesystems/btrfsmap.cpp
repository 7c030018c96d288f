// btrfs: the allocation map from the extent tree and its four cross-checks (block groups,
// the superblock's bytes used, the free space tree, the tree blocks read), after the chunk,
// root and device trees have been loaded and checked against each other.
#include <algorithm>
#include <string>

#include "engine/core/arith.h"
#include "engine/core/errors.h"
#include "engine/filesystems/btrfs.h"

namespace pelmor {

namespace {

// InRange refuses this value itself too, so whatever passes can be cast to int64_t without turning
// negative.
constexpr int64_t MaxAddress = 0x7FFFFFFFFFFFFFFFLL;  // 2^63 - 1: addresses stay below it
// Superblock copies are kept out of a chunk in whole 64 KiB steps counted from the stripe's start,
// not as bare 4096-byte areas.
constexpr int64_t SuperStripe = 65536;
constexpr int64_t BtrfsUuidSize = 16;
const char* const CheckAdvice = "; run btrfs check in the guest and unmount it cleanly";

// Ends the read with EDeclined of kind rkDamaged and the check advice, where malformed items throw
// EParseError without it. Since it never returns, callers may use an index right after a failed
// lookup has been declined.
[[noreturn]] void Decline(const std::string& message) {
  throw EDeclined(TReasonKind::rkDamaged, message + CheckAdvice);
}

// Tests one value alone. Two values that pass can still overflow when added, so a sum needs its
// own test, as in FreeSpaceTreeItem.
bool InRange(uint64_t value) { return value < static_cast<uint64_t>(MaxAddress); }

}  // namespace

// Needs the superblock fields already read, with SectorSize above zero. The order matters: the
// later steps look up TreeChunks, the superblock areas must be known before AddExtent tests
// extents against them, and the use counts are complete only after the extent walk.
// CheckTreeBlocks comes last so that it also covers blocks read by the free space walk.
void TBtrfs::BuildAllocation() {
  Allocation = std::make_unique<TBitVector>(DevTotalBytes / SectorSize);
  Claims = std::make_unique<TClaimMap>(DevTotalBytes, SectorSize);
  LoadChunkTree();
  LoadRootTree();
  LoadDeviceTree();
  MarkSuperblockAreas();
  LoadExtentTree();
  CheckBlockGroupUsage();
  // Without the valid bit the free space tree may be stale, and a difference from the extent tree
  // would prove nothing.
  if ((RoCompat & BtrfsFeature::RoFreeSpaceTreeValid) != 0) VerifyFreeSpaceTree();
  CheckTreeBlocks();
}

// Builds TreeChunks from the chunk tree, whose blocks can be found only through the chunks
// embedded in the superblock, then checks that both sources agree on those chunks.
void TBtrfs::LoadChunkTree() {
  TreeChunks.clear();
  DeviceItems = 0;
  UseTreeChunks = false;  // the chunk tree's own blocks map through the system chunks
  WalkTree(ChunkRoot, ChunkRootLevel, ChunkRootGeneration, BtrfsTree::Chunk,
           &TBtrfs::ChunkTreeItem, "btrfs chunk tree");
  // Both none and several are refused: the volume must describe exactly the one device being read.
  if (DeviceItems != 1)
    throw EParseError(Format("btrfs chunk tree lists %d device items", {DeviceItems}));
  SortChunks(TreeChunks);
  CheckChunks(TreeChunks);
  // Has to be set before the loop below, because the index from FindChunkExact is used on
  // TreeChunks.
  UseTreeChunks = true;
  // The chunk tree was read through these system chunks, so a different mapping in the tree would
  // put its own blocks elsewhere. The test runs one way: the tree may hold further chunks that the
  // superblock does not list.
  for (const TBtrfsChunk& sys : SysChunks) {
    const int32_t k = FindChunkExact(sys.Logical, sys.Length);
    if (k < 0 || TreeChunks[static_cast<size_t>(k)].Flags != sys.Flags ||
        TreeChunks[static_cast<size_t>(k)].StripeOffsets != sys.StripeOffsets)
      throw EParseError(Format("btrfs system chunk %d is not in the chunk tree as the "
                               "superblock has it",
                               {sys.Logical}));
  }
}

// Counts device items and collects chunks; items of other types are passed over. A device item
// carries the device id in both its key and its body, and both must be DevId.
void TBtrfs::ChunkTreeItem(const TBtrfsKey& key, const TParseBuffer& item) {
  if (key.KeyType == BtrfsItem::DevItem) {
    namespace D = BtrfsDevItem;
    if (key.ObjectId != BtrfsItem::DevItemsObjectId || item.Size() != D::Size)
      throw EParseError("btrfs chunk tree: device item is malformed");
    const uint64_t id = item.ReadU64(D::DevId);
    if (key.Offset != DevId || id != DevId)
      throw EParseError(
          Format("btrfs chunk tree: device %d is not this image's device %d", {id, DevId}));
    // The item is for the right device by now, so a difference here means that two records of the
    // same facts contradict each other. The file system UUID is compared with MetadataUuid, the
    // one the metadata carries.
    if (item.ReadI64(D::TotalBytes) != DevTotalBytes ||
        item.ReadI64(D::BytesUsed) != DevBytesUsed ||
        item.ReadBytes(D::Uuid, BtrfsUuidSize) != DevUuid ||
        item.ReadBytes(D::FsUuid, BtrfsUuidSize) != MetadataUuid)
      Decline("btrfs chunk tree: device item disagrees with the superblock's");
    ++DeviceItems;
  } else if (key.KeyType == BtrfsItem::ChunkItem) {
    if (key.ObjectId != BtrfsItem::ChunkObjectId)
      throw EParseError(
          Format("btrfs chunk tree: chunk item has object id %d", {key.ObjectId}));
    TBtrfsChunk chunk;
    // The key's offset is the chunk's logical start; the item itself holds the length, type and
    // stripes.
    ParseChunkItem(chunk, key.Offset, item, "btrfs chunk tree");
    TreeChunks.push_back(std::move(chunk));
  }
}

// Clears the slots first, since RootTreeItem takes a filled slot for a duplicate.
void TBtrfs::LoadRootTree() {
  Roots.fill(TBtrfsRootSlot{});
  WalkTree(RootTree, RootLevel, Generation, BtrfsTree::Root, &TBtrfs::RootTreeItem,
           "btrfs root tree");
}

void TBtrfs::RootTreeItem(const TBtrfsKey& key, const TParseBuffer& item) {
  // Besides leaving out trees with higher ids, such as subvolumes from 256 up, this keeps the
  // object id a valid index into Roots.
  if (key.KeyType != BtrfsItem::RootItem || key.ObjectId > BtrfsTree::LastSlot) return;
  if (item.Size() < BtrfsRootItem::MinSize)
    throw EParseError(
        Format("btrfs root item for tree %d is %d bytes", {key.ObjectId, item.Size()}));
  TBtrfsRootSlot& slot = Roots[key.ObjectId];
  // Root items with the same object id can differ in key offset, so rising keys alone do not rule
  // out a second one.
  if (slot.Found) throw EParseError(Format("btrfs root tree names tree %d twice", {key.ObjectId}));
  const uint64_t bytenr = item.ReadU64(BtrfsRootItem::Bytenr);
  const uint8_t level = item.ReadU8(BtrfsRootItem::Level);
  // Levels run from 0 to 7. The address is tested before the cast below and must lie on a sector
  // boundary.
  if (level >= BtrfsHeader::MaxLevel || !InRange(bytenr) ||
      bytenr % static_cast<uint64_t>(SectorSize) != 0)
    throw EParseError(Format("btrfs root item for tree %d is invalid", {key.ObjectId}));
  slot.Found = true;
  slot.Bytenr = static_cast<int64_t>(bytenr);
  slot.Level = level;
  slot.Generation = item.ReadU64(BtrfsRootItem::Generation);
}

// Matches device extents and chunk stripes one to one. DeviceTreeItem ticks off a stripe for each
// extent and refuses repeats; the loop here then finds stripes that no extent named.
void TBtrfs::LoadDeviceTree() {
  DevExtentBytes = 0;
  WalkRootTree(BtrfsTree::Device, &TBtrfs::DeviceTreeItem, "btrfs device tree");
  for (const TBtrfsChunk& chunk : TreeChunks)
    for (size_t s = 0; s < chunk.StripeSeen.size(); ++s)
      if (!chunk.StripeSeen[s])
        Decline(Format("btrfs device tree has no extent for chunk %d stripe %d",
                       {chunk.Logical, s}));
  // Physical bytes are compared, so each copy counts: a DUP chunk of 1 GiB contributes two extents
  // and 2 GiB.
  if (DevExtentBytes != DevBytesUsed)
    Decline(Format("btrfs device item says %d bytes in use, its extents %d",
                   {DevBytesUsed, DevExtentBytes}));
}

// The key holds the device id and the extent's physical start; the item names the chunk by logical
// start and length. Items of other types in this tree are ignored.
void TBtrfs::DeviceTreeItem(const TBtrfsKey& key, const TParseBuffer& item) {
  namespace E = BtrfsDevExtent;
  if (key.KeyType != BtrfsItem::DevExtent) return;
  if (key.ObjectId != DevId)
    throw EParseError(Format("btrfs device tree: extent on device %d", {key.ObjectId}));
  if (item.Size() != E::Size) throw EParseError("btrfs device tree: device extent is malformed");
  if (item.ReadU64(E::ChunkTree) != BtrfsTree::Chunk ||
      item.ReadU64(E::ChunkObjectId) != BtrfsItem::ChunkObjectId)
    throw EParseError("btrfs device tree: device extent names another chunk tree");
  const TBytes uuid = item.ReadBytes(E::ChunkTreeUuid, BtrfsUuidSize);
  // An all-zero UUID is accepted as not filled in; any other value must be that of this chunk
  // tree.
  if (uuid != TBytes(BtrfsUuidSize, 0) && uuid != ChunkTreeUuid)
    throw EParseError("btrfs device tree: device extent carries another chunk tree's UUID");
  const uint64_t chunkStart = item.ReadU64(E::ChunkOffset);
  const uint64_t length = item.ReadU64(E::Length);
  if (!InRange(key.Offset) || !InRange(chunkStart))
    throw EParseError("btrfs device tree: device extent address is invalid");
  const int64_t offset = static_cast<int64_t>(key.Offset);
  // A length out of range is turned into "not found" before it can be cast, so it is declined
  // together with unknown chunks.
  const int32_t k = InRange(length) ? FindChunkExact(static_cast<int64_t>(chunkStart),
                                                     static_cast<int64_t>(length))
                                    : -1;
  if (k < 0)
    Decline(Format("btrfs device tree: extent at %d names chunk %d+%d, which the chunk tree "
                   "does not hold",
                   {offset, chunkStart, length}));
  TBtrfsChunk& chunk = TreeChunks[static_cast<size_t>(k)];
  // The position of the matching offset is the stripe number, which also indexes StripeSeen.
  const auto at = std::find(chunk.StripeOffsets.begin(), chunk.StripeOffsets.end(), offset);
  if (at == chunk.StripeOffsets.end())
    Decline(Format("btrfs device tree: extent at %d matches no stripe of chunk %d",
                   {offset, chunk.Logical}));
  const size_t s = static_cast<size_t>(at - chunk.StripeOffsets.begin());
  if (chunk.StripeSeen[s])
    throw EParseError(Format("btrfs device tree: extent at %d is listed twice", {offset}));
  chunk.StripeSeen[s] = true;
  // The chunk was found by its exact length, so chunk.Length equals the extent's length.
  DevExtentBytes = CheckedAdd(DevExtentBytes, chunk.Length, "btrfs device extents");
}

// Must run after TreeChunks is final and before the extent walk. It marks the areas in the
// allocation map and, where they fall inside chunks, records them as logical ranges that hold
// neither extents nor free space.
void TBtrfs::MarkSuperblockAreas() {
  // The whole first MiB, not only the reserved 64 KiB and the primary superblock: btrfs
  // never allocates there and boot loaders keep their code there.
  MarkPhysical(0, BtrfsKeptStart);
  for (int64_t o : BtrfsSuperblockOffsets) {
    // Smaller devices have fewer copies: one of 100 GiB has those at 64 MiB and below, but not the
    // one at 256 GiB. A copy that would end exactly at the device's end is passed over as well.
    if (o + BtrfsSuper::Size >= DevTotalBytes) continue;
    MarkPhysical(o, BtrfsSuper::Size);
    for (size_t k = 0; k < TreeChunks.size(); ++k) {
      const TBtrfsChunk& chunk = TreeChunks[k];
      for (int64_t stripe : chunk.StripeOffsets) {
        // Keeps the stripes whose physical range holds the start of this copy; the offset into the
        // stripe is then also the offset into the chunk.
        if (o < stripe || o - stripe >= chunk.Length) continue;
        // Rounds down to a 64 KiB step of the stripe. For a stripe at 0x3F08000 and the copy at
        // 0x4000000, the distance 0xF8000 becomes 0xF0000, so the excluded area is 0x3FF8000 to
        // 0x4008000 on the device. The length passed below is cut at the chunk's end.
        const int64_t e = (o - stripe) / SuperStripe * SuperStripe;
        AddSuperRange(static_cast<int32_t>(k), chunk.Logical + e,
                      std::min(chunk.Length - e, SuperStripe));
      }
    }
  }
  for (size_t k = 0; k < TreeChunks.size(); ++k) {
    const TBtrfsChunk& chunk = TreeChunks[k];
    // This test is on logical addresses: whatever part of a chunk lies below logical 64 KiB is
    // excluded too. A chunk of 4 MiB at logical 0 loses its first 65536 bytes.
    if (chunk.Logical < BtrfsSuperblockOffsets[0])
      AddSuperRange(static_cast<int32_t>(k), chunk.Logical,
                    std::min(chunk.Length, BtrfsSuperblockOffsets[0] - chunk.Logical));
  }
}

// Excluding a logical range takes it out of every stripe, so in a DUP chunk the twin of a
// superblock area is marked although no superblock lies there. These bytes are not added to
// ExtentBytes, which counts extents alone. Ranges may repeat or overlap; nothing merges them.
void TBtrfs::AddSuperRange(int32_t chunk, int64_t logical, int64_t length) {
  TBtrfsChunk& c = TreeChunks[static_cast<size_t>(chunk)];
  c.SuperRanges.push_back({logical, length});
  for (size_t s = 0; s < c.StripeOffsets.size(); ++s)
    MarkPhysical(ChunkPhysical(chunk, s, logical), length);
}

// Block group items sit among the extents unless the block group tree feature is set, in which
// case a second walk fetches them from their own tree.
void TBtrfs::LoadExtentTree() {
  LastExtentEnd = 0;
  WalkRootTree(BtrfsTree::Extent, &TBtrfs::ExtentTreeItem, "btrfs extent tree");
  if ((RoCompat & BtrfsFeature::RoBlockGroupTree) != 0)
    WalkRootTree(BtrfsTree::BlockGroup, &TBtrfs::BlockGroupTreeItem, "btrfs block group tree");
}

// Validates an extent and passes its range to AddExtent, or passes a block group item on. The
// key's object id is the logical start; what the key's offset means depends on the item type.
void TBtrfs::ExtentTreeItem(const TBtrfsKey& key, const TParseBuffer& item) {
  namespace X = BtrfsExtentItem;
  if (key.KeyType == BtrfsItem::ExtentItem || key.KeyType == BtrfsItem::MetadataItem) {
    const uint64_t start = key.ObjectId;
    if (!InRange(start) || start % static_cast<uint64_t>(SectorSize) != 0)
      throw EParseError(Format("btrfs extent tree: extent at %d is not sector aligned", {start}));
    if (item.Size() < X::MinSize)
      throw EParseError(
          Format("btrfs extent tree: extent %d item is %d bytes", {start, item.Size()}));
    if (item.ReadU64(X::Refs) == 0)
      throw EParseError(Format("btrfs extent tree: extent %d has no references", {start}));
    const uint64_t generation = item.ReadU64(X::Generation);
    // One generation ahead of the superblock's is accepted: at 100, an extent from 101 passes and
    // one from 102 does not. The first comparison keeps the unsigned subtraction from wrapping for
    // older extents.
    if (generation > Generation && generation - Generation > 1)
      throw EParseError(
          Format("btrfs extent tree: extent %d comes from generation %d", {start, generation}));
    // Other flag bits are masked off. Having both kinds or neither fails the test below.
    const uint64_t kind = item.ReadU64(X::Flags) & (X::FlagData | X::FlagTreeBlock);
    if (kind != X::FlagData && kind != X::FlagTreeBlock)
      throw EParseError(
          Format("btrfs extent tree: extent %d is neither data nor a tree block", {start}));
    if (key.KeyType == BtrfsItem::ExtentItem) {
      // For an extent item the key's offset is the length in bytes, and a tree block is always one
      // node long.
      if (kind == X::FlagTreeBlock && key.Offset != static_cast<uint64_t>(NodeSize))
        throw EParseError(Format("btrfs extent tree: tree block extent %d has length %d",
                                 {start, key.Offset}));
      if (key.Offset == 0 || !InRange(key.Offset) ||
          key.Offset % static_cast<uint64_t>(SectorSize) != 0)
        throw EParseError(
            Format("btrfs extent tree: extent %d has length %d", {start, key.Offset}));
      AddExtent(static_cast<int64_t>(start), static_cast<int64_t>(key.Offset),
                "btrfs extent tree");
    } else {
      // A metadata item needs the skinny metadata feature. Its key offset is the block's level,
      // not a length, hence the limit of 8 here and NodeSize as the length below.
      if (kind != X::FlagTreeBlock || (Incompat & BtrfsFeature::IncompatSkinnyMetadata) == 0 ||
          key.Offset >= static_cast<uint64_t>(BtrfsHeader::MaxLevel))
        throw EParseError(Format("btrfs extent tree: metadata item %d is invalid", {start}));
      AddExtent(static_cast<int64_t>(start), NodeSize, "btrfs extent tree");
    }
  } else if (key.KeyType == BtrfsItem::BlockGroup) {
    if ((RoCompat & BtrfsFeature::RoBlockGroupTree) != 0)
      throw EParseError(
          "btrfs extent tree holds a block group item although the block group tree is in use");
    BlockGroupItem(key, item);
  }
}

void TBtrfs::BlockGroupTreeItem(const TBtrfsKey& key, const TParseBuffer& item) {
  if (key.KeyType == BtrfsItem::BlockGroup) BlockGroupItem(key, item);
}

// Ties each item to exactly one chunk by start and length and stores its used count. Comparing the
// count here would be too early: in the extent tree the item can come before extents of its own
// group.
void TBtrfs::BlockGroupItem(const TBtrfsKey& key, const TParseBuffer& item) {
  namespace G = BtrfsBlockGroupItem;
  if (!InRange(key.ObjectId) || key.Offset == 0 || !InRange(key.Offset))
    throw EParseError("btrfs block group item has an invalid range");
  if (item.Size() < G::MinSize)
    throw EParseError(Format("btrfs block group item is %d bytes", {item.Size()}));
  const int64_t start = static_cast<int64_t>(key.ObjectId);
  const int64_t length = static_cast<int64_t>(key.Offset);
  const int32_t k = FindChunkExact(start, length);
  if (k < 0)
    throw EParseError(Format("btrfs block group item %d+%d matches no chunk", {start, length}));
  TBtrfsChunk& chunk = TreeChunks[static_cast<size_t>(k)];
  if (chunk.HasBlockGroup)
    throw EParseError(Format("btrfs block group item %d appears twice", {start}));
  const uint64_t object = item.ReadU64(G::ChunkObjectId);
  if (object != BtrfsItem::ChunkObjectId)
    throw EParseError(Format("btrfs block group item %d names chunk object %d", {start, object}));
  const uint64_t flags = item.ReadU64(G::Flags);
  if (flags != chunk.Flags)
    throw EParseError(Format("btrfs block group item %d has flags 0x%x, its chunk 0x%x",
                             {start, flags, chunk.Flags}));
  const int64_t used = item.ReadI64(G::Used);
  // The count is read as signed, so values from 2^63 up appear negative and are refused as well.
  if (used < 0 || used > chunk.Length)
    throw EParseError(Format("btrfs block group item %d says %d bytes used of %d",
                             {start, used, chunk.Length}));
  chunk.HasBlockGroup = true;
  chunk.BlockGroupUsed = used;
}

// Relies on the walk delivering keys in rising order: comparing with the end of the previous
// extent is then enough to exclude any overlap. After 1048576+16384 the next extent may start at
// 1064960 but not before it.
void TBtrfs::AddExtent(int64_t start, int64_t length, const std::string& name) {
  if (start < LastExtentEnd)
    throw EParseError(Format("%s: extent %d+%d overlaps the one before it", {name, start, length}));
  // The index is used without a test, so MapLogical has to throw for a range that does not lie
  // within one chunk.
  const int32_t k = MapLogical(start, length, name);
  TBtrfsChunk& chunk = TreeChunks[static_cast<size_t>(k)];
  // Both ranges are half-open, so an extent may touch a superblock stripe without overlapping it.
  for (const TExtent& super : chunk.SuperRanges)
    if (start < super.End() && super.Start < start + length)
      throw EParseError(
          Format("%s: extent %d+%d lies over a superblock stripe", {name, start, length}));
  // Every copy is marked. CheckFreeRange depends on this when it looks at the first stripe alone.
  for (size_t s = 0; s < chunk.StripeOffsets.size(); ++s)
    MarkPhysical(ChunkPhysical(k, s, start), length);
  chunk.ExtentBytes += length;  // bounded by the chunk's length: extents do not overlap
  LastExtentEnd = start + length;
}

// Compares the extents with their block group first, then all groups with the superblock. These
// are logical bytes, so a DUP chunk counts once here, unlike in DevExtentBytes.
void TBtrfs::CheckBlockGroupUsage() {
  int64_t sum = 0;
  for (const TBtrfsChunk& chunk : TreeChunks) {
    if (!chunk.HasBlockGroup)
      throw EParseError(Format("btrfs chunk %d has no block group item", {chunk.Logical}));
    if (chunk.ExtentBytes != chunk.BlockGroupUsed)
      Decline(Format("btrfs block group %d says %d bytes used, its extents %d",
                     {chunk.Logical, chunk.BlockGroupUsed, chunk.ExtentBytes}));
    sum = CheckedAdd(sum, chunk.BlockGroupUsed, "btrfs block group use");
  }
  if (sum != BytesUsed)
    Decline(Format("btrfs superblock says %d bytes used, the block groups %d", {BytesUsed, sum}));
}

// Replays the free space tree against the finished allocation map, one block group at a time.
// FreeSpaceTreeItem opens a group at its info item, and FinishFreeGroup closes it.
void TBtrfs::VerifyFreeSpaceTree() {
  CurrentGroup = -1;
  SkipStart = SkipEnd = 0;
  InFreeRun = false;
  WalkRootTree(BtrfsTree::FreeSpace, &TBtrfs::FreeSpaceTreeItem, "btrfs free space tree");
  // The last group has no info item after it to close it, so its tail and its extent count are
  // checked here.
  FinishFreeGroup();
  for (const TBtrfsChunk& chunk : TreeChunks)
    if (!chunk.HasFreeSpaceInfo)
      Decline(Format("btrfs free space tree has no entry for block group %d", {chunk.Logical}));
}

// Within the key order a group's info item (type 198) precedes its free extents (199) and bitmaps
// (200), even one that starts at the same address. Items can therefore be judged by the group
// currently open.
void TBtrfs::FreeSpaceTreeItem(const TBtrfsKey& key, const TParseBuffer& item) {
  if (key.KeyType != BtrfsItem::FreeSpaceInfo && key.KeyType != BtrfsItem::FreeSpaceExtent &&
      key.KeyType != BtrfsItem::FreeSpaceBitmap)
    return;
  // The last test bounds the sum, so a + b below cannot overflow.
  if (!InRange(key.ObjectId) || !InRange(key.Offset) ||
      key.Offset > static_cast<uint64_t>(MaxAddress) - key.ObjectId)
    throw EParseError("btrfs free space tree: item range is invalid");
  const int64_t a = static_cast<int64_t>(key.ObjectId);
  const int64_t b = static_cast<int64_t>(key.Offset);

  if (key.KeyType == BtrfsItem::FreeSpaceInfo) {
    namespace F = BtrfsFreeSpaceInfo;
    // Must come before the group state is overwritten: the previous group's tail is still to be
    // compared.
    FinishFreeGroup();
    const int32_t k = FindChunkExact(a, b);
    if (k >= 0) {
      TBtrfsChunk& chunk = TreeChunks[static_cast<size_t>(k)];
      if (item.Size() < F::MinSize)
        throw EParseError(Format("btrfs free space tree: info item for block group %d is %d bytes",
                                 {a, item.Size()}));
      if (chunk.HasFreeSpaceInfo)
        throw EParseError(Format("btrfs free space tree: block group %d appears twice", {a}));
      const uint32_t flags = item.ReadU32(F::Flags);
      if ((flags & ~F::FlagUsesBitmaps) != 0)
        throw EParseError(
            Format("btrfs free space tree: block group %d has flags 0x%x", {a, flags}));
      chunk.HasFreeSpaceInfo = true;
      CurrentGroup = k;
      // FreeCursor is the address up to which the group has been compared, and NextBitmap is where
      // the next bitmap must start. Both begin at the group's start.
      FreeExpected = item.ReadU32(F::ExtentCount);
      UsesBitmaps = (flags & F::FlagUsesBitmaps) != 0;
      FreeCursor = a;
      FreeListed = 0;
      NextBitmap = a;
      InFreeRun = false;
      return;
    }
    // An info item without a chunk is tolerated if it overlaps none, and its range is remembered
    // so that the items inside it are passed over. Partial overlap with a chunk is an error.
    for (const TBtrfsChunk& chunk : TreeChunks)
      if (chunk.Logical < a + b && a < chunk.Logical + chunk.Length)
        throw EParseError(
            Format("btrfs free space tree: block group %d+%d matches no chunk", {a, b}));
    SkipStart = a;
    SkipEnd = a + b;
    return;
  }

  // No group is open here, either because none has begun or because the last info item matched no
  // chunk.
  if (CurrentGroup < 0) {
    if (a >= SkipStart && a + b <= SkipEnd) return;
    throw EParseError(
        Format("btrfs free space tree: free space %d+%d belongs to no block group", {a, b}));
  }
  const TBtrfsChunk& chunk = TreeChunks[static_cast<size_t>(CurrentGroup)];
  if (b <= 0 || a % SectorSize != 0 || b % SectorSize != 0 || a < chunk.Logical ||
      a + b > chunk.Logical + chunk.Length)
    throw EParseError(Format("btrfs free space tree: free space %d+%d lies outside block group %d",
                             {a, b, chunk.Logical}));
  const bool bitmap = key.KeyType == BtrfsItem::FreeSpaceBitmap;
  // A group lists its free space as extents or as bitmaps, never as a mixture.
  if (bitmap != UsesBitmaps)
    throw EParseError(
        Format("btrfs free space tree: item %d is not in the form its block group uses", {a}));
  if (bitmap) FreeSpaceBitmap(a, b, item);
  else AddFreeExtent(a, b);
}

// Checks two things: the gap since the last free extent must be allocated, and the extent itself
// free. With the cursor at 0x100000, an extent 0x104000+0x8000 tests 16 KiB as allocated and 32
// KiB as free, then moves the cursor to 0x10C000.
void TBtrfs::AddFreeExtent(int64_t start, int64_t length) {
  if (start < FreeCursor)
    throw EParseError(
        Format("btrfs free space tree extent %d+%d is out of order", {start, length}));
  CheckFreeRange(FreeCursor, start - FreeCursor, false);
  CheckFreeRange(start, length, true);
  FreeCursor = start + length;
  ++FreeListed;
}

// Turns the set bits, which mean free sectors, into runs for AddFreeExtent. InFreeRun and RunStart
// outlive the call, so a run that crosses into the next bitmap is reported once, as one extent.
void TBtrfs::FreeSpaceBitmap(int64_t start, int64_t length, const TParseBuffer& item) {
  if (start != NextBitmap)
    throw EParseError(
        Format("btrfs free space tree: bitmap %d does not follow the one before it", {start}));
  const int64_t n = length / SectorSize;
  // At 4096-byte sectors a bitmap over 1 MiB has 256 bits and must be exactly 32 bytes.
  if (item.Size() != CeilDiv(n, 8))
    throw EParseError(Format("btrfs free space tree: bitmap %d of %d bytes does not cover %d sectors",
                             {start, item.Size(), n}));
  const TBitVector bits = TBitVector::CreateFromBytes(item.ReadBytes(0, item.Size()), n);
  int64_t position = 0;
  for (;;) {
    // Looks for the next change: a set bit outside a run, a clear bit inside one. For bits 0 0 1 1
    // 1 0, index 2 opens a run and index 5 closes it, giving start+8192 with a length of 12288.
    const int64_t index = bits.FindNext(position, !InFreeRun);
    if (index < 0) break;
    const int64_t at = start + index * SectorSize;
    if (!InFreeRun) RunStart = at;
    else AddFreeExtent(RunStart, at - RunStart);
    InFreeRun = !InFreeRun;
    position = index + 1;
  }
  NextBitmap = start + length;
}

// Closes the open group and does nothing if there is none, so it can be called before each info
// item and once after the walk.
void TBtrfs::FinishFreeGroup() {
  if (CurrentGroup < 0) return;
  const TBtrfsChunk& chunk = TreeChunks[static_cast<size_t>(CurrentGroup)];
  const int64_t end = chunk.Logical + chunk.Length;
  if (UsesBitmaps) {
    // FreeSpaceBitmap already excludes gaps between bitmaps; this excludes a missing end.
    if (NextBitmap != end)
      throw EParseError(Format("btrfs free space bitmaps of block group %d stop at %d",
                               {chunk.Logical, NextBitmap}));
    // A run still open here reaches the group's end. It has to be added before the tail check
    // below, which would otherwise expect that space to be allocated.
    if (InFreeRun) {
      InFreeRun = false;
      AddFreeExtent(RunStart, end - RunStart);
    }
  }
  CheckFreeRange(FreeCursor, end - FreeCursor, false);
  // Runs found in bitmaps count as extents too, since both forms go through AddFreeExtent.
  if (FreeListed != FreeExpected)
    Decline(Format("btrfs free space tree says block group %d has %d free extents, it lists %d",
                   {chunk.Logical, FreeExpected, FreeListed}));
  // Cleared last, because CheckFreeRange finds its chunk through CurrentGroup.
  CurrentGroup = -1;
}

// Compares a logical range of the open group with the allocation map: a free range must have no
// bit set, an allocated one all of them. An empty range passes at once.
void TBtrfs::CheckFreeRange(int64_t start, int64_t length, bool isFree) {
  const TBtrfsChunk& chunk = TreeChunks[static_cast<size_t>(CurrentGroup)];
  const int64_t end = start + length;
  int64_t position = start;
  while (position < end) {
    // Superblock stripes are neither free nor extents: skip them.
    int64_t next = end;
    bool skipped = false;
    // Either jumps over the superblock range holding position or ends the piece at the nearest one
    // ahead. A range of 0 to 256 KiB with an excluded part from 64 to 128 KiB is tested as 0 to 64
    // and 128 to 256 KiB.
    for (const TExtent& super : chunk.SuperRanges) {
      if (position >= super.Start && position < super.End()) {
        position = std::min(super.End(), end);
        skipped = true;
        break;
      }
      if (super.Start > position) next = std::min(next, super.Start);
    }
    // Starts over at the new position, which may lie in another superblock range or at the end.
    if (skipped) continue;
    // The first stripe stands for all, as the other copies were marked together with it.
    const int64_t first = ChunkPhysical(CurrentGroup, 0, position) / SectorSize;
    const int64_t count = (next - position) / SectorSize;
    const int64_t set = Allocation->CountSet(first, count);
    if (isFree && set > 0)
      Decline(Format("btrfs free space tree calls %d+%d free but the extent tree allocates it",
                     {position, next - position}));
    if (!isFree && set < count)
      Decline(Format("btrfs free space tree calls %d+%d allocated but the extent tree does not",
                     {position, next - position}));
    position = next;
  }
}

// Each sector from which a tree block was read must be marked in the allocation map. Claims and
// Allocation both count in device sectors, so an index into one is valid in the other.
void TBtrfs::CheckTreeBlocks() {
  // Claimed sectors come in runs of a node each: test a run at a time.
  int64_t unit = Claims->FindNextClaimed(0);
  const int64_t units = Claims->Units().Count();
  while (unit >= 0) {
    int64_t runEnd = Claims->Units().FindNext(unit, false);
    // No unclaimed sector follows, so the run extends to the end of the device.
    if (runEnd < 0) runEnd = units;
    if (Allocation->CountSet(unit, runEnd - unit) != runEnd - unit) {
      // Finds the first unmarked sector of the run for the message; the address reported is
      // physical.
      const int64_t missing = Allocation->FindNext(unit, false, runEnd);
      Decline(Format("btrfs tree block at %d is not allocated by the extent tree",
                     {missing * SectorSize}));
    }
    unit = runEnd < units ? Claims->FindNextClaimed(runEnd) : -1;
  }
}

}  // namespace pelmor
