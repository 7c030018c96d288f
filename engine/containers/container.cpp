/*
 * Holds the format-independent half of reading and writing disk images block by block. Readers and
 * writers enter two registries, and the writers' one is searched here by format and layout. A
 * reader must call SetGeometry before any block query, because the block size stored there is the
 * divisor in the reads and range queries, which walk the disk through BlockRun in runs of
 * neighbouring blocks. A writer accepts a block once at most, as data or as zeros, and its
 * destructor deletes the output unless Finish has completed.
 */
#include "engine/containers/container.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "engine/core/arith.h"
#include "engine/core/errors.h"

namespace pelmor {

namespace {

// Indexed by the enumeration's value, and ParseFormatName turns a position back into a format, so
// the order here must match TContainerFormat.
const char* const kFormatNames[] = {"Auto", "Raw", "VHDX", "VHD", "VDI", "VMDK", "QCOW2"};
const char* const kLayoutNames[] = {"single", "split"};
const char* const kOutputLayoutNames[] = {"keep", "single", "split"};

// A static inside a function is built at the first call, so registration works however early it
// happens. Nothing here locks the list, so registration has to be over before other threads read
// it.
TContainerClasses& ReaderRegistry() {
  static TContainerClasses registry;
  return registry;
}

TContainerWriterClasses& WriterRegistry() {
  static TContainerWriterClasses registry;
  return registry;
}

[[noreturn]] void RaiseBlockOutside(int64_t index, int64_t blockCount) {
  throw EPmrError(Format("Block %d is outside the %d-block image", {index, blockCount}));
}

}  // namespace

std::string FormatName(TContainerFormat format) {
  auto i = static_cast<size_t>(format);
  return i < std::size(kFormatNames) ? kFormatNames[i] : "Unknown";
}

std::string LayoutName(TContainerLayout layout) {
  auto i = static_cast<size_t>(layout);
  return i < std::size(kLayoutNames) ? kLayoutNames[i] : "Unknown";
}

std::string OutputLayoutName(TOutputLayout layout) {
  auto i = static_cast<size_t>(layout);
  return i < std::size(kOutputLayoutNames) ? kOutputLayoutNames[i] : "Unknown";
}

// ---------------------------------------------------------------------------------
// Names and limits

bool IsValidBlockSize(int64_t size) {
  return size >= MinBlockSize && size <= MaxBlockSize && IsPowerOfTwo(static_cast<uint64_t>(size));
}

// Returns whether the text named a format. "Auto" succeeds with cfAuto and an unknown name fails
// with cfAuto, so only the return value tells the two apart.
bool ParseFormatName(const std::string& text, TContainerFormat& format) {
  for (size_t i = 0; i < std::size(kFormatNames); ++i) {
    if (SameTextAscii(text, kFormatNames[i])) {
      format = static_cast<TContainerFormat>(i);
      return true;
    }
  }
  format = TContainerFormat::cfAuto;
  return false;
}

void CheckGeometry(const std::string& name, int64_t virtualSize, int64_t sectorSize,
                   int64_t blockSize) {
  // A virtual size of 0 passes and leads to a disk of 0 blocks. These failures carry rkDamaged, so
  // a caller sees them as a damaged image and not as a program error.
  if (virtualSize < 0 || virtualSize > MaxVirtualSize)
    throw EParseError(TReasonKind::rkDamaged, Format("%s: virtual size %d is outside 0..%d",
                                                     {name, virtualSize, MaxVirtualSize}));
  if (sectorSize != 512 && sectorSize != 4096)
    throw EParseError(TReasonKind::rkDamaged,
                      Format("%s: sector size %d is neither 512 nor 4096", {name, sectorSize}));
  if (!IsValidBlockSize(blockSize))
    throw EParseError(TReasonKind::rkDamaged,
                      Format("%s: block size %d is not a power of two in %d..%d",
                             {name, blockSize, MinBlockSize, MaxBlockSize}));
}

// ---------------------------------------------------------------------------------
// Registries

void RegisterContainerClass(const TContainerClass& cls) {
  // Entries are compared by address, so registering the same object twice has no effect. Only the
  // pointer is kept: the object must live as long as the registry is used.
  auto& r = ReaderRegistry();
  if (std::find(r.begin(), r.end(), &cls) == r.end()) r.push_back(&cls);
}

void RegisterWriterClass(const TContainerWriterClass& cls) {
  auto& r = WriterRegistry();
  if (std::find(r.begin(), r.end(), &cls) == r.end()) r.push_back(&cls);
}

const TContainerClasses& ContainerClasses() { return ReaderRegistry(); }
const TContainerWriterClasses& WriterClasses() { return WriterRegistry(); }

// The first registered match wins, so registration order decides between two writers of the same
// format and layout. Null means that there is none; WriterClassFor turns that into a declined
// request.
const TContainerWriterClass* FindWriterClass(TContainerFormat format, TContainerLayout layout) {
  for (const TContainerWriterClass* cls : WriterRegistry())
    if (cls->Format() == format && cls->Layout() == layout) return cls;
  return nullptr;
}

const TContainerWriterClass& WriterClassFor(TContainerFormat format, TContainerLayout layout) {
  if (const TContainerWriterClass* cls = FindWriterClass(format, layout)) return *cls;
  if (layout == TContainerLayout::clSplit)
    throw EDeclined(TReasonKind::rkCannotSave,
                    Format("%s images cannot be written split into pieces", {FormatName(format)}));
  throw EDeclined(TReasonKind::rkCannotSave,
                  Format("Writing %s images is not supported", {FormatName(format)}));
}

TContainerLayout ResolveOutputLayout(TOutputLayout outputLayout, TContainerFormat format,
                                     TContainerLayout sourceLayout) {
  // An explicit choice is returned without asking whether a writer exists, so an impossible split
  // is refused later, when WriterClassFor is called with it. Only "keep" adapts: a split source
  // whose format has no split writer falls back to a single file.
  switch (outputLayout) {
    case TOutputLayout::olSingle:
      return TContainerLayout::clSingle;
    case TOutputLayout::olSplit:
      return TContainerLayout::clSplit;
    case TOutputLayout::olKeep:
      break;
  }
  if (sourceLayout == TContainerLayout::clSplit &&
      FindWriterClass(format, TContainerLayout::clSplit) != nullptr)
    return TContainerLayout::clSplit;
  return TContainerLayout::clSingle;
}

// ---------------------------------------------------------------------------------
// TContainer

TContainer::TContainer(std::unique_ptr<TImageFile> file) : file_(std::move(file)) {}

TContainer::~TContainer() = default;

std::string TContainer::Name() const { return file_ ? file_->Name() : "container"; }

void TContainer::ReadBlockData(int64_t, int64_t blockOffset, int64_t offsetInBlock,
                               void* buffer, int32_t count) const {
  // The block index is not needed here, since the file offset alone locates the data. The checked
  // addition turns an offset near the top of the 64-bit range into a parse error instead of a
  // wrapped position.
  if (!file_) throw EPmrError(Format("%s has no file to read", {Name()}));
  int64_t position;
  if (__builtin_add_overflow(blockOffset, offsetInBlock, &position))
    throw EParseError(Format("%s: block offset %d overflows", {Name(), blockOffset}));
  file_->ReadAt(position, buffer, count);
}

// Expects a range already checked against the virtual size and a count of at least 1, as ReadAt
// and ReadStructure ensure. With 1 MiB blocks, 1.5 MiB read from 0.75 MiB ends at 2.25 MiB and so
// touches blocks 0 to 2; if these form one run, a single pass of the loop covers it.
void TContainer::DoRead(int64_t offset, void* buffer, int32_t count) const {
  auto* out = static_cast<uint8_t*>(buffer);
  const int64_t end = offset + count;
  const int64_t lastBlock = (end - 1) / blockSize_;
  int64_t position = offset;
  while (position < end) {
    const int64_t block = position / blockSize_;
    const int64_t offsetInBlock = position % blockSize_;
    const TBlockRun run = BlockRun(block, lastBlock - block + 1);
    // The run is cut at the end of the request, so length never exceeds count and the casts to
    // int32_t below lose nothing.
    const int64_t runEnd = std::min(end, (block + run.Count) * blockSize_);
    const int64_t length = runEnd - position;
    uint8_t* target = out + (position - offset);
    // A negative file offset means that the run has no data in the file, and it reads as zeros.
    // The branch after it compares the run with the file by subtraction, after testing that the
    // offset is not past the end, so no sum can overflow.
    if (run.FileOffset < 0) {
      std::fill_n(target, length, uint8_t{0});
    } else if (run.Count == 1 || !ReadsRunsAtOnce() || !file_ ||
               run.FileOffset > file_->Size() ||
               file_->Size() - run.FileOffset < offsetInBlock + length) {
      // One block, or a run the file does not hold whole: block by block, so that a short
      // file is reported for the block that came up short.
      for (int64_t at = position; at < runEnd;) {
        // The run's blocks lie back to back in the file, so block b starts (b - block) block sizes
        // after the run: for a run from block 4, block 6 starts two block sizes in. Only the first
        // block can start at a nonzero offset inside the block.
        const int64_t b = at / blockSize_;
        const int64_t n = std::min(runEnd, (b + 1) * blockSize_) - at;
        ReadBlockData(b, run.FileOffset + (b - block) * blockSize_, at % blockSize_,
                      out + (at - offset), static_cast<int32_t>(n));
        at += n;
      }
    } else {
      ReadBlockData(block, run.FileOffset, offsetInBlock, target, static_cast<int32_t>(length));
    }
    position = runEnd;
  }
}

// The default keeps DoRead to one ReadBlockData call per block. Answering true allows one call to
// span several blocks, so it suits only a reader whose ReadBlockData can cross block borders.
bool TContainer::ReadsRunsAtOnce() const { return false; }

// Finds how many blocks from index on share one state and lie back to back in the file. With 1 MiB
// blocks of equal state at 5, 6, 7 and 9 MiB the count is 3, because the fourth would have to
// start at 8 MiB. Blocks without a file offset join when the next one has none either.
TBlockRun TContainer::BlockRun(int64_t index, int64_t maxCount) const {
  CheckBlockIndex(index);
  // At least 1 even for a maxCount of 0 or less, so the loops that advance by run.Count always
  // move on.
  const int64_t limit = std::max<int64_t>(1, std::min(maxCount, blockCount_ - index));
  TBlockRun run;
  run.State = BlockState(index);
  run.FileOffset = BlockOffset(index);
  run.Count = 1;
  while (run.Count < limit) {
    const int64_t next = index + run.Count;
    if (BlockState(next) != run.State) break;
    const int64_t nextOffset = BlockOffset(next);
    const bool follows = run.FileOffset < 0
                             ? nextOffset < 0
                             : nextOffset == run.FileOffset + run.Count * blockSize_;
    if (!follows) break;
    ++run.Count;
  }
  return run;
}

TBlockCounts TContainer::BlockCounts() const {
  TBlockCounts counts;
  for (int64_t i = 0; i < blockCount_;) {
    const TBlockRun run = BlockRun(i, blockCount_ - i);
    counts[run.State] += run.Count;
    i += run.Count;
  }
  return counts;
}

// Counts the bytes of the range that fall in present blocks. With 1 MiB blocks of which only block
// 1 is present, 2 MiB from 1.5 MiB gives 0.5 MiB: the block spans 1 to 2 MiB and the range covers
// its second half.
int64_t TContainer::StoredBytes(int64_t offset, int64_t length) const {
  if (length < 1) return 0;
  int64_t end;
  if (offset < 0 || __builtin_add_overflow(offset, length, &end))
    throw EPmrError(Format("Invalid range %d+%d", {offset, length}));
  int64_t total = 0;
  // end - 1 is the last byte of the range, so a range ending exactly on a block border does not
  // take in the next block. Blocks past the end of the disk are ignored rather than reported.
  const int64_t last = std::min((end - 1) / blockSize_, blockCount_ - 1);
  for (int64_t i = offset / blockSize_; i <= last;) {
    const TBlockRun run = BlockRun(i, last - i + 1);
    if (run.State == TBlockState::bsPresent) {
      const int64_t runStart = i * blockSize_;
      const int64_t runEnd = (i + run.Count) * blockSize_;
      total += std::max<int64_t>(0, std::min(end, runEnd) - std::max(runStart, offset));
    }
    i += run.Count;
  }
  return total;
}

std::string TContainer::Details() const { return {}; }

std::vector<std::string> TContainer::Files() const {
  if (!file_) return {};
  return {file_->Name()};
}

int64_t TContainer::FileSize() const { return file_ ? file_->Size() : 0; }

// By default the allocated size equals the file size; a reader that knows of sparse files or
// several pieces has to answer for itself.
int64_t TContainer::SizeOnDisk() const { return FileSize(); }

TContainerLayout TContainer::Layout() const { return TContainerLayout::clSingle; }

TContainerInfo TContainer::Info() const {
  TContainerInfo info;
  info.VirtualSize = virtualSize_;
  info.Format = format_;
  info.Layout = Layout();
  info.FileCount = static_cast<int32_t>(Files().size());
  info.LargestPiece = 0;
  return info;
}

void TContainer::SetGeometry(TContainerFormat format, int64_t virtualSize, uint32_t sectorSize,
                             int64_t blockSize) {
  if (format == TContainerFormat::cfAuto)
    throw EPmrError("A container must report a concrete format");
  // Checked before any field is set, so geometry that is refused leaves the previous values in
  // place.
  CheckGeometry(Name(), virtualSize, sectorSize, blockSize);
  format_ = format;
  virtualSize_ = virtualSize;
  sectorSize_ = sectorSize;
  blockSize_ = blockSize;
  // Rounds up, so 2.5 MiB in 1 MiB blocks makes 3 blocks, the last one only half used.
  blockCount_ = (virtualSize + blockSize - 1) / blockSize;
}

void TContainer::CheckBlockIndex(int64_t index) const {
  if (index < 0 || index >= blockCount_) RaiseBlockOutside(index, blockCount_);
}

// Subtracting instead of adding offset and count keeps the test free of overflow. An empty read is
// allowed even exactly at the end of the disk, and it returns before DoRead.
void TContainer::ReadAt(int64_t offset, void* buffer, int32_t count) const {
  if (offset < 0 || count < 0 || offset > virtualSize_ || virtualSize_ - offset < count)
    throw EParseError(Format("Read of %d bytes at %d exceeds the %d-byte virtual disk",
                             {count, offset, virtualSize_}));
  if (count < 1) return;
  DoRead(offset, buffer, count);
}

// Makes the same range test as ReadAt, but names the structure in the error. It comes before the
// allocation, so a length taken from a damaged image cannot ask for more memory than the disk has
// bytes. The buffer also receives the disk offset the bytes came from.
TParseBuffer TContainer::ReadStructure(const std::string& structureName, int64_t offset,
                                       int32_t count) const {
  if (offset < 0 || count < 0 || offset > virtualSize_ || virtualSize_ - offset < count)
    throw EParseError(Format("%s at 0x%x (%d bytes) lies beyond the %d-byte virtual disk",
                             {structureName, offset, count, virtualSize_}));
  TBytes bytes(static_cast<size_t>(count));
  if (count > 0) DoRead(offset, bytes.data(), count);
  return TParseBuffer(structureName, std::move(bytes), offset);
}

// Looks only at block states and reads no data, so a present block counts even if its bytes are
// all zero. It stops at the first present run.
bool TContainer::AnyBlockPresent(int64_t offset, int64_t length) const {
  if (length < 1) return false;
  int64_t end;
  if (offset < 0 || __builtin_add_overflow(offset, length, &end))
    throw EPmrError(Format("Invalid range %d+%d", {offset, length}));
  const int64_t last = std::min((end - 1) / blockSize_, blockCount_ - 1);
  for (int64_t i = offset / blockSize_; i <= last;) {
    const TBlockRun run = BlockRun(i, last - i + 1);
    if (run.State == TBlockState::bsPresent) return true;
    i += run.Count;
  }
  return false;
}

// A negative start counts as 0, and -1 means that no present block follows. Each run begins at i,
// so i is itself the first present block once a present run is found.
int64_t TContainer::NextPresentBlock(int64_t from) const {
  for (int64_t i = std::max<int64_t>(0, from); i < blockCount_;) {
    const TBlockRun run = BlockRun(i, blockCount_ - i);
    if (run.State == TBlockState::bsPresent) return i;
    i += run.Count;
  }
  return -1;
}

bool TContainerClass::Probe(const TImageFile&) const { return false; }

// Falls back to the ordinary probe, so a reader without a deeper test gives the same answer to
// both.
bool TContainerClass::ProbeDeep(const TImageFile& file) const { return Probe(file); }

// ---------------------------------------------------------------------------------
// TContainerWriter

TContainerWriter::TContainerWriter(const std::string& fileName, const TContainer& source,
                                   int64_t blockSize, const TOutputCreated& created) {
  // The size check and the block set come before the file is created, so a failure in either
  // leaves nothing on disk to remove.
  if (!IsValidBlockSize(blockSize))
    throw EPmrError(Format("Block size %d is not a power of two in %d..%d",
                           {blockSize, MinBlockSize, MaxBlockSize}));
  virtualSize_ = source.VirtualSize();
  blockSize_ = blockSize;
  blockCount_ = (virtualSize_ + blockSize - 1) / blockSize;
  written_ = std::make_unique<TBlockSet>(blockCount_);
  file_ = TImageFile::CreateNew(fileName, false);
  fileName_ = fileName;
  finalName_ = fileName;
  // The callback runs once the new file exists. If it throws, the file is closed and deleted here
  // and the error goes on to the caller.
  if (!created) return;
  try {
    created();
  } catch (...) {
    // The destructor does not run for a constructor that throws.
    file_.reset();
    ::unlink(fileName_.c_str());
    throw;
  }
}

// Closes the file, then deletes it unless Finish completed. This also cleans up when a derived
// constructor throws, because the base part is then already built and gets destroyed.
TContainerWriter::~TContainerWriter() {
  file_.reset();
  if (!fileName_.empty() && !finished_) ::unlink(fileName_.c_str());
}

bool TContainerWriter::SupportsZeroBlocks() const { return true; }

int64_t TContainerWriter::OutputSize() const { return file_ ? file_->Size() : 0; }

int64_t TContainerWriter::OutputSizeOnDisk() const { return OutputSize(); }

std::vector<std::string> TContainerWriter::Files() const { return {fileName_}; }

TContainerFormat TContainerWriter::Format() const { return Class().Format(); }

TContainerLayout TContainerWriter::Layout() const { return Class().Layout(); }

// Every block is full length except possibly the last: a 2.5 MiB disk in 1 MiB blocks gives 524288
// bytes for block 2.
int32_t TContainerWriter::BlockLength(int64_t index) const {
  if (index < 0 || index >= blockCount_) RaiseBlockOutside(index, blockCount_);
  return static_cast<int32_t>(std::min(blockSize_, virtualSize_ - index * blockSize_));
}

// Marks the block before anything is written, for data and zero blocks alike. A write that fails
// afterwards leaves it claimed, so a second attempt at the same index raises an error.
void TContainerWriter::ClaimBlock(int64_t index) {
  if (finished_) throw EPmrError(Format("%s is already finished", {fileName_}));
  if (index < 0 || index >= blockCount_) RaiseBlockOutside(index, blockCount_);
  if (written_->Get(index))
    throw EPmrError(Format("Block %d was already written", {index}));
  written_->SetBit(index);
}

void TContainerWriter::WriteBlock(int64_t index, const void* data, int32_t count) {
  ClaimBlock(index);
  int32_t expected = BlockLength(index);
  if (count != expected)
    throw EPmrError(Format("Block %d needs %d bytes, got %d", {index, expected, count}));
  DoWriteBlock(index, static_cast<const uint8_t*>(data), count);
  // Counted after the write returns, so a block that failed is not in the total.
  ++blocksWritten_;
}

void TContainerWriter::WriteZeroBlock(int64_t index) {
  ClaimBlock(index);
  DoWriteZeroBlock(index);
  ++zeroBlocksWritten_;
}

// finished_ is set last, so an error in DoFinish or Flush leaves the output unfinished and the
// destructor deletes it. A second call after success does nothing, and ClaimBlock refuses further
// blocks.
void TContainerWriter::Finish() {
  if (finished_) return;
  DoFinish();
  file_->Flush();
  finished_ = true;
}

// ---------------------------------------------------------------------------------
// TContainerWriterClass

TContainerLayout TContainerWriterClass::Layout() const { return TContainerLayout::clSingle; }

std::vector<std::string> TContainerWriterClass::FilesFor(const std::string& fileName,
                                                         const std::string&,
                                                         const TContainerInfo&) const {
  return {fileName};
}

void TContainerWriterClass::CheckLimits(const TContainer&, int64_t blockSize) const {
  if (!IsValidBlockSize(blockSize))
    throw EPmrError(pelmor::Format("Block size %d is not a power of two in %d..%d",
                           {blockSize, MinBlockSize, MaxBlockSize}));
}

int64_t TContainerWriterClass::DefaultBlockSize() const { return DefaultContainerBlockSize; }

bool TContainerWriterClass::NeedsSparseFiles() const { return false; }

// Adds fixed and per-block allowances to the data itself. For 100 data blocks of 1 MiB among 1000
// blocks it is 104857600 + 8388608 + 16000 + 51200 = 113313408 bytes.
int64_t TContainerWriterClass::EstimateSize(const TOutputShape& shape, int32_t) const {
  return shape.DataBlocks * shape.BlockSize + 8 * 1048576LL + 16 * shape.BlockCount +
         512 * shape.DataBlocks;
}

int64_t TContainerWriterClass::LargestFileSize(const TOutputShape& shape,
                                               const TContainerInfo&) const {
  // Works on a copy, as the caller's shape is const. The EstimateSize above reads neither
  // LiveBytes nor its second argument, so -1 and 1 only matter to a class with its own estimate.
  TOutputShape known = shape;
  known.LiveBytes = -1;
  return EstimateSize(known, 1);
}

}  // namespace pelmor
