// The XFS log check: where the internal log lies, and whether it ends with a clean unmount
// record. The head of the circular log is found from the cycle number stamped in every
// 512-byte basic block; only a single unmount operation that ends exactly at the head, with
// a checksum that holds, counts as clean.
#include <algorithm>

#include "engine/containers/container.h"
#include "engine/core/arith.h"
#include "engine/core/crc.h"
#include "engine/core/errors.h"
#include "engine/filesystems/xfs.h"

namespace pelmor {

namespace {

const char* const ReplayAdvice = "mount and unmount the file system in the guest to replay the log";

// Declines the image rather than calling it corrupt, and puts the replay advice after the finding.
// It never returns, so callers need no else branch after it.
[[noreturn]] void Unclean(const char* what) {
  throw EDeclined(TReasonKind::rkUnclean, std::string(what) + "; " + ReplayAdvice);
}

// Basic blocks read at a time by the searches (2 MiB).
constexpr int64_t LogChunkBlocks = 4096;
// Upper bounds in bytes for two fields read from disk, so that a damaged header cannot ask for
// huge reads.
constexpr int64_t LogMaxRecordSize = 262144;
constexpr int64_t LogMaxRecordLength = 2097152;

// A record header has the magic number where other blocks carry their cycle, so its cycle comes
// from the header's own field. Without this a header block would show a foreign cycle and mislead
// the searches.
uint32_t CycleAt(const TBytes& bytes, int64_t at) {
  const uint32_t word = ReadBe32At(bytes, at);
  return word == XfsLogMagic ? ReadBe32At(bytes, at + XfsLogRec::Cycle) : word;
}

}  // namespace

// Checks the log's place and sets the fields that ReadLog and the searches rely on, so it has to
// run before them. logStart is no linear block number: the group sits above the low AgBlockLog
// bits. With AgBlockLog 10 and AgBlocks 1000, 2053 is group 2, block 5, hence linear block 2005.
void TXfs::LocateLog(uint64_t logStart, uint32_t logBlocks) {
  if (logStart == 0)
    throw EDeclined(TReasonKind::rkUnsupported,
                    std::string("XFS log lies on an external device and cannot be checked; ") +
                        ReplayAdvice);
  // The product is taken in 64 bits, since in 32 it could wrap and slip under the 2 GiB limit.
  if (logBlocks < 512 || static_cast<uint64_t>(logBlocks) * BlockSize > 2147483648u)
    throw EParseError(Format("XFS log of %d blocks is invalid", {logBlocks}));
  const uint64_t ag = logStart >> AgBlockLog;
  const uint64_t agBlock = logStart & ((uint64_t{1} << AgBlockLog) - 1);
  // The last group may be shorter than AgBlocks, hence the minimum. Block 0 of a group holds a
  // superblock, so no log can start there.
  if (ag >= static_cast<uint64_t>(AgCount) || agBlock == 0 ||
      agBlock + logBlocks >
          static_cast<uint64_t>(std::min(AgBlocks, DataBlocks - static_cast<int64_t>(ag) * AgBlocks)))
    throw EParseError(Format("XFS log at block %d lies outside its allocation group", {logStart}));
  LogStart = static_cast<int64_t>(logStart);
  LogBlocks = logBlocks;
  LogAg = static_cast<int64_t>(ag);
  LogAgBlock = static_cast<int64_t>(agBlock);
  LogOffset = (LogAg * AgBlocks + LogAgBlock) * BlockSize + Start;
  // With 4096-byte blocks each counts as eight, so 512 blocks make 4096 basic blocks. Log
  // positions below use this unit.
  LogBasicBlocks = LogBlocks * (BlockSize / XfsBasicBlock);
}

TBytes TXfs::ReadLog(int64_t b, int64_t count) const {
  // Subtracting count, instead of adding it to b, keeps the test free of overflow. A range across
  // the end of the log throws; ReadLogWrapped is for those.
  if (b < 0 || count < 0 || b > LogBasicBlocks - count)
    throw EPmrError(Format("XFS log read %d+%d exceeds the log", {b, count}));
  TBytes bytes(static_cast<size_t>(count * XfsBasicBlock));
  if (count > 0)
    Container->ReadAt(LogOffset + b * XfsBasicBlock, bytes.data(),
                      static_cast<int32_t>(count * XfsBasicBlock));
  return bytes;
}

// Reads block by block, taking each position modulo the log size: in a log of 4096 blocks, b 4094
// and count 4 give blocks 4094, 4095, 0 and 1.
TBytes TXfs::ReadLogWrapped(int64_t b, int64_t count) const {
  TBytes bytes;
  bytes.reserve(static_cast<size_t>(count * XfsBasicBlock));
  for (int64_t i = 0; i < count; ++i) {
    const TBytes one = ReadLog((b + i) % LogBasicBlocks, 1);
    bytes.insert(bytes.end(), one.begin(), one.end());
  }
  return bytes;
}

uint32_t TXfs::LogCycle(int64_t b) const { return CycleAt(ReadLog(b, 1), 0); }

// Returns the first block of the range that carries the cycle, or -1, also when the range is
// empty.
int64_t TXfs::LogForwardSearch(int64_t start, int64_t count, uint32_t cycle) const {
  for (int64_t done = 0; done < count;) {
    const int64_t n = std::min(LogChunkBlocks, count - done);
    const TBytes chunk = ReadLog(start + done, n);
    for (int64_t i = 0; i < n; ++i)
      if (CycleAt(chunk, i * XfsBasicBlock) == cycle) return start + done + i;
    done += n;
  }
  return -1;
}

// Scans down from high, which is exclusive, so the header nearest to it wins. The raw word is
// compared, not CycleAt, because the magic itself is sought. header is filled only on a hit.
int64_t TXfs::LogBackwardSearch(int64_t low, int64_t high, TBytes& header) const {
  for (int64_t top = high; top > low;) {
    const int64_t n = std::min(LogChunkBlocks, top - low);
    const TBytes chunk = ReadLog(top - n, n);
    for (int64_t i = n - 1; i >= 0; --i)
      if (ReadBe32At(chunk, i * XfsBasicBlock) == XfsLogMagic) {
        header.assign(chunk.begin() + i * XfsBasicBlock, chunk.begin() + (i + 1) * XfsBasicBlock);
        return top - n + i;
      }
    top -= n;
  }
  return -1;
}

// Version 2 sets header blocks aside by the record size, not by the length in use, so a short
// record can still have several.
int64_t TXfs::LogHeaderBlocks(const TParseBuffer& header) const {
  const uint32_t version = header.ReadBe32(XfsLogRec::Version);
  if (version == 1) return 1;
  if (version != 2) throw EParseError(Format("XFS log record has version %d", {version}));
  const uint32_t size = header.ReadBe32(XfsLogRec::Size);
  if (size < XfsBasicBlock || size > LogMaxRecordSize)
    throw EParseError(Format("XFS log record size %d is invalid", {size}));
  return size > XfsLogHeaderCycleSize ? CeilDiv(size, XfsLogHeaderCycleSize) : 1;
}

int64_t TXfs::LogDataBlocks(const TParseBuffer& header) const {
  const uint32_t length = header.ReadBe32(XfsLogRec::Length);
  if (length > LogMaxRecordLength)
    throw EParseError(Format("XFS log record length %d is invalid", {length}));
  return CeilDiv(length, XfsBasicBlock);
}

// Takes the cycle boundary as a first guess, then moves it back over stale blocks and over a torn
// last record.
int64_t TXfs::FindLogHead() const {
  const int64_t n = LogBasicBlocks;
  // 1-2: the first block of the last cycle, by binary search.
  const uint32_t first = LogCycle(0);
  const uint32_t last = LogCycle(n - 1);
  if (first == 0) Unclean("XFS log holds no records");
  uint32_t stop = 0;
  int64_t head = 0;
  // Equal cycles at both ends put the boundary at the very end; a stale block would then carry the
  // cycle before.
  if (first == last) {
    stop = last - 1;
    head = n;
  } else {
    stop = last;
    int64_t lo = 0;
    int64_t hi = n - 1;
    // lo stays on a block of another cycle and hi on one of cycle last, so hi ends on the first
    // such block. For cycles 5 5 5 4 4 4 4 4, hi goes from 7 to 3, lo climbs to 2, and head is 3.
    while (hi - lo > 1) {
      const int64_t mid = lo + (hi - lo) / 2;
      if (LogCycle(mid) == last)
        hi = mid;
      else
        lo = mid;
    }
    head = hi;
  }

  // No block of the cycle before may lie within the last writes before the head.
  const int64_t cycleSpan = std::min<int64_t>(n, LogV2 ? 4096 : 512);
  if (head >= cycleSpan) {
    const int64_t found = LogForwardSearch(head - cycleSpan, cycleSpan, stop);
    if (found >= 0) head = found;
  } else {
    // The window wraps, and its older part at the end of the log is searched first, as the
    // earliest stale block decides. Blocks there should carry stop, so a stale one shows stop - 1;
    // for stop 0 that would wrap round. With n 8192, span 4096 and head 100, blocks 4196 to 8191
    // come first, then 0 to 99.
    int64_t found = -1;
    if (stop != 0) found = LogForwardSearch(n - (cycleSpan - head), cycleSpan - head, stop - 1);
    if (found < 0) found = LogForwardSearch(0, head, stop);
    if (found >= 0) head = found;
  }

  // The record before the head must end at it; a torn record moves the head back.
  const int64_t recordSpan = LogV2 ? 512 : 64;
  TBytes bytes;
  if (head >= recordSpan) {
    const int64_t h = LogBackwardSearch(head - recordSpan, head, bytes);
    if (h < 0) throw EParseError("XFS log head is not preceded by a record header");
    const TParseBuffer header("XFS log record header", bytes, LogOffset + h * XfsBasicBlock);
    // A header at 100 with one header block and seven data blocks must end at 108; with the head
    // at 105 the record is torn, and the head becomes 100.
    if (head - h != LogHeaderBlocks(header) + LogDataBlocks(header)) head = h;
  } else {
    int64_t h = LogBackwardSearch(0, head, bytes);
    if (h >= 0) {
      const TParseBuffer header("XFS log record header", bytes, LogOffset + h * XfsBasicBlock);
      if (head - h != LogHeaderBlocks(header) + LogDataBlocks(header)) head = h;
    } else {
      h = LogBackwardSearch(n - (recordSpan - head), n, bytes);
      if (h < 0) throw EParseError("XFS log head is not preceded by a record header");
      const TParseBuffer header("XFS log record header", bytes, LogOffset + h * XfsBasicBlock);
      // The record runs over the end: n 4096, h 4090 and head 2 make 6 + 2 = 8 blocks.
      if (n - h + head != LogHeaderBlocks(header) + LogDataBlocks(header)) head = h;
    }
  }
  // A head at the end of the log is block 0.
  return head == n ? 0 : head;
}

// Returns only for a log that counts as clean; every other outcome is an exception.
void TXfs::CheckLogClean() {
  const int64_t n = LogBasicBlocks;
  const int64_t head = FindLogHead();

  // The last record before the head, wrapping round the end of the log.
  TBytes bytes;
  int64_t h = LogBackwardSearch(0, head, bytes);
  // For head 0 the first search has an empty range, so the record is always found here.
  if (h < 0) h = LogBackwardSearch(head, n, bytes);
  if (h < 0) Unclean("XFS log holds no record header");
  const int64_t headerAt = LogOffset + h * XfsBasicBlock;
  const TParseBuffer header("XFS log record header", bytes, headerAt);

  // The record belongs to this file system.
  const TBytes uuid = header.ReadBytes(XfsLogRec::FsUuid, 16);
  if (!IsAllZero(uuid.data(), uuid.size()) && uuid != Uuid)
    throw EParseError("XFS log record carries another file system's UUID");

  // One unmount operation ending at the head.
  const int64_t headerBlocks = LogHeaderBlocks(header);
  const int64_t dataBlocks = LogDataBlocks(header);
  if (head != (h + headerBlocks + dataBlocks) % n || header.ReadBe32(XfsLogRec::NumOps) != 1)
    Unclean("XFS log was not cleanly unmounted");
  // The only operation opens the first data block, which follows all the header blocks.
  const TBytes opBlock = ReadLog((h + headerBlocks) % n, 1);
  if ((opBlock.at(XfsLogRec::OpFlags) & XfsLogOpUnmount) == 0)
    Unclean("XFS log was not cleanly unmounted");

  // Its checksum, when the log carries one.
  const uint32_t stored = header.ReadU32(XfsLogRec::Crc);
  // Zero is taken as no checksum recorded, and the record passes on the tests above.
  if (stored == 0) return;
  TBytes headers = bytes;
  if (headerBlocks > 1) {
    const TBytes more = ReadLogWrapped((h + 1) % n, headerBlocks - 1);
    headers.insert(headers.end(), more.begin(), more.end());
  }
  const TBytes data = ReadLogWrapped((h + headerBlocks) % n, dataBlocks);
  const int64_t dataBytes = header.ReadBe32(XfsLogRec::Length);
  // Only the extra headers that the data needs enter the checksum, not all that were set aside:
  // 512 data bytes with eight header blocks give min(1, 8) - 1 = 0.
  const int64_t extraHeaders =
      std::min(CeilDiv(dataBytes, XfsLogHeaderCycleSize), headerBlocks) - 1;
  // The header's size in the checksum differs between 64- and 32-bit kernels.
  for (const int64_t headerSize : {int64_t{328}, int64_t{324}}) {
    // The checksum is computed with its own field at zero, so the field is cleared in a fresh copy
    // for each size tried. Header, extra headers and data must follow in this order, and the
    // padding after dataBytes stays out.
    TBytes first(headers.begin(), headers.begin() + headerSize);
    WriteLe32(first, XfsLogRec::Crc, 0);
    uint32_t crc = Crc32cUpdate(0xFFFFFFFF, first.data(), first.size());
    for (int64_t i = 1; i <= extraHeaders; ++i)
      crc = Crc32cUpdate(crc, headers.data() + i * XfsBasicBlock,
                         static_cast<size_t>(XfsLogRec::ExtHeaderCrcBytes));
    crc = Crc32cUpdate(crc, data.data(), static_cast<size_t>(dataBytes));
    if (~crc == stored) return;
  }
  throw EDeclined(TReasonKind::rkDamaged,
                  std::string("XFS log unmount record fails its checksum; ") + ReplayAdvice);
}

}  // namespace pelmor
