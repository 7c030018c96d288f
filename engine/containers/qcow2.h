#pragma once
// qcow2 images (versions 2 and 3): a reader that accepts only images a rebuild can copy
// faithfully, and a writer of plain images with every cluster counted once.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/containers/container.h"
#include "engine/core/bits.h"
#include "engine/core/buffer.h"

namespace pelmor {

inline constexpr uint32_t Qcow2Magic = 0x514649FB;

// The header's fields (big-endian), by byte offset: the version 2 header ends at 72, the
// version 3 header's fixed part at 104.
inline constexpr int64_t Qcow2MagicOffset = 0;                  // u32
inline constexpr int64_t Qcow2VersionOffset = 4;                // u32
inline constexpr int64_t Qcow2BackingFileOffsetOffset = 8;      // u64, 0: no backing file
inline constexpr int64_t Qcow2ClusterBitsOffset = 20;           // u32
inline constexpr int64_t Qcow2SizeOffset = 24;                  // u64, virtual size
inline constexpr int64_t Qcow2CryptMethodOffset = 32;           // u32
inline constexpr int64_t Qcow2L1SizeOffset = 36;                // u32, entries
inline constexpr int64_t Qcow2L1TableOffsetOffset = 40;         // u64
inline constexpr int64_t Qcow2RefcountTableOffsetOffset = 48;   // u64
inline constexpr int64_t Qcow2RefcountTableClustersOffset = 56; // u32
inline constexpr int64_t Qcow2SnapshotCountOffset = 60;         // u32
inline constexpr int64_t Qcow2V2HeaderLength = 72;
inline constexpr int64_t Qcow2IncompatibleFeaturesOffset = 72;  // u64
inline constexpr int64_t Qcow2CompatibleFeaturesOffset = 80;    // u64
inline constexpr int64_t Qcow2AutoclearFeaturesOffset = 88;     // u64
inline constexpr int64_t Qcow2RefcountOrderOffset = 96;         // u32
inline constexpr int64_t Qcow2HeaderLengthOffset = 100;         // u32
inline constexpr int64_t Qcow2V3HeaderLength = 104;
inline constexpr int64_t Qcow2CompressionTypeOffset = 104;      // u8, present from length 112
inline constexpr int64_t Qcow2CompressionTypeHeaderLength = 112;

// Incompatible feature bits; bits from Qcow2KnownIncompatibleBits up are unknown.
inline constexpr uint64_t Qcow2DirtyBit = 1ULL << 0;
inline constexpr uint64_t Qcow2CorruptBit = 1ULL << 1;
inline constexpr uint64_t Qcow2ExternalDataBit = 1ULL << 2;
inline constexpr uint64_t Qcow2CompressionTypeBit = 1ULL << 3;
inline constexpr uint64_t Qcow2ExtendedL2Bit = 1ULL << 4;
inline constexpr int Qcow2KnownIncompatibleBits = 5;
// Autoclear feature bits.
inline constexpr uint64_t Qcow2BitmapsAutoclearBit = 1ULL << 0;

// A header extension: type and length (u32 each), then the data padded to 8 bytes.
inline constexpr int64_t Qcow2ExtensionTypeOffset = 0;
inline constexpr int64_t Qcow2ExtensionLengthOffset = 4;
inline constexpr int64_t Qcow2ExtensionDataOffset = 8;
inline constexpr int64_t Qcow2ExtensionAlignment = 8;
// The bitmaps extension starts with its bitmap count (u32).
inline constexpr int64_t Qcow2BitmapsCountOffset = 0;
// One entry of the feature-name table.
inline constexpr int64_t Qcow2FeatureNameSize = 48;
inline constexpr int64_t Qcow2FeatureNameTypeOffset = 0;  // u8
inline constexpr int64_t Qcow2FeatureNameBitOffset = 1;   // u8
inline constexpr int64_t Qcow2FeatureNameTextOffset = 2;
inline constexpr int64_t Qcow2FeatureNameTextLength = 46;

// L1, L2 and refcount table entries are u64 (big-endian); refcount blocks hold
// 2^RefcountOrder-bit counts (16-bit in what the writer makes).
inline constexpr int64_t Qcow2TableEntrySize = 8;
inline constexpr int32_t Qcow2WrittenRefcountOrder = 4;
inline constexpr int64_t Qcow2WrittenRefcountSize = 2;
inline constexpr int32_t Qcow2MinClusterBits = 9;
inline constexpr int32_t Qcow2MaxClusterBits = 21;
inline constexpr uint32_t Qcow2ExtBitmaps = 0x23852875;
inline constexpr uint32_t Qcow2ExtFeatureNames = 0x6803F857;
inline constexpr int64_t Qcow2MaxL1Bytes = 0x2000000;        // 32 MiB
inline constexpr int64_t Qcow2MaxRefcountTableBytes = 0x800000;  // 8 MiB

// Table entry bits.
inline constexpr uint64_t Qcow2OffsetMask = 0x00FFFFFFFFFFFE00ULL;
inline constexpr uint64_t Qcow2CopiedFlag = 1ULL << 63;     // reference count is exactly 1
inline constexpr uint64_t Qcow2CompressedFlag = 1ULL << 62;
inline constexpr uint64_t Qcow2ZeroFlag = 1ULL;
inline constexpr uint64_t Qcow2L1ReservedMask = 0x7F000000000001FFULL;
inline constexpr uint64_t Qcow2L2ReservedMask = 0x3F000000000001FEULL;
inline constexpr uint64_t Qcow2RefcountReservedMask = 0x1FFULL;  // the offset is the rest

// One entry of a feature-name table: type 0 incompatible, 1 compatible, 2 autoclear.
struct TQcow2FeatureName {
  uint8_t Type = 0;
  uint8_t Bit = 0;
  std::string Name;
  bool operator==(const TQcow2FeatureName&) const = default;
};
using TQcow2FeatureNames = std::vector<TQcow2FeatureName>;
using TQWordArray = std::vector<uint64_t>;

// One cached L2 table; Index is its L1 index, -1 when the slot is empty.
struct TQcow2L2Slot {
  int64_t Index = -1;
  TQWordArray Table;
};

// The feature names the writer records in every version 3 image.
const TQcow2FeatureNames& Qcow2WrittenFeatureNames();

class TQcow2Container : public TContainer {
 public:
  // Parses and checks everything; refuses with EDeclined (backing file, encryption,
  // snapshots, dirty or corrupt bits, external data, subclusters, compressed clusters,
  // bitmaps, unknown incompatible features, reference counts other than 1) or raises
  // EParseError for damage.
  explicit TQcow2Container(std::unique_ptr<TImageFile> file);
  ~TQcow2Container() override;

