/*
 * Unpacks a zlib stream held in memory into a byte vector. InflateBytes enlarges the output in
 * steps and has TInflater::Step fill each one, while the wrapper keeps zlib's state between the
 * calls and ends it on leaving scope. A step that delivers less than asked means that the stream
 * ended, failed or ran out of input.
 */
#include "tavra/images/inflate.h"

#include <algorithm>
#include <zlib.h>

namespace tavra {

namespace {

struct TInflater {
  z_stream Z{};
  bool Open = false;
  bool Ended = false;  // the zlib stream reached its end
  bool Failed = false;
  explicit TInflater(const std::vector<uint8_t>& source) {
    Z.next_in = const_cast<Bytef*>(source.data());
    Z.avail_in = 0;
    Open = inflateInit(&Z) == Z_OK;
  }
  ~TInflater() {
    if (Open) inflateEnd(&Z);
  }
  // Inflates up to count bytes into dst, feeding the source in pieces zlib's 32-bit
  // counters can hold; returns how many arrived.
  uint64_t Step(const std::vector<uint8_t>& source, size_t& consumed, uint8_t* dst, uint64_t count) {
    uint64_t produced = 0;
    while (produced < count && !Ended && !Failed) {
      if (Z.avail_in == 0 && consumed < source.size()) {
        size_t piece = std::min<size_t>(source.size() - consumed, 1u << 30);
        Z.next_in = const_cast<Bytef*>(source.data() + consumed);
        Z.avail_in = uInt(piece);
        consumed += piece;
      }
      uint64_t want = std::min<uint64_t>(count - produced, 1u << 30);
      Z.next_out = dst + produced;
      Z.avail_out = uInt(want);
      int rc = inflate(&Z, Z_NO_FLUSH);
      // zlib counts avail_out down from want, so the difference is what this call wrote.
      produced += want - Z.avail_out;
      if (rc == Z_STREAM_END) {
        Ended = true;
      } else if (rc == Z_BUF_ERROR) {
        // Z_BUF_ERROR only says that no progress was possible, so it ends the loop only when there
        // is no more source to feed.
        if (Z.avail_in == 0 && consumed >= source.size()) break;  // source used up before the stream's end
      } else if (rc != Z_OK) {
        Failed = true;
      }
    }
    return produced;
  }
};

}  // namespace

bool InflateBytes(const std::vector<uint8_t>& source, std::vector<uint8_t>& output, int64_t expected) {
  output.clear();
  if (source.empty()) return false;
  // Ten source bytes allow an expected size of at most 10 x 1032 + 1024 = 11344.
  if (expected >= 1 &&
      uint64_t(expected) > uint64_t(source.size()) * kMaxInflateRatio + kInflateRatioSlack)
    return false;
  TInflater inf(source);
  if (!inf.Open) return false;
  size_t consumed = 0;
  uint64_t total = 0;
  if (expected >= 1) {
    while (total < uint64_t(expected) && !inf.Ended && !inf.Failed) {
      // The size runs 64 KiB, 128 KiB, 256 KiB and so on, with the last step cut to expected.
      uint64_t size = std::min<uint64_t>(uint64_t(expected), total + std::max<uint64_t>(total, 65536));
      output.resize(size_t(size));
      uint64_t want = size - total;
      uint64_t got = inf.Step(source, consumed, output.data() + total, want);
      total += got;
      if (got < want) break;  // the stream ended, failed or ran out of input
    }
    if (inf.Failed || total != uint64_t(expected)) {
      output.clear();
      output.shrink_to_fit();
      return false;
    }
    return true;
  }
  uint64_t step = 65536;
  for (;;) {
    if (total >= uint64_t(kMaxInflateOpenEnded)) {
      output.clear();
      output.shrink_to_fit();
      return false;
    }
    output.resize(size_t(total + step));
    uint64_t got = inf.Step(source, consumed, output.data() + total, step);
    total += got;
    if (inf.Failed) {
      output.clear();
      output.shrink_to_fit();
      return false;
    }
    // The stream ended or the source ran out; either way the bytes so far are kept.
    if (got < step) break;
    // A step as large as the total doubles the buffer next time.
    step = total;
  }
  output.resize(size_t(total));
  if (total == 0) {
    output.shrink_to_fit();
    return false;
  }
  return true;
}

}  // namespace tavra
