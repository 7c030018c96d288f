#pragma once
// Writers of LVM2 labels, physical-volume headers, metadata areas and metadata text onto an
// in-memory disk, for the LVM tests that cannot make a physical volume with lvm2 itself.
// The layout is the one pvcreate writes: label in sector 1, one metadata area at 4 KiB.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/volumes/lvm.h"
#include "tests/support/memdisk.h"

namespace pelmor::test {

struct TLvmPvShape {
  int64_t Start = 0;  // byte offset of the physical volume on the disk
  std::string PvId = "PVID0000000000000000000000000000";  // 32 characters as stored
  int LabelSector = 1;
  uint32_t HeaderOffset = 32;
  std::vector<std::pair<uint64_t, uint64_t>> DataAreas = {{1048576, 0}};
  std::vector<std::pair<uint64_t, uint64_t>> MetadataAreas = {{4096, 1044480}};
  std::string Text;          // written into the first metadata area
  uint64_t TextOffset = 512; // from the area's start; a text that reaches the end wraps
  uint32_t Flags = 0;        // raw location flags of the first area
};

inline void FixLvmLabelCrc(TMemoryDisk& disk, int64_t labelAt) {
  uint8_t sector[512];
  disk.DoRead(labelAt, sector, 512);
  disk.Put32(labelAt + lvmlabel::kCrc, LvmCrc(sector + lvmlabel::kCrcFrom, 512 - lvmlabel::kCrcFrom));
}

inline void FixMetadataAreaCrc(TMemoryDisk& disk, int64_t areaAt) {
  uint8_t header[512];
  disk.DoRead(areaAt, header, 512);
  disk.Put32(areaAt + lvmmda::kCrc, LvmCrc(header + lvmmda::kCrcFrom, 512 - lvmmda::kCrcFrom));
}

inline int64_t LabelAt(const TLvmPvShape& shape) { return shape.Start + shape.LabelSector * 512LL; }
inline int64_t AreaAt(const TLvmPvShape& shape, size_t j = 0) {
  return shape.Start + static_cast<int64_t>(shape.MetadataAreas[j].first);
}

// Writes the label, the header with its lists, every metadata area's header (all pointing
// at the same text) and the text, with correct checksums.
inline void WriteLvmPv(TMemoryDisk& disk, const TLvmPvShape& shape) {
  const int64_t label = LabelAt(shape);
  disk.PutText(label + lvmlabel::kId, std::string(lvmlabel::kIdText));
  disk.Put64(label + lvmlabel::kSectorNumber, static_cast<uint64_t>(shape.LabelSector));
  disk.Put32(label + lvmlabel::kHeaderOffset, shape.HeaderOffset);
  disk.PutText(label + lvmlabel::kType, std::string(lvmlabel::kTypeText));
  const int64_t header = label + shape.HeaderOffset;
  disk.PutText(header + lvmpvheader::kPvId, shape.PvId);
  int64_t at = header + lvmpvheader::kAreas;
  for (const auto* list : {&shape.DataAreas, &shape.MetadataAreas}) {
    for (const auto& [offset, size] : *list) {
      disk.Put64(at, offset);
      disk.Put64(at + 8, size);
      at += 16;
    }
    at += 16;  // the pair of zeros
  }
  FixLvmLabelCrc(disk, label);

  const uint64_t size = shape.Text.size();
  for (size_t j = 0; j < shape.MetadataAreas.size(); ++j) {
    const auto& [areaOffset, areaSize] = shape.MetadataAreas[j];
    const int64_t area = shape.Start + static_cast<int64_t>(areaOffset);
    disk.PutText(area + lvmmda::kMagic, std::string(lvmmda::kMagicText));
    disk.Put32(area + lvmmda::kVersion, 1);
    disk.Put64(area + lvmmda::kStart, areaOffset);
    disk.Put64(area + lvmmda::kSize, areaSize);
    disk.Put64(area + lvmmda::kRawOffset, shape.TextOffset);
    disk.Put64(area + lvmmda::kRawSize, size);
    disk.Put32(area + lvmmda::kRawCrc,
               LvmCrc(reinterpret_cast<const uint8_t*>(shape.Text.data()), shape.Text.size()));
    disk.Put32(area + lvmmda::kRawFlags, j == 0 ? shape.Flags : 0);
    FixMetadataAreaCrc(disk, area);
    // The circular buffer: from the text offset to the area's end, then after the header.
    for (uint64_t i = 0; i < size; ++i) {
      uint64_t position = shape.TextOffset + i;
      if (position >= areaSize) position = position - areaSize + 512;
      disk.Put8(area + static_cast<int64_t>(position), static_cast<uint8_t>(shape.Text[i]));
    }
  }
}

// The formatted form of a stored 32-character id, as the metadata text names it.
inline std::string TextPvId(const std::string& raw) { return FormatPvId(raw); }

// Metadata text of one volume group, in lvm2's own layout.
struct TLvmPvText {
  std::string Name;       // "pv0"
  std::string RawId;      // 32 characters
  int64_t PeStart = 2048; // sectors
  int64_t PeCount = 0;
};

struct TLvmSegText {
  TLvmSegText(int64_t start, int64_t count, std::string type = "striped",
              std::vector<std::pair<std::string, int64_t>> stripes = {}, std::string extra = "")
      : StartExtent(start), ExtentCount(count), Type(std::move(type)),
        Stripes(std::move(stripes)), Extra(std::move(extra)) {}
  int64_t StartExtent = 0;
  int64_t ExtentCount = 0;
  std::string Type;
  std::vector<std::pair<std::string, int64_t>> Stripes;  // physical volume, first extent
  std::string Extra;  // more lines of the segment section
};

struct TLvmLvText {
  TLvmLvText(std::string name, bool visible, std::vector<TLvmSegText> segments,
             std::string segmentCount = "")
      : Name(std::move(name)), Visible(visible), Segments(std::move(segments)),
        SegmentCount(std::move(segmentCount)) {}
  std::string Name;
  bool Visible = true;
  std::vector<TLvmSegText> Segments;
  std::string SegmentCount;  // empty: the number of segments
};

inline std::string LvmVgText(const std::string& vg, const std::string& vgId, int64_t seqno,
                             int64_t extentSize, const std::vector<TLvmPvText>& pvs,
                             const std::vector<TLvmLvText>& lvs, bool withLvSection = true) {
  std::string t = vg + " {\nid = \"" + vgId + "\"\nseqno = " + std::to_string(seqno) +
                  "\nformat = \"lvm2\"\nstatus = [\"RESIZEABLE\", \"READ\", \"WRITE\"]\n"
                  "flags = []\nextent_size = " + std::to_string(extentSize) +
                  "\nmax_lv = 0\nmax_pv = 0\nmetadata_copies = 0\n\nphysical_volumes {\n";
  for (const TLvmPvText& pv : pvs)
    t += "\n" + pv.Name + " {\nid = \"" + FormatPvId(pv.RawId) +
         "\"\ndevice = \"/dev/sda2\"\n\nstatus = [\"ALLOCATABLE\"]\nflags = []\ndev_size = 1\n"
         "pe_start = " + std::to_string(pv.PeStart) + "\npe_count = " +
         std::to_string(pv.PeCount) + "\n}\n";
  t += "}\n";
  if (withLvSection) {
    t += "\nlogical_volumes {\n";
    for (size_t n = 0; n < lvs.size(); ++n) {
      const TLvmLvText& lv = lvs[n];
      std::string serial = std::to_string(100000 + n);
      t += "\n" + lv.Name + " {\nid = \"aaaaaa-bbbb-cccc-dddd-eeee-ffff-" + serial +
           "\"\nstatus = [\"READ\", \"WRITE\"" +
           std::string(lv.Visible ? ", \"VISIBLE\"" : "") + "]\nflags = []\nsegment_count = " +
           (lv.SegmentCount.empty() ? std::to_string(lv.Segments.size()) : lv.SegmentCount) + "\n";
      for (size_t k = 0; k < lv.Segments.size(); ++k) {
        const TLvmSegText& s = lv.Segments[k];
        t += "\nsegment" + std::to_string(k + 1) + " {\nstart_extent = " +
             std::to_string(s.StartExtent) + "\nextent_count = " + std::to_string(s.ExtentCount) +
             "\n\ntype = \"" + s.Type + "\"\n";
        if (!s.Stripes.empty()) {
          t += "stripe_count = " + std::to_string(s.Stripes.size()) +
               (s.Stripes.size() == 1 ? "\t# linear\n" : "\n") + "\nstripes = [\n";
          for (size_t j = 0; j < s.Stripes.size(); ++j)
            t += "\"" + s.Stripes[j].first + "\", " + std::to_string(s.Stripes[j].second) +
                 (j + 1 < s.Stripes.size() ? ",\n" : "\n");
          t += "]\n";
        }
        t += s.Extra + "}\n";
      }
      t += "}\n";
    }
    t += "}\n";
  }
  t += "\n}\n# Generated by LVM2 version 2.03.16(2) (2022-05-18)\n\ncontents = \"Text Format Volume "
       "Group\"\nversion = 1\n\ndescription = \"\"\n\ncreation_host = \"test\"\ncreation_time = 1\n";
  return t;
}

// The "logical_volumes" section of a text made by LvmVgText, to put into a group that lvm2
// made (vgcfgbackup, then vgcfgrestore).
inline std::string LvmLogicalVolumesSection(const std::string& vgText) {
  const size_t from = vgText.find("logical_volumes {");
  const size_t to = vgText.find("\n}\n# Generated");
  return from == std::string::npos || to == std::string::npos ? "" : vgText.substr(from, to - from) + "\n";
}

// A 32-character raw id from a short tag.
inline std::string RawPvId(const std::string& tag) {
  std::string id = tag;
  id.resize(32, 'x');
  return id;
}

}  // namespace pelmor::test
