// VHD writer: blocks appended as they arrive (a full sector bitmap, then the data), the
// dynamic header, the BAT and both footers at finish, the footer at the end last.
#include <algorithm>
#include <ctime>

#include "engine/containers/vhd.h"
#include "engine/containers/vhdx.h"
#include "engine/core/arith.h"
#include "engine/core/errors.h"

namespace pelmor {

namespace {

// Builds a dynamic disk front to back, with the structures at the front left blank until the end.
// Prepare first settles the limits and the footer's identity fields. The private constructor then
// reserves room for the front footer, the dynamic header and the table, and sets nextOffset_ just
// past them. DoWriteBlock moves nextOffset_ on and records each block's position in bat_. DoFinish
// takes the final nextOffset_ as the place of the closing footer, so it must run after the last
// block is written.
constexpr int64_t SmallBlockSize = 0x80000;    // 512 KiB
constexpr int64_t LargeBlockSize = 0x200000;  // 2 MiB
// The front footer fills bytes 0 to 511 and the header's 1024 bytes run from 512 to 1535, so the
// table starts at 1536. BuildFooter and BuildDynamicHeader store these same offsets, so a change
// here moves both the data and the pointers to it.
constexpr int64_t WriterHeaderOffset = 512;
constexpr int64_t WriterBatOffset = 1536;

// Integer division after adding 511 rounds up: 0 stays 0, 4 becomes 512, 512 stays 512 and 516
// becomes 1024.
int64_t RoundUpToSector(int64_t value) {
  return CheckedAdd(value, 511, "VHD BAT length") / 512 * 512;
}

class TVhdWriterClass final : public TContainerWriterClass {
 public:
  TContainerFormat Format() const override { return TContainerFormat::cfVhd; }
  int64_t DefaultBlockSize() const override { return LargeBlockSize; }
  void CheckLimits(const TContainer& source, int64_t blockSize) const override {
    TContainerWriterClass::CheckLimits(source, blockSize);
    TVhdWriter::CheckLimits(source, blockSize);
  }
  using TContainerWriterClass::Create;
  // Declaring one Create here would hide the base's other overloads, hence the using line above.
  std::unique_ptr<TContainerWriter> Create(const std::string& fileName, const TContainer& source,
                                           int64_t blockSize,
                                           const TOutputCreated& created) const override {
    return std::make_unique<TVhdWriter>(fileName, source, blockSize, CreateRandomGuid, created);
  }
  std::string ClassName() const override { return "TVhdWriter"; }
};

}  // namespace

const TContainerWriterClass& TVhdWriter::ClassObject() {
  static const TVhdWriterClass instance;
  return instance;
}

void TVhdWriter::CheckLimits(const TContainer& source, int64_t blockSize) {
  // A wrong block size raises EPmrError, as a bad argument, while a source that VHD cannot hold
  // raises EDeclined with a reason.
  if (blockSize != SmallBlockSize && blockSize != LargeBlockSize)
    throw EPmrError(Format(
        "VHD block size %d is neither 512 KB nor 2 MB, the only sizes Windows mounts", {blockSize}));
  const int64_t size = source.VirtualSize();
  if (size > VhdMaxCurrentSize)
    throw EDeclined(TReasonKind::rkCannotSave, Format("VHD cannot hold a %d-byte disk", {size}));
  if (source.SectorSize() != 512)
    throw EDeclined(TReasonKind::rkCannotSave,
                    Format("VHD cannot hold a disk with %d-byte sectors", {source.SectorSize()}));
}

TVhdWriter::TIdentity TVhdWriter::Prepare(const TContainer& source, int64_t blockSize,
                                          const TGuidSource& newGuid) {
  CheckLimits(source, blockSize);
  const int64_t size = source.VirtualSize();
  TIdentity identity;
  // A fixed or dynamic VHD source keeps its creator fields, original size and disk id; the time
  // stamp is not carried over, as BuildFooter sets a new one.
  if (const auto* vhd = dynamic_cast<const TVhdContainer*>(&source)) {
    identity.CreatorApplication = vhd->CreatorApplication();
    identity.CreatorVersion = vhd->CreatorVersion();
    identity.CreatorHostOs = vhd->CreatorHostOs();
    identity.Features = vhd->Features();
    identity.OriginalSize = vhd->OriginalSize();
    identity.Geometry = {vhd->Cylinders(), vhd->Heads(), vhd->SectorsPerTrack()};
    // A damaged geometry makes readers that size the disk by it read the copy as empty
    // or refuse it: the copy gets the one the format computes from the size.
    if (!VhdGeometryDescribes(identity.Geometry, size)) {
      const TVhdGeometry computed = VhdGeometryFor(size / 512);
      // Prepare is static and runs before there is a writer to call AddNote on, so the text waits
      // in the identity for the private constructor.
      identity.Note = Format(
          "The source's disk geometry %d/%d/%d does not describe its %d bytes; the copy "
          "carries %d/%d/%d, computed from its size",
          {int64_t{identity.Geometry.Cylinders}, int64_t{identity.Geometry.Heads},
           int64_t{identity.Geometry.SectorsPerTrack}, size, int64_t{computed.Cylinders},
           int64_t{computed.Heads}, int64_t{computed.SectorsPerTrack}});
      identity.Geometry = computed;
    }
    identity.UniqueId = vhd->UniqueId();
  } else {
    identity.CreatorApplication = "win ";
    identity.CreatorVersion = 0x000A0000;
    identity.CreatorHostOs = "Wi2k";
    identity.Features = 2;
    identity.OriginalSize = size;
    identity.Geometry = VhdGeometryFor(size / 512);
    // An empty std::function throws when called, so it is tested first; both failures end in the
    // same error.
    if (!newGuid || !newGuid(identity.UniqueId)) throw EIOError("Cannot generate a disk id");
  }
  return identity;
}

// Prepare is evaluated as an argument, before the private constructor's base initializer runs, so
// a source it refuses never reaches the base constructor.
TVhdWriter::TVhdWriter(const std::string& fileName, const TContainer& source, int64_t blockSize,
                       const TGuidSource& newGuid, const TOutputCreated& created)
    : TVhdWriter(Prepare(source, blockSize, newGuid), fileName, source, blockSize, created) {}

TVhdWriter::TVhdWriter(const std::string& fileName, const TContainer& source, int64_t blockSize)
    : TVhdWriter(fileName, source, blockSize, CreateRandomGuid) {}

TVhdWriter::TVhdWriter(TIdentity identity, const std::string& fileName, const TContainer& source,
                       int64_t blockSize, const TOutputCreated& created)
    : TContainerWriter(fileName, source, blockSize, created), identity_(std::move(identity)) {
  if (!identity_.Note.empty()) AddNote(identity_.Note);
  bitmapSize_ = VhdBitmapSize(BlockSize());
  // One bitmap with every bit set serves all blocks, marking each sector as held in the file. A 2
  // MiB block has 4096 sectors and needs exactly 512 bytes; a 512 KiB block needs 128, rounded up
  // to 512.
  bitmap_.assign(static_cast<size_t>(bitmapSize_), 0xFF);
  const int64_t batBytes = CheckedMul(BlockCount(), 4, "VHD BAT length");
  // Bytes of 0xFF make every entry equal VhdUnusedEntry, so a block that is never written stays
  // absent without further work.
  bat_.assign(static_cast<size_t>(batBytes), 0xFF);
  // A 1 GiB disk in 2 MiB blocks has 512 entries, or 2048 bytes of table, so its first block goes
  // to 1536 + 2048 = 3584. The rounding keeps this a multiple of 512, which the table's sector
  // numbers require.
  nextOffset_ = WriterBatOffset + RoundUpToSector(batBytes);
  File()->SetSize(nextOffset_);
}

const TContainerWriterClass& TVhdWriter::Class() const { return ClassObject(); }

bool TVhdWriter::SupportsZeroBlocks() const { return false; }

void TVhdWriter::DoWriteBlock(int64_t index, const uint8_t* data, int32_t count) {
  // The next offset is worked out before anything is written, and nextOffset_ takes it only at the
  // end, so a failed write leaves the running offset unchanged. It steps by the whole block size
  // even when count is smaller, which keeps later offsets on sector boundaries.
  const int64_t next = CheckedAdd(nextOffset_, BlockSize() + bitmapSize_, "VHD file offset");
  File()->WriteAt(nextOffset_, bitmap_.data(), bitmapSize_);
  File()->WriteAt(nextOffset_ + bitmapSize_, data, count);
  // The entry is the sector of the bitmap, not of the data behind it: 3584 is stored as 7. With
  // each block written once, even the largest disk in 512 KiB blocks stays near 4.28 billion
  // sectors, below the unused marker 0xFFFFFFFF.
  WriteBe32(bat_, index * 4, static_cast<uint64_t>(nextOffset_ / 512));
  nextOffset_ = next;
}

void TVhdWriter::DoWriteZeroBlock(int64_t) { throw EPmrError("VHD has no zero block marker"); }

TBytes TVhdWriter::BuildFooter() const {
  TBytes footer(static_cast<size_t>(VhdFooter::Size), 0);
  WriteText(footer, VhdFooter::Cookie, "conectix");
  WriteBe32(footer, VhdFooter::Features, identity_.Features);
  WriteBe32(footer, VhdFooter::FileFormatVersion, 0x00010000);
  WriteBe64(footer, VhdFooter::DataOffset, static_cast<uint64_t>(WriterHeaderOffset));
  const int64_t now = static_cast<int64_t>(std::time(nullptr)) - VhdEpochOffset;
  // A clock set before 2000 gives a negative count, stored as 0; later values keep their low 32
  // bits.
  WriteBe32(footer, VhdFooter::TimeStamp, static_cast<uint64_t>(std::max<int64_t>(now, 0)) & 0xFFFFFFFF);
  // Cutting to four characters keeps longer text from running into the version field that follows.
  WriteText(footer, VhdFooter::CreatorApplication, identity_.CreatorApplication.substr(0, 4));
  WriteBe32(footer, VhdFooter::CreatorVersion, identity_.CreatorVersion);
  WriteText(footer, VhdFooter::CreatorHostOs, identity_.CreatorHostOs.substr(0, 4));
  WriteBe64(footer, VhdFooter::OriginalSize, static_cast<uint64_t>(identity_.OriginalSize));
  WriteBe64(footer, VhdFooter::CurrentSize, static_cast<uint64_t>(VirtualSize()));
  WriteBe16(footer, VhdFooter::Cylinders, identity_.Geometry.Cylinders);
  footer[VhdFooter::Heads] = identity_.Geometry.Heads;
  footer[VhdFooter::SectorsPerTrack] = identity_.Geometry.SectorsPerTrack;
  // The copy is dynamic even when its source is a fixed disk.
  WriteBe32(footer, VhdFooter::DiskType, VhdDiskTypeDynamic);
  WriteVhdGuid(footer, VhdFooter::UniqueId, identity_.UniqueId);
  // The checksum covers every byte but its own four, so it must be computed after all other fields
  // are set.
  WriteBe32(footer, VhdFooter::Checksum, VhdChecksum(footer, VhdFooter::Checksum));
  return footer;
}

TBytes TVhdWriter::BuildDynamicHeader() const {
  // The parent fields stay zero, since the disk written has no parent.
  TBytes header(static_cast<size_t>(VhdDynamicHeader::Size), 0);
  WriteText(header, VhdDynamicHeader::Cookie, "cxsparse");
  WriteBe64(header, VhdDynamicHeader::DataOffset, ~uint64_t{0});
  WriteBe64(header, VhdDynamicHeader::TableOffset, static_cast<uint64_t>(WriterBatOffset));
  WriteBe32(header, VhdDynamicHeader::HeaderVersion, 0x00010000);
  WriteBe32(header, VhdDynamicHeader::MaxTableEntries, static_cast<uint64_t>(BlockCount()));
  WriteBe32(header, VhdDynamicHeader::BlockSize, static_cast<uint64_t>(BlockSize()));
  WriteBe32(header, VhdDynamicHeader::Checksum, VhdChecksum(header, VhdDynamicHeader::Checksum));
  return header;
}

void TVhdWriter::DoFinish() {
  TImageFile& file = *File();
  // A short last block ends before nextOffset_; the file is extended so that the footer follows a
  // whole block.
  if (file.Size() < nextOffset_) file.SetSize(nextOffset_);
  const TBytes header = BuildDynamicHeader();
  file.WriteAt(WriterHeaderOffset, header.data(), static_cast<int32_t>(header.size()));
  // A disk of no blocks has an empty table and nothing to write here.
  if (!bat_.empty()) file.WriteAt(WriterBatOffset, bat_.data(), static_cast<int32_t>(bat_.size()));
  // The footer at the end goes last: until then the file does not end as a VHD does.
  const TBytes footer = BuildFooter();
  // Both places get the same bytes from one BuildFooter call, so the copies cannot differ in their
  // time stamp.
  file.WriteAt(0, footer.data(), static_cast<int32_t>(footer.size()));
  file.WriteAt(nextOffset_, footer.data(), static_cast<int32_t>(footer.size()));
}

}  // namespace pelmor