  static const TContainerClass& ClassObject();

  TBlockState BlockState(int64_t index) const override;
  int64_t BlockOffset(int64_t index) const override;
  // From the L1 and L2 tables: a range whose L1 entry has no table is one absent run.
  TBlockRun BlockRun(int64_t index, int64_t maxCount) const override;
  // Runs lie one block after another in the one file.
  bool ReadsRunsAtOnce() const override { return true; }
  // The counts gathered at open.
  TBlockCounts BlockCounts() const override;

  int32_t Version() const { return version_; }
  int32_t ClusterBits() const { return clusterBits_; }
  int64_t ClusterSize() const { return int64_t{1} << clusterBits_; }
  int32_t HeaderLength() const { return headerLength_; }
  int32_t RefcountOrder() const { return refcountOrder_; }
  uint64_t IncompatibleFeatures() const { return incompatibleFeatures_; }
  uint64_t AutoclearFeatures() const { return autoclearFeatures_; }
  int64_t L1Offset() const { return l1Offset_; }
  int64_t L1Size() const { return l1Size_; }
  int64_t RefcountTableOffset() const { return refcountTableOffset_; }
  int64_t RefcountTableClusters() const { return refcountTableClusters_; }
  int32_t BitmapCount() const { return bitmapCount_; }
  const TQcow2FeatureNames& FeatureNames() const { return featureNames_; }
  int64_t L2Entries() const { return l2Entries_; }
  const TQWordArray& L1() const { return l1_; }
  const TQWordArray& RefcountTable() const { return refcountTable_; }
  int64_t RefcountsPerBlock() const { return refcountsPerBlock_; }
  const TClaimMap& Claims() const { return *claims_; }

  // Reference count of the file's cluster u (0 where no refcount block covers it).
  uint64_t RefcountOf(int64_t cluster) const;
  // The L2 entry of a block (0 when its L1 entry has no table).
  uint64_t L2EntryOf(int64_t block) const;

 private:
  void ReadHeader();
  void ReadExtensions(const TParseBuffer& firstCluster);
  void CheckFeatures(const TParseBuffer& firstCluster);
  void LoadTables();
  void Walk();
  void JudgeL2Entry(int64_t cluster, uint64_t entry);
  void CheckRefcounts();
  void ValidateAndClaim(const std::string& name, int64_t offset, int64_t length);
  TQWordArray ReadTable(const std::string& name, int64_t offset, int64_t entries) const;
  // The cached L2 table of an L1 index whose entry has a table.
  const TQWordArray& L2Table(int64_t l1Index, int64_t tableOffset) const;

