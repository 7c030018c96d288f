#pragma once
// The abstract reader and writer of a disk image, their class objects and registries,
// and the geometry limits and names shared by every format.
//
// A format adds itself with no change here: a reader derived from TContainer, a writer
// derived from TContainerWriter, one class object for each (derived from
// TContainerClass / TContainerWriterClass, one static instance returned by a function),
// and one registration line in RegisterContainerClasses() (engine/containers/registry.cpp).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/bits.h"
#include "engine/core/blockset.h"
#include "engine/core/buffer.h"
#include "engine/core/errors.h"
#include "engine/core/imagefile.h"

namespace pelmor {

enum class TContainerFormat : int32_t { cfAuto, cfRaw, cfVhdx, cfVhd, cfVdi, cfVmdk, cfQcow2 };
enum class TContainerLayout : int32_t { clSingle, clSplit };
enum class TOutputLayout : int32_t { olKeep, olSingle, olSplit };
enum class TBlockState : int32_t { bsAbsent, bsZero, bsPresent };

// "Auto", "Raw", "VHDX", "VHD", "VDI", "VMDK", "QCOW2".
std::string FormatName(TContainerFormat format);
// "single", "split".
std::string LayoutName(TContainerLayout layout);
// "keep", "single", "split".
std::string OutputLayoutName(TOutputLayout layout);

// Counters indexed by TBlockState.
struct TBlockCounts {
  int64_t Counts[3] = {0, 0, 0};
  int64_t& operator[](TBlockState state) { return Counts[static_cast<int>(state)]; }
  int64_t operator[](TBlockState state) const { return Counts[static_cast<int>(state)]; }
  int64_t Absent() const { return Counts[0]; }
  int64_t Zero() const { return Counts[1]; }
  int64_t Present() const { return Counts[2]; }
  bool operator==(const TBlockCounts&) const = default;
};

// A run of blocks that share one state, as a block-status query answers it: the state of
// the first block, how many blocks from it share that state, and where the first one's
// data lies in File. Present blocks of one run with an offset lie one after another in
// the file: block first + k at FileOffset + k * BlockSize.
struct TBlockRun {
  TBlockState State = TBlockState::bsAbsent;
  int64_t Count = 0;        // at least 1
  int64_t FileOffset = -1;  // -1 when the run has no data in File
  bool operator==(const TBlockRun&) const = default;
};

// What the writer class functions need to know about a source.
struct TContainerInfo {
  int64_t VirtualSize = 0;
  TContainerFormat Format = TContainerFormat::cfAuto;
  TContainerLayout Layout = TContainerLayout::clSingle;
  int32_t FileCount = 0;
  int64_t LargestPiece = 0;  // largest piece of a split source, 0 otherwise
};

inline constexpr int64_t MinBlockSize = 512;
inline constexpr int64_t MaxBlockSize = 268435456;          // 256 MiB
inline constexpr int64_t MaxVirtualSize = 281474976710656;  // 2^48
inline constexpr int64_t DefaultContainerBlockSize = 1048576;

// ---------------------------------------------------------------------------------
// Reader

// The virtual disk of an image: a byte range in equal blocks, each absent, zero or
// present. Derived constructors take the file first (TContainer(std::move(file))) so that
// the container owns it before anything can fail, parse the image, and end with
// SetGeometry. A constructor that throws frees the file (closing it).
//
// Reads from a container are const: formats that cache tables keep them `mutable`.
class TContainer {
 public:
  // The base of the virtual constructor: stores the file (may be null for a view).
  explicit TContainer(std::unique_ptr<TImageFile> file);
  virtual ~TContainer();
  TContainer(const TContainer&) = delete;
  TContainer& operator=(const TContainer&) = delete;

