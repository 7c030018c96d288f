// qcow2 reader: every structure is checked and claimed at open, so that block queries
// afterwards only look up the L1 and L2 tables.
#include "engine/containers/qcow2.h"

#include <algorithm>

#include "engine/core/arith.h"
#include "engine/core/errors.h"

namespace pelmor {

namespace {

// Recognises qcow2 images, opens them as read-only block containers and answers where each virtual
// block lies in the file. The constructor runs a fixed sequence: header fields, extensions,
// feature bits, tables, a walk over the L2 entries, then reference counts. Each step relies on
// fields set by the ones before, and a throw from any of them means no container exists. The claim
// map links the steps: structures and data clusters are entered as they are found, and the last
// step demands a count of one for each claimed cluster. Later queries reread L2 tables through a
// small cache shared by the const methods.
const char* const kRepairHint = "; run \"qemu-img check -r all\" on the image first";

// Stateless factory for the reader. The two probes look at a few header bytes and leave the real
// judgement to the container's constructor, so a file that passes them can still be refused by
// Create.
class TQcow2ContainerClass final : public TContainerClass {
 public:
  TContainerFormat Format() const override { return TContainerFormat::cfQcow2; }
  bool Probe(const TImageFile& file) const override {
    if (file.Size() < Qcow2V2HeaderLength) return false;
    TParseBuffer head = file.ReadStructure("qcow2 header", Qcow2MagicOffset, 4);
    return head.ReadBe32(0) == Qcow2Magic;
  }
  // Version 1 passes although the reader cannot open it: ReadHeader then declines it with advice
  // to convert, which tells the user more than an unrecognised file would.
  bool ProbeDeep(const TImageFile& file) const override {
    if (!Probe(file)) return false;
    const uint32_t version =
        file.ReadStructure("qcow2 header", Qcow2VersionOffset, 4).ReadBe32(0);
    return version >= 1 && version <= 3;
  }
  // Ownership of the file moves into the container. All parsing happens inside this call, so it
  // throws for a damaged or declined image.
  std::unique_ptr<TContainer> Create(std::unique_ptr<TImageFile> file) const override {
    return std::make_unique<TQcow2Container>(std::move(file));
  }
  std::string ClassName() const override { return "TQcow2Container"; }
};

}  // namespace

// Each row is type, bit, name, and the bit numbers agree with the flag constants: {0, 4} describes
// Qcow2ExtendedL2Bit, which is 1 << 4. The table is built on the first call and lives until the
// program ends, so the returned reference stays valid.
const TQcow2FeatureNames& Qcow2WrittenFeatureNames() {
  static const TQcow2FeatureNames names = {
      {0, 0, "dirty bit"},          {0, 1, "corrupt bit"},    {0, 2, "external data file"},
      {0, 3, "compression type"},   {0, 4, "extended L2 entries"},
      {1, 0, "lazy refcounts"},     {2, 0, "bitmaps"},        {2, 1, "raw external data"},
  };
  return names;
}

const TContainerClass& TQcow2Container::ClassObject() {
  static const TQcow2ContainerClass instance;
  return instance;
}

TQcow2Container::TQcow2Container(std::unique_ptr<TImageFile> file)
    : TContainer(std::move(file)) {
  ReadHeader();
  const int64_t clusterSize = ClusterSize();
  // A cluster's bits divided by the bits per count: 64 KiB clusters with order 4 give 524288 >> 4
  // = 32768 counts in a block. It must follow ReadHeader, which sets both inputs.
  refcountsPerBlock_ = (clusterSize * 8) >> refcountOrder_;
  // The map works in units of the image's own clusters, so its indexes can be passed straight to
  // RefcountOf. It has to exist before LoadTables, whose checks enter claims in it.
  claims_ = std::make_unique<TClaimMap>(file_->Size(), clusterSize);
  claims_->Claim(0, clusterSize, "Header");
  // One buffer of the whole first cluster serves both the extension parser and the compression
  // type check. The cast fits because cluster bits stop at 21, or 2 MiB.
  TParseBuffer firstCluster =
      file_->ReadStructure("Header extensions", 0, static_cast<int32_t>(clusterSize));
  // Extensions come before the feature checks because CheckFeatures uses the names and the bitmap
  // count gathered here.
  ReadExtensions(firstCluster);
  CheckFeatures(firstCluster);
  LoadTables();
  Walk();
  CheckRefcounts();
}

TQcow2Container::~TQcow2Container() = default;

// Fills the header fields in an order that matters: the version and backing file are judged first,
// clusterBits_ is set before anything calls ClusterSize(), and version 2 defaults are stored
// before a version 3 header may replace them. Table offsets are only stored here; LoadTables
// checks them.
void TQcow2Container::ReadHeader() {
  const int64_t fileSize = file_->Size();
  if (fileSize < Qcow2V2HeaderLength)
    throw EParseError(Format("%s: %d bytes is too short for a qcow2 header", {Name(), fileSize}));
  TParseBuffer header = file_->ReadStructure("qcow2 header", 0, Qcow2V2HeaderLength);
  if (header.ReadBe32(Qcow2MagicOffset) != Qcow2Magic) throw EParseError("No qcow2 signature");
  const uint32_t version = header.ReadBe32(Qcow2VersionOffset);
  if (version == 1)
    throw EDeclined(TReasonKind::rkUnsupported,
                    "Version 1 (qcow) images are not supported; convert the image to qcow2 "
                    "with qemu-img first");
  if (version != 2 && version != 3)
    throw EDeclined(TReasonKind::rkUnsupported,
                    Format("qcow2 version %d is not supported", {version}));
  version_ = static_cast<int32_t>(version);
  if (header.ReadBe64(Qcow2BackingFileOffsetOffset) != 0)
    throw EDeclined(TReasonKind::rkSnapshot,
                    "Backing file: the image is a differencing disk; commit or convert it "
                    "with qemu-img first");
  const uint32_t clusterBits = header.ReadBe32(Qcow2ClusterBitsOffset);
  // The range 9..21 allows clusters from 512 bytes to 2 MiB. Later shifts and 32-bit read lengths
  // depend on this bound.
  if (clusterBits < Qcow2MinClusterBits || clusterBits > Qcow2MaxClusterBits)
    throw EParseError(Format("Cluster bits %d is not %d..%d",
                             {clusterBits, Qcow2MinClusterBits, Qcow2MaxClusterBits}));
  clusterBits_ = static_cast<int32_t>(clusterBits);
  const int64_t virtualSize = static_cast<int64_t>(header.ReadBe64(Qcow2SizeOffset));
  // A stored size of 2^63 or more turns negative in the cast and is refused here, together with
  // sizes that are not multiples of 512.
  if (virtualSize < 0 || virtualSize % 512 != 0)
    throw EParseError(
        Format("Virtual size %d is not a whole number of sectors", {virtualSize}));
  // The cluster size is passed as the block size, so a block index is also the index of a virtual
  // cluster throughout this class.
  SetGeometry(TContainerFormat::cfQcow2, virtualSize, 512, ClusterSize());
  if (header.ReadBe32(Qcow2CryptMethodOffset) != 0)
    throw EDeclined(TReasonKind::rkEncrypted,
                    "Encrypted image: its data cannot be read; decrypt it with qemu-img "
                    "convert first");
  // The 32-bit field is widened to 64 bits, so multiplying it by the entry size later cannot
  // overflow.
  l1Size_ = header.ReadBe32(Qcow2L1SizeOffset);
  l1Offset_ = static_cast<int64_t>(header.ReadBe64(Qcow2L1TableOffsetOffset));
  refcountTableOffset_ = static_cast<int64_t>(header.ReadBe64(Qcow2RefcountTableOffsetOffset));
  refcountTableClusters_ = header.ReadBe32(Qcow2RefcountTableClustersOffset);
  const uint32_t snapshots = header.ReadBe32(Qcow2SnapshotCountOffset);
  if (snapshots != 0)
    throw EDeclined(TReasonKind::rkSnapshot,
                    Format("The image holds %d internal snapshots; delete them with qemu-img "
                           "snapshot -d first",
                           {snapshots}));
  // An L2 table fills exactly one cluster: 65536 / 8 = 8192 entries, which map 512 MiB of disk.
  l2Entries_ = ClusterSize() / Qcow2TableEntrySize;
  // Version 2 headers have no fields for these values: counts are 16 bits wide (order 4), the
  // header ends at 72 and no feature bits exist.
  refcountOrder_ = Qcow2WrittenRefcountOrder;
  headerLength_ = Qcow2V2HeaderLength;
  incompatibleFeatures_ = 0;
  autoclearFeatures_ = 0;

  if (version_ == 3) {
    TParseBuffer header3 = file_->ReadStructure("qcow2 header", 0, Qcow2V3HeaderLength);
    incompatibleFeatures_ = header3.ReadBe64(Qcow2IncompatibleFeaturesOffset);
    autoclearFeatures_ = header3.ReadBe64(Qcow2AutoclearFeaturesOffset);
    const uint32_t order = header3.ReadBe32(Qcow2RefcountOrderOffset);
    const uint32_t length = header3.ReadBe32(Qcow2HeaderLengthOffset);
    // Order 6 means 64-bit counts, the widest that RefcountOf can return in its uint64_t.
    if (order > 6) throw EParseError(Format("Refcount order %d is above %d", {order, 6}));
    // The length is where ReadExtensions starts, so it must lie past the fixed fields and inside
    // the first cluster, which is the one buffer the extensions are parsed from.
    if (length < Qcow2V3HeaderLength || length % 8 != 0 ||
        length > static_cast<uint64_t>(ClusterSize()))
      throw EParseError(Format("Header length %d is not a multiple of 8 in %d..%d",
                               {length, Qcow2V3HeaderLength, ClusterSize()}));
    refcountOrder_ = static_cast<int32_t>(order);
    headerLength_ = static_cast<int32_t>(length);
  }
}

// Steps through the type, length and data records that follow the header until a zero type or
// until fewer than 8 bytes remain in the cluster. Types other than the two handled here are
// skipped without complaint.
void TQcow2Container::ReadExtensions(const TParseBuffer& firstCluster) {
  featureNames_.clear();
  bitmapCount_ = 0;
  const int64_t size = firstCluster.Size();
  int64_t position = headerLength_;
  while (size - position >= Qcow2ExtensionDataOffset) {
    const uint32_t type = firstCluster.ReadBe32(position + Qcow2ExtensionTypeOffset);
    const uint32_t length = firstCluster.ReadBe32(position + Qcow2ExtensionLengthOffset);
    if (type == 0) break;
    const int64_t data = position + Qcow2ExtensionDataOffset;
    // The data length is compared with the space left rather than added to the position, and the
    // check comes before any read of the data.
    if (static_cast<int64_t>(length) > size - data)
      throw EParseError(
          Format("Header extension 0x%x at %d (%d bytes) overruns the first cluster",
                 {type, position, length}));
    if (type == Qcow2ExtBitmaps) {
      bitmapCount_ = static_cast<int32_t>(firstCluster.ReadBe32(data + Qcow2BitmapsCountOffset));
    } else if (type == Qcow2ExtFeatureNames) {
      TQcow2FeatureNames names;
      // The division drops an incomplete trailing entry: a length of 100 yields two 48-byte names.
      for (int64_t k = 0; k < length / Qcow2FeatureNameSize; ++k) {
        const int64_t at = data + k * Qcow2FeatureNameSize;
        names.push_back({firstCluster.ReadU8(at + Qcow2FeatureNameTypeOffset),
                         firstCluster.ReadU8(at + Qcow2FeatureNameBitOffset),
                         firstCluster.ReadAnsiText(at + Qcow2FeatureNameTextOffset,
                                                   Qcow2FeatureNameTextLength)});
      }
      featureNames_ = std::move(names);
    }
    // The stored length excludes padding, so the step rounds it up: data at 112 with length 13
    // puts the next record at 112 + 16 = 128.
    position = data + CeilDiv(length, Qcow2ExtensionAlignment) * Qcow2ExtensionAlignment;
  }
}

// Refuses images whose feature bits the reader cannot honour. Unknown bits are judged first, since
// an incompatible feature that is not understood may change the meaning of everything else.
// Version 2 images pass straight through because ReadHeader left both masks at zero.
void TQcow2Container::CheckFeatures(const TParseBuffer& firstCluster) {
  const uint64_t unknown = incompatibleFeatures_ >> Qcow2KnownIncompatibleBits;
  if (unknown != 0) {
    // Reports the lowest unknown bit. With features 0x40 the shift by 5 leaves 2, which has one
    // trailing zero, so the bit is 5 + 1 = 6.
    const int bit = Qcow2KnownIncompatibleBits + __builtin_ctzll(unknown);
    std::string named = Format("bit %d", {bit});
    // The image's own name table can give the bit a readable name. Without a matching entry of
    // type 0 the message keeps the bare number.
    for (const TQcow2FeatureName& feature : featureNames_) {
      if (feature.Type == 0 && feature.Bit == bit) {
        named = Format("\"%s\" (bit %d)", {feature.Name, bit});
        break;
      }
    }
    throw EDeclined(TReasonKind::rkUnsupported,
                    Format("Unknown incompatible feature %s is not supported", {named}));
  }
  if (incompatibleFeatures_ & Qcow2DirtyBit)
    throw EDeclined(TReasonKind::rkUnclean,
                    std::string("Dirty bit set: the reference counts may be inconsistent") +
                        kRepairHint);
  if (incompatibleFeatures_ & Qcow2CorruptBit)
    throw EDeclined(TReasonKind::rkDamaged,
                    std::string("Corrupt bit set: qemu found the metadata damaged") +
                        kRepairHint);
  if (incompatibleFeatures_ & Qcow2ExternalDataBit)
    throw EDeclined(TReasonKind::rkUnsupported,
                    "External data file: the data lives outside the image; convert it with "
                    "qemu-img first");
  if (incompatibleFeatures_ & Qcow2ExtendedL2Bit)
    throw EDeclined(TReasonKind::rkUnsupported,
                    "Extended L2 entries (subclusters) are not supported; convert the image "
                    "with qemu-img first");
  if (incompatibleFeatures_ & Qcow2CompressionTypeBit) {
    // The compression type byte sits at 104, just past the shortest version 3 header, so it is
    // read only when the header is long enough to contain it. Otherwise that byte would belong to
    // the extensions.
    if (headerLength_ < Qcow2CompressionTypeHeaderLength)
      throw EParseError(
          "The compression type bit is set but the header has no compression type field");
    // Type 0 is deflate, the default that needs no feature bit, so the bit and a zero type
    // contradict each other. Other types pass here; JudgeL2Entry declines any cluster that is
    // actually compressed.
    if (firstCluster.ReadU8(Qcow2CompressionTypeOffset) == 0)
      throw EParseError("The compression type bit is set but the compression type is deflate");
  }
  if (autoclearFeatures_ & Qcow2BitmapsAutoclearBit) {
    if (bitmapCount_ == 0)
      throw EParseError("The bitmaps autoclear bit is set but no bitmaps extension is present");
    throw EDeclined(TReasonKind::rkUnsupported,
                    Format("The image carries %d persistent dirty bitmaps, which a rebuild "
                           "cannot keep; remove them with qemu-img bitmap --remove",
                           {bitmapCount_}));
  }
}

// Gate for the structures and data clusters found through table or header offsets: checks
// alignment and file bounds, then enters the range in the claim map under a name for messages.
// LoadTables and Walk call it before reading a table, so ReadTable gets offsets already known to
// lie in the file.
void TQcow2Container::ValidateAndClaim(const std::string& name, int64_t offset,
                                       int64_t length) {
  const int64_t fileSize = file_->Size();
  if (offset % ClusterSize() != 0)
    throw EParseError(
        Format("%s at 0x%x is not cluster aligned", {name, static_cast<uint64_t>(offset)}));
  // Subtracting the offset from the file size avoids the overflow that offset + length could hit.
  // The earlier tests ensure that the subtraction is not negative.
  if (offset < 0 || offset > fileSize || fileSize - offset < length)
    throw EParseError(Format("%s at 0x%x lies outside the %d-byte file",
                             {name, static_cast<uint64_t>(offset), fileSize}));
  claims_->Claim(offset, length, name);
}

TQWordArray TQcow2Container::ReadTable(const std::string& name, int64_t offset,
                                       int64_t entries) const {
  TQWordArray table(static_cast<size_t>(entries));
  // An empty table returns before any read, because LoadTables does not validate the L1 offset
  // when there are no L1 entries.
  if (entries == 0) return table;
  TParseBuffer buffer =
      file_->ReadStructure(name, offset, static_cast<int32_t>(entries * Qcow2TableEntrySize));
  for (int64_t i = 0; i < entries; ++i)
    table[static_cast<size_t>(i)] = buffer.ReadBe64(i * Qcow2TableEntrySize);
  return table;
}

// Checks the L1 and refcount tables against their size limits, claims them, and only then reads
// them into memory. The refcount blocks are claimed too but not loaded; RefcountOf fetches them on
// demand.
void TQcow2Container::LoadTables() {
  const int64_t clusterSize = ClusterSize();
  // The number of L2 tables that cover the disk, rounded up: 20000 clusters at 8192 per table need
  // 3 L1 entries.
  const int64_t neededL2 = CeilDiv(BlockCount(), l2Entries_);
  // This limit also keeps the byte count within the int32_t that ReadTable casts it to, and bounds
  // the allocation before it is made.
  if (l1Size_ * Qcow2TableEntrySize > Qcow2MaxL1Bytes)
    throw EParseError(
        Format("L1 table of %d entries exceeds %d bytes", {l1Size_, Qcow2MaxL1Bytes}));
  if (l1Size_ < neededL2)
    throw EParseError(
        Format("L1 table of %d entries cannot cover %d clusters", {l1Size_, BlockCount()}));
  if (l1Size_ > 0) ValidateAndClaim("L1 table", l1Offset_, l1Size_ * Qcow2TableEntrySize);
  if (refcountTableClusters_ == 0) throw EParseError("The image has no refcount table");
  if (refcountTableClusters_ * clusterSize > Qcow2MaxRefcountTableBytes)
    throw EParseError(Format("Refcount table of %d clusters exceeds %d bytes",
                             {refcountTableClusters_, Qcow2MaxRefcountTableBytes}));
  ValidateAndClaim("Refcount table", refcountTableOffset_, refcountTableClusters_ * clusterSize);

  l1_ = ReadTable("L1 table", l1Offset_, l1Size_);
  refcountTable_ =
      ReadTable("Refcount table", refcountTableOffset_,
                refcountTableClusters_ * clusterSize / Qcow2TableEntrySize);
  // A zero entry means that no block exists for that stretch of the file and its counts are zero.
  // The other entries must point to a whole cluster.
  for (size_t i = 0; i < refcountTable_.size(); ++i) {
    const uint64_t entry = refcountTable_[i];
    if (entry & Qcow2RefcountReservedMask)
      throw EParseError(Format("Refcount table entry %d has reserved bits set", {i}));
    if (entry != 0)
      ValidateAndClaim("Refcount block", static_cast<int64_t>(entry & ~Qcow2RefcountReservedMask),
                       clusterSize);
  }
}

// Visits the L1 entries, claims and reads each L2 table they name, and hands its entries to
// JudgeL2Entry. Along the way the three block totals are gathered; together they come to
// BlockCount(). The tables read here do not enter the L2 cache.
void TQcow2Container::Walk() {
  absentCount_ = zeroCount_ = presentCount_ = 0;
  const int64_t clusterSize = ClusterSize();
  const int64_t neededL2 = CeilDiv(BlockCount(), l2Entries_);
  for (int64_t i = 0; i < l1Size_; ++i) {
    const uint64_t entry = l1_[static_cast<size_t>(i)];
    if (entry & Qcow2L1ReservedMask)
      throw EParseError(Format("L1 entry %d has reserved bits set", {i}));
    const int64_t offset = static_cast<int64_t>(entry & Qcow2OffsetMask);
    if (offset != 0) {
      // The L1 table may be longer than the disk needs, but the surplus entries must be empty.
      if (i >= neededL2)
        throw EParseError(
            Format("L1 entry %d maps clusters beyond the %d-byte disk", {i, VirtualSize()}));
      // The flag promises a reference count of exactly one. CheckRefcounts later compares that
      // promise with the stored count.
      if (!(entry & Qcow2CopiedFlag))
        throw EDeclined(TReasonKind::rkDamaged,
                        Format("L2 table %d lacks the refcount-one flag", {i}) + kRepairHint);
      ValidateAndClaim("L2 table", offset, clusterSize);
      TQWordArray table = ReadTable("L2 table", offset, l2Entries_);
      for (int64_t k = 0; k < l2Entries_; ++k)
        JudgeL2Entry(i * l2Entries_ + k, table[static_cast<size_t>(k)]);
    } else {
      if (entry != 0) throw EParseError(Format("L1 entry %d has flags but no offset", {i}));
      // A missing table makes its whole range absent, and the last range may be short: with 20000
      // blocks and 8192 per table, entry 2 adds 20000 - 16384 = 3616.
      if (i < neededL2) absentCount_ += std::min(l2Entries_, BlockCount() - i * l2Entries_);
    }
  }
}

// Sorts one L2 entry into absent, zero or present and claims the cluster it points to. The order
// of the tests matters, because the meaning of the lower bits depends on the flags tested before
// them.
void TQcow2Container::JudgeL2Entry(int64_t cluster, uint64_t entry) {
  if (entry == 0) {
    // Entries past the end of the disk in the last table are expected to be zero and are left out
    // of the totals.
    if (cluster < BlockCount()) ++absentCount_;
    return;
  }
  if (cluster >= BlockCount())
    throw EParseError(Format("An L2 entry maps cluster %d beyond the %d-byte disk",
                             {cluster, VirtualSize()}));
  // Must precede the reserved-bit test: a compressed entry uses its low bits for a different
  // layout, and would otherwise be reported as damage instead of being declined.
  if (entry & Qcow2CompressedFlag)
    throw EDeclined(
        TReasonKind::rkUnsupported,
        Format("Cluster %d is compressed; convert the image with qemu-img convert first",
               {cluster}));
  if (entry & Qcow2L2ReservedMask)
    throw EParseError(Format("The L2 entry for cluster %d has reserved bits set", {cluster}));
  const int64_t clusterSize = ClusterSize();
  const int64_t offset = static_cast<int64_t>(entry & Qcow2OffsetMask);
  const bool copied = (entry & Qcow2CopiedFlag) != 0;
  if (entry & Qcow2ZeroFlag) {
    if (version_ == 2)
      throw EParseError(
          Format("Cluster %d carries the zero flag in a version 2 image", {cluster}));
    // A zero cluster may still keep an allocated cluster. Its contents are not used, but it
    // occupies file space, so it is claimed and its count is checked like the others.
    if (offset != 0) {
      if (!copied)
        throw EDeclined(TReasonKind::rkDamaged,
                        Format("Cluster %d lacks the refcount-one flag", {cluster}) + kRepairHint);
      ValidateAndClaim("Zero cluster", offset, clusterSize);
    }
    ++zeroCount_;
    return;
  }
  if (offset == 0)
    throw EParseError(
        Format("The L2 entry for cluster %d has flags but no offset", {cluster}));
  if (!copied)
    throw EDeclined(TReasonKind::rkDamaged,
                    Format("Cluster %d lacks the refcount-one flag", {cluster}) + kRepairHint);
  // The last cluster need only reach the end of the disk, so a file may stop short there: a
  // 100000-byte range in 64 KiB clusters needs 34464 bytes of cluster 1.
  ValidateAndClaim("Data cluster", offset,
                   std::min(clusterSize, VirtualSize() - cluster * clusterSize));
  ++presentCount_;
}

// Runs after all claims are in, and looks at claimed clusters alone. A cluster that is counted but
// used by nothing found at open is therefore not a reason for refusal.
void TQcow2Container::CheckRefcounts() {
  const int64_t clusterSize = ClusterSize();
  for (int64_t u = claims_->FindNextClaimed(0); u >= 0; u = claims_->FindNextClaimed(u + 1)) {
    const uint64_t count = RefcountOf(u);
    if (count != 1)
      throw EDeclined(TReasonKind::rkDamaged,
                      Format("The reference counts are inconsistent: the cluster at 0x%x "
                             "counts %d users, not 1%s",
                             {u * clusterSize, count, kRepairHint}));
  }
}

// Finds the refcount block for a file cluster and extracts its count. The last block read is kept,
// so a scan in ascending order, as in CheckRefcounts, reads a block once for all the clusters it
// covers.
uint64_t TQcow2Container::RefcountOf(int64_t cluster) const {
  const int64_t index = cluster / refcountsPerBlock_;
  // A file cluster beyond the table has no count, which is reported as 0. For a claimed cluster
  // CheckRefcounts then declines the image.
  if (index < 0 || index >= static_cast<int64_t>(refcountTable_.size())) return 0;
  const uint64_t entry = refcountTable_[static_cast<size_t>(index)];
  if ((entry & ~Qcow2RefcountReservedMask) == 0) return 0;
  if (!refcountBlock_ || refcountBlockIndex_ != index) {
    // Cleared before the read so that a throw leaves no index paired with the cached block; the
    // next call reads again.
    refcountBlockIndex_ = -1;
    const int64_t blockOffset = static_cast<int64_t>(entry & ~Qcow2RefcountReservedMask);
    refcountBlock_.emplace(file_->ReadStructure("Refcount block", blockOffset,
                                                static_cast<int32_t>(ClusterSize())));
    refcountBlockIndex_ = index;
  }
  const TParseBuffer& block = *refcountBlock_;
  const int64_t i = cluster % refcountsPerBlock_;
  switch (refcountOrder_) {
    case 3: return block.ReadU8(i);
    case 4: return block.ReadBe16(i * 2);
    case 5: return block.ReadBe32(i * 4);
    case 6: return block.ReadBe64(i * 8);
    default: {
      // Counts narrower than a byte are packed from the low bits upwards. With order 1 the width
      // is 2, so i = 5 starts at bit 10: byte 1, shifted right by 2, masked with 3.
      const int64_t width = int64_t{1} << refcountOrder_;
      const int64_t bit = i * width;
      return (block.ReadU8(bit / 8) >> (bit % 8)) & ((1u << width) - 1);
    }
  }
}

// Looks through the cached slots and, on a miss, overwrites them in rotation regardless of recent
// use. The returned reference points into a slot, so it must not be kept across later calls, which
// may replace that table.
const TQWordArray& TQcow2Container::L2Table(int64_t l1Index, int64_t tableOffset) const {
  for (const TQcow2L2Slot& slot : l2Cache_)
    if (slot.Index == l1Index) return slot.Table;
  TQcow2L2Slot& slot = l2Cache_[static_cast<size_t>(nextSlot_)];
  // Marks the slot empty while it is refilled. If the read throws, no later lookup can match the
  // old index to a table that was not loaded.
  slot.Index = -1;
  slot.Table = ReadTable("L2 table", tableOffset, l2Entries_);
  slot.Index = l1Index;
  nextSlot_ = (nextSlot_ + 1) % static_cast<int32_t>(l2Cache_.size());
  return slot.Table;
}

// Blocks outside the L1 table and those without an L2 table both yield 0, the same value as an
// unallocated entry, so callers need no separate case.
uint64_t TQcow2Container::L2EntryOf(int64_t block) const {
  const int64_t l1Index = block / l2Entries_;
  if (block < 0 || l1Index >= static_cast<int64_t>(l1_.size())) return 0;
  const int64_t offset = static_cast<int64_t>(l1_[static_cast<size_t>(l1Index)] & Qcow2OffsetMask);
  if (offset == 0) return 0;
  return L2Table(l1Index, offset)[static_cast<size_t>(block % l2Entries_)];
}

// Measures how many blocks from index share one state and, when present, lie back to back in the
// file. It works through one L2 table's range at a time, so a run can cross from one table into
// the next.
TBlockRun TQcow2Container::BlockRun(int64_t index, int64_t maxCount) const {
  CheckBlockIndex(index);
  // The run holds at least one block even if maxCount is zero or negative, and it stops at the end
  // of the disk.
  const int64_t end = index + std::max<int64_t>(1, std::min(maxCount, BlockCount() - index));
  const int64_t clusterSize = ClusterSize();
  TBlockRun run;
  // Takes block i into the run when it continues it; false ends the run before i.
  auto extend = [&](int64_t i, TBlockState state, int64_t offset) {
    // The first block defines the run, and later ones are compared with it.
    if (i == index) {
      run.State = state;
      run.FileOffset = offset;
      return true;
    }
    if (state != run.State) return false;
    // Absent and zero runs have no file position, so equal state is enough. A present block must
    // sit exactly where the run predicts: from 0x50000 with 64 KiB clusters, the third block has
    // to be at 0x70000.
    if (run.FileOffset < 0) return offset < 0;
    return offset == run.FileOffset + (i - index) * clusterSize;
  };
  int64_t i = index;
  while (i < end) {
    const int64_t l1Index = i / l2Entries_;
    // Stops at this table's last block or at the end of the request, whichever comes first, so the
    // entry index below stays inside the table.
    const int64_t rangeEnd = std::min(end, (l1Index + 1) * l2Entries_);
    const int64_t tableOffset =
        l1Index < static_cast<int64_t>(l1_.size())
            ? static_cast<int64_t>(l1_[static_cast<size_t>(l1Index)] & Qcow2OffsetMask)
            : 0;
    if (tableOffset == 0) {
      // No L2 table: the whole range is absent, taken at once.
      if (!extend(i, TBlockState::bsAbsent, -1)) break;
      i = rangeEnd;
      continue;
    }
    const TQWordArray& table = L2Table(l1Index, tableOffset);
    bool ended = false;
    for (; i < rangeEnd; ++i) {
      const uint64_t entry = table[static_cast<size_t>(i - l1Index * l2Entries_)];
      TBlockState state = TBlockState::bsAbsent;
      int64_t offset = -1;
      // The zero flag outranks the offset: a zero cluster that keeps an allocation reports -1, so
      // its stored bytes are not taken for data.
      if (entry & Qcow2ZeroFlag) {
        state = TBlockState::bsZero;
      } else if (entry & Qcow2OffsetMask) {
        state = TBlockState::bsPresent;
        offset = static_cast<int64_t>(entry & Qcow2OffsetMask);
      }
      if (!extend(i, state, offset)) {
        ended = true;
        break;
      }
    }
    if (ended) break;
  }
  // Whichever way the loop ended, i is the first block not taken, so the difference is the run's
  // length.
  run.Count = i - index;
  return run;
}

TBlockState TQcow2Container::BlockState(int64_t index) const {
  CheckBlockIndex(index);
  const uint64_t entry = L2EntryOf(index);
  if (entry & Qcow2ZeroFlag) return TBlockState::bsZero;
  if (entry & Qcow2OffsetMask) return TBlockState::bsPresent;
  return TBlockState::bsAbsent;
}

// The file position of a present block, or -1 for absent and zero blocks. A zero block yields -1
// even when its entry holds an offset, in agreement with BlockRun and BlockState.
int64_t TQcow2Container::BlockOffset(int64_t index) const {
  CheckBlockIndex(index);
  const uint64_t entry = L2EntryOf(index);
  if (entry & Qcow2ZeroFlag) return -1;
  const uint64_t offset = entry & Qcow2OffsetMask;
  return offset != 0 ? static_cast<int64_t>(offset) : -1;
}

TBlockCounts TQcow2Container::BlockCounts() const {
  TBlockCounts counts;
  counts[TBlockState::bsAbsent] = absentCount_;
  counts[TBlockState::bsZero] = zeroCount_;
  counts[TBlockState::bsPresent] = presentCount_;
  return counts;
}

void RegisterQcow2Classes() {
  RegisterContainerClass(TQcow2Container::ClassObject());
  RegisterWriterClass(TQcow2Writer::ClassObject());
}

}  // namespace pelmor
