/*
 * Drives container writers with a generated disk and checks what they leave behind. TPatternSource
 * computes its content from a seed and the block index, so the same bytes can be fed to a writer
 * and produced again later for comparison. RunWriterRoundTrip feeds the blocks, finishes the
 * writer, reopens the image and compares geometry, bytes and block states, then lets qemu-img
 * compare it where a format is named and the tool is there. The other two checks cover a writer
 * dropped before Finish and a source refused at creation; both compare the folder's entries before
 * and after.
 */
#include "tests/support/roundtrip.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "engine/containers/open.h"
#include "engine/containers/registry.h"
#include "tests/support/testtools.h"

namespace pelmor::test {

namespace {

constexpr int64_t kRun = 4096;

const char* KindName(TPatternKind k) {
  switch (k) {
    case TPatternKind::pkAbsent: return "absent";
    case TPatternKind::pkZero: return "zero";
    case TPatternKind::pkPresent: return "present";
    case TPatternKind::pkMixed: return "mixed";
  }
  return "?";
}

const char* StateName(TBlockState s) {
  switch (s) {
    case TBlockState::bsAbsent: return "absent";
    case TBlockState::bsZero: return "zero";
    case TBlockState::bsPresent: return "present";
  }
  return "?";
}

}  // namespace

// ---------------------------------------------------------------------------------
// TPatternSource

TPatternSource::TPatternSource(int64_t virtualSize, int64_t blockSize,
                               std::vector<TPatternKind> kinds, uint32_t sectorSize,
                               TContainerFormat format, uint32_t seed)
    : TContainer(nullptr), kinds_(std::move(kinds)), seed_(seed) {
  SetGeometry(format, virtualSize, sectorSize, blockSize);
  // BlockCount() depends on the geometry, so this check has to follow SetGeometry. One kind is
  // needed for each block, the partial last one included.
  if (static_cast<int64_t>(kinds_.size()) != BlockCount())
    throw EPmrError(Format("Pattern of %d kinds for %d blocks",
                           {static_cast<int64_t>(kinds_.size()), BlockCount()}));
}

// The last block may be shorter than the rest: with 1 MiB blocks on a 2.5 MiB disk, block 2 has
// min(1048576, 524288) = 524288 bytes.
int32_t TPatternSource::BlockLength(int64_t index) const {
  CheckBlockIndex(index);
  return static_cast<int32_t>(std::min(BlockSize(), VirtualSize() - index * BlockSize()));
}

// Writes exactly BlockLength(index) bytes to out, which the caller must provide. The result
// depends only on seed, index, kind and length, so repeated calls agree; the comparisons after a
// round trip rely on that.
void TPatternSource::FillBlock(int64_t index, uint8_t* out) const {
  const int32_t length = BlockLength(index);
  const TPatternKind kind = Kind(index);
  std::memset(out, 0, static_cast<size_t>(length));
  if (kind == TPatternKind::pkAbsent || kind == TPatternKind::pkZero) return;
  // A cheap generator whose every 4 KiB run holds non-zero bytes.
  uint32_t x = seed_ * 2654435761u + static_cast<uint32_t>(index) * 40503u + 1u;
  for (int32_t i = 0; i < length; ++i) {
    x = x * 1103515245u + 12345u;
    // The low bit is forced on, so every generated byte is odd and none is zero; zeros in a block
    // come only from the memset calls.
    out[i] = static_cast<uint8_t>((x >> 16) | 1u);
  }
  if (kind == TPatternKind::pkMixed) {
    // Zero 4 KiB runs at the start and at the end, and one in the middle.
    int64_t head = std::min<int64_t>(2 * kRun, length);
    std::memset(out, 0, static_cast<size_t>(head));
    if (length > 4 * kRun) {
      std::memset(out + length - kRun, 0, kRun);
      // Rounds the middle down to a 4 KiB boundary. In a 1 MiB block the zero runs are bytes 0 to
      // 8191, 524288 to 528383 and 1044480 to 1048575.
      int64_t mid = (length / 2) / kRun * kRun;
      std::memset(out + mid, 0, kRun);
    }
  }
}

std::vector<uint8_t> TPatternSource::BlockBytes(int64_t index) const {
  std::vector<uint8_t> bytes(static_cast<size_t>(BlockLength(index)));
  FillBlock(index, bytes.data());
  return bytes;
}

// Each block lands at its index times the block size; the last one is filled only to its real
// length, so it ends exactly at the end of the vector.
std::vector<uint8_t> TPatternSource::AllBytes() const {
  std::vector<uint8_t> bytes(static_cast<size_t>(VirtualSize()));
  for (int64_t i = 0; i < BlockCount(); ++i) FillBlock(i, bytes.data() + i * BlockSize());
  return bytes;
}

// Rebuilds the whole block for each piece it copies, even for a few bytes, and splits reads at
// block borders. With 1 MiB blocks, 1000 bytes at offset 1048000 take 576 bytes from block 0 and
// 424 from block 1.
void TPatternSource::DoRead(int64_t offset, void* buffer, int32_t count) const {
  auto* out = static_cast<uint8_t*>(buffer);
  int64_t done = 0;
  std::vector<uint8_t> block;
  while (done < count) {
    int64_t position = offset + done;
    int64_t index = position / BlockSize();
    int64_t inBlock = position % BlockSize();
    block = BlockBytes(index);
    int64_t n = std::min<int64_t>(count - done, static_cast<int64_t>(block.size()) - inBlock);
    std::memcpy(out + done, block.data() + inBlock, static_cast<size_t>(n));
    done += n;
  }
}

TBlockState TPatternSource::BlockState(int64_t index) const {
  CheckBlockIndex(index);
  switch (Kind(index)) {
    case TPatternKind::pkAbsent: return TBlockState::bsAbsent;
    case TPatternKind::pkZero: return TBlockState::bsZero;
    // A mixed block counts as present as a whole; its zero runs show only in the bytes.
    default: return TBlockState::bsPresent;
  }
}

int64_t TPatternSource::BlockOffset(int64_t index) const {
  CheckBlockIndex(index);
  // The content is computed, so no block has a place in a file.
  return -1;
}

// Repeats a cycle of seven kinds, then overrides the last one. With 8 blocks, index 7 would start
// the cycle again as absent but becomes present. A single block is left absent.
std::vector<TPatternKind> DefaultPattern(int64_t blockCount) {
  static const TPatternKind cycle[] = {TPatternKind::pkAbsent, TPatternKind::pkPresent,
                                       TPatternKind::pkZero, TPatternKind::pkMixed,
                                       TPatternKind::pkPresent, TPatternKind::pkAbsent,
                                       TPatternKind::pkZero};
  std::vector<TPatternKind> kinds;
  for (int64_t i = 0; i < blockCount; ++i) kinds.push_back(cycle[i % std::size(cycle)]);
  // The last block (often partial) holds data, so its exact length is exercised.
  if (blockCount > 1) kinds.back() = TPatternKind::pkPresent;
  return kinds;
}

// ---------------------------------------------------------------------------------
// Round trip

namespace {

std::unique_ptr<TPatternSource> MakeSource(const TRoundTripCase& c, int64_t blockSize) {
  // Rounds up so that a partial last block counts: 2.5 MiB in 1 MiB blocks gives 3. An explicit
  // c.Blocks must have this many entries, or the TPatternSource constructor throws.
  int64_t blocks = (c.VirtualSize + blockSize - 1) / blockSize;
  std::vector<TPatternKind> kinds = c.Blocks.empty() ? DefaultPattern(blocks) : c.Blocks;
  return std::make_unique<TPatternSource>(c.VirtualSize, blockSize, std::move(kinds),
                                          c.SectorSize, c.SourceFormat);
}

// A given order is used as it stands, without a check for gaps or repeats. The read-back compares
// the whole source whatever the order was.
std::vector<int64_t> FeedOrder(const TRoundTripCase& c, int64_t blocks) {
  if (!c.Order.empty()) return c.Order;
  std::vector<int64_t> order;
  for (int64_t i = 0; i < blocks; ++i) order.push_back(i);
  return order;
}

void Feed(TContainerWriter& writer, const TPatternSource& source, int64_t index) {
  switch (source.Kind(index)) {
    case TPatternKind::pkAbsent:
      break;
    case TPatternKind::pkZero:
      // A writer that cannot record zero blocks gets no call, so the block is treated like an
      // absent one. The expected counts and states in RunWriterRoundTrip follow the same rule.
      if (writer.SupportsZeroBlocks()) writer.WriteZeroBlock(index);
      break;
    default: {
      std::vector<uint8_t> data = source.BlockBytes(index);
      writer.WriteBlock(index, data.data(), static_cast<int32_t>(data.size()));
    }
  }
}

}  // namespace

// Most mismatches are recorded as test failures and the run goes on, so one run can show several.
// A missing writer class or a failed reopening returns early, with the outcome filled only as far
// as it got.
TRoundTripOutcome RunWriterRoundTrip(const TRoundTripCase& c, const TTempDir& dir) {
  TRoundTripOutcome outcome;
  RegisterContainerClasses();
  if (!c.WriterClass) {
    ADD_FAILURE() << "TRoundTripCase.WriterClass is not set";
    return outcome;
  }
  const TContainerWriterClass& cls = *c.WriterClass;
  const int64_t blockSize = c.BlockSize ? c.BlockSize : cls.DefaultBlockSize();
  std::unique_ptr<TPatternSource> source = MakeSource(c, blockSize);
  const std::string path = dir / c.FileName;
  outcome.Path = path;

  int64_t expectData = 0, expectZero = 0;
  bool zeroBlocksRecorded = false;
  {
    // The writer lives only in this scope, so it is destroyed before the image is reopened and the
    // checks see what it left on disk.
    std::unique_ptr<TContainerWriter> writer = cls.Create(path, *source, blockSize);
    zeroBlocksRecorded = writer->SupportsZeroBlocks();
    EXPECT_EQ(writer->Format(), cls.Format());
    EXPECT_EQ(writer->BlockCount(), source->BlockCount());
    for (int64_t index : FeedOrder(c, source->BlockCount())) {
      Feed(*writer, *source, index);
      switch (source->Kind(index)) {
        case TPatternKind::pkZero: expectZero += zeroBlocksRecorded ? 1 : 0; break;
        case TPatternKind::pkPresent:
        case TPatternKind::pkMixed: ++expectData; break;
        default: break;
      }
    }
    writer->Finish();
    writer->Finish();  // a second finish does nothing
    EXPECT_TRUE(writer->Finished());
    EXPECT_EQ(writer->BlocksWritten(), expectData);
    EXPECT_EQ(writer->ZeroBlocksWritten(), expectZero);
    outcome.Files = writer->Files();
    outcome.OutputSize = writer->OutputSize();
    outcome.OutputSizeOnDisk = writer->OutputSizeOnDisk();
  }
  int64_t total = 0;
  for (const std::string& f : outcome.Files) {
    EXPECT_TRUE(FileExists(f)) << f << " was not left by the finished writer";
    if (FileExists(f)) total += static_cast<int64_t>(FileSize(f));
  }
  EXPECT_EQ(outcome.OutputSize, total) << "OutputSize differs from the files' total size";

  std::unique_ptr<TContainer> back;
  try {
    // Without a ReaderClass, OpenImage has to recognise the format by itself, so detection is
    // tested as well.
    back = c.ReaderClass ? c.ReaderClass->Create(TImageFile::Open(path)) : OpenImage(path);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "reopening " << path << " failed: " << e.what();
    return outcome;
  }
  EXPECT_EQ(back->Format(), cls.Format());
  EXPECT_EQ(back->VirtualSize(), c.VirtualSize);
  EXPECT_EQ(back->SectorSize(), c.SectorSize);
  outcome.ReadBackBlockSize = back->BlockSize();

  // Bytes, in large pieces.
  const int64_t piece = std::max<int64_t>(4 * 1048576, back->BlockSize());
  std::vector<uint8_t> got, want;
  int mismatches = 0;
  for (int64_t at = 0; at < c.VirtualSize && mismatches < 5; at += piece) {
    int32_t n = static_cast<int32_t>(std::min(piece, c.VirtualSize - at));
    // The source yields only zero or odd bytes, so 0xEE can never match: bytes that the reader
    // leaves untouched show up as a difference.
    got.assign(static_cast<size_t>(n), 0xEE);
    want.assign(static_cast<size_t>(n), 0);
    back->ReadAt(at, got.data(), n);
    source->ReadAt(at, want.data(), n);
    if (got != want) {
      auto diff = std::mismatch(got.begin(), got.end(), want.begin());
      ADD_FAILURE() << "virtual disk differs at byte " << at + (diff.first - got.begin());
      ++mismatches;
    }
  }

  // States at the reader's granularity.
  const int64_t rb = back->BlockSize();
  for (int64_t i = 0; i < back->BlockCount(); ++i) {
    int64_t from = i * rb, to = std::min(from + rb, c.VirtualSize);
    bool present = false, zero = false;
    std::string kinds;
    // Reader and source blocks may differ in size, so this visits each source block that the
    // reader's block overlaps. With 1 MiB source blocks and 2 MiB reader blocks, block 1 covers 2
    // to 4 MiB and s runs from 2 to 3; to - 1 keeps block 4 out.
    for (int64_t s = from / blockSize; s <= (to - 1) / blockSize; ++s) {
      TPatternKind k = source->Kind(s);
      kinds += std::string(KindName(k)) + " ";
      present |= k == TPatternKind::pkPresent || k == TPatternKind::pkMixed;
      zero |= k == TPatternKind::pkZero && zeroBlocksRecorded;
    }
    // Present wins over zero, and zero over absent: one data block makes the whole reader block
    // present.
    TBlockState expected = present ? TBlockState::bsPresent
                                   : (zero ? TBlockState::bsZero : TBlockState::bsAbsent);
    TBlockState state = back->BlockState(i);
    EXPECT_EQ(state, expected) << "read-back block " << i << " is " << StateName(state)
                               << ", expected " << StateName(expected) << " (source: " << kinds
                               << ")";
  }
  outcome.ReadBackCounts = back->BlockCounts();
  // Releases the image before the qemu tools open the same file.
  back.reset();

  if (!c.QemuFormat.empty() && HaveTool("qemu-img", "qemu-utils")) {
    const std::string expected = dir / (c.FileName + ".expected.raw");
    MakeSparseFile(expected, static_cast<uint64_t>(c.VirtualSize));
    for (int64_t i = 0; i < source->BlockCount(); ++i) {
      // Absent and zero blocks stay holes in the sparse raw file and read as zeros, which is also
      // what the image must show for them.
      if (source->Kind(i) == TPatternKind::pkAbsent || source->Kind(i) == TPatternKind::pkZero)
        continue;
      PatchFileBytes(expected, static_cast<uint64_t>(i * blockSize), source->BlockBytes(i));
    }
    RunOrFail("qemu-img compare -q -f raw -F " + ShellQuote(c.QemuFormat) + " " +
              ShellQuote(expected) + " " + ShellQuote(path));
    if (c.QemuCheck)
      RunOrFail("qemu-img check -q -f " + ShellQuote(c.QemuFormat) + " " + ShellQuote(path));
    std::filesystem::remove(expected);
  }
  return outcome;
}

// Destroys a writer without calling Finish and expects its files to be gone.
void ExpectUnfinishedWriterLeavesNoFile(const TRoundTripCase& c, const TTempDir& dir) {
  RegisterContainerClasses();
  ASSERT_NE(c.WriterClass, nullptr);
  const TContainerWriterClass& cls = *c.WriterClass;
  const int64_t blockSize = c.BlockSize ? c.BlockSize : cls.DefaultBlockSize();
  std::unique_ptr<TPatternSource> source = MakeSource(c, blockSize);
  const std::string path = dir / c.FileName;
  const std::vector<std::string> before = FolderEntries(dir.Path());
  std::vector<std::string> files = cls.FilesFor(path, path, source->Info());
  {
    std::unique_ptr<TContainerWriter> writer = cls.Create(path, *source, blockSize);
    std::vector<int64_t> order = FeedOrder(c, source->BlockCount());
    // Up to three blocks are fed first, so the cleanup is tested on a writer that may already have
    // written data.
    for (size_t i = 0; i < order.size() && i < 3; ++i) Feed(*writer, *source, order[i]);
    EXPECT_TRUE(FileExists(path)) << "the writer created no file";
  }
  for (const std::string& f : files) EXPECT_FALSE(FileExists(f)) << f << " was left behind";
  // The whole listing is compared too, which catches a leftover file that FilesFor did not name.
  EXPECT_EQ(FolderEntries(dir.Path()), before);
}

// The refusal must come from Create itself, as an EPmrError with the given reason and a message
// containing messagePart. Exceptions outside that class pass through to the test.
void ExpectRefusedBeforeCreate(const TContainerWriterClass& writerClass,
                               const TContainer& source, int64_t blockSize,
                               const TTempDir& dir, const std::string& fileName,
                               TReasonKind reason, const std::string& messagePart) {
  const std::vector<std::string> before = FolderEntries(dir.Path());
  const std::string path = dir / fileName;
  try {
    std::unique_ptr<TContainerWriter> writer = writerClass.Create(path, source, blockSize);
    ADD_FAILURE() << writerClass.ClassName() << " accepted a source it should refuse ("
                  << messagePart << ")";
  } catch (const EPmrError& e) {
    EXPECT_EQ(e.Reason(), reason) << e.what();
    EXPECT_NE(e.Message().find(messagePart), std::string::npos)
        << "message \"" << e.Message() << "\" lacks \"" << messagePart << "\"";
  }
  EXPECT_FALSE(FileExists(path)) << path << " exists after a refusal";
  EXPECT_EQ(FolderEntries(dir.Path()), before) << "a refused writer left files behind";
}

}  // namespace pelmor::test