  // --- virtual operations, in order ---
  // The name used in messages: the file's name, or "container" without one.
  virtual std::string Name() const;
  // Reads count bytes of stored data at blockOffset + offsetInBlock of File. The bytes
  // start in block index and may run on into the blocks after it when those follow it in
  // the file (one run of BlockRun).
  virtual void ReadBlockData(int64_t index, int64_t blockOffset, int64_t offsetInBlock,
                             void* buffer, int32_t count) const;
  // Run-by-run read: blocks with offset -1 read as zeros; blocks that follow one another
  // in the file are read with one call when ReadsRunsAtOnce() and the whole run lies
  // inside the file, otherwise block by block (so a short file names the block that came
  // up short). Bounds already checked.
  virtual void DoRead(int64_t offset, void* buffer, int32_t count) const;
  // True when ReadBlockData may be given a whole run of blocks at once: the format keeps
  // a run in File, one block after another. False by default, so a reader that reads
  // each block its own way (from several files, say) gets one block per call.
  virtual bool ReadsRunsAtOnce() const;
  // Every format starts with CheckBlockIndex(index).
  virtual TBlockState BlockState(int64_t index) const = 0;
  // File offset of the block's data, -1 when nothing is stored.
  virtual int64_t BlockOffset(int64_t index) const = 0;
  // The run that starts at block index, at most maxCount blocks long (and never past the
  // disk); CheckBlockIndex(index) first, and maxCount < 1 counts as 1. A run may end
  // before the state changes (it is how far a caller may skip, not a promise that the
  // next block differs). The base asks BlockState and BlockOffset block by block; formats
  // answer from their tables, skipping empty table ranges at once.
  virtual TBlockRun BlockRun(int64_t index, int64_t maxCount) const;
  virtual TBlockCounts BlockCounts() const;
  // Bytes of the range that lie in present blocks.
  virtual int64_t StoredBytes(int64_t offset, int64_t length) const;
  // One line of format details for reports; empty by default.
  virtual std::string Details() const;
  // The details a faithful copy carries: Details, unless a writer mends a damaged field.
  virtual std::string CopyDetails() const { return Details(); }
  virtual std::vector<std::string> Files() const;
  virtual int64_t FileSize() const;
  virtual int64_t SizeOnDisk() const;
  virtual TContainerLayout Layout() const;
  virtual TContainerInfo Info() const;

  // --- fields ---
  TImageFile* File() const { return file_.get(); }
  TContainerFormat Format() const { return format_; }
  // Messages: members named Format hide the free function, so this forwards to it.
  static std::string Format(std::string_view fmt, std::initializer_list<TFormatArg> args) {
    return pelmor::Format(fmt, args);
  }
  int64_t VirtualSize() const { return virtualSize_; }
  uint32_t SectorSize() const { return sectorSize_; }
  int64_t BlockSize() const { return blockSize_; }
  int64_t BlockCount() const { return blockCount_; }

  // --- operations (not virtual) ---
  // cfAuto raises EPmrError "A container must report a concrete format"; then
  // CheckGeometry with Name(); stores the values and BlockCount.
  void SetGeometry(TContainerFormat format, int64_t virtualSize, uint32_t sectorSize,
                   int64_t blockSize);
  // EPmrError "Block %d is outside the %d-block image".
  void CheckBlockIndex(int64_t index) const;
  // The bounded read every user of a container makes: EParseError
  // "Read of %d bytes at %d exceeds the %d-byte virtual disk" outside the disk.
  void ReadAt(int64_t offset, void* buffer, int32_t count) const;
  // A named buffer of count bytes at offset; EParseError
  // "%s at 0x%x (%d bytes) lies beyond the %d-byte virtual disk" outside the disk.
  TParseBuffer ReadStructure(const std::string& structureName, int64_t offset,
                             int32_t count) const;
  // True when any block touched by the range is present; false for length < 1.
  bool AnyBlockPresent(int64_t offset, int64_t length) const;
  // The first present block at or after from, -1 when none (from past the disk: -1).
  int64_t NextPresentBlock(int64_t from) const;

 protected:
  std::unique_ptr<TImageFile> file_;

 private:
  TContainerFormat format_ = TContainerFormat::cfAuto;
  int64_t virtualSize_ = 0;
  uint32_t sectorSize_ = 512;
  int64_t blockSize_ = DefaultContainerBlockSize;
  int64_t blockCount_ = 0;
};

// The class-level side of a reader: one static instance per reader class.
class TContainerClass {
 public:
  virtual ~TContainerClass() = default;
  // The format this class reads (a view's is cfAuto; views are never registered).
  virtual TContainerFormat Format() const = 0;
  // True when the file carries this format's signature. Reads only the signature's bytes
  // (TImageFile::ReadStructure); a file too short to hold them answers false. The base
  // answers false (raw has no signature).
  virtual bool Probe(const TImageFile& file) const;
  // True when the file holds more of the format than its signature: first structures that
  // guest data which merely starts with the signature would not carry (a known version, a
  // header's own signature). Asked only of raw-named files; the base answers Probe(file).
  virtual bool ProbeDeep(const TImageFile& file) const;
  // The virtual constructor: a container of exactly this class, owning the file.
  virtual std::unique_ptr<TContainer> Create(std::unique_ptr<TImageFile> file) const = 0;
  // The class's name, e.g. "TRawContainer" (messages and tests).
  virtual std::string ClassName() const = 0;
};

// ---------------------------------------------------------------------------------
// Writer

class TContainerWriterClass;

// Called by a writer right after it has created its (main) output file, before the file is
// sized or anything is written into it: a caller that keeps a record of its work copy names
// the file then, so that a kill at any later instant leaves a copy known to be its own. A
// failure deletes the file before it passes on.
using TOutputCreated = std::function<void()>;

// An output image fed whole blocks, each at most once, in an order its format accepts,
// then finished. Freed before Finish, it deletes its output.
//
// The base constructor checks the block size and creates the file (no overwrite), so a
// format checks its own limits BEFORE it: in its class object's Create, or in a helper
// called inside the base-initialiser argument list. A derived constructor that throws
// after the base constructor has run deletes the file (the base destructor does).
class TContainerWriter {
 public:
  // In this order: the block size must be valid (else EPmrError "Block size %d is not a
  // power of two in %d..%d"); the geometry comes from the source; nothing is written yet;
  // the file is created without overwriting ("%s already exists", rkInTheWay); FileName and
  // FinalName are fileName; then created is called.
  TContainerWriter(const std::string& fileName, const TContainer& source, int64_t blockSize,
                   const TOutputCreated& created = {});
  // Closes the file; deletes FileName when not finished (FileName empty: nothing).
  virtual ~TContainerWriter();
  TContainerWriter(const TContainerWriter&) = delete;
  TContainerWriter& operator=(const TContainerWriter&) = delete;

