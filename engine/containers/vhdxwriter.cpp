// VHDX writer: blocks are appended as they arrive; metadata, BAT, region tables, headers
// and, last of all, the file identifier are written at finish.
#include <algorithm>

#include "engine/containers/vhdx.h"
#include "engine/core/arith.h"
#include "engine/core/errors.h"

namespace pelmor {

namespace {

constexpr int64_t MiB = 0x100000;

// Layout the writer produces.
constexpr int64_t WriterLogOffset = 0x100000;
// The front of the file is tiled without gaps: log from 1 to 2 MiB, metadata from 2 to 3 MiB, BAT
// from 3 MiB on. Changing one length or offset means moving the ones after it.
constexpr int64_t WriterLogLength = 0x100000;
constexpr int64_t WriterMetadataOffset = 0x200000;
constexpr int64_t WriterMetadataLength = 0x100000;
constexpr int64_t WriterBatOffset = 0x300000;
constexpr int64_t WriterBatPage = MiB;  // bytes of BAT made at a time
// Relative to the start of the metadata region, not to the file: the first item's data lies at
// file offset 0x200000 + 0x10000 = 0x210000.
constexpr int64_t MetadataItemsStart = 0x10000;
// The table and the data of the five system items.
constexpr int64_t SystemMetadataRoom = VhdxMetadataTableSize + VhdxFileParametersSize +
                                       VhdxVirtualDiskSizeSize + VhdxPage83DataSize +
                                       2 * VhdxSectorSizeSize;

// A multiple of 1 MiB stays as it is and anything else goes up to the next one: 8 gives 0x100000,
// 0x100001 gives 0x200000, 0 stays 0.
int64_t RoundUpToMiB(int64_t value) {
  return CheckedAdd(value, MiB - 1, "VHDX BAT length") / MiB * MiB;
}

// UTF-8 to UTF-16 code units; invalid sequences become U+FFFD.
std::vector<uint16_t> Utf16Units(const std::string& text) {
  std::vector<uint16_t> units;
  size_t i = 0;
  while (i < text.size()) {
    uint8_t c = static_cast<uint8_t>(text[i]);
    uint32_t cp = 0xFFFD;
    size_t extra = 0;
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      extra = 1;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      extra = 2;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      extra = 3;
    }
    // A stray continuation byte or an impossible lead byte leaves extra at 0, so it becomes one
    // U+FFFD and the scan moves on by a single byte.
    bool ok = (c < 0x80) || extra > 0;
    for (size_t k = 1; ok && k <= extra; ++k) {
      if (i + k >= text.size() || (static_cast<uint8_t>(text[i + k]) & 0xC0) != 0x80) {
        ok = false;
        // Consume the lead byte and the continuation bytes that were good, but not the byte that
        // broke the sequence, which is decoded afresh. E2 82 41 gives U+FFFD and then "A".
        extra = k - 1;
        break;
      }
      cp = (cp << 6) | (static_cast<uint8_t>(text[i + k]) & 0x3F);
    }
    if (!ok || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    i += 1 + extra;
    if (cp >= 0x10000) {
      // Split into a surrogate pair, ten bits in each half. U+1F600 less 0x10000 is 0xF600; its
      // high bits 0x3D give D83D and its low bits 0x200 give DE00.
      cp -= 0x10000;
      units.push_back(static_cast<uint16_t>(0xD800 + (cp >> 10)));
      units.push_back(static_cast<uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      units.push_back(static_cast<uint16_t>(cp));
    }
  }
  return units;
}

}  // namespace

// ---------------------------------------------------------------------------------
// Class object

TVhdxWriterClass::TVhdxWriterClass(TGuidSource guids) : guids_(std::move(guids)) {}

void TVhdxWriterClass::CheckLimits(const TContainer& source, int64_t blockSize) const {
  TVhdxWriter::CheckLimits(source, blockSize);
}

// Estimates the space taken on the volume, so the log and the unused part of the BAT are left out;
// LargestFileSize counts them. Out-of-range input gives 0 instead of an exception, and the test
// comes before the block size is used for the chunk ratio.
int64_t TVhdxWriterClass::EstimateSize(const TOutputShape& shape, int32_t) const {
  const int64_t blockCount = shape.BlockCount;
  const int64_t liveBlocks = shape.DataBlocks;
  const int64_t blockSize = shape.BlockSize;
  if (blockSize < VhdxMinBlockSize || blockCount < 0 || liveBlocks < 0) return 0;
  // Whole 4 KiB file-system blocks: the identifier and the two headers, two region tables,
  // and 64 KiB for the file system's own records of a file full of holes.
  constexpr int64_t FsBlock = 4096;
  constexpr int64_t Fixed =
      3 * FsBlock + 2 * VhdxRegionTableSize + WriterMetadataLength + 0x10000;
  // 512-byte sectors give the smallest chunk ratio and so the longest table.
  const int64_t entries = VhdxBatEntryCount(blockCount, VhdxChunkRatio(512, blockSize));
  const int64_t batPages = CeilDiv(entries * VhdxBatEntrySize, WriterBatPage);
  // Live blocks can't exceed the blocks of the disk. The count also bounds the BAT pages, since
  // one block's entry touches one page: 3 written blocks need at most 3 pages even if the table
  // has 5.
  const int64_t written = std::min(liveBlocks, blockCount);
  // Summed in 128 bits so that a huge block count times the block size can be capped at INT64_MAX
  // instead of wrapping.
  __int128 bytes = Fixed;
  bytes += static_cast<__int128>(std::min(batPages, written)) * WriterBatPage;
  bytes += static_cast<__int128>(written) * blockSize;
  return bytes > INT64_MAX ? INT64_MAX : static_cast<int64_t>(bytes);
}

// Upper bound on the file's length, following the constructor's layout: everything before the BAT,
// the BAT rounded up to whole MiB, then one full block for each live block. A change to that
// layout has to be made here too.
int64_t TVhdxWriterClass::LargestFileSize(const TOutputShape& shape,
                                          const TContainerInfo&) const {
  const int64_t blockCount = shape.BlockCount;
  const int64_t liveBlocks = shape.DataBlocks;
  const int64_t blockSize = shape.BlockSize;
  if (blockSize < VhdxMinBlockSize || blockCount < 0 || liveBlocks < 0) return 0;
  const int64_t entries = VhdxBatEntryCount(blockCount, VhdxChunkRatio(512, blockSize));
  __int128 bytes = WriterBatOffset;
  bytes += static_cast<__int128>(CeilDiv(entries * VhdxBatEntrySize, MiB)) * MiB;
  bytes += static_cast<__int128>(std::min(liveBlocks, blockCount)) * blockSize;
  return bytes > INT64_MAX ? INT64_MAX : static_cast<int64_t>(bytes);
}

std::unique_ptr<TContainerWriter> TVhdxWriterClass::Create(const std::string& fileName,
                                                           const TContainer& source,
                                                           int64_t blockSize,
                                                           const TOutputCreated& created) const {
  return std::make_unique<TVhdxWriter>(fileName, source, blockSize, guids_, created);
}

// The instance is built on the first call and shared by later ones, so the returned reference
// stays valid after the call.
const TContainerWriterClass& TVhdxWriter::ClassObject() {
  static const TVhdxWriterClass instance;
  return instance;
}

// ---------------------------------------------------------------------------------
// Writer

void TVhdxWriter::CheckLimits(const TContainer& source, int64_t blockSize) {
  // The range test also turns away zero and negative sizes, which the cast to unsigned would make
  // look like large numbers.
  if (!IsPowerOfTwo(static_cast<uint64_t>(blockSize)) || blockSize < VhdxMinBlockSize ||
      blockSize > VhdxMaxBlockSize)
    throw EPmrError(
        Format("VHDX block size %d is not a power of two from 1 MB to 256 MB", {blockSize}));
  // Here the source is what doesn't fit, so the refusal is EDeclined with a reason; a bad block
  // size above is a wrong argument and raises EPmrError.
  if (source.VirtualSize() > VhdxMaxVirtualSize)
    throw EDeclined(TReasonKind::rkCannotSave,
                    Format("VHDX cannot hold a %d-byte disk", {source.VirtualSize()}));
  // Metadata items are carried over from a VHDX source only. Their total is checked now so that
  // BuildMetadataRegion, which runs after the blocks are written, does not run out of room. With
  // the format's 64 KiB table and 40 bytes of system items, 983,000 of the 1,048,576 bytes remain
  // for them.
  if (const auto* vhdx = dynamic_cast<const TVhdxContainer*>(&source)) {
    int64_t room = SystemMetadataRoom;
    for (const TVhdxMetadataItem& item : vhdx->MetadataItems())
      room = CheckedAdd(room, static_cast<int64_t>(item.Data.size()), "VHDX metadata room");
    if (room > WriterMetadataLength)
      throw EDeclined(TReasonKind::rkCannotSave,
                      Format("The source carries %d bytes of metadata items, more than a "
                             "%d-byte region holds",
                             {room, WriterMetadataLength}));
  }
}

// Evaluated as an argument of the delegated constructor, so a refused disk or a failed id raises
// before the TContainerWriter base is constructed with the file name. A VHDX source hands on its
// disk id, sector sizes and metadata items; another source gets a new id.
TVhdxWriter::TIdentity TVhdxWriter::Prepare(const TContainer& source, int64_t blockSize,
                                            const TGuidSource& guids) {
  CheckLimits(source, blockSize);
  TIdentity identity;
  if (const auto* vhdx = dynamic_cast<const TVhdxContainer*>(&source)) {
    identity.DiskId = vhdx->DiskId();
    identity.LogicalSectorSize = vhdx->LogicalSectorSize();
    identity.PhysicalSectorSize = vhdx->PhysicalSectorSize();
    identity.MetadataItems = vhdx->MetadataItems();
  } else {
    // The source is tested for being empty before it is called; a missing generator and a failing
    // one end in the same error.
    if (!guids || !guids(identity.DiskId)) throw EIOError("Cannot generate a disk id");
    identity.LogicalSectorSize = static_cast<int32_t>(source.SectorSize());
    identity.PhysicalSectorSize = 4096;
  }
  return identity;
}

// guids is passed on twice and deliberately not moved: the order in which arguments are evaluated
// is unspecified, so a move could empty it before Prepare uses it.
TVhdxWriter::TVhdxWriter(const std::string& fileName, const TContainer& source,
                         int64_t blockSize, TGuidSource guids, const TOutputCreated& created)
    : TVhdxWriter(Prepare(source, blockSize, guids), fileName, source, blockSize, guids,
                  created) {}

TVhdxWriter::TVhdxWriter(TIdentity identity, const std::string& fileName,
                         const TContainer& source, int64_t blockSize, TGuidSource guids,
                         const TOutputCreated& created)
    : TContainerWriter(fileName, source, blockSize, created),
      identity_(std::move(identity)),
      guids_(std::move(guids)) {
  // The steps depend on each other: the ratio gives the entry count, that the BAT's length, and
  // that the offset of the first data block.
  chunkRatio_ = VhdxChunkRatio(identity_.LogicalSectorSize, BlockSize());
  batEntries_ = VhdxBatEntryCount(BlockCount(), chunkRatio_);
  const int64_t batBytes = CheckedMul(batEntries_, VhdxBatEntrySize, "VHDX BAT length");
  // These are null pointers at first. SetBatEntry allocates a page when an entry in it is first
  // set, so a large but sparse disk costs little memory.
  batPages_.resize(static_cast<size_t>(CeilDiv(batBytes, WriterBatPage)));
  // Whole MiB keep the data blocks on MiB boundaries, which BAT entries need because their low
  // bits hold the block state. A table of up to 1 MiB puts the first block at 0x400000.
  batLength_ = RoundUpToMiB(batBytes);
  dataStart_ = CheckedAdd(WriterBatOffset, batLength_, "VHDX data start");
  nextOffset_ = dataStart_;
  // Gives the file its full front part before blocks arrive, so BAT pages that DoFinish skips
  // still lie inside the file.
  File()->SetSize(dataStart_);
}

const TContainerWriterClass& TVhdxWriter::Class() const { return ClassObject(); }

// Takes a raw table index, which counts sector bitmap entries too, whereas SetBatEntry takes a
// block number. A page that was never allocated reads as 0, the same as an entry that was never
// set.
uint64_t TVhdxWriter::BatEntry(int64_t i) const {
  if (i < 0 || i >= batEntries_)
    throw EPmrError(Format("BAT entry %d is outside the %d-entry table", {i, batEntries_}));
  const int64_t at = i * VhdxBatEntrySize;
  const std::unique_ptr<TBytes>& page = batPages_[static_cast<size_t>(at / WriterBatPage)];
  return page ? ReadLe64At(*page, at % WriterBatPage) : 0;
}

void TVhdxWriter::SetBatEntry(int64_t block, uint64_t value) {
  // The table has a sector bitmap entry after each run of chunkRatio_ payload entries. With
  // 512-byte sectors and 32 MiB blocks the ratio is 128, so block 127 uses entry 127 and block 128
  // uses entry 129.
  const int64_t at =
      CheckedMul(VhdxBatIndex(block, chunkRatio_), VhdxBatEntrySize, "VHDX BAT index");
  const size_t index = static_cast<size_t>(at / WriterBatPage);
  if (index >= batPages_.size())
    throw EPmrError(Format("Block %d is outside the %d-entry BAT", {block, batEntries_}));
  std::unique_ptr<TBytes>& page = batPages_[index];
  if (!page) {
    const int64_t first = static_cast<int64_t>(index) * WriterBatPage;
    // The last page is cut to the end of the table: 131,073 entries of 8 bytes make one page of 1
    // MiB and one of 8 bytes.
    page = std::make_unique<TBytes>(
        static_cast<size_t>(std::min(WriterBatPage, batEntries_ * VhdxBatEntrySize - first)), 0);
  }
  WriteLe64(*page, at % WriterBatPage, value);
}

// Blocks are laid down in order of arrival, and the BAT records where each index went. The next
// offset is computed first so that an overflow raises before anything is written, and it is stored
// last so that a failed write does not advance the position.
void TVhdxWriter::DoWriteBlock(int64_t index, const uint8_t* data, int32_t count) {
  const int64_t next = CheckedAdd(nextOffset_, BlockSize(), "VHDX file offset");
  File()->WriteAt(nextOffset_, data, count);
  // Offset and state share one value, which works because the offset is MiB-aligned: a block at
  // 0x400000 gets 0x400000 with the state in the low bits.
  SetBatEntry(index, static_cast<uint64_t>(nextOffset_) | VhdxBlockFullyPresent);
  nextOffset_ = next;
}

// Takes no space in the file: nextOffset_ stays put and the entry holds a state without an offset.
void TVhdxWriter::DoWriteZeroBlock(int64_t index) { SetBatEntry(index, VhdxBlockZero); }

TBytes TVhdxWriter::BuildMetadataRegion() const {
  TBytes region(static_cast<size_t>(WriterMetadataLength), 0);
  WriteText(region, 0, "metadata");

  struct TEntry {
    TGuid Id;
    uint32_t Flags;
    TBytes Data;
  };
  std::vector<TEntry> entries;
  TBytes fileParameters(VhdxFileParametersSize, 0);
  // The other bits of the file parameters stay zero, which marks a disk that has no parent and
  // need not keep its blocks allocated.
  WriteLe32(fileParameters, VhdxBlockSizeOffset, static_cast<uint64_t>(BlockSize()));
  entries.push_back({VhdxFileParametersGuid, VhdxIsRequired, fileParameters});
  TBytes size(VhdxVirtualDiskSizeSize, 0);
  WriteLe64(size, 0, static_cast<uint64_t>(VirtualSize()));
  entries.push_back({VhdxVirtualDiskSizeGuid, VhdxIsVirtualDisk | VhdxIsRequired, size});
  TBytes page83(VhdxPage83DataSize, 0);
  WriteGuid(page83, 0, identity_.DiskId);
  entries.push_back({VhdxPage83DataGuid, VhdxIsVirtualDisk | VhdxIsRequired, page83});
  TBytes logical(VhdxSectorSizeSize, 0);
  WriteLe32(logical, 0, static_cast<uint32_t>(identity_.LogicalSectorSize));
  entries.push_back({VhdxLogicalSectorSizeGuid, VhdxIsVirtualDisk | VhdxIsRequired, logical});
  TBytes physical(VhdxSectorSizeSize, 0);
  WriteLe32(physical, 0, static_cast<uint32_t>(identity_.PhysicalSectorSize));
  entries.push_back({VhdxPhysicalSectorSizeGuid, VhdxIsVirtualDisk | VhdxIsRequired, physical});
  // Items from the source follow the five system items with their ids, flags and data unchanged.
  for (const TVhdxMetadataItem& item : identity_.MetadataItems)
    entries.push_back({item.ItemId, item.Flags, item.Data});

  WriteLe16(region, VhdxMetadataCountOffset, entries.size());
  // Data is packed in table order. The system items of 8, 8, 16, 4 and 4 bytes start at 0x10000,
  // 0x10008, 0x10010, 0x10020 and 0x10024, so a source item would start at 0x10028.
  int64_t dataAt = MetadataItemsStart;
  for (size_t i = 0; i < entries.size(); ++i) {
    const TEntry& e = entries[i];
    const int64_t at =
        VhdxMetadataEntriesOffset + VhdxMetadataEntrySize * static_cast<int64_t>(i);
    const int64_t length = static_cast<int64_t>(e.Data.size());
    WriteGuid(region, at + VhdxMetadataItemIdOffset, e.Id);
    // An empty item has no data to point at, so its offset is written as 0 and dataAt does not
    // move.
    WriteLe32(region, at + VhdxMetadataItemOffsetOffset,
              length == 0 ? 0 : static_cast<uint64_t>(dataAt));
    WriteLe32(region, at + VhdxMetadataItemLengthOffset, static_cast<uint64_t>(length));
    WriteLe32(region, at + VhdxMetadataItemFlagsOffset, e.Flags);
    if (length != 0) {
      // std::copy has no bounds check of its own, so the range is tested first.
      CheckWriteRange(region, dataAt, length);
      std::copy(e.Data.begin(), e.Data.end(), region.begin() + dataAt);
      dataAt += length;
    }
  }
  return region;
}

TBytes TVhdxWriter::BuildRegionTable() const {
  TBytes table(VhdxRegionTableSize, 0);
  WriteText(table, 0, "regi");
  WriteLe32(table, VhdxRegionCountOffset, 2);
  struct TRegion {
    TGuid Id;
    int64_t Offset;
    int64_t Length;
  };
  // The BAT is listed with its rounded length, the same value that placed dataStart_, not with the
  // bytes its entries use.
  const TRegion regions[2] = {{VhdxBatRegionGuid, WriterBatOffset, batLength_},
                              {VhdxMetadataRegionGuid, WriterMetadataOffset,
                               WriterMetadataLength}};
  for (int64_t i = 0; i < 2; ++i) {
    const int64_t at = VhdxRegionEntriesOffset + i * VhdxRegionEntrySize;
    WriteGuid(table, at + VhdxRegionGuidOffset, regions[i].Id);
    WriteLe64(table, at + VhdxRegionFileOffsetOffset, static_cast<uint64_t>(regions[i].Offset));
    WriteLe32(table, at + VhdxRegionLengthOffset, static_cast<uint64_t>(regions[i].Length));
    WriteLe32(table, at + VhdxRegionRequiredOffset, VhdxRegionRequired);
  }
  // The checksum covers the fields written above, so it has to be the last write to the table;
  // BuildHeader keeps the same order.
  WriteLe32(table, VhdxChecksumOffset, VhdxChecksum(table, VhdxChecksumOffset));
  return table;
}

TBytes TVhdxWriter::BuildHeader(uint64_t sequenceNumber, const TGuid& fileWriteId,
                                const TGuid& dataWriteId) const {
  TBytes header(VhdxHeaderSize, 0);
  WriteText(header, 0, "head");
  WriteLe64(header, VhdxHeaderSequenceOffset, sequenceNumber);
  WriteGuid(header, VhdxHeaderFileWriteIdOffset, fileWriteId);
  WriteGuid(header, VhdxHeaderDataWriteIdOffset, dataWriteId);
  // The log id stays null: the log is empty.
  WriteLe16(header, VhdxHeaderLogVersionOffset, 0);
  WriteLe16(header, VhdxHeaderVersionOffset, 1);
  WriteLe32(header, VhdxHeaderLogLengthOffset, static_cast<uint64_t>(WriterLogLength));
  WriteLe64(header, VhdxHeaderLogOffsetOffset, static_cast<uint64_t>(WriterLogOffset));
  WriteLe32(header, VhdxChecksumOffset, VhdxChecksum(header, VhdxChecksumOffset));
  return header;
}

void TVhdxWriter::DoFinish() {
  TImageFile& file = *File();
  // A short last block ends before nextOffset_, which moved on by a whole block. Extending the
  // file gives that block its full size.
  if (file.Size() < nextOffset_) file.SetSize(nextOffset_);

  const TBytes metadata = BuildMetadataRegion();
  file.WriteAt(WriterMetadataOffset, metadata.data(), static_cast<int32_t>(metadata.size()));
  // Only the pages that hold an entry: the rest of the table is already zeros.
  for (size_t i = 0; i < batPages_.size(); ++i)
    if (const TBytes* page = batPages_[i].get())
      file.WriteAt(WriterBatOffset + static_cast<int64_t>(i) * WriterBatPage, page->data(),
                   static_cast<int32_t>(page->size()));
  const TBytes regions = BuildRegionTable();
  file.WriteAt(VhdxRegionTable1Offset, regions.data(), VhdxRegionTableSize);
  file.WriteAt(VhdxRegionTable2Offset, regions.data(), VhdxRegionTableSize);

  // One pair of ids serves both headers, which therefore differ in sequence number and checksum
  // alone.
  TGuid fileWriteId;
  TGuid dataWriteId;
  if (!guids_ || !guids_(fileWriteId) || !guids_(dataWriteId))
    throw EIOError("Cannot generate the write ids");
  // A VHDX reader uses the valid header with the higher sequence number, so the second is current
  // and the first is its fallback.
  const TBytes header1 = BuildHeader(1, fileWriteId, dataWriteId);
  const TBytes header2 = BuildHeader(2, fileWriteId, dataWriteId);
  file.WriteAt(VhdxHeader1Offset, header1.data(), VhdxHeaderSize);
  file.WriteAt(VhdxHeader2Offset, header2.data(), VhdxHeaderSize);

  // The identifier goes last: an output stopped before this point is no VHDX.
  TBytes identifier(VhdxFileIdentifierSize, 0);
  WriteText(identifier, 0, "vhdxfile");
  std::vector<uint16_t> creator = Utf16Units(VhdxCreator);
  // The creator field has a fixed number of UTF-16 units; a longer name is cut to fit, and a
  // shorter one leaves zeros after it.
  if (static_cast<int64_t>(creator.size()) > VhdxIdentifierCreatorUnits)
    creator.resize(static_cast<size_t>(VhdxIdentifierCreatorUnits));
  for (size_t k = 0; k < creator.size(); ++k)
    WriteLe16(identifier, VhdxIdentifierCreatorOffset + 2 * static_cast<int64_t>(k), creator[k]);
  file.WriteAt(VhdxFileIdentifierOffset, identifier.data(), VhdxFileIdentifierSize);
}

}  // namespace pelmor
