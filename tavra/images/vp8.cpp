/*
 * Decodes one VP8 key frame into a malloc buffer of opaque B, G, R, A pixels. The headers come
 * first, since they set up the quantisers, probabilities and token partitions. Then the
 * macroblocks go row by row: modes come from the first partition, coefficients from a token
 * partition, and the block is predicted and corrected in a small work area before it is copied to
 * the planes. Loop filtering waits until the whole picture is rebuilt, because prediction needs
 * unfiltered neighbours, and colour conversion comes last.
 */
#include "tavra/images/vp8.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "tavra/images/frames.h"
#include "tavra/images/vp8tables.h"

namespace tavra {

namespace {

using namespace vp8;

// Frame header fields of a key frame.
namespace Vp8Field {
constexpr int kFrameTag = 0, kStartCode = 3, kWidth = 6, kHeight = 8, kHeaderSize = 10;
}
constexpr uint8_t kStartCode[3] = {0x9D, 0x01, 0x2A};
// The header gives the number as a two-bit power of two: 1, 2, 4 or 8.
constexpr int kMaxPartitions = 8;

// Boolean entropy decoder. Range is kept less one; bytes past the end read as zero and set
// the over-read flags.
class TBoolDecoder {
 public:
  // Keeps pointers into the caller's data, which must outlive the decoding. Bits starts at -8 so
  // that the first GetBit loads a byte.
  void Init(const uint8_t* data, uint64_t size) {
    Pos = data;
    End = data + size;
    Value = 0;
    Range = 254;
    Bits = -8;
    Eof = size == 0;
    Eof2 = false;
  }
  // prob is the chance of a 0 in 256ths, and Value >> Bits is the window compared with the split.
  // From Range 254, prob 128 gives split 127: a 0 leaves Range 127, while a 1 leaves 126, which is
  // doubled to 253 and uses up one bit.
  int GetBit(int prob) {
    if (Bits < 0) LoadByte();
    uint32_t split = (Range * uint32_t(prob)) >> 8;
    uint32_t v = uint32_t(Value >> Bits);
    int bit;
    if (v > split) {
      Range -= split + 1;
      Value -= uint64_t(split + 1) << Bits;
      bit = 1;
    } else {
      Range = split;
      bit = 0;
    }
    // Brings Range back to 127 or more. Even from 0 this takes only seven doublings, so the single
    // byte loaded by the next call is enough.
    while (Range < 127) {
      Range = (Range << 1) | 1;
      --Bits;
    }
    return bit;
  }
  // The most significant bit comes first, each bit at even odds.
  uint32_t GetValue(int n) {
    uint32_t v = 0;
    while (n-- > 0) v = (v << 1) | uint32_t(GetBit(128));
    return v;
  }
  // The magnitude is stored first and the sign after it.
  int32_t GetSignedValue(int n) {
    int32_t v = int32_t(GetValue(n));
    return GetBit(128) ? -v : v;
  }
  // A leading flag says whether a value follows; without one the result is 0.
  int32_t OptionalSigned(int n) { return GetBit(128) ? GetSignedValue(n) : 0; }
  bool Eof = false;   // a byte past the end was needed
  bool Eof2 = false;  // a byte past the end was needed again