  // --- virtual operations, in order ---
  // Store one block's data; count is its exact length.
  virtual void DoWriteBlock(int64_t index, const uint8_t* data, int32_t count) = 0;
  // Mark one block as zero (or do nothing / raise for formats without zero blocks).
  virtual void DoWriteZeroBlock(int64_t index) = 0;
  // Tables, headers, signature last, final size.
  virtual void DoFinish() = 0;
  // The writer's class object (its class functions: format, layout, limits, create).
  virtual const TContainerWriterClass& Class() const = 0;
  // Whether WriteZeroBlock records anything for this output; true by default.
  virtual bool SupportsZeroBlocks() const;
  // Bytes written so far in all output files (base: File's size).
  virtual int64_t OutputSize() const;
  virtual int64_t OutputSizeOnDisk() const;
  virtual std::vector<std::string> Files() const;

  // --- fields ---
  // What the writer changed on its own and the report should say (one sentence each).
  const std::vector<std::string>& Notes() const { return notes_; }
  TImageFile* File() const { return file_.get(); }
  const std::string& FileName() const { return fileName_; }
  const std::string& FinalName() const { return finalName_; }
  // Set right after construction, before the first block, for an output written under a
  // temporary name.
  void SetFinalName(const std::string& name) { finalName_ = name; }
  int64_t VirtualSize() const { return virtualSize_; }
  int64_t BlockSize() const { return blockSize_; }
  int64_t BlockCount() const { return blockCount_; }
  const TBlockSet& Written() const { return *written_; }
  bool Finished() const { return finished_; }
  int64_t BlocksWritten() const { return blocksWritten_; }
  int64_t ZeroBlocksWritten() const { return zeroBlocksWritten_; }
  TContainerFormat Format() const;
  TContainerLayout Layout() const;
  // Messages: members named Format hide the free function, so this forwards to it.
  static std::string Format(std::string_view fmt, std::initializer_list<TFormatArg> args) {
    return pelmor::Format(fmt, args);
  }

  // --- operations (not virtual) ---
  // "%s is already finished", "Block %d is outside the %d-block image",
  // "Block %d was already written"; otherwise marks the block written.
  void ClaimBlock(int64_t index);
  // ClaimBlock, then count must be min(BlockSize, VirtualSize - index*BlockSize)
  // ("Block %d needs %d bytes, got %d"), then DoWriteBlock.
  void WriteBlock(int64_t index, const void* data, int32_t count);
  // Only when SupportsZeroBlocks(); otherwise leave zero blocks unwritten.
  void WriteZeroBlock(int64_t index);
  // Once: DoFinish, Flush, Finished.
  void Finish();
  // The exact length of a block of this output.
  int32_t BlockLength(int64_t index) const;

 protected:
  std::unique_ptr<TImageFile> file_;
  void AddNote(std::string note) { notes_.push_back(std::move(note)); }

