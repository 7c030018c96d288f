// VHDX reader: every structure is tested and claimed at open; block queries afterwards
// read the BAT a page at a time.
#include "engine/containers/vhdx.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "engine/core/arith.h"
#include "engine/core/crc.h"
#include "engine/core/errors.h"

namespace pelmor {

// Opens a VHDX image and refuses it at once if it is malformed, has log entries to replay or
// depends on a parent disk. The constructor's steps build on each other: the region tables locate
// the metadata and the BAT, the metadata gives the sizes, and only then can the BAT be walked.
// Every range accepted on the way is entered in claims_. Later block queries go through
// PayloadEntry to BatEntry, which keeps two pages of the table in memory and replaces them even
// though the queries are const. The checksum, BAT arithmetic and random GUID helpers stand apart
// from the reader.
const TGuid VhdxBatRegionGuid{0x2DC27766, 0xF623, 0x4200,
                              {0x9D, 0x64, 0x11, 0x5E, 0x9B, 0xFD, 0x4A, 0x08}};
const TGuid VhdxMetadataRegionGuid{0x8B7CA206, 0x4790, 0x4B9A,
                                   {0xB8, 0xFE, 0x57, 0x5F, 0x05, 0x0F, 0x88, 0x6E}};
const TGuid VhdxFileParametersGuid{0xCAA16737, 0xFA36, 0x4D43,
                                   {0xB3, 0xB6, 0x33, 0xF0, 0xAA, 0x44, 0xE7, 0x6B}};
const TGuid VhdxVirtualDiskSizeGuid{0x2FA54224, 0xCD1B, 0x4876,
                                    {0xB2, 0x11, 0x5D, 0xBE, 0xD8, 0x3B, 0xF4, 0xB8}};
const TGuid VhdxPage83DataGuid{0xBECA12AB, 0xB2E6, 0x4523,
                               {0x93, 0xEF, 0xC3, 0x09, 0xE0, 0x00, 0xC7, 0x46}};
const TGuid VhdxLogicalSectorSizeGuid{0x8141BF1D, 0xA96F, 0x4709,
                                      {0xBA, 0x47, 0xF2, 0x33, 0xA8, 0xFA, 0xAB, 0x5F}};
const TGuid VhdxPhysicalSectorSizeGuid{0xCDA348C7, 0x445D, 0x4471,
                                       {0x9C, 0xC9, 0xE9, 0x88, 0x52, 0x51, 0xC5, 0x56}};
const TGuid VhdxParentLocatorGuid{0xA8D35F2D, 0xB30B, 0x454D,
                                  {0xAB, 0xF7, 0xD3, 0xD8, 0x48, 0x34, 0xAB, 0x0C}};

namespace {

constexpr int64_t MiB = 0x100000;
const char* const HyperVAdvice = "; open and cleanly close the disk in Hyper-V first";
// BAT entries read at a time, at open and by block queries (1 MiB of table).
constexpr int64_t BatPageEntries = 1 << 17;

// System metadata kinds, numbered as the table of the format lists them.
enum TItemKind : int {
  // The values double as bit positions in TSystemItems::Found, so RequiredKinds must change with
  // them.
  ikFileParameters = 0,
  ikVirtualDiskSize = 1,
  ikPage83Data = 2,
  ikLogicalSectorSize = 3,
  ikPhysicalSectorSize = 4,
  ikParentLocator = 5,
  ikOther = 6,
};
// Bits 0 to 4, the file parameters through the physical sector size. A parent locator is refused
// on sight and other items are optional, so neither has a bit here.
constexpr unsigned RequiredKinds = 0x1F;

TItemKind KindOf(const TGuid& id, uint32_t flags) {
  // The user flag is tested first, so a user item that carries a system GUID is kept as plain data
  // and cannot set the disk's sizes.
  if (flags & VhdxIsUser) return ikOther;
  if (id == VhdxFileParametersGuid) return ikFileParameters;
  if (id == VhdxVirtualDiskSizeGuid) return ikVirtualDiskSize;
  if (id == VhdxPage83DataGuid) return ikPage83Data;
  if (id == VhdxLogicalSectorSizeGuid) return ikLogicalSectorSize;
  if (id == VhdxPhysicalSectorSizeGuid) return ikPhysicalSectorSize;
  if (id == VhdxParentLocatorGuid) return ikParentLocator;
  return ikOther;
}

// A range of length bytes at offset lies inside a file (or region) of the given size;
// written so that nothing overflows.
bool InsideSize(int64_t offset, uint64_t length, int64_t size) {
  // An offset equal to the size passes here, but then only a length of 0 fits.
  if (offset < 0 || offset > size) return false;
  // The first test keeps the difference from going negative. For 2 MiB at offset 3 MiB in a 4 MiB
  // file, 1 MiB remains and the answer is false.
  return static_cast<uint64_t>(size - offset) >= length;
}

// The block state a BAT entry gives a payload block.
TBlockState StateOfEntry(uint64_t entry) {
  // JudgeBatEntry refuses reserved and partially present blocks at open, so the default case
  // stands for blocks that are not present or undefined.
  switch (entry & VhdxBatStateMask) {
    case VhdxBlockZero:
    case VhdxBlockUnmapped:
    case VhdxBlockZeroOld:
      return TBlockState::bsZero;
    case VhdxBlockFullyPresent:
      return TBlockState::bsPresent;
    default:
      return TBlockState::bsAbsent;
  }
}

class TVhdxContainerClass final : public TContainerClass {
 public:
  TContainerFormat Format() const override { return TContainerFormat::cfVhdx; }
  bool Probe(const TImageFile& file) const override {
    // The size is tested first, since a shorter file cannot hold the eight signature characters.
    if (file.Size() < 8) return false;
    return file.ReadStructure("VHDX file identifier", VhdxFileIdentifierOffset, 8)
        .HasText(0, "vhdxfile");
  }
  // One header signature is enough to recognize the format here; ReadHeaders later demands both
  // headers, with valid checksums.
  bool ProbeDeep(const TImageFile& file) const override {
    if (!Probe(file) || file.Size() < VhdxHeaderSectionSize) return false;
    for (int64_t at : {VhdxHeader1Offset, VhdxHeader2Offset})
      if (file.ReadStructure("VHDX header", at, 4).HasText(0, "head")) return true;
    return false;
  }
  std::unique_ptr<TContainer> Create(std::unique_ptr<TImageFile> file) const override {
    return std::make_unique<TVhdxContainer>(std::move(file));
  }
  std::string ClassName() const override { return "TVhdxContainer"; }
};

}  // namespace

// ---------------------------------------------------------------------------------
// Helpers

int64_t VhdxChunkRatio(int64_t logicalSectorSize, int64_t blockSize) {
  if (blockSize <= 0) throw EPmrError(Format("Invalid VHDX block size %d", {blockSize}));
  // One sector bitmap block covers 2^23 sectors, and the ratio is how many payload blocks that
  // spans. With 512-byte sectors that is 4 GiB, so 2 MiB blocks give 2048 and 256 MiB blocks give
  // 16.
  return CheckedMul(int64_t{1} << 23, logicalSectorSize, "VHDX chunk ratio") / blockSize;
}

int64_t VhdxBatEntryCount(int64_t payloadBlocks, int64_t chunkRatio) {
  if (payloadBlocks <= 0) return 0;
  if (chunkRatio <= 0) throw EPmrError(Format("Invalid VHDX chunk ratio %d", {chunkRatio}));
  // A bitmap entry follows each full chunk, but none is counted after the last payload block. With
  // a ratio of 2048, 2048 blocks need 2048 entries and 2049 blocks need 2050.
  return payloadBlocks + (payloadBlocks - 1) / chunkRatio;
}

int64_t VhdxBatIndex(int64_t block, int64_t chunkRatio) {
  if (chunkRatio <= 0) throw EPmrError(Format("Invalid VHDX chunk ratio %d", {chunkRatio}));
  // Skips the bitmap entries that come before the block: with a ratio of 2048, block 2047 is entry
  // 2047 and block 2048 is entry 2049, as entry 2048 is a bitmap.
  return block + block / chunkRatio;
}

uint32_t VhdxChecksum(const uint8_t* data, size_t count, int64_t fieldOffset) {
  // The count is tested before 4 is taken from it, because the unsigned subtraction would wrap for
  // shorter data.
  if (fieldOffset < 0 || count < 4 || static_cast<uint64_t>(fieldOffset) > count - 4)
    throw EPmrError(Format("Checksum field at %d lies outside %d bytes", {fieldOffset, count}));
  static const uint8_t zeros[4] = {0, 0, 0, 0};
  size_t at = static_cast<size_t>(fieldOffset);
  // The sum is taken as if the checksum field held zeros: the bytes before it, four zeros, then
  // the bytes after it. Chaining the three parts avoids copying and patching the data.
  uint32_t crc = Crc32c(0, data, at);
  crc = Crc32c(crc, zeros, 4);
  return Crc32c(crc, data + at + 4, count - at - 4);
}

uint32_t VhdxChecksum(const TBytes& bytes, int64_t fieldOffset) {
  return VhdxChecksum(bytes.data(), bytes.size(), fieldOffset);
}

bool VhdxChecksumValid(const TParseBuffer& buffer) {
  uint32_t stored = buffer.ReadU32(VhdxChecksumOffset);
  return VhdxChecksum(buffer.Data(), static_cast<size_t>(buffer.Size()), VhdxChecksumOffset) ==
         stored;
}

// Draws 16 random bytes and shapes them into a version 4 GUID. The argument is assigned only once
// all bytes are there, so it is untouched when the result is false.
bool CreateRandomGuid(TGuid& guid) {
  uint8_t raw[16];
  size_t got = 0;
  while (got < sizeof raw) {
    // The call may return fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from what it already has; other errors leave it for the device below.
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  if (got < sizeof raw) {
    // Kernels without getrandom: the device gives the same bytes.
    int fd;
    do {
      fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    // Any bytes getrandom did deliver are dropped and all 16 are read from the device.
    got = 0;
    while (got < sizeof raw) {
      ssize_t n = read(fd, raw + got, sizeof raw - got);
      if (n > 0) {
        got += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
    // Closed before the count is judged, so that the descriptor is released on failure too.
    close(fd);
    if (got < sizeof raw) return false;
  }
  TParseBuffer buffer("random GUID", TBytes(raw, raw + sizeof raw), 0);
  guid = buffer.ReadGuid(0);
  // The top four bits hold the version, so 0xABCD becomes 0x4BCD.
  guid.D3 = static_cast<uint16_t>((guid.D3 & 0x0FFF) | 0x4000);
  // The top two bits hold the variant and become binary 10, so 0xFF becomes 0xBF.
  guid.D4[0] = static_cast<uint8_t>((guid.D4[0] & 0x3F) | 0x80);
  return true;
}

// ---------------------------------------------------------------------------------
// Reader

const TContainerClass& TVhdxContainer::ClassObject() {
  static const TVhdxContainerClass instance;
  return instance;
}

TVhdxContainer::TVhdxContainer(std::unique_ptr<TImageFile> file) : TContainer(std::move(file)) {
  const int64_t fileSize = File()->Size();
  // Created before any structure is read, because each step below claims its ranges in it.
  claims_ = std::make_unique<TClaimMap>(fileSize, MiB);
  // The identifier, both headers and both region tables are read at fixed offsets, so the length
  // is tested before the first of those reads.
  if (fileSize < VhdxHeaderSectionSize)
    throw EParseError(Format("%s: %d bytes is too short for a VHDX header section",
                             {File()->Name(), fileSize}));
  claims_->Claim(0, VhdxHeaderSectionSize, "Header section");

  TParseBuffer identifier = File()->ReadStructure("VHDX file identifier", VhdxFileIdentifierOffset,
                                                   VhdxFileIdentifierSize);
  if (!identifier.HasText(0, "vhdxfile")) throw EParseError("No VHDX file identifier");

  ReadHeaders();
  ReadRegionTables();
  ReadMetadata();
  ReadBat();
}

TVhdxContainer::~TVhdxContainer() = default;

void TVhdxContainer::ReadHeaders() {
  const int64_t fileSize = File()->Size();
  TParseBuffer headers[2] = {
      File()->ReadStructure("VHDX header 1", VhdxHeader1Offset, VhdxHeaderSize),
      File()->ReadStructure("VHDX header 2", VhdxHeader2Offset, VhdxHeaderSize)};
  // Both headers must have a signature and a valid checksum, not just the one used below: a single
  // damaged header is enough to decline the disk.
  for (const TParseBuffer& header : headers) {
    if (!header.HasText(0, "head"))
      throw EDeclined(TReasonKind::rkDamaged,
                      Format("%s has no signature%s", {header.Name(), HyperVAdvice}));
    if (!VhdxChecksumValid(header))
      throw EDeclined(TReasonKind::rkDamaged,
                      Format("%s fails its checksum%s", {header.Name(), HyperVAdvice}));
  }
  const uint64_t seq1 = headers[0].ReadU64(VhdxHeaderSequenceOffset);
  const uint64_t seq2 = headers[1].ReadU64(VhdxHeaderSequenceOffset);
  int current = 0;
  // The higher sequence number marks the current header: with 7 and 8 the second is used. Equal
  // numbers are accepted only when the headers match byte for byte, as otherwise nothing tells
  // which is newer.
  if (seq2 > seq1) {
    current = 1;
  } else if (seq1 == seq2) {
    if (!std::equal(headers[0].Data(), headers[0].Data() + VhdxHeaderSize, headers[1].Data()))
      throw EDeclined(TReasonKind::rkDamaged,
                      Format("Both headers carry sequence number %d but differ%s",
                             {seq1, HyperVAdvice}));
  }
  const TParseBuffer& header = headers[current];

  const uint16_t version = header.ReadU16(VhdxHeaderVersionOffset);
  if (version != 1)
    throw EDeclined(TReasonKind::rkUnsupported,
                    Format("VHDX format version %d is not supported", {version}));
  // A log id that is not null means the log may hold changes not yet in place. They are not
  // replayed here, so reading on could return stale data.
  if (!header.ReadGuid(VhdxHeaderLogIdOffset).IsNull())
    throw EDeclined(TReasonKind::rkUnclean,
                    std::string("The log is not empty; the disk was not closed cleanly") +
                        HyperVAdvice);
  const uint32_t logLength = header.ReadU32(VhdxHeaderLogLengthOffset);
  const int64_t logOffset = header.ReadI64(VhdxHeaderLogOffsetOffset);
  // Without a log its offset is neither tested nor claimed.
  if (logLength > 0) {
    if (logOffset < VhdxHeaderSectionSize || logOffset % MiB != 0 || logLength % MiB != 0 ||
        !InsideSize(logOffset, logLength, fileSize))
      throw EParseError(Format("Log at 0x%x (%d bytes) is misplaced", {logOffset, logLength}));
    claims_->Claim(logOffset, logLength, "Log");
  }
}

void TVhdxContainer::ReadRegionTables() {
  const int64_t fileSize = File()->Size();
  TParseBuffer tables[2] = {
      File()->ReadStructure("VHDX region table 1", VhdxRegionTable1Offset, VhdxRegionTableSize),
      File()->ReadStructure("VHDX region table 2", VhdxRegionTable2Offset, VhdxRegionTableSize)};
  for (const TParseBuffer& table : tables) {
    if (!table.HasText(0, "regi"))
      throw EParseError(Format("%s has no signature", {table.Name()}));
    if (!VhdxChecksumValid(table))
      throw EDeclined(TReasonKind::rkDamaged,
                      Format("%s fails its checksum%s", {table.Name(), HyperVAdvice}));
  }
  // Only the first table's entries are read; the second must merely be intact.
  const TParseBuffer& table = tables[0];
  const uint32_t count = table.ReadU32(VhdxRegionCountOffset);
  // The count is bounded before the loop, which works out each entry's position in the table from
  // it.
  if (count > VhdxMaxTableEntries)
    throw EParseError(
        Format("Region table lists %d entries, more than %d", {count, VhdxMaxTableEntries}));
  bool haveBat = false;
  bool haveMetadata = false;
  for (uint32_t i = 0; i < count; ++i) {
    const std::string name = Format("Region table entry %d", {i});
    TParseBuffer entry = table.Slice(
        name, VhdxRegionEntriesOffset + VhdxRegionEntrySize * static_cast<int64_t>(i),
        VhdxRegionEntrySize);
    const TGuid id = entry.ReadGuid(VhdxRegionGuidOffset);
    const int64_t offset = entry.ReadI64(VhdxRegionFileOffsetOffset);
    const uint32_t length = entry.ReadU32(VhdxRegionLengthOffset);
    const bool required = (entry.ReadU32(VhdxRegionRequiredOffset) & VhdxRegionRequired) != 0;
    // A region must start past the header section, and its offset and nonzero length must be whole
    // MiB.
    if (offset < VhdxHeaderSectionSize || offset % MiB != 0 || length == 0 || length % MiB != 0 ||
        !InsideSize(offset, length, fileSize))
      throw EParseError(
          Format("%s: region at 0x%x (%d bytes) is misplaced", {name, offset, length}));
    // Claimed before the GUID is looked at, so a region of unknown kind also holds its place
    // against later claims.
    claims_->Claim(offset, length, name);
    if (id == VhdxBatRegionGuid) {
      if (haveBat) throw EParseError("Two BAT regions");
      haveBat = true;
      batOffset_ = offset;
      batLength_ = length;
    } else if (id == VhdxMetadataRegionGuid) {
      if (haveMetadata) throw EParseError("Two metadata regions");
      haveMetadata = true;
      metadataOffset_ = offset;
      metadataLength_ = length;
    } else if (required) {
      // An unknown region without the required flag is passed over, its range already claimed.
      throw EDeclined(TReasonKind::rkUnsupported,
                      Format("Region %s is required but unknown", {GuidToString(id)}));
    }
  }
  if (!haveBat || !haveMetadata)
    throw EParseError("The region table lacks the BAT or the metadata region");
}

// Gathers the system values while the entries are walked. A zero in a field does not tell whether
// its item was there; the bits in Found do.
struct TVhdxContainer::TSystemItems {
  unsigned Found = 0;  // bit per TItemKind
  uint32_t BlockSize = 0;
  uint32_t FileFlags = 0;
  uint64_t VirtualSize = 0;
  uint32_t LogicalSectorSize = 0;
  uint32_t PhysicalSectorSize = 0;
};

void TVhdxContainer::ReadMetadata() {
  // The table is read at its full size whatever the entry count, so the region must hold all of
  // it.
  if (metadataLength_ < VhdxMetadataTableSize)
    throw EParseError(
        Format("Metadata region of %d bytes cannot hold its table", {metadataLength_}));
  TParseBuffer table =
      File()->ReadStructure("VHDX metadata table", metadataOffset_, VhdxMetadataTableSize);
  if (!table.HasText(0, "metadata")) throw EParseError("The metadata table has no signature");
  const uint16_t count = table.ReadU16(VhdxMetadataCountOffset);
  if (count > VhdxMaxTableEntries)
    throw EParseError(
        Format("Metadata table lists %d entries, more than %d", {count, VhdxMaxTableEntries}));
  TExtentList itemRanges;
  TSystemItems items;
  for (uint32_t i = 0; i < count; ++i) ReadMetadataEntry(table, i, itemRanges, items);
  // Entries may come in any order, so the values are judged together once all have been read.
  ApplySystemItems(items);
}

void TVhdxContainer::ReadMetadataEntry(const TParseBuffer& table, uint32_t i,
                                       TExtentList& itemRanges, TSystemItems& items) {
  const std::string name = Format("Metadata table entry %d", {i});
  TParseBuffer entry = table.Slice(
      name, VhdxMetadataEntriesOffset + VhdxMetadataEntrySize * static_cast<int64_t>(i),
      VhdxMetadataEntrySize);
  const TGuid id = entry.ReadGuid(VhdxMetadataItemIdOffset);
  const uint32_t offset = entry.ReadU32(VhdxMetadataItemOffsetOffset);
  const uint32_t length = entry.ReadU32(VhdxMetadataItemLengthOffset);
  const uint32_t flags = entry.ReadU32(VhdxMetadataItemFlagsOffset);
  const TItemKind kind = KindOf(id, flags);

  // Offsets count from the start of the metadata region. An item with data must begin past the
  // table, be at most 1 MiB long, end inside the region and overlap no other item; an empty one
  // must have offset 0.
  if (length != 0) {
    if (offset < VhdxMetadataTableSize || length > MiB ||
        !InsideSize(offset, length, metadataLength_))
      throw EParseError(
          Format("%s: item at %d (%d bytes) lies outside the region", {name, offset, length}));
    if (itemRanges.Overlaps(offset, length))
      throw EParseError(
          Format("%s: item at %d (%d bytes) overlaps another", {name, offset, length}));
    itemRanges.Add(offset, length);
  } else if (offset != 0) {
    throw EParseError(Format("%s: empty item has an offset", {name}));
  }

  if (kind == ikParentLocator)
    throw EDeclined(TReasonKind::rkSnapshot,
                    "Differencing disk: it has a parent locator; merge it into its parent first");
  if (kind == ikOther) {
    KeepMetadataItem(name, id, offset, length, flags);
    return;
  }
  // Each system kind may appear once; a second one would silently replace the value of the first.
  if (items.Found & (1u << kind)) throw EParseError(Format("%s repeats a known item", {name}));
  items.Found |= 1u << kind;
  ReadSystemItem(kind, File()->ReadStructure(name, metadataOffset_ + offset,
                                             static_cast<int32_t>(length)),
                 items);
}

void TVhdxContainer::KeepMetadataItem(const std::string& name, const TGuid& id, uint32_t offset,
                                      uint32_t length, uint32_t flags) {
  // An item with this flag must be understood by whoever opens the disk, so an unknown one cannot
  // just be kept.
  if (flags & VhdxIsRequired)
    throw EDeclined(TReasonKind::rkUnsupported,
                    Format("Metadata item %s is required but unknown", {GuidToString(id)}));
  // The same GUID may occur once as a user item and once as a system item; only a repeat with the
  // same user flag is refused.
  for (const TVhdxMetadataItem& kept : metadataItems_)
    if (kept.ItemId == id && (kept.Flags & VhdxIsUser) == (flags & VhdxIsUser))
      throw EParseError(Format("%s repeats item %s", {name, GuidToString(id)}));
  TVhdxMetadataItem item;
  item.ItemId = id;
  item.Flags = flags;
  // An empty item is kept as well, with its id and flags but no data.
  if (length != 0)
    item.Data = File()
                    ->ReadStructure(name, metadataOffset_ + offset, static_cast<int32_t>(length))
                    .ReadBytes(0, length);
  metadataItems_.push_back(std::move(item));
}

// Only copies values out; ApplySystemItems tests the sizes and flags. The disk id needs no later
// test and goes straight into its member.
void TVhdxContainer::ReadSystemItem(int kind, const TParseBuffer& data, TSystemItems& items) {
  switch (kind) {
    case ikFileParameters:
      items.BlockSize = data.ReadU32(VhdxBlockSizeOffset);
      items.FileFlags = data.ReadU32(VhdxFileParametersFlagsOffset);
      break;
    case ikVirtualDiskSize:
      items.VirtualSize = data.ReadU64(0);
      break;
    case ikPage83Data:
      diskId_ = data.ReadGuid(0);
      break;
    case ikLogicalSectorSize:
      items.LogicalSectorSize = data.ReadU32(0);
      break;
    case ikPhysicalSectorSize:
      items.PhysicalSectorSize = data.ReadU32(0);
      break;
    default:
      break;
  }
}

void TVhdxContainer::ApplySystemItems(const TSystemItems& items) {
  // Checked before any value is used, so the zero defaults in items are never taken for stored
  // ones.
  if ((items.Found & RequiredKinds) != RequiredKinds)
    throw EParseError("A required metadata item is missing");
  // The parent flag declines a differencing disk even when no parent locator was listed.
  if (items.FileFlags & VhdxHasParent)
    throw EDeclined(TReasonKind::rkSnapshot, "Differencing disk: merge it into its parent first");
  const uint32_t blockSize = items.BlockSize;
  if (!IsPowerOfTwo(blockSize) || blockSize < VhdxMinBlockSize || blockSize > VhdxMaxBlockSize)
    throw EParseError(
        Format("Block size %d is not a power of two from 1 MB to 256 MB", {blockSize}));
  const uint32_t logicalSectorSize = items.LogicalSectorSize;
  const uint32_t physicalSectorSize = items.PhysicalSectorSize;
  if (logicalSectorSize != 512 && logicalSectorSize != 4096)
    throw EParseError(
        Format("Logical sector size %d is neither 512 nor 4096", {logicalSectorSize}));
  if (physicalSectorSize != 512 && physicalSectorSize != 4096)
    throw EParseError(
        Format("Physical sector size %d is neither 512 nor 4096", {physicalSectorSize}));
  // Kept unsigned until the upper limit is tested, so a huge stored value is refused rather than
  // turned negative. The sector size is already known to be 512 or 4096, so the remainder cannot
  // divide by zero.
  const uint64_t virtualSize = items.VirtualSize;
  if (virtualSize < 1 || virtualSize > static_cast<uint64_t>(VhdxMaxVirtualSize) ||
      virtualSize % logicalSectorSize != 0)
    throw EParseError(Format(
        "Virtual disk size %d is not a positive number of sectors up to 64 TB", {virtualSize}));
  logicalSectorSize_ = static_cast<int32_t>(logicalSectorSize);
  physicalSectorSize_ = static_cast<int32_t>(physicalSectorSize);

  // ReadBat relies on the block count and block size set here and on the chunk ratio computed
  // below.
  SetGeometry(TContainerFormat::cfVhdx, static_cast<int64_t>(virtualSize), logicalSectorSize,
              blockSize);
  chunkRatio_ = VhdxChunkRatio(logicalSectorSize, blockSize);
}

void TVhdxContainer::ReadBat() {
  const int64_t entries = VhdxBatEntryCount(BlockCount(), chunkRatio_);
  // The region's length is divided rather than the entry count multiplied, which avoids overflow.
  // A longer region is accepted and its surplus entries are not read.
  if (batLength_ / VhdxBatEntrySize < entries)
    throw EParseError(
        Format("BAT region of %d bytes cannot hold %d entries", {batLength_, entries}));
  batEntries_ = entries;
  // One pass over the table in large pieces, judged as it arrives and not kept: block
  // queries read it again a page at a time.
  absentCount_ = zeroCount_ = presentCount_ = 0;
  int64_t block = 0;
  // Counts the payload entries since the last bitmap entry. Like block, it lives outside the loop
  // because a chunk can continue from one piece into the next.
  int64_t run = 0;
  TBytes piece;
  for (int64_t first = 0; first < entries; first += BatPageEntries) {
    // The last piece holds only what is left: 200000 entries are read as 131072 and then 68928.
    const int64_t n = std::min(BatPageEntries, entries - first);
    piece.resize(static_cast<size_t>(n * VhdxBatEntrySize));
    File()->ReadAt(batOffset_ + first * VhdxBatEntrySize, piece.data(),
                   static_cast<int32_t>(n * VhdxBatEntrySize));
    for (int64_t k = 0; k < n; ++k)
      JudgeBatEntry(first + k, ReadLe64At(piece, k * VhdxBatEntrySize), block, run);
  }
  // Confirms that the walk, with its bitmap entries left out, met each block of the disk once.
  if (block != BlockCount())
    throw EParseError(Format("BAT describes %d blocks, the disk has %d", {block, BlockCount()}));
}

// Judges entry e, which is either a payload block's or a bitmap's depending on run, and moves
// block and run on to match. Entries must therefore be passed in table order with none skipped.
void TVhdxContainer::JudgeBatEntry(int64_t e, uint64_t entry, int64_t& block, int64_t& run) {
  const uint64_t state = entry & VhdxBatStateMask;
  // After chunkRatio_ payload entries the next one belongs to a sector bitmap. It must be marked
  // not present, and it resets run without advancing block: with a ratio of 2048, entry 2048 is
  // the bitmap and entry 2049 is block 2048.
  if (run == chunkRatio_) {
    if (state != VhdxBlockNotPresent)
      throw EDeclined(TReasonKind::rkSnapshot,
                      Format("BAT entry %d holds a sector bitmap, which only a differencing "
                             "disk has",
                             {e}));
    run = 0;
    return;
  }
  switch (state) {
    case VhdxBlockNotPresent:
    case VhdxBlockUndefined:
      ++absentCount_;
      break;
    case VhdxBlockZero:
    case VhdxBlockUnmapped:
    case VhdxBlockZeroOld:
      ++zeroCount_;
      break;
    case VhdxBlockReserved:
      throw EParseError(Format("Block %d has reserved state %d", {block, state}));
    case VhdxBlockPartiallyPresent:
      throw EDeclined(
          TReasonKind::rkSnapshot,
          Format("Block %d is partially present, which only a differencing disk has", {block}));
    case VhdxBlockFullyPresent: {
      const int64_t fileSize = File()->Size();
      const uint64_t offset = entry & VhdxBatOffsetMask;
      // The last block needs only the bytes the disk uses: on a 5 MiB disk with 2 MiB blocks,
      // block 2 counts 1 MiB. A file that ends right after those bytes is accepted.
      const int64_t used = std::min(BlockSize(), VirtualSize() - block * BlockSize());
      // The offset is compared with the file size first, so the unsigned subtraction after it
      // cannot wrap.
      if (offset < static_cast<uint64_t>(VhdxHeaderSectionSize) ||
          offset > static_cast<uint64_t>(fileSize) ||
          static_cast<uint64_t>(fileSize) - offset < static_cast<uint64_t>(used))
        throw EParseError(
            Format("Block %d at 0x%x lies outside the %d-byte file", {block, offset, fileSize}));
      // Only the used bytes are claimed, so the unused tail of a last block may lie past the end
      // of the file.
      claims_->Claim(static_cast<int64_t>(offset), used, "Block " + std::to_string(block));
      ++presentCount_;
      break;
    }
  }
  ++run;
  ++block;
}

uint64_t TVhdxContainer::BatEntry(int64_t i) const {
  if (i < 0 || i >= batEntries_)
    throw EPmrError(Format("BAT entry %d is outside the %d-entry table", {i, batEntries_}));
  // Rounds down to the first entry of the page: entry 200000 lies in the page that starts at
  // 131072.
  const int64_t first = i / BatPageEntries * BatPageEntries;
  for (const TBatPage& page : batPages_)
    if (page.First == first) return page.Entries[static_cast<size_t>(i - first)];
  // The two pages are replaced in turn, whichever was used last.
  TBatPage& page = batPages_[nextBatPage_];
  nextBatPage_ = (nextBatPage_ + 1) % 2;
  // Marks the page as holding nothing while it is refilled. If the read or an allocation throws,
  // no later query can match it and return old entries; First is set again only when all entries
  // are in place.
  page.First = -1;
  const int64_t n = std::min(BatPageEntries, batEntries_ - first);
  TBytes bytes(static_cast<size_t>(n * VhdxBatEntrySize));
  File()->ReadAt(batOffset_ + first * VhdxBatEntrySize, bytes.data(),
                 static_cast<int32_t>(bytes.size()));
  page.Entries.resize(static_cast<size_t>(n));
  for (int64_t k = 0; k < n; ++k)
    page.Entries[static_cast<size_t>(k)] = ReadLe64At(bytes, k * VhdxBatEntrySize);
  page.First = first;
  return page.Entries[static_cast<size_t>(i - first)];
}

uint64_t TVhdxContainer::PayloadEntry(int64_t index) const {
  // The index is tested as a block number, before the bitmap entries are counted in.
  CheckBlockIndex(index);
  return BatEntry(VhdxBatIndex(index, chunkRatio_));
}

TBlockState TVhdxContainer::BlockState(int64_t index) const {
  return StateOfEntry(PayloadEntry(index));
}

int64_t TVhdxContainer::BlockOffset(int64_t index) const {
  const uint64_t entry = PayloadEntry(index);
  // Absent and zero blocks have no data in the file, so the offset bits of their entries are
  // ignored and -1 is returned.
  if ((entry & VhdxBatStateMask) != VhdxBlockFullyPresent) return -1;
  return static_cast<int64_t>(entry & VhdxBatOffsetMask);
}

// Finds how many blocks from index on share one state and, when present, lie one after another in
// the file, so that a caller can treat them as one range.
TBlockRun TVhdxContainer::BlockRun(int64_t index, int64_t maxCount) const {
  CheckBlockIndex(index);
  // The run has at least one block, even for a maxCount of 0 or less, and stops at the end of the
  // disk. Taking the minimum before adding index keeps a huge maxCount from overflowing.
  const int64_t end = index + std::max<int64_t>(1, std::min(maxCount, BlockCount() - index));
  TBlockRun run;
  run.State = BlockState(index);
  run.FileOffset = BlockOffset(index);
  int64_t i = index + 1;
  for (; i < end; ++i) {
    const uint64_t entry = BatEntry(VhdxBatIndex(i, chunkRatio_));
    if (StateOfEntry(entry) != run.State) break;
    // Present blocks must also follow on in the file: with 2 MiB blocks and the first at 4 MiB,
    // the third must be at 8 MiB. Absent and zero runs have an offset of -1, so for them the state
    // alone decides.
    if (run.FileOffset >= 0 &&
        static_cast<int64_t>(entry & VhdxBatOffsetMask) !=
            run.FileOffset + (i - index) * BlockSize())
      break;
  }
  // Holds for both ways out of the loop, as i is then the first block not in the run.
  run.Count = i - index;
  return run;
}

TBlockCounts TVhdxContainer::BlockCounts() const {
  // These totals were tallied by JudgeBatEntry at open, so the table is not read again.
  TBlockCounts counts;
  counts[TBlockState::bsAbsent] = absentCount_;
  counts[TBlockState::bsZero] = zeroCount_;
  counts[TBlockState::bsPresent] = presentCount_;
  return counts;
}

std::string TVhdxContainer::Details() const {
  return Format("VHDX disk id %s, %d-byte logical and %d-byte physical sectors",
                {GuidToString(diskId_), logicalSectorSize_, physicalSectorSize_});
}

void RegisterVhdxClasses() {
  RegisterContainerClass(TVhdxContainer::ClassObject());
  RegisterWriterClass(TVhdxWriter::ClassObject());
}

}  // namespace pelmor
