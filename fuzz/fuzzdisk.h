#pragma once
// Shared by the disk-engine fuzz targets: a container over the fuzzer's bytes, start-up
// registration, and the rule for exceptions (our own damage and refusal errors are the
// expected answers; a bare EPmrError is an internal fault reached by data, so it aborts).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "engine/containers/container.h"
#include "engine/containers/registry.h"
#include "engine/containers/vhd.h"
#include "engine/containers/vhdx.h"
#include "engine/core/crc.h"
#include "engine/core/errors.h"
#include "engine/filesystems/volume.h"
#include "engine/filesystems/xfs.h"
#include "engine/trim/analyse.h"
#include "engine/volumes/lvm.h"
#include "engine/volumes/thin.h"
#include "tests/support/memdisk.h"

namespace pelmor::fuzz {

// Sparse disks from fuzz input: records of a little-endian 32-bit word followed by a
// 4096-byte page (the last record may be short). The word's low 24 bits are the page number
// (wrapping at the disk's end; a later record of a page wins), its high 8 bits a checksum
// fixup applied to that page once every page is in place, so that mutated metadata still
// passes its checksum and the readers behind the checks are reached. Pages no record names
// read as zeros, so a sparse image of many MiB fits a small input.
using TPages = std::unordered_map<int64_t, std::vector<uint8_t>>;
inline constexpr int64_t PageSize = 4096;
inline constexpr size_t RecordSize = 4 + PageSize;

enum TFixup : uint8_t {
  fxNone,
  fxApfsObject,     // Fletcher-64 of bytes 8..4095 at 0
  fxThinSuperblock, // thin metadata blocks: CRC-32C of 4..4095 xor the block kind's value
  fxThinNode,
  fxThinBitmap,
  fxThinIndex,
  fxBtrfsSuper,     // CRC-32C of 32..4095 at 0
  fxBtrfsNode,      // CRC-32C of 32..16383 at 0 (16 KiB node from this page)
  fxExtSuper,       // the superblock at 1024: CRC-32C step of its first 1020 bytes at 1020
  fxXfsHeaders,     // XFS sectors 0..3 (superblock, AGF, AGI, AGFL)
  fxXfsBtree,       // XFS short-form B+tree block of 4096 bytes, CRC at 52
  fxGpt,            // GPT header in the sector after this page's first and its entry array
  fxExFatBoot,      // exFAT boot region checksum (sectors 0..10 into sector 11)
  fxVhdxHeader,     // VHDX header: CRC-32C of 4 KiB, field at 4
  fxVhdxRegions,    // VHDX region table: CRC-32C of 64 KiB, field at 4
  fxVhdHead,        // VHD footer copy at 0 and dynamic header at 512
  fxVhdTail,        // VHD footer in the last 512 bytes of the image (End)
  fxLvmLabel,       // LVM2 label in any 512-byte sector of this page
  fxLvmArea,        // LVM2 metadata area header here: the text's checksum, then its own
  fxCount
};

struct TFixupAt {
  int64_t Page;
  uint8_t Kind;
};

class TPageStore {
 public:
  TPageStore(TPages& pages, int64_t pageCount) : pages_(pages), pageCount_(pageCount) {}

  // Copies the records' pages in and notes their fixups.
  void Load(const uint8_t* data, size_t count) {
    for (size_t at = 0; at + 4 < count; at += RecordSize) {
      uint32_t word = 0;
      std::memcpy(&word, data + at, 4);
      const int64_t page = static_cast<int64_t>(word & 0xFFFFFF) % pageCount_;
      std::vector<uint8_t>& p = pages_[page];
      p.assign(PageSize, 0);
      std::memcpy(p.data(), data + at + 4, std::min<size_t>(PageSize, count - at - 4));
      const uint8_t kind = static_cast<uint8_t>(word >> 24);
      if (kind != fxNone && kind < fxCount) fixups_.push_back({page, kind});
    }
  }

  // Where the image ends, for fixups at its end.
  int64_t End = 0;
  // The disk's sector size: the GPT header is in sector 1, the exFAT boot region 12 sectors.
  int64_t SectorSize = 512;

