// VDI writer: blocks take consecutive slots as they arrive; the block table and the
// header follow at finish, and the signature is the very last write.
#include <algorithm>
#include <utility>
#include <vector>

#include "engine/containers/vdi.h"
#include "engine/containers/vhdx.h"
#include "engine/core/arith.h"
#include "engine/core/errors.h"

namespace pelmor {

namespace {

// Turns the blocks of a source disk into a normal VDI image. The limits and the identity are
// settled from the source first; each data block then goes straight to the next slot, and memory
// keeps only a pair of block index and table entry. Finish sorts those pairs into the block table,
// then fills the header from the identity and the final slot counter. The class object offers the
// same writer through the common interface, with two size forecasts that need no writer.
constexpr int64_t MiB = 0x100000;
constexpr int64_t MinWriterBlockSize = 0x20000;  // 128 KiB
constexpr int64_t WriterTableOffset = 0x100000;
// Counted from offset 72, so the bytes built end at 472, exactly where the 16-byte LCHS geometry
// at 456 ends.
constexpr int64_t WriterHeaderSize = 400;
constexpr uint32_t WriterVersion = 0x00010001;
constexpr int64_t MaxDataOffset = 0xFFFFFFFF;

class TVdiWriterClass final : public TContainerWriterClass {
 public:
  TContainerFormat Format() const override { return TContainerFormat::cfVdi; }
  void CheckLimits(const TContainer& source, int64_t blockSize) const override {
    // The general limits come first, then VDI's own; the data offset returned by the second check
    // is dropped, since only its exceptions matter here.
    TContainerWriterClass::CheckLimits(source, blockSize);
    (void)TVdiWriter::CheckLimits(source, blockSize);
  }
  // The whole block table (written in full) and the blocks written; the gap between the
  // header and the table stays a hole.
  int64_t EstimateSize(const TOutputShape& shape, int32_t) const override {
    const int64_t blockCount = shape.BlockCount;
    const int64_t liveBlocks = shape.DataBlocks;
    const int64_t blockSize = shape.BlockSize;
    if (blockSize <= 0 || blockCount < 0 || liveBlocks < 0) return 0;
    constexpr int64_t FsBlock = 4096;
    // The header's block and 64 KiB for the file system's records of the hole.
    __int128 bytes = FsBlock + 0x10000;
    // Rounded up to whole 4096-byte blocks: 10,000 table entries take 40,000 bytes and count as
    // 40,960. The sum is kept in 128 bits, so a huge shape cannot wrap before the cap at INT64_MAX
    // below.
    bytes += (static_cast<__int128>(blockCount) * 4 + FsBlock - 1) / FsBlock * FsBlock;
    bytes += static_cast<__int128>(std::min(liveBlocks, blockCount)) * blockSize;
    return bytes > INT64_MAX ? INT64_MAX : static_cast<int64_t>(bytes);
  }
  // The file's length, holes included: the header's MiB, the table rounded up to whole
  // MiB and every block written; a file-size limit counts all of it.
  int64_t LargestFileSize(const TOutputShape& shape, const TContainerInfo&) const override {
    const int64_t blockCount = shape.BlockCount;
    const int64_t liveBlocks = shape.DataBlocks;
    const int64_t blockSize = shape.BlockSize;
    if (blockSize <= 0 || blockCount < 0 || liveBlocks < 0) return 0;
    __int128 bytes = WriterTableOffset;
    // Must round as CheckLimits does, or the forecast would miss the real data offset. For 300,000
    // blocks the table takes 1,200,000 bytes, rounded up to 2 MiB, so the blocks start at 3 MiB.
    bytes += (static_cast<__int128>(blockCount) * 4 + MiB - 1) / MiB * MiB;
    bytes += static_cast<__int128>(std::min(liveBlocks, blockCount)) * blockSize;
    return bytes > INT64_MAX ? INT64_MAX : static_cast<int64_t>(bytes);
  }
  using TContainerWriterClass::Create;
  std::unique_ptr<TContainerWriter> Create(const std::string& fileName, const TContainer& source,
                                           int64_t blockSize,
                                           const TOutputCreated& created) const override {
    return std::make_unique<TVdiWriter>(fileName, source, blockSize, CreateRandomGuid, created);
  }
  std::string ClassName() const override { return "TVdiWriter"; }
};

}  // namespace

const TContainerWriterClass& TVdiWriter::ClassObject() {
  // Built on the first call and kept for the life of the program, so callers may hold the
  // reference.
  static const TVdiWriterClass instance;
  return instance;
}

int64_t TVdiWriter::CheckLimits(const TContainer& source, int64_t blockSize) {
  // A block size that is too small raises EPmrError, while a disk that the format cannot hold
  // raises EDeclined with a reason.
  if (blockSize < MinWriterBlockSize)
    throw EPmrError(
        Format("VDI block size %d is below 128 KB, which VirtualBox refuses to open", {blockSize}));
  if (source.SectorSize() != 512)
    throw EDeclined(TReasonKind::rkCannotSave,
                    Format("VDI cannot hold a disk with %d-byte sectors", {source.SectorSize()}));
  // A 1 TiB disk at 1 MiB blocks has 1,048,576 blocks, so its table takes 4 MiB and the data
  // starts at 5 MiB.
  const int64_t blocks = CeilDiv(source.VirtualSize(), blockSize);
  const int64_t tableRoom = CeilDiv(CheckedMul(blocks, 4, "VDI block table length"), MiB) * MiB;
  const int64_t dataOffset = WriterTableOffset + tableRoom;
  // The data offset is a 32-bit field; and a table longer than a reader accepts would
  // make an image that cannot be opened again.
  if (dataOffset > MaxDataOffset || blocks > VdiMaxTableEntries)
    throw EDeclined(TReasonKind::rkCannotSave,
                    Format("VDI cannot hold a %d-byte disk at %d-byte blocks",
                           {source.VirtualSize(), blockSize}));
  return dataOffset;
}

// Runs while the constructor's arguments are evaluated, so a limit or id failure raises before the
// base class is given the file name.
TVdiWriter::TIdentity TVdiWriter::Prepare(const TContainer& source, int64_t blockSize,
                                          const std::function<bool(TGuid&)>& newGuid) {
  TIdentity identity;
  identity.DataOffset = CheckLimits(source, blockSize);

  if (const auto* vdi = dynamic_cast<const TVdiContainer*>(&source)) {
    identity.ImageFlags = vdi->ImageFlags();
    identity.Comment = vdi->Comment();
    identity.LegacyGeometry = vdi->LegacyGeometry();
    identity.LchsGeometry = vdi->LchsGeometry();
    identity.CreateUuid = vdi->CreateUuid();
    identity.ModifyUuid = vdi->ModifyUuid();
  } else {
    // A source of another format has no VDI fields: the comment becomes 256 zero bytes, and both
    // geometries are zero except for a sector size of 512.
    identity.Comment.assign(static_cast<size_t>(VdiHeader::CommentSize), 0);
    TBytes geometry(static_cast<size_t>(VdiHeader::GeometrySize), 0);
    WriteLe32(geometry, VdiHeader::GeometrySectorSize, 512);
    std::copy(geometry.begin(), geometry.end(), identity.LegacyGeometry.begin());
    identity.LchsGeometry = identity.LegacyGeometry;
    // Stops at the first failure; an empty function counts as one, because calling it would raise
    // a different exception.
    if (!newGuid || !newGuid(identity.CreateUuid) || !newGuid(identity.ModifyUuid))
      throw EIOError("Cannot generate the disk ids");
  }
  TParseBuffer lchs("LCHS geometry",
                    TBytes(identity.LchsGeometry.begin(), identity.LchsGeometry.end()), 0);
  // A VDI source can pass on an LCHS geometry whose sector size is zero. Only that field is set to
  // 512; the cylinders, heads and sectors stay as they were.
  if (lchs.ReadU32(VdiHeader::GeometrySectorSize) == 0) {
    TBytes fixed(identity.LchsGeometry.begin(), identity.LchsGeometry.end());
    WriteLe32(fixed, VdiHeader::GeometrySectorSize, 512);
    std::copy(fixed.begin(), fixed.end(), identity.LchsGeometry.begin());
  }
  return identity;
}

TVdiWriter::TVdiWriter(const std::string& fileName, const TContainer& source, int64_t blockSize,
                       const std::function<bool(TGuid&)>& newGuid,
                       const TOutputCreated& created)
    : TVdiWriter(Prepare(source, blockSize, newGuid), fileName, source, blockSize, created) {}

TVdiWriter::TVdiWriter(const std::string& fileName, const TContainer& source, int64_t blockSize)
    : TVdiWriter(fileName, source, blockSize, CreateRandomGuid) {}

// The data offset is read from the member, not from the parameter, which has been moved from by
// then. This relies on identity_ being declared before dataOffset_ in the class.
TVdiWriter::TVdiWriter(TIdentity identity, const std::string& fileName, const TContainer& source,
                       int64_t blockSize, const TOutputCreated& created)
    : TContainerWriter(fileName, source, blockSize, created),
      identity_(std::move(identity)),
      dataOffset_(identity_.DataOffset) {
  // Reserves the room of the header and the table, so that slot 0 begins at the data offset; both
  // are filled in only at finish.
  File()->SetSize(dataOffset_);
}

const TContainerWriterClass& TVdiWriter::Class() const { return ClassObject(); }

// The slot depends on arrival order, not on the index: with data at 2 MiB and 1 MiB blocks, the
// third block written lands at 4 MiB whatever its index. The entry and the counter change only
// after the write, so a write that raises uses up no slot.
void TVdiWriter::DoWriteBlock(int64_t index, const uint8_t* data, int32_t count) {
  const int64_t offset = CheckedAdd(dataOffset_, CheckedMul(blocksAllocated_, BlockSize(), "VDI slot"),
                                    "VDI slot");
  File()->WriteAt(offset, data, count);
  entries_.emplace_back(index, static_cast<uint32_t>(blocksAllocated_));
  ++blocksAllocated_;
}

// A zero block takes no slot and no file space; only its table entry tells it from a free block.
void TVdiWriter::DoWriteZeroBlock(int64_t index) { entries_.emplace_back(index, VdiBlockZero); }

// Must run after the last block, since it stores the final count of allocated slots.
TBytes TVdiWriter::BuildHeader() const {
  TBytes header(static_cast<size_t>(VdiHeader::PreHeaderSize + WriterHeaderSize), 0);
  WriteText(header, VdiHeader::Text, VdiText);
  // The signature field stays zero here: it is written on its own, last.
  WriteLe32(header, VdiHeader::Version, WriterVersion);
  WriteLe32(header, VdiHeader::HeaderSize, WriterHeaderSize);
  WriteLe32(header, VdiHeader::ImageType, VdiImageNormal);
  WriteLe32(header, VdiHeader::ImageFlags, identity_.ImageFlags);
  CheckWriteRange(header, VdiHeader::Comment, VdiHeader::CommentSize);
  std::copy_n(identity_.Comment.begin(),
              std::min<size_t>(identity_.Comment.size(), static_cast<size_t>(VdiHeader::CommentSize)),
              header.begin() + VdiHeader::Comment);
  WriteLe32(header, VdiHeader::BlockTableOffset, WriterTableOffset);
  WriteLe32(header, VdiHeader::DataOffset, static_cast<uint64_t>(dataOffset_));
  std::copy(identity_.LegacyGeometry.begin(), identity_.LegacyGeometry.end(),
            header.begin() + VdiHeader::LegacyGeometry);
  WriteLe64(header, VdiHeader::DiskSize, static_cast<uint64_t>(VirtualSize()));
  WriteLe32(header, VdiHeader::BlockSize, static_cast<uint64_t>(this->BlockSize()));
  WriteLe32(header, VdiHeader::BlockExtra, 0);
  WriteLe32(header, VdiHeader::BlocksInTable, static_cast<uint64_t>(BlockCount()));
  WriteLe32(header, VdiHeader::BlocksAllocated, static_cast<uint64_t>(blocksAllocated_));
  WriteGuid(header, VdiHeader::CreateUuid, identity_.CreateUuid);
  WriteGuid(header, VdiHeader::ModifyUuid, identity_.ModifyUuid);
  std::copy(identity_.LchsGeometry.begin(), identity_.LchsGeometry.end(),
            header.begin() + VdiHeader::LchsGeometry);
  return header;
}

void TVdiWriter::DoFinish() {
  TImageFile& file = *File();
  const int64_t end = dataOffset_ + blocksAllocated_ * BlockSize();
  // Gives the last slot its full length even if the data written into it was shorter than a block.
  if (file.Size() < end) file.SetSize(end);
  // The table of a disk with hundreds of millions of blocks is large: it is built and
  // written a piece at a time, free entries (all ones) around the blocks written.
  std::sort(entries_.begin(), entries_.end());
  constexpr int64_t PieceEntries = MiB;  // 4 MiB a write
  TBytes piece;
  // The pairs are in index order, so one pass over them serves all the pieces and this iterator
  // never moves back.
  auto next = entries_.begin();
  for (int64_t first = 0; first < BlockCount(); first += PieceEntries) {
    const int64_t count = std::min(PieceEntries, BlockCount() - first);
    piece.assign(static_cast<size_t>(count * 4), 0xFF);
    // Positions are relative to the piece: block 1,048,578 belongs to the second piece, which
    // starts at 1,048,576, and goes to byte 8 of it.
    for (; next != entries_.end() && next->first < first + count; ++next)
      WriteLe32(piece, (next->first - first) * 4, next->second);
    file.WriteAt(WriterTableOffset + first * 4, piece.data(), static_cast<int32_t>(piece.size()));
  }
  const TBytes header = BuildHeader();
  file.WriteAt(0, header.data(), static_cast<int32_t>(header.size()));
  // The signature goes last: an output stopped before this point is no VDI.
  TBytes signature(4, 0);
  WriteLe32(signature, 0, VdiSignature);
  file.WriteAt(VdiHeader::Signature, signature.data(), 4);
}

}  // namespace pelmor
