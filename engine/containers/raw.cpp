/*
 * Reads and writes raw images, where a disk offset is also the file offset and the only metadata
 * is which parts of the file are holes. The reader turns the file's data extents into a block map
 * and a finer extent list once, at open, and its later queries answer from those. Both are left
 * null for a file without holes, which the queries take as every block present. The writer leaves
 * out zero runs and tracks the highest byte written, so that each gap can be marked as a hole.
 * DoFinish must come last, as it gives the file its full size and marks the tail.
 */
#include "engine/containers/raw.h"

#include <algorithm>

#include "engine/core/buffer.h"
#include "engine/core/errors.h"

namespace pelmor {

namespace {

constexpr int64_t kRawBlockSize = 1048576;
constexpr int64_t kRawSectorSize = 512;
// The unit in which written data is tested for zeros; shorter zero stretches are written out as
// data.
constexpr int64_t kZeroRun = 4096;

class TRawContainerClass final : public TContainerClass {
 public:
  TContainerFormat Format() const override { return TContainerFormat::cfRaw; }
  std::unique_ptr<TContainer> Create(std::unique_ptr<TImageFile> file) const override {
    return std::make_unique<TRawContainer>(std::move(file));
  }
  std::string ClassName() const override { return "TRawContainer"; }
};

// Runs before the base constructor, so a refused source creates nothing.
const std::string& CheckRawSource(const std::string& fileName, const TContainer& source) {
  if (source.SectorSize() != kRawSectorSize)
    throw EDeclined(TReasonKind::rkCannotSave,
                    Format("The disk has %d-byte sectors, which a raw image cannot say; "
                           "choose another format",
                           {source.SectorSize()}));
  return fileName;
}

class TRawWriterClass final : public TContainerWriterClass {
 public:
  TContainerFormat Format() const override { return TContainerFormat::cfRaw; }
  bool NeedsSparseFiles() const override { return true; }
  // Runs the same sector test as the constructor. The empty name is harmless because
  // CheckRawSource only hands it back and does not use it in its message.
  void CheckLimits(const TContainer& source, int64_t blockSize) const override {
    TContainerWriterClass::CheckLimits(source, blockSize);
    (void)CheckRawSource({}, source);
  }
  // Takes the smaller of all data blocks in full and the live bytes plus 8192 bytes for each
  // block. For 10 blocks of 1 MiB with 3000000 live bytes that is 3081920 instead of 10485760. A
  // negative live byte count or an overflow falls back to the full figure, which itself saturates
  // at INT64_MAX.
  int64_t EstimateSize(const TOutputShape& shape, int32_t) const override {
    const int64_t liveBlocks = shape.DataBlocks;
    const int64_t liveBytes = shape.LiveBytes;
    int64_t full;
    if (__builtin_mul_overflow(liveBlocks, shape.BlockSize, &full)) full = INT64_MAX;
    int64_t withSlack;
    if (liveBytes >= 0 && !__builtin_mul_overflow(liveBlocks, int64_t{8192}, &withSlack) &&
        !__builtin_add_overflow(withSlack, liveBytes, &withSlack) && withSlack < full)
      return withSlack;
    return full;
  }
  int64_t LargestFileSize(const TOutputShape&, const TContainerInfo& info) const override {
    // The file's apparent size is always the whole disk.
    return info.VirtualSize;
  }
  using TContainerWriterClass::Create;
  std::unique_ptr<TContainerWriter> Create(const std::string& fileName, const TContainer& source,
                                           int64_t blockSize,
                                           const TOutputCreated& created) const override {
    return std::make_unique<TRawWriter>(fileName, source, blockSize, created);
  }
  std::string ClassName() const override { return "TRawWriter"; }
};


}  // namespace

// ---------------------------------------------------------------------------------
// Reader

const TContainerClass& TRawContainer::ClassObject() {
  static const TRawContainerClass instance;
  return instance;
}

// A raw image has no signature, so any file that is not empty and is a whole number of sectors is
// accepted.
TRawContainer::TRawContainer(std::unique_ptr<TImageFile> file) : TContainer(std::move(file)) {
  const int64_t size = file_->Size();
  if (size == 0)
    throw EDeclined(TReasonKind::rkNotImage, Format("%s is empty", {file_->Name()}));
  if (size % kRawSectorSize != 0)
    throw EDeclined(TReasonKind::rkNotImage,
                    Format("%s is %d bytes, not a whole number of %d-byte sectors",
                           {file_->Name(), size, kRawSectorSize}));
  SetGeometry(TContainerFormat::cfRaw, size, kRawSectorSize, kRawBlockSize);
  TExtentArray extents = file_->DataExtents();
  // One extent over the whole file means no holes. Returning here leaves both maps null, which the
  // other methods test for.
  if (extents.size() == 1 && extents[0].Start == 0 && extents[0].Length == size) return;
  dataExtents_ = std::make_unique<TExtentList>();
  dataBlocks_ = std::make_unique<TBitVector>(BlockCount());
  for (const TExtent& e : extents) {
    dataExtents_->Add(e.Start, e.Length);
    // A block is present when any byte of it lies in an extent. An extent of 8192 bytes at 1044480
    // touches blocks 0 and 1 and marks both, although most of their bytes may be holes.
    int64_t first = e.Start / BlockSize();
    int64_t last = (e.Start + e.Length - 1) / BlockSize();
    dataBlocks_->SetRange(first, last - first + 1, true);
  }
  dataExtents_->Normalize();
}

TRawContainer::~TRawContainer() = default;

TBlockState TRawContainer::BlockState(int64_t index) const {
  CheckBlockIndex(index);
  if (!dataBlocks_ || dataBlocks_->Get(index)) return TBlockState::bsPresent;
  return TBlockState::bsAbsent;
}

int64_t TRawContainer::BlockOffset(int64_t index) const {
  if (BlockState(index) == TBlockState::bsPresent) return index * BlockSize();
  return -1;
}

// Finds how many blocks from index on share its state. The limit is at least 1, even for a
// maxCount of zero or less, and never passes the end of the disk.
TBlockRun TRawContainer::BlockRun(int64_t index, int64_t maxCount) const {
  CheckBlockIndex(index);
  const int64_t limit = std::max<int64_t>(1, std::min(maxCount, BlockCount() - index));
  TBlockRun run;
  run.State = TBlockState::bsPresent;
  run.Count = limit;
  if (dataBlocks_) {
    const bool present = dataBlocks_->Get(index);
    if (!present) run.State = TBlockState::bsAbsent;
    // Searches for the first block of the opposite state; a negative result means the run fills
    // the limit. If blocks 3 to 6 are present, index 3 with a maxCount of 10 finds the change at 7
    // and gives a count of 4.
    const int64_t change = dataBlocks_->FindNext(index, !present, index + limit);
    if (change >= 0) run.Count = change - index;
  }
  run.FileOffset = run.State == TBlockState::bsPresent ? index * BlockSize() : -1;
  return run;
}

TBlockCounts TRawContainer::BlockCounts() const {
  TBlockCounts counts;
  int64_t present = dataBlocks_ ? dataBlocks_->CountAll() : BlockCount();
  counts[TBlockState::bsPresent] = present;
  counts[TBlockState::bsAbsent] = BlockCount() - present;
  return counts;
}

// Counts from the extents rather than the blocks, since a present block may be partly hole.
// Without maps, or for an empty range, the base class answers.
int64_t TRawContainer::StoredBytes(int64_t offset, int64_t length) const {
  if (!dataBlocks_ || length < 1) return TContainer::StoredBytes(offset, length);
  int64_t end;
  if (offset < 0 || __builtin_add_overflow(offset, length, &end))
    throw EPmrError(Format("Invalid range %d+%d", {offset, length}));
  int64_t first = offset / BlockSize();
  int64_t last = std::min((end - 1) / BlockSize(), BlockCount() - 1);
  // The block map settles ranges that are all hole, or start past the end of the disk, before the
  // extent list is searched.
  if (first > last || !dataBlocks_->AnySet(first, last - first + 1)) return 0;
  return dataExtents_->CoveredBytes(offset, length);
}

int64_t TRawContainer::SizeOnDisk() const { return file_->AllocatedSize(); }

// ---------------------------------------------------------------------------------
// Writer

const TContainerWriterClass& TRawWriter::ClassObject() {
  static const TRawWriterClass instance;
  return instance;
}

TRawWriter::TRawWriter(const std::string& fileName, const TContainer& source, int64_t blockSize,
                       const TOutputCreated& created)
    : TContainerWriter(CheckRawSource(fileName, source), source, blockSize, created) {}

const TContainerWriterClass& TRawWriter::Class() const { return ClassObject(); }

// Collects neighbouring 4 KiB pieces that hold data and writes each such run at its own disk
// offset. In a block with data only in bytes 8192 to 12287, the run opens at 8192 and is flushed
// at 12288 as one 4096-byte write.
void TRawWriter::DoWriteBlock(int64_t index, const uint8_t* data, int32_t count) {
  const int64_t blockStart = index * BlockSize();
  int64_t runStart = -1;  // offset in the block of the data run being collected
  auto flush = [&](int64_t runEnd) {
    int64_t at = blockStart + runStart;
    file_->WriteAt(at, data + runStart, static_cast<int32_t>(runEnd - runStart));
    // Bytes between the previous high-water mark and this run were skipped as zeros. The write
    // comes first, so the gap already lies inside the file when it is marked.
    if (at > highWater_) file_->MarkHole(highWater_, at - highWater_);
    highWater_ = std::max(highWater_, blockStart + runEnd);
    runStart = -1;
  };
  for (int64_t p = 0; p < count; p += kZeroRun) {
    int64_t n = std::min<int64_t>(kZeroRun, count - p);
    if (IsAllZero(data + p, static_cast<size_t>(n))) {
      if (runStart >= 0) flush(p);
    } else if (runStart < 0) {
      runStart = p;
    }
  }
  // A run that reaches the end of the block has no zero piece after it to trigger the flush.
  if (runStart >= 0) flush(count);
}

// Nothing is written. A gap above highWater_ becomes a hole at the next data run or in DoFinish.
void TRawWriter::DoWriteZeroBlock(int64_t) {}

void TRawWriter::DoFinish() {
  // Zeros at the end of the disk were never written, so the file may still be too short. For a
  // disk of only zeros highWater_ is 0 and the whole file is marked as a hole.
  file_->SetSize(VirtualSize());
  if (VirtualSize() > highWater_) file_->MarkHole(highWater_, VirtualSize() - highWater_);
}

bool TRawWriter::SupportsZeroBlocks() const { return false; }

int64_t TRawWriter::OutputSizeOnDisk() const { return file_->AllocatedSize(); }

void RegisterRawClasses() {
  RegisterContainerClass(TRawContainer::ClassObject());
  RegisterWriterClass(TRawWriter::ClassObject());
}

}  // namespace pelmor