  void ApplyFixups() {
    for (const TFixupAt& f : fixups_) Apply(f.Page * PageSize, f.Kind);
  }

  std::vector<uint8_t> Get(int64_t offset, int64_t count) const {
    std::vector<uint8_t> out(static_cast<size_t>(count), 0);
    for (int64_t done = 0; done < count;) {
      const int64_t at = offset + done;
      const int64_t inPage = at % PageSize;
      const int64_t n = std::min<int64_t>(count - done, PageSize - inPage);
      auto page = pages_.find(at / PageSize);
      if (page != pages_.end()) std::memcpy(out.data() + done, page->second.data() + inPage, n);
      done += n;
    }
    return out;
  }
  void Put(int64_t offset, const void* bytes, int64_t count) {
    const uint8_t* in = static_cast<const uint8_t*>(bytes);
    for (int64_t done = 0; done < count;) {
      const int64_t at = offset + done;
      const int64_t inPage = at % PageSize;
      const int64_t n = std::min<int64_t>(count - done, PageSize - inPage);
      if (at / PageSize < pageCount_) {
        std::vector<uint8_t>& p = pages_[at / PageSize];
        if (p.empty()) p.assign(PageSize, 0);
        std::memcpy(p.data() + inPage, in + done, n);
      }
      done += n;
    }
  }

 private:
  static uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
  }
  static uint64_t Le64(const std::vector<uint8_t>& b, size_t at) {
    uint64_t v = 0;
    std::memcpy(&v, b.data() + at, 8);
    return v;
  }
  void Put32(int64_t offset, uint32_t v) { Put(offset, &v, 4); }
  // The CRC-32C of an XFS structure with its CRC field counted as zeros.
  static uint32_t XfsCrc(std::vector<uint8_t> b, size_t crcAt) {
    std::memset(b.data() + crcAt, 0, 4);
    return ~Crc32cUpdate(0xFFFFFFFF, b.data(), b.size());
  }

