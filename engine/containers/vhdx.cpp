#include "engine/containers/vhdx.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "engine/core/crc.h"
#include "engine/core/errors.h"
#include "engine/core/extents.h"

namespace pelmor {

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
constexpr int64_t HeaderSectionSize = 0x100000;
constexpr int64_t Header1Offset = 0x10000;
constexpr int64_t Header2Offset = 0x20000;
constexpr int64_t RegionTable1Offset = 0x30000;
constexpr int64_t RegionTable2Offset = 0x40000;
constexpr int32_t FileIdentifierSize = 520;
constexpr int32_t HeaderSize = 4096;
constexpr int32_t RegionTableSize = 65536;
constexpr int32_t MetadataTableSize = 65536;
constexpr int64_t MaxTableEntries = 2047;
constexpr int64_t MinBlockSizeVhdx = 0x100000;
constexpr int64_t MaxBlockSizeVhdx = 0x10000000;
constexpr uint64_t BatOffsetMask = ~static_cast<uint64_t>(0xFFFFF);
const char* const HyperVAdvice = "; open and cleanly close the disk in Hyper-V first";

// Payload block states of a BAT entry (bits 0 to 2).
constexpr uint64_t StateNotPresent = 0;
constexpr uint64_t StateZero = 2;
constexpr uint64_t StateReserved = 4;
constexpr uint64_t StateFullyPresent = 6;
constexpr uint64_t StatePartiallyPresent = 7;

// Layout the writer produces.
constexpr int64_t WriterLogOffset = 0x100000;
constexpr int64_t WriterLogLength = 0x100000;
constexpr int64_t WriterMetadataOffset = 0x200000;
constexpr int64_t WriterMetadataLength = 0x100000;
constexpr int64_t WriterBatOffset = 0x300000;
constexpr int64_t MetadataItemsStart = 0x10000;
// The table and the data of the five system items.
constexpr int64_t SystemMetadataRoom = 65536 + 40;

// System metadata kinds, numbered as the table of the format lists them.
enum TItemKind : int {
  ikFileParameters = 0,
  ikVirtualDiskSize = 1,
  ikPage83Data = 2,
  ikLogicalSectorSize = 3,
  ikPhysicalSectorSize = 4,
  ikParentLocator = 5,
  ikOther = 6,
};
constexpr unsigned RequiredKinds = 0x1F;

TItemKind KindOf(const TGuid& id, uint32_t flags) {
  if (flags & VhdxIsUser) return ikOther;
  if (id == VhdxFileParametersGuid) return ikFileParameters;
  if (id == VhdxVirtualDiskSizeGuid) return ikVirtualDiskSize;
  if (id == VhdxPage83DataGuid) return ikPage83Data;
  if (id == VhdxLogicalSectorSizeGuid) return ikLogicalSectorSize;
  if (id == VhdxPhysicalSectorSizeGuid) return ikPhysicalSectorSize;
  if (id == VhdxParentLocatorGuid) return ikParentLocator;
  return ikOther;
}

bool IsPowerOfTwo(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// A range of length bytes at offset lies inside a file (or region) of the given size;
// written so that nothing overflows.
bool InsideSize(int64_t offset, uint64_t length, int64_t size) {
  if (offset < 0 || offset > size) return false;
  return static_cast<uint64_t>(size - offset) >= length;
}

int64_t CheckedMul(int64_t a, int64_t b, const char* what) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) throw EPmrError(Format("%s overflows", {what}));
  return r;
}

int64_t CheckedAdd(int64_t a, int64_t b, const char* what) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) throw EPmrError(Format("%s overflows", {what}));
  return r;
}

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
    bool ok = (c < 0x80) || extra > 0;
    for (size_t k = 1; ok && k <= extra; ++k) {
      if (i + k >= text.size() || (static_cast<uint8_t>(text[i + k]) & 0xC0) != 0x80) {
        ok = false;
        extra = k - 1;
        break;
      }
      cp = (cp << 6) | (static_cast<uint8_t>(text[i + k]) & 0x3F);
    }
    if (!ok || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    i += 1 + extra;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      units.push_back(static_cast<uint16_t>(0xD800 + (cp >> 10)));
      units.push_back(static_cast<uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      units.push_back(static_cast<uint16_t>(cp));
    }
  }
  return units;
}

