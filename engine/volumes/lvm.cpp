/*
 * Finds LVM2 physical volumes among a disk's top-level partitions and turns their metadata text
 * into logical volumes with byte ranges on the disk. ReadLvmVolumes runs ReadPvMetadata on each
 * such partition, groups the results by group id and passes the text with the highest seqno to
 * BuildVolumes. That function checks the physical volumes against their partitions first, because
 * the per-segment arithmetic in BuildVolume and ReadStripes relies on the limits found there.
 * Damage is thrown as an exception, while a volume that is merely unreadable stays in the list
 * with a Reason. SegmentsToPieces and AddLvmPartitions then convert a finished volume into view
 * pieces or layout entries.
 */
#include "engine/volumes/lvm.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "engine/containers/container.h"
#include "engine/core/crc.h"
#include "engine/volumes/lvmmeta.h"

namespace pelmor {

namespace {

namespace lb = lvmlabel;

// A range [offset, offset + size) given by unsigned on-disk numbers lies in [0, length).
bool RangeFits(uint64_t offset, uint64_t size, int64_t length) {
  const uint64_t l = static_cast<uint64_t>(length);
  // Compares by subtraction because offset + size could wrap: offset 2^64 - 512 with size 1024
  // would add up to 512 and seem to fit. Testing offset <= l first keeps l - offset from wrapping
  // in turn.
  return length >= 0 && offset <= l && l - offset >= size;
}

// The label of a partition's first 2048 bytes, checked: the sector it names, its checksum
// and its type. Returns the label's byte position in the buffer.
int64_t CheckLabel(const TParseBuffer& scan, int32_t k) {
  const int64_t label = k * lb::kSectorSize;
  if (scan.ReadU64(label + lb::kSectorNumber) != static_cast<uint64_t>(k))
    throw EParseError("LVM label names the wrong sector");
  // LvmCrc below reads through the bare pointer from Data(), which carries no bound of its own, so
  // the whole sector is checked first.
  scan.CheckField(label, lb::kSectorSize);
  // The sum covers the 492 bytes from byte 20 to the sector's end. That includes the physical
  // volume header, which ReadPvMetadata requires to lie in the same sector and which has no
  // checksum of its own here.
  if (scan.ReadU32(label + lb::kCrc) !=
      LvmCrc(scan.Data() + label + lb::kCrcFrom, static_cast<size_t>(lb::kSectorSize - lb::kCrcFrom)))
    throw EParseError("LVM label fails its checksum");
  if (!scan.HasText(label + lb::kType, lb::kTypeText))
    throw EParseError("LVM label is not of type LVM2 001");
  return label;
}

// One pair as stored on disk, relative to the start of the physical volume. The numbers stay
// unsigned and unchecked until ReadMetadataText has put them through RangeFits.
struct TMetadataArea {
  uint64_t Offset = 0;
  uint64_t Size = 0;
};

// The text of the first metadata area in use.
std::string ReadMetadataText(const TContainer& container, const TLvmPv& pv,
                             const std::vector<TMetadataArea>& areas) {
  using namespace lvmmda;
  // Only the ignored flag moves the loop on to the next area. A damaged area throws, even when a
  // later one might be intact.
  for (size_t j = 0; j < areas.size(); ++j) {
    const TMetadataArea& area = areas[j];
    const int64_t index = static_cast<int64_t>(j);
    // Once this passes, Offset and Size are at most pv.Length, so the signed casts below keep
    // their values. The minimum size also keeps area.Size - kHeaderSize from wrapping further
    // down.
    if (area.Size < static_cast<uint64_t>(kMinAreaSize) || !RangeFits(area.Offset, area.Size, pv.Length))
      throw EParseError(
          Format("LVM metadata area %d lies outside the physical volume", {index}));
    const int64_t areaStart = pv.Start + static_cast<int64_t>(area.Offset);
    const int64_t areaSize = static_cast<int64_t>(area.Size);
    const TParseBuffer header = container.ReadStructure(
        Format("LVM metadata area %d header", {index}), areaStart, static_cast<int32_t>(kHeaderSize));
    if (header.ReadU32(kCrc) !=
        LvmCrc(header.Data() + kCrcFrom, static_cast<size_t>(kHeaderSize - kCrcFrom)))
      throw EParseError(Format("LVM metadata area %d header fails its checksum", {index}));
    if (!header.HasText(kMagic, kMagicText))
      throw EParseError(Format("LVM metadata area %d header has no magic", {index}));
    const uint32_t version = header.ReadU32(kVersion);
    if (version != 1)
      throw EParseError(TReasonKind::rkUnsupported,
                        Format("LVM metadata area version %d is unknown", {version}));
    if (header.ReadU64(kStart) != area.Offset || header.ReadU64(kSize) != area.Size)
      throw EParseError(Format(
          "LVM metadata area %d header disagrees with the physical volume header", {index}));
    if (header.ReadU32(kRawFlags) & kRawFlagIgnored) continue;

    const uint64_t textOffset = header.ReadU64(kRawOffset);
    const uint64_t textSize = header.ReadU64(kRawSize);
    // The text may start anywhere after the header and be as long as the whole circular buffer,
    // which is the area less its 512-byte header. The size cap bounds the allocation and lets both
    // read lengths fit in an int32_t.
    if (textOffset < static_cast<uint64_t>(kHeaderSize) || textOffset >= area.Size ||
        textSize < 1 || textSize > static_cast<uint64_t>(kMaxTextSize) ||
        area.Size - kHeaderSize < textSize)
      throw EParseError(Format("LVM metadata area %d names text of %d bytes at %d",
                               {index, textSize, textOffset}));
    // The text lies in a circular buffer after the header; it may wrap once.
    const int64_t size = static_cast<int64_t>(textSize);
    // With an area of 4096 bytes, text at 3584 and a size of 1000, the first read takes 512 bytes
    // up to the area's end. The other 488 come from just after the header, at area offset 512.
    const int64_t first = std::min(size, areaSize - static_cast<int64_t>(textOffset));
    std::string text(static_cast<size_t>(size), '\0');
    container.ReadAt(areaStart + static_cast<int64_t>(textOffset), text.data(),
                     static_cast<int32_t>(first));
    if (first < size)
      container.ReadAt(areaStart + kHeaderSize, text.data() + first,
                       static_cast<int32_t>(size - first));
    // The checksum is taken over the rejoined text, so both parts must be in place before it is
    // computed.
    if (LvmCrc(reinterpret_cast<const uint8_t*>(text.data()), text.size()) !=
        header.ReadU32(kRawCrc))
      throw EParseError(Format("LVM metadata text in area %d fails its checksum", {index}));
    return text;
  }
  // Reached when every listed area carries the ignored flag. ReadPvMetadata handles an empty list
  // itself and does not call this function then.
  throw EParseError(TReasonKind::rkUnsupported, "LVM physical volume has no metadata area in use");
}

// Segments of these types name no disk extents directly, so BuildVolume limits their size by the
// int64_t range instead of by the disk.
bool IsThinType(const std::string& type) { return type == "thin" || type == "thin-pool"; }

// What the metadata says about one physical volume of the group.
struct TPvSection {
  // Borrowed from the parsed tree, while Member points into the group vector of BuildVolumes. Both
  // must stay unchanged as long as the sections are in use.
  const TLvmNode* Node = nullptr;
  const TLvmPv* Member = nullptr;  // null: not on this disk
  // This and FirstExtent are filled in only when Member is set; otherwise they stay 0 and
  // ReadStripes skips the section before using them.
  int64_t PeCount = 0;
  int64_t FirstExtent = 0;         // disk offset of extent 0
};

// Sections by name, built once: the last section of a name counts.
using TPvIndex = std::unordered_map<std::string_view, const TPvSection*>;

void Probe(TLvmWork* work) {
  if (work) ++work->NameProbes;
}

// Each term fits by itself, but the sum over as many as LvmMaxSegments segments may not, so every
// addition is checked.
void AddSegmentBytes(TLvmVolume& volume, int64_t bytes, int64_t k) {
  if (__builtin_add_overflow(volume.Size, bytes, &volume.Size))
    throw EParseError(
        Format("LVM volume %s segment %d is larger than any volume", {volume.LvName, k}));
}

// Stripes of a "striped" segment: one TLvmSegment per stripe on this disk.
void ReadStripes(const TLvmNode& segment, int64_t k, int64_t start, int64_t count, int64_t eb,
                 int64_t maxExtents, const TPvIndex& sections, TLvmVolume& volume,
                 TLvmWork* work) {
  const int64_t sc = segment.GetNumber("stripe_count");
  // More than one stripe only marks the volume. The stripes are still validated and recorded, so
  // their disk ranges take part in CheckNoSharedExtents.
  if (sc != 1) SetVolumeReason(volume, TReasonKind::rkUnsupported, "LVM striped segment");
  const TLvmNode* stripes = segment.FindChild("stripes");
  // The order of the tests matters: sc is known to be non-zero before count % sc, and bounded
  // before 2 * sc. The list holds a name and a first extent for each stripe, hence two values per
  // stripe.
  if (!stripes || sc == 0 || sc > LvmMaxEntries ||
      static_cast<int64_t>(stripes->Values.size()) != 2 * sc || count % sc != 0)
    throw EParseError(
        Format("LVM volume %s segment %d has malformed stripes", {volume.LvName, k}));
  const int64_t per = count / sc;
  for (int64_t j = 0; j < sc; ++j) {
    const std::string& pvName = stripes->Values[static_cast<size_t>(2 * j)];
    int64_t pe = 0;
    // With pe at most maxExtents, which is total / eb, the product pe * eb below cannot exceed the
    // total size of the group's partitions.
    if (!ParseLvmNumber(stripes->Values[static_cast<size_t>(2 * j + 1)], pe) || pe > maxExtents)
      throw EParseError(
          Format("LVM volume %s segment %d has no usable extent number", {volume.LvName, k}));
    Probe(work);
    const auto found = sections.find(pvName);
    const TPvSection* section = found == sections.end() ? nullptr : found->second;
    if (!section)
      throw EParseError(Format("LVM volume %s names physical volume %s, which the group lacks",
                               {volume.LvName, pvName}));
    // Such a section has also set incomplete in BuildVolumes, so the volume already carries a
    // reason and the hole left here never reaches MergeSegments.
    if (!section->Member) continue;  // on another disk
    // BuildVolumes has shown that PeCount extents fit in the partition, so a run that ends within
    // PeCount stays inside it too.
    if (section->PeCount < per + pe)
      throw EParseError(Format("LVM volume %s segment %d runs past physical volume %s",
                               {volume.LvName, k, pvName}));
    TLvmSegment s;
    // Stripes are placed end to end, not interleaved: with start 10, count 100 and two stripes,
    // per is 50 and stripe 1 begins at extent 60. A volume with several stripes is already marked,
    // so these offsets are not used for merging.
    s.LvOffset = (j * per + start) * eb;
    s.DiskOffset = pe * eb + section->FirstExtent;
    s.Length = per * eb;
    s.PartitionIndex = section->Member->Index;
    volume.Segments.push_back(s);
  }
}

// Sorted segments of a linear volume must cover it without gap or overlap; those that
// continue each other on one partition become one.
void MergeSegments(TLvmVolume& volume) {
  TLvmSegments merged;
  int64_t position = 0;
  for (const TLvmSegment& s : volume.Segments) {
    // position is the end of the previous segment, starting at 0. A larger LvOffset means a gap
    // and a smaller one an overlap, which holds only because BuildVolume has sorted the segments.
    if (s.LvOffset != position)
      throw EParseError(
          Format("LVM volume %s has a gap or overlap at byte %d", {volume.LvName, position}));
    // Adjacent disk bytes are not enough: segments on two neighbouring partitions stay apart,
    // because AddLvmPartitions gives each piece a single parent partition. On one partition, 8 MiB
    // at disk offset 100 MiB followed by 4 MiB at 108 MiB become one segment of 12 MiB.
    if (!merged.empty() && merged.back().PartitionIndex == s.PartitionIndex &&
        merged.back().DiskOffset + merged.back().Length == s.DiskOffset)
      merged.back().Length += s.Length;
    else
      merged.push_back(s);
    position += s.Length;
  }
  if (position != volume.Size)
    throw EParseError(Format("LVM volume %s segments cover %d of %d bytes",
                             {volume.LvName, position, volume.Size}));
  volume.Segments = std::move(merged);
}

// Looks up segment1 to segmentN by name, so their order in the text does not matter. Malformed
// entries throw and so fail the whole group, while unsupported types only set a reason and the
// volume is still returned with its Size.
TLvmVolume BuildVolume(const TLvmNode& vg, const TLvmNode& lv, bool incomplete, int64_t eb,
                       int64_t maxExtents, const TPvIndex& sections, TLvmWork* work) {
  TLvmVolume volume;
  volume.VgName = vg.Name;
  volume.LvName = lv.Name;
  volume.Visible = lv.HasValue("status", "VISIBLE");
  // Set before the segments are read, since SetVolumeReason keeps the first reason: a missing disk
  // outranks an unsupported segment type. It applies to every volume of the group, even one whose
  // own extents all lie on this disk.
  if (incomplete)
    SetVolumeReason(volume, TReasonKind::rkIncomplete,
                    Format("LVM volume group %s spans another disk", {vg.Name}));
  const int64_t n = lv.GetNumber("segment_count");
  if (n > LvmMaxSegments)
    throw EParseError(Format("LVM volume %s has %d segments", {lv.Name, n}));
  // The volume's entries by name, once (the first of a name, as a lookup finds it).
  std::unordered_map<std::string_view, const TLvmNode*> entries;
  if (n > 0)
    for (const auto& child : lv.Children) entries.emplace(child->Name, child.get());
  for (int64_t k = 1; k <= n; ++k) {
    Probe(work);
    const auto found = entries.find("segment" + std::to_string(k));
    const TLvmNode* segment = found == entries.end() ? nullptr : found->second;
    if (!segment) throw EParseError(Format("LVM volume %s lacks segment %d", {lv.Name, k}));
    const int64_t start = segment->GetNumber("start_extent");
    const int64_t count = segment->GetNumber("extent_count");
    if (count == 0) throw EParseError(Format("LVM volume %s segment %d is empty", {lv.Name, k}));
    const std::string type = segment->GetValue("type", "");
    if (IsThinType(type)) {
      // Keeps (start + count) * eb within int64_t. A thin volume may exceed the disk: 1 TiB on a
      // 100 GiB partition passes here, but the limit for other types would refuse it.
      const int64_t bound = std::numeric_limits<int64_t>::max() / eb;
      if (start > bound || count > bound - start)
        throw EParseError(
            Format("LVM volume %s segment %d is larger than any volume", {lv.Name, k}));
    } else if (start > maxExtents || count > maxExtents) {
      throw EParseError(Format("LVM volume %s segment %d is larger than the disk", {lv.Name, k}));
    }
    // The limits above make count * eb fit in an int64_t; only the running sum still needs its own
    // overflow check.
    AddSegmentBytes(volume, count * eb, k);
    if (volume.SegType.empty()) volume.SegType = type;

    if (type == "striped") {
      ReadStripes(*segment, k, start, count, eb, maxExtents, sections, volume, work);
    } else if (IsThinType(type)) {
      // The pool, device and chunk fields exist once per volume, so a second segment would
      // overwrite those of the first.
      if (n != 1)
        throw EParseError(Format("LVM volume %s has %d %s segments", {lv.Name, n, type}));
      if (type == "thin") {
        volume.ThinPool = segment->GetValue("thin_pool", "");
        if (volume.ThinPool.empty())
          throw EParseError(Format("LVM thin volume %s names no pool", {lv.Name}));
        volume.DeviceId = segment->GetNumber("device_id");
        volume.Origin = segment->GetValue("origin", "");
        volume.ExternalOrigin = segment->GetValue("external_origin", "");
        volume.Merge = segment->GetValue("merge", "");
      } else {
        volume.Metadata = segment->GetValue("metadata", "");
        volume.Pool = segment->GetValue("pool", "");
        if (volume.Metadata.empty() || volume.Pool.empty())
          throw EParseError(
              Format("LVM thin pool %s names no metadata or data volume", {lv.Name}));
        volume.TransactionId = segment->GetNumber("transaction_id");
        const int64_t chunk = segment->GetNumber("chunk_size");
        // The size is given in 512-byte sectors, so 128 becomes 65536 bytes. The cap keeps the
        // multiplication far from overflow.
        if (chunk > 0xFFFFFFFFLL)
          throw EParseError(Format("LVM thin pool %s has an invalid chunk size", {lv.Name}));
        volume.ChunkSize = chunk * 512;
      }
    } else {
      SetVolumeReason(volume, TReasonKind::rkUnsupported, Format("LVM %s segment", {type}));
    }
  }
  std::stable_sort(volume.Segments.begin(), volume.Segments.end(),
                   [](const TLvmSegment& a, const TLvmSegment& b) { return a.LvOffset < b.LvOffset; });
  // A volume with a reason may have real holes, for example stripes on another disk, and must not
  // be failed for them. Thin types have no segments to merge.
  if (volume.Reason.empty() && volume.SegType == "striped") MergeSegments(volume);
  return volume;
}

}  // namespace

uint32_t LvmCrc(const uint8_t* bytes, size_t count) {
  return Crc32Update(LvmCrcSeed, bytes, count);
}

uint32_t LvmCrc(const TBytes& bytes, size_t position, size_t count) {
  // Testing position first keeps bytes.size() - position from wrapping, and no sum of position and
  // count is formed that could overflow.
  if (position > bytes.size() || bytes.size() - position < count)
    throw EPmrError(Format("LVM checksum of %d bytes at %d exceeds the %d-byte buffer",
                           {count, position, bytes.size()}));
  return LvmCrc(bytes.data() + position, count);
}

int32_t FindLvmLabel(const TBytes& bytes) {
  const TParseBuffer scan("LVM label scan", bytes, 0);
  for (int32_t k = 0; k < 4; ++k) {
    const int64_t at = k * lb::kSectorSize;
    // A sector counts only when wholly present: in a 1000-byte buffer just sector 0 is examined.
    // Short input therefore ends in -1 instead of a read past the end.
    if (scan.Size() < at + lb::kSectorSize) break;
    if (scan.HasText(at + lb::kId, lb::kIdText)) return k;
  }
  return -1;
}

bool HasLvmLabel(const TBytes& bytes) { return FindLvmLabel(bytes) >= 0; }

bool HasLvmLabelAt(const TContainer& container, int64_t offset, int64_t length) {
  if (length < lb::kScanSize) return false;
  TBytes bytes(static_cast<size_t>(lb::kScanSize));
  container.ReadAt(offset, bytes.data(), static_cast<int32_t>(lb::kScanSize));
  return HasLvmLabel(bytes);
}

bool HasValidLvmLabelAt(const TContainer& container, int64_t offset, int64_t length) {
  if (length < lb::kScanSize) return false;
  const TParseBuffer scan = container.ReadStructure("LVM label scan", offset,
                                                    static_cast<int32_t>(lb::kScanSize));
  const int32_t k = FindLvmLabel(*scan.Bytes());
  if (k < 0) return false;
  // Only a failed label check becomes false. The read itself is outside the try block, so its
  // exceptions reach the caller.
  try {
    CheckLabel(scan, k);
    return true;
  } catch (const EParseError&) {
    return false;
  }
}

std::string FormatPvId(const std::string& id) {
  if (id.size() != 32) throw EParseError("LVM physical volume id is not 32 characters");
  // The groups add up to 32, so the id is used up exactly and the result has 38 characters with
  // its six dashes. BuildVolumes compares this form directly with the "id" values in the metadata
  // text.
  static constexpr int kGroups[] = {6, 4, 4, 4, 4, 4, 6};
  std::string out;
  size_t at = 0;
  for (int g : kGroups) {
    if (!out.empty()) out += '-';
    out += id.substr(at, static_cast<size_t>(g));
    at += static_cast<size_t>(g);
  }
  return out;
}

bool ReadPvMetadata(const TContainer& container, const TPartition& partition, TLvmPv& pv) {
  using namespace lvmpvheader;
  // Clears whatever a reused pv held, so no older metadata survives an early return. Index, Start
  // and Length are filled in even when the result is false.
  pv = TLvmPv{};
  pv.Index = partition.Index;
  pv.Start = partition.Start;
  pv.Length = partition.Length;
  if (pv.Length < lb::kScanSize) return false;
  const TParseBuffer scan =
      container.ReadStructure(Format("LVM label in partition %d", {partition.Index}), pv.Start,
                              static_cast<int32_t>(lb::kScanSize));
  const int32_t k = FindLvmLabel(*scan.Bytes());
  if (k < 0) return false;

  // Up to here a partition without a label is simply not a physical volume. Once the label text is
  // found, each defect throws instead of returning false.
  const int64_t label = CheckLabel(scan, k);
  const uint32_t o = scan.ReadU32(label + lb::kHeaderOffset);
  // The label's own fields end at byte 32 (the type at 24 plus 8 bytes), and the fixed part of the
  // header takes 40 bytes. The offset must therefore lie in 32..472.
  if (o < 32 || static_cast<int64_t>(o) + kAreas > lb::kSectorSize)
    throw EParseError("LVM label points outside its sector");
  const int64_t header = label + o;
  const TBytes rawId = scan.ReadBytes(header + kPvId, kPvIdSize);
  pv.PvId = FormatPvId(std::string(rawId.begin(), rawId.end()));

  // Data areas (ignored), then metadata areas; each list ends with a pair of zeros.
  std::vector<TMetadataArea> areas;
  int list = 0;
  // list counts the zero pairs seen: 0 while in the data areas, 1 in the metadata areas, 2 when
  // done. The pairs (1048576, 0), (0, 0), (4096, 1044480), (0, 0) yield one metadata area; the
  // first is no terminator because its offset is not zero.
  for (int64_t at = header + kAreas; list < 2; at += kAreaSize) {
    // Tested before each read, this also ends the loop when the zero pairs are absent: with a
    // header at offset 32, at most 27 pairs fit in the sector.
    if (at - label + kAreaSize > lb::kSectorSize)
      throw EParseError("LVM physical volume header runs past its sector");
    const TMetadataArea pair{scan.ReadU64(at), scan.ReadU64(at + 8)};
    if (pair.Offset == 0 && pair.Size == 0) {
      ++list;
      continue;
    }
    if (list == 0) continue;
    if (static_cast<int32_t>(areas.size()) >= kMaxMetadataAreas)
      throw EParseError("LVM physical volume lists too many metadata areas");
    areas.push_back(pair);
  }
  // A volume made with --metadatacopies 0 joins its group through its id alone.
  if (areas.empty()) return true;

  pv.Metadata = ReadMetadataText(container, pv, areas);
  pv.HasMetadata = true;
  TLvmParser parser;
  const std::unique_ptr<TLvmNode> root = parser.Parse(pv.Metadata);
  if (root->Children.empty() || root->Children[0]->Children.empty())
    throw EParseError("LVM metadata names no volume group");
  const TLvmNode& vg = *root->Children[0];
  pv.VgName = vg.Name;
  pv.VgId = vg.GetValue("id", "");
  pv.Seqno = vg.GetNumber("seqno");
  return true;
}

void ReadLvmVolumes(const TContainer& container, const TDiskLayout& layout, TLvmVolumes& volumes) {
  TLvmPvs found;
  for (const TPartition& partition : layout.Partitions) {
    // Nested entries are passed over. Pieces of logical volumes are such entries, as
    // AddLvmPartitions sets their Parent to the physical volume's partition.
    if (partition.Parent != 0) continue;
    TLvmPv pv;
    if (ReadPvMetadata(container, partition, pv)) found.push_back(std::move(pv));
  }
  TLvmPvs loose;
  // A volume without metadata does not know its group, so the whole list is offered to every group
  // and BuildVolumes picks by id.
  for (const TLvmPv& pv : found)
    if (!pv.HasMetadata) loose.push_back(pv);

  // Groups by id, in the order of their first member; the highest seqno supplies the text.
  std::vector<std::string> groupIds;
  for (const TLvmPv& pv : found)
    if (pv.HasMetadata && std::find(groupIds.begin(), groupIds.end(), pv.VgId) == groupIds.end())
      groupIds.push_back(pv.VgId);
  for (const std::string& id : groupIds) {
    TLvmPvs members;
    const TLvmPv* chosen = nullptr;
    for (const TLvmPv& pv : found) {
      if (!pv.HasMetadata || pv.VgId != id) continue;
      members.push_back(pv);
      // The strict comparison keeps the first member on a tie: of seqnos 7, 9, 9 the second member
      // is chosen. The pointer stays valid because found no longer changes.
      if (!chosen || pv.Seqno > chosen->Seqno) chosen = &pv;
    }
    BuildVolumes(chosen->Metadata, members, loose, volumes);
  }
}

void BuildVolumes(const std::string& metadata, const TLvmPvs& members, const TLvmPvs& loose,
                  TLvmVolumes& volumes, TLvmWork* work) {
  TLvmParser parser;
  const std::unique_ptr<TLvmNode> root = parser.Parse(metadata);
  if (root->Children.empty() || root->Children[0]->Children.empty())
    throw EParseError("LVM metadata names no volume group");
  const TLvmNode& vg = *root->Children[0];
  const int64_t extentSize = vg.GetNumber("extent_size");
  // The size is in 512-byte sectors, so 8192 gives extents of 4 MiB. The lower limit also rules
  // out a division by zero in total / eb and in BuildVolume.
  if (extentSize < 1 || extentSize > 0xFFFFFFFFLL)
    throw EParseError("LVM metadata: extent size is invalid");
  const int64_t eb = extentSize * 512;
  const TLvmNode* pvList = vg.FindChild("physical_volumes");
  if (!pvList) throw EParseError("LVM metadata lists no physical volumes");

  // Volumes without metadata of their own join the group that lists their id.
  TLvmPvs group = members;
  for (const TLvmPv& pv : loose)
    for (const auto& section : pvList->Children)
      if (section->GetValue("id", "") == pv.PvId) {
        group.push_back(pv);
        // Ends the search at the first match, so a volume joins once even if the text lists its id
        // twice, and total does not count its length double.
        break;
      }
  int64_t total = 0;
  for (const TLvmPv& pv : group)
    if (__builtin_add_overflow(total, pv.Length, &total))
      throw EParseError("LVM metadata: physical volumes are larger than any disk");
  // A coarse ceiling for any extent number or count: 10 GiB of partitions with 4 MiB extents allow
  // 2560. Its main use is to keep later products with eb in range; the exact limit for each
  // physical volume is its PeCount.
  const int64_t maxExtents = total / eb;

  const TLvmNode* lvList = vg.FindChild("logical_volumes");
  std::vector<TPvSection> sections;
  bool incomplete = false;
  for (const auto& node : pvList->Children) {
    TPvSection section;
    section.Node = node.get();
    const std::string id = node->GetValue("id", "");
    for (const TLvmPv& pv : group)
      if (pv.PvId == id) section.Member = &pv;  // the last match wins
    if (section.Member) {
      const TLvmPv& pv = *section.Member;
      section.PeCount = node->GetNumber("pe_count");
      const int64_t peStart = node->GetNumber("pe_start");
      // Both sides are compared in sectors or extents, before multiplying, so that peStart * 512
      // and PeCount * eb cannot overflow below.
      if (pv.Length / 512 < peStart || maxExtents < section.PeCount)
        throw EParseError(Format("LVM physical volume %s claims more than its partition holds",
                                 {node->Name}));
      section.FirstExtent = peStart * 512 + pv.Start;
      // The sum can exceed int64_t even though the product fits, hence the 128-bit arithmetic. For
      // a 100 MiB partition at 1 MiB with data from 2 MiB and 4 MiB extents, 24 extents end at 98
      // MiB and pass; 25 end at 102 MiB, past the partition's end at 101 MiB.
      if (static_cast<__int128>(section.PeCount) * eb + section.FirstExtent >
          static_cast<__int128>(pv.Start) + pv.Length)
        throw EParseError(
            Format("LVM physical volume %s claims extents past its partition", {node->Name}));
    } else {
      incomplete = true;
    }
    sections.push_back(section);
  }
  // A group without logical volumes is valid, but its physical volumes have been checked all the
  // same. The caller's list stays as it was.
  if (!lvList) return;
  TPvIndex index;
  index.reserve(sections.size());
  // The index holds views of names in the parsed tree and pointers into sections, so it is filled
  // only after sections has stopped growing.
  for (const TPvSection& section : sections) index[section.Node->Name] = &section;

  // Runs before the first volume is built, so a snapshot on one volume or on one of its direct
  // entries declines the whole group.
  for (const auto& lv : lvList->Children) {
    bool snapshot = lv->HasValue("type", "snapshot");
    for (const auto& entry : lv->Children) snapshot = snapshot || entry->HasValue("type", "snapshot");
    if (snapshot)
      throw EDeclined(TReasonKind::rkSnapshot,
                      Format("LVM volume group %s has a snapshot (%s); remove it first",
                             {vg.Name, lv->Name}));
  }

  // The group's volumes join the list only after every group-level check has passed.
  TLvmVolumes built;
  for (const auto& lv : lvList->Children)
    built.push_back(BuildVolume(vg, *lv, incomplete, eb, maxExtents, index, work));
  std::unordered_map<std::string_view, std::vector<size_t>> byName;
  // Positions are kept per name so that every volume of that name gets the reason. The keys are
  // views into built, which must not grow or be reordered from here on.
  for (size_t i = 0; i < built.size(); ++i) byName[built[i].LvName].push_back(i);
  for (const TLvmVolume& thin : built) {
    if (thin.SegType != "thin" || thin.ExternalOrigin.empty()) continue;
    Probe(work);
    const auto found = byName.find(thin.ExternalOrigin);
    // An external origin that is not among this group's volumes leaves nothing to mark and is no
    // error.
    if (found == byName.end()) continue;
    for (size_t i : found->second)
      SetVolumeReason(built[i], TReasonKind::rkSnapshot,
                      Format("external origin of thin volume %s", {thin.LvName}));
  }
  // The overlap check runs on a copy holding earlier groups as well, since two groups could claim
  // the same bytes. If it throws, the caller's list is untouched.
  TLvmVolumes all = volumes;
  all.insert(all.end(), built.begin(), built.end());
  CheckNoSharedExtents(all);
  volumes = std::move(all);
}

void SetVolumeReason(TLvmVolume& volume, TReasonKind kind, const std::string& text) {
  if (!volume.Reason.empty()) return;
  volume.Reason = text;
  volume.ReasonKind = kind;
}

void CheckNoSharedExtents(const TLvmVolumes& volumes) {
  // Sorted by disk offset, a segment overlaps an earlier one exactly when it starts before
  // the furthest end seen so far: n log n, whatever the number of segments.
  struct TRange {
    // End is exclusive, so ranges that merely touch, such as [0, 100) and [100, 150), do not
    // overlap.
    int64_t Start, End;
    size_t Volume;
  };
  std::vector<TRange> ranges;
  for (size_t v = 0; v < volumes.size(); ++v)
    for (const TLvmSegment& s : volumes[v].Segments)
      ranges.push_back({s.DiskOffset, s.DiskOffset + s.Length, v});
  std::sort(ranges.begin(), ranges.end(), [](const TRange& a, const TRange& b) {
    // Ordering equal starts by volume makes the pair named in the error independent of how the
    // sort arranges ties.
    return a.Start != b.Start ? a.Start < b.Start : a.Volume < b.Volume;
  });
  for (size_t i = 1, furthest = 0; i < ranges.size(); ++i) {
    // Both ranges may belong to one volume, as two of its segments can claim the same extents; the
    // message then names it twice.
    if (ranges[i].Start < ranges[furthest].End) {
      const size_t a = std::min(ranges[i].Volume, ranges[furthest].Volume);
      const size_t b = std::max(ranges[i].Volume, ranges[furthest].Volume);
      throw EParseError(Format("LVM volumes %s and %s share extents",
                               {volumes[a].LvName, volumes[b].LvName}));
    }
    if (ranges[i].End > ranges[furthest].End) furthest = i;
  }
}

TViewPieces SegmentsToPieces(const TLvmVolume& volume) {
  TViewPieces pieces;
  // DiskOffset already counts from the start of the disk, so the pieces need no partition index.
  for (const TLvmSegment& s : volume.Segments) pieces.push_back({s.LvOffset, s.DiskOffset, s.Length});
  return pieces;
}

int32_t AddLvmPartitions(const TLvmVolume& volume, const std::string& typeText,
                         const std::string& name, TDiskLayout& layout) {
  // Taken before anything is added, and relies on entries being numbered by position from 1. For a
  // volume without segments nothing is added, so the returned index belongs to no piece of it.
  const int32_t first = static_cast<int32_t>(layout.Partitions.size()) + 1;
  const int64_t count = static_cast<int64_t>(volume.Segments.size());
  for (int64_t i = 0; i < count; ++i) {
    const TLvmSegment& s = volume.Segments[static_cast<size_t>(i)];
    TPartition partition;
    InitPartition(partition, s.DiskOffset, s.Length);
    partition.TypeText = typeText;
    partition.Parent = s.PartitionIndex;
    // A single segment keeps the plain name; with three, "root" becomes "root, piece 1 of 3" and
    // so on.
    partition.Name = count == 1 ? name : Format("%s, piece %d of %d", {name, i + 1, count});
    AddPartition(layout, partition);
  }
  return first;
}

}  // namespace pelmor