  void Apply(int64_t at, uint8_t kind) {
    switch (kind) {
      case fxApfsObject: {
        std::vector<uint8_t> b = Get(at, PageSize);
        const uint64_t sum = Fletcher64(b.data() + 8, PageSize - 8);
        Put(at, &sum, 8);
        break;
      }
      case fxThinSuperblock:
      case fxThinNode:
      case fxThinBitmap:
      case fxThinIndex: {
        static const uint32_t xors[] = {ThinSuperblockXor, ThinNodeXor, ThinBitmapXor, ThinIndexXor};
        std::vector<uint8_t> b = Get(at, PageSize);
        Put32(at, ThinBlockChecksum(b.data(), xors[kind - fxThinSuperblock]));
        break;
      }
      case fxBtrfsSuper:
      case fxBtrfsNode: {
        const int64_t size = kind == fxBtrfsSuper ? 4096 : 16384;
        std::vector<uint8_t> b = Get(at, size);
        Put32(at, Crc32c(0, b.data() + 32, static_cast<size_t>(size - 32)));
        break;
      }
      case fxExtSuper: {
        std::vector<uint8_t> b = Get(at + 1024, 1024);
        Put32(at + 1024 + 1020, Crc32cUpdate(0xFFFFFFFF, b.data(), 1020));
        break;
      }
      case fxXfsHeaders: {
        const size_t crcAt[4] = {224, 216, 312, 32};
        // The superblock's own sector size (big-endian), 512 or 4096.
        const std::vector<uint8_t> sb = Get(at, 512);
        const int64_t ss = (sb[XfsSb::SectorSize] << 8 | sb[XfsSb::SectorSize + 1]) == 4096 ? 4096 : 512;
        for (int64_t sector = 0; sector < 4; ++sector) {
          const int64_t s = at + sector * ss;
          Put32(s + static_cast<int64_t>(crcAt[sector]), XfsCrc(Get(s, ss), crcAt[sector]));
        }
        break;
      }
      case fxXfsBtree:
        Put32(at + 52, XfsCrc(Get(at, PageSize), 52));
        break;
      case fxGpt: {
        const int64_t header = at + SectorSize;
        std::vector<uint8_t> h = Get(header, 512);
        const uint64_t lba = Le64(h, 72);
        const uint64_t entries = static_cast<uint64_t>(Le32(h, 80)) * Le32(h, 84);
        if (lba < static_cast<uint64_t>(pageCount_ * PageSize / SectorSize) && entries <= 1048576) {
          const std::vector<uint8_t> e = Get(static_cast<int64_t>(lba) * SectorSize, static_cast<int64_t>(entries));
          Put32(header + 88, Crc32(0, e.data(), e.size()));
          h = Get(header, 512);
        }
        const uint32_t headerSize = std::min<uint32_t>(Le32(h, 12), 512);
        std::memset(h.data() + 16, 0, 4);
        Put32(header + 16, Crc32(0, h.data(), headerSize));
        break;
      }
      case fxExFatBoot: {
        const std::vector<uint8_t> b = Get(at, 11 * SectorSize);
        uint32_t sum = 0;
        for (size_t i = 0; i < b.size(); ++i) {
          if (i == 106 || i == 107 || i == 112) continue;
          sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + b[i];
        }
        for (int64_t i = 0; i < SectorSize / 4; ++i) Put32(at + 11 * SectorSize + 4 * i, sum);
        break;
      }
      case fxVhdxHeader:
      case fxVhdxRegions: {
        const int64_t size = kind == fxVhdxHeader ? 4096 : 65536;
        const std::vector<uint8_t> b = Get(at, size);
        Put32(at + VhdxChecksumOffset, VhdxChecksum(b, VhdxChecksumOffset));
        break;
      }
      case fxVhdHead:
        VhdSum(at, 512, VhdFooter::Checksum);
        VhdSum(at + 512, 1024, VhdDynamicHeader::Checksum);
        break;
      case fxVhdTail:
        if (End >= 512) VhdSum(End - 512, 512, VhdFooter::Checksum);
        break;
      case fxLvmLabel:
        for (int64_t sector = 0; sector < PageSize; sector += 512) {
          const std::vector<uint8_t> b = Get(at + sector, 512);
          if (std::memcmp(b.data(), "LABELONE", 8) == 0)
            Put32(at + sector + lvmlabel::kCrc,
                  LvmCrc(b.data() + lvmlabel::kCrcFrom, 512 - lvmlabel::kCrcFrom));
        }
        break;
      case fxLvmArea: {
        std::vector<uint8_t> h = Get(at, 512);
        const uint64_t areaSize = Le64(h, lvmmda::kSize);
        const uint64_t offset = Le64(h, lvmmda::kRawOffset);
        const uint64_t length = Le64(h, lvmmda::kRawSize);
        if (areaSize > 512 && areaSize <= 16777216 && offset >= 512 && offset < areaSize &&
            length <= areaSize - 512) {
          // The text may wrap from the area's end to just after the header.
          const uint64_t first = std::min(length, areaSize - offset);
          std::vector<uint8_t> text = Get(at + static_cast<int64_t>(offset), static_cast<int64_t>(first));
          const std::vector<uint8_t> rest = Get(at + 512, static_cast<int64_t>(length - first));
          text.insert(text.end(), rest.begin(), rest.end());
          Put32(at + lvmmda::kRawCrc, LvmCrc(text.data(), text.size()));
          h = Get(at, 512);
        }
        Put32(at + lvmmda::kCrc, LvmCrc(h.data() + lvmmda::kCrcFrom, 512 - lvmmda::kCrcFrom));
        break;
      }
      default:
        break;
    }
  }
  void VhdSum(int64_t at, int64_t size, int64_t field) {
    const std::vector<uint8_t> b = Get(at, size);
    const uint32_t sum = VhdChecksum(b, field);
    const uint8_t be[4] = {static_cast<uint8_t>(sum >> 24), static_cast<uint8_t>(sum >> 16),
                           static_cast<uint8_t>(sum >> 8), static_cast<uint8_t>(sum)};
    Put(at + field, be, 4);
  }

  TPages& pages_;
  int64_t pageCount_;
  std::vector<TFixupAt> fixups_;
};