class TVhdxContainerClass final : public TContainerClass {
 public:
  TContainerFormat Format() const override { return TContainerFormat::cfVhdx; }
  bool Probe(const TImageFile& file) const override {
    if (file.Size() < 8) return false;
    return file.ReadStructure("VHDX file identifier", 0, 8).HasText(0, "vhdxfile");
  }
  std::unique_ptr<TContainer> Create(std::unique_ptr<TImageFile> file) const override {
    return std::make_unique<TVhdxContainer>(std::move(file));
  }
  std::string ClassName() const override { return "TVhdxContainer"; }
};

class TVhdxWriterClass final : public TContainerWriterClass {
 public:
  TContainerFormat Format() const override { return TContainerFormat::cfVhdx; }
  std::unique_ptr<TContainerWriter> Create(const std::string& fileName,
                                           const TContainer& source,
                                           int64_t blockSize) const override {
    return std::make_unique<TVhdxWriter>(fileName, source, blockSize);
  }
  std::string ClassName() const override { return "TVhdxWriter"; }
};

}  // namespace

// ---------------------------------------------------------------------------------
// Helpers

int64_t VhdxChunkRatio(int64_t logicalSectorSize, int64_t blockSize) {
  if (blockSize <= 0) throw EPmrError(Format("Invalid VHDX block size %d", {blockSize}));
  return CheckedMul(int64_t{1} << 23, logicalSectorSize, "VHDX chunk ratio") / blockSize;
}

int64_t VhdxBatEntryCount(int64_t payloadBlocks, int64_t chunkRatio) {
  if (payloadBlocks <= 0) return 0;
  if (chunkRatio <= 0) throw EPmrError(Format("Invalid VHDX chunk ratio %d", {chunkRatio}));
  return payloadBlocks + (payloadBlocks - 1) / chunkRatio;
}

int64_t VhdxBatIndex(int64_t block, int64_t chunkRatio) {
  if (chunkRatio <= 0) throw EPmrError(Format("Invalid VHDX chunk ratio %d", {chunkRatio}));
  return block + block / chunkRatio;
}

uint32_t VhdxChecksum(const uint8_t* data, size_t count, int64_t fieldOffset) {
  if (fieldOffset < 0 || count < 4 || static_cast<uint64_t>(fieldOffset) > count - 4)
    throw EPmrError(Format("Checksum field at %d lies outside %d bytes", {fieldOffset, count}));
  static const uint8_t zeros[4] = {0, 0, 0, 0};
  size_t at = static_cast<size_t>(fieldOffset);
  uint32_t crc = Crc32c(0, data, at);
  crc = Crc32c(crc, zeros, 4);
  return Crc32c(crc, data + at + 4, count - at - 4);
}

uint32_t VhdxChecksum(const TBytes& bytes, int64_t fieldOffset) {
  return VhdxChecksum(bytes.data(), bytes.size(), fieldOffset);
}

bool VhdxChecksumValid(const TParseBuffer& buffer) {
  uint32_t stored = buffer.ReadU32(4);
  return VhdxChecksum(buffer.Data(), static_cast<size_t>(buffer.Size()), 4) == stored;
}

bool CreateRandomGuid(TGuid& guid) {
  uint8_t raw[16];
  size_t got = 0;
  while (got < sizeof raw) {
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
    close(fd);
    if (got < sizeof raw) return false;
  }
  TParseBuffer buffer("random GUID", TBytes(raw, raw + sizeof raw), 0);
  guid = buffer.ReadGuid(0);
  guid.D3 = static_cast<uint16_t>((guid.D3 & 0x0FFF) | 0x4000);
  guid.D4[0] = static_cast<uint8_t>((guid.D4[0] & 0x3F) | 0x80);
  return true;
}

std::function<bool(TGuid&)> VhdxGuidGenerator = CreateRandomGuid;

