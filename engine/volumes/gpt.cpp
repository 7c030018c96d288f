/*
 * Checks the primary GPT and turns its used entries into partitions of a TDiskLayout. ReadGpt
 * first proves the header's size and checksum, and only then relies on the fields that locate the
 * entry array. The array is checksummed as a whole before an entry is decoded, and each used entry
 * must lie within the header's usable range.
 */
#include "engine/volumes/gpt.h"

#include "engine/containers/container.h"
#include "engine/core/crc.h"
#include "engine/core/errors.h"
#include "engine/core/progress.h"

namespace pelmor {

bool IsGptHeader(const TParseBuffer& sector) {
  return sector.Size() >= 8 && sector.HasText(GptHeaderLayout::Signature, "EFI PART");
}

// Works on a copy, so the caller's buffer keeps the stored checksum to compare with.
uint32_t GptHeaderCrc(const TParseBuffer& header, uint32_t headerSize) {
  header.CheckField(0, headerSize);
  TBytes bytes = header.ReadBytes(0, headerSize);
  const size_t crcEnd = GptHeaderLayout::HeaderCrc + 4;
  for (size_t i = GptHeaderLayout::HeaderCrc; i < crcEnd && i < bytes.size(); ++i) bytes[i] = 0;
  return Crc32(0, bytes.data(), bytes.size());
}

// The layout is emptied first and filled entry by entry, so after an exception it may hold only
// some of the partitions.
void ReadGpt(const TContainer& container, TDiskLayout& layout) {
  layout.Scheme = TPartitionScheme::psGpt;
  layout.Partitions.clear();
  const uint32_t s = container.SectorSize();
  const uint64_t total = static_cast<uint64_t>(container.VirtualSize()) / s;

  const TParseBuffer header = container.ReadStructure("GPT header", s, static_cast<int32_t>(s));
  if (!IsGptHeader(header)) throw EParseError("No GPT signature at LBA 1");

  // The lower bound of 92 puts the last field used here, the array checksum in bytes 88..91, under
  // the header checksum.
  const uint32_t headerSize = header.ReadU32(GptHeaderLayout::HeaderSize);
  if (headerSize < GptMinHeaderSize || headerSize > s)
    throw EParseError(
        Format("GPT header size %d is not in %d..%d", {headerSize, GptMinHeaderSize, s}));
  if (GptHeaderCrc(header, headerSize) != header.ReadU32(GptHeaderLayout::HeaderCrc))
    throw EDeclined(TReasonKind::rkDamaged,
                    "The primary GPT header checksum is wrong; repair the disk in the guest first");

  const uint64_t ownLba = header.ReadU64(GptHeaderLayout::OwnLba);
  if (ownLba != 1) throw EParseError(Format("GPT header claims to live at LBA %d", {ownLba}));

  // At least 128 bytes makes room for the name, which ends at 56 + 72 = 128.
  const uint32_t entrySize = header.ReadU32(GptHeaderLayout::EntrySize);
  if (entrySize < 128 || entrySize > 4096 || entrySize % 8 != 0)
    throw EParseError(Format("GPT entry size %d is invalid", {entrySize}));
  const uint32_t entryCount = header.ReadU32(GptHeaderLayout::EntryCount);
  if (entryCount < 1 || entryCount > GptMaxEntryCount)
    throw EParseError(Format("GPT entry count %d is implausible", {entryCount}));
  // The limits on count and size alone would allow 0x20000 * 4096 = 512 MiB, so the product has
  // its own limit. That also keeps the later cast to int32_t lossless.
  const uint64_t arraySize = static_cast<uint64_t>(entryCount) * entrySize;
  if (arraySize > static_cast<uint64_t>(GptMaxEntryArray))
    throw EParseError(Format("GPT entry array of %d bytes is implausible", {arraySize}));

  // arrayLba < total is tested first, or the subtraction could wrap; the 128-bit product cannot
  // overflow. With 512-byte sectors, 128 entries of 128 bytes fill 32 sectors, so an array at LBA
  // 2 needs a disk of at least 34.
  const uint64_t arrayLba = header.ReadU64(GptHeaderLayout::EntryArrayLba);
  if (!(arrayLba >= 2 && arrayLba < total &&
        static_cast<unsigned __int128>(s) * (total - arrayLba) >= arraySize))
    throw EParseError("GPT entry array lies outside the disk");

  const uint64_t firstUsable = header.ReadU64(GptHeaderLayout::FirstUsableLba);
  const uint64_t lastUsable = header.ReadU64(GptHeaderLayout::LastUsableLba);
  if (!(lastUsable < total && lastUsable >= firstUsable))
    throw EParseError("GPT usable range lies outside the disk");

  const TParseBuffer entries = container.ReadStructure(
      "GPT entries", SectorOffset(arrayLba, s), static_cast<int32_t>(arraySize));
  if (Crc32(0, entries.Data(), static_cast<size_t>(entries.Size())) != header.ReadU32(GptHeaderLayout::EntryArrayCrc))
    throw EDeclined(
        TReasonKind::rkDamaged,
        "The GPT partition entries checksum is wrong; repair the disk in the guest first");

  for (uint32_t i = 0; i < entryCount; ++i) {
    CheckStop();
    const int64_t at = static_cast<int64_t>(i) * entrySize;
    const TGuid type = entries.ReadGuid(at + GptEntryLayout::TypeGuid);
    // Unused slots may lie between used ones, so the loop goes on to the last slot.
    if (type.IsNull()) continue;
    const uint64_t first = entries.ReadU64(at + GptEntryLayout::FirstLba);
    const uint64_t last = entries.ReadU64(at + GptEntryLayout::LastLba);
    if (!(first <= last && first >= firstUsable && last <= lastUsable))
      throw EParseError(Format("GPT entry %d spans %d..%d, outside the usable range %d..%d",
                               {i + 1, first, last, firstUsable, lastUsable}));
    TPartition partition;
    // The last LBA is inclusive, hence the + 1: sectors 2048..4095 of 512 bytes give 1 MiB
    // starting at 1 MiB.
    InitPartition(partition, SectorOffset(first, s), SectorOffset(last - first + 1, s));
    partition.TypeGuid = type;
    partition.TypeText = GptTypeName(type);
    partition.Scheme = TPartitionScheme::psGpt;
    partition.Name = entries.ReadUtf16Text(at + GptEntryLayout::Name, GptEntryLayout::NameSize);
    AddPartition(layout, partition);
  }
}

}  // namespace pelmor
