// VMDK sparse reader: the header, the embedded descriptor, both grain directories and
// every grain table are checked and claimed at open, so block queries afterwards only
// look up the tables.
#include "engine/containers/vmdk.h"

#include <algorithm>
#include <iterator>

#include "engine/core/arith.h"
#include "engine/core/errors.h"
#include "engine/core/paths.h"

namespace pelmor {

namespace {

std::string GrainOverlap(int64_t offset, int64_t bytes) {
  return Format("Grain at 0x%x (%d bytes) overlaps another structure", {offset, bytes});
}

}  // namespace

// Claimed byte ranges of one extent, 16 bytes a range, each claim checked at once. Every
// claim starts on a sector (or grain) boundary, so its end is rounded up to the next one
// without changing any verdict; a claim that continues the previous one lengthens its
// range, so the ranges of a well-formed file stay few however many tables or grains it
// has. The ranges live in sorted runs of falling sizes, the last two merged whenever the
// newer is as long as the older: a claim costs a binary search per run, and any order of
// claims n log n in all.
class TVmdkClaims {
 public:
  explicit TVmdkClaims(int64_t unit) : unit_(unit) {}

  // -1, or the start of the claim when it overlaps an earlier one.
  int64_t Claim(int64_t start, int64_t length) {
    // An empty claim overlaps nothing and is not recorded.
    if (length <= 0) return -1;
    // With a unit of 512, a claim of 700 bytes at 1024 is rounded to two units and ends at 2048.
    const int64_t end = start + (length + unit_ - 1) / unit_ * unit_;
    for (const auto& run : runs_) {
      // Ranges within a run are sorted and do not overlap, so two neighbours settle the matter:
      // the first range starting after the claim must not begin before its end, and the one before
      // must not reach past its start. A refused claim changes nothing.
      auto next = std::upper_bound(run.begin(), run.end(), start,
                                   [](int64_t at, const TExtent& e) { return at < e.Start; });
      if (next != run.end() && next->Start < end) return start;
      if (next != run.begin() && std::prev(next)->End() > start) return start;
    }
    if (lastRun_ >= 0) {
      TExtent& last = runs_[static_cast<size_t>(lastRun_)][lastIndex_];
      // Growing the range in place keeps its run in order, because the checks above have shown
      // that nothing lies between the old end and the new one.
      if (last.End() == start) {
        last.Length = end - last.Start;
        return -1;
      }
    }
    runs_.push_back({TExtent{start, end - start}});
    // Keeps run lengths strictly falling from oldest to newest. If nothing touches, runs of 4, 2
    // and 1 ranges plus a new run of 1 merge to 2, then 4, then 8, leaving a single run.
    while (runs_.size() >= 2 && runs_[runs_.size() - 2].size() <= runs_.back().size()) {
      std::vector<TExtent> merged;
      merged.reserve(runs_[runs_.size() - 2].size() + runs_.back().size());
      const auto byStart = [](const TExtent& x, const TExtent& y) { return x.Start < y.Start; };
      std::merge(runs_[runs_.size() - 2].begin(), runs_[runs_.size() - 2].end(),
                 runs_.back().begin(), runs_.back().end(), std::back_inserter(merged), byStart);
      // Joins ranges that touch, with w at the last one kept: 0..512, 512..1024 and 2048..2560
      // become 0..1024 and 2048..2560. The merged list is never empty, as each run holds at least
      // one range.
      size_t w = 0;
      for (size_t i = 1; i < merged.size(); ++i) {
        if (merged[i].Start == merged[w].End())
          merged[w].Length += merged[i].Length;
        else
          merged[++w] = merged[i];
      }
      merged.resize(w + 1);
      runs_.pop_back();
      runs_.back() = std::move(merged);
    }
    // The range holding this claim, for the next claim to continue.
    lastRun_ = static_cast<int64_t>(runs_.size()) - 1;
    // Merging may have moved the new range or joined it to another, so it is looked up again. Some
    // range starts at or below the claim, which is why stepping back from the upper bound is
    // valid.
    const auto& run = runs_.back();
    auto at = std::upper_bound(run.begin(), run.end(), start,
                               [](int64_t v, const TExtent& e) { return v < e.Start; });
    lastIndex_ = static_cast<size_t>(std::prev(at) - run.begin());
    return -1;
  }