 private:
  void LoadByte() {
    if (Pos < End) {
      Value = (Value << 8) | *Pos++;
    } else {
      // Zeros stand in for missing bytes, so reading can go on until ParseHeaders or Decode tests
      // the flags.
      Value <<= 8;
      if (Eof) Eof2 = true;
      Eof = true;
    }
    Bits += 8;
  }
  const uint8_t* Pos = nullptr;
  const uint8_t* End = nullptr;
  uint64_t Value = 0;
  uint32_t Range = 254;
  int Bits = -8;
};

// The first four values serve whole blocks and 4 x 4 sub-blocks alike, which lets a 16 x 16 mode
// act as context for neighbouring sub-block modes.
enum { kDcPred = 0, kTmPred = 1, kVePred = 2, kHePred = 3, kLdPred = 4, kRdPred = 5, kVrPred = 6, kVlPred = 7,
       kHdPred = 8, kHuPred = 9 };

// Row and column of a mode in the sub-block mode probability table.
constexpr uint8_t kProbaOrder[10] = {0, 1, 2, 3, 6, 4, 5, 7, 8, 9};

// Row stride of the work areas: the left border, 16 pixels and the four pixels at the upper right
// fit in 32.
constexpr int BPS = 32;
constexpr int kWorkOrigin = BPS + 1;  // (0, 0) of the macroblock: one border row above, one column left

inline uint8_t Clip8(int v) { return v < 0 ? 0 : v > 255 ? 255 : uint8_t(v); }
inline int Avg3(int a, int b, int c) { return (a + 2 * b + c + 2) >> 2; }
inline int Avg2(int a, int b) { return (a + b + 1) >> 1; }

// --- Prediction (the work area has stride BPS and readable borders) ---

void PredictTrueMotion(uint8_t* dst, int size) {
  const uint8_t* top = dst - BPS;
  int corner = top[-1];
  for (int y = 0; y < size; ++y) {
    int left = dst[y * BPS - 1];
    // Carries the slope of the top row over to each left pixel: left 100, top 120 and corner 110
    // give 110.
    for (int x = 0; x < size; ++x) dst[y * BPS + x] = Clip8(left + top[x] - corner);
  }
}

// haveTop and haveLeft matter to the DC mode only; the others read the border values that Decode
// put into the work area. size is 16 or 8, and shift is its base-2 logarithm.
void PredictBlock(uint8_t* dst, int size, int mode, bool haveTop, bool haveLeft) {
  const int shift = size == 16 ? 4 : 3;
  switch (mode) {
    case kDcPred: {
      int sum = 0, dc;
      if (haveTop && haveLeft) {
        for (int i = 0; i < size; ++i) sum += dst[i - BPS] + dst[i * BPS - 1];
        // With both edges the sum covers 2 x size pixels, hence the extra shift: for 16 it is (sum
        // + 16) >> 5.
        dc = (sum + size) >> (shift + 1);
      } else if (haveTop) {
        for (int i = 0; i < size; ++i) sum += dst[i - BPS];
        dc = (sum + size / 2) >> shift;
      } else if (haveLeft) {
        for (int i = 0; i < size; ++i) sum += dst[i * BPS - 1];
        dc = (sum + size / 2) >> shift;
      } else {
        // The first macroblock of the picture has no neighbours and starts from the middle of the
        // range.
        dc = 128;
      }
      for (int y = 0; y < size; ++y) std::memset(dst + y * BPS, dc, size_t(size));
      break;
    }
    case kTmPred: PredictTrueMotion(dst, size); break;
    case kVePred:
      for (int y = 0; y < size; ++y) std::memcpy(dst + y * BPS, dst - BPS, size_t(size));
      break;
    case kHePred:
      for (int y = 0; y < size; ++y) std::memset(dst + y * BPS, dst[y * BPS - 1], size_t(size));
      break;
    default: break;
  }
}

#define DST(x, y) dst[(x) + (y) * BPS]

// Reads the corner, the left column and eight pixels above, four of them to the upper right. There
// are no edge flags here, so the borders must be filled even at the edge of the picture. A
// directional mode computes each value once and stores it at every position that lies on the same
// line of its direction.
void Predict4(uint8_t* dst, int mode) {
  const uint8_t* top = dst - BPS;
  const int X = top[-1], A = top[0], B = top[1], C = top[2], D = top[3], E = top[4], F = top[5], G = top[6],
            H = top[7];
  const int I = dst[-1], J = dst[BPS - 1], K = dst[2 * BPS - 1], L = dst[3 * BPS - 1];
  switch (mode) {
    case kDcPred: {
      // The 4 rounds the division of the eight-pixel sum by 8.
      int dc = 4;
      for (int i = 0; i < 4; ++i) dc += top[i] + dst[i * BPS - 1];
      for (int y = 0; y < 4; ++y) std::memset(dst + y * BPS, dc >> 3, 4);
      break;
    }
    case kTmPred: PredictTrueMotion(dst, 4); break;
    case kVePred: {
      // Unlike the whole-block version this smooths the top row, so it also reads the corner and
      // one pixel to the upper right.
      const uint8_t vals[4] = {uint8_t(Avg3(X, A, B)), uint8_t(Avg3(A, B, C)), uint8_t(Avg3(B, C, D)),
                               uint8_t(Avg3(C, D, E))};
      for (int y = 0; y < 4; ++y) std::memcpy(dst + y * BPS, vals, 4);
      break;
    }
    case kHePred:
      std::memset(dst, Avg3(X, I, J), 4);
      std::memset(dst + BPS, Avg3(I, J, K), 4);
      std::memset(dst + 2 * BPS, Avg3(J, K, L), 4);
      // The left column ends at L, so L is repeated in place of a fifth pixel.
      std::memset(dst + 3 * BPS, Avg3(K, L, L), 4);
      break;
    case kRdPred:
      DST(0, 3) = uint8_t(Avg3(J, K, L));
      DST(1, 3) = DST(0, 2) = uint8_t(Avg3(I, J, K));
      DST(2, 3) = DST(1, 2) = DST(0, 1) = uint8_t(Avg3(X, I, J));
      DST(3, 3) = DST(2, 2) = DST(1, 1) = DST(0, 0) = uint8_t(Avg3(A, X, I));
      DST(3, 2) = DST(2, 1) = DST(1, 0) = uint8_t(Avg3(B, A, X));
      DST(3, 1) = DST(2, 0) = uint8_t(Avg3(C, B, A));
      DST(3, 0) = uint8_t(Avg3(D, C, B));
      break;
    case kLdPred:
      DST(0, 0) = uint8_t(Avg3(A, B, C));
      DST(1, 0) = DST(0, 1) = uint8_t(Avg3(B, C, D));
      DST(2, 0) = DST(1, 1) = DST(0, 2) = uint8_t(Avg3(C, D, E));
      DST(3, 0) = DST(2, 1) = DST(1, 2) = DST(0, 3) = uint8_t(Avg3(D, E, F));
      DST(3, 1) = DST(2, 2) = DST(1, 3) = uint8_t(Avg3(E, F, G));
      DST(3, 2) = DST(2, 3) = uint8_t(Avg3(F, G, H));
      DST(3, 3) = uint8_t(Avg3(G, H, H));
      break;
    case kVrPred:
      DST(0, 0) = DST(1, 2) = uint8_t(Avg2(X, A));
      DST(1, 0) = DST(2, 2) = uint8_t(Avg2(A, B));
      DST(2, 0) = DST(3, 2) = uint8_t(Avg2(B, C));
      DST(3, 0) = uint8_t(Avg2(C, D));
      DST(0, 3) = uint8_t(Avg3(K, J, I));
      DST(0, 2) = uint8_t(Avg3(J, I, X));
      DST(0, 1) = DST(1, 3) = uint8_t(Avg3(I, X, A));
      DST(1, 1) = DST(2, 3) = uint8_t(Avg3(X, A, B));
      DST(2, 1) = DST(3, 3) = uint8_t(Avg3(A, B, C));
      DST(3, 1) = uint8_t(Avg3(B, C, D));
      break;
    case kVlPred:
      DST(0, 0) = uint8_t(Avg2(A, B));
      DST(1, 0) = DST(0, 2) = uint8_t(Avg2(B, C));
      DST(2, 0) = DST(1, 2) = uint8_t(Avg2(C, D));
      DST(3, 0) = DST(2, 2) = uint8_t(Avg2(D, E));
      DST(0, 1) = uint8_t(Avg3(A, B, C));
      DST(1, 1) = DST(0, 3) = uint8_t(Avg3(B, C, D));
      DST(2, 1) = DST(1, 3) = uint8_t(Avg3(C, D, E));
      DST(3, 1) = DST(2, 3) = uint8_t(Avg3(D, E, F));
      DST(3, 2) = uint8_t(Avg3(E, F, G));
      DST(3, 3) = uint8_t(Avg3(F, G, H));
      break;
    case kHdPred:
      DST(0, 0) = DST(2, 1) = uint8_t(Avg2(I, X));
      DST(0, 1) = DST(2, 2) = uint8_t(Avg2(J, I));
      DST(0, 2) = DST(2, 3) = uint8_t(Avg2(K, J));
      DST(0, 3) = uint8_t(Avg2(L, K));
      DST(3, 0) = uint8_t(Avg3(A, B, C));
      DST(2, 0) = uint8_t(Avg3(X, A, B));
      DST(1, 0) = DST(3, 1) = uint8_t(Avg3(I, X, A));
      DST(1, 1) = DST(3, 2) = uint8_t(Avg3(J, I, X));
      DST(1, 2) = DST(3, 3) = uint8_t(Avg3(K, J, I));
      DST(1, 3) = uint8_t(Avg3(L, K, J));
      break;
    case kHuPred:
      DST(0, 0) = uint8_t(Avg2(I, J));
      DST(2, 0) = DST(0, 1) = uint8_t(Avg2(J, K));
      DST(2, 1) = DST(0, 2) = uint8_t(Avg2(K, L));
      DST(1, 0) = uint8_t(Avg3(I, J, K));
      DST(3, 0) = DST(1, 1) = uint8_t(Avg3(J, K, L));
      DST(3, 1) = DST(1, 2) = uint8_t(Avg3(K, L, L));
      // The direction has run out of left pixels here, so L fills the rest.
      DST(3, 2) = DST(2, 2) = DST(0, 3) = DST(1, 3) = DST(2, 3) = DST(3, 3) = uint8_t(L);
      break;
    default: break;
  }
}
#undef DST

// --- Transforms ---

// 64-bit products: the horizontal pass takes first-pass sums near 2^17, whose product with
// the constants passes 2^31 when a damaged frame carries huge coefficients.
inline int Mul1(int a) { return int((int64_t(a) * 20091) >> 16) + a; }
// Mul1 and Mul2 are fixed-point factors of about 1.3066 and 0.5412. The whole part of the larger
// one is the added a: for a = 100 Mul1 gives 130 and Mul2 gives 54.
inline int Mul2(int a) { return int((int64_t(a) * 35468) >> 16); }

// Adds the inverse DCT of the 16 coefficients to the 4 x 4 block at dst.
void InverseDctAdd(const int16_t* in, uint8_t* dst) {
  // The first pass stores its result transposed, so that both passes use the same index pattern.
  // With in[0] = 80 alone, the first pass gives 80 in tmp[0] to tmp[3], and the second adds (80 +
  // 4) >> 3 = 10 to every pixel.
  int tmp[16];
  for (int i = 0; i < 4; ++i) {  // vertical pass
    const int a = in[i] + in[8 + i];
    const int b = in[i] - in[8 + i];
    const int c = Mul2(in[4 + i]) - Mul1(in[12 + i]);
    const int d = Mul1(in[4 + i]) + Mul2(in[12 + i]);
    tmp[i * 4 + 0] = a + d;
    tmp[i * 4 + 1] = b + c;
    tmp[i * 4 + 2] = b - c;
    tmp[i * 4 + 3] = a - d;
  }
  for (int i = 0; i < 4; ++i) {  // horizontal pass
    const int dc = tmp[i] + 4;
    const int a = dc + tmp[8 + i];
    const int b = dc - tmp[8 + i];
    const int c = Mul2(tmp[4 + i]) - Mul1(tmp[12 + i]);
    const int d = Mul1(tmp[4 + i]) + Mul2(tmp[12 + i]);
    uint8_t* row = dst + i * BPS;
    row[0] = Clip8(row[0] + ((a + d) >> 3));
    row[1] = Clip8(row[1] + ((b + c) >> 3));
    row[2] = Clip8(row[2] + ((b - c) >> 3));
    row[3] = Clip8(row[3] + ((a - d) >> 3));
  }
}

// The inverse Walsh-Hadamard transform of the Y2 block into the DC of each luma block.
void InverseWht(const int16_t* in, int16_t* out) {
  int tmp[16];
  for (int i = 0; i < 4; ++i) {
    const int a0 = in[i] + in[12 + i];
    const int a1 = in[4 + i] + in[8 + i];
    const int a2 = in[4 + i] - in[8 + i];
    const int a3 = in[i] - in[12 + i];
    tmp[i] = a0 + a1;
    tmp[8 + i] = a0 - a1;
    tmp[4 + i] = a3 + a2;
    tmp[12 + i] = a3 - a2;
  }
  for (int i = 0; i < 4; ++i) {
    // The 3 rounds the shift below. ParseResiduals uses the same term in its shortcut, so both
    // ways agree.
    const int dc = tmp[i * 4] + 3;
    const int a0 = dc + tmp[i * 4 + 3];
    const int a1 = tmp[i * 4 + 1] + tmp[i * 4 + 2];
    const int a2 = tmp[i * 4 + 1] - tmp[i * 4 + 2];
    const int a3 = dc - tmp[i * 4 + 3];
    // Every sixteenth element is the DC place of the next luma block in Coeffs.
    out[(i * 4 + 0) * 16] = int16_t((a0 + a1) >> 3);
    out[(i * 4 + 1) * 16] = int16_t((a3 + a2) >> 3);
    out[(i * 4 + 2) * 16] = int16_t((a0 - a1) >> 3);
    out[(i * 4 + 3) * 16] = int16_t((a3 - a2) >> 3);
  }
}

// A block of zeros would add (0 + 4) >> 3 = 0 to each pixel, so Reconstruct skips the transform
// for it.
bool AllZero(const int16_t* c) {
  for (int i = 0; i < 16; ++i)
    if (c[i]) return false;
  return true;
}

// --- Loop filter ---

inline int SClamp(int v) { return v < -128 ? -128 : v > 127 ? 127 : v; }

// Adjusts p0 and q0 (the common step of the filters); outer taps when asked.
inline void Filter2(uint8_t* p, int step, bool outer) {
  const int p1 = p[-2 * step], p0 = p[-step], q0 = p[0], q1 = p[step];
  const int a = SClamp((outer ? SClamp(p1 - q1) : 0) + 3 * (q0 - p0));
  // With p1 equal to q1, p0 = 100 and q0 = 110 give a = 30 and two steps of 4, so the pair becomes
  // 104 and 106. Adding 4 on one side and 3 on the other makes the steps differ by one when a mod
  // 8 is 4.
  const int a1 = SClamp(a + 4) >> 3;
  const int a2 = SClamp(a + 3) >> 3;
  p[-step] = Clip8(p0 + a2);
  p[0] = Clip8(q0 - a1);
}

// Also moves the outer two pixels, by about half the step. NormalEdge uses it for edges inside a
// macroblock whose sides are smooth.
inline void Filter4(uint8_t* p, int step) {
  const int p1 = p[-2 * step], p0 = p[-step], q0 = p[0], q1 = p[step];
  const int a = SClamp(3 * (q0 - p0));
  const int a1 = SClamp(a + 4) >> 3;
  const int a2 = SClamp(a + 3) >> 3;
  const int a3 = (a1 + 1) >> 1;
  p[-2 * step] = Clip8(p1 + a3);
  p[-step] = Clip8(p0 + a2);
  p[0] = Clip8(q0 - a1);
  p[step] = Clip8(q1 - a3);
}

// Spreads the correction over three pixels on each side with falling weights: a = 64 moves them by
// 13, 9 and 4, counted from the edge outwards.
inline void Filter6(uint8_t* p, int step) {
  const int p2 = p[-3 * step], p1 = p[-2 * step], p0 = p[-step];
  const int q0 = p[0], q1 = p[step], q2 = p[2 * step];
  const int a = SClamp(3 * (q0 - p0) + SClamp(p1 - q1));
  const int a1 = (27 * a + 63) >> 7;
  const int a2 = (18 * a + 63) >> 7;
  const int a3 = (9 * a + 63) >> 7;
  p[-3 * step] = Clip8(p2 + a3);
  p[-2 * step] = Clip8(p1 + a2);
  p[-step] = Clip8(p0 + a1);
  p[0] = Clip8(q0 - a1);
  p[step] = Clip8(q1 - a2);
  p[2 * step] = Clip8(q2 - a3);
}

// A step too large for the limit counts as picture detail and is left alone. Limit 10 allows a sum
// of 21: with equal outer pixels a step of 5 is filtered (20) and one of 6 is not (24).
inline bool SimpleNeedsFilter(const uint8_t* p, int step, int limit) {
  return 4 * std::abs(p[-step] - p[0]) + std::abs(p[-2 * step] - p[step]) <= 2 * limit + 1;
}

// Also demands that neighbours on the same side are close to each other, which reads four pixels
// on both sides of the edge.
inline bool NormalNeedsFilter(const uint8_t* p, int step, int limit, int interior) {
  const int p3 = p[-4 * step], p2 = p[-3 * step], p1 = p[-2 * step], p0 = p[-step];
  const int q0 = p[0], q1 = p[step], q2 = p[2 * step], q3 = p[3 * step];
  if (4 * std::abs(p0 - q0) + std::abs(p1 - q1) > 2 * limit + 1) return false;
  return std::abs(p3 - p2) <= interior && std::abs(p2 - p1) <= interior && std::abs(p1 - p0) <= interior &&
         std::abs(q3 - q2) <= interior && std::abs(q2 - q1) <= interior && std::abs(q1 - q0) <= interior;
}

// True when the pixels next to the edge already differ by more than thresh on either side;
// NormalEdge then changes only the two at the edge.
inline bool HighEdgeVariance(const uint8_t* p, int step, int thresh) {
  return std::abs(p[-2 * step] - p[-step]) > thresh || std::abs(p[step] - p[0]) > thresh;
}

// One edge of count pixels: step crosses the edge, along moves along it.
void SimpleEdge(uint8_t* p, int step, int along, int count, int limit) {
  for (int i = 0; i < count; ++i, p += along)
    if (SimpleNeedsFilter(p, step, limit)) Filter2(p, step, true);
}

void NormalEdge(uint8_t* p, int step, int along, int count, int limit, int interior, int hev, bool macroblockEdge) {
  for (int i = 0; i < count; ++i, p += along) {
    if (!NormalNeedsFilter(p, step, limit, interior)) continue;
    if (HighEdgeVariance(p, step, hev))
      Filter2(p, step, true);
    else if (macroblockEdge)
      Filter6(p, step);
    else
      Filter4(p, step);
  }
}

// For a filtered block Limit lies between 3 and 2 x 63 + 63 = 189, so it fits a byte and 0 is free
// for its special meaning.
struct TFilterInfo {
  uint8_t Limit = 0;  // 0: not filtered
  uint8_t Interior = 0;
  uint8_t HevThresh = 0;
  bool Inner = false;
};

struct TQuant {
  int Y1[2], Y2[2], UV[2];  // DC, AC
};

// Holds the state of one frame. The parsing methods leave the current macroblock in members that
// the later ones read, so for every block ParseModes, ParseResiduals and Reconstruct must run in
// this order.
class TVP8Decoder {
 public:
  uint8_t* Decode(const uint8_t* data, uint64_t size, int32_t& width, int32_t& height);

