/*
 * Works out which blocks of an HFS+ volume are in use and returns them as a TVolumeMap. Probe is a
 * quick test of the boot area; Read builds a THfs for a single Run, which sets the order of all
 * later steps. The volume header comes first, as it yields the block geometry and the claim map
 * the others need, then the alternate header, the allocation file, the journal and the two
 * B-trees. A volume that is unclean, inconsistent or has an unreplayed journal is declined with an
 * exception. Swap files and the sleep image found in the catalog are listed as discardables, then
 * weighed against the blocks other files use.
 */
#include "engine/filesystems/hfsplus.h"

#include <algorithm>
#include <cstring>

#include "engine/containers/container.h"
#include "engine/core/arith.h"
#include "engine/core/crc.h"
#include "engine/core/errors.h"

namespace pelmor {

const THfsReader THfsReader::Instance;

void RegisterHfsReader() { RegisterVolumeReader(&THfsReader::Instance); }

namespace {

constexpr int64_t HfsMinVolume = 1536;
// The first 1536 bytes hold the boot blocks and volume header, and the last 1024 belong to the
// alternate header. Together they need 2560 bytes.
constexpr int64_t HfsMinVolumeBytes = 2560;
constexpr int64_t HfsMaxBlockSize = 0x40000000;
// Just enough to reach the end of the 4-byte signature at offset 88.
constexpr int32_t SleepHeaderSize = 92;
constexpr int64_t SleepSignatureOffset = 88;
constexpr uint32_t SleepSignatures[] = {0x73696D65, 0xF1E0BE9D};

const char* const FsckAdvice = "; run fsck_hfs on the volume in the guest and unmount it cleanly";

std::string Unclean(const char* what) { return std::string(what) + FsckAdvice; }

uint32_t Reverse32(uint32_t v) { return __builtin_bswap32(v); }

}  // namespace

int64_t ReadBe64NonNegative(const TParseBuffer& buffer, int64_t position, const std::string& name) {
  const uint64_t v = buffer.ReadBe64(position);
  // Sizes and offsets are signed from here on, so a value with the top bit set must be refused
  // before the cast makes it negative.
  if (v > static_cast<uint64_t>(INT64_MAX))
    throw EParseError(Format("%s: value at %d is out of range", {name, position}));
  return static_cast<int64_t>(v);
}

// ---------------------------------------------------------------------------------------
// Reader class

bool THfsReader::Probe(const TParseBuffer& bootArea) const {
  // Only decides whether this reader should try the volume. An unknown signature or version gives
  // false, not an exception.
  if (bootArea.Size() < HfsMinVolume) return false;
  const int64_t vh = HfsVh::VolumeOffset;
  const uint16_t signature = bootArea.ReadBe16(vh + HfsVh::Signature);
  if (signature == HfsSigHfs) {
    // Plain and wrapped HFS are taken so that Read can refuse them with a reason.
    const uint32_t size = bootArea.ReadBe32(vh + HfsMdb::BlockSize);
    return size != 0 && size % 512 == 0;
  }
  const uint16_t version = bootArea.ReadBe16(vh + HfsVh::Version);
  if (!((signature == HfsSigPlus && version == HfsVersionPlus) ||
        (signature == HfsSigX && version == HfsVersionX)))
    return false;
  const uint32_t blockSize = bootArea.ReadBe32(vh + HfsVh::BlockSize);
  // No upper limit is tested here; ReadVolumeHeader rejects an oversized block with a message of
  // its own.
  return blockSize >= 512 && IsPowerOfTwo(blockSize);
}

std::unique_ptr<TVolumeMap> THfsReader::Read(const TContainer& container, int64_t start,
                                             int64_t length) const {
  THfs hfs(container, start, length);
  return hfs.Run();
}

// ---------------------------------------------------------------------------------------
// THfs

THfs::THfs(const TContainer& container, int64_t start, int64_t length)
    : Container(&container), Start(start), Length(length) {}

THfs::~THfs() = default;

std::unique_ptr<TVolumeMap> THfs::Run() {
  ReadVolumeHeader();
  // While a volume is mounted, its on-disk allocation file can lag behind the real state, so the
  // map would be unreliable without the unmounted flag.
  if ((Attributes & HfsVh::AttrUnmounted) == 0)
    throw EDeclined(TReasonKind::rkUnclean, Unclean("HFS+ volume was not unmounted cleanly"));
  if ((Attributes & (HfsVh::AttrInconsistent | HfsVh::AttrBootInconsistent)) != 0)
    throw EDeclined(TReasonKind::rkUnclean, Unclean("HFS+ volume is flagged inconsistent"));
  CheckAlternateHeader();
  Claims->Claim(0, HfsMinVolume, "HFS+ boot blocks and volume header");
  // Placed by the end of the block area, even if CheckAlternateHeader found its copy at the
  // partition end. The two differ when the partition is not a whole number of blocks.
  Claims->Claim(BlockSize * BlockCount - 1024, 1024, "HFS+ alternate volume header");
  ReadAllocationFile();
  CheckJournal();
  // Called for its side effect: it opens the tree and claims its blocks before the claims are
  // copied below, even when no fork has needed the tree yet.
  ExtentsTree();
  // Stays outside the try block further down, so a bad catalog fork fails the whole run, while a
  // parse error inside the catalog tree does not.
  CatalogRuns = ReadForkRuns(HfsVh::CatalogFork, HfsCatalogFileId, "HFS+ catalog file", CatalogSize);
  Claims->CopyTo(*Allocation);
  // Set bits are used blocks, so the rest are free: with 1000 blocks and 640 bits set, the header
  // must say 360. The count is taken after the claims gathered so far were copied in.
  const int64_t counted = BlockCount - Allocation->CountAll();
  if (counted != FreeBlocks)
    throw EDeclined(TReasonKind::rkDamaged,
                    Format("HFS+ header counts %d free blocks, the allocation file %d%s",
                           {FreeBlocks, counted, FsckAdvice}));

  auto map = std::make_unique<TVolumeMap>();
  map->Kind = TFsKind::fkHfs;
  map->Start = Start;
  map->Length = Length;
  map->ClusterSize = BlockSize;
  map->ClusterCount = BlockCount;
  try {
    ReadCatalog(*map);
  } catch (const EParseError&) {
    // A damaged catalog costs only the label and the discardables.
    map->Label.clear();
    map->Discardables.clear();
  }
  std::string version;
  if (Signature == HfsSigX) {
    version = "HFSX";
    // CaseText is empty if the catalog tree could not be opened, which leaves plain "HFSX". A full
    // result reads "HFSX case-sensitive, journaled". On plain HFS+ CaseText is not shown.
    if (!CaseText.empty()) version += " " + CaseText;
  }
  if ((Attributes & HfsVh::AttrJournaled) != 0)
    version = version.empty() ? std::string("journaled") : version + ", journaled";
  map->Version = version;
  // Must come after ReadCatalog, which still tests discardable files against Allocation. The move
  // leaves this object without it, so a THfs serves for one Run only.
  map->Allocation = std::move(Allocation);
  return map;
}

void THfs::ReadVolumeHeader() {
  if (Length < HfsMinVolume) throw EParseError("HFS+ partition is too small for a volume header");
  Header = std::make_unique<TParseBuffer>(
      Container->ReadStructure("HFS+ volume header", Start + HfsVh::VolumeOffset, HfsVh::Size));
  const TParseBuffer& h = *Header;
  const uint16_t signature = h.ReadBe16(HfsVh::Signature);
  // An HFS wrapper has the plain HFS signature here and names the inner volume's signature in a
  // second field, so that field decides which of the two reasons is given.
  if (signature == HfsSigHfs) {
    const uint16_t embedded = h.ReadBe16(HfsMdb::EmbedSignature);
    if (embedded == HfsSigPlus || embedded == HfsSigX)
      throw EParseError(TReasonKind::rkUnsupported,
                        "HFS+ volume inside an HFS wrapper is not supported");
    throw EParseError(TReasonKind::rkUnsupported,
                      "plain HFS (Mac OS Standard) volumes are not supported");
  }
  if (signature != HfsSigPlus && signature != HfsSigX)
    throw EParseError(TReasonKind::rkUnsupported,
                      Format("HFS+ volume header signature 0x%x is unknown", {signature}));
  const uint16_t version = h.ReadBe16(HfsVh::Version);
  if ((signature == HfsSigPlus && version != HfsVersionPlus) ||
      (signature == HfsSigX && version != HfsVersionX))
    throw EParseError(TReasonKind::rkUnsupported,
                      Format("HFS+ volume format version %d is not supported", {version}));
  Signature = signature;
  Attributes = h.ReadBe32(HfsVh::Attributes);
  const uint32_t blockSize = h.ReadBe32(HfsVh::BlockSize);
  // The limit of 0x40000000 also keeps the cast below lossless; the next power of two would not
  // fit in int32_t.
  if (blockSize < 512 || blockSize > HfsMaxBlockSize || !IsPowerOfTwo(blockSize))
    throw EParseError(Format("HFS+ allocation block size %d is invalid", {blockSize}));
  BlockSize = static_cast<int32_t>(blockSize);
  const int64_t total = h.ReadBe32(HfsVh::TotalBlocks);
  // The lower bound rounds up: 512-byte blocks need at least 5, 1024-byte blocks 3 and 4096-byte
  // blocks 1. The upper bound guarantees that BlockSize * BlockCount never exceeds Length.
  if (total < CeilDiv(HfsMinVolumeBytes, BlockSize) || total > Length / BlockSize)
    throw EParseError(Format("HFS+ %d blocks of %d bytes do not fit the %d-byte partition",
                             {total, BlockSize, Length}));
  BlockCount = total;
  FreeBlocks = h.ReadBe32(HfsVh::FreeBlocks);
  if (FreeBlocks > BlockCount)
    throw EParseError(Format("HFS+ header counts %d free blocks of %d", {FreeBlocks, BlockCount}));
  // Space and Claims are built from the checked geometry. Fork reads and claims depend on them, so
  // no fork may be read before this point.
  Space = ClusterSpace(*Container, Start, BlockSize, BlockCount);
  Claims = std::make_unique<TClaimMap>(BlockSize * BlockCount, BlockSize);
}

std::unique_ptr<TParseBuffer> THfs::ReadVolumeHeaderAt(int64_t offset,
                                                       const std::string& name) const {
  // Returns null when the offset does not fit or no HFS+ signature is there, so the caller can try
  // another place. The offset may be negative for a tiny area, and it is tested before the
  // subtraction.
  if (offset < 0 || offset > Length || Length - offset < HfsVh::Size) return nullptr;
  auto header = std::make_unique<TParseBuffer>(
      Container->ReadStructure(name, Start + offset, HfsVh::Size));
  const uint16_t signature = header->ReadBe16(HfsVh::Signature);
  if (signature != HfsSigPlus && signature != HfsSigX) return nullptr;
  return header;
}

void THfs::CheckAlternateHeader() {
  std::unique_ptr<TParseBuffer> alternate =
      ReadVolumeHeaderAt(Length - 1024, "HFS+ alternate volume header at the partition end");
  const int64_t blockArea = static_cast<int64_t>(BlockSize) * BlockCount;
  // A partition can be longer than its block area, and the copy may then sit at the end of the
  // blocks. With 100 blocks of 4096 bytes in a 410112-byte partition, 409088 is tried first and
  // then 408576.
  if (!alternate && Length != blockArea)
    alternate = ReadVolumeHeaderAt(blockArea - 1024, "HFS+ alternate volume header at the last block");
  if (!alternate) throw EParseError("HFS+ alternate volume header is missing");
  const TParseBuffer& h = *Header;
  const TParseBuffer& a = *alternate;
  // Only signature, version and geometry have to agree. Other fields, such as the free block
  // count, may differ without an error.
  if (a.ReadBe16(HfsVh::Signature) != h.ReadBe16(HfsVh::Signature) ||
      a.ReadBe16(HfsVh::Version) != h.ReadBe16(HfsVh::Version) ||
      a.ReadBe32(HfsVh::BlockSize) != h.ReadBe32(HfsVh::BlockSize) ||
      a.ReadBe32(HfsVh::TotalBlocks) != h.ReadBe32(HfsVh::TotalBlocks))
    throw EParseError("HFS+ alternate volume header disagrees with the volume header on the geometry");
}

void THfs::ReadFileBytes(const TRunArray& runs, int64_t fileSize, int64_t position, void* buffer,
                         int64_t count, const std::string& name) const {
  ReadRuns(Space, runs, fileSize, position, buffer, count, name);
}

TRunArray THfs::ReadForkRuns(int64_t headerOffset, uint32_t fileId, const std::string& name,
                             int64_t& size) {
  return BuildForkRuns(Header->Slice(name, headerOffset, HfsFork::Size), fileId, name, size);
}

TRunArray THfs::BuildForkRuns(const TParseBuffer& fork, uint32_t fileId, const std::string& name,
                              int64_t& size, bool claim) {
  // Collects a fork's extents, first the eight stored in the fork itself, then records from the
  // overflow tree, until its block count is covered exactly. With claim false, the blocks are
  // validated but not entered in Claims.
  size = ReadBe64NonNegative(fork, HfsFork::LogicalSize, name);
  const int64_t blocks = fork.ReadBe32(HfsFork::TotalBlocks);
  if (blocks > BlockCount) throw EParseError(Format("%s of %d blocks exceeds the volume", {name, blocks}));
  // The blocks must have room for the logical size: 10000 bytes need three 4096-byte blocks, since
  // two hold only 8192. More blocks than needed are accepted.
  if (static_cast<int64_t>(BlockSize) * blocks < size)
    throw EParseError(Format("%s of %d bytes exceeds its %d blocks", {name, size, blocks}));
  TRunList list;
  int64_t covered = 0;
  // Adds one record's extents; true when all eight were used.
  auto addRecord = [&](const TParseBuffer& record, int64_t offset) {
    for (int32_t i = 0; i < HfsFork::ExtentsPerRecord; ++i) {
      const int64_t first = record.ReadBe32(offset + 8 * i);
      const int64_t count = record.ReadBe32(offset + 8 * i + 4);
      // A zero count ends the record, and any slots after it are not read.
      if (count == 0) return false;
      // Both limits are tested before the claim and before the run is added, so neither Claims nor
      // the list receives an extent outside the volume.
      if (covered + count > blocks)
        throw EParseError(Format("%s extents exceed its %d blocks", {name, blocks}));
      if (first + count > BlockCount)
        throw EParseError(Format("%s extent %d+%d lies outside the volume", {name, first, count}));
      if (claim) Claims->Claim(first * BlockSize, count * BlockSize, name);
      list.AddRun(first, count);
      covered += count;
    }
    return true;
  };
  const bool full = addRecord(fork, HfsFork::Extents);
  if (full && covered < blocks) {
    // Opening the overflow tree requires this very fork, so looking up its own extents there would
    // call ExtentsTree again without end.
    if (fileId == HfsExtentsFileId)
      throw EParseError("HFS+ extents overflow file has more than eight extents");
    int64_t fetched = 0;
    while (covered < blocks) {
      // Each accepted record adds at least one block, so a sound fork never needs more rounds than
      // it has blocks.
      if (++fetched > blocks)
        throw EParseError(Format("%s extent records do not converge", {name}));
      std::unique_ptr<TParseBuffer> node;
      int32_t index = -1;
      // Overflow records are keyed by the first fork block they describe. If the eight inline
      // extents cover 50 of 80 blocks, the next record must start at exactly 50.
      if (!ExtentsTree().FindExact(ExtentSearchKey(fileId, static_cast<uint32_t>(covered)), node,
                                   index))
        throw EParseError(Format("%s extents do not cover block %d", {name, covered}));
      int64_t dataStart = 0;
      int64_t recordEnd = 0;
      ExtentsOverflow->RecordData(*node, index, dataStart, recordEnd);
      // addRecord advances covered, so the starting block is kept for the error messages.
      const int64_t at = covered;
      if (recordEnd - dataStart < HfsFork::ExtentRecordSize)
        throw EParseError(Format("%s extent record for block %d is short", {name, at}));
      // A record with fewer than eight extents is fine only when it completes the fork.
      if (!addRecord(*node, dataStart) && covered < blocks)
        throw EParseError(Format("%s extent record for block %d ends short", {name, at}));
    }
  }
  // Reached with blocks missing when the inline extents stop early at a zero count, since the
  // overflow tree is searched only after eight full slots.
  if (covered < blocks)
    throw EParseError(Format("%s extents cover %d of its %d blocks", {name, covered, blocks}));
  return list.ToArray();
}

TExtentsTree& THfs::ExtentsTree() {
  // Opened on first use and then kept, so the fork's blocks are claimed once. The member is set
  // only after Create succeeds.
  if (!ExtentsOverflow) {
    int64_t size = 0;
    TRunArray runs = ReadForkRuns(HfsVh::ExtentsFork, HfsExtentsFileId, "HFS+ extents overflow file", size);
    ExtentsOverflow = TExtentsTree::Create(*this, std::move(runs), size, "HFS+ extents overflow tree");
  }
  return *ExtentsOverflow;
}

void THfs::ReadAllocationFile() {
  int64_t size = 0;
  const TRunArray runs = ReadForkRuns(HfsVh::AllocationFork, HfsAllocationFileId, "HFS+ allocation file", size);
  // One bit per block, rounded up: 1001 blocks need 126 bytes. The file may be longer, and the
  // excess is not read.
  const int64_t bytes = CeilDiv(BlockCount, 8);
  if (size < bytes)
    throw EParseError(
        Format("HFS+ allocation file of %d bytes cannot map %d blocks", {size, BlockCount}));
  TBytes data(static_cast<size_t>(bytes));
  ReadFileBytes(runs, size, 0, data.data(), bytes, "HFS+ allocation file");
  // HFS+ stores block 0 in the top bit of the first byte, so the bits are taken most significant
  // first.
  Allocation = std::make_unique<TBitVector>(TBitVector::CreateFromMsbBytes(std::move(data), BlockCount));
}

bool THfs::LocateJournal(int64_t& offset, int64_t& size) {
  // Returns false when there is no journal to check: either the volume is not journaled, or the
  // journal is still waiting to be initialised. A journal on another device or outside the volume
  // throws instead.
  if ((Attributes & HfsVh::AttrJournaled) == 0) return false;
  const int64_t block = Header->ReadBe32(HfsVh::JournalInfoBlock);
  if (block >= BlockCount)
    throw EParseError(Format("HFS+ journal info block %d lies outside the volume", {block}));
  Claims->Claim(block * BlockSize, BlockSize, "HFS+ journal info block");
  const TParseBuffer jib = Container->ReadStructure("HFS+ journal info block",
                                                    Start + block * BlockSize, HfsJib::ReadSize);
  const uint32_t flags = jib.ReadBe32(HfsJib::Flags);
  offset = ReadBe64NonNegative(jib, HfsJib::Offset, "HFS+ journal info block");
  size = ReadBe64NonNegative(jib, HfsJib::Size, "HFS+ journal info block");
  if ((flags & HfsJib::FlagOtherDev) != 0 || (flags & HfsJib::FlagInFs) == 0)
    throw EParseError(TReasonKind::rkUnsupported, "HFS+ journal on another device is not supported");
  // Such a journal has no contents yet, so its header is not read and its area is not claimed.
  if ((flags & HfsJib::FlagNeedInit) != 0) return false;
  const int64_t area = static_cast<int64_t>(BlockSize) * BlockCount;
  // Testing offset first keeps area - offset from going negative, and comparing against that
  // difference avoids adding two values that could overflow together.
  if (size <= 47 || offset > area || size > area - offset)
    throw EParseError(Format("HFS+ journal at %d+%d lies outside the volume", {offset, size}));
  Claims->Claim(offset, size, "HFS+ journal");
  JournalStart = Start + offset;
  return true;
}

void THfs::CheckJournal() {
  int64_t offset = 0;
  int64_t size = 0;
  if (!LocateJournal(offset, size)) return;
  JournalSize = size;
  TBytes raw(HfsJh::ReadSize);
  Container->ReadAt(JournalStart, raw.data(), HfsJh::ReadSize);
  bool little = false;
  // The journal header may be in either byte order, unlike the big-endian structures around it.
  // The magic tells which, and the readers below follow that choice.
  if (ReadLe32At(raw, HfsJh::Magic) == HfsJh::MagicValue)
    little = true;
  else if (ReadBe32At(raw, HfsJh::Magic) != HfsJh::MagicValue)
    throw EDeclined(TReasonKind::rkDamaged, Unclean("HFS+ journal header magic is missing"));
  const TParseBuffer jh("HFS+ journal header", raw, JournalStart);
  auto u32 = [&](int64_t at) { return little ? jh.ReadU32(at) : jh.ReadBe32(at); };
  auto i64 = [&](int64_t at) {
    // A negative little-endian value passes here but cannot survive the size comparison or the
    // range test that follow.
    return little ? jh.ReadI64(at) : ReadBe64NonNegative(jh, at, "HFS+ journal header");
  };
  if (u32(HfsJh::Endian) != HfsJh::EndianValue)
    throw EDeclined(TReasonKind::rkDamaged, Unclean("HFS+ journal header endian marker is wrong"));
  const uint32_t stored = u32(HfsJh::Checksum);
  TBytes zeroed = raw;
  // The checksum is computed with its own field set to zero, so this is done on a copy, after the
  // stored value was read.
  std::memset(zeroed.data() + HfsJh::Checksum, 0, 4);
  if (HfsJournalChecksum(zeroed.data(), HfsJh::ChecksumLength) != stored)
    throw EDeclined(TReasonKind::rkDamaged, Unclean("HFS+ journal header fails its checksum"));
  const int64_t jsize = i64(HfsJh::Size);
  if (jsize != size)
    throw EParseError(Format("HFS+ journal header says %d bytes, the info block %d", {jsize, size}));
  int64_t start = i64(HfsJh::Start);
  int64_t end = i64(HfsJh::End);
  const int64_t headerSize = u32(HfsJh::HeaderSize);
  if (start < 1 || start > jsize || end < 1 || end > jsize || headerSize == 0)
    throw EDeclined(TReasonKind::rkDamaged, Unclean("HFS+ journal header is malformed"));
  // The ring wraps to just after the header.
  if (start == jsize) start = headerSize;
  if (end == jsize) end = headerSize;
  if (start != end)
    throw EDeclined(TReasonKind::rkUnclean,
                    Unclean("HFS+ journal holds transactions that were not replayed"));
}

void THfs::ReadCatalog(TVolumeMap& map) {
  std::unique_ptr<TCatalogTree> catalog =
      TCatalogTree::Create(*this, CatalogRuns, CatalogSize, "HFS+ catalog tree");
  CaseText = catalog->CaseSensitive ? "case-sensitive" : "case-insensitive";
  std::unique_ptr<TParseBuffer> node;
  int32_t index = -1;
  // The record keyed by the root folder's id and an empty name is its thread, which carries the
  // folder's own name. For the root that is the volume label.
  if (catalog->FindExact(CatalogSearchKey(HfsRootFolderId, ""), node, index)) {
    int64_t data = 0;
    int64_t end = 0;
    catalog->RecordData(*node, index, data, end);
    if (node->ReadBe16(data) == HfsCat::RecordFolderThread)
      map.Label = catalog->ReadName(*node, data + HfsCat::ThreadName, end);
  }
  // Walks private/var/vm one level at a time. An id of 0 means not found and skips the remaining
  // steps. The names are lower-case ASCII because CompareKey folds only the stored side.
  uint32_t id = FindFolder(*catalog, HfsRootFolderId, "private");
  if (id != 0) id = FindFolder(*catalog, id, "var");
  if (id != 0) id = FindFolder(*catalog, id, "vm");
  if (id != 0) FindDiscardables(*catalog, id, map);
  KeepSharedDiscardables(*catalog, map);
}

void THfs::KeepSharedDiscardables(TCatalogTree& catalog, TVolumeMap& map) {
  // Marks the blocks used by files that are not on the discardable list. The scan covers the whole
  // catalog, so it is skipped when there is nothing to protect.
  if (map.DiscardableClusters() == 0) return;
  std::vector<uint32_t> own;
  for (const TDiscardable& d : map.Discardables) own.push_back(static_cast<uint32_t>(d.FileId));
  TBitVector others(BlockCount);
  std::string problem;
  problem = WalkOtherFiles([&] {
      std::unique_ptr<TParseBuffer> node;
      int32_t index = -1;
      // BuildForkRuns may search the extents tree during this scan, but that tree has its own
      // Visited bits, so the catalog scan is not disturbed.
      for (bool more = catalog.FirstRecord(node, index); more; more = catalog.NextRecord(node, index)) {
        int64_t data = 0;
        int64_t end = 0;
        catalog.RecordData(*node, index, data, end);
        if (node->ReadBe16(data) != HfsCat::RecordFile) continue;
        if (end - data < HfsCat::FileRecordSize)
          throw EParseError(Format("%s record %d: catalog file record is short", {node->Name(), index}));
        const uint32_t id = node->ReadBe32(data + HfsCat::RecordId);
        // A listed file must not count as another user of its own blocks, or each one would
        // conflict with itself.
        if (std::find(own.begin(), own.end(), id) != own.end()) continue;
        const std::string name = Format("HFS+ file %d", {static_cast<int64_t>(id)});
        for (const int64_t fork : {HfsCat::FileDataFork, HfsCat::FileResourceFork}) {
          int64_t size = 0;
          // Passes claim as false, because these forks only feed the others bitmap.
          const TRunArray runs =
              BuildForkRuns(node->Slice(name, data + fork, HfsFork::Size), id, name, size, false);
          for (const TExtent& e : RunsToExtents(runs)) others.SetRange(e.Start, e.Length, true);
        }
      }
  });
  KeepDiscardablesOthersUse(map, others, problem);
}

uint32_t THfs::FindFolder(TCatalogTree& catalog, uint32_t parent, const std::string& name) {
  std::unique_ptr<TParseBuffer> node;
  int32_t index = -1;
  // Returns 0 both for a missing name and for an entry that is not a folder, so callers need a
  // single test.
  if (!catalog.FindExact(CatalogSearchKey(parent, name), node, index)) return 0;
  int64_t data = 0;
  int64_t end = 0;
  catalog.RecordData(*node, index, data, end);
  if (node->ReadBe16(data) != HfsCat::RecordFolder) return 0;
  return node->ReadBe32(data + HfsCat::RecordId);
}

void THfs::FindDiscardables(TCatalogTree& catalog, uint32_t folder, TVolumeMap& map) {
  std::unique_ptr<TParseBuffer> node;
  int32_t index = -1;
  // The folder's thread record has an empty name and so sorts before its children, which makes it
  // the starting point for reading them in order.
  if (!catalog.FindExact(CatalogSearchKey(folder, ""), node, index)) return;
  // The limit counts the records looked at, not the matches, so a huge folder cannot keep the loop
  // going.
  for (int32_t seen = 0; seen < HfsMaxVmRecords; ++seen) {
    if (!catalog.NextRecord(node, index)) return;
    int64_t key = 0;
    int64_t keyLength = 0;
    catalog.RecordKey(*node, index, key, keyLength);
    // Children of one folder are adjacent in key order, so the first record with another parent
    // ends the listing.
    if (node->ReadBe32(key + HfsCat::KeyParent) != folder) return;
    int64_t data = 0;
    int64_t end = 0;
    catalog.RecordData(*node, index, data, end);
    if (node->ReadBe16(data) != HfsCat::RecordFile) continue;
    // The folded form is used only for matching; the reported name is read again unfolded. On a
    // case-sensitive volume "SleepImage" does not match "sleepimage".
    const std::string match = catalog.ReadFoldedName(*node, key + HfsCat::KeyNameLength, key + keyLength);
    TDiscardKind kind;
    if (match == "sleepimage")
      kind = TDiscardKind::dkHibernation;
    else if (match.size() >= 8 && match.compare(0, 8, "swapfile") == 0)
      kind = TDiscardKind::dkPageFile;
    else
      continue;
    const std::string name = catalog.ReadName(*node, key + HfsCat::KeyNameLength, key + keyLength);
    TDiscardable item;
    if (ReadDiscardableFile(catalog, *node, index, name, kind, item)) AddDiscardable(map.Discardables, item);
  }
}

bool THfs::ReadDiscardableFile(TCatalogTree& catalog, const TParseBuffer& node, int32_t index,
                               const std::string& name, TDiscardKind kind, TDiscardable& result) {
  // Returns false for entries to pass over, such as empty or non-regular files. A malformed record
  // or fork throws, which makes Run drop the label and the whole discardable list.
  int64_t data = 0;
  int64_t end = 0;
  catalog.RecordData(node, index, data, end);
  if (node.ReadBe16(data) != HfsCat::RecordFile) return false;
  if (end - data < HfsCat::FileRecordSize)
    throw EParseError(Format("%s: catalog file record is short", {name}));
  if ((node.ReadBe16(data + HfsCat::FileMode) & HfsCat::ModeTypeMask) != HfsCat::ModeRegular)
    return false;
  int64_t size = 0;
  const TRunArray runs = BuildForkRuns(node.Slice(name, data + HfsCat::FileDataFork, HfsFork::Size),
                                       node.ReadBe32(data + HfsCat::RecordId), name, size);
  if (size == 0) return false;
  CheckRunsCover(runs, size, BlockSize, name);
  result = TDiscardable();
  result.Kind = kind;
  result.Name = name;
  result.Size = size;
  result.Active = false;
  result.Extents = RunsToExtents(runs);
  result.FileId = node.ReadBe32(data + HfsCat::RecordId);
  // Each block of the file must also be marked used in the allocation file. An extent of 8 blocks
  // from 100 with only 7 bits set means the catalog and the bitmap disagree.
  for (const TExtent& e : result.Extents)
    if (Allocation->CountSet(e.Start, e.Length) != e.Length)
      throw EParseError(Format("%s: a block from %d on is marked free", {name, e.Start}));
  if (kind == TDiscardKind::dkHibernation) {
    // Filled with zeros, so a file shorter than the header still gives a defined signature value.
    TBytes head(SleepHeaderSize, 0);
    ReadFileBytes(runs, size, 0, head.data(), std::min<int64_t>(SleepHeaderSize, size), name);
    const uint32_t sig = ReadLe32At(head, SleepSignatureOffset);
    for (uint32_t s : SleepSignatures)
      if (sig == s || Reverse32(sig) == s) result.Active = true;
  }
  return true;
}

}  // namespace pelmor
