/*
 * Loads a thin pool's metadata volume into a TThinPool and checks it against its own space maps on
 * the way. OpenThinPool runs one TThinReader, which validates the superblock, loads the metadata
 * bitmaps, walks the device details and the mapping trees, and then compares the data space map
 * with the mappings counted. The order matters: tree nodes need the metadata bitmaps, mappings
 * need the device list, and data bitmaps need the mapping and overflow counts. Problems leave as
 * exceptions, so the caller gets a complete pool or none.
 */
#include "engine/volumes/thin.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <string>
#include <unordered_map>

#include "engine/containers/container.h"
#include "engine/core/bits.h"
#include "engine/core/buffer.h"
#include "engine/core/crc.h"
#include "engine/core/errors.h"

namespace pelmor {

namespace {

constexpr const char* kRepair = "; run thin_check and thin_repair on the pool metadata in the guest";
constexpr uint64_t kNoUpperBound = std::numeric_limits<uint64_t>::max();

// The values index kLeafValueSize, so both lists must keep the same order.
enum TTreeKind : int32_t { tkTopLevel, tkMapping, tkDetails, tkDataIndex, tkDataCounts };
// The value size a leaf of each kind declares.
constexpr uint32_t kLeafValueSize[] = {8, 8, 24, 16, 4};

struct TCountEntry {
  int64_t Block = 0;
  int64_t Count = 0;
};

// The runs that one shared mapping node produced when it was first read, kept so that later
// devices can replay them without reading the subtree again.
struct TSharedRuns {
  int64_t Node = 0;
  TThinRuns Runs;
};

EDeclined Damaged(const std::string& message) { return EDeclined(TReasonKind::rkDamaged, message); }

// Counts the non-zero two-bit entries of 64-bit words.
int64_t CountNonZero(const uint8_t* words, int64_t wordCount) {
  int64_t count = 0;
  for (int64_t i = 0; i < wordCount; ++i) {
    uint64_t w = 0;
    // The word is built byte by byte, so the result depends neither on the host's byte order nor
    // on alignment.
    for (int b = 0; b < 8; ++b) w |= static_cast<uint64_t>(words[i * 8 + b]) << (8 * b);
    // Folds the high bit of each pair onto its low bit and masks the rest. The byte 0xE4 holds the
    // pairs 0, 1, 2 and 3, becomes 0x54 after the mask, and counts as 3.
    count += std::popcount((w | (w >> 1)) & 0x5555555555555555ULL);
  }
  return count;
}

// Entry i of a bitmap block: bit 2i of the little-endian words is the high bit of the value.
uint32_t BitmapEntry(const TParseBuffer& bitmap, int64_t i) {
  const uint64_t w = bitmap.ReadU64(thinsm::kBitmapData + (i / 32) * 8);
  // Entry 33 lies in the second word at shift 2. If bit 2 is set and bit 3 is clear, its value is
  // 2.
  const int shift = static_cast<int>(2 * (i % 32));
  return static_cast<uint32_t>(((w >> shift) & 1) << 1 | ((w >> (shift + 1)) & 1));
}

// Good for one Read: the pool is moved out at the end and the collected bitmaps are not cleared.
// The container is held by reference and must outlive the reader.
class TThinReader {
 public:
  TThinReader(const TContainer& meta, int64_t dataLength)
      : meta_(meta), dataLength_(dataLength), pool_(std::make_unique<TThinPool>()) {}

  std::unique_ptr<TThinPool> Read(int64_t expectedTransaction, int64_t expectedBlockSize);

 private:
  TParseBuffer ReadBlock(int64_t block, const std::string& what, const std::string& name) const;
  void CheckBlock(const TParseBuffer& b, int64_t block, uint32_t xorValue, const std::string& name,
                  bool declineChecksum = true) const;
  uint32_t MetaCount(int64_t block) const;
  void MustBeInUse(int64_t block) const;
  void ReadMetadataSpaceMap(const TParseBuffer& root);
  void ReadDataSpaceMap(const TParseBuffer& root);
  void Walk(int64_t block, TTreeKind kind, uint64_t low, uint64_t high, int32_t depth, bool shared);
  void VisitLeaf(TTreeKind kind, uint64_t key, const TParseBuffer& node, int64_t valueAt,
                 bool firstVisit, int32_t depth);
  void CheckDataBitmap(int64_t k, const TParseBuffer& node, int64_t entryAt);
  void AddRun(int64_t virtualBlock, int64_t dataBlock, int64_t count);

