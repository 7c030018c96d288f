// VDI reader: the pre-header, the header and the block table are tested at open, the
// header, the table and every allocated slot are claimed, and the header's count of
// allocated blocks must match the table.
#include "engine/containers/vdi.h"

#include <algorithm>

#include "engine/core/arith.h"
#include "engine/core/bits.h"
#include "engine/core/errors.h"

namespace pelmor {

namespace {

const char* const VirtualBoxAdvice = "; open and cleanly close the disk in VirtualBox first";
// The table is read and checked in pieces of this many entries (4 MiB), so that a table
// refused early never costs the memory of the whole table.
constexpr int64_t TablePieceEntries = 1 << 20;

class TVdiContainerClass final : public TContainerClass {
 public:
  TContainerFormat Format() const override { return TContainerFormat::cfVdi; }
  // The size is tested first so that a file too short to hold a pre-header is answered with false
  // instead of being read past its end.
  bool Probe(const TImageFile& file) const override {
    if (file.Size() < VdiHeader::PreHeaderSize) return false;
    return file.ReadStructure("VDI pre-header", VdiHeader::Signature, 4).ReadU32(0) == VdiSignature;
  }
  std::unique_ptr<TContainer> Create(std::unique_ptr<TImageFile> file) const override {
    return std::make_unique<TVdiContainer>(std::move(file));
  }
  std::string ClassName() const override { return "TVdiContainer"; }
};

TVdiGeometry ReadGeometry(const TParseBuffer& header, int64_t position) {
  TVdiGeometry g{};
  const TBytes bytes = header.ReadBytes(position, VdiHeader::GeometrySize);
  std::copy(bytes.begin(), bytes.end(), g.begin());
  return g;
}

}  // namespace

const TContainerClass& TVdiContainer::ClassObject() {
  static const TVdiContainerClass instance;
  return instance;
}

// The two steps depend on their order: ReadHeader sets the geometry, the offsets and the table
// length that ReadBlockTable works from. The size test here also lets ReadHeader read the smallest
// header and subtract the pre-header size without going negative.
TVdiContainer::TVdiContainer(std::unique_ptr<TImageFile> file) : TContainer(std::move(file)) {
  claims_ = std::make_unique<TClaimedRanges>();
  const int64_t fileSize = File()->Size();
  if (fileSize < VdiHeader::PreHeaderSize + VdiMinHeaderSize)
    throw EParseError(Format("%s: %d bytes is too short for a VDI header", {File()->Name(), fileSize}));
  ReadHeader();
  ReadBlockTable();
}

TVdiContainer::~TVdiContainer() = default;

// Checks every field before anything is derived from it, and sets the members ReadBlockTable
// needs. Images that depend on a parent are declined as snapshots, while impossible values are
// parse errors.
void TVdiContainer::ReadHeader() {
  const int64_t fileSize = File()->Size();
  const TParseBuffer pre = File()->ReadStructure("VDI pre-header", 0, VdiHeader::PreHeaderSize);
  if (pre.ReadU32(VdiHeader::Signature) != VdiSignature) throw EParseError("No VDI signature");
  const uint32_t version = pre.ReadU32(VdiHeader::Version);
  // The major version is the upper 16 bits and the minor the lower, so 0x00010001 is 1.1. Any
  // minor version of major 1 is accepted.
  if ((version >> 16) != 1)
    throw EDeclined(TReasonKind::rkUnsupported, Format("VDI header version %d.%d is not supported",
                                                       {version >> 16, version & 0xFFFF}));

  // The header starts with its own length, so the smallest header is read first to learn it. The
  // length is checked before it decides how much to read.
  const int64_t size =
      File()->ReadStructure("VDI header", VdiHeader::PreHeaderSize, VdiMinHeaderSize).ReadU32(0);
  if (size < VdiMinHeaderSize || size > VdiMaxHeaderSize || size > fileSize - VdiHeader::PreHeaderSize)
    throw EParseError(Format("Header size %d is not %d..%d or exceeds the file",
                             {size, VdiMinHeaderSize, VdiMaxHeaderSize}));
  headerSize_ = size;
  // Read from 0 with the pre-header, so that every field keeps its file offset.
  const TParseBuffer header =
      File()->ReadStructure("VDI header", 0, static_cast<int32_t>(VdiHeader::PreHeaderSize + size));

  const uint32_t imageType = header.ReadU32(VdiHeader::ImageType);
  imageFlags_ = header.ReadU32(VdiHeader::ImageFlags);
  comment_ = header.ReadBytes(VdiHeader::Comment, VdiHeader::CommentSize);
  blockTableOffset_ = header.ReadU32(VdiHeader::BlockTableOffset);
  dataOffset_ = header.ReadU32(VdiHeader::DataOffset);
  legacyGeometry_ = ReadGeometry(header, VdiHeader::LegacyGeometry);
  const int64_t diskSize = header.ReadI64(VdiHeader::DiskSize);
  const uint32_t blockSize = header.ReadU32(VdiHeader::BlockSize);
  blockExtra_ = header.ReadU32(VdiHeader::BlockExtra);
  tableEntries_ = header.ReadU32(VdiHeader::BlocksInTable);
  blocksAllocated_ = header.ReadU32(VdiHeader::BlocksAllocated);
  createUuid_ = header.ReadGuid(VdiHeader::CreateUuid);
  modifyUuid_ = header.ReadGuid(VdiHeader::ModifyUuid);
  // Shorter headers end before this field, so the read depends on the stated size and
  // lchsGeometry_ is otherwise left alone.
  if (size >= VdiLchsHeaderSize) lchsGeometry_ = ReadGeometry(header, VdiHeader::LchsGeometry);

  if (imageType == VdiImageUndo)
    throw EDeclined(TReasonKind::rkSnapshot, "Undo disk: commit or discard it in VirtualBox first");
  if (imageType == VdiImageDifferencing)
    throw EDeclined(TReasonKind::rkSnapshot, "Differencing disk: merge it into its parent first");
  if (imageType != VdiImageNormal && imageType != VdiImageFixed)
    throw EParseError(
        Format("Image type %d is not normal, fixed, undo or differencing", {imageType}));
  imageType_ = static_cast<int32_t>(imageType);

  // An image typed normal or fixed may still name a parent. Reading it alone would show wrong data
  // wherever the parent's blocks should appear, so the links are tested as well as the type.
  if (!header.ReadGuid(VdiHeader::LinkageUuid).IsNull() || !header.ReadGuid(VdiHeader::ParentModifyUuid).IsNull())
    throw EDeclined(TReasonKind::rkSnapshot,
                    "Differencing disk: it is linked to a parent; merge it into its parent first");
  const uint32_t sectorSize = header.ReadU32(VdiHeader::LegacyGeometry + VdiHeader::GeometrySectorSize);
  if (sectorSize != 512) throw EParseError(Format("Sector size %d is not 512", {sectorSize}));
  if (diskSize <= 0 || diskSize % 512 != 0)
    throw EParseError(Format("Disk size %d is not a positive number of sectors", {diskSize}));
  if (!IsValidBlockSize(blockSize))
    throw EParseError(Format("Block size %d is not a power of two in %d..%d",
                             {blockSize, MinBlockSize, MaxBlockSize}));
  if (blockExtra_ > VdiMaxBlockExtra || blockExtra_ % 512 != 0)
    throw EParseError(
        Format("Block extra of %d bytes is not a sane number of sectors", {blockExtra_}));
  // BlockCount() is derived from this geometry, so it must be set before the table length is
  // compared with it.
  SetGeometry(TContainerFormat::cfVdi, diskSize, 512, blockSize);

  const int64_t blocks = BlockCount();
  // The table needs an entry for every block of the disk. It may be somewhat longer, and
  // ReadBlockTable then requires the spare entries to be free.
  if (tableEntries_ < blocks)
    throw EParseError(
        Format("Block table of %d entries cannot cover %d blocks", {tableEntries_, blocks}));
  if (tableEntries_ > blocks + VdiSpareTableEntries || tableEntries_ > VdiMaxTableEntries)
    throw EParseError(Format("Block table of %d entries is far past the %d blocks of the disk",
                             {tableEntries_, blocks}));
  const int64_t headerEnd = VdiHeader::PreHeaderSize + size;
  // The table must lie in the file: this also bounds its memory by the file's size.
  const int64_t tableBytes = tableEntries_ * 4;
  // The offset is compared with the file size before the subtraction, so the room left for the
  // table is never negative.
  if (blockTableOffset_ < headerEnd || blockTableOffset_ % 512 != 0 ||
      blockTableOffset_ > fileSize || fileSize - blockTableOffset_ < tableBytes)
    throw EParseError(Format("Block table at 0x%x (%d entries) is misplaced",
                             {blockTableOffset_, tableEntries_}));
  if (dataOffset_ < headerEnd || dataOffset_ % 512 != 0 || dataOffset_ > fileSize)
    throw EParseError(Format("Data offset 0x%x is misplaced", {dataOffset_}));
  // The header and the table are claimed here and the data slots in ReadBlockTable, which checks
  // all of them against each other once the last is in.
  claims_->Claim(0, headerEnd);
  claims_->Claim(blockTableOffset_, tableBytes);
}

// Loads the table piece by piece, counts the block states and verifies that each present block has
// a slot of its own inside the file. Slots are claimed as runs of neighbours rather than one at a
// time, which keeps the claim list short.
void TVdiContainer::ReadBlockTable() {
  const int64_t fileSize = File()->Size();
  const int64_t blocks = BlockCount();
  // Each slot holds the extra bytes followed by the block's data, so both count towards the
  // distance between slots.
  const int64_t slotSize = blockExtra_ + BlockSize();
  // Slot numbers whose slot lies whole inside the file. Two entries naming one slot are
  // caught with one bit a slot for the slots below the table's length (where a written
  // image keeps them), at once; the rare slots above are gathered and sorted. Either way
  // the memory follows the table, never the file's apparent size.
  const int64_t slotsInFile = (fileSize - dataOffset_) / slotSize;
  const int64_t low = std::min(slotsInFile, tableEntries_);
  TBitVector used(low);
  std::vector<uint32_t> high;
  absentCount_ = zeroCount_ = presentCount_ = 0;
  TBytes piece;
  for (int64_t first = 0; first < tableEntries_; first += TablePieceEntries) {
    const int64_t n = std::min(TablePieceEntries, tableEntries_ - first);
    piece.resize(static_cast<size_t>(n * 4));
    File()->ReadAt(blockTableOffset_ + first * 4, piece.data(), static_cast<int32_t>(n * 4));
    for (int64_t k = 0; k < n; ++k) {
      const int64_t j = first + k;
      const uint32_t entry = ReadLe32At(piece, k * 4);
      blockTable_.push_back(entry);
      // Spare entries past the end of the disk are kept in blockTable_ but not counted, so the
      // three counts add up to BlockCount().
      if (entry == VdiBlockFree) {
        if (j < blocks) ++absentCount_;
        continue;
      }
      if (j >= blocks)
        throw EParseError(Format("Block table entry %d marks a block beyond the %d-byte disk",
                                 {j, VirtualSize()}));
      // A zero block has no slot, so it must leave before the slot tests, which would take the
      // marker for a slot number.
      if (entry == VdiBlockZero) {
        ++zeroCount_;
        continue;
      }
      // Widened to 64 bits so that the comparison, and the offset in the message, cannot wrap.
      if (int64_t{entry} >= slotsInFile)
        throw EParseError(Format("Block %d at 0x%x lies outside the %d-byte file",
                                 {j, dataOffset_ + int64_t{entry} * slotSize, fileSize}));
      if (int64_t{entry} < low) {
        if (used.Get(entry))
          throw EParseError(TReasonKind::rkDamaged, "A block or table overlaps another structure");
        used.SetBit(entry);
      } else {
        // Duplicates among these slots are not noticed yet; the sort below brings equal numbers
        // side by side.
        high.push_back(entry);
      }
      ++presentCount_;
    }
  }
  std::sort(high.begin(), high.end());
  if (std::adjacent_find(high.begin(), high.end()) != high.end())
    throw EParseError(TReasonKind::rkDamaged, "A block or table overlaps another structure");
  // The used slots as runs, each claimed once.
  auto claim = [&](int64_t start, int64_t end) {
    claims_->Claim(dataOffset_ + start * slotSize, (end - start) * slotSize);
  };
  // Steps from one run of set bits to the next. With slots 0 to 4 and 7 in use it claims 0 up to 5
  // and then 7 up to 8, the end being exclusive.
  for (int64_t start = used.FindNext(0, true); start >= 0; start = used.FindNext(start, true)) {
    int64_t end = used.FindNext(start, false);
    // No clear bit follows, so the run reaches the end of the bit vector.
    if (end < 0) end = low;
    claim(start, end);
    start = end;
  }
  // Joins consecutive numbers in the sorted list in the same way: 100, 101, 105 become one claim
  // of two slots and one of a single slot. Duplicates have already been refused, so each number is
  // larger than the one before.
  for (size_t i = 0; i < high.size();) {
    size_t end = i + 1;
    while (end < high.size() && high[end] == high[end - 1] + 1) ++end;
    claim(high[i], int64_t{high[end - 1]} + 1);
    i = end;
  }
  // Two slots sharing a number are already excluded, so what this can still find is a slot lying
  // over the header or the block table, or those two over each other.
  claims_->CheckNoOverlap();
  // Only blocks with a slot are compared; blocks marked zero do not count as allocated. The test
  // needs the whole table, so it comes last.
  if (blocksAllocated_ != presentCount_)
    throw EDeclined(TReasonKind::rkDamaged,
                    Format("The header counts %d allocated blocks, the table holds %d%s",
                           {blocksAllocated_, presentCount_, VirtualBoxAdvice}));
}

// The two markers are special entry values; any other value is a slot number that ReadBlockTable
// has checked.
TBlockState TVdiContainer::BlockState(int64_t index) const {
  CheckBlockIndex(index);
  const uint32_t entry = blockTable_[static_cast<size_t>(index)];
  if (entry == VdiBlockZero) return TBlockState::bsZero;
  if (entry == VdiBlockFree) return TBlockState::bsAbsent;
  return TBlockState::bsPresent;
}

// Gives the file offset of the block's data, or -1 when it has no slot. The extra bytes enter
// twice, once in the slot distance and once to skip those of the slot itself. With data at
// 2097152, 512 extra bytes and 1 MiB blocks, entry 3 gives 2097152 + 3 * 1049088 + 512 = 5244928.
int64_t TVdiContainer::BlockOffset(int64_t index) const {
  CheckBlockIndex(index);
  const uint32_t entry = blockTable_[static_cast<size_t>(index)];
  if (entry == VdiBlockZero || entry == VdiBlockFree) return -1;
  return dataOffset_ + int64_t{entry} * (blockExtra_ + BlockSize()) + blockExtra_;
}

// The totals were gathered while the table was read at open, so no scan is needed here.
TBlockCounts TVdiContainer::BlockCounts() const {
  TBlockCounts counts;
  counts[TBlockState::bsAbsent] = absentCount_;
  counts[TBlockState::bsZero] = zeroCount_;
  counts[TBlockState::bsPresent] = presentCount_;
  return counts;
}

std::string TVdiContainer::Details() const {
  return Format("VDI image id %s, modification id %s",
                {GuidToString(createUuid_), GuidToString(modifyUuid_)});
}

void RegisterVdiClasses() {
  RegisterContainerClass(TVdiContainer::ClassObject());
  RegisterWriterClass(TVdiWriter::ClassObject());
}

}  // namespace pelmor
