// VMDK sparse writers: the extent layout (header, descriptor area, redundant and primary
// directories with all their tables, then grains as they come) and the monolithic sparse
// writer. The magic is the very last write, so an unfinished extent is no VMDK.
#include <algorithm>

#include "engine/containers/vmdk.h"
#include "engine/core/arith.h"
#include "engine/core/errors.h"
#include "engine/core/paths.h"

namespace pelmor {

namespace {

constexpr int64_t kTableEntries = 512;  // every table the writer makes
// Table entries are 32-bit sector numbers, so one table takes 2048 bytes, which is 4 sectors.
constexpr int64_t kTableSectors = kTableEntries * 4 / 512;

class TVmdkWriterClass final : public TVmdkWriterClassBase {
 public:
  // The whole plan, so that an extent VMDK cannot address is refused before the space
  // check (which would otherwise speak of room the format could never use).
  void CheckLimits(const TContainer& source, int64_t blockSize) const override {
    // The plan built below is thrown away; it is made for the exceptions it can raise, and it
    // touches no file.
    TVmdkWriterClassBase::CheckLimits(source, blockSize);
    TVmdkWriter::PlanOutput(source, blockSize);
  }
  using TContainerWriterClass::Create;
  std::unique_ptr<TContainerWriter> Create(const std::string& fileName, const TContainer& source,
                                           int64_t blockSize,
                                           const TOutputCreated& created) const override {
    return std::make_unique<TVmdkWriter>(fileName, source, blockSize, created);
  }
  std::string ClassName() const override { return "TVmdkWriter"; }
};

}  // namespace

// ---------------------------------------------------------------------------------

TVmdkExtentWriter::TVmdkExtentWriter(int64_t capacitySectors, int64_t grainSectors,
                                     int64_t descriptorSectors)
    : capacitySectors_(capacitySectors),
      grainSectors_(grainSectors),
      descriptorSectors_(descriptorSectors) {
  // capacity <= 2^39 sectors and grains >= 8 sectors keep every product below 2^40.
  const int64_t grains = CeilDiv(capacitySectors, grainSectors);
  // Worked through for 2097152 sectors (1 GB), 128-sector grains and 20 descriptor sectors: 16384
  // grains need 32 tables and a 1-sector directory. The redundant directory starts at sector 21,
  // the primary one at 21 + 1 + 128 = 150, and the metadata ends at 279.
  tableCount_ = CeilDiv(grains, kTableEntries);
  dirSectors_ = CeilDiv(tableCount_ * 4, 512);
  redundantDirSector_ = 1 + descriptorSectors;
  dirSector_ = redundantDirSector_ + dirSectors_ + kTableSectors * tableCount_;
  overheadSectors_ = dirSector_ + dirSectors_ + kTableSectors * tableCount_;
  // Rounding up to a whole grain keeps every grain aligned in the file: 279 sectors become 384
  // with 128-sector grains.
  overheadSectors_ = CeilDiv(overheadSectors_, grainSectors) * grainSectors;
  // The worst case is tested, with each grain stored once and the last one counted whole.
  // WriteGrain relies on this when it narrows sector numbers to 32 bits.
  if (grainSectors * grains + overheadSectors_ > VmdkMaxExtentFileSectors)
    throw EDeclined(TReasonKind::rkCannotSave,
                    Format("VMDK cannot address a %d-byte extent: its file could exceed 2 TB",
                           {capacitySectors * 512}));
  table_.assign(kTableEntries, 0);
  // An index of -1 means that no table is loaded, so the first SetEntry reads one and FlushTable
  // has nothing to write.
  tableIndex_ = -1;
  nextFree_ = overheadSectors_ * 512;
}

// Must run before the first WriteGrain. Sizing the file to the end of the metadata lets SetEntry
// read tables that have not been written yet. The pointer is kept, so the file has to outlive the
// calls made here.
void TVmdkExtentWriter::AttachFile(TImageFile* file) {
  file_ = file;
  file_->SetSize(nextFree_);
}

// Grains are stored in the order of the calls, not by grain number; the table entry is what links
// the two. Writing a grain twice would take new space and point the entry at the later copy, which
// the size check in the constructor does not count.
void TVmdkExtentWriter::WriteGrain(int64_t grain, const uint8_t* data, int32_t count) {
  const int64_t offset = nextFree_;
  // Advances by a whole grain even when count is smaller, so the next grain stays aligned; Finish
  // makes up the length if the last one was short.
  nextFree_ += grainSectors_ * 512;
  file_->WriteAt(offset, data, count);
  SetEntry(grain, static_cast<uint32_t>(offset / 512));
}

// One table is held in memory at a time. Ascending grains load each table once, while jumping
// between tables costs a flush and a read per switch. Grain 1000 is entry 488 of table 1.
void TVmdkExtentWriter::SetEntry(int64_t grain, uint32_t sector) {
  const int64_t index = grain / kTableEntries;
  if (index != tableIndex_) {
    // The old table has to go out first because table_ is reused for the new one. It also resets
    // the index, so a failed read leaves no table marked as loaded.
    FlushTable();
    // A table never written is all zeros in the file, which was sized past it.
    TParseBuffer stored = file_->ReadStructure(
        "Grain table", (dirSector_ + dirSectors_ + kTableSectors * index) * 512,
        static_cast<int32_t>(kTableEntries * 4));
    for (int64_t k = 0; k < kTableEntries; ++k) table_[static_cast<size_t>(k)] = stored.ReadU32(k * 4);
    tableIndex_ = index;
  }
  table_[static_cast<size_t>(grain % kTableEntries)] = sector;
}

// Writes the loaded table to both the redundant and the primary set, which keeps the two
// identical. The table counts as unloaded afterwards, so a later SetEntry reads it back from the
// primary set.
void TVmdkExtentWriter::FlushTable() {
  if (tableIndex_ == -1) return;
  TBytes bytes(static_cast<size_t>(kTableEntries * 4));
  for (int64_t k = 0; k < kTableEntries; ++k) WriteLe32(bytes, k * 4, table_[static_cast<size_t>(k)]);
  for (int64_t dir : {redundantDirSector_, dirSector_})
    file_->WriteAt((dir + dirSectors_ + kTableSectors * tableIndex_) * 512, bytes.data(),
                   static_cast<int32_t>(bytes.size()));
  tableIndex_ = -1;
}

// Each directory points to the tables that directly follow it, so the two copies do not depend on
// each other. With one directory sector, the directory at sector 150 lists 151, 155, 159 and so
// on. Tables without any grain are listed too.
void TVmdkExtentWriter::WriteDirectory(int64_t dirSector) {
  TBytes bytes(static_cast<size_t>(dirSectors_ * 512), 0);
  for (int64_t j = 0; j < tableCount_; ++j)
    WriteLe32(bytes, j * 4, static_cast<uint64_t>(dirSector + dirSectors_ + kTableSectors * j));
  if (!bytes.empty())
    file_->WriteAt(dirSector * 512, bytes.data(), static_cast<int32_t>(bytes.size()));
}

// Call once, after the last grain. A null text skips writing the descriptor area, though the
// header still records its place and size.
void TVmdkExtentWriter::Finish(const std::string* text) {
  namespace H = VmdkHeader;
  // A short last grain ends before its reserved space does; the file is grown to the full grain
  // and is not cut if it is already longer.
  if (file_->Size() < nextFree_) file_->SetSize(nextFree_);
  FlushTable();
  WriteDirectory(redundantDirSector_);
  WriteDirectory(dirSector_);
  if (text != nullptr) {
    const int64_t area = descriptorSectors_ * 512;
    // Equality is refused as well, so at least one zero byte follows the text: 20 sectors hold up
    // to 10239 bytes.
    if (static_cast<int64_t>(text->size()) >= area)
      throw EDeclined(TReasonKind::rkCannotSave,
                      Format("The descriptor of %d bytes does not fit %d sectors of %s",
                             {text->size(), descriptorSectors_, file_->Name()}));
    // The whole area is written, which pads the text with zeros to the end of its last sector.
    TBytes bytes(static_cast<size_t>(area), 0);
    WriteText(bytes, 0, *text);
    file_->WriteAt(512, bytes.data(), static_cast<int32_t>(bytes.size()));
  }
  // The magic field stays zero in this buffer, so the header write below does not yet mark the
  // file as a VMDK.
  TBytes header(H::kSize, 0);
  WriteLe32(header, H::kVersion, 1);
  WriteLe32(header, H::kFlags, VmdkFlagLineTest | VmdkFlagRedundantDir);
  WriteLe64(header, H::kCapacity, static_cast<uint64_t>(capacitySectors_));
  WriteLe64(header, H::kGrainSize, static_cast<uint64_t>(grainSectors_));
  // Sector 1 directly follows the header, in step with redundantDirSector_ being 1 +
  // descriptorSectors.
  WriteLe64(header, H::kDescriptorOffset, 1);
  WriteLe64(header, H::kDescriptorSize, static_cast<uint64_t>(descriptorSectors_));
  WriteLe32(header, H::kGtEntries, kTableEntries);
  WriteLe64(header, H::kRedundantDirOffset, static_cast<uint64_t>(redundantDirSector_));
  WriteLe64(header, H::kDirOffset, static_cast<uint64_t>(dirSector_));
  WriteLe64(header, H::kOverhead, static_cast<uint64_t>(overheadSectors_));
  header[H::kUncleanShutdown] = 0;
  WriteText(header, H::kLineEnding, VmdkLineEndingBytes);
  WriteLe16(header, H::kCompression, 0);
  file_->WriteAt(0, header.data(), static_cast<int32_t>(header.size()));
  TBytes magic(4, 0);
  WriteLe32(magic, 0, VmdkMagic);
  file_->WriteAt(H::kMagic, magic.data(), 4);
}

// ---------------------------------------------------------------------------------

void CheckVmdkWriterArgs(const TContainer& source, int64_t blockSize) {
  if (blockSize < VmdkMinGrainBytes || blockSize > VmdkMaxGrainBytes ||
      !IsPowerOfTwo(static_cast<uint64_t>(blockSize)))
    throw EPmrError(Format("VMDK grain size %d is not a power of two from 4 KB to 4 MB, the "
                           "range VirtualBox and qemu open",
                           {blockSize}));
  // The extent layout counts in 512-byte sectors throughout, so another sector size has no place
  // in it.
  if (source.SectorSize() != 512)
    throw EDeclined(TReasonKind::rkCannotSave,
                    Format("VMDK cannot hold a disk with %d-byte sectors", {source.SectorSize()}));
}

// Goes with SupportsZeroBlocks() returning false: a caller that ignores that answer gets an error
// instead of a grain that is quietly left out.
void TVmdkWriterBase::DoWriteZeroBlock(int64_t) {
  throw EPmrError("VMDK zero grains are not written: VirtualBox does not read them");
}

bool TVmdkWriterBase::SupportsZeroBlocks() const { return false; }

// ---------------------------------------------------------------------------------

const TContainerWriterClass& TVmdkWriter::ClassObject() {
  static const TVmdkWriterClass instance;
  return instance;
}

// Shared by CheckLimits and the constructor, so both refuse the same inputs. The arguments are
// checked first because the extent layout divides by the grain size.
TVmdkWriterPlan TVmdkWriter::PlanOutput(const TContainer& source, int64_t blockSize) {
  CheckVmdkWriterArgs(source, blockSize);
  TVmdkWriterPlan plan;
  plan.Descriptor =
      std::make_unique<TVmdkDescriptor>(JoinDescriptorLines(DescriptorLinesFor(source)));
  // At least 512 bytes are left for the rewrite of the extent line and createType, but
  // never more sectors than a reader accepts: a text that still does not fit is refused
  // at finish, naming the output.
  const int64_t sectors = std::min<int64_t>(
      VmdkMaxDescriptorSectors,
      std::max<int64_t>(20, (DescriptorTextLength(plan.Descriptor->Lines) + 1023) / 512));
  // The descriptor size is fixed here, as the directories and grains are placed behind it. Unless
  // the reader's maximum is lower, a text of up to 9728 bytes gets 20 sectors and one of 10000
  // bytes gets (10000 + 1023) / 512 = 21.
  plan.Extent = std::make_unique<TVmdkExtentWriter>(source.VirtualSize() / 512, blockSize / 512,
                                                    sectors);
  return plan;
}

// The plan is computed as an argument, before the base class constructor runs, so a disk that VMDK
// cannot hold is refused before any work on the output starts.
TVmdkWriter::TVmdkWriter(const std::string& fileName, const TContainer& source, int64_t blockSize,
                         const TOutputCreated& created)
    : TVmdkWriter(PlanOutput(source, blockSize), fileName, source, blockSize, created) {}

TVmdkWriter::TVmdkWriter(TVmdkWriterPlan&& plan, const std::string& fileName,
                         const TContainer& source, int64_t blockSize,
                         const TOutputCreated& created)
    : TVmdkWriterBase(fileName, source, blockSize, created),
      descriptor_(std::move(plan.Descriptor)),
      extent_(std::move(plan.Extent)) {
  // Has to wait for the base class constructor, which supplies file_. The extent gets a plain
  // pointer and does not own the file.
  extent_->AttachFile(file_.get());
}

TVmdkWriter::~TVmdkWriter() = default;

const TContainerWriterClass& TVmdkWriter::Class() const { return ClassObject(); }

// A block is exactly one grain, since PlanOutput derives the grain size from blockSize; the block
// index therefore serves as the grain number.
void TVmdkWriter::DoWriteBlock(int64_t index, const uint8_t* data, int32_t count) {
  extent_->WriteGrain(index, data, count);
}

// The extent line names the output file itself, so the descriptor is completed here from
// FinalName(). The directory part is dropped, leaving just the last path component.
void TVmdkWriter::DoFinish() {
  const std::string name = LastComponent(FinalName());
  std::string spelled;
  const bool ok = descriptor_->EncodeFileName(name, spelled);
  // An encoding is added when the name could not be encoded and the existing lines are pure ASCII;
  // spelled goes into the extent line in either case.
  const bool addEncoding = !ok && descriptor_->AllLinesAscii();
  const std::vector<std::string> lines = descriptor_->RewriteLines(
      {VmdkExtentLine(VirtualSize() / 512, spelled)}, VmdkCreateTypeMonolithic, addEncoding);
  const std::string text = JoinDescriptorLines(lines);
  extent_->Finish(&text);
}

}  // namespace pelmor
