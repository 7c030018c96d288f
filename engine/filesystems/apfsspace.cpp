// APFS space manager, chunk bitmaps, reserved areas and the main free queue.
#include <algorithm>

#include "engine/containers/container.h"
#include "engine/core/arith.h"
#include "engine/core/errors.h"
#include "engine/filesystems/apfs.h"

namespace pelmor {

namespace {

const char* const FreeQueueName = "APFS free queue tree";

bool RecordAfter(const TQueueRecord& a, const TQueueRecord& b) {
  // a strictly after b: transaction (unsigned) first, then first block (signed).
  return a.Xid > b.Xid || (a.Xid == b.Xid && a.First > b.First);
}

}  // namespace

// Geometry comes first, each value checked against the container, because the later steps divide
// by these values and index with them. The address table then leads to the chunk bitmaps, which
// fill Allocation. Only once the totals agree are the internal pool reserved and the free queue
// fields stored for ApplyFreeQueue. BlockSize, BlockCount, CheckpointXid, Claims and Allocation
// must be ready before the call.
void TApfs::ReadSpaceManager() {
  const TParseBuffer sm = EphemeralBuffer(SpacemanIndex, "APFS space manager");
  const uint32_t type = sm.ReadU32(ApfsObj::Type);
  if ((type & ApfsTypeMask) != ApfsTypeSpaceman)
    throw EParseError(Format("APFS space manager has object type 0x%x", {type}));
  const uint32_t blockSize = sm.ReadU32(ApfsSm::BlockSize);
  if (blockSize != static_cast<uint32_t>(BlockSize))
    throw EParseError(
        Format("APFS space manager block size %d differs from the container's", {blockSize}));
  BlocksPerChunk = sm.ReadU32(ApfsSm::BlocksPerChunk);
  // One bitmap block holds one bit per container block, so 4096-byte blocks give chunks of 4096 *
  // 8 = 32768 blocks. ReadChunkInfo loads exactly one bitmap block per chunk and depends on this
  // equality.
  if (BlocksPerChunk != static_cast<int64_t>(BlockSize) * 8)
    throw EParseError(
        Format("APFS chunk of %d blocks does not match one bitmap block", {BlocksPerChunk}));
  ChunksPerCib = sm.ReadU32(ApfsSm::ChunksPerCib);
  // Zero is refused because the value is a divisor below. The upper bound keeps each entry that
  // ReadChunkInfoBlock slices within a single block.
  if (ChunksPerCib == 0 || ChunksPerCib > (BlockSize - ApfsSm::ListEntries) / ApfsSm::ChunkInfoSize)
    throw EParseError(Format("APFS %d chunks per chunk-info block cannot fit", {ChunksPerCib}));
  CibsPerCab = sm.ReadU32(ApfsSm::CibsPerCab);
  if (CibsPerCab == 0 || CibsPerCab > (BlockSize - ApfsSm::ListEntries) / ApfsSm::CabEntrySize)
    throw EParseError(
        Format("APFS %d chunk-info blocks per address block cannot fit", {CibsPerCab}));
  const int64_t devBlocks = sm.ReadI64(ApfsSm::BlockCount);
  if (devBlocks != BlockCount)
    throw EParseError(
        Format("APFS space manager covers %d blocks, the container %d", {devBlocks, BlockCount}));
  ChunkCount = sm.ReadI64(ApfsSm::ChunkCount);
  // A short last chunk still counts as one: 100000 blocks in chunks of 32768 need 4 chunks.
  if (ChunkCount != CeilDiv(BlockCount, BlocksPerChunk))
    throw EParseError(
        Format("APFS space manager counts %d chunks for %d blocks", {ChunkCount, BlockCount}));
  CibCount = sm.ReadU32(ApfsSm::CibCount);
  if (CibCount != CeilDiv(ChunkCount, ChunksPerCib))
    throw EParseError(Format("APFS space manager counts %d chunk-info blocks for %d chunks",
                             {CibCount, ChunkCount}));
  const int64_t cabCount = sm.ReadU32(ApfsSm::CabCount);
  const int64_t statedFree = sm.ReadI64(ApfsSm::FreeCount);
  const int64_t tableOffset = sm.ReadU32(ApfsSm::AddrOffset);
  const uint64_t tier2 = sm.ReadU64(ApfsSm::Tier2BlockCount);
  if (tier2 != 0)
    throw EParseError(
        TReasonKind::rkUnsupported,
        Format("APFS Fusion Drive containers are not supported (second tier holds %d blocks)",
               {tier2}));
  if (cabCount != 0 && cabCount != CeilDiv(CibCount, CibsPerCab))
    throw EParseError(Format("APFS space manager counts %d address blocks for %d chunk-info blocks",
                             {cabCount, CibCount}));
  // The address table has two layouts. Without address blocks it names the chunk-info blocks
  // directly; otherwise it names address blocks, which in turn list the chunk-info blocks. The
  // number of entries to read follows from that choice.
  const int64_t entries = cabCount != 0 ? cabCount : CibCount;
  if (tableOffset + 8 * entries > sm.Size())
    throw EParseError(Format("APFS space manager address table at %d does not fit", {tableOffset}));

  // The readers below use these counters as running indexes, so entries must be visited in table
  // order, starting from zero.
  ChunksSeen = 0;
  CibsSeen = 0;
  FreeCounted = 0;
  for (int64_t i = 0; i < entries; ++i) {
    const int64_t address = sm.ReadI64(tableOffset + 8 * i);
    if (cabCount != 0)
      ReadAddressBlock(address, i);
    else
      ReadChunkInfoBlock(address);
  }
  if (ChunksSeen != ChunkCount || CibsSeen != CibCount)
    throw EParseError(
        Format("APFS chunk-info blocks describe %d chunks of %d", {ChunksSeen, ChunkCount}));
  // The sum comes from the chunk records and not from Allocation, so marking reserved ranges
  // cannot disturb the comparison.
  if (FreeCounted != statedFree)
    throw EParseError(Format("APFS space manager says %d free blocks, the chunk bitmaps %d",
                             {statedFree, FreeCounted}));

  // The internal pool is reserved whole; its own bitmap and free queue are not read.
  ReserveRange(sm.ReadI64(ApfsSm::IpBmBase), sm.ReadU32(ApfsSm::IpBmBlockCount),
               "APFS internal pool bitmap");
  ReserveRange(sm.ReadI64(ApfsSm::IpBase), sm.ReadI64(ApfsSm::IpBlockCount), "APFS internal pool");

  FreeQueueCount = sm.ReadI64(ApfsSm::FqCount);
  FreeQueueTree = sm.ReadU64(ApfsSm::FqTreeOid);
  FreeQueueOldestXid = sm.ReadU64(ApfsSm::FqOldestXid);
  FreeQueueNodeLimit = sm.ReadU16(ApfsSm::FqNodeLimit);
}

// An address block must state its own position in the table and list exactly its share of the
// chunk-info blocks. With 10 such blocks at 4 per address block, indexes 0, 1 and 2 must list 4, 4
// and 2.
void TApfs::ReadAddressBlock(int64_t address, int64_t index) {
  const TParseBuffer cab =
      ReadClaimedObject(address, 1, ApfsTypeCab, "APFS chunk-info address block");
  const uint32_t stated = cab.ReadU32(ApfsSm::ListIndex);
  if (stated != index)
    throw EParseError(
        Format("APFS chunk-info address block %d claims index %d", {index, stated}));
  const uint32_t count = cab.ReadU32(ApfsSm::ListCount);
  const int64_t expected = ItemsInGroup(CibCount, index, CibsPerCab);
  if (count != expected)
    throw EParseError(Format("APFS chunk-info address block %d lists %d blocks, expected %d",
                             {index, count, expected}));
  for (uint32_t i = 0; i < count; ++i)
    ReadChunkInfoBlock(cab.ReadI64(ApfsSm::ListEntries + ApfsSm::CabEntrySize * i));
}

// CibsSeen is the index of the block being read and ChunksSeen that of its next chunk. Both run on
// across address blocks, which is how a missing, repeated or swapped block shows up as a wrong
// index or a wrong count.
void TApfs::ReadChunkInfoBlock(int64_t address) {
  if (CibsSeen >= CibCount)
    throw EParseError(Format("APFS chunk-info block %d is one more than the space manager counts",
                             {CibsSeen}));
  const TParseBuffer cib = ReadClaimedObject(address, 1, ApfsTypeCib, "APFS chunk-info block");
  const uint32_t stated = cib.ReadU32(ApfsSm::ListIndex);
  if (stated != CibsSeen)
    throw EParseError(Format("APFS chunk-info block %d claims index %d", {CibsSeen, stated}));
  const uint32_t count = cib.ReadU32(ApfsSm::ListCount);
  const int64_t expected = ItemsInGroup(ChunkCount, CibsSeen, ChunksPerCib);
  if (count != expected)
    throw EParseError(Format("APFS chunk-info block %d lists %d chunks, expected %d",
                             {CibsSeen, count, expected}));
  for (uint32_t i = 0; i < count; ++i)
    ReadChunkInfo(cib.Slice(Format("APFS chunk %d info", {ChunksSeen}),
                            ApfsSm::ListEntries + ApfsSm::ChunkInfoSize * i, ApfsSm::ChunkInfoSize));
  // Advanced only after the last chunk, so that the checks and messages above refer to the current
  // block.
  ++CibsSeen;
}

// Checks one chunk record, merges its bitmap into Allocation and adds its free blocks to the
// running total. A chunk's position is derived from ChunksSeen, and the record has to agree with
// it.
void TApfs::ReadChunkInfo(const TParseBuffer& record) {
  const int64_t c = ChunksSeen;
  if (record.ReadU64(ApfsSm::CiXid) > CheckpointXid)
    throw EParseError(Format("APFS chunk %d was written after its checkpoint", {c}));
  const int64_t first = record.ReadI64(ApfsSm::CiAddr);
  const int64_t count = record.ReadU32(ApfsSm::CiBlockCount);
  const int64_t expectedFirst = c * BlocksPerChunk;
  // The last chunk may be shorter. For 100000 blocks in chunks of 32768, chunk 3 starts at 98304
  // and covers 1696 blocks.
  const int64_t expectedCount = ItemsInGroup(BlockCount, c, BlocksPerChunk);
  if (first != expectedFirst || count != expectedCount)
    throw EParseError(Format("APFS chunk %d covers blocks %d+%d, the device record says %d+%d",
                             {c, first, count, expectedFirst, expectedCount}));
  const int64_t freeCount = record.ReadU32(ApfsSm::CiFreeCount);
  if (freeCount > count)
    throw EParseError(Format("APFS chunk %d claims %d free blocks of %d", {c, freeCount, count}));
  const int64_t bitmap = record.ReadI64(ApfsSm::CiBitmap);
  // A zero address means that no bitmap is stored. That is accepted only for a chunk that is free
  // throughout, and Allocation then needs no change.
  if (bitmap != 0) {
    if (bitmap < 0 || bitmap >= BlockCount)
      throw EParseError(
          Format("APFS chunk %d bitmap at block %d lies outside the container", {c, bitmap}));
    // The range check above comes first, so the byte offset computed here lies within the
    // container. The claim records the bitmap's own block as taken by this structure.
    Claims->Claim(bitmap * BlockSize, BlockSize, Format("APFS chunk %d bitmap", {c}));
    const TBitVector bits = TBitVector::CreateFromBytes(ReadBlocks(bitmap, 1), count);
    // A set bit is a block in use, so the free blocks are the rest. Only the first count bits are
    // taken, which leaves the unused tail of a short last chunk's bitmap out of the tally.
    const int64_t counted = count - bits.CountAll();
    if (counted != freeCount)
      throw EParseError(Format("APFS chunk %d record says %d free blocks, its bitmap %d",
                               {c, freeCount, counted}));
    Allocation->CopySetBits(first, bits, 0, count);
  } else if (freeCount != count) {
    throw EParseError(Format("APFS chunk %d has no bitmap yet %d of its %d blocks are in use",
                             {c, count - freeCount, count}));
  }
  FreeCounted += freeCount;
  ChunksSeen = c + 1;
}

// Marks a run as in use whatever the bitmaps say, and remembers it in Reserved so that
// CheckFreeQueue can refuse to release any part of it. An empty run returns before its start is
// examined, so an absent area may carry any address.
void TApfs::ReserveRange(int64_t first, int64_t count, const std::string& name) {
  if (count == 0) return;
  if (!RunInside(first, count))
    throw EParseError(Format("%s %d+%d lies outside the container", {name, first, count}));
  Allocation->SetRange(first, count, true);
  Reserved.Add(first, count);
}

// Must run before ApplyFreeQueue, which tests the queue against the areas collected here. A
// jumpstart address of zero means there is none, and the keybag has been handled by then.
void TApfs::ReserveKeybagAndJumpstart() {
  const TParseBuffer& sb = *Superblock;
  ReserveRange(sb.ReadI64(ApfsNx::KeybagFirst), sb.ReadI64(ApfsNx::KeybagCount), "APFS keybag");
  const int64_t jumpstart = sb.ReadI64(ApfsNx::EfiJumpstart);
  if (jumpstart == 0) return;
  const TParseBuffer js = ReadClaimedObject(jumpstart, 1, ApfsTypeJumpstart, "APFS EFI jumpstart");
  Reserved.Add(jumpstart, 1);
  if (!js.HasText(ApfsJs::Magic, "JSDR")) throw EParseError("APFS EFI jumpstart magic is missing");
  const uint32_t count = js.ReadU32(ApfsJs::ExtentCount);
  // Bounds the list to what fits in the block before any extent is read.
  if (count > (BlockSize - ApfsJs::Extents) / ApfsJs::ExtentSize)
    throw EParseError(Format("APFS EFI jumpstart lists %d extents", {count}));
  for (uint32_t i = 0; i < count; ++i) {
    const int64_t at = ApfsJs::Extents + ApfsJs::ExtentSize * i;
    ReserveRange(js.ReadI64(at), js.ReadI64(at + 8), "APFS EFI driver extent");
  }
}

// Releases the queued blocks all or not at all: the whole queue is gathered and checked before the
// first bit is cleared. The result is a note on blocks that were kept, or empty text when there is
// nothing to report. Call it once, since the visited marks, the node count and the record count
// are not reset here.
std::string TApfs::ApplyFreeQueue(bool release) {
  if (FreeQueueCount <= 0) return "";
  Reserved.Normalize();
  try {
    WalkFreeQueue(FreeQueueTree, -1);
    CheckFreeQueue();
  } catch (const EParseError& e) {
    // A damaged queue releases nothing: its blocks stay allocated.
    return Format("%d blocks freed but not yet released are kept: %s",
                  {FreeQueueCount, e.Message()});
  }
  // The queue is walked and checked even when nothing may be released, so a damaged queue is
  // reported with its own reason rather than this one.
  if (!release)
    return Format("%d blocks freed but not yet released are kept: %s",
                  {FreeQueueCount, "a volume holds snapshots or the volume list cannot be read"});
  for (int32_t i = 0; i < QueueRecordCount; ++i) {
    const TQueueRecord& r = QueueRecords[static_cast<size_t>(i)];
    // Blocks freed by the checkpoint's own transaction may still be needed by it.
    if (r.Xid < CheckpointXid) Allocation->SetRange(r.First, r.Count, false);
  }
  return "";
}

// Collects the queue's records depth first, which yields them in key order across all leaves. An
// expected level of -1 marks the root; children get their parent's level less one, so they are
// never taken for it.
void TApfs::WalkFreeQueue(uint64_t oid, int32_t expectedLevel) {
  const int32_t index = IndexOfEphemeral(oid);
  if (index < 0)
    throw EParseError(
        Format("%s node 0x%x is not among the checkpoint's objects", {FreeQueueName, oid}));
  TEphemeral& entry = Ephemerals[static_cast<size_t>(index)];
  // The mark stops loops and shared children, which would otherwise recurse without end or list
  // records twice.
  if (entry.Visited) throw EParseError(Format("%s reaches a node twice", {FreeQueueName}));
  entry.Visited = true;
  ++QueueNodes;
  // A limit of zero means that no limit is applied.
  if (FreeQueueNodeLimit > 0 && QueueNodes > FreeQueueNodeLimit)
    throw EParseError(Format("%s has more nodes than its limit", {FreeQueueName}));
  if (entry.Size != BlockSize) throw EParseError(Format("%s node is not one block", {FreeQueueName}));
  const TParseBuffer node = EphemeralBuffer(index, "APFS free queue tree node");
  const uint16_t flags = node.ReadU16(ApfsNode::Flags);
  if ((node.ReadU32(ApfsObj::Type) & ApfsStorageEphemeral) == 0 ||
      node.ReadU32(ApfsObj::Subtype) != ApfsSubtypeFreeQueue)
    throw EParseError(Format("%s node is of another kind", {FreeQueueName}));
  if ((flags & ApfsNode::FlagFixed) == 0)
    throw EParseError(Format("%s node has no fixed-size entries", {FreeQueueName}));
  const int32_t level = CheckNodeHeader(node, expectedLevel, FreeQueueName);
  const TNodeTable t = NodeTable(node, 4, FreeQueueName);
  const bool root = expectedLevel == -1;
  const int64_t info = node.Size() - ApfsNode::InfoSize;
  if (root && (node.ReadU32(info + ApfsNode::InfoNodeSize) != static_cast<uint32_t>(BlockSize) ||
               node.ReadU32(info + ApfsNode::InfoKeySize) != 16 ||
               node.ReadU32(info + ApfsNode::InfoValueSize) != 8))
    throw EParseError(Format("%s states other node, key or value sizes", {FreeQueueName}));

  for (uint32_t i = 0; i < t.KeyCount; ++i) {
    // Each table slot is 4 bytes, two for the key offset and two for the value offset. Keys are
    // counted forward from KeyArea and values backward from ValueEnd, so a value offset of 8 names
    // the last 8 bytes before ValueEnd.
    const int64_t e = t.TableStart + 4 * static_cast<int64_t>(i);
    const int64_t key = t.KeyArea + node.ReadU16(e);
    const uint16_t v = node.ReadU16(e + 2);
    if (level == 0) {
      TQueueRecord r;
      r.Xid = node.ReadU64(key);
      r.First = node.ReadI64(key + 8);
      // A record without a value stands for a single block. A stored count below 2 is refused,
      // which leaves one way to write each run length.
      if (v == ApfsNode::NoValue) {
        r.Count = 1;
      } else {
        r.Count = node.ReadI64(t.ValueEnd - v);
        if (r.Count < 2)
          throw EParseError(Format("APFS free queue record states a run of %d blocks", {r.Count}));
      }
      // The comparison is strict and reaches across leaves, so a repeated key is refused as well.
      if (QueueRecordCount > 0 &&
          !RecordAfter(r, QueueRecords[static_cast<size_t>(QueueRecordCount - 1)]))
        throw EParseError("APFS free queue records are out of order");
      // Each record covers at least one block, so there cannot be more records than queued blocks.
      // This also bounds the growth of the array below.
      if (QueueRecordCount >= FreeQueueCount)
        throw EParseError(Format("APFS free queue lists more records than the %d blocks it holds",
                                 {FreeQueueCount}));
      if (QueueRecordCount >= static_cast<int32_t>(QueueRecords.size()))
        QueueRecords.resize(2 * static_cast<size_t>(QueueRecordCount) + 64);
      QueueRecords[static_cast<size_t>(QueueRecordCount++)] = r;
    } else {
      if (v == ApfsNode::NoValue)
        throw EParseError(Format("%s index entry names no child", {FreeQueueName}));
      WalkFreeQueue(node.ReadU64(t.ValueEnd - v), level - 1);
    }
  }
  if (root) {
    // The count includes the root and is complete only after the recursion has returned.
    const uint64_t stated = node.ReadU64(info + ApfsNode::InfoNodeCount);
    if (stated != static_cast<uint64_t>(QueueNodes))
      throw EParseError(Format("%s states %d nodes and has %d", {FreeQueueName, stated, QueueNodes}));
  }
}

// Nothing is released unless each record passes here. Allocation is only read, so a failure leaves
// it as it was.
void TApfs::CheckFreeQueue() {
  TExtentList runs;
  int64_t total = 0;
  for (int32_t i = 0; i < QueueRecordCount; ++i) {
    const TQueueRecord& r = QueueRecords[static_cast<size_t>(i)];
    if (r.Xid > CheckpointXid)
      throw EParseError(Format("APFS free queue record of transaction %d is newer than its checkpoint",
                               {r.Xid}));
    if (r.First <= 0 || !RunInside(r.First, r.Count))
      throw EParseError(
          Format("APFS free queue record %d+%d lies outside the container", {r.First, r.Count}));
    if (Reserved.Overlaps(r.First, r.Count))
      throw EParseError(
          Format("APFS free queue record %d+%d reaches into a reserved area", {r.First, r.Count}));
    // Queued blocks still count as in use in the bitmaps until ApplyFreeQueue clears them. A block
    // already free there contradicts the queue.
    if (Allocation->CountSet(r.First, r.Count) != r.Count)
      throw EParseError(Format("APFS free queue record %d+%d covers blocks the bitmaps call free",
                               {r.First, r.Count}));
    runs.Add(r.First, r.Count);
    total += r.Count;
  }
  // Shared blocks make the merged length smaller than the sum: runs 10+5 and 12+5 add up to 10
  // blocks but cover only 7.
  if (runs.TotalLength() != total) throw EParseError("APFS free queue records overlap one another");
  if (total != FreeQueueCount)
    throw EParseError(Format("APFS free queue holds %d blocks, the space manager says %d",
                             {total, FreeQueueCount}));
  // Records are sorted by transaction first, so the first one must carry the oldest.
  if (QueueRecordCount > 0 && QueueRecords[0].Xid != FreeQueueOldestXid)
    throw EParseError(Format("APFS free queue starts at transaction %d, the space manager says %d",
                             {QueueRecords[0].Xid, FreeQueueOldestXid}));
}

}  // namespace pelmor