  int32_t version_ = 0;
  int32_t clusterBits_ = 0;
  int32_t headerLength_ = 72;
  int32_t refcountOrder_ = 4;
  uint64_t incompatibleFeatures_ = 0;
  uint64_t autoclearFeatures_ = 0;
  int64_t l1Offset_ = 0;
  int64_t l1Size_ = 0;
  int64_t refcountTableOffset_ = 0;
  int64_t refcountTableClusters_ = 0;
  int32_t bitmapCount_ = 0;
  TQcow2FeatureNames featureNames_;
  int64_t l2Entries_ = 0;
  TQWordArray l1_;
  TQWordArray refcountTable_;
  int64_t refcountsPerBlock_ = 0;
  mutable std::optional<TParseBuffer> refcountBlock_;
  mutable int64_t refcountBlockIndex_ = -1;
  std::unique_ptr<TClaimMap> claims_;
  int64_t absentCount_ = 0;
  int64_t zeroCount_ = 0;
  int64_t presentCount_ = 0;
  mutable std::array<TQcow2L2Slot, 8> l2Cache_;
  mutable int32_t nextSlot_ = 0;
};

// Upper estimate of a qcow2 output's bytes: the header cluster, the L1 table, the L2 tables
// (l2Tables of them, or, when that is -1, one per L1 entry the written blocks can touch), the
// written clusters and their reference counts.
int64_t EstimateQcow2Size(int64_t blockCount, int64_t writtenBlocks, int64_t blockSize,
                          int64_t l2Tables = -1);

// Sizes of a qcow2 output, fixed before the file exists.
struct TQcow2Plan {
  int32_t Version = 3;
  int32_t ClusterBits = 16;
  int64_t L2Entries = 0;
  int64_t L1Entries = 0;
  int64_t L1Clusters = 0;
};

// Refcount blocks R and table clusters T (16-bit counts) that count m other clusters and
// themselves.
struct TQcow2RefcountSizing {
  int64_t Blocks = 0;
  int64_t TableClusters = 0;
};
TQcow2RefcountSizing SizeQcow2Refcounts(int64_t otherClusters, int64_t clusterSize);

class TQcow2Writer : public TContainerWriter {
 public:
  // Every limit is checked before the output file is created: the cluster size
  // (EPmrError), 512-byte sectors and the L1 and refcount table limits (EDeclined
  // rkCannotSave). Version 2 for a version 2 qcow2 source, otherwise 3.
  TQcow2Writer(const std::string& fileName, const TContainer& source, int64_t blockSize,
               const TOutputCreated& created = {});

  static const TContainerWriterClass& ClassObject();
  // The checks of the constructor without creating anything.
  static TQcow2Plan PlanOutput(const TContainer& source, int64_t blockSize);

  void DoWriteBlock(int64_t index, const uint8_t* data, int32_t count) override;
  // Version 3: the zero flag; version 2 raises EPmrError.
  void DoWriteZeroBlock(int64_t index) override;
  void DoFinish() override;
  const TContainerWriterClass& Class() const override;
  // Only version 3 has zero clusters.
  bool SupportsZeroBlocks() const override;

  int32_t Version() const { return version_; }
  int32_t ClusterBits() const { return clusterBits_; }
  int64_t L2Entries() const { return l2Entries_; }
  int64_t L1Clusters() const { return l1Clusters_; }
  const TQWordArray& L1() const { return l1_; }
  int64_t L2Index() const { return l2Index_; }
  int64_t NextFree() const { return nextFree_; }

 private:
  TQcow2Writer(const TQcow2Plan& plan, const std::string& fileName, const TContainer& source,
               int64_t blockSize, const TOutputCreated& created);
  int64_t ClusterSize() const { return int64_t{1} << clusterBits_; }
  void SetL2Entry(int64_t block, uint64_t value);
  void FlushL2Table();
  void WriteTable(int64_t offset, const TQWordArray& table);
  TBytes HeaderBlock(int64_t refcountTableOffset, int64_t refcountTableClusters) const;

  int32_t version_ = 3;
  int32_t clusterBits_ = 16;
  int64_t l2Entries_ = 0;
  TQWordArray l1_;
  int64_t l1Clusters_ = 0;
  TQWordArray l2Table_;
  int64_t l2Index_ = -1;
  int64_t nextFree_ = 0;
};

// Registers TQcow2Container, then TQcow2Writer.
void RegisterQcow2Classes();

}  // namespace pelmor
