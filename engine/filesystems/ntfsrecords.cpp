// NTFS records and attributes: boot sector, $MFT, MFT entries with fix-ups, attribute
// headers, data runs, attribute lists and attribute values.
#include <cstring>
#include <limits>
#include <optional>

#include "engine/containers/container.h"
#include "engine/core/arith.h"
#include "engine/core/errors.h"
#include "engine/core/progress.h"
#include "engine/filesystems/ntfs.h"

namespace pelmor {

namespace {

// An NTFS file reference keeps the MFT entry number in its low 48 bits and a sequence number above
// them, so references are masked before they serve as an index.
constexpr uint64_t kReferenceMask = NtfsReferenceMask;
constexpr int64_t kFixupStride = NtfsRecordLayout::FixupStride;

std::string EntryName(int64_t index) { return Format("MFT entry %d", {index}); }

}  // namespace

// Stores the container pointer and partition range without reading anything. The container must
// outlive this object, and ReadBootSector has to run before LoadMft, which needs the geometry it
// sets.
TNtfs::TNtfs(const TContainer& container, int64_t start, int64_t length)
    : Container(&container), Start(start), Length(length) {}

// Works in locals and assigns the fields after the last check, so a rejected boot sector leaves
// the previous geometry untouched.
void TNtfs::ReadBootSector() {
  const TParseBuffer boot = Container->ReadStructure("NTFS boot sector", Start, 512);

  namespace B = NtfsBootLayout;
  const int64_t bytesPerSector = boot.ReadU16(B::BytesPerSector);
  if (bytesPerSector < 256 || bytesPerSector > 4096 ||
      !IsPowerOfTwo(static_cast<uint64_t>(bytesPerSector)))
    throw EParseError(Format("NTFS bytes per sector %d is invalid", {bytesPerSector}));

  // Codes 1 to 128 are a plain sector count. Codes from 0xF4 up are a negative power of two: 0xF8
  // gives 1 << (256 - 248) = 256 sectors, or 128 KB clusters with 512-byte sectors. Zero and 0x81
  // to 0xF3 are refused.
  const uint8_t code = boot.ReadU8(B::SectorsPerCluster);
  int64_t sectorsPerCluster = 0;
  if (code >= 1 && code <= 128) {
    sectorsPerCluster = code;
    if (!IsPowerOfTwo(static_cast<uint64_t>(sectorsPerCluster)))
      throw EParseError(
          Format("NTFS sectors per cluster %d is not a power of two", {sectorsPerCluster}));
  } else if (code >= 0xF4) {
    sectorsPerCluster = int64_t{1} << (256 - code);
  } else {
    throw EParseError(Format("NTFS sectors per cluster code %d is invalid", {code}));
  }

  const int64_t clusterSize = bytesPerSector * sectorsPerCluster;  // at most 2^24
  if (clusterSize > 2097152)
    throw EParseError(Format("NTFS cluster size %d exceeds 2 MB", {clusterSize}));

  const int64_t totalSectors = boot.ReadI64(B::TotalSectors);
  // Dividing Length avoids the overflow that multiplying an unchecked 64-bit sector count could
  // cause.
  if (totalSectors < 1 || totalSectors > Length / bytesPerSector)
    throw EParseError(Format("NTFS total sectors %d does not fit the %d-byte partition",
                             {totalSectors, Length}));

  // Rounds down, so trailing sectors that do not fill a cluster are not addressable through
  // cluster numbers.
  const int64_t clusterCount = totalSectors / sectorsPerCluster;
  if (clusterCount < 16 || clusterCount > 4294967295LL)
    throw EParseError(Format("NTFS cluster count %d is implausible", {clusterCount}));

  const int64_t mftCluster = boot.ReadI64(B::MftCluster);
  if (mftCluster < 0 || mftCluster >= clusterCount)
    throw EParseError(Format("NTFS $MFT cluster %d lies outside the volume", {mftCluster}));

  // Below 0x80 the code counts clusters; from 0x80 up it is a negated exponent. For example, 0xF6
  // gives a shift of 256 - 246 = 10 and entries of 1024 bytes, whatever the cluster size.
  const uint8_t entryCode = boot.ReadU8(B::EntrySizeCode);
  int64_t entrySize = 0;
  if (entryCode < 0x80) {
    entrySize = int64_t{entryCode} * clusterSize;
  } else {
    const int shift = 256 - entryCode;  // 1 .. 128
    // A shift of 63 or more would not fit a signed 64-bit value; the maximum stands in for it and
    // fails the 65536 limit below.
    entrySize = shift < 63 ? (int64_t{1} << shift) : std::numeric_limits<int64_t>::max();
  }
  if (entrySize < 256 || entrySize > 65536 || !IsPowerOfTwo(static_cast<uint64_t>(entrySize)))
    throw EParseError(Format("NTFS MFT entry size %d is invalid", {entrySize}));

  // The narrowing casts lose nothing: the checks above hold sectors to 4096 bytes, clusters to 2
  // MB and entries to 64 KB.
  BytesPerSector = static_cast<int32_t>(bytesPerSector);
  ClusterSize = static_cast<int32_t>(clusterSize);
  ClusterCount = clusterCount;
  MftCluster = mftCluster;
  MftEntrySize = static_cast<int32_t>(entrySize);
  Geometry = ClusterSpace(*Container, Start, ClusterSize, ClusterCount);
}

// Checks a multi-sector record and puts back the words that NTFS swapped out at the end of each
// stride. On disk those tails all hold one sequence number, while the real words wait in the
// update array; a tail with another value means that the record was only partly written.
TParseBuffer TNtfs::ApplyFixups(TBytes bytes, std::string_view signature,
                                const std::string& name, int64_t base) {
  // The buffer shares the bytes that are restored below, so every field is read with its
  // bounds check and the result needs no copy.
  auto shared = std::make_shared<TBytes>(std::move(bytes));
  TBytes& raw = *shared;
  const TParseBuffer record(name, std::shared_ptr<const TBytes>(shared), base);
  const int64_t size = record.Size();

  if (size < 8) throw EParseError(Format("%s is too short for a record header", {name}));
  // Tested before the expected signature so that a record NTFS itself marked as bad is declined as
  // damaged instead of being reported as a parse error.
  if (record.HasText(NtfsRecordLayout::Signature, "BAAD"))
    throw EDeclined(TReasonKind::rkDamaged, Format("%s is marked BAAD%s", {name, NtfsAdvice}));
  if (signature.size() != 4 || !record.HasText(NtfsRecordLayout::Signature, signature))
    throw EParseError(Format("%s has no %s signature", {name, signature}));

  const int64_t arrayOffset = record.ReadU16(NtfsRecordLayout::UpdateArrayOffset);
  const int64_t count = record.ReadU16(NtfsRecordLayout::UpdateArrayCount);
  // The array holds the sequence number plus one saved word per stride, so a 1024-byte record
  // needs 1024 / 512 + 1 = 3 words. Ending by byte 510 keeps the array clear of the first tail;
  // otherwise restoring a tail could overwrite words still to be read.
  if (count < 2 || count != size / kFixupStride + 1 || arrayOffset < 8 ||
      arrayOffset + 2 * count > 510)
    throw EParseError(Format("%s has a malformed update sequence array", {name}));

  const uint16_t sequence = record.ReadU16(arrayOffset);
  for (int64_t i = 1; i < count; ++i) {
    // With a 512-byte stride the tails lie at 510, 1022 and so on, the last two bytes of each
    // stride.
    const int64_t tail = kFixupStride * i - 2;
    if (record.ReadU16(tail) != sequence)
      throw EDeclined(TReasonKind::rkDamaged,
                      Format("%s has a torn write (fix-up mismatch)%s", {name, NtfsAdvice}));
    // Writes through raw, which is the same storage that record reads, so the returned buffer
    // shows the restored words.
    WriteLe16(raw, tail, record.ReadU16(arrayOffset + 2 * i));
  }
  return record;
}

// Finds the entry through MftRuns, so LoadMft must have set at least provisional runs and size. An
// entry that is out of range or not in use throws instead of yielding an empty result.
TParseBuffer TNtfs::ReadMftEntry(int64_t index) const {
  const std::string name = EntryName(index);
  // Comparing the index with the entry count first keeps the multiplication below from overflowing
  // and refuses a partial entry at the end of the MFT.
  if (MftEntrySize <= 0 || index < 0 || index >= MftSize / MftEntrySize)
    throw EParseError(Format("%s lies beyond the %d-byte MFT", {name, MftSize}));
  const int64_t offset = index * MftEntrySize;  // below MftSize
  TBytes bytes(static_cast<size_t>(MftEntrySize));
  ReadRuns(Geometry, MftRuns, MftSize, offset, bytes.data(), MftEntrySize, "NTFS $MFT");
  TParseBuffer entry = ApplyFixups(std::move(bytes), "FILE", name, offset);
  if ((entry.ReadU16(NtfsRecordLayout::Flags) & NtfsRecordInUse) == 0) throw EParseError(Format("%s is not in use", {name}));
  return entry;
}

// Expects an entry whose fix-ups are already applied; otherwise a field that straddles a stride's
// end would be read with the sequence number in it. Attributes come back in record order, which
// the first-match and last-match searches rely on.
TNtfsAttributes TNtfs::ParseAttributes(const TParseBuffer& entry) const {
  const std::string& name = entry.Name();
  namespace A = NtfsAttrLayout;
  const int64_t used = entry.ReadU32(NtfsRecordLayout::UsedSize);
  if (used < 48 || used > entry.Size())
    throw EParseError(Format("%s: used size %d is invalid", {name, used}));
  int64_t p = entry.ReadU16(NtfsRecordLayout::FirstAttribute);
  if (p < 42 || p >= used)
    throw EParseError(Format("%s: first attribute offset %d is invalid", {name, p}));

  TNtfsAttributes attributes;
  // Every attribute is at least 24 bytes long, so the walk ends within the used size.
  while (p + 8 <= used) {
    const uint32_t type = entry.ReadU32(p + A::Type);
    // The end marker is recognised before the length is read, because it need not carry a valid
    // attribute length.
    if (type == NtfsAttrEnd) break;
    const int64_t t = entry.ReadU32(p + A::Length);
    // The minimum of 24 covers the resident header and guarantees progress. Comparing with used -
    // p keeps the whole attribute inside the used part, so the checks below can be made relative
    // to t.
    if (t < 24 || t % 8 != 0 || t > used - p)
      throw EParseError(Format("%s: attribute 0x%x has length %d", {name, type, t}));

    TNtfsAttribute attr;
    attr.Found = true;
    attr.TypeCode = type;
    attr.RecordOffset = p;
    attr.Flags = entry.ReadU16(p + A::Flags);
    const int64_t nameLength = entry.ReadU8(p + A::NameLength);
    if (nameLength != 0) {
      const int64_t nameOffset = entry.ReadU16(p + A::NameOffset);
      // Name lengths count UTF-16 units of two bytes: a name of 4 units at offset 24 ends at 32
      // and needs t to be at least 32.
      if (nameOffset < 16 || nameOffset + 2 * nameLength > t)
        throw EParseError(Format("%s: attribute name lies outside the attribute", {name}));
      attr.Name = entry.ReadUtf16Text(p + nameOffset, 2 * nameLength);
    }

    if (entry.ReadU8(p + A::NonResident) != 0) {
      attr.NonResident = true;
      // The general minimum of 24 bytes is too short for the non-resident fields, which would
      // otherwise be read from the following attribute.
      if (t < A::NonResidentHeaderSize)
        throw EParseError(Format("%s: non-resident attribute is only %d bytes", {name, t}));
      attr.LowestVcn = entry.ReadI64(p + A::LowestVcn);
      const int64_t runsOffset = entry.ReadU16(p + A::RunsOffset);
      attr.AllocatedSize = entry.ReadI64(p + A::AllocatedSize);
      attr.DataSize = entry.ReadI64(p + A::DataSize);
      attr.InitializedSize = entry.ReadI64(p + A::InitializedSize);
      // These bounds let ReadAttributeInto subtract offsets from the sizes without overflow. The
      // initialised size may be smaller than the data size but never larger.
      if (attr.LowestVcn < 0 || attr.AllocatedSize < 0 || attr.DataSize < 0 ||
          attr.InitializedSize < 0 || attr.InitializedSize > attr.DataSize || runsOffset < A::NonResidentHeaderSize ||
          runsOffset > t)
        throw EParseError(
            Format("%s: non-resident attribute 0x%x has invalid sizes", {name, type}));
      // Decoding stops at this attribute's end, and numbering starts at its lowest VCN, so a piece
      // held in an extension entry gets its place in the whole attribute.
      attr.Runs = DecodeRuns(entry, p + runsOffset, p + t, attr.LowestVcn);
    } else {
      const int64_t v = entry.ReadU32(p + A::ValueLength);
      const int64_t o = entry.ReadU16(p + A::ValueOffset);
      // One comparison covers two cases: if o lies beyond t, the right side is negative and any v,
      // even zero, fails.
      if (o < A::ResidentHeaderSize || v > t - o)
        throw EParseError(Format("%s: resident value lies outside the attribute", {name}));
      attr.Value = entry.ReadBytes(p + o, v);
      attr.DataSize = v;
      attr.ValueOffset = o;
    }
    attributes.push_back(std::move(attr));
    p += t;
  }
  return attributes;
}

// Turns packed runs into absolute VCN and LCN values. The bytes 21 10 00 01 11 08 F0 00, starting
// at VCN 0, give 16 clusters at LCN 256, then 8 clusters at VCN 16 with delta -16, thus LCN 240;
// the final zero ends the list.
TRunArray TNtfs::DecodeRuns(const TParseBuffer& entry, int64_t position, int64_t end,
                            int64_t firstVcn) const {
  const std::string& name = entry.Name();
  TRunArray runs;
  int64_t vcn = firstVcn;
  // Deltas are relative to the previous stored run, and each call starts from zero, so the first
  // delta of every piece is an absolute cluster number.
  int64_t lcn = 0;
  // A run's last byte offset in its file must stay representable.
  const int64_t maxVcn = ClusterSize > 0 ? std::numeric_limits<int64_t>::max() / ClusterSize : 0;
  while (position < end) {
    const uint8_t header = entry.ReadU8(position);
    if (header == 0) break;
    // The low nibble is the byte count of the length and the high nibble that of the delta; both
    // fields follow the header in that order, least significant byte first.
    const int64_t lengthBytes = header & 0x0F;
    const int64_t offsetBytes = header >> 4;
    if (lengthBytes == 0 || lengthBytes > 8 || offsetBytes > 8 ||
        1 + lengthBytes + offsetBytes > end - position)
      throw EParseError(Format("%s: malformed data run header 0x%.2x", {name, header}));

    uint64_t rawLength = 0;
    for (int64_t i = 0; i < lengthBytes; ++i)
      rawLength |= uint64_t{entry.ReadU8(position + 1 + i)} << (8 * i);
    const int64_t length = static_cast<int64_t>(rawLength);
    // An eight-byte length with its top bit set turns negative in the cast and is refused here
    // too.
    if (length < 1 || length > ClusterCount)
      throw EParseError(Format("%s: data run of %d clusters is invalid", {name, length}));
    int64_t vcnEnd = 0;
    if (__builtin_add_overflow(vcn, length, &vcnEnd) || vcnEnd > maxVcn)
      throw EParseError(
          Format("%s: data run at VCN %d lies beyond the largest file offset", {name, vcn}));

    // No delta bytes means a hole, stored with LCN -1. The running lcn stays as it was, so the
    // next delta still counts from the last run that has clusters.
    if (offsetBytes == 0) {
      runs.push_back(TRun{vcn, -1, length});
    } else {
      uint64_t rawDelta = 0;
      for (int64_t i = 0; i < offsetBytes; ++i)
        rawDelta |= uint64_t{entry.ReadU8(position + 1 + lengthBytes + i)} << (8 * i);
      // Deltas are signed, so the top bit of the last byte is extended: a one-byte F0 becomes -16.
      // Eight-byte deltas are already full width, and shifting by 64 would be undefined.
      if (offsetBytes < 8 && (rawDelta >> (8 * offsetBytes - 1)) & 1)
        rawDelta |= ~uint64_t{0} << (8 * offsetBytes);
      const int64_t delta = static_cast<int64_t>(rawDelta);
      if (delta < -ClusterCount || delta > ClusterCount)
        throw EParseError(Format("%s: data run delta %d is outside the volume", {name, delta}));
      lcn += delta;  // both within +-2 * ClusterCount: no overflow
      // Subtracting the length from ClusterCount checks the run's end as well as its start; length
      // is already known not to exceed ClusterCount.
      if (lcn < 0 || lcn > ClusterCount - length)
        throw EParseError(Format("%s: data run at cluster %d (%d clusters) lies outside the volume",
                                 {name, lcn, length}));
      runs.push_back(TRun{vcn, lcn, length});
    }
    vcn = vcnEnd;
    position += 1 + lengthBytes + offsetBytes;
  }
  return runs;
}

TBytes TNtfs::ReadAttributeData(const TNtfsAttribute& attribute, int64_t offset, int64_t count,
                                bool mustBeInitialised) const {
  // Checked here as well as in ReadAttributeInto because the allocation below comes first.
  if (count > NtfsMaxAttributeRead)
    throw EParseError(Format("Attribute read of %d bytes is too large", {count}));
  // A negative count makes the call throw, while zero returns before the null buffer could be
  // used.
  if (count <= 0) {
    ReadAttributeInto(attribute, offset, count, mustBeInitialised, nullptr);  // range checks
    return {};
  }
  TBytes result(static_cast<size_t>(count));
  ReadAttributeInto(attribute, offset, count, mustBeInitialised, result.data());
  return result;
}

void TNtfs::ReadAttributeInto(const TNtfsAttribute& attribute, int64_t offset, int64_t count,
                              bool mustBeInitialised, uint8_t* buffer) const {
  if (count > NtfsMaxAttributeRead)
    throw EParseError(Format("Attribute read of %d bytes is too large", {count}));
  if (count == 0) return;
  if (attribute.NonResident) {
    // The offset is compared first so that DataSize - offset cannot go negative; adding offset and
    // count instead could overflow.
    if (offset < 0 || count < 0 || offset > attribute.DataSize ||
        count > attribute.DataSize - offset)
      throw EParseError(Format("Read %d+%d exceeds the %d-byte attribute",
                               {offset, count, attribute.DataSize}));
    // With 4096 initialised bytes, reading 200 at offset 4000 leaves 96 and is declined. An offset
    // past the initialised part gives a negative remainder and is declined too.
    if (mustBeInitialised && attribute.InitializedSize - offset < count)
      throw EDeclined(TReasonKind::rkDamaged,
                      Format("NTFS metadata is not fully initialised (%d of %d bytes)%s",
                             {attribute.InitializedSize, attribute.DataSize, NtfsAdvice}));
    ReadRuns(Geometry, attribute.Runs, attribute.InitializedSize, offset, buffer, count,
             "NTFS data");
    return;
  }
  const int64_t length = static_cast<int64_t>(attribute.Value.size());
  if (offset < 0 || count < 0 || offset > length || count > length - offset)
    throw EParseError(Format("Read %d+%d exceeds the %d-byte resident attribute",
                             {offset, count, length}));
  std::memcpy(buffer, attribute.Value.data() + offset, static_cast<size_t>(count));
}

namespace {

// The first attribute of the wanted type and name.
const TNtfsAttribute* FindIn(const TNtfsAttributes& attributes, uint32_t type,
                             std::string_view name) {
  for (const TNtfsAttribute& a : attributes)
    if (a.TypeCode == type && a.Name == name) return &a;
  return nullptr;
}

}  // namespace

// Returns a copy of the attribute with the runs of all its pieces joined. Without an attribute
// list the base entry alone is searched; with one, the list decides which entries to open. An
// absent attribute is not an error: callers must test Found.
TNtfsAttribute TNtfs::FindAttribute(int64_t entryNumber, uint32_t typeCode,
                                    std::string_view name) const {
  const int64_t e = entryNumber;
  TNtfsAttribute result;
  TNtfsAttributes own;
  {
    const TParseBuffer entry = ReadMftEntry(e);
    own = ParseAttributes(entry);
  }

  const TNtfsAttribute* list = nullptr;
  for (const TNtfsAttribute& a : own)
    if (a.TypeCode == NtfsAttrAttributeList) list = &a;  // the last one counts

  if (list == nullptr) {
    if (const TNtfsAttribute* a = FindIn(own, typeCode, name)) result = *a;
    return result;
  }

  if (list->DataSize > NtfsMaxAttributeList)
    throw EParseError(Format("MFT entry %d has a %d-byte attribute list", {e, list->DataSize}));
  // The list may itself be non-resident, so it is read through its runs, and uninitialised bytes
  // in it are refused rather than parsed as entries.
  const TParseBuffer items(Format("MFT entry %d attribute list", {e}),
                           ReadAttributeData(*list, 0, list->DataSize, true), 0);

  // Consecutive list entries usually name the same extension entry: keep the last one
  // read instead of reading it again for every piece.
  std::optional<int64_t> cachedHolder;
  TNtfsAttributes cached;

  namespace L = NtfsListLayout;
  // The pieces must follow one another in VCN order (what CheckRunsCover asks of the whole
  // at the end), checked as they are gathered: a list that names one piece again and
  // again would otherwise append its runs once per entry. The clusters the runs hold can
  // never exceed the volume's.
  const std::string entryName = EntryName(e);
  // Starting at zero forces the first non-resident piece to begin at VCN 0. If it covers VCN 0 to
  // 99, the next must start at 100; naming the first again offers VCN 0 and throws.
  int64_t gatheredEnd = 0;
  int64_t gatheredClusters = 0;
  const auto gather = [&](const TRunArray& runs) {
    for (const TRun& run : runs) {
      if (run.Vcn != gatheredEnd)
        throw EParseError(
            Format("%s: data runs are not contiguous at VCN %d", {entryName, gatheredEnd}));
      gatheredEnd += run.Length;  // DecodeRuns keeps every run's end representable
      // Holes take no clusters, so a sparse attribute may span more than the volume. The number of
      // runs is capped separately below.
      if (run.Lcn >= 0) gatheredClusters += run.Length;
    }
    if (gatheredClusters > ClusterCount ||
        static_cast<int64_t>(result.Runs.size() + runs.size()) > ClusterCount)
      throw EParseError(Format("%s: attribute runs hold more than the volume's %d clusters",
                               {entryName, ClusterCount}));
  };

  const int64_t size = items.Size();
  int64_t pos = 0;
  while (size - pos >= L::MinSize) {
    CheckStop();
    const uint32_t type = items.ReadU32(pos + L::Type);
    if (type == 0) break;
    const int64_t length = items.ReadU16(pos + L::Length);
    // The minimum length makes each pass move forward, and the upper bound keeps the entry inside
    // the list.
    if (length < L::MinSize || length > size - pos)
      throw EParseError(Format("MFT entry %d: attribute list entry has length %d", {e, length}));
    const int64_t nameLength = items.ReadU8(pos + L::NameLength);
    const int64_t nameOffset = items.ReadU8(pos + L::NameOffset);
    std::string itemName;
    if (nameLength != 0) {
      if (2 * nameLength + nameOffset > length)
        throw EParseError(Format("MFT entry %d: attribute list name overflows its entry", {e}));
      itemName = items.ReadUtf16Text(pos + nameOffset, 2 * nameLength);
    }
    const int64_t startVcn = items.ReadI64(pos + L::StartVcn);
    const int64_t holder = static_cast<int64_t>(items.ReadU64(pos + L::Holder) & kReferenceMask);
    // Advances before the filter so that the continue statements below cannot repeat the same
    // entry.
    pos += length;
    if (type != typeCode || itemName != name) continue;

    const TNtfsAttributes* candidates = &own;
    if (holder != e) {
      if (!cachedHolder || *cachedHolder != holder) {
        const TParseBuffer extension = ReadMftEntry(holder);
        const int64_t base = static_cast<int64_t>(extension.ReadU64(NtfsRecordLayout::BaseReference) & kReferenceMask);
        // An extension entry names its base entry. Without this test a stale or corrupt list could
        // join another file's clusters to this attribute.
        if (base != e)
          throw EParseError(Format("MFT entry %d is not an extension of entry %d", {holder, e}));
        cached = ParseAttributes(extension);
        cachedHolder = holder;
      }
      candidates = &cached;
    }

    const TNtfsAttribute* piece = nullptr;
    for (const TNtfsAttribute& a : *candidates) {
      // One entry can hold several pieces of the same attribute, told apart by their starting VCN.
      // A resident attribute has no VCN and matches on type and name alone.
      if (a.TypeCode == typeCode && a.Name == name && (!a.NonResident || a.LowestVcn == startVcn)) {
        piece = &a;
        break;
      }
    }
    // A listed piece that its entry does not hold is skipped. If a later piece follows the gap,
    // gather throws, since its VCN does not continue from gatheredEnd.
    if (piece == nullptr) continue;

    if (!result.Found) {
      // gather runs before the copy because it adds the new runs to those already in result; the
      // other order would count them twice.
      if (piece->NonResident) gather(piece->Runs);
      // The sizes come from this first piece, which is where NTFS keeps them for a split
      // attribute; later pieces add runs alone. Copying also matters because piece may point into
      // cached, which the next extension entry replaces.
      result = *piece;
    } else {
      if (!result.NonResident || !piece->NonResident)
        throw EParseError(Format("MFT entry %d: resident attribute split across the list", {e}));
      gather(piece->Runs);
      result.Runs.insert(result.Runs.end(), piece->Runs.begin(), piece->Runs.end());
    }
  }

  if (result.Found && result.NonResident)
    CheckRunsCover(result.Runs, result.DataSize, ClusterSize, EntryName(e));
  return result;
}

// The MFT describes itself, so loading takes two steps: entry 0 is read straight from the cluster
// named in the boot sector, and its own $DATA runs then serve to reach any extension entries that
// hold the rest.
void TNtfs::LoadMft() {
  const int64_t offset = int64_t{ClusterSize} * MftCluster;  // < 2^21 * 2^32
  if (offset < 0 || offset > Length || MftEntrySize > Length - offset)
    throw EParseError("NTFS $MFT lies outside the volume");

  TBytes bytes(static_cast<size_t>(MftEntrySize));
  Container->ReadAt(Start + offset, bytes.data(), MftEntrySize);
  TNtfsAttributes attributes;
  {
    const TParseBuffer entry = ApplyFixups(std::move(bytes), "FILE", "MFT entry 0", 0);
    attributes = ParseAttributes(entry);
  }

  const TNtfsAttribute* data = nullptr;
  for (const TNtfsAttribute& a : attributes)
    if (a.TypeCode == NtfsAttrData && a.Name.empty()) data = &a;  // the last one counts
  if (data == nullptr || !data->NonResident || data->Runs.empty())
    throw EParseError("NTFS $MFT has no usable $DATA attribute");
  // Provisional values: FindAttribute below calls ReadMftEntry, which needs them. The runs may
  // cover just the first part of the MFT while the size is already that of the whole.
  MftRuns = data->Runs;
  MftSize = data->DataSize;

  const TNtfsAttribute full = FindAttribute(NtfsMftEntry, NtfsAttrData, "");
  if (!full.Found)
    throw EParseError("NTFS $MFT $DATA vanished when followed through its attribute list");
  if (!full.NonResident || full.Runs.empty())
    throw EParseError("NTFS $MFT has no usable $DATA attribute");
  // Replaces the provisional runs with the joined ones, so entries in later fragments become
  // reachable.
  MftRuns = full.Runs;
  MftSize = full.DataSize;

  if (full.InitializedSize < MftSize)
    throw EDeclined(TReasonKind::rkDamaged,
                    Format("NTFS $MFT is not fully initialised%s", {NtfsAdvice}));
  // NTFS reserves the first 16 entries for its system files; with 1024-byte entries this asks for
  // at least 16384 bytes.
  if (MftSize < 16 * int64_t{MftEntrySize})
    throw EParseError(Format("NTFS $MFT is only %d bytes", {MftSize}));
}

}  // namespace pelmor
