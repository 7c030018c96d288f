/*
 * Builds partition tables byte by byte so that a test can read them back and compare the error
 * text. WriteGpt lays down the protective MBR, the header and the entries, then calls FixGptCrcs.
 * A test that changes the GPT afterwards has to call FixGptCrcs again, unless a wrong checksum is
 * what it wants. Values are stored as given, so broken tables can be written too.
 */
#pragma once
// Writers of MBR, EBR and GPT structures onto an in-memory disk, for the table tests.
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/buffer.h"
#include "engine/core/errors.h"
#include "engine/volumes/gpt.h"
#include "engine/volumes/mbr.h"
#include "tests/support/memdisk.h"

namespace pelmor::test {

// Reads the table and returns "" or "<kind>: <message>" of the error.
template <typename F>
std::string Outcome(F&& f) {
  // Exceptions outside these three classes pass through to the test.
  try {
    f();
  } catch (const EDeclined& e) {
    return "declined " + std::to_string(static_cast<int>(e.Reason())) + ": " + e.Message();
  } catch (const EParseError& e) {
    return "damaged: " + e.Message();
  } catch (const EPmrError& e) {
    return "other: " + e.Message();
  }
  return "";
}

// Prefix that Outcome puts before the message of an EDeclined with reason rkDamaged.
inline const std::string Declined = "declined " + std::to_string(static_cast<int>(TReasonKind::rkDamaged)) + ": ";


// sectorAt is the byte offset of the MBR or EBR sector, index counts from 0, and start and count
// are in sectors. The CHS fields are left as they are, and the boot signature is written
// separately.
inline void PutMbrEntry(TMemoryDisk& disk, int64_t sectorAt, int index, uint8_t status,
                        uint8_t type, uint32_t start, uint32_t count) {
  const int64_t at = sectorAt + MbrLayout::EntryTable + MbrLayout::EntrySize * index;
  disk.Put8(at + MbrEntryLayout::Status, status);
  disk.Put8(at + MbrEntryLayout::Type, type);
  disk.Put32(at + MbrEntryLayout::StartLba, start);
  disk.Put32(at + MbrEntryLayout::SectorCount, count);
}

inline void PutBootSignature(TMemoryDisk& disk, int64_t sectorAt) {
  disk.Put8(sectorAt + MbrLayout::Signature, 0x55);
  disk.Put8(sectorAt + MbrLayout::Signature + 1, 0xAA);
}

inline uint32_t ZlibCrc(const uint8_t* data, size_t count) {
  // The inner call with a null pointer returns zlib's starting value.
  return static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), data, static_cast<uInt>(count)));
}

struct TGptEntryDef {
  TGuid Type;
  uint64_t First = 0;
  // Inclusive, as GPT stores it: 2048 sectors from 2048 end at 4095.
  uint64_t Last = 0;
  std::string Name;  // ASCII, written as UTF-16LE (up to 36 units)
};

// The defaults fit 512-byte sectors: 128 entries of 128 bytes fill 32 sectors from LBA 2, so LBA
// 34 is the first free one.
struct TGptShape {
  uint32_t HeaderSize = 92;
  uint32_t EntrySize = 128;
  uint32_t EntryCount = 128;
  uint64_t ArrayLba = 2;
  uint64_t FirstUsable = 34;
  uint64_t LastUsable = 0;  // 0: total - 34
  // Changes just the field in the header; the header itself is still written to LBA 1.
  uint64_t OwnLba = 1;
  bool ProtectiveMbr = true;
};

inline const TGuid LinuxGuid{0x0FC63DAF, 0x8483, 0x4772,
                             {0x8E, 0x79, 0x3D, 0x69, 0xD8, 0x47, 0x7D, 0xE4}};
inline const TGuid BasicDataGuid{0xEBD0A0A2, 0xB9E5, 0x4433,
                                 {0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7}};

// The first three fields are stored as little-endian numbers but D4 as plain bytes, so LinuxGuid
// begins AF 3D C6 0F.
inline void PutGuid(TMemoryDisk& disk, int64_t at, const TGuid& g) {
  disk.Put32(at, g.D1);
  disk.Put16(at + 4, g.D2);
  disk.Put16(at + 6, g.D3);
  for (int i = 0; i < 8; ++i) disk.Put8(at + 8 + i, g.D4[static_cast<size_t>(i)]);
}

