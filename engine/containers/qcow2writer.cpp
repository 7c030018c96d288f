// qcow2 writer: header and L1 first, data clusters and L2 tables as they come, the
// reference counts at the end, and the magic as the very last write.
#include <algorithm>
#include <cstdint>

#include "engine/containers/qcow2.h"
#include "engine/core/arith.h"
#include "engine/core/errors.h"

namespace pelmor {

namespace {

// The ceiling PlanOutput enforces together with the power-of-two rule. Every accepted cluster size
// therefore fits an int32_t, which the casts of ClusterSize() in this writer rely on.
constexpr int64_t kMaxQcow2ClusterSize = 0x200000;  // the largest qemu opens
constexpr int64_t kQcow2DefaultClusterSize = 0x10000;

class TQcow2WriterClass final : public TContainerWriterClass {
 public:
  TContainerFormat Format() const override { return TContainerFormat::cfQcow2; }
  int64_t DefaultBlockSize() const override { return kQcow2DefaultClusterSize; }
  void CheckLimits(const TContainer& source, int64_t blockSize) const override {
    // The plan itself is dropped. The call is made for its exceptions, so an early check and the
    // constructor refuse the same sources for the same reasons.
    TQcow2Writer::PlanOutput(source, blockSize);
  }
  // RunsWritten is tested before it is called because a shape may come without it. In that case,
  // or with a block size under 512, -1 tells EstimateQcow2Size that the number of L2 tables is
  // unknown and it takes an upper bound.
  int64_t EstimateSize(const TOutputShape& shape, int32_t) const override {
    // One L2 table for each run of blocks it maps that the trim writes into.
    const int64_t tables = shape.RunsWritten && shape.BlockSize >= 512
                               ? shape.RunsWritten(shape.BlockSize / Qcow2TableEntrySize)
                               : -1;
    return EstimateQcow2Size(shape.BlockCount, shape.DataBlocks, shape.BlockSize, tables);
  }
  using TContainerWriterClass::Create;
  std::unique_ptr<TContainerWriter> Create(const std::string& fileName, const TContainer& source,
                                           int64_t blockSize,
                                           const TOutputCreated& created) const override {
    return std::make_unique<TQcow2Writer>(fileName, source, blockSize, created);
  }
  std::string ClassName() const override { return "TQcow2Writer"; }
};

}  // namespace

// Finds how many refcount blocks and table clusters are needed when these must also count
// themselves. Each pass recomputes both from the previous totals until nothing changes. With
// 512-byte clusters, 2-byte counts and 255 other clusters, the first pass gives 1 block and 1
// table cluster, the second sees 257 clusters and gives 2 blocks, and the third sees 258 and
// agrees. It settles because one block counts many clusters.
TQcow2RefcountSizing SizeQcow2Refcounts(int64_t otherClusters, int64_t clusterSize) {
  const int64_t perBlock = clusterSize / Qcow2WrittenRefcountSize;
  TQcow2RefcountSizing sizing;
  for (;;) {
    const int64_t blocks = CeilDiv(otherClusters + sizing.Blocks + sizing.TableClusters, perBlock);
    const int64_t table = CeilDiv(blocks * Qcow2TableEntrySize, clusterSize);
    if (blocks == sizing.Blocks && table == sizing.TableClusters) return sizing;
    sizing.Blocks = blocks;
    sizing.TableClusters = table;
  }
}

const TContainerWriterClass& TQcow2Writer::ClassObject() {
  static const TQcow2WriterClass instance;
  return instance;
}

// Adds up the same parts the writer lays down: header, L1, L2 tables, data and refcounts. For
// 163840 blocks of 64 KiB with 100 written and the table count unknown, there are 20 L1 entries in
// 1 cluster, at most 20 L2 tables, and 1 + 1 + 20 + 100 = 122 clusters. Refcounts add 2, giving
// 124 clusters or 8126464 bytes.
int64_t EstimateQcow2Size(int64_t blockCount, int64_t writtenBlocks, int64_t blockSize,
                          int64_t l2Tables) {
  if (blockSize < 512 || blockCount < 0 || writtenBlocks < 0) return 0;
  const int64_t l2Entries = blockSize / Qcow2TableEntrySize;
  const int64_t l1Entries = CeilDiv(blockCount, l2Entries);
  const int64_t l1Clusters = CeilDiv(l1Entries * Qcow2TableEntrySize, blockSize);
  // Each written block can bring in at most one L2 table, and there are never more tables than L1
  // entries, so both limits apply when the caller does not know the number.
  l2Tables = std::min(l1Entries, l2Tables < 0 ? writtenBlocks : l2Tables);
  int64_t clusters = 1 + l1Clusters + l2Tables + std::min(writtenBlocks, blockCount);
  const TQcow2RefcountSizing sizing = SizeQcow2Refcounts(clusters, blockSize);
  clusters += sizing.Blocks + sizing.TableClusters;
  int64_t bytes;
  // Saturates on overflow, so a size too large to express still compares as larger than any free
  // space or limit.
  if (__builtin_mul_overflow(clusters, blockSize, &bytes)) return INT64_MAX;
  return bytes;
}

// Checks the source and block size and derives the table sizes without touching a file, so both
// CheckLimits and the constructor can use it. The power-of-two test comes before the bit count and
// the divisions that depend on it.
TQcow2Plan TQcow2Writer::PlanOutput(const TContainer& source, int64_t blockSize) {
  if (blockSize < 512 || blockSize > kMaxQcow2ClusterSize ||
      !IsPowerOfTwo(static_cast<uint64_t>(blockSize)))
    throw EPmrError(Format("qcow2 cluster size %d is not a power of two from 512 bytes to 2 MB, "
                           "the range qemu opens",
                           {blockSize}));
  if (source.SectorSize() != 512)
    throw EDeclined(TReasonKind::rkCannotSave,
                    Format("qcow2 cannot record %d-byte sectors", {source.SectorSize()}));
  TQcow2Plan plan;
  const auto* qcow2Source = dynamic_cast<const TQcow2Container*>(&source);
  // A qcow2 source keeps its version and any other source gets version 3. The choice matters
  // later: a version 2 output cannot mark zero clusters.
  plan.Version = qcow2Source != nullptr ? qcow2Source->Version() : 3;
  // For a power of two the count of trailing zero bits is its logarithm, so 65536 gives 16.
  plan.ClusterBits = __builtin_ctzll(static_cast<uint64_t>(blockSize));
  plan.L2Entries = blockSize / Qcow2TableEntrySize;
  const int64_t clusters = CeilDiv(source.VirtualSize(), blockSize);
  plan.L1Entries = CeilDiv(clusters, plan.L2Entries);
  plan.L1Clusters = CeilDiv(plan.L1Entries * Qcow2TableEntrySize, blockSize);
  // The largest image this disk can give: every L2 table and every cluster allocated.
  const int64_t most = 1 + plan.L1Clusters + plan.L1Entries + clusters;
  // How much data will be written is not known here, so the limits are tested against a fully
  // allocated disk. A plan that passes cannot outgrow the refcount table limit through its data.
  const TQcow2RefcountSizing sizing = SizeQcow2Refcounts(most, blockSize);
  // Larger clusters help twice, since each L2 table holds more entries and each entry maps more
  // bytes. A 1 TiB disk needs 16384 bytes of L1 at 64 KiB clusters but 256 MiB at 512-byte
  // clusters.
  if (plan.L1Entries * Qcow2TableEntrySize > Qcow2MaxL1Bytes ||
      sizing.TableClusters * blockSize > Qcow2MaxRefcountTableBytes)
    throw EDeclined(TReasonKind::rkCannotSave,
                    Format("qemu cannot address a %d-byte disk at %d-byte clusters; use a "
                           "larger block size",
                           {source.VirtualSize(), blockSize}));
  return plan;
}

// The plan is computed as an argument of the delegated constructor, so a refused source throws
// before the base class is given the file name.
TQcow2Writer::TQcow2Writer(const std::string& fileName, const TContainer& source,
                           int64_t blockSize, const TOutputCreated& created)
    : TQcow2Writer(PlanOutput(source, blockSize), fileName, source, blockSize, created) {}

// Cluster 0 is kept for the header and the L1 table follows it; both are filled in by DoFinish.
// With one L1 cluster of 64 KiB, nextFree_ starts at 131072. From then on nextFree_ is the end of
// the allocated clusters and stays a multiple of the cluster size. An l2Index_ of -1 means no L2
// table is held in memory.
TQcow2Writer::TQcow2Writer(const TQcow2Plan& plan, const std::string& fileName,
                           const TContainer& source, int64_t blockSize,
                           const TOutputCreated& created)
    : TContainerWriter(fileName, source, blockSize, created),
      version_(plan.Version),
      clusterBits_(plan.ClusterBits),
      l2Entries_(plan.L2Entries),
      l1_(static_cast<size_t>(plan.L1Entries), 0),
      l1Clusters_(plan.L1Clusters),
      l2Index_(-1),
      nextFree_((1 + plan.L1Clusters) * blockSize) {
  file_->SetSize(nextFree_);
}

const TContainerWriterClass& TQcow2Writer::Class() const { return ClassObject(); }

bool TQcow2Writer::SupportsZeroBlocks() const { return version_ == 3; }

// Appends the data at the end of the allocated clusters, so blocks lie in the order they arrive. A
// short last block still moves nextFree_ by a whole cluster. The copied flag says the cluster has
// a reference count of exactly one, which DoFinish then records.
void TQcow2Writer::DoWriteBlock(int64_t index, const uint8_t* data, int32_t count) {
  const int64_t offset = nextFree_;
  nextFree_ += ClusterSize();
  file_->WriteAt(offset, data, count);
  SetL2Entry(index, static_cast<uint64_t>(offset) | Qcow2CopiedFlag);
}

// Sets only the zero flag and no offset, so the block reads as zeros without taking a data
// cluster.
void TQcow2Writer::DoWriteZeroBlock(int64_t index) {
  if (version_ != 3) throw EPmrError("A version 2 qcow2 has no zero cluster marker");
  SetL2Entry(index, Qcow2ZeroFlag);
}

// Holds one L2 table in memory and changes it when a block falls in another range. With 64 KiB
// clusters a table has 8192 entries, so block 10000 is entry 1808 of range 1. Blocks in ascending
// order write each table once; jumping between ranges costs a read and a rewrite per return.
void TQcow2Writer::SetL2Entry(int64_t block, uint64_t value) {
  const int64_t range = block / l2Entries_;
  if (range != l2Index_) {
    // The old table must go out before the buffer is cleared for the new range, or its entries
    // would be lost.
    FlushL2Table();
    const uint64_t tableOffset = l1_[static_cast<size_t>(range)] & Qcow2OffsetMask;
    l2Table_.assign(static_cast<size_t>(l2Entries_), 0);
    if (tableOffset != 0) {
      // Coming back to a range whose table is already on disk.
      TParseBuffer stored = file_->ReadStructure("L2 table", static_cast<int64_t>(tableOffset),
                                                 static_cast<int32_t>(ClusterSize()));
      for (int64_t k = 0; k < l2Entries_; ++k)
        l2Table_[static_cast<size_t>(k)] = stored.ReadBe64(k * Qcow2TableEntrySize);
    }
    l2Index_ = range;
  }
  l2Table_[static_cast<size_t>(block % l2Entries_)] = value;
}

// Gives the table a cluster the first time it is flushed and rewrites it in place afterwards.
// Setting l2Index_ back to -1 makes a second call do nothing.
void TQcow2Writer::FlushL2Table() {
  if (l2Index_ == -1) return;
  uint64_t& l1Entry = l1_[static_cast<size_t>(l2Index_)];
  if (l1Entry == 0) {
    l1Entry = static_cast<uint64_t>(nextFree_) | Qcow2CopiedFlag;
    nextFree_ += ClusterSize();
  }
  WriteTable(static_cast<int64_t>(l1Entry & Qcow2OffsetMask), l2Table_);
  l2Index_ = -1;
}

// Stores the entries big-endian, as qcow2 requires. It serves the L1, L2 and refcount tables
// alike; the L1 table may end before its last cluster does.
void TQcow2Writer::WriteTable(int64_t offset, const TQWordArray& table) {
  TBytes bytes(table.size() * Qcow2TableEntrySize);
  for (size_t i = 0; i < table.size(); ++i)
    WriteBe64(bytes, static_cast<int64_t>(i) * Qcow2TableEntrySize, table[i]);
  file_->WriteAt(offset, bytes.data(), static_cast<int32_t>(bytes.size()));
}

// Builds the header with its magic bytes still zero, as DoFinish writes those separately. Fields
// not set here, and the end mark of the extension list, rely on the buffer starting as zeros.
TBytes TQcow2Writer::HeaderBlock(int64_t refcountTableOffset, int64_t refcountTableClusters) const {
  // Version 3: the fixed header, the feature-name table as its one extension, and the 8
  // zero bytes that end the extension list. Version 2: the header and that end mark.
  const TQcow2FeatureNames& names = Qcow2WrittenFeatureNames();
  const int64_t namesLength = static_cast<int64_t>(names.size()) * Qcow2FeatureNameSize;
  const int64_t size = version_ == 3 ? Qcow2V3HeaderLength + Qcow2ExtensionDataOffset +
                                           namesLength + Qcow2ExtensionDataOffset
                                     : Qcow2V2HeaderLength + Qcow2ExtensionDataOffset;
  TBytes header(static_cast<size_t>(size), 0);
  WriteBe32(header, Qcow2VersionOffset, static_cast<uint64_t>(version_));
  WriteBe32(header, Qcow2ClusterBitsOffset, static_cast<uint64_t>(clusterBits_));
  WriteBe64(header, Qcow2SizeOffset, static_cast<uint64_t>(VirtualSize()));
  WriteBe32(header, Qcow2L1SizeOffset, l1_.size());
  // The L1 table sits at cluster 1, the same place DoFinish writes it to. The two must change
  // together.
  WriteBe64(header, Qcow2L1TableOffsetOffset,
            l1_.empty() ? 0 : static_cast<uint64_t>(ClusterSize()));
  WriteBe64(header, Qcow2RefcountTableOffsetOffset, static_cast<uint64_t>(refcountTableOffset));
  WriteBe32(header, Qcow2RefcountTableClustersOffset,
            static_cast<uint64_t>(refcountTableClusters));
  if (version_ == 3) {
    // Only version 3 has this field; version 2 implies 16-bit counts, the width DoFinish writes.
    WriteBe32(header, Qcow2RefcountOrderOffset, Qcow2WrittenRefcountOrder);
    WriteBe32(header, Qcow2HeaderLengthOffset, Qcow2V3HeaderLength);
    const int64_t extension = Qcow2V3HeaderLength;
    WriteBe32(header, extension + Qcow2ExtensionTypeOffset, Qcow2ExtFeatureNames);
    WriteBe32(header, extension + Qcow2ExtensionLengthOffset, static_cast<uint64_t>(namesLength));
    int64_t at = extension + Qcow2ExtensionDataOffset;
    for (const TQcow2FeatureName& feature : names) {
      header[static_cast<size_t>(at + Qcow2FeatureNameTypeOffset)] = feature.Type;
      header[static_cast<size_t>(at + Qcow2FeatureNameBitOffset)] = feature.Bit;
      WriteText(header, at + Qcow2FeatureNameTextOffset, feature.Name);
      at += Qcow2FeatureNameSize;
    }
  }
  return header;
}

// The order matters. Flushing the last L2 table may fill an L1 entry and take a cluster, so it
// precedes both writing the L1 table and counting the clusters. The refcounts follow once that
// count is final, and the header comes after them because it needs their position.
void TQcow2Writer::DoFinish() {
  const int64_t clusterSize = ClusterSize();
  // A short last data cluster still takes a whole cluster.
  if (file_->Size() < nextFree_) file_->SetSize(nextFree_);
  FlushL2Table();
  if (!l1_.empty()) WriteTable(clusterSize, l1_);

  // Exact, because nextFree_ only moves by whole clusters. It covers the header, the L1 table, the
  // data and the L2 tables.
  const int64_t used = nextFree_ / clusterSize;
  const TQcow2RefcountSizing sizing = SizeQcow2Refcounts(used, clusterSize);
  const int64_t tableOffset = nextFree_;
  // Sized to whole clusters, so entries past the last refcount block stay zero, meaning no block
  // there.
  TQWordArray table(static_cast<size_t>(sizing.TableClusters * clusterSize / Qcow2TableEntrySize),
                    0);
  for (int64_t i = 0; i < sizing.Blocks; ++i)
    table[static_cast<size_t>(i)] =
        static_cast<uint64_t>(tableOffset + (sizing.TableClusters + i) * clusterSize);
  WriteTable(tableOffset, table);

  // The refcount table and its blocks lie directly after the used clusters and are counted as
  // well.
  const int64_t counted = used + sizing.TableClusters + sizing.Blocks;
  const int64_t perBlock = clusterSize / Qcow2WrittenRefcountSize;
  TBytes block(static_cast<size_t>(clusterSize), 0);
  for (int64_t j = 0; j < sizing.Blocks; ++j) {
    const int64_t first = j * perBlock;
    // The last block is usually partly filled. With 256 counts per block and 258 clusters, block 0
    // gets 256 ones and block 1 gets 2; the rest stay zero, meaning free.
    const int64_t ones = std::min(perBlock, counted - first);
    std::fill(block.begin(), block.end(), 0);
    for (int64_t e = 0; e < ones; ++e) WriteBe16(block, e * Qcow2WrittenRefcountSize, 1);
    file_->WriteAt(tableOffset + (sizing.TableClusters + j) * clusterSize, block.data(),
                   static_cast<int32_t>(clusterSize));
  }

  TBytes header = HeaderBlock(tableOffset, sizing.TableClusters);
  // The L1 table begins at the next cluster, so a longer header would overwrite it.
  if (static_cast<int64_t>(header.size()) > clusterSize)
    throw EPmrError(Format("The qcow2 header of %d bytes does not fit a %d-byte cluster",
                           {header.size(), clusterSize}));
  file_->WriteAt(0, header.data(), static_cast<int32_t>(header.size()));
  // Until this write the file does not identify itself as qcow2, so an output abandoned earlier is
  // not taken for a finished image.
  TBytes magic(4, 0);
  WriteBe32(magic, 0, Qcow2Magic);
  file_->WriteAt(Qcow2MagicOffset, magic.data(), 4);
}

}  // namespace pelmor