// ---------------------------------------------------------------------------------
// Reader

const TContainerClass& TVhdxContainer::ClassObject() {
  static const TVhdxContainerClass instance;
  return instance;
}

TVhdxContainer::TVhdxContainer(std::unique_ptr<TImageFile> file) : TContainer(std::move(file)) {
  const int64_t fileSize = File()->Size();
  claims_ = std::make_unique<TClaimMap>(fileSize, MiB);
  if (fileSize < HeaderSectionSize)
    throw EParseError(Format("%s: %d bytes is too short for a VHDX header section",
                             {File()->Name(), fileSize}));
  claims_->Claim(0, HeaderSectionSize, "Header section");

  TParseBuffer identifier = File()->ReadStructure("VHDX file identifier", 0, FileIdentifierSize);
  if (!identifier.HasText(0, "vhdxfile")) throw EParseError("No VHDX file identifier");

  ReadHeaders();
  ReadRegionTables();
  ReadMetadata();
  ReadBat();
}

TVhdxContainer::~TVhdxContainer() = default;

void TVhdxContainer::ReadHeaders() {
  const int64_t fileSize = File()->Size();
  TParseBuffer headers[2] = {File()->ReadStructure("VHDX header 1", Header1Offset, HeaderSize),
                             File()->ReadStructure("VHDX header 2", Header2Offset, HeaderSize)};
  for (const TParseBuffer& header : headers) {
    if (!header.HasText(0, "head"))
      throw EDeclined(TReasonKind::rkDamaged,
                      Format("%s has no signature%s", {header.Name(), HyperVAdvice}));
    if (!VhdxChecksumValid(header))
      throw EDeclined(TReasonKind::rkDamaged,
                      Format("%s fails its checksum%s", {header.Name(), HyperVAdvice}));
  }
  const uint64_t seq1 = headers[0].ReadU64(8);
  const uint64_t seq2 = headers[1].ReadU64(8);
  int current = 0;
  if (seq2 > seq1) {
    current = 1;
  } else if (seq1 == seq2) {
    if (!std::equal(headers[0].Data(), headers[0].Data() + HeaderSize, headers[1].Data()))
      throw EDeclined(TReasonKind::rkDamaged,
                      Format("Both headers carry sequence number %d but differ%s",
                             {seq1, HyperVAdvice}));
  }
  const TParseBuffer& header = headers[current];

  const uint16_t version = header.ReadU16(66);
  if (version != 1)
    throw EDeclined(TReasonKind::rkUnsupported,
                    Format("VHDX format version %d is not supported", {version}));
  if (!header.ReadGuid(48).IsNull())
    throw EDeclined(TReasonKind::rkUnclean,
                    std::string("The log is not empty; the disk was not closed cleanly") +
                        HyperVAdvice);
  const uint32_t logLength = header.ReadU32(68);
  const int64_t logOffset = header.ReadI64(72);
  if (logLength > 0) {
    if (logOffset < HeaderSectionSize || logOffset % MiB != 0 || logLength % MiB != 0 ||
        !InsideSize(logOffset, logLength, fileSize))
      throw EParseError(Format("Log at 0x%x (%d bytes) is misplaced", {logOffset, logLength}));
    claims_->Claim(logOffset, logLength, "Log");
  }
}

