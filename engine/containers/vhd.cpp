// VHD reader: the footer, its copy, the dynamic header, the BAT and every block are
// tested and claimed at open; reads of a present block apply its sector bitmap.
#include "engine/containers/vhd.h"

#include <algorithm>
#include <cstring>

#include "engine/core/arith.h"
#include "engine/core/errors.h"

namespace pelmor {

namespace {

// Opens fixed and dynamic VHD images and maps disk blocks to file offsets. The constructor works
// in stages that depend on each other: the footer gives the type, the size and the place of the
// dynamic header, that header gives the block size and the place of the BAT, and the BAT is loaded
// and bounds-checked entry by entry. The stages share one set of claimed ranges, and its overlap
// test ends the opening of a dynamic disk. Later reads use the table in memory and a bitmap cached
// for one block at a time. The helpers for checksums, GUIDs and geometry keep no state.
const char* const HyperVAdvice = "; open and cleanly close the disk in Hyper-V first";
// A fixed image has no block size of its own; it is treated as a run of 1 MiB blocks so that block
// queries work the same for both types.
constexpr int64_t FixedBlockSize = 0x100000;
// The BAT is read and checked in pieces of this many entries (4 MiB), so that a table
// refused early never costs the memory of the whole table.
constexpr int64_t BatPieceEntries = 1 << 20;

class TVhdContainerClass final : public TContainerClass {
 public:
  TContainerFormat Format() const override { return TContainerFormat::cfVhd; }
  bool Probe(const TImageFile& file) const override {
    const int64_t size = file.Size();
    if (size < VhdFooter::Size) return false;
    // Either end of the file is enough. A file that has lost its last footer is still taken as a
    // VHD, and ReadFooter can then say that it is damaged.
    if (file.ReadStructure("VHD footer", size - VhdFooter::Size, 8).HasText(0, "conectix"))
      return true;
    return file.ReadStructure("VHD footer copy", 0, 8).HasText(0, "conectix");
  }
  std::unique_ptr<TContainer> Create(std::unique_ptr<TImageFile> file) const override {
    return std::make_unique<TVhdContainer>(std::move(file));
  }
  std::string ClassName() const override { return "TVhdContainer"; }
};

}  // namespace

// ---------------------------------------------------------------------------------
// Helpers

uint32_t VhdChecksum(const uint8_t* data, size_t count, int64_t fieldOffset) {
  // The test for fewer than 4 bytes comes before the subtraction, which is unsigned and would
  // wrap.
  if (fieldOffset < 0 || count < 4 || static_cast<uint64_t>(fieldOffset) > count - 4)
    throw EPmrError(Format("Checksum field at %d lies outside %d bytes", {fieldOffset, count}));
  uint32_t sum = 0;
  const size_t skip = static_cast<size_t>(fieldOffset);
  // Adds up the bytes outside the four of the checksum field, so the result does not depend on
  // what is stored there. A sum of 0x12 gives 0xFFFFFFED after the inversion.
  for (size_t i = 0; i < count; ++i)
    if (i < skip || i >= skip + 4) sum += data[i];
  return ~sum;
}

uint32_t VhdChecksum(const TBytes& bytes, int64_t fieldOffset) {
  return VhdChecksum(bytes.data(), bytes.size(), fieldOffset);
}

// The sum covers the whole buffer, so the buffer must hold exactly the structure that the checksum
// was made for.
bool VhdChecksumValid(const TParseBuffer& buffer, int64_t fieldOffset) {
  const uint32_t stored = buffer.ReadBe32(fieldOffset);
  return VhdChecksum(buffer.Data(), static_cast<size_t>(buffer.Size()), fieldOffset) == stored;
}

int32_t VhdBitmapSize(int64_t blockSize) {
  // One bit stands for a 512-byte sector, so a byte covers 4096 bytes of data, and the bitmap
  // fills whole sectors. A 2 MiB block needs 512 bytes, a 4 MiB block 1024; a block under 4096
  // bytes would give zero and gets one sector.
  const int64_t size = (blockSize / 4096 + 511) & ~int64_t{511};
  return static_cast<int32_t>(size == 0 ? 512 : size);
}

// The first three fields are big-endian here and the last eight bytes are taken in order;
// WriteVhdGuid mirrors this layout.
TGuid ReadVhdGuid(const TParseBuffer& buffer, int64_t position) {
  TGuid guid;
  guid.D1 = buffer.ReadBe32(position);
  guid.D2 = buffer.ReadBe16(position + 4);
  guid.D3 = buffer.ReadBe16(position + 6);
  for (int64_t k = 0; k < 8; ++k) guid.D4[static_cast<size_t>(k)] = buffer.ReadU8(position + 8 + k);
  return guid;
}

void WriteVhdGuid(TBytes& bytes, int64_t position, const TGuid& guid) {
  // Tests all 16 bytes up front, because the loop at the end indexes the buffer without a check.
  CheckWriteRange(bytes, position, 16);
  WriteBe32(bytes, position, guid.D1);
  WriteBe16(bytes, position + 4, guid.D2);
  WriteBe16(bytes, position + 6, guid.D3);
  for (size_t k = 0; k < 8; ++k) bytes[static_cast<size_t>(position) + 8 + k] = guid.D4[k];
}

bool VhdGeometryDescribes(const TVhdGeometry& geometry, int64_t sizeBytes) {
  const TVhdGeometry computed = VhdGeometryFor(sizeBytes / 512);
  // The largest geometry tells readers to take the footer's size (qemu writes it so).
  if (geometry == computed || geometry == TVhdGeometry{65535, 16, 255}) return true;
  if (geometry.Cylinders < 1 || geometry.Heads < 1 || geometry.Heads > 16 ||
      geometry.SectorsPerTrack < 1)
    return false;
  // Other geometries pass if they do not exceed the disk and cover at least as much as the
  // computed one. For 20,480 sectors the computed geometry is 301/4/17, or 20,468 sectors, so any
  // product from 20,468 to 20,480 is accepted.
  const int64_t product =
      int64_t{geometry.Cylinders} * geometry.Heads * geometry.SectorsPerTrack;
  const int64_t computedProduct =
      int64_t{computed.Cylinders} * computed.Heads * computed.SectorsPerTrack;
  return product <= sizeBytes / 512 && product >= computedProduct;
}

TVhdGeometry VhdGeometryFor(int64_t sectors) {
  // The upper bound is the most that 16-bit cylinders, 16 heads and 255 sectors can address, so
  // larger disks all get the same geometry and the casts at the end lose nothing.
  int64_t n = std::clamp<int64_t>(sectors, 0, int64_t{65535} * 16 * 255);
  int64_t perTrack = 0;
  int64_t heads = 0;
  int64_t cylinderTimesHeads = 0;
  if (n >= int64_t{65535} * 16 * 63) {
    perTrack = 255;
    heads = 16;
    cylinderTimesHeads = n / perTrack;
  } else {
    perTrack = 17;
    cylinderTimesHeads = n / perTrack;
    // The fewest heads, but at least 4, that keep the cylinders at 1024 or below.
    heads = std::max<int64_t>(4, (cylinderTimesHeads + 1023) / 1024);
    // Tries 17, then 31, then 63 sectors per track until the cylinders stay below 1024; 63 is kept
    // whatever comes out. For 2,097,152 sectors, 17 would need 121 heads and 31 gives 67,650
    // tracks, over the limit of 16,384, so the result is 2080/16/63.
    if (cylinderTimesHeads >= heads * 1024 || heads > 16) {
      perTrack = 31;
      heads = 16;
      cylinderTimesHeads = n / perTrack;
    }
    if (cylinderTimesHeads >= heads * 1024) {
      perTrack = 63;
      heads = 16;
      cylinderTimesHeads = n / perTrack;
    }
  }
  TVhdGeometry g;
  // The division drops the remainder, so the geometry may cover slightly less than the disk but
  // never more.
  g.Cylinders = static_cast<uint16_t>(cylinderTimesHeads / heads);
  g.Heads = static_cast<uint8_t>(heads);
  g.SectorsPerTrack = static_cast<uint8_t>(perTrack);
  return g;
}

// ---------------------------------------------------------------------------------
// Reader

const TContainerClass& TVhdContainer::ClassObject() {
  static const TVhdContainerClass instance;
  return instance;
}

TVhdContainer::TVhdContainer(std::unique_ptr<TImageFile> file) : TContainer(std::move(file)) {
  // No block has index -1, so the first read of a dynamic block has to load its bitmap.
  bitmapBlock_ = -1;
  claims_ = std::make_unique<TClaimedRanges>();
  const int64_t fileSize = File()->Size();
  if (fileSize < VhdFooter::Size)
    throw EParseError(Format("%s: %d bytes is too short for a VHD footer", {File()->Name(), fileSize}));
  if (fileSize % 512 != 0)
    throw EParseError(
        Format("%s: %d bytes is not a whole number of sectors", {File()->Name(), fileSize}));
  claims_->Claim(fileSize - VhdFooter::Size, VhdFooter::Size);
  ReadFooter();
  if (diskType_ == static_cast<int32_t>(VhdDiskTypeFixed)) {
    // The data starts at offset 0 and the footer follows it: a 10 MiB disk needs at least
    // 10,486,272 bytes. A longer file is accepted.
    if (fileSize - VhdFooter::Size < currentSize_)
      throw EParseError(Format("A fixed disk of %d bytes needs a %d-byte file, this one is %d",
                               {currentSize_, currentSize_ + VhdFooter::Size, fileSize}));
    SetGeometry(TContainerFormat::cfVhd, currentSize_, 512, FixedBlockSize);
    // A fixed disk has no table, so every block counts as present.
    presentCount_ = BlockCount();
    return;
  }
  // The order matters: the header is found through the footer's data offset, and the BAT through
  // the header's table offset and entry count.
  ReadDynamicHeader();
  ReadBat();
}

TVhdContainer::~TVhdContainer() = default;

void TVhdContainer::ReadFooter() {
  const int64_t fileSize = File()->Size();
  const TParseBuffer footer =
      File()->ReadStructure("VHD footer", fileSize - VhdFooter::Size, VhdFooter::Size);
  // Looks at the start of the file only to choose the error: with a cookie there the image is
  // reported as damaged, without one the file is no VHD at all.
  if (!footer.HasText(VhdFooter::Cookie, "conectix")) {
    if (File()->ReadStructure("VHD footer copy", 0, 8).HasText(0, "conectix"))
      throw EDeclined(TReasonKind::rkDamaged,
                      std::string("The footer at the end of the file is missing or damaged") +
                          HyperVAdvice);
    throw EParseError("No VHD footer");
  }
  // Tested before the other fields are read, so a damaged footer is reported as such and not as an
  // odd version or size.
  if (!VhdChecksumValid(footer, VhdFooter::Checksum))
    throw EDeclined(TReasonKind::rkDamaged,
                    std::string("The footer fails its checksum") + HyperVAdvice);
  const uint16_t major = footer.ReadBe16(VhdFooter::FileFormatVersion);
  if (major != 1)
    throw EDeclined(TReasonKind::rkUnsupported,
                    Format("VHD format version %d is not supported", {major}));

  features_ = footer.ReadBe32(VhdFooter::Features);
  dataOffset_ = static_cast<int64_t>(footer.ReadBe64(VhdFooter::DataOffset));
  creatorApplication_ = footer.ReadAnsiText(VhdFooter::CreatorApplication, 4);
  creatorVersion_ = footer.ReadBe32(VhdFooter::CreatorVersion);
  creatorHostOs_ = footer.ReadAnsiText(VhdFooter::CreatorHostOs, 4);
  originalSize_ = static_cast<int64_t>(footer.ReadBe64(VhdFooter::OriginalSize));
  // Kept unsigned for the range test below, where a value with the top bit set is simply too
  // large; the signed copy would be negative.
  const uint64_t currentSize = footer.ReadBe64(VhdFooter::CurrentSize);
  currentSize_ = static_cast<int64_t>(currentSize);
  cylinders_ = footer.ReadBe16(VhdFooter::Cylinders);
  heads_ = footer.ReadU8(VhdFooter::Heads);
  sectorsPerTrack_ = footer.ReadU8(VhdFooter::SectorsPerTrack);
  const uint32_t diskType = footer.ReadBe32(VhdFooter::DiskType);
  uniqueId_ = ReadVhdGuid(footer, VhdFooter::UniqueId);

  if (footer.ReadU8(VhdFooter::SavedState) != 0)
    throw EDeclined(TReasonKind::rkSnapshot,
                    "The disk is in a saved state; resume or discard the saved state in the "
                    "hypervisor first");
  // Tested apart from the unknown types, so that the user gets advice on merging and not a parse
  // error.
  if (diskType == VhdDiskTypeDifferencing)
    throw EDeclined(TReasonKind::rkSnapshot, "Differencing disk: merge it into its parent first");
  if (diskType != VhdDiskTypeFixed && diskType != VhdDiskTypeDynamic)
    throw EParseError(Format("Disk type %d is not fixed, dynamic or differencing", {diskType}));
  diskType_ = static_cast<int32_t>(diskType);
  if (currentSize < 1 || currentSize > static_cast<uint64_t>(VhdMaxCurrentSize) ||
      currentSize % 512 != 0)
    throw EParseError(Format("Current size %d is not a positive number of sectors up to 2040 GB",
                             {currentSize}));
  // The remaining tests concern the dynamic header and the footer copy; a fixed disk has its own
  // data at offset 0.
  if (diskType != VhdDiskTypeDynamic) return;

  // Compares by subtracting from the file size, because adding to an offset taken from the file
  // could overflow. An offset with the top bit set arrives here as negative.
  if (dataOffset_ < 0 || dataOffset_ > fileSize - VhdFooter::Size ||
      fileSize - VhdFooter::Size - dataOffset_ < VhdDynamicHeader::Size)
    throw EParseError(Format("Dynamic header at 0x%x lies outside the file",
                             {static_cast<uint64_t>(dataOffset_)}));
  const TParseBuffer copy = File()->ReadStructure("VHD footer copy", 0, VhdFooter::Size);
  if (!copy.HasText(VhdFooter::Cookie, "conectix") || !VhdChecksumValid(copy, VhdFooter::Checksum))
    throw EDeclined(TReasonKind::rkDamaged,
                    std::string("The footer copy at the start of the file is missing or damaged") +
                        HyperVAdvice);
  // Only the type, the size and the unique id have to agree; a difference in another field, such
  // as the creator version, is let through.
  if (copy.ReadBe32(VhdFooter::DiskType) != diskType ||
      copy.ReadBe64(VhdFooter::CurrentSize) != currentSize ||
      !(ReadVhdGuid(copy, VhdFooter::UniqueId) == uniqueId_))
    throw EDeclined(
        TReasonKind::rkDamaged,
        std::string("The footer copy at the start of the file describes a different disk") +
            HyperVAdvice);
  claims_->Claim(0, VhdFooter::Size);
  claims_->Claim(dataOffset_, VhdDynamicHeader::Size);
}

void TVhdContainer::ReadDynamicHeader() {
  const int64_t fileSize = File()->Size();
  const TParseBuffer header =
      File()->ReadStructure("VHD dynamic header", dataOffset_, VhdDynamicHeader::Size);
  if (!header.HasText(VhdDynamicHeader::Cookie, "cxsparse"))
    throw EParseError("The dynamic header has no signature");
  if (!VhdChecksumValid(header, VhdDynamicHeader::Checksum))
    throw EDeclined(TReasonKind::rkDamaged,
                    std::string("The dynamic header fails its checksum") + HyperVAdvice);
  const uint16_t major = header.ReadBe16(VhdDynamicHeader::HeaderVersion);
  if (major != 1)
    throw EDeclined(TReasonKind::rkUnsupported,
                    Format("Dynamic header version %d is not supported", {major}));
  tableOffset_ = static_cast<int64_t>(header.ReadBe64(VhdDynamicHeader::TableOffset));
  maxTableEntries_ = header.ReadBe32(VhdDynamicHeader::MaxTableEntries);
  const uint32_t blockSize = header.ReadBe32(VhdDynamicHeader::BlockSize);
  // The footer may say dynamic while this header still names a parent. Reading such a disk alone
  // would show the parent's data as absent blocks, so a parent id, a parent name or a used locator
  // is enough to decline it.
  const TBytes parentId = header.ReadBytes(VhdDynamicHeader::ParentUniqueId, 16);
  if (!IsAllZero(parentId.data(), parentId.size()) ||
      header.ReadBe16(VhdDynamicHeader::ParentName) != 0)
    throw EDeclined(TReasonKind::rkSnapshot,
                    "Differencing disk: it names a parent; merge it into its parent first");
  for (int64_t i = 0; i < VhdDynamicHeader::ParentLocatorCount; ++i)
    if (header.ReadBe32(VhdDynamicHeader::ParentLocators + VhdDynamicHeader::ParentLocatorSize * i) != 0)
      throw EDeclined(TReasonKind::rkSnapshot,
                      "Differencing disk: it has a parent locator; merge it into its parent first");
  if (!IsValidBlockSize(blockSize))
    throw EParseError(Format("Block size %d is not a power of two in %d..%d",
                             {blockSize, MinBlockSize, MaxBlockSize}));

  // Has to come before BlockCount is used below, since the count follows from the disk size and
  // the block size set here.
  SetGeometry(TContainerFormat::cfVhd, currentSize_, 512, blockSize);
  bitmapSize_ = VhdBitmapSize(blockSize);
  // Leaves out the padding of the bitmap: a 512 KiB block has 1024 sectors, so 128 of its 512
  // bitmap bytes carry bits.
  bitmapBytesUsed_ = static_cast<int32_t>(CeilDiv(blockSize / 512, 8));

  const int64_t blocks = BlockCount();
  // The table may be longer than the disk needs, within a fixed allowance; ReadBat then requires
  // the spare entries to be unused.
  if (maxTableEntries_ < blocks)
    throw EParseError(
        Format("BAT of %d entries cannot cover %d blocks", {maxTableEntries_, blocks}));
  if (maxTableEntries_ > blocks + VhdSpareTableEntries || maxTableEntries_ > VhdMaxTableEntries)
    throw EParseError(Format("BAT of %d entries is far past the %d blocks of the disk",
                             {maxTableEntries_, blocks}));
  // The table must lie in the file: this also bounds its memory by the file's size.
  const int64_t batBytes = maxTableEntries_ * 4;
  // The first 512 bytes belong to the footer copy, so a table cannot start there; the same test
  // catches an offset that turned negative in the cast.
  if (tableOffset_ < 512 || tableOffset_ > fileSize - VhdFooter::Size ||
      fileSize - VhdFooter::Size - tableOffset_ < batBytes)
    throw EParseError(Format("BAT at 0x%x (%d entries) lies outside the file",
                             {static_cast<uint64_t>(tableOffset_), maxTableEntries_}));
  claims_->Claim(tableOffset_, batBytes);
}

void TVhdContainer::ReadBat() {
  const int64_t fileSize = File()->Size();
  const int64_t blocks = BlockCount();
  // In the file each block is its bitmap followed directly by its data, and an entry points at the
  // bitmap.
  const int64_t span = bitmapSize_ + BlockSize();
  const int64_t entries = maxTableEntries_;
  absentCount_ = zeroCount_ = presentCount_ = 0;
  // The starting sectors of present blocks, for the overlap test.
  std::vector<uint32_t> present;
  TBytes piece;
  for (int64_t first = 0; first < entries; first += BatPieceEntries) {
    const int64_t n = std::min(BatPieceEntries, entries - first);
    piece.resize(static_cast<size_t>(n * 4));
    File()->ReadAt(tableOffset_ + first * 4, piece.data(), static_cast<int32_t>(n * 4));
    for (int64_t k = 0; k < n; ++k) {
      const int64_t j = first + k;
      const uint32_t entry = ReadBe32At(piece, k * 4);
      bat_.push_back(entry);
      if (entry == VhdUnusedEntry) {
        // Unused entries past the end of the disk are spare room and not absent blocks, so they
        // stay out of the count.
        if (j < blocks) ++absentCount_;
        continue;
      }
      if (j >= blocks)
        throw EParseError(Format("BAT entry %d allocates a block beyond the %d-byte disk",
                                 {j, VirtualSize()}));
      // An entry is a sector number, widened before the multiplication because the byte offset can
      // exceed 32 bits: entry 4 means byte 2048.
      const int64_t start = int64_t{entry} * 512;
      // Sector 0 holds the footer copy. The bitmap and the whole block must fit before the final
      // footer, which lets later reads use the entry without testing it again.
      if (entry == 0 || start > fileSize - VhdFooter::Size ||
          fileSize - VhdFooter::Size - start < span)
        throw EParseError(Format("Block %d at 0x%x lies outside the %d-byte file",
                                 {j, static_cast<uint64_t>(start), fileSize}));
      present.push_back(entry);
      ++presentCount_;
    }
  }
  // Needs the complete list, since blocks may lie in the file in any order. The check that follows
  // compares the runs with the footers, the header and the table.
  ClaimBlocks(std::move(present));
  claims_->CheckNoOverlap();
}

// Blocks are claimed as runs of adjacent blocks, found by sorting their starting
// sectors: a table of millions of entries costs no allocation per block, and two blocks
// that share bytes are caught while the runs are formed.
void TVhdContainer::ClaimBlocks(std::vector<uint32_t> sectors) {
  // A disk with no block written yet is valid; the code below needs a first element.
  if (sectors.empty()) return;
  std::sort(sectors.begin(), sectors.end());
  const int64_t span = bitmapSize_ + BlockSize();
  int64_t runStart = int64_t{sectors[0]} * 512;
  int64_t runEnd = runStart + span;
  // With 2 MiB blocks and a 512-byte bitmap a block spans 4097 sectors. After a block at sector 4,
  // one at 4101 extends the run, one at 4102 starts a new run, and one at 4100 or again at 4
  // raises.
  for (size_t i = 1; i < sectors.size(); ++i) {
    const int64_t start = int64_t{sectors[i]} * 512;
    if (start < runEnd)
      throw EParseError(TReasonKind::rkDamaged, "A block or table overlaps another structure");
    if (start == runEnd) {
      runEnd += span;
      continue;
    }
    claims_->Claim(runStart, runEnd - runStart);
    runStart = start;
    runEnd = start + span;
  }
  // The loop claims a run only when the next one begins, so the last run is still open here.
  claims_->Claim(runStart, runEnd - runStart);
}

TBlockState TVhdContainer::BlockState(int64_t index) const {
  // Relies on BlockOffset for both the index check and the negative result that marks an absent
  // block.
  return BlockOffset(index) < 0 ? TBlockState::bsAbsent : TBlockState::bsPresent;
}

int64_t TVhdContainer::BlockOffset(int64_t index) const {
  CheckBlockIndex(index);
  if (diskType_ == static_cast<int32_t>(VhdDiskTypeFixed)) return index * BlockSize();
  // The table can be longer than the disk, so the index check above is what keeps spare entries
  // out of reach.
  const uint32_t entry = bat_[static_cast<size_t>(index)];
  if (entry == VhdUnusedEntry) return -1;
  // Points past the bitmap to the data: entry 4 with a 512-byte bitmap gives 2560. LoadBitmap goes
  // back to the entry itself to find the bitmap.
  return int64_t{entry} * 512 + bitmapSize_;
}

TBlockCounts TVhdContainer::BlockCounts() const {
  TBlockCounts counts;
  counts[TBlockState::bsAbsent] = absentCount_;
  counts[TBlockState::bsZero] = zeroCount_;
  counts[TBlockState::bsPresent] = presentCount_;
  return counts;
}

void TVhdContainer::LoadBitmap(int64_t index) const {
  // Cleared before the buffer is touched, so that a read that raises cannot leave the old index
  // standing beside half-changed bytes.
  bitmapBlock_ = -1;
  bitmap_.resize(static_cast<size_t>(bitmapSize_));
  File()->ReadAt(int64_t{bat_[static_cast<size_t>(index)]} * 512, bitmap_.data(), bitmapSize_);
  // Only the bytes that carry sector bits are tested; padding of any value must not turn off the
  // shortcut for fully written blocks.
  bitmapAllSet_ = std::all_of(bitmap_.begin(), bitmap_.begin() + bitmapBytesUsed_,
                              [](uint8_t b) { return b == 0xFF; });
  bitmapBlock_ = index;
}

void TVhdContainer::ReadBlockData(int64_t index, int64_t blockOffset, int64_t offsetInBlock,
                                  void* buffer, int32_t count) const {
  // Reads the raw bytes first; sectors whose bit is clear are then overwritten with zeros,
  // whatever the file holds there.
  TContainer::ReadBlockData(index, blockOffset, offsetInBlock, buffer, count);
  // A fixed disk has no bitmap, and with a count of zero the last sector worked out below would
  // lie before the range.
  if (diskType_ != static_cast<int32_t>(VhdDiskTypeDynamic) || count < 1) return;
  if (bitmapBlock_ != index) LoadBitmap(index);
  if (bitmapAllSet_) return;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  const int64_t end = offsetInBlock + count;
  // Visits each sector the range touches, even in part: 100 bytes from offset 1000 touch sectors 1
  // and 2.
  for (int64_t s = offsetInBlock / 512; s <= (end - 1) / 512; ++s) {
    const uint8_t byte = bitmap_[static_cast<size_t>(s / 8)];
    // The highest bit of a byte stands for its first sector, so sector 1 is tested with 0x40 in
    // byte 0.
    if (byte & (0x80 >> (s % 8))) continue;
    // Clips the sector to the range asked for, so nothing outside the caller's buffer is cleared.
    // For 100 bytes from offset 1000, an unset sector 1 clears only the first 24 bytes of the
    // buffer.
    const int64_t from = std::max(s * 512, offsetInBlock);
    const int64_t to = std::min((s + 1) * 512, end);
    std::memset(out + (from - offsetInBlock), 0, static_cast<size_t>(to - from));
  }
}

std::string TVhdContainer::Details() const {
  // Shows the geometry as the footer stores it, while CopyDetails replaces one that does not fit
  // the disk's size.
  return Format("VHD disk id %s, geometry %d/%d/%d",
                {GuidToString(uniqueId_), cylinders_, heads_, sectorsPerTrack_});
}

std::string TVhdContainer::CopyDetails() const {
  TVhdGeometry geometry{cylinders_, heads_, sectorsPerTrack_};
  // The stored geometry is kept if it describes the disk acceptably, even when it differs from the
  // computed one; only a misfit is replaced.
  if (!VhdGeometryDescribes(geometry, VirtualSize())) geometry = VhdGeometryFor(VirtualSize() / 512);
  return Format("VHD disk id %s, geometry %d/%d/%d",
                {GuidToString(uniqueId_), int64_t{geometry.Cylinders}, int64_t{geometry.Heads},
                 int64_t{geometry.SectorsPerTrack}});
}

void RegisterVhdClasses() {
  RegisterContainerClass(TVhdContainer::ClassObject());
  RegisterWriterClass(TVhdWriter::ClassObject());
}

}  // namespace pelmor