 private:
  // Size in bytes to which claims are rounded up: 512 for metadata, the grain size for grains.
  int64_t unit_;
  std::vector<std::vector<TExtent>> runs_;
  // -1 until the first claim is stored, so that there is no range to continue yet.
  int64_t lastRun_ = -1;
  size_t lastIndex_ = 0;
};

namespace {

// Appended straight to a message, hence the leading semicolon; the messages it follows end without
// punctuation.
const char* const kVmwareHint = "; open and cleanly close the disk in VMware first";

class TVmdkContainerClass final : public TContainerClass {
 public:
  TContainerFormat Format() const override { return TContainerFormat::cfVmdk; }
  // Looks at the signature alone, after making sure that four bytes exist. A file accepted here
  // can still be refused by ReadHeader.
  bool Probe(const TImageFile& file) const override {
    if (file.Size() < 4) return false;
    return file.ReadStructure("VMDK header", 0, 4).ReadU32(VmdkHeader::kMagic) == VmdkMagic;
  }
  std::unique_ptr<TContainer> Create(std::unique_ptr<TImageFile> file) const override {
    return std::make_unique<TVmdkContainer>(std::move(file));
  }
  std::string ClassName() const override { return "TVmdkContainer"; }
};

}  // namespace

// ---------------------------------------------------------------------------------

TVmdkDisk::TVmdkDisk(std::unique_ptr<TImageFile> file) : TContainer(std::move(file)) {}

TVmdkDisk::~TVmdkDisk() = default;

// The descriptor is absent for a piece of a split disk, since ReadEmbeddedDescriptor returns
// before storing one; the details are then empty.
std::string TVmdkDisk::Details() const {
  return descriptor_ ? descriptor_->Details() : std::string();
}

// For disk.vmdk the lock is disk.vmdk.lck beside it. A file and a folder of that name both count
// as a lock.
void CheckVmdkLock(const std::string& fileName) {
  const std::string lock = fileName + ".lck";
  if (IsFilePath(lock) || IsFolderPath(lock))
    throw EDeclined(TReasonKind::rkInUse,
                    Format("%s exists: VMware holds the disk, or was not shut down cleanly; "
                           "power the VM off or remove the lock",
                           {lock}));
}

// ---------------------------------------------------------------------------------

const TContainerClass& TVmdkContainer::ClassObject() {
  static const TVmdkContainerClass instance;
  return instance;
}

TVmdkContainer::TVmdkContainer(std::unique_ptr<TImageFile> file)
    : TVmdkContainer(std::move(file), false) {}

// isPiece_ has to be set before Open, which consults it while reading the header and the
// descriptor. Open raises on a bad file, so a constructed container has passed its checks.
TVmdkContainer::TVmdkContainer(std::unique_ptr<TImageFile> file, bool isPiece)
    : TVmdkDisk(std::move(file)), isPiece_(isPiece) {
  Open();
}

// Opens an extent that belongs to a split disk: a missing embedded descriptor is accepted, and one
// with a descriptor heading is refused, the reverse of the public constructor.
std::unique_ptr<TVmdkContainer> TVmdkContainer::CreatePiece(std::unique_ptr<TImageFile> file) {
  return std::unique_ptr<TVmdkContainer>(new TVmdkContainer(std::move(file), true));
}

// Defined in this file because std::unique_ptr needs the complete TVmdkClaims type to delete it.
TVmdkContainer::~TVmdkContainer() = default;

// The order matters. ReadHeader sets the geometry, the sector positions and the overhead limit;
// ReadEmbeddedDescriptor compares its extent with that geometry; ReadDirectories needs both sets
// of claims. The claims serve the opening checks only and are dropped afterwards to free their
// memory.
void TVmdkContainer::Open() {
  ClearTableCache();
  metadataClaims_ = std::make_unique<TVmdkClaims>(512);
  CheckVmdkLock(file_->Name());
  ReadHeader();
  ReadEmbeddedDescriptor();
  ReadDirectories();
  metadataClaims_.reset();
  grainClaims_.reset();
}

void TVmdkContainer::ReadHeader() {
  namespace H = VmdkHeader;
  const int64_t fileSize = file_->Size();
  if (fileSize < H::kSize)
    throw EParseError(
        Format("%s: %d bytes is too short for a VMDK header", {Name(), fileSize}));
  TParseBuffer header = file_->ReadStructure("VMDK header", 0, H::kSize);
  if (header.ReadU32(H::kMagic) != VmdkMagic) throw EParseError("No VMDK signature");
  const uint32_t version = header.ReadU32(H::kVersion);
  if (version > VmdkMaxVersion)
    throw EDeclined(TReasonKind::rkUnsupported,
                    Format("VMDK sparse extent version %d is not supported", {version}));
  const uint32_t flags = header.ReadU32(H::kFlags);
  // The message names the lowest unknown bit: 0x60 is reported as bit 5. The count of trailing
  // zeros is undefined for 0, which the condition rules out.
  if (const uint32_t unknown = flags & ~VmdkKnownFlags)
    throw EDeclined(TReasonKind::rkUnsupported,
                    Format("Header flag bit %d is not understood", {__builtin_ctz(unknown)}));
  // A directory offset of all ones means that the real one is stored at the end of the stream, so
  // it is refused together with compression and markers.
  const uint64_t dirOffset = header.ReadU64(H::kDirOffset);
  if ((flags & (VmdkFlagCompressed | VmdkFlagMarkers)) != 0 ||
      header.ReadU16(H::kCompression) != 0 || dirOffset == ~uint64_t{0})
    throw EDeclined(TReasonKind::rkUnsupported,
                    "streamOptimized (compressed) disk: convert it to monolithicSparse with "
                    "VMware or qemu-img first");
  if ((flags & VmdkFlagLineTest) != 0 && !header.HasText(H::kLineEnding, VmdkLineEndingBytes))
    throw EParseError(
        "The line-ending test bytes are wrong: the file was corrupted by a text-mode transfer");
  // Given in sectors: 128 means grains of 65,536 bytes. Zero is tested separately, and the upper
  // limit comes before the value is multiplied by 512.
  const uint64_t grain = header.ReadU64(H::kGrainSize);
  if (grain == 0 || grain > static_cast<uint64_t>(VmdkMaxGrainSectors) || !IsPowerOfTwo(grain))
    throw EParseError(Format("Grain size %d sectors is not a power of two up to %d",
                             {grain, VmdkMaxGrainSectors}));
  const uint64_t capacity = header.ReadU64(H::kCapacity);
  if (capacity == 0 || capacity > static_cast<uint64_t>(VmdkMaxCapacity))
    throw EParseError(
        Format("Capacity of %d sectors is not 1..%d", {capacity, VmdkMaxCapacity}));
  // Set before the remaining fields are judged, because the grain claims at the end of this method
  // take their unit from BlockSize().
  SetGeometry(TContainerFormat::cfVmdk, static_cast<int64_t>(capacity) * 512, 512,
              static_cast<int64_t>(grain) * 512);
  version_ = static_cast<int32_t>(version);
  flags_ = flags;
  const uint64_t descriptorOffset = header.ReadU64(H::kDescriptorOffset);
  const uint64_t descriptorSize = header.ReadU64(H::kDescriptorSize);
  const uint32_t entries = header.ReadU32(H::kGtEntries);
  const uint64_t redundantOffset = header.ReadU64(H::kRedundantDirOffset);
  const uint64_t overhead = header.ReadU64(H::kOverhead);

  if (header.ReadU8(H::kUncleanShutdown) != 0)
    throw EDeclined(TReasonKind::rkUnclean,
                    std::string("The extent was not closed cleanly, so its grain tables may be "
                                "stale") +
                        kVmwareHint);
  if (entries < 1 || entries > VmdkMaxTableEntries)
    throw EParseError(Format("%d grain table entries per table is not 1..%d",
                             {entries, VmdkMaxTableEntries}));
  entriesPerTable_ = entries;
  // Offsets above the largest file are refused below as outside the overhead or file.
  const auto clampSectors = [](uint64_t v) {
    // The cap of 2^50 sectors keeps the byte offset at or below 2^59, so later multiplications by
    // 512 cannot overflow, while the value stays too large to pass the overhead check.
    return static_cast<int64_t>(std::min<uint64_t>(v, uint64_t{1} << 50));
  };
  if (descriptorOffset != 0) {
    if (descriptorSize < 1 || descriptorSize > static_cast<uint64_t>(VmdkMaxDescriptorSectors))
      throw EParseError(Format("Descriptor of %d sectors is not 1..%d",
                               {descriptorSize, VmdkMaxDescriptorSectors}));
    descriptorSector_ = clampSectors(descriptorOffset);
    descriptorBytes_ = static_cast<int64_t>(descriptorSize) * 512;
  } else {
    descriptorSector_ = 0;
    descriptorBytes_ = 0;
    // A whole disk must carry its descriptor, so an extent without one is taken for a piece;
    // RefuseAsPiece does not return.
    if (!isPiece_) RefuseAsPiece();
  }
  // The sign test catches offsets with the top bit set, which are no usable sector numbers.
  if (dirOffset == 0 || static_cast<int64_t>(dirOffset) < 0)
    throw EParseError("The header names no grain directory");
  dirSector_ = clampSectors(dirOffset);
  if ((flags & VmdkFlagRedundantDir) != 0) {
    // A redundant directory at the same sector as the main one would be no second copy, so the two
    // offsets must differ.
    if (redundantOffset == 0 || static_cast<int64_t>(redundantOffset) < 0 ||
        redundantOffset == dirOffset)
      throw EParseError(
          "The redundant grain directory flag is set but the header names no distinct "
          "redundant directory");
    redundantDirSector_ = clampSectors(redundantOffset);
  } else {
    redundantDirSector_ = 0;
  }
  // The overhead must fit in the file's whole sectors. It then serves as the outer limit for
  // metadata and the inner limit for grains, so it has to be stored before the first ClaimMetadata
  // call.
  if (overhead == 0 || overhead > static_cast<uint64_t>(fileSize / 512))
    throw EParseError(Format("Metadata overhead of %d sectors is not 1..%d, the file's length",
                             {overhead, fileSize / 512}));
  overheadSectors_ = static_cast<int64_t>(overhead);
  ClaimMetadata("Header", 0, H::kSize);
  if (descriptorSector_ != 0) ClaimMetadata("Descriptor", descriptorSector_, descriptorBytes_);
  grainClaims_ = std::make_unique<TVmdkClaims>(BlockSize());
}

// Raises in every case. The descriptor file is named in the message only if a name can be derived
// from this one and that file proves to be a descriptor.
void TVmdkContainer::RefuseAsPiece() const {
  std::string descriptor;
  if (VmdkPieceDescriptorName(file_->Name(), descriptor) && IsVmdkDescriptorFile(descriptor))
    throw EDeclined(TReasonKind::rkNotImage,
                    Format("This file is one piece of a split disk, not the disk; open its "
                           "descriptor file %s instead",
                           {descriptor}));
  throw EDeclined(TReasonKind::rkNotImage,
                  "This file is one piece of a split disk, not the disk; open the disk's "
                  "descriptor file instead");
}

// Requires a structure to end within the overhead and to share no sector with an earlier one. With
// 128 sectors of overhead, 1024 bytes at sector 127 are refused, as only 512 are left. It needs
// metadataClaims_, so it can be called during Open only.
void TVmdkContainer::ClaimMetadata(const std::string& name, int64_t sector, int64_t bytes) {
  // sector <= 2^50 and bytes < 2^31: no overflow below.
  if (sector < 0 || sector * 512 > overheadSectors_ * 512 ||
      overheadSectors_ * 512 - sector * 512 < bytes)
    throw EParseError(Format("%s at sector %d (%d bytes) lies outside the %d-sector metadata "
                             "overhead",
                             {name, sector, bytes, overheadSectors_}));
  const int64_t start = sector * 512;
  const int64_t end = start + bytes;
  if (bytes <= 0) return;
  if (metadataClaims_->Claim(start, end - start) >= 0)
    throw EParseError(TReasonKind::rkDamaged, "A block or table overlaps another structure");
}

// The byte count is narrowed to 32 bits, so callers limit the entries first: the directory by
// VmdkMaxDirEntries, a table by VmdkMaxTableEntries.
TLongWordArray TVmdkContainer::ReadWords(const std::string& name, int64_t sector,
                                         int64_t entries) const {
  TParseBuffer buffer =
      file_->ReadStructure(name, sector * 512, static_cast<int32_t>(entries * 4));
  TLongWordArray words(static_cast<size_t>(entries));
  for (int64_t i = 0; i < entries; ++i) words[static_cast<size_t>(i)] = buffer.ReadU32(i * 4);
  return words;
}

void TVmdkContainer::ReadEmbeddedDescriptor() {
  if (descriptorSector_ == 0) return;
  TParseBuffer area = file_->ReadStructure("Descriptor", descriptorSector_ * 512,
                                           static_cast<int32_t>(descriptorBytes_));
  const std::string text = area.ReadAnsiText(0, area.Size());
  // A piece may reserve a descriptor area, as long as no descriptor heading stands in it.
  if (isPiece_) {
    if (HasDescriptorHeading(text))
      throw EParseError(Format(
          "%s is named as a piece of a split disk but carries a descriptor of its own", {Name()}));
    return;
  }
  if (text.empty()) RefuseAsPiece();
  auto descriptor = std::make_unique<TVmdkDescriptor>(text);
  // The type is judged before the extent lines, so that a disk of another kind is refused by its
  // type and not by some detail of its extents.
  if (!SameTextAscii(descriptor->CreateType(), VmdkCreateTypeMonolithic))
    throw EDeclined(TReasonKind::rkUnsupported,
                    Format("The extent's own descriptor says %s, not monolithicSparse; convert "
                           "the disk with VMware or qemu-img",
                           {descriptor->CreateType()}));
  descriptor->ParseExtents();
  if (descriptor->ExtentCount() == 0) throw EParseError("The descriptor names no extent");
  if (descriptor->ExtentCount() > 1)
    throw EDeclined(TReasonKind::rkUnsupported,
                    "The disk has more than one extent, which a monolithicSparse disk never has");
  descriptor->CheckExtent(0, false);
  const int64_t sectors = descriptor->Extents[0].Sectors;
  // The size is stated twice, in the extent line and in the header; a disagreement leaves no way
  // to tell which is right.
  if (sectors != VirtualSize() / 512)
    throw EParseError(Format("The extent line claims %d sectors, the header %d",
                             {sectors, VirtualSize() / 512}));
  descriptor->CheckIdentity();
  // Stored after the last check, so descriptor_ never holds a descriptor that was refused.
  descriptor_ = std::move(descriptor);
}

void TVmdkContainer::ReadDirectories() {
  absentCount_ = zeroCount_ = presentCount_ = 0;
  const int64_t blocks = BlockCount();
  // A 10 GiB disk with 64 KiB grains has 163,840 of them; at 512 entries a table that takes 320
  // directory entries.
  dirEntries_ = CeilDiv(blocks, entriesPerTable_);
  if (dirEntries_ > VmdkMaxDirEntries)
    throw EParseError(Format("Grain directory of %d entries exceeds %d",
                             {dirEntries_, VmdkMaxDirEntries}));
  // Claiming comes before reading, so a directory outside the overhead is refused before its bytes
  // are fetched. The tables below follow the same order.
  ClaimMetadata("Grain directory", dirSector_, dirEntries_ * 4);
  directory_ = ReadWords("Grain directory", dirSector_, dirEntries_);
  TLongWordArray redundant;
  const bool hasRedundant = redundantDirSector_ != 0;
  if (hasRedundant) {
    ClaimMetadata("Redundant grain directory", redundantDirSector_, dirEntries_ * 4);
    redundant = ReadWords("Redundant grain directory", redundantDirSector_, dirEntries_);
  }
  const std::string distinctMessage =
      "Grain directory entry %d and its redundant copy do not name two distinct tables";
  for (int64_t j = 0; j < dirEntries_; ++j) {
    const uint32_t entry = directory_[static_cast<size_t>(j)];
    const uint32_t copy = hasRedundant ? redundant[static_cast<size_t>(j)] : 0;
    if (entry == 0) {
      // An entry without a table must be without one in both directories; otherwise the copies
      // contradict each other.
      if (copy != 0)
        throw EDeclined(TReasonKind::rkDamaged, Format(distinctMessage, {j}) + kVmwareHint);
      // The last table may cover fewer grains than it has entries. With 1,000 grains and 512
      // entries a table, entry 0 stands for 512 absent grains and entry 1 for 488.
      absentCount_ += std::min(entriesPerTable_, blocks - j * entriesPerTable_);
      continue;
    }
    if (hasRedundant && (copy == 0 || copy == entry))
      throw EDeclined(TReasonKind::rkDamaged, Format(distinctMessage, {j}) + kVmwareHint);
    const std::string name = Format("Grain table %d", {j});
    ClaimMetadata(name, entry, entriesPerTable_ * 4);
    TParseBuffer table =
        file_->ReadStructure(name, int64_t{entry} * 512, static_cast<int32_t>(entriesPerTable_ * 4));
    if (hasRedundant) {
      const std::string copyName = Format("Redundant grain table %d", {j});
      ClaimMetadata(copyName, copy, entriesPerTable_ * 4);
      TParseBuffer copyTable = file_->ReadStructure(copyName, int64_t{copy} * 512,
                                                    static_cast<int32_t>(entriesPerTable_ * 4));
      // The two tables are compared byte for byte. Their grains are then judged once, from the
      // first table, or each grain would be claimed twice.
      if (!std::equal(table.Data(), table.Data() + table.Size(), copyTable.Data()))
        throw EDeclined(TReasonKind::rkDamaged,
                        Format("Grain table %d and its redundant copy disagree", {j}) +
                            kVmwareHint);
    }
    // Runs over the full table, including entries past the last grain, which JudgeEntry requires
    // to be zero.
    for (int64_t k = 0; k < entriesPerTable_; ++k)
      JudgeEntry(j * entriesPerTable_ + k, table.ReadU32(k * 4));
  }
}

// Sorts one table entry into absent, zero or present and counts it. An unused entry past the end
// of the disk is skipped without being counted, so the three counts add up to BlockCount().
void TVmdkContainer::JudgeEntry(int64_t grain, uint32_t entry) {
  if (entry == 0) {
    if (grain < BlockCount()) ++absentCount_;
    return;
  }
  if (grain >= BlockCount())
    throw EParseError(Format("A grain table entry maps grain %d beyond the %d-byte disk",
                             {grain, VirtualSize()}));
  // The value 1 means a zero grain only if the header flag says so. Without the flag it is an
  // ordinary sector number, and the next check refuses it because sector 1 lies within the
  // overhead.
  if (entry == 1 && (flags_ & VmdkFlagZeroGrains) != 0) {
    ++zeroCount_;
    return;
  }
  if (entry < overheadSectors_)
    throw EParseError(Format("Grain %d at sector %d lies inside the %d-sector metadata overhead",
                             {grain, entry, overheadSectors_}));
  const int64_t offset = int64_t{entry} * 512;
  // Grains must start on a multiple of their own size: with 128-sector grains, sector 256 passes
  // and sector 300 does not. grainClaims_ relies on this when it rounds a claim up to a whole
  // grain.
  if (offset % BlockSize() != 0)
    throw EDeclined(TReasonKind::rkUnsupported,
                    Format("Grain %d at sector %d is off the grain boundary; re-create the disk "
                           "with qemu-img convert or VBoxManage clonemedium",
                           {grain, entry}));
  // The last grain needs only the bytes the disk still has. For a 100 KiB disk with 64 KiB grains,
  // grain 1 needs 36 KiB, so the file may end there.
  const int64_t bytes = std::min(BlockSize(), VirtualSize() - grain * BlockSize());
  const int64_t fileSize = file_->Size();
  if (offset > fileSize || fileSize - offset < bytes)
    throw EParseError(Format("Grain %d at sector %d lies outside the %d-byte file",
                             {grain, entry, fileSize}));
  const int64_t overlap = grainClaims_->Claim(offset, bytes);
  if (overlap >= 0) throw EParseError(TReasonKind::rkDamaged, GrainOverlap(overlap, bytes));
  ++presentCount_;
}

// Returns the raw table entry, or 0 when the index is outside the directory or no table exists.
// Tables are read on demand and kept in a few slots.
uint32_t TVmdkContainer::GrainEntry(int64_t index) const {
  const int64_t j = index / entriesPerTable_;
  // Division rounds toward zero, so index -1 would give directory entry 0; the sign therefore
  // needs its own test.
  if (index < 0 || j >= dirEntries_) return 0;
  const uint32_t sector = directory_[static_cast<size_t>(j)];
  if (sector == 0) return 0;
  const auto k = static_cast<size_t>(index % entriesPerTable_);
  for (const TVmdkGtSlot& slot : tableCache_)
    if (slot.Index == j) return slot.Table[k];
  TVmdkGtSlot& slot = tableCache_[static_cast<size_t>(nextSlot_)];
  // The slot is marked empty while it is refilled. If the read raises, no slot is left labelled
  // with a table it doesn't hold.
  slot.Index = -1;
  slot.Table = ReadWords("Grain table", sector, entriesPerTable_);
  slot.Index = j;
  // Slots are replaced in turn, whatever their recent use; a hit above does not change the order.
  nextSlot_ = (nextSlot_ + 1) % static_cast<int32_t>(tableCache_.size());
  return slot.Table[k];
}

void TVmdkContainer::ClearTableCache() const {
  for (TVmdkGtSlot& slot : tableCache_) {
    slot.Index = -1;
    slot.Table.clear();
    // clear() alone would keep the capacity, so this asks for the memory to be given back too.
    slot.Table.shrink_to_fit();
  }
  nextSlot_ = 0;
}

int32_t TVmdkContainer::CachedTables() const {
  int32_t n = 0;
  for (const TVmdkGtSlot& slot : tableCache_) n += slot.Index >= 0;
  return n;
}

// Reads an entry by the same rules as JudgeEntry, so the states agree with the counts gathered at
// open.
TBlockState TVmdkContainer::BlockState(int64_t index) const {
  CheckBlockIndex(index);
  const uint32_t entry = GrainEntry(index);
  if (entry == 0) return TBlockState::bsAbsent;
  if (entry == 1 && (flags_ & VmdkFlagZeroGrains) != 0) return TBlockState::bsZero;
  return TBlockState::bsPresent;
}

// Absent and zero grains have no data in the file and give -1. Otherwise the entry is a sector
// number: 256 gives byte offset 131,072.
int64_t TVmdkContainer::BlockOffset(int64_t index) const {
  CheckBlockIndex(index);
  const uint32_t entry = GrainEntry(index);
  if (entry == 0 || (entry == 1 && (flags_ & VmdkFlagZeroGrains) != 0)) return -1;
  return int64_t{entry} * 512;
}

// Hands back the totals that ReadDirectories gathered, so no table is read again.
TBlockCounts TVmdkContainer::BlockCounts() const {
  TBlockCounts counts;
  counts[TBlockState::bsAbsent] = absentCount_;
  counts[TBlockState::bsZero] = zeroCount_;
  counts[TBlockState::bsPresent] = presentCount_;
  return counts;
}

void RegisterVmdkClasses() {
  RegisterContainerClass(TVmdkContainer::ClassObject());
  RegisterWriterClass(TVmdkWriter::ClassObject());
}

}  // namespace pelmor