void TVhdxContainer::ReadRegionTables() {
  const int64_t fileSize = File()->Size();
  TParseBuffer tables[2] = {
      File()->ReadStructure("VHDX region table 1", RegionTable1Offset, RegionTableSize),
      File()->ReadStructure("VHDX region table 2", RegionTable2Offset, RegionTableSize)};
  for (const TParseBuffer& table : tables) {
    if (!table.HasText(0, "regi"))
      throw EParseError(Format("%s has no signature", {table.Name()}));
    if (!VhdxChecksumValid(table))
      throw EDeclined(TReasonKind::rkDamaged,
                      Format("%s fails its checksum%s", {table.Name(), HyperVAdvice}));
  }
  // Only the first table's entries are read; the second must merely be intact.
  const TParseBuffer& table = tables[0];
  const uint32_t count = table.ReadU32(8);
  if (count > MaxTableEntries)
    throw EParseError(
        Format("Region table lists %d entries, more than %d", {count, MaxTableEntries}));
  bool haveBat = false;
  bool haveMetadata = false;
  for (uint32_t i = 0; i < count; ++i) {
    const std::string name = Format("Region table entry %d", {i});
    TParseBuffer entry = table.Slice(name, 16 + 32 * static_cast<int64_t>(i), 32);
    const TGuid id = entry.ReadGuid(0);
    const int64_t offset = entry.ReadI64(16);
    const uint32_t length = entry.ReadU32(24);
    const bool required = (entry.ReadU32(28) & 1) != 0;
    if (offset < HeaderSectionSize || offset % MiB != 0 || length == 0 || length % MiB != 0 ||
        !InsideSize(offset, length, fileSize))
      throw EParseError(
          Format("%s: region at 0x%x (%d bytes) is misplaced", {name, offset, length}));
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
      throw EDeclined(TReasonKind::rkUnsupported,
                      Format("Region %s is required but unknown", {GuidToString(id)}));
    }
  }
  if (!haveBat || !haveMetadata)
    throw EParseError("The region table lacks the BAT or the metadata region");
}

