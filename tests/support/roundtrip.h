#pragma once
// Round trip of a container writer, shared by the tests of every format.
//
// How to use (inside a TEST):
//
//   RegisterContainerClasses();
//   TTempDir dir;
//   TRoundTripCase c;
//   c.WriterClass = &TVhdxWriter::ClassObject();
//   c.VirtualSize = 5 * 1048576 + 512;   // a partial last block is worth having
//   c.BlockSize = 1048576;               // 0: the class's DefaultBlockSize()
//   c.FileName = "out.vhdx";             // inside dir; the extension matters when
//                                        // the output is reopened by detection
//   c.QemuFormat = "vhdx";               // optional: qemu-img compare with the expected
//   c.QemuCheck = true;                  //   bytes, and qemu-img check of the output
//   TRoundTripOutcome out;
//   ASSERT_NO_FATAL_FAILURE(out = RunWriterRoundTrip(c, dir));
//
// RunWriterRoundTrip builds a TPatternSource (a file-less source disk whose blocks are
// absent, zero, present or mixed: present with all-zero 4 KiB runs at the start and
// end), creates the writer through the class object, feeds every block in c.Order
// (ascending when empty): present and mixed blocks with WriteBlock, zero blocks with
// WriteZeroBlock when the writer SupportsZeroBlocks() (otherwise left unwritten),
// absent blocks never; then Finish. It then reopens the output (c.ReaderClass when set,
// otherwise OpenImage with detection) and checks with gtest assertions:
//   - format and virtual size;
//   - every byte of the virtual disk (read in large pieces) equals the expected bytes;
//   - every reader block's state: present when it overlaps a present/mixed source block,
//     otherwise zero when it overlaps a zero block and the writer records zero blocks,
//     otherwise absent (the reader's block size may differ from the writer's);
//   - the writer's BlocksWritten and ZeroBlocksWritten, Files() all existing, OutputSize
//     equal to the total size of those files.
//
// ExpectUnfinishedWriterLeavesNoFile: a writer fed a few blocks and destroyed before
// Finish leaves no file of FilesFor() behind, and the folder is as empty as before.
// ExpectRefusedBeforeCreate: creating the writer raises the expected reason (and a
// message containing the given part) and no file exists afterwards — for every limit a
// format checks.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/containers/container.h"
#include "engine/core/errors.h"
#include "tests/support/testtools.h"

namespace pelmor::test {

// A writer's output shape from plain counts; which runs are written is not known.
inline TOutputShape ShapeOf(int64_t blockCount, int64_t dataBlocks, int64_t blockSize,
                            int64_t liveBytes = -1) {
  TOutputShape shape;
  shape.BlockCount = blockCount;
  shape.DataBlocks = dataBlocks;
  shape.BlockSize = blockSize;
  shape.LiveBytes = liveBytes;
  return shape;
}

enum class TPatternKind { pkAbsent, pkZero, pkPresent, pkMixed };

// A source disk without a file: per block a kind, with deterministic data.
class TPatternSource : public TContainer {
 public:
  TPatternSource(int64_t virtualSize, int64_t blockSize, std::vector<TPatternKind> kinds,
                 uint32_t sectorSize = 512,
                 TContainerFormat format = TContainerFormat::cfRaw, uint32_t seed = 1);

  // The block's exact bytes (zeros for absent and zero blocks); length BlockLength(index).
  std::vector<uint8_t> BlockBytes(int64_t index) const;
  int32_t BlockLength(int64_t index) const;
  TPatternKind Kind(int64_t index) const { return kinds_[static_cast<size_t>(index)]; }
  const std::vector<TPatternKind>& Kinds() const { return kinds_; }
  // The whole disk as bytes (small disks only).
  std::vector<uint8_t> AllBytes() const;

  std::string Name() const override { return "pattern source"; }
  void DoRead(int64_t offset, void* buffer, int32_t count) const override;
  TBlockState BlockState(int64_t index) const override;
  int64_t BlockOffset(int64_t index) const override;

 private:
  void FillBlock(int64_t index, uint8_t* out) const;
  std::vector<TPatternKind> kinds_;
  uint32_t seed_;
};

// absent, present, zero, mixed, present, absent, ... for count blocks, always with at
// least one of each kind when count >= 4.
std::vector<TPatternKind> DefaultPattern(int64_t blockCount);

struct TRoundTripCase {
  const TContainerWriterClass* WriterClass = nullptr;
  // Reopens the output with this class; nullptr: OpenImage(path, cfAuto) (detection).
  const TContainerClass* ReaderClass = nullptr;
  int64_t VirtualSize = 0;
  int64_t BlockSize = 0;  // 0: WriterClass->DefaultBlockSize()
  uint32_t SectorSize = 512;
  TContainerFormat SourceFormat = TContainerFormat::cfRaw;
  std::vector<TPatternKind> Blocks;  // one per writer block; empty: DefaultPattern
  std::vector<int64_t> Order;        // the order blocks are fed; empty: ascending
  std::string FileName = "out.img";  // inside the temporary folder
  std::string QemuFormat;            // qemu-img format name; empty: no qemu-img compare
  bool QemuCheck = false;            // also run qemu-img check on the output
};

struct TRoundTripOutcome {
  std::string Path;                 // the output's first file
  std::vector<std::string> Files;   // every file the writer produced
  int64_t OutputSize = 0;           // writer's OutputSize after Finish
  int64_t OutputSizeOnDisk = 0;     // writer's OutputSizeOnDisk after Finish
  TBlockCounts ReadBackCounts;      // BlockCounts of the reopened output
  int64_t ReadBackBlockSize = 0;
};

// Writes, finishes, reopens and compares (see the top of this file). Failures are gtest
// failures; wrap the call in ASSERT_NO_FATAL_FAILURE.
TRoundTripOutcome RunWriterRoundTrip(const TRoundTripCase& c, const TTempDir& dir);

// Feeds the first blocks of the pattern, then destroys the writer unfinished.
void ExpectUnfinishedWriterLeavesNoFile(const TRoundTripCase& c, const TTempDir& dir);

// Creating a writer of this class for the source must raise an EPmrError with the
// reason and a message containing messagePart, and leave no file in dir.
void ExpectRefusedBeforeCreate(const TContainerWriterClass& writerClass,
                               const TContainer& source, int64_t blockSize,
                               const TTempDir& dir, const std::string& fileName,
                               TReasonKind reason, const std::string& messagePart);

}  // namespace pelmor::test
