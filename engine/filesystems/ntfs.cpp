// The NTFS volume reader: version, label, dirty flag and log state, the allocation map
// from $Bitmap, and the page and hibernation files of the root directory.
#include "engine/filesystems/ntfs.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "engine/containers/container.h"
#include "engine/core/bits.h"
#include "engine/core/arith.h"
#include "engine/core/errors.h"
#include "engine/core/progress.h"

namespace pelmor {

namespace {

// Keeps the low 48 bits of a file reference, the MFT entry number, and drops the 16-bit sequence
// number above it: 0x0005000000000024 becomes 0x24, entry 36.
constexpr uint64_t kReferenceMask = 0xFFFFFFFFFFFFull;

// Name is matched without regard to ASCII case and is also what the map reports, so the table's
// spelling replaces the directory's.
struct TDiscardableName {
  std::string_view Name;
  TDiscardKind Kind;
};

// Tried in this order for every root entry.
constexpr std::array<TDiscardableName, 3> kDiscardableNames = {{
    {"pagefile.sys", TDiscardKind::dkPageFile},
    {"hiberfil.sys", TDiscardKind::dkHibernation},
    {"swapfile.sys", TDiscardKind::dkPageFile},
}};

// Restart pages of $LogFile: header fields and the restart area that follows.
constexpr int64_t kRestartPageSizeField = 16;
constexpr int64_t kRestartAreaOffsetField = 24;
// Lowest restart area offset accepted. As the offset must also be a multiple of 8, the first one
// that passes is 32.
constexpr int64_t kRestartPageHeaderSize = 30;
constexpr int64_t kRestartAreaSize = 48;
constexpr int64_t kMaxLogPageSize = 65536;
// The restart pages are looked for at the log's start and at the page sizes after it.
constexpr int64_t kLogHeadSize = 2 * kMaxLogPageSize;
constexpr int64_t kLogScanChunk = 65536;

// Checks one candidate position and returns nothing for whatever fails, so that the caller can go
// on to the next position. The page size is taken from the raw bytes because ApplyFixups needs the
// whole page; the field lies before the first protected bytes at 510.
std::optional<TNtfsRestartArea> RestartAreaAt(const TParseBuffer& head, int64_t offset) {
  if (offset > head.Size() || head.Size() - offset < 512) return std::nullopt;
  if (!head.HasText(offset, "RSTR")) return std::nullopt;
  const int64_t pageSize = head.ReadU32(offset + kRestartPageSizeField);
  // A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 6144 & 6143
  // leaves 4096. The last test keeps the ReadBytes below inside the head.
  if (pageSize < 512 || pageSize > kMaxLogPageSize || (pageSize & (pageSize - 1)) != 0 ||
      pageSize > head.Size() - offset)
    return std::nullopt;
  std::optional<TParseBuffer> page;
  // A failure here must rule out this page alone, since the other restart page may still be valid
  // and decide the log's state.
  try {
    page = TNtfs::ApplyFixups(head.ReadBytes(offset, pageSize), "RSTR",
                              Format("NTFS $LogFile restart page at %d", {offset}), offset);
  } catch (const EPmrError&) {
    return std::nullopt;  // a torn or malformed page is not a valid restart page
  }
  const int64_t areaOffset = page->ReadU16(kRestartAreaOffsetField);
  // The upper bound leaves room for the 48 bytes of the area, so the reads up to offset 14 below
  // stay in the page. In a 4096-byte page the last offset accepted is 4048.
  if (areaOffset < kRestartPageHeaderSize || areaOffset % 8 != 0 ||
      areaOffset > pageSize - kRestartAreaSize)
    return std::nullopt;
  TNtfsRestartArea area;
  area.Offset = offset;
  area.CurrentLsn = page->ReadU64(areaOffset);
  area.ClientInUseList = page->ReadU16(areaOffset + 12);
  area.Flags = page->ReadU16(areaOffset + 14);
  return area;
}

}  // namespace

// Probes 0, 512, 1024 and so on up to 65536, nine positions at most, and stops at the second valid
// page. Zero needs its own step because doubling it would never advance. A head shorter than a
// probed position just yields no page there.
std::vector<TNtfsRestartArea> FindNtfsRestartAreas(const TBytes& head) {
  const TParseBuffer buffer("NTFS $LogFile", head, 0);
  std::vector<TNtfsRestartArea> areas;
  // The first page sits at 0, the second one page size further; its size is not known
  // when the first page is damaged, so every power of two up to the largest page is tried.
  for (int64_t offset = 0; offset <= kMaxLogPageSize && areas.size() < 2;
       offset = offset == 0 ? 512 : offset * 2) {
    if (auto area = RestartAreaAt(buffer, offset)) areas.push_back(*area);
  }
  return areas;
}

void TNtfs::CheckLogFile() const {
  const TNtfsAttribute log = FindAttribute(NtfsLogFileEntry, NtfsAttrData, "");
  if (!log.Found) throw EParseError("NTFS $LogFile has no $DATA");
  const std::string refusal =
      Format("NTFS log shows the volume was not shut down cleanly (power loss or Fast "
             "Startup)%s",
             {NtfsAdvice});

  // Two of the largest pages, 128 KiB, are enough for a 64 KiB page at offset 65536; a shorter log
  // is read whole.
  const int64_t headSize = std::min(log.DataSize, kLogHeadSize);
  const std::vector<TNtfsRestartArea> areas =
      FindNtfsRestartAreas(ReadAttributeData(log, 0, headSize, true));
  if (!areas.empty()) {
    // Both copies may be valid but of different age, so the higher LSN decides; on a tie the
    // earlier page stays. An older page flagged clean therefore cannot outvote a newer one that is
    // not.
    const TNtfsRestartArea* newest = &areas[0];
    for (const TNtfsRestartArea& a : areas)
      if (a.CurrentLsn > newest->CurrentLsn) newest = &a;
    if ((newest->Flags & NtfsRestartVolumeIsClean) != 0 ||
        newest->ClientInUseList == NtfsLogNoClient)
      return;
    throw EDeclined(TReasonKind::rkUnclean, refusal);
  }

  // No restart page: clean only when the whole log is empty, every byte 0xFF, as
  // formatting tools and ntfs-3g leave it. Stops at the first other byte.
  TBytes chunk(static_cast<size_t>(std::min(kLogScanChunk, log.DataSize)));
  const TBytes empty(chunk.size(), 0xFF);  // memcmp: a byte loop over MiBs of log is slow
  for (int64_t offset = 0; offset < log.DataSize; offset += kLogScanChunk) {
    CheckStop();
    // The last chunk may be shorter, and the comparison covers just these bytes: a log of 100000
    // bytes is read as 65536 and then 34464.
    const int64_t count = std::min(kLogScanChunk, log.DataSize - offset);
    ReadAttributeInto(log, offset, count, true, chunk.data());
    if (std::memcmp(chunk.data(), empty.data(), static_cast<size_t>(count)) != 0)
      throw EDeclined(TReasonKind::rkUnclean, refusal);
  }
}

// The order matters: the boot sector gives the geometry LoadMft needs, and FindAttribute needs the
// MFT. The dirty flag and the log are checked before $Bitmap, so an unclean volume is declined
// before its allocation is read.
std::unique_ptr<TVolumeMap> TNtfs::Read() {
  ReadBootSector();
  LoadMft();

  auto map = std::make_unique<TVolumeMap>();
  map->Kind = TFsKind::fkNtfs;
  map->Start = Start;
  map->Length = Length;
  map->ClusterSize = ClusterSize;
  map->ClusterCount = ClusterCount;

  // Volume information: version and dirty flag.
  const TNtfsAttribute info = FindAttribute(NtfsVolumeEntry, NtfsAttrVolumeInformation, "");
  // The size test covers the version bytes at 8 and 9 and the 16-bit flags at 10 read below.
  if (!info.Found || info.NonResident || info.Value.size() < NtfsVolumeInfoLayout::Size)
    throw EParseError("NTFS $Volume has no $VOLUME_INFORMATION");
  {
    const TParseBuffer value("$VOLUME_INFORMATION", info.Value, 0);
    namespace V = NtfsVolumeInfoLayout;
    map->Version = Format("%d.%d", {value.ReadU8(V::MajorVersion), value.ReadU8(V::MinorVersion)});
    if ((value.ReadU16(V::Flags) & NtfsVolumeDirty) != 0)
      throw EDeclined(TReasonKind::rkUnclean,
                      Format("NTFS volume is marked dirty%s", {NtfsAdvice}));
  }
  // A clear dirty flag is not enough: after a power cut or under Fast Startup Windows
  // leaves it clear while $Bitmap may lag the log.
  CheckLogFile();

  const TNtfsAttribute label = FindAttribute(NtfsVolumeEntry, NtfsAttrVolumeName, "");
  // A label is optional: without one the volume is still read and the map's label is left as it
  // was.
  if (label.Found && !label.NonResident) {
    const TParseBuffer value("$VOLUME_NAME", label.Value, 0);
    map->Label = value.ReadUtf16Text(0, value.Size());
  }

  // Allocation: one bit per cluster, least significant bit first.
  const TNtfsAttribute bitmap = FindAttribute(NtfsBitmapEntry, NtfsAttrData, "");
  if (!bitmap.Found) throw EParseError("NTFS $Bitmap has no $DATA");
  // Rounded up to whole bytes: 1001 clusters need 126. A longer $Bitmap is accepted and its
  // surplus is not read.
  const int64_t needed = (ClusterCount + 7) / 8;
  if (bitmap.DataSize < needed)
    throw EParseError(Format("NTFS $Bitmap holds %d bytes, fewer than the %d the volume needs",
                             {bitmap.DataSize, needed}));
  // Read straight into the map's words: a large volume's $Bitmap is held once.
  map->Allocation = std::make_unique<TBitVector>(TBitVector::CreateFilled(
      ClusterCount, [&](uint8_t* bytes, int64_t count) { ReadAttributeInto(bitmap, 0, count, true, bytes); }));

  const TNtfsDirEntries root = ReadRootDirectory();

  // MFT entries already taken. Two names in the root can lead to the same entry, and adding it
  // twice would list its clusters twice.
  std::vector<int64_t> handled;
  for (const TNtfsDirEntry& entry : root) {
    for (const TDiscardableName& row : kDiscardableNames) {
      if (!SameTextAscii(entry.Name, row.Name)) continue;
      if (std::find(handled.begin(), handled.end(), entry.FileReference) != handled.end())
        continue;
      // Recorded before the lookup, so an entry without unnamed $DATA is not looked up again under
      // another name.
      handled.push_back(entry.FileReference);
      const TNtfsAttribute data = FindAttribute(entry.FileReference, NtfsAttrData, "");
      if (!data.Found) continue;
      TDiscardable item;
      item.Kind = row.Kind;
      item.Name = std::string(row.Name);
      item.Size = data.DataSize;
      item.Active = false;
      item.FileId = entry.FileReference;
      // Resident data lies inside the MFT entry and has no clusters of its own, so such a file is
      // listed without extents.
      if (data.NonResident) item.Extents = RunsToExtents(data.Runs);
      if (item.Kind == TDiscardKind::dkHibernation && item.Size >= 4) {
        // Passing false lets bytes past the initialized size read as zeros. A hibernation file
        // that was allocated but not yet written thus does not cause the volume to be refused.
        const TBytes head = ReadAttributeData(data, 0, 4, false);
        item.Active = IsLiveHibernationHeader(head.data(), 4);
      }
      AddDiscardable(map->Discardables, item);
    }
  }
  // The walk reads each in-use MFT entry, so it is skipped when there is no cluster to discard.
  // FindClusterOwners may raise on an unreadable entry; owners is then still empty, and the
  // problem text is handed on with it.
  if (map->DiscardableClusters() > 0) {
    std::vector<std::string> owners;
    const std::string problem = WalkOtherFiles([&] { owners = FindClusterOwners(map->Discardables); });
    KeepClaimedDiscardables(*map, owners, problem);
  }
  return map;
}

// Collects entries without descending the index tree: first the root node, then the blocks marked
// in use, in block order. Damaged child links therefore cannot cause a loop, but the result is not
// sorted by name.
TNtfsDirEntries TNtfs::ReadRootDirectory() const {
  TNtfsDirEntries entries;
  const TNtfsAttribute root = FindAttribute(NtfsRootEntry, NtfsAttrIndexRoot, "$I30");
  if (!root.Found || root.NonResident)
    throw EParseError("NTFS root directory has no resident $INDEX_ROOT");
  const TParseBuffer rootValue("root $INDEX_ROOT", root.Value, 0);
  namespace X = NtfsIndexLayout;
  // ParseIndexEntries reads keys by the $FILE_NAME layout, which would be meaningless for an index
  // over another attribute.
  if (rootValue.ReadU32(X::RootAttributeType) != NtfsAttrFileName)
    throw EParseError("NTFS root index is not a file name index");
  const int64_t blockSize = rootValue.ReadU32(X::RootBlockSize);
  ParseIndexEntries(rootValue, X::RootNodeHeader, entries);

  const TNtfsAttribute allocation = FindAttribute(NtfsRootEntry, NtfsAttrIndexAllocation, "$I30");
  // A small directory fits in $INDEX_ROOT and has no blocks, so the block size is checked only
  // past this point, before it serves as a divisor.
  if (!allocation.Found) return entries;
  if (!allocation.NonResident) throw EParseError("NTFS root $INDEX_ALLOCATION is resident");
  if (blockSize < 512 || blockSize > 65536 || !IsPowerOfTwo(static_cast<uint64_t>(blockSize)))
    throw EParseError(Format("NTFS index block size %d is invalid", {blockSize}));
  const int64_t blocks = allocation.DataSize / blockSize;
  if (blocks > NtfsMaxRootIndexBlocks)
    throw EParseError("NTFS root directory index exceeds the block limit");

  const TNtfsAttribute bitmap = FindAttribute(NtfsRootEntry, NtfsAttrBitmap, "$I30");
  if (!bitmap.Found) throw EParseError("NTFS root directory has no index $BITMAP");
  // One bit per block, rounded up: 9 blocks need 2 bytes.
  const int64_t bitmapBytes = CeilDiv(blocks, 8);
  if (bitmap.DataSize < bitmapBytes)
    throw EParseError("NTFS root index bitmap is shorter than the index");
  const TBitVector inUse =
      TBitVector::CreateFromBytes(ReadAttributeData(bitmap, 0, bitmapBytes, true), blocks);

  // Blocks not in use are skipped, as they may hold stale names or no valid "INDX" record. With
  // 4096-byte blocks, block 3 is read at offset 12288.
  for (int64_t i = inUse.FindNext(0, true); i >= 0; i = inUse.FindNext(i + 1, true)) {
    CheckStop();
    const int64_t offset = i * blockSize;
    // Unlike a torn restart page, a torn block here is not caught: the EDeclined goes up to the
    // caller of Read.
    const TParseBuffer block =
        ApplyFixups(ReadAttributeData(allocation, offset, blockSize, true), "INDX",
                    Format("root index block %d", {i}), offset);
    ParseIndexEntries(block, X::BlockNodeHeader, entries);
  }
  return entries;
}

// The offsets in the node header count from h, not from the start of the buffer, so the same code
// serves the root value (h = 16) and INDX blocks (h = 24).
void TNtfs::ParseIndexEntries(const TParseBuffer& node, int64_t h,
                              TNtfsDirEntries& entries) const {
  const std::string& name = node.Name();
  namespace X = NtfsIndexLayout;
  const int64_t first = node.ReadU32(h + X::FirstEntry);
  const int64_t total = node.ReadU32(h + X::EntriesEnd);
  const int64_t end = h + total;
  if (first < X::NodeHeaderSize || first > total || end > node.Size())
    throw EParseError(Format("%s: index node header is invalid", {name}));

  // Every entry is at least 16 bytes long, so the walk ends within the node.
  for (int64_t p = h + first; p + X::EntryHeaderSize <= end;) {
    const int64_t length = node.ReadU16(p + X::EntryLength);
    const int64_t keyLength = node.ReadU16(p + X::KeyLength);
    const uint16_t flags = node.ReadU16(p + X::EntryFlags);
    // A length of at least 16 guarantees that p advances, and the second test keeps the entry
    // within the node.
    if (length < X::EntryHeaderSize || length > end - p)
      throw EParseError(Format("%s: index entry has length %d", {name, length}));
    // Must come before the key checks, which an entry without a key would fail.
    if ((flags & NtfsIndexEntryLast) != 0) break;  // the node's last entry holds no key
    if (keyLength < X::KeyName || length < keyLength + X::EntryHeaderSize)
      throw EParseError(Format("%s: index key has length %d", {name, keyLength}));
    const int64_t nameLength = node.ReadU8(p + X::Key + X::KeyNameLength);
    // The length counts UTF-16 units, two bytes each: "pagefile.sys" has 12, so its key needs at
    // least 24 + 66 = 90 bytes and its entry 106.
    if (2 * nameLength + X::KeyName > keyLength)
      throw EParseError(Format("%s: file name overflows its index key", {name}));
    TNtfsDirEntry entry;
    entry.Name = node.ReadUtf16Text(p + X::Key + X::KeyName, 2 * nameLength);
    entry.FileReference =
        static_cast<int64_t>(node.ReadU64(p + X::FileReference) & kReferenceMask);
    // The vector is shared by the root node and the blocks, so the limit holds for the directory
    // as a whole and not per node.
    if (static_cast<int64_t>(entries.size()) >= NtfsMaxRootEntries)
      throw EParseError("NTFS root directory exceeds the entry limit");
    entries.push_back(std::move(entry));
    p += length;
  }
}

// The static is built on the first call and lives until the program ends, so the pointer
// RegisterNtfsReader hands out stays valid.
const TNtfsReader& TNtfsReader::ClassObject() {
  static const TNtfsReader reader;
  return reader;
}

// The size test comes first because the signature bytes are read at 510 and 511.
bool TNtfsReader::Probe(const TParseBuffer& bootArea) const {
  return bootArea.Size() >= 512 && bootArea.HasText(3, "NTFS    ") &&
         bootArea.ReadU8(NtfsBootLayout::Signature) == 0x55 &&
         bootArea.ReadU8(NtfsBootLayout::Signature + 1) == 0xAA;
}

void RegisterNtfsReader() { RegisterVolumeReader(&TNtfsReader::ClassObject()); }

// The working state is a local made for this call; the shared reader object itself holds none.
std::unique_ptr<TVolumeMap> TNtfsReader::Read(const TContainer& container, int64_t start,
                                              int64_t length) const {
  TNtfs ntfs(container, start, length);
  return ntfs.Read();
}

}  // namespace pelmor
