/*
 * Builds PNG and APNG byte streams in memory, passes them to InflateBytes, IsApngStream and
 * DecodeApng, and checks the result. TPngBuilder appends chunks in call order, so a test writes
 * its file from top to bottom and the decoder meets the chunks in that order. Hand-worked pixels
 * check disposal, blending, delays and a colour key, while damaged, oversized and truncated files
 * check what a failed or partial decode leaves in the animation. Other tests compare the frames
 * with those Pillow reads from the same file, made from random samples or by apngasm. Decoded
 * pixels are in BGRA order.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "imagetest.h"
#include "tavra/images/apng.h"
#include "tavra/images/inflate.h"

// An oversized allocation must fail the test, not pass unnoticed.
extern "C" const char* __asan_default_options() { return "max_allocation_size_mb=300"; }

namespace tavra {
namespace {

using namespace imagetest;
using TBytes = std::vector<uint8_t>;

// Most significant byte first, as PNG stores its integers: shifts of 24, 16, 8 and 0 turn
// 0x01020304 into the bytes 01 02 03 04.
void PutBe32(TBytes& b, uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}
// Writes the low 16 bits only; the casts drop anything above them.
void PutBe16(TBytes& b, uint32_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}

// Makes a zlib stream, the form IDAT and fdAT data take. The buffer starts at zlib's worst-case
// size; compress2 then writes the real length back into size, and the resize cuts off the unused
// tail, which would otherwise end up inside the chunk.
TBytes Deflate(const TBytes& raw) {
  uLongf size = compressBound(uLong(raw.size()));
  TBytes out(size);
  EXPECT_EQ(compress2(out.data(), &size, raw.data(), uLong(raw.size()), 9), Z_OK);
  out.resize(size);
  return out;
}

// A PNG written chunk by chunk, with real CRCs.
struct TPngBuilder {
  TBytes Bytes;
  // One counter for fcTL and fdAT together, because APNG numbers both kinds in a single run. IDAT
  // has no number and leaves it alone, so frames must be added in the order in which they are to
  // appear.
  uint32_t Sequence = 0;
  TPngBuilder() {
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    Bytes.assign(kSignature, kSignature + 8);
  }
  void Chunk(const char* type, const TBytes& data) {
    PutBe32(Bytes, uint32_t(data.size()));
    // Taken after the length field: the CRC covers the type and the data but not the length, and
    // the length counts the data alone.
    size_t start = Bytes.size();
    Bytes.insert(Bytes.end(), type, type + 4);
    Bytes.insert(Bytes.end(), data.begin(), data.end());
    PutBe32(Bytes, uint32_t(crc32(0, Bytes.data() + start, uInt(Bytes.size() - start))));
  }
  // The two zeros are the compression and filter methods, the only values PNG defines. With width,
  // height, depth, type and interlace the data comes to 13 bytes.
  void Ihdr(uint32_t w, uint32_t h, uint8_t depth, uint8_t type, uint8_t interlace = 0) {
    TBytes d;
    PutBe32(d, w);
    PutBe32(d, h);
    d.insert(d.end(), {depth, type, 0, 0, interlace});
    Chunk("IHDR", d);
  }
  void Actl(uint32_t frames, uint32_t plays) {
    TBytes d;
    PutBe32(d, frames);
    PutBe32(d, plays);
    Chunk("acTL", d);
  }
  // The delay is num/den seconds. Dispose 0 leaves the canvas, 1 clears the frame's area and 2
  // restores what was there before; blend 0 replaces pixels and 1 draws over them.
  void Fctl(uint32_t w, uint32_t h, uint32_t x, uint32_t y, uint16_t num, uint16_t den, uint8_t dispose, uint8_t blend) {
    TBytes d;
    PutBe32(d, Sequence++);
    PutBe32(d, w);
    PutBe32(d, h);
    PutBe32(d, x);
    PutBe32(d, y);
    PutBe16(d, num);
    PutBe16(d, den);
    d.push_back(dispose);
    d.push_back(blend);
    Chunk("fcTL", d);
  }
  // Frame data for a frame that does not use IDAT: the same compressed rows, with the sequence
  // number in front.
  void Fdat(const TBytes& compressed) {
    TBytes d;
    PutBe32(d, Sequence++);
    d.insert(d.end(), compressed.begin(), compressed.end());
    Chunk("fdAT", d);
  }
  void Iend() { Chunk("IEND", {}); }
};

// Rows of 8-bit RGBA pixels, filter type 0, all pixels one colour.
TBytes SolidRgba(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  TBytes raw;
  for (uint32_t y = 0; y < h; ++y) {
    raw.push_back(0);
    for (uint32_t x = 0; x < w; ++x) raw.insert(raw.end(), {r, g, b, a});
  }
  return Deflate(raw);
}

bool Decode(const TBytes& bytes, TTavraRawAnimation& anim) {
  TTavraMemoryStream stream(bytes.data(), bytes.size());
  return DecodeApng(&stream, anim);
}

// Checking must put the stream back at its start, so that a decoder can read the same stream from
// the signature afterwards.
bool IsApng(const TBytes& bytes) {
  TTavraMemoryStream stream(bytes.data(), bytes.size());
  bool r = IsApngStream(&stream);
  EXPECT_EQ(stream.GetPosition(), 0);
  return r;
}

// An expected size of 0 or -1 means unknown, and the output grows as needed. A positive size has
// to be reached: 65536 bytes pass for 65536 but fail for 65537, and that failure also empties the
// output, which still held the previous result.
TEST(Inflate, GrowsInStepsWithoutAnExpectedSize) {
  TBytes raw(65536, 0x5A), out;
  ASSERT_TRUE(InflateBytes(Deflate(raw), out, 0));
  EXPECT_EQ(out, raw);
  ASSERT_TRUE(InflateBytes(Deflate(raw), out, 65536));
  EXPECT_EQ(out, raw);
  EXPECT_FALSE(InflateBytes(Deflate(raw), out, 65537));
  EXPECT_TRUE(out.empty());
  TBytes big(300000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7 / 3);
  ASSERT_TRUE(InflateBytes(Deflate(big), out, -1));
  EXPECT_EQ(out, big);
  // Two damaged bytes in the middle of the stream must make the call fail even though the expected
  // size is right.
  TBytes broken = Deflate(big);
  broken[broken.size() / 2] ^= 0xFF;
  broken[broken.size() / 2 + 1] ^= 0x55;
  EXPECT_FALSE(InflateBytes(broken, out, int64_t(big.size())));
  EXPECT_FALSE(InflateBytes({}, out, 0));
}

// The expected size can come from a header, so it is checked against the length of the compressed
// data before memory is reserved for it. The limit must still let through the best ratio deflate
// can reach, which the 16 MiB of zeros come close to.
TEST(Inflate, RefusesSizesDeflateCannotReach) {
  // 100 compressed bytes cannot give 512 MiB: refused before anything that large exists.
  TBytes small = Deflate(TBytes(100000, 0));
  TBytes out;
  EXPECT_FALSE(InflateBytes(small, out, int64_t(1) << 29));
  // The densest real stream still passes: zeros compress about 1028:1.
  TBytes zeros(int64_t(1) << 24, 0);
  TBytes packed = Deflate(zeros);
  ASSERT_TRUE(InflateBytes(packed, out, int64_t(zeros.size())));
  EXPECT_EQ(out.size(), zeros.size());
}

TEST(ApngDecoding, PlainPngsAndLateAcTLAreNotAnimations) {
  TPngBuilder plain;
  plain.Ihdr(1, 1, 8, 6);
  plain.Chunk("IDAT", SolidRgba(1, 1, 1, 2, 3, 4));
  plain.Iend();
  TTavraRawAnimation anim;
  EXPECT_FALSE(IsApng(plain.Bytes));
  EXPECT_FALSE(Decode(plain.Bytes, anim));
  // IHDR and 30 tEXt chunks make 31, so acTL is the 32nd chunk. With one more tEXt below it is the
  // 33rd and is no longer found; these two cases pin the search limit from both sides.
  TPngBuilder late;  // acTL after 31 other chunks is still found
  late.Ihdr(1, 1, 8, 6);
  for (int i = 0; i < 30; ++i) late.Chunk("tEXt", {'a', 0, 'b'});
  late.Actl(1, 0);
  EXPECT_TRUE(IsApng(late.Bytes));
  TPngBuilder tooLate;
  tooLate.Ihdr(1, 1, 8, 6);
  for (int i = 0; i < 31; ++i) tooLate.Chunk("tEXt", {'a', 0, 'b'});
  tooLate.Actl(1, 0);
  EXPECT_FALSE(IsApng(tooLate.Bytes));
  // An acTL counts only ahead of the first IDAT; after it the file is an ordinary PNG.
  TPngBuilder afterIdat;
  afterIdat.Ihdr(1, 1, 8, 6);
  afterIdat.Chunk("IDAT", SolidRgba(1, 1, 1, 2, 3, 4));
  afterIdat.Actl(1, 0);
  EXPECT_FALSE(IsApng(afterIdat.Bytes));
  // On a wrong signature the decoder also returns the stream to position 0.
  TBytes notPng = {'G', 'I', 'F', '8', '9', 'a', 0, 0};
  TTavraMemoryStream s(notPng.data(), notPng.size());
  EXPECT_FALSE(DecodeApng(&s, anim));
  EXPECT_EQ(s.GetPosition(), 0);
}

// Covers a default image that is no frame, disposal, delays and the frame limit in one file. A
// zero denominator counts as 100, so 1/0 gives 1/100 s, or 10 ms, while a zero numerator stays 0
// ms.
TEST(ApngDecoding, DefaultImageDisposalDelaysAndFrameLimit) {
  TPngBuilder p;
  p.Ihdr(4, 2, 8, 6);
  p.Actl(2, 5);
  p.Chunk("IDAT", SolidRgba(4, 2, 9, 9, 9, 255));  // before any fcTL: not a frame
  p.Fctl(2, 2, 0, 0, 1, 0, 2, 0);                  // dispose previous on the first frame acts as background
  p.Fdat(SolidRgba(2, 2, 200, 100, 50, 255));
  p.Fctl(2, 1, 2, 1, 0, 100, 0, 1);  // blend over, 0 ms
  p.Fdat(SolidRgba(2, 1, 0, 0, 255, 128));
  p.Fctl(1, 1, 0, 0, 3, 10, 0, 0);  // a third frame, cut by acTL's count
  p.Fdat(SolidRgba(1, 1, 1, 1, 1, 255));
  p.Iend();
  TTavraRawAnimation anim;
  ASSERT_TRUE(Decode(p.Bytes, anim));
  EXPECT_EQ(anim.LoopCount, 5);
  ASSERT_EQ(anim.Frames.size(), 2u);
  EXPECT_EQ(anim.Frames[0].Delay, 10);
  EXPECT_EQ(anim.Frames[1].Delay, 0);
  EXPECT_EQ(FramePixel(anim, 0, 0, 0), (TBytes{50, 100, 200, 255}));
  EXPECT_EQ(FramePixel(anim, 0, 3, 0), (TBytes{0, 0, 0, 0}));  // the IDAT image is not drawn
  EXPECT_EQ(FramePixel(anim, 1, 0, 0), (TBytes{0, 0, 0, 0}));  // cleared by the first frame's disposal
  // The first frame's area is cleared and this pixel lay outside it, so blending over a
  // transparent canvas returns the source unchanged: blue with alpha 128, in BGRA order.
  EXPECT_EQ(FramePixel(anim, 1, 2, 1), (TBytes{255, 0, 0, 128}));
}

// Unlike truncation, these errors discard everything. In the first case the opening frame is valid
// and only the second reaches column 1 + 4 = 5 on a canvas 4 wide, yet no frame may remain and
// Width must be 0. In the last, depth 4 is not allowed for RGBA, which takes 8 or 16.
TEST(ApngDecoding, StructuralErrorsFailTheWholeDecode) {
  struct Case {
    const char* name;
    uint32_t x, w;
    uint8_t interlace;
    uint8_t depth;
  } cases[] = {
      {"a frame reaching past the canvas", 1, 4, 0, 8},
      {"an interlaced file", 0, 4, 1, 8},
      {"an invalid bit depth", 0, 4, 0, 4},
  };
  for (const auto& c : cases) {
    TPngBuilder p;
    p.Ihdr(4, 4, c.depth, 6, c.interlace);
    p.Actl(0, 0);
    p.Fctl(4, 4, 0, 0, 1, 10, 0, 0);
    p.Fdat(SolidRgba(4, 4, 1, 2, 3, 255));
    p.Fctl(c.w, 4, c.x, 0, 1, 10, 0, 0);
    p.Fdat(SolidRgba(c.w, 4, 1, 2, 3, 255));
    p.Iend();
    TTavraRawAnimation anim;
    EXPECT_FALSE(Decode(p.Bytes, anim)) << c.name;
    EXPECT_TRUE(anim.Frames.empty()) << c.name;
    EXPECT_EQ(anim.Width, 0) << c.name;
  }
}

// A second IHDR between frames once changed the canvas size under frames already made at
// the first size, so the returned list held frames of the wrong length for its size.
TEST(ApngDecoding, ASecondHeaderFailsTheDecode) {
  // One size below and one above the first canvas. A frame of the 4x4 canvas holds 4 * 4 * 4 = 64
  // bytes, where an 8x8 canvas would call for 256.
  for (uint32_t side : {2u, 8u}) {
    TPngBuilder p;
    p.Ihdr(4, 4, 8, 6);
    p.Actl(0, 0);
    p.Fctl(4, 4, 0, 0, 1, 10, 0, 0);
    p.Fdat(SolidRgba(4, 4, 1, 2, 3, 255));
    p.Fctl(2, 2, 0, 0, 1, 10, 0, 0);
    p.Fdat(SolidRgba(2, 2, 1, 2, 3, 255));
    p.Ihdr(side, side, 8, 6);
    p.Iend();
    TTavraRawAnimation anim;
    EXPECT_FALSE(Decode(p.Bytes, anim)) << side;
    EXPECT_TRUE(anim.Frames.empty()) << side;
    // States the rule for any frame that is returned: its pixel count matches the animation's
    // size. With an empty list the loop has nothing to check.
    for (const auto& f : anim.Frames) EXPECT_EQ(f.Pixels.size(), size_t(anim.Width) * size_t(anim.Height) * 4) << side;
  }
}

// The sizes the headers claim must be refused without allocating for them. In the first case a row
// has 2^26 * 4 * 16 = 2^32 bits, which wraps to 0 in 32-bit arithmetic. In the last, the rows with
// their filter bytes need 8192 * 8193 = 67117056 bytes, but the stream inflates to 1000.
TEST(ApngDecoding, HugeRowsAndFramesFromTinyChunksAreRefused) {
  struct Case {
    uint32_t w, h;
    uint8_t depth, type;
  } cases[] = {
      {1u << 26, 1, 16, 6},  // row bytes 2^29: past 32 bits once multiplied out
      {8192, 8192, 16, 6},   // 512 MiB of inflated rows from a few bytes
      {8192, 8192, 8, 0},
  };
  for (const auto& c : cases) {
    TPngBuilder p;
    p.Ihdr(c.w, c.h, c.depth, c.type);
    p.Actl(1, 0);
    p.Fctl(c.w, c.h, 0, 0, 1, 10, 0, 0);
    p.Fdat(Deflate(TBytes(1000, 0)));
    p.Iend();
    TTavraRawAnimation anim;
    EXPECT_FALSE(Decode(p.Bytes, anim)) << c.w << "x" << c.h;
  }
  TPngBuilder tooBig;
  tooBig.Ihdr(8192, 8193, 8, 0);
  tooBig.Actl(1, 0);
  TTavraRawAnimation anim;
  EXPECT_FALSE(Decode(tooBig.Bytes, anim));
}

// Cuts the file at every length. Decoding succeeds exactly when at least one frame is whole, and
// each frame kept must equal the one from the full file. Here fcTL comes before IDAT, so the
// default image is the first frame.
TEST(ApngDecoding, TruncationAnywhereKeepsWholeFramesOnly) {
  TPngBuilder p;
  p.Ihdr(3, 3, 8, 6);
  p.Actl(3, 0);
  p.Fctl(3, 3, 0, 0, 1, 10, 1, 0);
  p.Chunk("IDAT", SolidRgba(3, 3, 10, 20, 30, 255));
  p.Fctl(2, 2, 1, 1, 1, 10, 2, 1);
  p.Fdat(SolidRgba(2, 2, 40, 50, 60, 200));
  p.Fctl(1, 1, 2, 2, 1, 10, 0, 0);
  p.Fdat(SolidRgba(1, 1, 70, 80, 90, 255));
  p.Iend();
  TTavraRawAnimation full;
  ASSERT_TRUE(Decode(p.Bytes, full));
  ASSERT_EQ(full.Frames.size(), 3u);
  for (size_t n = 0; n < p.Bytes.size(); ++n) {
    TBytes cut(p.Bytes.begin(), p.Bytes.begin() + long(n));
    TTavraRawAnimation anim;
    bool ok = Decode(cut, anim);
    EXPECT_EQ(ok, !anim.Frames.empty()) << n;
    // Only the four bytes of IEND's CRC are left out of this check; with those alone missing,
    // either two or three frames are accepted.
    if (n < p.Bytes.size() - 4) {
      EXPECT_LT(anim.Frames.size(), 3u) << n;  // the last frame needs IEND
    }
    for (size_t i = 0; i < anim.Frames.size(); ++i) EXPECT_EQ(anim.Frames[i].Pixels, full.Frames[i].Pixels) << n;
  }
}

// Forward PNG filter of one row (bpp bytes per pixel) against the raw row above.
TBytes FilterRow(const TBytes& raw, const TBytes& above, int bpp, uint8_t type) {
  TBytes out = {type};
  for (size_t i = 0; i < raw.size(); ++i) {
    int a = i >= size_t(bpp) ? raw[i - size_t(bpp)] : 0, b = above.empty() ? 0 : above[i];
    int c = (i >= size_t(bpp) && !above.empty()) ? above[i - size_t(bpp)] : 0;
    int pred = 0;
    switch (type) {
      case 1: pred = a; break;
      case 2: pred = b; break;
      case 3: pred = (a + b) / 2; break;
      case 4: {
        // The Paeth predictor takes the neighbour nearest to a + b - c, with ties going to a, then
        // b. For a = 10, b = 20, c = 15 the estimate is 15, the distances are 5, 5 and 0, and c is
        // chosen.
        int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
        pred = (pa <= pb && pa <= pc) ? a : pb <= pc ? b : c;
        break;
      }
      default: break;
    }
    // The difference wraps modulo 256, which the decoder's addition undoes: 3 - 5 is stored as
    // 254.
    out.push_back(uint8_t(raw[i] - pred));
  }
  return out;
}

// Every colour type and bit depth, every filter type, transparency keys and partial
// palette alpha: two frames of random samples, decoded by us and by Pillow.
TEST(ApngDecoding, ColourTypesBitDepthsAndFiltersMatchPillow) {
  TAVRA_REQUIRE_PIL();
  TTempDir dir;
  struct Case {
    uint8_t type, depth;
  } cases[] = {{0, 1}, {0, 2}, {0, 4}, {0, 8}, {2, 8}, {2, 16}, {3, 1}, {3, 2}, {3, 4}, {3, 8}, {4, 8}, {6, 8}, {6, 16}};
  // A fixed seed gives the same pictures on every run, so a failure can be repeated.
  uint32_t seed = 12345;
  auto next = [&seed]() {
    seed = seed * 1103515245u + 12345u;
    return uint8_t(seed >> 16);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("colour type " + std::to_string(c.type) + " depth " + std::to_string(c.depth));
    const int w = 7, h = 5, channels = c.type == 2 ? 3 : c.type == 4 ? 2 : c.type == 6 ? 4 : 1;
    // Rows are rounded up to whole bytes: 7 samples of 2 bits are 14 bits, hence 2 bytes. Filters
    // work on bytes, so bpp is at least 1 even when several pixels share a byte.
    const int rowBytes = (w * channels * c.depth + 7) / 8, bpp = std::max(1, channels * c.depth / 8);
    TPngBuilder p;
    p.Ihdr(w, h, c.depth, c.type);
    if (c.type == 3) {
      TBytes plte, trns;
      // The palette has an entry for every value the depth can hold, so no random index is out of
      // range. tRNS is shorter at depths above 1, for example 129 of 256 entries at depth 8, and
      // the entries past its end are opaque.
      for (int i = 0; i < (1 << c.depth); ++i) {
        plte.insert(plte.end(), {next(), next(), next()});
        if (i < (1 << c.depth) / 2 + 1) trns.push_back(uint8_t(i * 37));
      }
      p.Chunk("PLTE", plte);
      p.Chunk("tRNS", trns);
    } else if (c.type == 0 && c.depth == 8) {
      // Grey sample 1 is transparent. (Pillow compares the key with scaled samples below 8
      // bits, so those keys are checked by hand below.)
      p.Chunk("tRNS", {0, 1});
    } else if (c.type == 2 && c.depth == 8) {
      p.Chunk("tRNS", {0, 10, 0, 20, 0, 30});
    }
    p.Actl(2, 0);
    for (int frame = 0; frame < 2; ++frame) {
      TBytes raw, above, data;
      for (int y = 0; y < h; ++y) {
        TBytes row(static_cast<size_t>(rowBytes));
        for (auto& b : row) b = next();
        // Random samples might never hit the key, so one pixel of the second row is set to it.
        // This has to happen before the row is filtered.
        if (y == 1 && c.type == 2 && c.depth == 8) row[0] = 10, row[1] = 20, row[2] = 30;  // the colour key
        if (y == 1 && c.type == 0 && c.depth == 8) row[3] = 1;                              // the grey key
        // Five rows use all five filter types in each frame, and the frame number shifts the
        // start, so the first row has type 0 in one frame and type 1 in the other.
        TBytes f = FilterRow(row, above, bpp, uint8_t((y + frame) % 5));
        data.insert(data.end(), f.begin(), f.end());
        above = row;
      }
      p.Fctl(w, h, 0, 0, 1, 10, 0, 0);
      if (frame == 0)
        p.Chunk("IDAT", Deflate(data));
      else
        p.Fdat(Deflate(data));
    }
    p.Iend();
    std::string file = dir / "variant.png";
    WriteBytes(file, p.Bytes);
    TTavraRawAnimation anim;
    ASSERT_TRUE(Decode(p.Bytes, anim));
    TReference ref = PilFrames(dir, file);
    ASSERT_EQ(ref.Frames.size(), 2u);
    ASSERT_EQ(anim.Frames.size(), 2u);
    for (size_t i = 0; i < 2; ++i)
      EXPECT_EQ(FirstDifference(BgraToRgba(anim.Frames[i].Pixels), ClearTransparent(ref.Frames[i])), -1) << "frame " << i;
  }
  // 2-bit grey with the key 1: the key matches the unscaled sample.
  TPngBuilder p;
  p.Ihdr(4, 1, 2, 0);
  p.Chunk("tRNS", {0, 1});
  p.Actl(1, 0);
  p.Fctl(4, 1, 0, 0, 1, 10, 0, 0);
  // 0x1B is 00 01 10 11 in binary. Samples scale by 85 to 0, 85, 170 and 255; the second is 1
  // before scaling, so it matches the key and gets alpha 0 but keeps its grey value.
  p.Fdat(Deflate({0, 0x1B}));  // samples 0, 1, 2, 3
  p.Iend();
  TTavraRawAnimation anim;
  ASSERT_TRUE(Decode(p.Bytes, anim));
  EXPECT_EQ(anim.Frames[0].Pixels, (TBytes{0, 0, 0, 255, 85, 85, 85, 0, 170, 170, 170, 255, 255, 255, 255, 255}));
}

// Palette pictures with transparency, assembled by apngasm (which also cuts frames into
// sub-rectangles and picks blending), decoded by us and by Pillow.
TEST(ApngDecoding, MatchesPillowOnApngasmAnimations) {
  TAVRA_REQUIRE_TOOL("apngasm", "apngasm");
  TAVRA_REQUIRE_PIL();
  TTempDir dir;
  WriteText(dir / "make.py",
            "import sys\n"
            "from PIL import Image\n"
            "d = sys.argv[1]\n"
            "pal = [0,0,0, 255,0,0, 0,255,0, 0,0,255, 255,255,0, 30,60,90] + [0]*(250*3)\n"
            "for i in range(4):\n"
            "    im = Image.new('P', (17, 9), 0); im.putpalette(pal)\n"
            "    for y in range(9):\n"
            "        for x in range(17):\n"
            "            if x <= 4 + i * 3 and (x + y) % 3 != 0: im.putpixel((x, y), 1 + (x * y + i) % 5)\n"
            "    im.save(d + '/p%d.png' % i, transparency=0)\n"
            "for i in range(3):\n"
            "    im = Image.new('RGBA', (23, 11), (0, 0, 0, 0))\n"
            "    for y in range(11):\n"
            "        for x in range(23):\n"
            "            if (x + y + i) % 4 and x > i * 3: im.putpixel((x, y), (x * 11, y * 23, i * 80, 255 if x % 5 else 90))\n"
            "    im.save(d + '/r%d.png' % i)\n");
  ASSERT_EQ(RunCommand("/usr/bin/python3 " + (dir / "make.py") + " " + dir.Path), 0);
  struct Case {
    const char* name;
    std::string args;
    int loop;
    bool palette;
  } cases[] = {
      {"palette with tRNS, growing frames drawn over", "p0.png p1.png p2.png p3.png 1 25 -kp -kc -l3", 3, true},
      {"RGBA with sub-frames and partial alpha", "r0.png r1.png r2.png 3 20 -l0", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = dir / "anim.png";
    // Runs inside the temporary directory because the frame names in args are relative.
    ASSERT_EQ(RunCommand("cd " + dir.Path + " && apngasm " + out + " " + c.args + " >/dev/null 2>&1"), 0);
    TBytes bytes = ReadBytes(out);
    if (c.palette) {
      ASSERT_GT(bytes.size(), 26u);
      // Byte 25 is IHDR's colour type: 8 for the signature, 8 for length and chunk type, 8 for
      // width and height, 1 for the depth. Without type 3 the case would not exercise palette
      // decoding.
      EXPECT_EQ(bytes[25], 3) << "apngasm did not keep the palette";
    }
    TTavraRawAnimation anim;
    ASSERT_TRUE(Decode(bytes, anim));
    TReference ref = PilFrames(dir, out);
    EXPECT_EQ(anim.LoopCount, c.loop);
    ExpectFramesMatch(anim, ref, ref.Durations);
  }
}

}  // namespace
}  // namespace tavra