  const TContainer& meta_;
  int64_t dataLength_;
  std::unique_ptr<TThinPool> pool_;
  // The limit ReadBlock enforces. It is 1 until the superblock's own count has been checked.
  int64_t metadataBlocks_ = 0;
  std::vector<TParseBuffer> metaBitmaps_;
  // Blocks already assigned to some structure: the superblock, the space map index, bitmaps and
  // tree nodes. A bitmap may not land on a claimed block.
  TBitVector claimed_;
  // Tree nodes already read. It decides whether a leaf's mappings still have to be counted.
  TBitVector visited_;
  // For each block, the number of the last tree that reached it. Comparing it with currentTree_
  // saves clearing a set between trees.
  std::vector<uint32_t> treeOf_;
  uint32_t currentTree_ = 0;
  // References to each data block, counted once per leaf and stopping at 255, which then means 255
  // or more.
  std::vector<uint8_t> mapCounts_;
  std::vector<TCountEntry> countEntries_;
  // Runs parallel to the pool's device list; both grow together in the details walk.
  std::vector<bool> hasTree_;
  // A position in the device list, not a device id. It is set before a mapping tree is walked.
  int32_t currentDevice_ = -1;
  // Makes the next AddRun open a new run even if the mapping continues the last one.
  bool noMerge_ = false;
  std::vector<TSharedRuns> sharedRuns_;
  std::unordered_map<int64_t, size_t> sharedIndex_;  // node -> its entry in sharedRuns_
  int64_t indexCount_ = 0;
  int64_t allocatedSeen_ = 0;
};

TParseBuffer TThinReader::ReadBlock(int64_t block, const std::string& what,
                                    const std::string& name) const {
  // Checked before the multiplication below, so an arbitrary block number from disk cannot
  // overflow the byte offset.
  if (block < 0 || block >= metadataBlocks_)
    throw EParseError(Format("Thin pool %s at metadata block %d lies outside the %d blocks the superblock names",
                             {what, block, metadataBlocks_}));
  TBytes bytes(static_cast<size_t>(ThinBlockSize));
  meta_.ReadAt(block * ThinBlockSize, bytes.data(), static_cast<int32_t>(ThinBlockSize));
  return TParseBuffer(name, std::move(bytes), block * ThinBlockSize);
}

// The block number a block names and its checksum.
void TThinReader::CheckBlock(const TParseBuffer& b, int64_t block, uint32_t xorValue,
                             const std::string& name, bool declineChecksum) const {
  // A wrong pointer to an intact block passes a plain checksum, and the number stored in the block
  // reveals it. Testing it first reports such a case as a bad structure rather than as damage.
  const uint64_t own = b.ReadU64(thinsm::kBlockNr);
  if (own != static_cast<uint64_t>(block))
    throw EParseError(Format("%s claims to be block %d", {name, own}));
  // The xor value differs by block kind, so a sound block of another kind fails here too.
  if (b.ReadU32(0) != ThinBlockChecksum(b.Data(), xorValue)) {
    const std::string message = Format("%s fails its checksum%s", {name, kRepair});
    if (declineChecksum) throw Damaged(message);
    throw EParseError(message);
  }
}

// Returns 0 to 3, where 3 stands for three or more. It needs the metadata bitmaps, so
// ReadMetadataSpaceMap must have run.
uint32_t TThinReader::MetaCount(int64_t block) const {
  const int64_t k = block / thinsm::kEntriesPerBitmap;
  if (block < 0 || k >= static_cast<int64_t>(metaBitmaps_.size()))
    throw EParseError(Format("Thin pool metadata block %d has no space map bitmap", {block}));
  return BitmapEntry(metaBitmaps_[static_cast<size_t>(k)], block % thinsm::kEntriesPerBitmap);
}

void TThinReader::MustBeInUse(int64_t block) const {
  if (MetaCount(block) == 0)
    throw Damaged(Format("Thin pool metadata block %d is in use but its space map calls it free%s",
                         {block, kRepair}));
}

std::unique_ptr<TThinPool> TThinReader::Read(int64_t expectedTransaction, int64_t expectedBlockSize) {
  using namespace thinsb;
  if (meta_.VirtualSize() < ThinBlockSize)
    throw EParseError("Thin pool metadata volume is shorter than one block");
  // Lets ReadBlock accept block 0 and nothing else until the real count is known.
  metadataBlocks_ = 1;
  const TParseBuffer sb = ReadBlock(0, "superblock", "Thin pool superblock");
  // The magic comes before the checksum, so a volume that is no thin pool is reported as such and
  // not as a damaged one.
  if (sb.ReadU64(kMagic) != kMagicValue)
    throw EParseError("Thin pool metadata volume carries no superblock");
  if (sb.ReadU64(kBlockNr) != 0)
    throw EParseError(Format("Thin pool superblock claims to be block %d", {sb.ReadU64(kBlockNr)}));
  if (sb.ReadU32(0) != ThinBlockChecksum(sb.Data(), ThinSuperblockXor))
    throw Damaged(std::string("Thin pool superblock fails its checksum") + kRepair);
  const uint32_t version = sb.ReadU32(kVersion);
  if (version != 2)
    throw EParseError(TReasonKind::rkUnsupported,
                      Format("Thin pool metadata version %d is not supported", {version}));
  const uint32_t flags = sb.ReadU32(kFlags);
  // Tested before the general flag check, because this flag has its own outcome with repair
  // advice, while the others count as unsupported.
  if (flags & kFlagNeedsCheck)
    throw EDeclined(TReasonKind::rkUnclean,
                    std::string("Thin pool metadata is flagged needs_check") + kRepair);
  if (flags != 0)
    throw EParseError(TReasonKind::rkUnsupported, Format("Thin pool superblock has unknown flags 0x%x", {flags}));
  const uint32_t roFlags = sb.ReadU32(kCompatRoFlags);
  const uint32_t incompat = sb.ReadU32(kIncompatFlags);
  if (roFlags != 0 || incompat != 0)
    throw EParseError(TReasonKind::rkUnsupported,
                      Format("Thin pool metadata uses unknown features (0x%x, 0x%x)", {roFlags, incompat}));
  if (sb.ReadU64(kHeldRoot) != 0)
    throw EParseError(TReasonKind::rkUnsupported,
                      Format("Thin pool holds a metadata snapshot at block %d", {sb.ReadU64(kHeldRoot)}));
  pool_->TransactionId = sb.ReadI64(kTransactionId);
  if (pool_->TransactionId != expectedTransaction)
    throw EDeclined(TReasonKind::rkUnclean,
                    Format("Thin pool is at transaction %d, lvm expects %d; activate and deactivate "
                           "the pool in the guest", {pool_->TransactionId, expectedTransaction}));
  const uint32_t sectors = sb.ReadU32(kDataBlockSize);
  // 128 sectors give 65536 bytes, the smallest size accepted. 192 sectors give 98304, which is no
  // multiple of 65536 and is refused.
  pool_->DataBlockSize = static_cast<int64_t>(sectors) * 512;
  if (pool_->DataBlockSize < 65536 || pool_->DataBlockSize > 1073741824 ||
      pool_->DataBlockSize % 65536 != 0)
    throw EParseError(Format("Thin pool data block size %d sectors is invalid", {sectors}));
  if (pool_->DataBlockSize != expectedBlockSize)
    throw EParseError(Format("Thin pool data block size is %d bytes, lvm says %d",
                             {pool_->DataBlockSize, expectedBlockSize}));
  const uint32_t metaSectors = sb.ReadU32(kMetadataBlockSize);
  if (metaSectors != 8)
    throw EParseError(Format("Thin pool metadata block size %d sectors is not 8", {metaSectors}));
  const uint64_t count = sb.ReadU64(kMetadataBlocks);
  const int64_t holds = meta_.VirtualSize() / ThinBlockSize;
  // The count is compared unsigned, so a value with the top bit set fails as too large instead of
  // turning negative.
  if (count < 1 || count > static_cast<uint64_t>(kMaxMetadataBlocks) || count > static_cast<uint64_t>(holds))
    throw EParseError(Format("Thin pool superblock names %d metadata blocks, the volume holds %d", {count, holds}));
  metadataBlocks_ = static_cast<int64_t>(count);
  pool_->MetadataBlocks = metadataBlocks_;
  claimed_ = TBitVector(metadataBlocks_);
  visited_ = TBitVector(metadataBlocks_);
  treeOf_.assign(static_cast<size_t>(metadataBlocks_), 0);
  // Zero also fills treeOf_ and means no tree yet. A walk must therefore be preceded by an
  // increment, or its first node would count as reached twice.
  currentTree_ = 0;
  claimed_.SetBit(0);

  const TParseBuffer dataRoot = sb.Slice("Thin pool data space map root", kDataSpaceMapRoot, kSpaceMapRootSize);
  const int64_t dataBlocks = dataRoot.ReadI64(thinsm::kRootBlocks);
  const int64_t holdsData = dataLength_ / pool_->DataBlockSize;
  if (dataBlocks < 0 || dataBlocks > holdsData)
    throw EParseError(Format("Thin pool data space map covers %d blocks, the data volume holds %d",
                             {dataBlocks, holdsData}));
  const int64_t allocated = dataRoot.ReadI64(thinsm::kRootAllocated);
  if (allocated < 0 || allocated > dataBlocks)
    throw EParseError(Format("Thin pool data space map counts %d of %d blocks allocated", {allocated, dataBlocks}));
  pool_->DataBlocks = dataBlocks;
  mapCounts_.assign(static_cast<size_t>(dataBlocks), 0);

  // Must come before the first Walk, which asks these bitmaps for the reference count of the nodes
  // it reads.
  ReadMetadataSpaceMap(sb.Slice("Thin pool metadata space map root", kMetadataSpaceMapRoot, kSpaceMapRootSize));

  // Devices: the details first (they make the device list), then the mapping trees.
  ++currentTree_;
  Walk(sb.ReadI64(kDeviceDetailsRoot), tkDetails, 0, kNoUpperBound, 0, false);
  ++currentTree_;
  Walk(sb.ReadI64(kDataMappingRoot), tkTopLevel, 0, kNoUpperBound, 0, false);
  for (size_t i = 0; i < pool_->Devices.size(); ++i) {
    const TThinDevice& device = pool_->Devices[i];
    if (!hasTree_[i]) throw EParseError(Format("Thin device %d has details but no mapping tree", {device.Id}));
    int64_t sum = 0;
    // Runs replayed from shared nodes are in this sum too, so a snapshot is compared with its full
    // number of mapped blocks.
    for (const TThinRun& run : device.Runs) sum += run.Count;
    if (sum != device.MappedBlocks)
      throw Damaged(Format("Thin device %d maps %d blocks, its details say %d%s",
                           {device.Id, sum, device.MappedBlocks, kRepair}));
  }
  ReadDataSpaceMap(dataRoot);
  return std::move(pool_);
}

void TThinReader::ReadMetadataSpaceMap(const TParseBuffer& root) {
  const int64_t blocks = root.ReadI64(thinsm::kRootBlocks);
  if (blocks != metadataBlocks_)
    throw EParseError(Format("Thin pool metadata space map covers %d blocks, the superblock names %d",
                             {blocks, metadataBlocks_}));
  const int64_t allocated = root.ReadI64(thinsm::kRootAllocated);
  if (allocated < 0 || allocated > blocks)
    throw EParseError(Format("Thin pool metadata space map counts %d of %d blocks allocated", {allocated, blocks}));
  const int64_t indexBlock = root.ReadI64(thinsm::kRootBitmapRoot);
  const TParseBuffer index = ReadBlock(indexBlock, "space map index", "Thin pool metadata space map index");
  CheckBlock(index, indexBlock, ThinIndexXor, "Thin pool metadata space map index");
  // Rounds up: one block more than a full bitmap covers already needs a second one.
  const int64_t needed = (blocks + thinsm::kEntriesPerBitmap - 1) / thinsm::kEntriesPerBitmap;
  if (needed > thinsm::kMaxIndexEntries)
    throw EParseError(Format("Thin pool metadata space map needs %d bitmaps, the index holds %d",
                             {needed, thinsm::kMaxIndexEntries}));
  // Claimed before the bitmaps are read, so an index entry that points back at the index itself is
  // caught.
  claimed_.SetBit(indexBlock);
  std::vector<int64_t> bitmapBlocks;
  for (int64_t i = 0; i < needed; ++i) {
    const int64_t at = thinsm::kIndexEntries + thinsm::kIndexEntrySize * i + thinsm::kEntryBlock;
    const int64_t block = index.ReadI64(at);
    const TParseBuffer bitmap = ReadBlock(block, "space map bitmap", "Thin pool metadata space map bitmap");
    // ReadBlock has already checked the range, so the bit lookup is within bounds here.
    if (claimed_.Get(block))
      throw EParseError(Format("Thin pool metadata space map bitmap %d at block %d is another structure", {i, block}));
    CheckBlock(bitmap, block, ThinBitmapXor, Format("Thin pool metadata space map bitmap %d", {i}));
    metaBitmaps_.push_back(bitmap);
    claimed_.SetBit(block);
    bitmapBlocks.push_back(block);
  }
  // Delayed until the bitmaps are loaded, because the entry for a bitmap block may sit in a later
  // bitmap.
  MustBeInUse(0);
  MustBeInUse(indexBlock);
  for (int64_t block : bitmapBlocks) MustBeInUse(block);
  int64_t counted = 0;
  for (const TParseBuffer& bitmap : metaBitmaps_)
    counted += CountNonZero(bitmap.Data() + thinsm::kBitmapData, thinsm::kEntriesPerBitmap / 32);
  // Whole bitmaps are counted, including entries past the last block, so a total above the block
  // count means that some of those are set.
  if (counted > blocks)
    throw EParseError(Format("Thin pool metadata space map counts %d blocks of %d", {counted, blocks}));
  // thin_restore and thin_repair (0.9) write the allocated count one too high; the bitmaps,
  // which decide what is live, are checked block by block all the same.
  if (allocated != counted && allocated != counted + 1)
    throw Damaged(Format("Thin pool metadata space map counts %d blocks allocated, its bitmaps %d%s",
                         {allocated, counted, kRepair}));
}

void TThinReader::ReadDataSpaceMap(const TParseBuffer& root) {
  ++currentTree_;
  // The overflow counts are walked first because CheckDataBitmap looks them up while the index
  // tree is walked.
  Walk(root.ReadI64(thinsm::kRootCountRoot), tkDataCounts, 0, kNoUpperBound, 0, false);
  indexCount_ = 0;
  allocatedSeen_ = 0;
  ++currentTree_;
  Walk(root.ReadI64(thinsm::kRootBitmapRoot), tkDataIndex, 0, kNoUpperBound, 0, false);
  const int64_t needed = (pool_->DataBlocks + thinsm::kEntriesPerBitmap - 1) / thinsm::kEntriesPerBitmap;
  // Index keys are forced to run 0, 1, 2 and so on, so a matching count proves that no bitmap is
  // missing.
  if (indexCount_ != needed)
    throw EParseError(Format("Thin pool data space map has %d bitmaps, %d blocks need %d",
                             {indexCount_, pool_->DataBlocks, needed}));
  const int64_t allocated = root.ReadI64(thinsm::kRootAllocated);
  if (allocatedSeen_ != allocated)
    throw Damaged(Format("Thin pool data space map counts %d blocks allocated, its bitmaps %d%s",
                         {allocated, allocatedSeen_, kRepair}));
  pool_->AllocatedDataBlocks = allocated;
}

void TThinReader::AddRun(int64_t virtualBlock, int64_t dataBlock, int64_t count) {
  TThinRuns& runs = pool_->Devices[static_cast<size_t>(currentDevice_)].Runs;
  if (!runs.empty() && !noMerge_) {
    TThinRun& last = runs.back();
    // Both sides must continue. After a run of 3 from virtual 10 to data 50, the mapping 13 to 53
    // extends it to 4, while 13 to 60 opens a new run.
    if (virtualBlock == last.VirtualBlock + last.Count && dataBlock == last.DataBlock + last.Count) {
      last.Count += count;
      return;
    }
  }
  // Cleared once a run has been opened, so the mappings after it can merge again.
  noMerge_ = false;
  runs.push_back({virtualBlock, dataBlock, count});
}

// Walks depth first and visits leaves in key order. The bounds low and high are inclusive. The
// shared argument says that an ancestor is referenced more than once; a node's own count then no
// longer limits how often it may be reached.
void TThinReader::Walk(int64_t block, TTreeKind kind, uint64_t low, uint64_t high, int32_t depth,
                       bool shared) {
  using namespace thinnode;
  if (depth > kMaxDepth)
    throw EParseError(Format("Thin pool tree at block %d is deeper than %d levels", {block, kMaxDepth}));
  if (block < 0 || block >= metadataBlocks_)
    throw EParseError(Format("Thin pool tree node %d lies outside the %d metadata blocks", {block, metadataBlocks_}));
  uint32_t& tree = treeOf_[static_cast<size_t>(block)];
  if (tree == currentTree_) throw EParseError(Format("Thin pool tree node %d is reached twice from one tree", {block}));
  // Marked before the children are visited, so a link from below back to this node is caught as a
  // second arrival.
  tree = currentTree_;

  const bool seen = claimed_.Get(block);
  bool recording = false;
  size_t remembered = 0;
  if (!shared) {
    const uint32_t count = MetaCount(block);
    // Outside shared subtrees a second arrival needs a second reference, so a count of one
    // contradicts the walk.
    if (seen && count < 2)
      throw EParseError(Format("Thin pool tree node %d is reached twice but counted once", {block}));
    if (count >= 2) {
      shared = true;
      if (kind == tkMapping) {
        if (seen) {
          const auto recorded = sharedIndex_.find(block);
          if (recorded != sharedIndex_.end()) {
            // The mappings are replayed without raising mapCounts_, since the shared leaf holds
            // one reference to its data blocks however many devices reach it.
            for (const TThinRun& run : sharedRuns_[recorded->second].Runs)
              AddRun(run.VirtualBlock, run.DataBlock, run.Count);
            return;
          }
        }
        // Starts a fresh run, so everything from the remembered position on belongs to this node.
        // Merging into the previous run would put part of its mappings outside the recorded slice.
        noMerge_ = true;
        remembered = pool_->Devices[static_cast<size_t>(currentDevice_)].Runs.size();
        recording = !seen;
      }
    }
  }

  const std::string name = Format("Thin pool tree node %d", {block});
  const TParseBuffer node = ReadBlock(block, "tree node", name);
  CheckBlock(node, block, ThinNodeXor, name);
  const uint32_t flags = node.ReadU32(kFlags);
  if (flags != kInternal && flags != kLeaf)
    throw EParseError(Format("Thin pool tree node %d is neither internal nor leaf (flags %d)", {block, flags}));
  const uint32_t valueSize = node.ReadU32(kValueSize);
  // Internal nodes hold 8-byte child block numbers in all trees; leaves differ by kind.
  const uint32_t expected = flags == kInternal ? 8 : kLeafValueSize[kind];
  if (valueSize != expected)
    throw EParseError(Format("Thin pool tree node %d holds %d-byte values, %d expected", {block, valueSize, expected}));
  const uint32_t maxEntries = node.ReadU32(kMaxEntries);
  // Keys and values for the declared maximum must fit in the block. This bounds the reads below,
  // and the 64-bit product keeps a huge maximum from wrapping.
  if (maxEntries == 0 || static_cast<uint64_t>(maxEntries) * (8 + valueSize) + kKeys > ThinBlockSize)
    throw EParseError(Format("Thin pool tree node %d has room for %d entries, more than a block holds", {block, maxEntries}));
  const uint32_t entries = node.ReadU32(kEntries);
  if (entries > maxEntries)
    throw EParseError(Format("Thin pool tree node %d holds %d entries of %d", {block, entries, maxEntries}));
  // Repeats the space map test for nodes below a shared one, where the count was not looked up
  // above.
  MustBeInUse(block);
  const bool firstVisit = !visited_.Get(block);
  claimed_.SetBit(block);
  visited_.SetBit(block);

  // Values follow the room for the maximum number of keys, not the keys in use. With a maximum of
  // 4 and 2 entries, they start 32 bytes after the first key.
  const int64_t values = kKeys + 8 * static_cast<int64_t>(maxEntries);
  for (uint32_t i = 0; i < entries; ++i) {
    const uint64_t key = node.ReadU64(kKeys + 8 * i);
    if (key < low || key > high || (i > 0 && key <= node.ReadU64(kKeys + 8 * (i - 1))))
      throw EParseError(Format("Thin pool tree node %d has key %d out of order or outside its parent's range", {block, key}));
    const int64_t valueAt = values + static_cast<int64_t>(valueSize) * i;
    if (flags == kInternal) {
      uint64_t bound = high;
      if (i + 1 < entries) {
        const uint64_t next = node.ReadU64(kKeys + 8 * (i + 1));
        if (next <= key) throw EParseError(Format("Thin pool tree node %d has key %d out of order", {block, next}));
        // A child may hold keys from its own key up to just below the next one. Keys 10 and 20
        // under a high of 99 give 10 to 19 and 20 to 99. Since next is greater than key, the
        // subtraction cannot wrap.
        bound = next - 1;
      }
      Walk(node.ReadI64(valueAt), kind, key, bound, depth + 1, shared);
    } else {
      VisitLeaf(kind, key, node, valueAt, firstVisit, depth);
    }
  }
  if (recording) {
    const TThinRuns& runs = pool_->Devices[static_cast<size_t>(currentDevice_)].Runs;
    sharedIndex_.emplace(block, sharedRuns_.size());
    // The slice is copied, as the device's own list keeps growing and may move in memory.
    sharedRuns_.push_back({block, TThinRuns(runs.begin() + static_cast<ptrdiff_t>(remembered), runs.end())});
    noMerge_ = true;
  }
}

void TThinReader::VisitLeaf(TTreeKind kind, uint64_t key, const TParseBuffer& node, int64_t valueAt,
                            bool firstVisit, int32_t depth) {
  switch (kind) {
    case tkTopLevel: {
      // The 24-bit limit is applied before the cast, and the lookup relies on the details walk
      // having filled the device list in ascending id.
      const int32_t device = key > 0xFFFFFF ? -1 : pool_->FindDevice(static_cast<int64_t>(key));
      if (device < 0) throw EParseError(Format("Thin device %d has a mapping tree but no details", {key}));
      if (hasTree_[static_cast<size_t>(device)])
        throw EParseError(Format("Thin device %d has two mapping trees", {key}));
      hasTree_[static_cast<size_t>(device)] = true;
      currentDevice_ = device;
      // Drops a request left over from the previous device; the first run here has nothing to
      // merge with anyway.
      noMerge_ = false;
      // A new number per device lets two devices share nodes, while a repeat within one device's
      // tree is still an error.
      ++currentTree_;
      Walk(node.ReadI64(valueAt), tkMapping, 0, kNoUpperBound, depth + 1, false);
      return;
    }
    case tkMapping: {
      const TThinDevice& device = pool_->Devices[static_cast<size_t>(currentDevice_)];
      // The data block is in the upper 40 bits and the low 24 are dropped. Shifting while unsigned
      // keeps the result non-negative.
      const int64_t data = static_cast<int64_t>(node.ReadU64(valueAt) >> 24);
      if (data >= pool_->DataBlocks)
        throw EParseError(Format("Thin device %d maps virtual block %d to data block %d of %d",
                                 {device.Id, key, data, pool_->DataBlocks}));
      // Ensures that the end of the block, (key + 1) * DataBlockSize, still fits in a signed
      // 64-bit offset.
      if (key >= static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / pool_->DataBlockSize))
        throw EParseError(Format("Thin device %d maps a virtual block beyond any addressable size", {device.Id}));
      AddRun(static_cast<int64_t>(key), data, 1);
      uint8_t& m = mapCounts_[static_cast<size_t>(data)];
      // A leaf shared by snapshots counts once, matching its single reference in the space map.
      // The cap keeps the byte from wrapping to 0.
      if (firstVisit && m < 255) ++m;
      return;
    }
    case tkDetails: {
      if (key > 0xFFFFFF) throw EParseError(Format("Thin device id %d is above the 24-bit limit", {key}));
      TThinDevice device;
      device.Id = static_cast<int64_t>(key);
      device.MappedBlocks = node.ReadI64(valueAt);
      if (device.MappedBlocks < 0 || device.MappedBlocks > pool_->DataBlocks)
        throw EParseError(Format("Thin device %d claims %d mapped blocks of %d",
                                 {device.Id, device.MappedBlocks, pool_->DataBlocks}));
      // Keys arrive in ascending order, which leaves the list sorted by id for FindDevice.
      pool_->Devices.push_back(std::move(device));
      hasTree_.push_back(false);
      return;
    }
    case tkDataIndex:
      if (key != static_cast<uint64_t>(indexCount_))
        throw EParseError(Format("Thin pool data space map index %d follows %d", {key, indexCount_ - 1}));
      CheckDataBitmap(indexCount_, node, valueAt);
      return;
    case tkDataCounts: {
      const uint32_t count = node.ReadU32(valueAt);
      // Counts of 0, 1 and 2 fit in the bitmap itself, so an overflow entry below 3 is a
      // contradiction.
      if (key >= static_cast<uint64_t>(pool_->DataBlocks) || count < 3)
        throw EParseError(Format("Thin pool data space map counts block %d %d times in its overflow tree", {key, count}));
      if (!countEntries_.empty() && countEntries_.back().Block >= static_cast<int64_t>(key))
        throw EParseError("Thin pool data space map reference counts are out of order");
      countEntries_.push_back({static_cast<int64_t>(key), count});
      return;
    }
  }
}

void TThinReader::CheckDataBitmap(int64_t k, const TParseBuffer& node, int64_t entryAt) {
  ++indexCount_;
  const int64_t block = node.ReadI64(entryAt + thinsm::kEntryBlock);
  const uint32_t free = node.ReadU32(entryAt + thinsm::kEntryFree);
  const std::string name = Format("Thin pool data space map bitmap %d", {k});
  const TParseBuffer bitmap = ReadBlock(block, "data space map bitmap", "Thin pool data space map bitmap");
  CheckBlock(bitmap, block, ThinBitmapXor, name);
  // Unlike tree nodes, a bitmap may not be shared: a block claimed before is an error whatever its
  // reference count.
  if (claimed_.Get(block))
    throw EParseError(Format("Thin pool data space map bitmap %d at block %d is another structure", {k, block}));
  claimed_.SetBit(block);
  MustBeInUse(block);

  const int64_t first = k * thinsm::kEntriesPerBitmap;  // k is below the number of bitmaps read
  // The last bitmap may be only partly used: with 100 data blocks left this is 100, and for a full
  // bitmap it is kEntriesPerBitmap.
  const int64_t inPool = std::clamp<int64_t>(pool_->DataBlocks - first, 0, thinsm::kEntriesPerBitmap);
  int64_t tally = 0;
  for (int64_t i = 0; i < inPool; ++i) {
    const int64_t j = first + i;
    int64_t count = BitmapEntry(bitmap, i);
    if (count == 3) {
      // The binary search depends on the ascending order that VisitLeaf enforces while it fills
      // the list.
      const auto it = std::lower_bound(countEntries_.begin(), countEntries_.end(), j,
                                       [](const TCountEntry& e, int64_t b) { return e.Block < b; });
      if (it == countEntries_.end() || it->Block != j)
        throw EParseError(Format("Thin pool data block %d is counted above two but has no reference count entry", {j}));
      count = it->Count;
    }
    if (count > 0) ++tally;
    const int64_t m = mapCounts_[static_cast<size_t>(j)];
    // Below 255 the two counts must be equal. At 255 the exact number is unknown, so a space map
    // count of 300 passes and one of 200 fails.
    if (m < 255 ? count != m : count < 255)
      throw Damaged(Format("Thin pool data block %d is mapped %d times but its space map counts %d%s",
                           {j, m, count, kRepair}));
  }
  // Entries past the pool's end: the rest of the current word one by one, then whole bytes.
  int64_t i = inPool;
  // With 100 entries in the pool, this tests entries 100 to 127, and the byte check below starts
  // at the fifth word.
  for (; i < thinsm::kEntriesPerBitmap && i % 32 != 0; ++i)
    if (BitmapEntry(bitmap, i) != 0)
      throw EParseError(Format("Thin pool data space map counts block %d past its %d blocks",
                               {first + i, pool_->DataBlocks}));
  const int64_t from = thinsm::kBitmapData + (i / 32) * 8;
  if (!IsAllZero(bitmap.Data() + from, static_cast<size_t>(ThinBlockSize - from)))
    throw EParseError(Format("Thin pool data space map counts blocks past its %d blocks", {pool_->DataBlocks}));
  // thin_restore and thin_repair (0.9) count only the entries inside the pool as free; the
  // kernel counts every entry of the bitmap. Both agree with the bits checked above.
  const int64_t freeAll = thinsm::kEntriesPerBitmap - tally;
  const int64_t freeInPool = inPool - tally;
  if (free != freeAll && free != freeInPool)
    throw Damaged(Format("Thin pool data space map bitmap %d says %d entries are free, its bits %d%s",
                         {k, free, freeAll, kRepair}));
  // Adds up over the bitmaps, for ReadDataSpaceMap to compare with the total in the space map
  // root.
  allocatedSeen_ += tally;
}

}  // namespace

uint32_t ThinBlockChecksum(const uint8_t* block, uint32_t xorValue) {
  // The first four bytes hold the stored checksum and are left out. The pointer must lead to a
  // full block of ThinBlockSize bytes.
  return Crc32cUpdate(0xFFFFFFFF, block + 4, static_cast<size_t>(ThinBlockSize - 4)) ^ xorValue;
}

int32_t TThinPool::FindDevice(int64_t id) const {
  // Devices come from the details tree in ascending id.
  const auto it = std::lower_bound(Devices.begin(), Devices.end(), id,
                                   [](const TThinDevice& d, int64_t v) { return d.Id < v; });
  // The search yields the first id not below the one wanted, so equality still has to be tested.
  // The result is a list position, or -1.
  if (it == Devices.end() || it->Id != id) return -1;
  return static_cast<int32_t>(it - Devices.begin());
}

std::unique_ptr<TThinPool> OpenThinPool(const TContainer& meta, int64_t dataLength,
                                        int64_t expectedTransaction, int64_t expectedBlockSize) {
  TThinReader reader(meta, dataLength);
  return reader.Read(expectedTransaction, expectedBlockSize);
}

}  // namespace pelmor