// Recomputes the entry-array and header checksums of the GPT at LBA 1.
inline void FixGptCrcs(TMemoryDisk& disk) {
  const int64_t s = disk.SectorSize();
  const TParseBuffer header = disk.ReadStructure("header", s, static_cast<int32_t>(s));
  namespace H = GptHeaderLayout;
  const uint32_t headerSize = header.ReadU32(H::HeaderSize);
  const uint64_t arrayLba = header.ReadU64(H::EntryArrayLba);
  // Multiplied in 64 bits, because a large count and entry size would overflow 32.
  const uint64_t arrayBytes = uint64_t(header.ReadU32(H::EntryCount)) * header.ReadU32(H::EntrySize);
  // An array reaching past the disk cannot be read, so its checksum stays unchanged and the header
  // is still summed.
  if (arrayLba * s + arrayBytes <= static_cast<uint64_t>(disk.VirtualSize())) {
    const TParseBuffer array = disk.ReadStructure("array", static_cast<int64_t>(arrayLba * s),
                                                  static_cast<int32_t>(arrayBytes));
    disk.Put32(s + H::EntryArrayCrc, ZlibCrc(array.Data(), arrayBytes));
  }
  // The field must be zero while the header is summed, and the array checksum must already be in
  // place because the sum covers it.
  disk.Put32(s + H::HeaderCrc, 0);
  // A header size above one sector leaves the checksum at 0.
  if (headerSize <= s) {
    const TParseBuffer fresh = disk.ReadStructure("header", s, static_cast<int32_t>(headerSize));
    disk.Put32(s + H::HeaderCrc, ZlibCrc(fresh.Data(), headerSize));
  }
}

inline void WriteGpt(TMemoryDisk& disk, const std::vector<TGptEntryDef>& entries,
                     TGptShape shape = {}) {
  const int64_t s = disk.SectorSize();
  const uint64_t total = static_cast<uint64_t>(disk.VirtualSize() / s);
  // On a 1000-sector disk this gives 966, leaving 32 sectors for a backup array and one for its
  // header.
  if (shape.LastUsable == 0) shape.LastUsable = total - 34;
  if (shape.ProtectiveMbr) {
    // Covers the disk from LBA 1 on; the count is capped because the field has 32 bits.
    PutMbrEntry(disk, 0, 0, 0, MbrProtectiveType, 1, static_cast<uint32_t>(std::min<uint64_t>(total - 1, 0xFFFFFFFF)));
    PutBootSignature(disk, 0);
  }
  namespace H = GptHeaderLayout;
  namespace E = GptEntryLayout;
  disk.PutText(s + H::Signature, "EFI PART");
  disk.Put32(s + H::Revision, 0x00010000);
  disk.Put32(s + H::HeaderSize, shape.HeaderSize);
  disk.Put64(s + H::OwnLba, shape.OwnLba);
  // Names the last sector as the backup's place, but no backup is written there.
  disk.Put64(s + H::BackupLba, total - 1);
  disk.Put64(s + H::FirstUsableLba, shape.FirstUsable);
  disk.Put64(s + H::LastUsableLba, shape.LastUsable);
  disk.Put64(s + H::EntryArrayLba, shape.ArrayLba);
  disk.Put32(s + H::EntryCount, shape.EntryCount);
  disk.Put32(s + H::EntrySize, shape.EntrySize);
  for (size_t i = 0; i < entries.size(); ++i) {
    // Entries fill consecutive slots, stepping by the shape's entry size.
    const int64_t at = static_cast<int64_t>(shape.ArrayLba * s + i * shape.EntrySize);
    PutGuid(disk, at + E::TypeGuid, entries[i].Type);
    disk.Put64(at + E::FirstLba, entries[i].First);
    disk.Put64(at + E::LastLba, entries[i].Last);
    // The name field holds 36 units, so longer names are cut off before they reach the next entry.
    for (size_t k = 0; k < entries[i].Name.size() && k < 36; ++k)
      disk.Put16(at + E::Name + 2 * static_cast<int64_t>(k), static_cast<uint8_t>(entries[i].Name[k]));
  }
  FixGptCrcs(disk);
}

}  // namespace pelmor::test