void TVhdxContainer::ReadMetadata() {
  if (metadataLength_ < MetadataTableSize)
    throw EParseError(
        Format("Metadata region of %d bytes cannot hold its table", {metadataLength_}));
  TParseBuffer table =
      File()->ReadStructure("VHDX metadata table", metadataOffset_, MetadataTableSize);
  if (!table.HasText(0, "metadata")) throw EParseError("The metadata table has no signature");
  const uint16_t count = table.ReadU16(10);
  if (count > MaxTableEntries)
    throw EParseError(
        Format("Metadata table lists %d entries, more than %d", {count, MaxTableEntries}));

  unsigned found = 0;
  TExtentList itemRanges;
  uint32_t blockSize = 0;
  uint32_t fileFlags = 0;
  uint64_t virtualSize = 0;
  uint32_t logicalSectorSize = 0;
  uint32_t physicalSectorSize = 0;

  for (uint32_t i = 0; i < count; ++i) {
    const std::string name = Format("Metadata table entry %d", {i});
    TParseBuffer entry = table.Slice(name, 32 + 32 * static_cast<int64_t>(i), 32);
    const TGuid id = entry.ReadGuid(0);
    const uint32_t offset = entry.ReadU32(16);
    const uint32_t length = entry.ReadU32(20);
    const uint32_t flags = entry.ReadU32(24);
    const TItemKind kind = KindOf(id, flags);

    if (length != 0) {
      if (offset < MetadataTableSize || length > MiB ||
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
      if (flags & VhdxIsRequired)
        throw EDeclined(TReasonKind::rkUnsupported,
                        Format("Metadata item %s is required but unknown", {GuidToString(id)}));
      for (const TVhdxMetadataItem& kept : metadataItems_)
        if (kept.ItemId == id && (kept.Flags & VhdxIsUser) == (flags & VhdxIsUser))
          throw EParseError(Format("%s repeats item %s", {name, GuidToString(id)}));
      TVhdxMetadataItem item;
      item.ItemId = id;
      item.Flags = flags;
      if (length != 0)
        item.Data = File()
                        ->ReadStructure(name, metadataOffset_ + offset,
                                        static_cast<int32_t>(length))
                        .ReadBytes(0, length);
      metadataItems_.push_back(std::move(item));
      continue;
    }

    if (found & (1u << kind)) throw EParseError(Format("%s repeats a known item", {name}));
    found |= 1u << kind;
    TParseBuffer data =
        File()->ReadStructure(name, metadataOffset_ + offset, static_cast<int32_t>(length));
    switch (kind) {
      case ikFileParameters:
        blockSize = data.ReadU32(0);
        fileFlags = data.ReadU32(4);
        break;
      case ikVirtualDiskSize:
        virtualSize = data.ReadU64(0);
        break;
      case ikPage83Data:
        diskId_ = data.ReadGuid(0);
        break;
      case ikLogicalSectorSize:
        logicalSectorSize = data.ReadU32(0);
        break;
      case ikPhysicalSectorSize:
        physicalSectorSize = data.ReadU32(0);
        break;
      default:
        break;
    }
  }

  if ((found & RequiredKinds) != RequiredKinds)
    throw EParseError("A required metadata item is missing");
  if (fileFlags & 2)
    throw EDeclined(TReasonKind::rkSnapshot, "Differencing disk: merge it into its parent first");
  if (!IsPowerOfTwo(blockSize) || blockSize < MinBlockSizeVhdx || blockSize > MaxBlockSizeVhdx)
    throw EParseError(
        Format("Block size %d is not a power of two from 1 MB to 256 MB", {blockSize}));
  if (logicalSectorSize != 512 && logicalSectorSize != 4096)
    throw EParseError(
        Format("Logical sector size %d is neither 512 nor 4096", {logicalSectorSize}));
  if (physicalSectorSize != 512 && physicalSectorSize != 4096)
    throw EParseError(
        Format("Physical sector size %d is neither 512 nor 4096", {physicalSectorSize}));
  if (virtualSize < 1 || virtualSize > static_cast<uint64_t>(VhdxMaxVirtualSize) ||
      virtualSize % logicalSectorSize != 0)
    throw EParseError(Format(
        "Virtual disk size %d is not a positive number of sectors up to 64 TB", {virtualSize}));
  logicalSectorSize_ = static_cast<int32_t>(logicalSectorSize);
  physicalSectorSize_ = static_cast<int32_t>(physicalSectorSize);

  SetGeometry(TContainerFormat::cfVhdx, static_cast<int64_t>(virtualSize), logicalSectorSize,
              blockSize);
  chunkRatio_ = VhdxChunkRatio(logicalSectorSize, blockSize);
}

void TVhdxContainer::ReadBat() {
  const int64_t fileSize = File()->Size();
  const int64_t entries = VhdxBatEntryCount(BlockCount(), chunkRatio_);
  if (batLength_ / 8 < entries)
    throw EParseError(
        Format("BAT region of %d bytes cannot hold %d entries", {batLength_, entries}));
  bat_.resize(static_cast<size_t>(entries));
  // One pass over the table in large pieces (8 MiB), decoded as it arrives.
  constexpr int64_t PieceEntries = 1 << 20;
  TBytes piece;
  for (int64_t first = 0; first < entries; first += PieceEntries) {
    const int64_t n = std::min(PieceEntries, entries - first);
    piece.resize(static_cast<size_t>(n * 8));
    File()->ReadAt(batOffset_ + first * 8, piece.data(), static_cast<int32_t>(n * 8));
    for (int64_t k = 0; k < n; ++k) bat_[static_cast<size_t>(first + k)] = ReadLe64At(piece, k * 8);
  }

  absentCount_ = zeroCount_ = presentCount_ = 0;
  const int64_t blockSize = BlockSize();
  const int64_t virtualSize = VirtualSize();
  int64_t i = 0;
  int64_t run = 0;
  for (int64_t e = 0; e < entries; ++e) {
    const uint64_t entry = bat_[static_cast<size_t>(e)];
    const uint64_t state = entry & 7;
    if (run == chunkRatio_) {
      if (state != StateNotPresent)
        throw EDeclined(TReasonKind::rkSnapshot,
                        Format("BAT entry %d holds a sector bitmap, which only a differencing "
                               "disk has",
                               {e}));
      run = 0;
      continue;
    }
    switch (state) {
      case 0:
      case 1:
        ++absentCount_;
        break;
      case 2:
      case 3:
      case 5:
        ++zeroCount_;
        break;
      case StateReserved:
        throw EParseError(Format("Block %d has reserved state %d", {i, state}));
      case StatePartiallyPresent:
        throw EDeclined(
            TReasonKind::rkSnapshot,
            Format("Block %d is partially present, which only a differencing disk has", {i}));
      case StateFullyPresent: {
        const uint64_t offset = entry & BatOffsetMask;
        const int64_t used = std::min(blockSize, virtualSize - i * blockSize);
        if (offset < static_cast<uint64_t>(HeaderSectionSize) ||
            offset > static_cast<uint64_t>(fileSize) ||
            static_cast<uint64_t>(fileSize) - offset < static_cast<uint64_t>(used))
          throw EParseError(
              Format("Block %d at 0x%x lies outside the %d-byte file", {i, offset, fileSize}));
        claims_->Claim(static_cast<int64_t>(offset), used, "Block " + std::to_string(i));
        ++presentCount_;
        break;
      }
    }
    ++run;
    ++i;
  }
  if (i != BlockCount())
    throw EParseError(Format("BAT describes %d blocks, the disk has %d", {i, BlockCount()}));
}

uint64_t TVhdxContainer::PayloadEntry(int64_t index) const {
  CheckBlockIndex(index);
  return bat_[static_cast<size_t>(VhdxBatIndex(index, chunkRatio_))];
}

TBlockState TVhdxContainer::BlockState(int64_t index) const {
  switch (PayloadEntry(index) & 7) {
    case 2:
    case 3:
    case 5:
      return TBlockState::bsZero;
    case StateFullyPresent:
      return TBlockState::bsPresent;
    default:
      return TBlockState::bsAbsent;
  }
}

int64_t TVhdxContainer::BlockOffset(int64_t index) const {
  const uint64_t entry = PayloadEntry(index);
  if ((entry & 7) != StateFullyPresent) return -1;
  return static_cast<int64_t>(entry & BatOffsetMask);
}

TBlockCounts TVhdxContainer::BlockCounts() const {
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

// ---------------------------------------------------------------------------------
// Writer

const TContainerWriterClass& TVhdxWriter::ClassObject() {
  static const TVhdxWriterClass instance;
  return instance;
}

TVhdxWriter::TIdentity TVhdxWriter::Prepare(const TContainer& source, int64_t blockSize) {
  if (!IsPowerOfTwo(static_cast<uint64_t>(blockSize)) || blockSize < MinBlockSizeVhdx ||
      blockSize > MaxBlockSizeVhdx)
    throw EPmrError(
        Format("VHDX block size %d is not a power of two from 1 MB to 256 MB", {blockSize}));
  if (source.VirtualSize() > VhdxMaxVirtualSize)
    throw EDeclined(TReasonKind::rkCannotSave,
                    Format("VHDX cannot hold a %d-byte disk", {source.VirtualSize()}));
  TIdentity identity;
  if (const auto* vhdx = dynamic_cast<const TVhdxContainer*>(&source)) {
    int64_t room = SystemMetadataRoom;
    for (const TVhdxMetadataItem& item : vhdx->MetadataItems())
      room = CheckedAdd(room, static_cast<int64_t>(item.Data.size()), "VHDX metadata room");
    if (room > WriterMetadataLength)
      throw EDeclined(TReasonKind::rkCannotSave,
                      Format("The source carries %d bytes of metadata items, more than a "
                             "%d-byte region holds",
                             {room, WriterMetadataLength}));
    identity.DiskId = vhdx->DiskId();
    identity.LogicalSectorSize = vhdx->LogicalSectorSize();
    identity.PhysicalSectorSize = vhdx->PhysicalSectorSize();
    identity.MetadataItems = vhdx->MetadataItems();
  } else {
    if (!VhdxGuidGenerator || !VhdxGuidGenerator(identity.DiskId))
      throw EIOError("Cannot generate a disk id");
    identity.LogicalSectorSize = static_cast<int32_t>(source.SectorSize());
    identity.PhysicalSectorSize = 4096;
  }
  return identity;
}

TVhdxWriter::TVhdxWriter(const std::string& fileName, const TContainer& source,
                         int64_t blockSize)
    : TVhdxWriter(Prepare(source, blockSize), fileName, source, blockSize) {}

TVhdxWriter::TVhdxWriter(TIdentity identity, const std::string& fileName,
                         const TContainer& source, int64_t blockSize)
    : TContainerWriter(fileName, source, blockSize), identity_(std::move(identity)) {
  chunkRatio_ = VhdxChunkRatio(identity_.LogicalSectorSize, BlockSize());
  const int64_t entries = VhdxBatEntryCount(BlockCount(), chunkRatio_);
  const int64_t batBytes = CheckedMul(entries, 8, "VHDX BAT length");
  bat_.assign(static_cast<size_t>(batBytes), 0);
  batLength_ = RoundUpToMiB(batBytes);
  dataStart_ = CheckedAdd(WriterBatOffset, batLength_, "VHDX data start");
  nextOffset_ = dataStart_;
  File()->SetSize(dataStart_);
}

const TContainerWriterClass& TVhdxWriter::Class() const { return ClassObject(); }

void TVhdxWriter::SetBatEntry(int64_t block, uint64_t value) {
  WriteLe64(bat_, CheckedMul(VhdxBatIndex(block, chunkRatio_), 8, "VHDX BAT index"), value);
}

void TVhdxWriter::DoWriteBlock(int64_t index, const uint8_t* data, int32_t count) {
  const int64_t next = CheckedAdd(nextOffset_, BlockSize(), "VHDX file offset");
  File()->WriteAt(nextOffset_, data, count);
  SetBatEntry(index, static_cast<uint64_t>(nextOffset_) | StateFullyPresent);
  nextOffset_ = next;
}

void TVhdxWriter::DoWriteZeroBlock(int64_t index) { SetBatEntry(index, StateZero); }

TBytes TVhdxWriter::BuildMetadataRegion() const {
  TBytes region(static_cast<size_t>(WriterMetadataLength), 0);
  WriteText(region, 0, "metadata");

  struct TEntry {
    TGuid Id;
    uint32_t Flags;
    TBytes Data;
  };
  std::vector<TEntry> entries;
  TBytes fileParameters(8, 0);
  WriteLe32(fileParameters, 0, static_cast<uint64_t>(BlockSize()));
  entries.push_back({VhdxFileParametersGuid, VhdxIsRequired, fileParameters});
  TBytes size(8, 0);
  WriteLe64(size, 0, static_cast<uint64_t>(VirtualSize()));
  entries.push_back({VhdxVirtualDiskSizeGuid, VhdxIsVirtualDisk | VhdxIsRequired, size});
  TBytes page83(16, 0);
  WriteGuid(page83, 0, identity_.DiskId);
  entries.push_back({VhdxPage83DataGuid, VhdxIsVirtualDisk | VhdxIsRequired, page83});
  TBytes logical(4, 0);
  WriteLe32(logical, 0, static_cast<uint32_t>(identity_.LogicalSectorSize));
  entries.push_back({VhdxLogicalSectorSizeGuid, VhdxIsVirtualDisk | VhdxIsRequired, logical});
  TBytes physical(4, 0);
  WriteLe32(physical, 0, static_cast<uint32_t>(identity_.PhysicalSectorSize));
  entries.push_back({VhdxPhysicalSectorSizeGuid, VhdxIsVirtualDisk | VhdxIsRequired, physical});
  for (const TVhdxMetadataItem& item : identity_.MetadataItems)
    entries.push_back({item.ItemId, item.Flags, item.Data});

  WriteLe16(region, 10, entries.size());
  int64_t dataAt = MetadataItemsStart;
  for (size_t i = 0; i < entries.size(); ++i) {
    const TEntry& e = entries[i];
    const int64_t at = 32 + 32 * static_cast<int64_t>(i);
    const int64_t length = static_cast<int64_t>(e.Data.size());
    WriteGuid(region, at, e.Id);
    WriteLe32(region, at + 16, length == 0 ? 0 : static_cast<uint64_t>(dataAt));
    WriteLe32(region, at + 20, static_cast<uint64_t>(length));
    WriteLe32(region, at + 24, e.Flags);
    if (length != 0) {
      CheckWriteRange(region, dataAt, length);
      std::copy(e.Data.begin(), e.Data.end(), region.begin() + dataAt);
      dataAt += length;
    }
  }
  return region;
}

TBytes TVhdxWriter::BuildRegionTable() const {
  TBytes table(RegionTableSize, 0);
  WriteText(table, 0, "regi");
  WriteLe32(table, 8, 2);
  WriteGuid(table, 16, VhdxBatRegionGuid);
  WriteLe64(table, 32, static_cast<uint64_t>(WriterBatOffset));
  WriteLe32(table, 40, static_cast<uint64_t>(batLength_));
  WriteLe32(table, 44, 1);
  WriteGuid(table, 48, VhdxMetadataRegionGuid);
  WriteLe64(table, 64, static_cast<uint64_t>(WriterMetadataOffset));
  WriteLe32(table, 72, static_cast<uint64_t>(WriterMetadataLength));
  WriteLe32(table, 76, 1);
  WriteLe32(table, 4, VhdxChecksum(table, 4));
  return table;
}

TBytes TVhdxWriter::BuildHeader(uint64_t sequenceNumber, const TGuid& fileWriteId,
                                const TGuid& dataWriteId) const {
  TBytes header(HeaderSize, 0);
  WriteText(header, 0, "head");
  WriteLe64(header, 8, sequenceNumber);
  WriteGuid(header, 16, fileWriteId);
  WriteGuid(header, 32, dataWriteId);
  // Log GUID (48) stays zero: the log is empty.
  WriteLe16(header, 64, 0);
  WriteLe16(header, 66, 1);
  WriteLe32(header, 68, static_cast<uint64_t>(WriterLogLength));
  WriteLe64(header, 72, static_cast<uint64_t>(WriterLogOffset));
  WriteLe32(header, 4, VhdxChecksum(header, 4));
  return header;
}

void TVhdxWriter::DoFinish() {
  TImageFile& file = *File();
  if (file.Size() < nextOffset_) file.SetSize(nextOffset_);

  const TBytes metadata = BuildMetadataRegion();
  file.WriteAt(WriterMetadataOffset, metadata.data(), static_cast<int32_t>(metadata.size()));
  if (!bat_.empty()) {
    // Written in pieces: a 64 TiB disk with 1 MiB blocks has a 512 MiB table.
    constexpr size_t Piece = 64 * MiB;
    for (size_t at = 0; at < bat_.size(); at += Piece) {
      const size_t n = std::min(Piece, bat_.size() - at);
      file.WriteAt(WriterBatOffset + static_cast<int64_t>(at), bat_.data() + at,
                   static_cast<int32_t>(n));
    }
  }
  const TBytes regions = BuildRegionTable();
  file.WriteAt(RegionTable1Offset, regions.data(), RegionTableSize);
  file.WriteAt(RegionTable2Offset, regions.data(), RegionTableSize);

  TGuid fileWriteId;
  TGuid dataWriteId;
  if (!VhdxGuidGenerator || !VhdxGuidGenerator(fileWriteId) || !VhdxGuidGenerator(dataWriteId))
    throw EIOError("Cannot generate the write ids");
  const TBytes header1 = BuildHeader(1, fileWriteId, dataWriteId);
  const TBytes header2 = BuildHeader(2, fileWriteId, dataWriteId);
  file.WriteAt(Header1Offset, header1.data(), HeaderSize);
  file.WriteAt(Header2Offset, header2.data(), HeaderSize);

  // The identifier goes last: an output stopped before this point is no VHDX.
  TBytes identifier(FileIdentifierSize, 0);
  WriteText(identifier, 0, "vhdxfile");
  std::vector<uint16_t> creator = Utf16Units(VhdxCreator);
  if (creator.size() > 256) creator.resize(256);
  for (size_t k = 0; k < creator.size(); ++k)
    WriteLe16(identifier, 8 + 2 * static_cast<int64_t>(k), creator[k]);
  file.WriteAt(0, identifier.data(), FileIdentifierSize);
}

void RegisterVhdxClasses() {
  RegisterContainerClass(TVhdxContainer::ClassObject());
  RegisterWriterClass(TVhdxWriter::ClassObject());
}

}  // namespace pelmor
