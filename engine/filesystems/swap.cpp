/*
 * Recognises a Linux swap area by the signature in the last 10 bytes of its first page and maps it
 * as one volume. Probe looks for the signature alone; Read searches again, because the page size
 * found there is the unit of all later checks, and then validates version, page count and bad-page
 * list before it builds the map. The map shows every page as allocated and offers the usable ones
 * as a single discardable.
 */
#include "engine/filesystems/swap.h"

#include <algorithm>
#include <string>

#include "engine/containers/container.h"
#include "engine/core/bits.h"
#include "engine/core/errors.h"
#include "engine/core/extents.h"

namespace pelmor {

// Registration hands out a pointer to this object, so it has static lifetime.
const TSwapReader TSwapReader::Instance;

void RegisterSwapReader() { RegisterVolumeReader(&TSwapReader::Instance); }

namespace {

// Equals the largest page size tried, so one read reaches the signature at any of the three
// places.
constexpr int64_t SwapHeaderReadSize = 65536;
constexpr int64_t SwapSignatureSize = 10;
constexpr int64_t SwapVersionOffset = 1024;
constexpr int64_t SwapLastPageOffset = 1028;
constexpr int64_t SwapBadCountOffset = 1032;
constexpr int64_t SwapLabelOffset = 1052;
constexpr int64_t SwapLabelSize = 16;
constexpr int64_t SwapBadListOffset = 1536;

}  // namespace

bool ClassifySwapSignature(std::string_view text, bool& suspended) {
  suspended = false;
  // The nine-character signatures leave a byte of the 10-byte field over; cutting at the zero lets
  // them compare equal.
  const size_t zero = text.find('\0');
  if (zero != std::string_view::npos) text = text.substr(0, zero);
  if (text == "SWAPSPACE2" || text == "SWAP-SPACE") return true;
  if (text == "S1SUSPEND" || text == "S2SUSPEND" || text == "ULSUSPEND" || text == "LINHIB0001") {
    suspended = true;
    return true;
  }
  return false;
}

int32_t FindSwapSignature(const TParseBuffer& buffer, bool& suspended) {
  suspended = false;
  for (int32_t pageSize : SwapPageSizes) {
    // A short area can still match a smaller page size.
    if (buffer.Size() < pageSize) continue;
    // For 4096-byte pages the field is bytes 4086 to 4095.
    const int64_t at = pageSize - SwapSignatureSize;
    buffer.CheckField(at, SwapSignatureSize);
    const std::string_view text(reinterpret_cast<const char*>(buffer.Data() + at),
                                SwapSignatureSize);
    bool suspend = false;
    if (ClassifySwapSignature(text, suspend)) {
      suspended = suspend;
      return pageSize;
    }
  }
  return 0;
}

// Checks no header field, so Read may still refuse an area accepted here.
bool TSwapReader::Probe(const TParseBuffer& bootArea) const {
  bool suspended = false;
  return FindSwapSignature(bootArea, suspended) > 0;
}

std::unique_ptr<TVolumeMap> TSwapReader::Read(const TContainer& container, int64_t start,
                                              int64_t length) const {
  const int64_t headerSize = std::clamp<int64_t>(length, 0, SwapHeaderReadSize);
  const TParseBuffer header =
      container.ReadStructure("swap header", start, static_cast<int32_t>(headerSize));

  bool suspended = false;
  const int32_t pageSize = FindSwapSignature(header, suspended);
  if (pageSize == 0) throw EParseError("No swap signature");
  // The old signature passes Probe on purpose of ClassifySwapSignature's list, so the refusal here
  // reports an unsupported area instead of an unknown one.
  if (header.HasText(pageSize - SwapSignatureSize, "SWAP-SPACE"))
    throw EParseError(TReasonKind::rkUnsupported, "Version 0 swap areas are not supported");

  const uint32_t version = header.ReadU32(SwapVersionOffset);
  if (version != 1)
    throw EParseError(TReasonKind::rkUnsupported,
                      Format("Swap header version %d is unknown", {version}));

  // The header stores the index of the last page: 255 means 256 pages. Widening first keeps the +
  // 1 from wrapping at 32 bits. Fewer than 2 pages would leave nothing beside the header.
  const int64_t pages = static_cast<int64_t>(header.ReadU32(SwapLastPageOffset)) + 1;
  if (pages < 2 || pages > length / pageSize)
    throw EParseError(
        Format("Swap area of %d pages does not fit the %d-byte partition", {pages, length}));

  const uint32_t badCount = header.ReadU32(SwapBadCountOffset);
  // Keeps the list inside the first page, and so inside the bytes read: at most (4096 - 1536) / 4
  // = 640 entries for 4096-byte pages.
  if (badCount > static_cast<uint32_t>((pageSize - SwapBadListOffset) / 4))
    throw EParseError(Format("Swap header lists %d bad pages", {badCount}));

  auto map = std::make_unique<TVolumeMap>();
  map->Kind = TFsKind::fkSwap;
  map->Start = start;
  map->Length = length;
  map->ClusterSize = pageSize;
  map->ClusterCount = pages;
  map->Label = header.ReadAnsiText(SwapLabelOffset, SwapLabelSize);
  map->Allocation = std::make_unique<TBitVector>(pages);
  map->Allocation->SetRange(0, pages, true);

  TDiscardable area;
  area.Kind = TDiscardKind::dkSwap;
  area.Name = "swap area";
  // Counts the header and bad pages too, which the extents below leave out.
  area.Size = static_cast<int64_t>(pageSize) * pages;
  area.Active = suspended;

  // Pages that are not swap space: the header page and the bad pages.
  TBitVector reserved(pages);
  reserved.SetBit(0);
  for (uint32_t i = 0; i < badCount; ++i) {
    const uint32_t bad = header.ReadU32(SwapBadListOffset + 4 * static_cast<int64_t>(i));
    // Page 0 is the header and can't be listed as bad. A page listed twice just sets the same bit
    // again.
    if (bad < 1 || static_cast<int64_t>(bad) >= pages)
      throw EParseError(Format("Swap header names bad page %d outside the area", {bad}));
    reserved.SetBit(bad);
  }
  TExtentList extents;
  int64_t page = reserved.FindNext(0, false);
  // Collects the stretches of clear bits. With 10 pages and bad page 4, bits 0 and 4 are set and
  // the extents are 1+3 and 5+5.
  while (page >= 0) {
    int64_t end = reserved.FindNext(page, true);
    if (end < 0) end = pages;
    extents.Add(page, end - page);
    page = reserved.FindNext(end, false);
  }
  area.Extents = extents.ToArray();
  AddDiscardable(map->Discardables, area);
  map->OwnersWalked = true;  // the area is the whole volume: no file can share it
  return map;
}

}  // namespace pelmor