 private:
  bool ParseHeaders(const uint8_t* data, uint64_t size, int32_t& width, int32_t& height);
  void ParseModes(int mbx, int mby);
  void ParseResiduals(int mbx, TBoolDecoder& br);
  int GetCoeffs(TBoolDecoder& br, int type, int ctx, const int dq[2], int n, int16_t* out);
  void Reconstruct(int mbx, int mby);
  void Filter();
  void ToRgb(uint8_t* out) const;

  int32_t Width = 0, Height = 0, MbW = 0, MbH = 0;
  // Reads the first partition: the headers, then the modes of every macroblock.
  TBoolDecoder Br;
  // Coefficient tokens; the macroblock rows take these partitions in turn.
  TBoolDecoder Parts[kMaxPartitions];
  int NumParts = 1;
  // Segment header.
  bool UseSegment = false, UpdateMap = false, AbsoluteDelta = false;
  int8_t Quantizer[4] = {0, 0, 0, 0}, FilterStrength[4] = {0, 0, 0, 0};
  uint8_t SegmentProba[3] = {255, 255, 255};
  // Filter header.
  bool Simple = false, UseLfDelta = false;
  int Level = 0, Sharpness = 0;
  int RefLfDelta[4] = {0, 0, 0, 0}, ModeLfDelta[4] = {0, 0, 0, 0};
  // One set per segment. Without segments all four are filled alike and index 0 is used.
  TQuant Dqm[4];
  uint8_t Proba[kNumTypes][kNumBands][kNumCtx][kNumProbas];
  bool UseSkipProba = false;
  int SkipProba = 0;
  // Planes and per-macroblock state.
  std::vector<uint8_t> Y, U, V;
  int32_t YStride = 0, UVStride = 0;
  std::vector<TFilterInfo> FInfo;
  std::vector<uint8_t> YTop, UTop, VTop;
  std::vector<uint8_t> IntraTop;  // 4 per column
  std::vector<uint8_t> NzTop;     // bits 0-3 luma, 4-5 U, 6-7 V
  // Tells for each column whether the last Y2 block above had coefficients; macroblocks without a
  // Y2 block leave it unchanged.
  std::vector<uint8_t> NzDcTop;
  uint8_t IntraLeft[4] = {0, 0, 0, 0};
  uint8_t NzLeft = 0, NzDcLeft = 0;
  // The current macroblock.
  int Segment = 0;
  bool Skip = false, IsI4x4 = false, NonZero = false;
  uint8_t YMode = 0, UVMode = 0, IModes[16] = {};
  // 24 blocks of 16 coefficients: luma from 0, U from 256, V from 320.
  int16_t Coeffs[384];
  uint8_t YWork[17 * BPS], UWork[9 * BPS], VWork[9 * BPS];
};

bool TVP8Decoder::ParseHeaders(const uint8_t* data, uint64_t size, int32_t& width, int32_t& height) {
  if (size < uint64_t(Vp8Field::kHeaderSize)) return false;
  uint32_t tag = uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16;
  if (tag & 1) return false;  // not a key frame
  // The upper 19 bits of the tag are the byte length of the first partition.
  uint32_t firstSize = tag >> 5;
  if (std::memcmp(data + Vp8Field::kStartCode, kStartCode, 3) != 0) return false;
  // The top two bits are a scaling hint and are dropped, which limits a side to 16383.
  Width = (data[Vp8Field::kWidth] | data[Vp8Field::kWidth + 1] << 8) & 0x3FFF;
  Height = (data[Vp8Field::kHeight] | data[Vp8Field::kHeight + 1] << 8) & 0x3FFF;
  // Stored before the remaining checks, so a decode that fails later can leave sizes behind;
  // callers have to test the returned pointer.
  width = Width;
  height = Height;
  // size is at least kHeaderSize by now, so the subtraction cannot wrap.
  if (firstSize > size - Vp8Field::kHeaderSize) return false;
  const uint8_t* part = data + Vp8Field::kHeaderSize;
  Br.Init(part, firstSize);
  if (Br.GetValue(1)) return false;  // colour space 1 is reserved
  Br.GetValue(1);                    // clamping type: samples are always clamped
  // From here on every field depends on the decoder state left by the one before, so leaving out
  // or moving a single read spoils all later values.
  UseSegment = Br.GetValue(1);
  if (UseSegment) {
    UpdateMap = Br.GetValue(1);
    if (Br.GetValue(1)) {  // segment data
      AbsoluteDelta = Br.GetValue(1);
      for (auto& q : Quantizer) q = int8_t(Br.OptionalSigned(7));
      for (auto& f : FilterStrength) f = int8_t(Br.OptionalSigned(6));
    }
    if (UpdateMap)
      for (auto& p : SegmentProba) p = Br.GetValue(1) ? uint8_t(Br.GetValue(8)) : 255;
  }
  Simple = Br.GetValue(1);
  Level = int(Br.GetValue(6));
  Sharpness = int(Br.GetValue(3));
  UseLfDelta = Br.GetValue(1);
  if (UseLfDelta && Br.GetValue(1)) {
    for (auto& d : RefLfDelta)
      if (Br.GetValue(1)) d = Br.GetSignedValue(6);
    for (auto& d : ModeLfDelta)
      if (Br.GetValue(1)) d = Br.GetSignedValue(6);
  }
  NumParts = 1 << Br.GetValue(2);
  // Token partitions: a table of 3-byte sizes after the first partition, then the data.
  const uint8_t* sizes = part + firstSize;
  uint64_t remaining = size - Vp8Field::kHeaderSize - firstSize;
  // Only NumParts - 1 sizes are stored, and the last partition takes what is left: four partitions
  // have a 9-byte table.
  uint64_t tableSize = 3 * uint64_t(NumParts - 1);
  if (remaining < tableSize) return false;
  const uint8_t* p = sizes + tableSize;
  remaining -= tableSize;
  for (int i = 0; i < NumParts; ++i) {
    uint64_t psize = remaining;
    if (i < NumParts - 1) {
      psize = uint64_t(sizes[i * 3]) | uint64_t(sizes[i * 3 + 1]) << 8 | uint64_t(sizes[i * 3 + 2]) << 16;
      // A size beyond the data is cut down, so later partitions can end up empty but none points
      // past the end.
      psize = std::min(psize, remaining);
    }
    Parts[i].Init(p, psize);
    p += psize;
    remaining -= psize;
  }
  // Quantiser indices.
  const int baseQ = int(Br.GetValue(7));
  const int dqY1Dc = Br.OptionalSigned(4), dqY2Dc = Br.OptionalSigned(4), dqY2Ac = Br.OptionalSigned(4);
  const int dqUvDc = Br.OptionalSigned(4), dqUvAc = Br.OptionalSigned(4);
  auto clip = [](int v, int m) { return v < 0 ? 0 : v > m ? m : v; };
  for (int s = 0; s < 4; ++s) {
    int q = baseQ;
    // A segment value replaces the base index or is added to it. The sum may leave the table's
    // range, so each lookup clips it after adding its own delta.
    if (UseSegment) q = Quantizer[s] + (AbsoluteDelta ? 0 : baseQ);
    TQuant& m = Dqm[s];
    m.Y1[0] = kDcTable[clip(q + dqY1Dc, 127)];
    m.Y1[1] = kAcTable[clip(q, 127)];
    m.Y2[0] = kDcTable[clip(q + dqY2Dc, 127)] * 2;
    // 101581 / 65536 is about 1.55: a table value of 100 becomes 155, and one of 4 becomes 6,
    // which the next line raises to 8.
    m.Y2[1] = (kAcTable[clip(q + dqY2Ac, 127)] * 101581) >> 16;
    if (m.Y2[1] < 8) m.Y2[1] = 8;
    m.UV[0] = kDcTable[clip(q + dqUvDc, 117)];
    m.UV[1] = kAcTable[clip(q + dqUvAc, 127)];
  }
  Br.GetValue(1);  // refresh entropy probabilities: one frame, nothing to keep
  // Starts from the default probabilities; an entry is replaced only when its own flag, read with
  // its own update probability, is set.
  std::memcpy(Proba, kCoeffsProba0, sizeof Proba);
  for (int t = 0; t < kNumTypes; ++t)
    for (int b = 0; b < kNumBands; ++b)
      for (int c = 0; c < kNumCtx; ++c)
        for (int p2 = 0; p2 < kNumProbas; ++p2)
          if (Br.GetBit(kCoeffsUpdateProba[t][b][c][p2])) Proba[t][b][c][p2] = uint8_t(Br.GetValue(8));
  UseSkipProba = Br.GetValue(1);
  if (UseSkipProba) SkipProba = int(Br.GetValue(8));
  // One test after all header reads is enough, because Eof stays set once a byte was missing. The
  // pixel limit is applied before Decode allocates a plane.
  if (Width <= 0 || Height <= 0 || Br.Eof || int64_t(Width) * Height > kMaxFramePixels) return false;
  return true;
}

void TVP8Decoder::ParseModes(int mbx, int mby) {
  (void)mby;
  // A two-level tree: a first 0 chooses between segments 0 and 1, a first 1 between 2 and 3.
  // Without a map every macroblock belongs to segment 0.
  Segment = UpdateMap ? (!Br.GetBit(SegmentProba[0]) ? Br.GetBit(SegmentProba[1]) : 2 + Br.GetBit(SegmentProba[2])) : 0;
  Skip = UseSkipProba ? Br.GetBit(SkipProba) : false;
  uint8_t* top = &IntraTop[size_t(mbx) * 4];
  IsI4x4 = !Br.GetBit(145);
  if (!IsI4x4) {
    YMode = Br.GetBit(156) ? (Br.GetBit(128) ? kTmPred : kHePred) : (Br.GetBit(163) ? kVePred : kDcPred);
    // Spread over all four columns, and below over all four rows, so that a neighbour with
    // sub-block modes finds a context for each of its sub-blocks.
    std::memset(top, YMode, 4);
    std::memset(IntraLeft, YMode, 4);
  } else {
    for (int y = 0; y < 4; ++y) {
      int left = IntraLeft[y];
      for (int x = 0; x < 4; ++x) {
        // The probabilities depend on the modes above and to the left. top and left are updated
        // inside the loop, so the next sub-block already sees this one.
        const uint8_t* p = kBModesProba[kProbaOrder[top[x]]][kProbaOrder[left]];
        int mode;
        if (!Br.GetBit(p[0])) mode = kDcPred;
        else if (!Br.GetBit(p[1])) mode = kTmPred;
        else if (!Br.GetBit(p[2])) mode = kVePred;
        else if (!Br.GetBit(p[3])) mode = !Br.GetBit(p[4]) ? kHePred : (Br.GetBit(p[5]) ? kVrPred : kRdPred);
        else if (!Br.GetBit(p[6])) mode = kLdPred;
        else if (!Br.GetBit(p[7])) mode = kVlPred;
        else mode = Br.GetBit(p[8]) ? kHuPred : kHdPred;
        IModes[y * 4 + x] = uint8_t(mode);
        top[x] = uint8_t(mode);
        left = mode;
      }
      IntraLeft[y] = uint8_t(left);
    }
  }
  UVMode = !Br.GetBit(142) ? kDcPred : !Br.GetBit(114) ? kVePred : Br.GetBit(183) ? kTmPred : kHePred;
}

// Reads one block's tokens from position n; returns the position after the last token read
// (16 when zeros run to the end), n itself for an immediate end of block.
int TVP8Decoder::GetCoeffs(TBoolDecoder& br, int type, int ctx, const int dq[2], int n, int16_t* out) {
  const uint8_t* p = Proba[type][kBands[n]][ctx];
  for (; n < 16; ++n) {
    if (!br.GetBit(p[0])) return n;
    while (!br.GetBit(p[1])) {
      // After a zero the block cannot end, so the end test with p[0] is not repeated. n can reach
      // 16 before it is tested, which means kBands needs 17 entries.
      p = Proba[type][kBands[++n]][0];
      if (n == 16) return 16;
    }
    int v;
    int nextCtx;
    if (!br.GetBit(p[2])) {
      v = 1;
      nextCtx = 1;
    } else {
      if (!br.GetBit(p[3])) {
        v = !br.GetBit(p[4]) ? 2 : 3 + br.GetBit(p[5]);
      } else if (!br.GetBit(p[6])) {
        if (!br.GetBit(p[7])) {
          v = 5 + br.GetBit(159);
        } else {
          v = 7 + 2 * br.GetBit(165);
          v += br.GetBit(145);
        }
      } else {
        const int bit1 = br.GetBit(p[8]);
        const int bit0 = br.GetBit(p[9 + bit1]);
        const int cat = 2 * bit1 + bit0;
        v = 0;
        for (const uint8_t* tab = kCat3456[cat]; *tab; ++tab) v += v + br.GetBit(*tab);
        // The bases are 11, 19, 35 and 67 for cat 0 to 3; the loop above has read the extra bits,
        // one for each probability up to the closing 0 of the list.
        v += 3 + (8 << cat);
      }
      nextCtx = 2;
    }
    int value = br.GetBit(128) ? -v : v;
    // Dequantised on the spot: position 0 takes the DC step, every other position the AC step.
    out[kZigzag[n]] = int16_t(value * dq[n > 0 ? 1 : 0]);
    // The magnitude picks the context for the next token: 1 after a one, 2 after anything larger,
    // and 0 after a zero in the inner loop.
    p = Proba[type][kBands[n + 1]][nextCtx];
  }
  return 16;
}

void TVP8Decoder::ParseResiduals(int mbx, TBoolDecoder& br) {
  // Needed for each macroblock, because GetCoeffs writes non-zero tokens only.
  std::memset(Coeffs, 0, sizeof Coeffs);
  NonZero = false;
  const TQuant& q = Dqm[Segment];
  uint8_t& nzTop = NzTop[size_t(mbx)];
  uint8_t& nzDcTop = NzDcTop[size_t(mbx)];
  if (Skip) {
    nzTop = 0;
    NzLeft = 0;
    // A macroblock with sub-block modes has no Y2 block, so the Y2 context passes through it
    // untouched.
    if (!IsI4x4) nzDcTop = NzDcLeft = 0;
    return;
  }
  int first, type;
  if (!IsI4x4) {
    int16_t dc[16] = {0};
    const int ctx = nzDcTop + NzDcLeft;
    const int nz = GetCoeffs(br, 1, ctx, q.Y2, 0, dc);
    nzDcTop = NzDcLeft = nz > 0;
    if (nz > 1) {
      InverseWht(dc, Coeffs);
    } else {
      // With no more than a DC the transform would give this same value in all 16 places, so it is
      // not run: a DC of 21 gives 24 >> 3 = 3.
      const int dc0 = (dc[0] + 3) >> 3;
      for (int i = 0; i < 16; ++i) Coeffs[i * 16] = int16_t(dc0);
    }
    // The DC values came from Y2, so the luma blocks start at coefficient 1 and use their own
    // probability type.
    first = 1;
    type = 0;
  } else {
    first = 0;
    type = 3;
  }
  uint8_t tnz = nzTop & 0x0F, lnz = NzLeft & 0x0F;
  uint8_t newTop = 0, newLeft = 0;
  for (int y = 0; y < 4; ++y) {
    int l = (lnz >> y) & 1;
    for (int x = 0; x < 4; ++x) {
      int t = (tnz >> x) & 1;
      int16_t* block = Coeffs + (y * 4 + x) * 16;
      const int nz = GetCoeffs(br, type, l + t, q.Y1, first, block);
      // Compared with first and not with 0, because an immediate end of block returns first, which
      // is 1 after a Y2 block.
      l = nz > first;
      // Updated in place, so the next row of sub-blocks sees this one above it; after the loops
      // tnz describes the bottom row.
      tnz = uint8_t((tnz & ~(1 << x)) | (l << x));
      // block[0] is tested as well, since a DC that came from the Y2 block does not show in nz.
      if (nz > 1 || block[0] != 0) NonZero = true;
    }
    newLeft |= uint8_t(l << y);
  }
  newTop = tnz;
  // Chroma: U then V, 2 x 2 blocks each.
  for (int ch = 0; ch < 2; ++ch) {
    int shift = 4 + ch * 2;
    uint8_t ctop = (nzTop >> shift) & 3, cleft = (NzLeft >> shift) & 3;
    for (int y = 0; y < 2; ++y) {
      int l = (cleft >> y) & 1;
      for (int x = 0; x < 2; ++x) {
        int t = (ctop >> x) & 1;
        int16_t* block = Coeffs + 256 + ch * 64 + (y * 2 + x) * 16;
        const int nz = GetCoeffs(br, 2, l + t, q.UV, 0, block);
        l = nz > 0;
        ctop = uint8_t((ctop & ~(1 << x)) | (l << x));
        if (nz > 1 || block[0] != 0) NonZero = true;
      }
      cleft = uint8_t((cleft & ~(1 << y)) | (l << y));
    }
    newTop |= uint8_t(ctop << shift);
    newLeft |= uint8_t(cleft << shift);
  }
  nzTop = newTop;
  NzLeft = newLeft;
}

void TVP8Decoder::Reconstruct(int mbx, int mby) {
  uint8_t* ydst = YWork + kWorkOrigin;
  uint8_t* udst = UWork + kWorkOrigin;
  uint8_t* vdst = VWork + kWorkOrigin;
  if (IsI4x4) {
    // Each sub-block has to be finished before the next one is predicted, because its pixels are
    // that one's neighbours.
    for (int n = 0; n < 16; ++n) {
      uint8_t* dst = ydst + (n / 4) * 4 * BPS + (n % 4) * 4;
      Predict4(dst, IModes[n]);
      if (!AllZero(Coeffs + n * 16)) InverseDctAdd(Coeffs + n * 16, dst);
    }
  } else {
    // The whole macroblock is predicted from outside pixels only, so the residuals can be added
    // afterwards.
    PredictBlock(ydst, 16, YMode, mby > 0, mbx > 0);
    for (int n = 0; n < 16; ++n)
      if (!AllZero(Coeffs + n * 16)) InverseDctAdd(Coeffs + n * 16, ydst + (n / 4) * 4 * BPS + (n % 4) * 4);
  }
  PredictBlock(udst, 8, UVMode, mby > 0, mbx > 0);
  PredictBlock(vdst, 8, UVMode, mby > 0, mbx > 0);
  for (int n = 0; n < 4; ++n) {
    int off = (n / 2) * 4 * BPS + (n % 2) * 4;
    if (!AllZero(Coeffs + 256 + n * 16)) InverseDctAdd(Coeffs + 256 + n * 16, udst + off);
    if (!AllZero(Coeffs + 320 + n * 16)) InverseDctAdd(Coeffs + 320 + n * 16, vdst + off);
  }
}

void TVP8Decoder::Filter() {
  // In each macroblock the order is left edge, inner vertical edges, top edge, inner horizontal
  // edges. A filter reads pixels that earlier ones have changed, so another order gives a
  // different picture. The picture's own left and top borders are not filtered.
  for (int mby = 0; mby < MbH; ++mby)
    for (int mbx = 0; mbx < MbW; ++mbx) {
      const TFilterInfo& f = FInfo[size_t(mby) * size_t(MbW) + size_t(mbx)];
      if (f.Limit == 0) continue;
      const int limit = f.Limit;
      uint8_t* y = Y.data() + size_t(mby) * 16 * size_t(YStride) + size_t(mbx) * 16;
      uint8_t* u = U.data() + size_t(mby) * 8 * size_t(UVStride) + size_t(mbx) * 8;
      uint8_t* v = V.data() + size_t(mby) * 8 * size_t(UVStride) + size_t(mbx) * 8;
      const int ys = YStride, uvs = UVStride;
      if (Simple) {
        // A step of 1 crosses a vertical edge and a step of one row a horizontal edge. Edges
        // between macroblocks get a limit higher by 4, and the simple filter leaves chroma alone.
        if (mbx > 0) SimpleEdge(y, 1, ys, 16, limit + 4);
        if (f.Inner)
          for (int i = 4; i < 16; i += 4) SimpleEdge(y + i, 1, ys, 16, limit);
        if (mby > 0) SimpleEdge(y, ys, 1, 16, limit + 4);
        if (f.Inner)
          for (int i = 4; i < 16; i += 4) SimpleEdge(y + i * ys, ys, 1, 16, limit);
        continue;
      }
      const int in = f.Interior, hev = f.HevThresh;
      if (mbx > 0) {
        NormalEdge(y, 1, ys, 16, limit + 4, in, hev, true);
        NormalEdge(u, 1, uvs, 8, limit + 4, in, hev, true);
        NormalEdge(v, 1, uvs, 8, limit + 4, in, hev, true);
      }
      if (f.Inner) {
        for (int i = 4; i < 16; i += 4) NormalEdge(y + i, 1, ys, 16, limit, in, hev, false);
        NormalEdge(u + 4, 1, uvs, 8, limit, in, hev, false);
        NormalEdge(v + 4, 1, uvs, 8, limit, in, hev, false);
      }
      if (mby > 0) {
        NormalEdge(y, ys, 1, 16, limit + 4, in, hev, true);
        NormalEdge(u, uvs, 1, 8, limit + 4, in, hev, true);
        NormalEdge(v, uvs, 1, 8, limit + 4, in, hev, true);
      }
      if (f.Inner) {
        for (int i = 4; i < 16; i += 4) NormalEdge(y + i * ys, ys, 1, 16, limit, in, hev, false);
        NormalEdge(u + 4 * uvs, uvs, 1, 8, limit, in, hev, false);
        NormalEdge(v + 4 * uvs, uvs, 1, 8, limit, in, hev, false);
      }
    }
}

inline int MulHi(int a, int b) { return (a * b) >> 8; }
// v carries 6 fraction bits, so 0 to 16383 covers the byte range and one mask test finds anything
// outside it.
inline uint8_t YuvClip8(int v) { return (v & ~16383) == 0 ? uint8_t(v >> 6) : v < 0 ? 0 : 255; }

// Chroma has half the resolution, and an output row lies between two chroma rows. Row 0 therefore
// stands alone, rows 1 and 2 share a pair, then 3 and 4, and an even height leaves the last row
// alone again. Height 5 gives 0, 1-2, 3-4.
void TVP8Decoder::ToRgb(uint8_t* out) const {
  const int32_t w = Width, h = Height;
  std::vector<uint8_t> urow[2] = {std::vector<uint8_t>(size_t(w)), std::vector<uint8_t>(size_t(w))};
  std::vector<uint8_t> vrow[2] = {std::vector<uint8_t>(size_t(w)), std::vector<uint8_t>(size_t(w))};
  // Upsamples one chroma plane for the row pair sharing chroma rows T (above) and C (below).
  auto upsample = [w](const uint8_t* T, const uint8_t* C, uint8_t* upper, uint8_t* lower) {
    upper[0] = uint8_t((3 * T[0] + C[0] + 2) >> 2);
    lower[0] = uint8_t((3 * C[0] + T[0] + 2) >> 2);
    for (int k = 1; k <= (w - 1) >> 1; ++k) {
      const int tl = T[k - 1], t = T[k], l = C[k - 1], c = C[k];
      // Each output mixes the four nearest samples 9:3:3:1, and the two diagonal averages are
      // shared between outputs: upper[2 * k - 1] is (9 tl + 3 t + 3 l + c) / 16 apart from
      // rounding.
      const int avg = tl + t + l + c + 8;
      const int d12 = (avg + 2 * (t + l)) >> 3;
      const int d03 = (avg + 2 * (tl + c)) >> 3;
      upper[2 * k - 1] = uint8_t((d12 + tl) >> 1);
      upper[2 * k] = uint8_t((d03 + t) >> 1);
      lower[2 * k - 1] = uint8_t((d03 + l) >> 1);
      lower[2 * k] = uint8_t((d12 + c) >> 1);
    }
    // An even width leaves one pixel at the right with no further chroma column, so it is mixed
    // 3:1 from two samples like the first pixel.
    if ((w & 1) == 0) {
      const int last = (w - 1) >> 1;
      upper[w - 1] = uint8_t((3 * T[last] + C[last] + 2) >> 2);
      lower[w - 1] = uint8_t((3 * C[last] + T[last] + 2) >> 2);
    }
  };
  auto convert = [&](int32_t row, const uint8_t* us, const uint8_t* vs) {
    const uint8_t* ys = Y.data() + size_t(row) * size_t(YStride);
    uint8_t* d = out + size_t(row) * size_t(w) * 4;
    for (int32_t x = 0; x < w; ++x, d += 4) {
      // Luma 16 with both chroma values at 128 comes out as 0 in each colour, and luma 235 as 255.
      const int yy = MulHi(ys[x], 19077), uu = us[x], vv = vs[x];
      d[2] = YuvClip8(yy + MulHi(vv, 26149) - 14234);
      d[1] = YuvClip8(yy - MulHi(uu, 6419) - MulHi(vv, 13320) + 8708);
      d[0] = YuvClip8(yy + MulHi(uu, 33050) - 17685);
      d[3] = 255;
    }
  };
  auto chromaRow = [&](const std::vector<uint8_t>& plane, int32_t r) { return plane.data() + size_t(r) * size_t(UVStride); };
  // Row 0 alone.
  upsample(chromaRow(U, 0), chromaRow(U, 0), urow[0].data(), urow[1].data());
  upsample(chromaRow(V, 0), chromaRow(V, 0), vrow[0].data(), vrow[1].data());
  convert(0, urow[0].data(), vrow[0].data());
  for (int32_t k = 1; 2 * k < h; ++k) {
    upsample(chromaRow(U, k - 1), chromaRow(U, k), urow[0].data(), urow[1].data());
    upsample(chromaRow(V, k - 1), chromaRow(V, k), vrow[0].data(), vrow[1].data());
    convert(2 * k - 1, urow[0].data(), vrow[0].data());
    convert(2 * k, urow[1].data(), vrow[1].data());
  }
  if ((h & 1) == 0 && h > 1) {  // the last row alone, from the last chroma row
    const int32_t last = (h - 1) >> 1;
    upsample(chromaRow(U, last), chromaRow(U, last), urow[0].data(), urow[1].data());
    upsample(chromaRow(V, last), chromaRow(V, last), vrow[0].data(), vrow[1].data());
    convert(h - 1, urow[0].data(), vrow[0].data());
  }
}

uint8_t* TVP8Decoder::Decode(const uint8_t* data, uint64_t size, int32_t& width, int32_t& height) {
  if (!ParseHeaders(data, size, width, height)) return nullptr;
  // Rounded up to whole macroblocks: a width of 17 needs 2 and a stride of 32. ToRgb leaves the
  // surplus pixels out.
  MbW = (Width + 15) >> 4;
  MbH = (Height + 15) >> 4;
  YStride = MbW * 16;
  UVStride = MbW * 8;
  Y.assign(size_t(YStride) * size_t(MbH) * 16, 0);
  U.assign(size_t(UVStride) * size_t(MbH) * 8, 0);
  V.assign(size_t(UVStride) * size_t(MbH) * 8, 0);
  FInfo.assign(size_t(MbW) * size_t(MbH), TFilterInfo());
  YTop.assign(size_t(MbW) * 16, 127);
  UTop.assign(size_t(MbW) * 8, 127);
  VTop.assign(size_t(MbW) * 8, 127);
  IntraTop.assign(size_t(MbW) * 4, kDcPred);
  NzTop.assign(size_t(MbW), 0);
  NzDcTop.assign(size_t(MbW), 0);
  // Filter strengths per segment and mode (whole-block or sub-block).
  TFilterInfo strengths[4][2];
  if (Level != 0) {
    for (int s = 0; s < 4; ++s) {
      int base = Level;
      if (UseSegment) base = FilterStrength[s] + (AbsoluteDelta ? 0 : Level);
      for (int i4 = 0; i4 <= 1; ++i4) {
        int level = base;
        if (UseLfDelta) {
          level += RefLfDelta[0];
          if (i4) level += ModeLfDelta[0];
        }
        // Clamped only after both deltas are in. Level 0 keeps the default Limit of 0, so such
        // blocks are not filtered.
        level = level < 0 ? 0 : level > 63 ? 63 : level;
        TFilterInfo& f = strengths[s][i4];
        if (level > 0) {
          int interior = level;
          if (Sharpness > 0) {
            // Level 40 with sharpness 5 gives 40 >> 2 = 10, which is then capped at 9 - 5 = 4, so
            // Limit becomes 84.
            interior >>= Sharpness > 4 ? 2 : 1;
            if (interior > 9 - Sharpness) interior = 9 - Sharpness;
          }
          if (interior < 1) interior = 1;
          f.Interior = uint8_t(interior);
          f.Limit = uint8_t(2 * level + interior);
          f.HevThresh = uint8_t(level >= 40 ? 2 : level >= 15 ? 1 : 0);
        }
        f.Inner = i4;
      }
    }
  }
  for (int mby = 0; mby < MbH; ++mby) {
    // NumParts is a power of two, so the mask is a remainder: with 4 partitions, row 5 reads
    // partition 1.
    TBoolDecoder& tokens = Parts[mby & (NumParts - 1)];
    // Work-area borders of a new row.
    for (int j = 0; j < 16; ++j) YWork[kWorkOrigin + j * BPS - 1] = 129;
    for (int j = 0; j < 8; ++j) UWork[kWorkOrigin + j * BPS - 1] = VWork[kWorkOrigin + j * BPS - 1] = 129;
    if (mby == 0) {
      // 21 bytes are the corner, the 16 pixels above and the four at the upper right. Nothing
      // changes them during the first row.
      std::memset(YWork + kWorkOrigin - BPS - 1, 127, 21);
      std::memset(UWork + kWorkOrigin - BPS - 1, 127, 9);
      std::memset(VWork + kWorkOrigin - BPS - 1, 127, 9);
    } else {
      YWork[kWorkOrigin - BPS - 1] = UWork[kWorkOrigin - BPS - 1] = VWork[kWorkOrigin - BPS - 1] = 129;
    }
    // The contexts on the left start afresh in each row, while those above carry over from the row
    // before.
    NzLeft = 0;
    NzDcLeft = 0;
    std::memset(IntraLeft, kDcPred, 4);
    for (int mbx = 0; mbx < MbW; ++mbx) {
      if (mbx > 0) {
        // The right column of the previous macroblock becomes the left border. Starting at -1
        // moves the corner along too, so this must run before the row above is replaced.
        for (int j = -1; j < 16; ++j) YWork[kWorkOrigin + j * BPS - 1] = YWork[kWorkOrigin + j * BPS + 15];
        for (int j = -1; j < 8; ++j) {
          UWork[kWorkOrigin + j * BPS - 1] = UWork[kWorkOrigin + j * BPS + 7];
          VWork[kWorkOrigin + j * BPS - 1] = VWork[kWorkOrigin + j * BPS + 7];
        }
      }
      uint8_t* topRight = YWork + kWorkOrigin - BPS + 16;
      if (mby > 0) {
        std::memcpy(YWork + kWorkOrigin - BPS, &YTop[size_t(mbx) * 16], 16);
        std::memcpy(UWork + kWorkOrigin - BPS, &UTop[size_t(mbx) * 8], 8);
        std::memcpy(VWork + kWorkOrigin - BPS, &VTop[size_t(mbx) * 8], 8);
        // The next column's entry in YTop still belongs to the row above, as it is overwritten
        // only once that macroblock is rebuilt. The last column has no such neighbour and repeats
        // its own last pixel.
        if (mbx < MbW - 1)
          std::memcpy(topRight, &YTop[size_t(mbx + 1) * 16], 4);
        else
          std::memset(topRight, YTop[size_t(mbx) * 16 + 15], 4);
      }
      // Sub-blocks of the right column predict from the row above the macroblock.
      for (int r = 3; r < 15; r += 4) std::memcpy(YWork + kWorkOrigin + r * BPS + 16, topRight, 4);
      ParseModes(mbx, mby);
      ParseResiduals(mbx, tokens);
      Reconstruct(mbx, mby);
      // Saved top samples: the unfiltered bottom rows.
      std::memcpy(&YTop[size_t(mbx) * 16], YWork + kWorkOrigin + 15 * BPS, 16);
      std::memcpy(&UTop[size_t(mbx) * 8], UWork + kWorkOrigin + 7 * BPS, 8);
      std::memcpy(&VTop[size_t(mbx) * 8], VWork + kWorkOrigin + 7 * BPS, 8);
      for (int j = 0; j < 16; ++j)
        std::memcpy(&Y[(size_t(mby) * 16 + size_t(j)) * size_t(YStride) + size_t(mbx) * 16], YWork + kWorkOrigin + j * BPS, 16);
      for (int j = 0; j < 8; ++j) {
        std::memcpy(&U[(size_t(mby) * 8 + size_t(j)) * size_t(UVStride) + size_t(mbx) * 8], UWork + kWorkOrigin + j * BPS, 8);
        std::memcpy(&V[(size_t(mby) * 8 + size_t(j)) * size_t(UVStride) + size_t(mbx) * 8], VWork + kWorkOrigin + j * BPS, 8);
      }
      if (Level != 0) {
        TFilterInfo f = strengths[Segment][IsI4x4 ? 1 : 0];
        // Without sub-block modes and without coefficients the macroblock has no inner seams to
        // smooth.
        f.Inner = f.Inner || NonZero;
        FInfo[size_t(mby) * size_t(MbW) + size_t(mbx)] = f;
      }
    }
    // Tested once per row. The mode partition may not be over-read at all, while a token partition
    // that is not empty may run one byte past its end.
    if (Br.Eof || tokens.Eof2) return nullptr;
  }
  if (Level != 0) Filter();
  // The buffer passes to the caller, who has to release it with free.
  uint8_t* out = static_cast<uint8_t*>(std::malloc(size_t(Width) * size_t(Height) * 4));
  if (!out) return nullptr;
  ToRgb(out);
  return out;
}

}  // namespace

uint8_t* DecodeVP8Frame(const uint8_t* data, uint64_t size, int32_t& width, int32_t& height) {
  width = 0;
  height = 0;
  if (!data) return nullptr;
  // Every call gets a decoder of its own, so nothing carries over from one frame to the next.
  auto decoder = std::make_unique<TVP8Decoder>();
  return decoder->Decode(data, size, width, height);
}

}  // namespace tavra