// A raw disk of size bytes (a multiple of 4096) made from such records.
class TPagedDisk : public test::TMemoryDisk {
 public:
  TPagedDisk(const uint8_t* data, size_t count, int64_t size, uint32_t sectorSize = 512)
      : TMemoryDisk(size, sectorSize) {
    TPageStore store(Pages, size / PageSize);
    store.SectorSize = sectorSize;
    store.Load(data, count);
    store.ApplyFixups();
  }
};

inline void RegisterAll() {
  static const bool done = [] {
    RegisterContainerClasses();
    RegisterVolumeReaders();
    return true;
  }();
  (void)done;
}

// Expected refusals pass; an internal fault aborts so the fuzzer keeps the input.
inline void CheckRefusal(const EPmrError& e) {
  if (typeid(e) == typeid(EPmrError)) {
    std::fprintf(stderr, "internal fault reached by data: %s\n", e.what());
    std::abort();
  }
  if (std::getenv("FUZZ_VERBOSE")) std::fprintf(stderr, "refused: %s\n", e.what());
}

// With FUZZ_VERBOSE set, what the analysis found (to check that seeds reach their readers).
inline void Describe(const TAnalysis& analysis) {
  if (!std::getenv("FUZZ_VERBOSE")) return;
  for (const TVolumeReport& v : analysis.Volumes)
    std::fprintf(stderr, "volume kind %d used %lld free %lld: %s\n", static_cast<int>(v.Kind),
                 static_cast<long long>(v.UsedBytes), static_cast<long long>(v.FreeBytes),
                 v.Reason.c_str());
}

// What a trim would free must lie in the volume's own disk range: every cluster of a map
// outside its layout entry is allocated, every discardable extent inside it. A fault here
// is data of another volume (or of nothing the reader knows) about to be zeroed.
inline void CheckMaps(const TAnalysis& analysis, const TVolumeMapArray& maps) {
  for (size_t i = 0; i < maps.size() && i < analysis.Volumes.size(); ++i) {
    const TVolumeMap& map = *maps[i];
    const TPartition& p = analysis.Volumes[i].Partition;
    if (!map.Allocation || map.Virtual || p.Virtual) continue;
    const int64_t cs = map.ClusterSize;
    auto fail = [&](const char* what) {
      std::fprintf(stderr, "volume %zu (%s at %lld+%lld, clusters %lld x %lld from %lld): %s\n", i,
                   std::string(FsKindName(map.Kind)).c_str(), static_cast<long long>(p.Start),
                   static_cast<long long>(p.Length), static_cast<long long>(map.ClusterCount),
                   static_cast<long long>(cs), static_cast<long long>(map.Start), what);
      std::abort();
    };
    if (cs <= 0 || map.Allocation->Count() != map.ClusterCount) fail("inconsistent map");
    // Clusters [lo, hi) lie inside the entry.
    const __int128 startOff = static_cast<__int128>(p.Start) - map.Start;
    const __int128 endOff = static_cast<__int128>(p.Start) + p.Length - map.Start;
    int64_t lo = startOff <= 0 ? 0 : static_cast<int64_t>((startOff + cs - 1) / cs);
    int64_t hi = endOff <= 0 ? 0 : static_cast<int64_t>(std::min<__int128>(endOff / cs, map.ClusterCount));
    lo = std::min(lo, map.ClusterCount);
    hi = std::max(hi, lo);
    if (map.Allocation->CountSet(0, lo) != lo) fail("free cluster before its entry");
    if (map.Allocation->CountSet(hi, map.ClusterCount - hi) != map.ClusterCount - hi)
      fail("free cluster past its entry");
    for (const TDiscardable& d : map.Discardables)
      for (const TExtent& e : d.Extents)
        if (e.Start < lo || e.Length < 0 || e.End() > hi) fail("discardable extent outside its entry");
  }
}

// The whole analysis of a disk: what it finds is checked, a refusal must be one of ours.
inline void AnalyseAndCheck(const TContainer& disk) {
  TVolumeMapArray maps;
  try {
    auto analysis = AnalyseContainer(disk, maps);
    Describe(*analysis);
    CheckMaps(*analysis, maps);
    FreeVolumeMaps(maps);
  } catch (const EPmrError& e) {
    CheckRefusal(e);
  }
}

}  // namespace pelmor::fuzz