 private:
  std::vector<std::string> notes_;
  std::string fileName_;
  std::string finalName_;
  int64_t virtualSize_ = 0;
  int64_t blockSize_ = 0;
  int64_t blockCount_ = 0;
  std::unique_ptr<TBlockSet> written_;
  bool finished_ = false;
  int64_t blocksWritten_ = 0;
  int64_t zeroBlocksWritten_ = 0;
};

// What a trim will hand a writer, as far as it is known before any data is read: the
// writer class sizes its output from it.
struct TOutputShape {
  int64_t BlockCount = 0;
  // Blocks that may be written as data: every one holding a byte the source stores. Some may
  // turn out to hold only zeros, which the writer stores as zero blocks or leaves out.
  int64_t DataBlocks = 0;
  int64_t BlockSize = 0;
  int64_t LiveBytes = -1;  // bytes the source stores in those blocks, -1 when not known
  // How many aligned runs of n blocks hold a block handed to the writer (data, or zeros where
  // the writer records them); empty when not known, and then every run that DataBlocks
  // could reach counts.
  std::function<int64_t(int64_t n)> RunsWritten;
};

// The class-level side of a writer: one static instance per writer class.
class TContainerWriterClass {
 public:
  virtual ~TContainerWriterClass() = default;
  virtual TContainerFormat Format() const = 0;
  // clSplit for a writer of several files.
  virtual TContainerLayout Layout() const;
  // Every file the writer would create for this output, before it exists ([fileName]).
  virtual std::vector<std::string> FilesFor(const std::string& fileName,
                                            const std::string& finalName,
                                            const TContainerInfo& info) const;
  // 1 MiB unless the format prefers another.
  virtual int64_t DefaultBlockSize() const;
  // True when the output only shrinks on a file system with sparse files.
  virtual bool NeedsSparseFiles() const;
  // Every limit Create would refuse this source and block size for, checked without
  // creating anything or sizing anything by the block count, so a trim refuses before it
  // plans. Base: the block size (EPmrError "Block size %d is not a power of two in
  // %d..%d").
  virtual void CheckLimits(const TContainer& source, int64_t blockSize) const;
  // Upper estimate of the output's total bytes. Base: DataBlocks*BlockSize + 8 MiB +
  // 16*BlockCount + 512*DataBlocks.
  virtual int64_t EstimateSize(const TOutputShape& shape, int32_t fileCount) const;
  // Size of the largest single output file, never below what the writer then writes; base:
  // EstimateSize(shape without LiveBytes, 1).
  virtual int64_t LargestFileSize(const TOutputShape& shape, const TContainerInfo& info) const;
  // The virtual constructor. Check every limit of the format before the output file is
  // created, so that a refused output leaves no file behind; created is called once the
  // (main) file exists, before it is sized or written.
  virtual std::unique_ptr<TContainerWriter> Create(const std::string& fileName,
                                                   const TContainer& source, int64_t blockSize,
                                                   const TOutputCreated& created) const = 0;
  std::unique_ptr<TContainerWriter> Create(const std::string& fileName, const TContainer& source,
                                           int64_t blockSize) const {
    return Create(fileName, source, blockSize, {});
  }
  // e.g. "TRawWriter".
  virtual std::string ClassName() const = 0;
};

// ---------------------------------------------------------------------------------
// Registries (filled once at start-up by RegisterContainerClasses, see registry.h)

using TContainerClasses = std::vector<const TContainerClass*>;
using TContainerWriterClasses = std::vector<const TContainerWriterClass*>;

// Appends a reader class (a class already registered is not added again).
void RegisterContainerClass(const TContainerClass& cls);
// Appends a writer class (likewise).
void RegisterWriterClass(const TContainerWriterClass& cls);
// The registered readers / writers in registration order.
const TContainerClasses& ContainerClasses();
const TContainerWriterClasses& WriterClasses();
// First registered writer of that format and layout; nullptr when none.
const TContainerWriterClass* FindWriterClass(TContainerFormat format, TContainerLayout layout);
// FindWriterClass, or EDeclined rkCannotSave: "%s images cannot be written split into
// pieces" (clSplit) / "Writing %s images is not supported".
const TContainerWriterClass& WriterClassFor(TContainerFormat format, TContainerLayout layout);
// olSingle -> clSingle, olSplit -> clSplit, olKeep -> clSplit only for a split source
// whose format has a split writer.
TContainerLayout ResolveOutputLayout(TOutputLayout outputLayout, TContainerFormat format,
                                     TContainerLayout sourceLayout);

// A power of two from 512 to 256 MiB.
bool IsValidBlockSize(int64_t size);
// Case-insensitive (ASCII) match with a format name, "Auto" included; false sets cfAuto.
bool ParseFormatName(const std::string& text, TContainerFormat& format);
// EParseError (rkDamaged) "%s: virtual size %d is outside 0..%d",
// "%s: sector size %d is neither 512 nor 4096",
// "%s: block size %d is not a power of two in %d..%d".
void CheckGeometry(const std::string& name, int64_t virtualSize, int64_t sectorSize,
                   int64_t blockSize);

}  // namespace pelmor
