#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "imagetest.h"
#include "tavra/images/vp8.h"
#include "tavra/images/vp8l.h"
#include "tavra/images/webp.h"
#include "tavra/images/webpanim.h"

// An oversized allocation must fail the test, not pass unnoticed.
extern "C" const char* __asan_default_options() { return "max_allocation_size_mb=300"; }

namespace tavra {
namespace {

using namespace imagetest;
using TBytes = std::vector<uint8_t>;

// Writes bits least-significant first, as the lossless format reads them.
struct TBitWriter {
  TBytes Bytes;
  uint64_t Bits = 0;
  void Put(uint32_t value, int n) {
    for (int i = 0; i < n; ++i, ++Bits) {
      if ((Bits & 7) == 0) Bytes.push_back(0);
      Bytes.back() |= uint8_t(((value >> i) & 1) << (Bits & 7));
    }
  }
  // A prefix code word: its bits go out most significant first.
  void PutCode(uint32_t code, int length) {
    for (int i = length - 1; i >= 0; --i) Put((code >> i) & 1, 1);
  }
  void Header(int w, int h) {
    Put(0x2F, 8);
    Put(uint32_t(w - 1), 14);
    Put(uint32_t(h - 1), 14);
    Put(0, 1);
    Put(0, 3);
  }
  // A code of one symbol (no bits per use).
  void SimpleCode(int symbol) {
    Put(1, 1);
    Put(0, 1);
    Put(1, 1);
    Put(uint32_t(symbol), 8);
  }
  // A normal code giving every symbol below count the length 8 (count 256: complete);
  // the code-length code is 4 bits for each of the lengths 0-15.
  void FlatCode8(int alphabet, int count) {
    Put(0, 1);
    Put(15, 4);  // 19 code-length code lengths
    const int order[19] = {17, 18, 0, 1, 2, 3, 4, 5, 16, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    for (int s : order) Put(s < 16 ? 4 : 0, 3);
    Put(0, 1);  // lengths for the whole alphabet
    for (int s = 0; s < alphabet; ++s) PutCode(s < count ? 8 : 0, 4);
  }
  // Symbol s of a FlatCode8 code.
  void FlatSymbol(int s) { PutCode(uint32_t(s), 8); }
};

TBytes Riff(const std::vector<std::pair<std::string, TBytes>>& chunks) {
  TBytes out = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'};
  for (const auto& [fourcc, payload] : chunks) {
    out.insert(out.end(), fourcc.begin(), fourcc.end());
    uint32_t n = uint32_t(payload.size());
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(n >> (8 * i)));
    out.insert(out.end(), payload.begin(), payload.end());
    if (n & 1) out.push_back(0);
  }
  uint32_t riff = uint32_t(out.size() - 8);
  for (int i = 0; i < 4; ++i) out[size_t(4 + i)] = uint8_t(riff >> (8 * i));
  return out;
}

// 1 x 1 (or w x h of one colour): no transforms, five one-symbol codes.
TBytes SolidVp8l(int w, int h, uint8_t a, uint8_t r, uint8_t g, uint8_t b, int transforms = 0, int cacheBits = 0) {
  TBitWriter bw;
  bw.Header(w, h);
  for (int i = 0; i < transforms; ++i) {
    bw.Put(1, 1);
    bw.Put(2, 2);  // subtract green
  }
  bw.Put(0, 1);
  if (cacheBits) {
    bw.Put(1, 1);
    bw.Put(uint32_t(cacheBits), 4);
  } else {
    bw.Put(0, 1);
  }
  bw.Put(0, 1);  // no meta codes
  bw.SimpleCode(g);
  bw.SimpleCode(r);
  bw.SimpleCode(b);
  bw.SimpleCode(a);
  bw.SimpleCode(0);
  return bw.Bytes;
}

struct TDecoded {
  bool Ok = false;
  int32_t Width = 0, Height = 0;
  TBytes Pixels;
};

TDecoded Decode(const TBytes& file) {
  TDecoded d;
  uint8_t* p = DecodeWebP(file.data(), file.size(), d.Width, d.Height);
  if (p) {
    d.Ok = true;
    d.Pixels.assign(p, p + size_t(d.Width) * size_t(d.Height) * 4);
    FreeWebPPixels(p);
  }
  return d;
}

TEST(WebPDecoding, ContainerRefusalsAndChunkWalking) {
  EXPECT_FALSE(Decode({'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'E', 'B', 'P'}).Ok);
  TBytes one = Riff({{"VP8L", SolidVp8l(1, 1, 0x80, 10, 20, 30)}});
  TDecoded d = Decode(one);
  ASSERT_TRUE(d.Ok);
  EXPECT_EQ(d.Width, 1);
  EXPECT_EQ(d.Pixels, (TBytes{30, 20, 10, 0x80}));
  // A RIFF length that disagrees and chunks of odd size before the image are fine.
  TBytes padded = Riff({{"ICCP", {1, 2, 3}}, {"EXIF", {}}, {"VP8L", SolidVp8l(1, 1, 1, 2, 3, 4)}});
  padded[4] = 0xFF;
  EXPECT_TRUE(Decode(padded).Ok);
  // A chunk before VP8L whose size runs past the end ends the lookup.
  struct Case {
    const char* name;
    uint32_t size;
  } cases[] = {{"past the end", 1000}, {"0xFFFFFFF8", 0xFFFFFFF8u}, {"0xFFFFFFFF", 0xFFFFFFFFu}, {"odd 0x7FFFFFFF", 0x7FFFFFFFu}};
  for (const auto& c : cases) {
    TBytes bad = Riff({{"XMP ", {0, 0, 0, 0}}, {"VP8L", SolidVp8l(1, 1, 1, 2, 3, 4)}});
    for (int i = 0; i < 4; ++i) bad[size_t(16 + i)] = uint8_t(c.size >> (8 * i));
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Decode(bad).Ok) << c.name;
    // A guard against a hang, generous enough for a loaded sanitizer build; not a speed figure.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << c.name;
  }
  EXPECT_FALSE(Decode(Riff({{"VP8L", {0x2E, 0, 0, 0, 0}}})).Ok);              // bad signature
  EXPECT_FALSE(Decode(Riff({{"VP8L", {0x2F, 0, 0, 0}}})).Ok);                 // too short
  EXPECT_FALSE(Decode(Riff({{"VP8L", {0x2F, 0, 0, 0, 0x20}}})).Ok);          // version 1
  EXPECT_FALSE(Decode(Riff({{"ALPH", {0}}})).Ok);                             // no image chunk
}

TEST(WebPDecoding, LosslessLimitsOnTransformsCachesAndSizes) {
  EXPECT_TRUE(Decode(Riff({{"VP8L", SolidVp8l(3, 2, 255, 1, 2, 3, 2)}})).Ok);  // repeated subtract-green
  EXPECT_TRUE(Decode(Riff({{"VP8L", SolidVp8l(3, 2, 255, 1, 2, 3, 4)}})).Ok);
  EXPECT_FALSE(Decode(Riff({{"VP8L", SolidVp8l(3, 2, 255, 1, 2, 3, 5)}})).Ok);
  // Two subtract-green transforms add green twice.
  TDecoded twice = Decode(Riff({{"VP8L", SolidVp8l(1, 1, 255, 1, 2, 3, 2)}}));
  ASSERT_TRUE(twice.Ok);
  EXPECT_EQ(twice.Pixels, (TBytes{7, 2, 5, 255}));
  EXPECT_TRUE(Decode(Riff({{"VP8L", SolidVp8l(2, 2, 255, 1, 2, 3, 0, 11)}})).Ok);
  EXPECT_FALSE(Decode(Riff({{"VP8L", SolidVp8l(2, 2, 255, 1, 2, 3, 0, 12)}})).Ok);
  EXPECT_FALSE(Decode(Riff({{"VP8L", SolidVp8l(8192, 8193, 255, 1, 2, 3)}})).Ok);
  EXPECT_FALSE(Decode(Riff({{"VP8L", SolidVp8l(16384, 16384, 255, 1, 2, 3)}})).Ok);
}

TEST(WebPDecoding, LargestLosslessPictureDecodes) {
  TDecoded d = Decode(Riff({{"VP8L", SolidVp8l(8192, 8192, 255, 9, 8, 7)}}));
  ASSERT_TRUE(d.Ok);
  EXPECT_EQ(d.Width, 8192);
  EXPECT_EQ(d.Height, 8192);
  EXPECT_EQ(d.Pixels[size_t(8192) * 8192 * 4 - 4], 7);
  EXPECT_EQ(d.Pixels[size_t(8192) * 8192 * 4 - 2], 9);
}

// The entropy image names many groups; the stream carries five codes for every group up
// to the largest index.
TBytes ManyGroups(int w, int h, int usedGroups, int largest) {
  TBitWriter bw;
  bw.Header(w, h);
  bw.Put(0, 1);  // no transforms
  bw.Put(0, 1);  // no cache
  bw.Put(1, 1);  // meta codes
  bw.Put(0, 3);  // block bits 2
  int bwidth = (w + 3) / 4, bheight = (h + 3) / 4;
  // Entropy image: green and red carry the group index.
  bw.Put(0, 1);
  bw.FlatCode8(280, 256);
  bw.FlatCode8(256, 256);
  bw.SimpleCode(0);
  bw.SimpleCode(0);
  bw.SimpleCode(0);
  for (int i = 0; i < bwidth * bheight; ++i) {
    int group = i == 0 ? largest : i % usedGroups;
    bw.FlatSymbol(group & 0xFF);
    bw.FlatSymbol(group >> 8);
  }
  for (int g = 0; g <= largest; ++g)
    for (int k = 0; k < 5; ++k) {
      // One bit per one-symbol code's symbol, so unused groups cost little.
      bw.Put(1, 1);
      bw.Put(0, 1);
      bw.Put(0, 1);
      bw.Put(k == 3 ? 1 : 0, 1);
    }
  return bw.Bytes;
}

TEST(WebPDecoding, TablesOnlyForGroupsThatOccurAndTheirTotalIsCapped) {
  // 65,536 groups of which two occur: as written, the unused ones would need gigabytes.
  TDecoded d = Decode(Riff({{"VP8L", ManyGroups(8, 4, 1, 65535)}}));
  ASSERT_TRUE(d.Ok);
  EXPECT_EQ(d.Pixels[3], 1);  // alpha symbol 1
  // 40,000 groups that all occur: past the table cap, refused.
  EXPECT_FALSE(Decode(Riff({{"VP8L", ManyGroups(800, 800, 40000, 39999)}})).Ok);
  // A few thousand occurring groups stay below it and decode.
  EXPECT_TRUE(Decode(Riff({{"VP8L", ManyGroups(200, 200, 2500, 2499)}})).Ok);
}

TEST(WebPDecoding, TruncatedLosslessStreamsFailCleanly) {
  TBytes stream = ManyGroups(40, 24, 50, 60);
  ASSERT_TRUE(Decode(Riff({{"VP8L", stream}})).Ok);
  for (size_t n = 0; n < stream.size(); ++n) {
    TBytes cut(stream.begin(), stream.begin() + long(n));
    // The last byte may hold only padding bits.
    if (n + 1 < stream.size()) {
      EXPECT_FALSE(Decode(Riff({{"VP8L", cut}})).Ok) << n;
    }
  }
}

TEST(WebPDecoding, AlphaPlanesRawAndFiltered) {
  // 3 x 2 raw plane, each filter method.
  TBytes raw = {10, 20, 30, 5, 5, 5};
  struct Case {
    int filter;
    TBytes want;
  } cases[] = {
      {0, {10, 20, 30, 5, 5, 5}},
      {1, {10, 30, 60, 15, 20, 25}},   // first of a row adds the one above
      {2, {10, 30, 60, 15, 35, 65}},
      {3, {10, 30, 60, 15, 40, 75}},   // gradient: clip(left + above - above-left)
  };
  for (const auto& c : cases) {
    TBytes chunk = {uint8_t(c.filter << 2)};
    chunk.insert(chunk.end(), raw.begin(), raw.end());
    TBytes alpha;
    ASSERT_TRUE(DecodeAlphaChunk(chunk.data(), chunk.size(), 3, 2, alpha)) << c.filter;
    EXPECT_EQ(alpha, c.want) << c.filter;
    chunk.push_back(99);  // extra bytes are ignored
    ASSERT_TRUE(DecodeAlphaChunk(chunk.data(), chunk.size(), 3, 2, alpha));
    EXPECT_EQ(alpha, c.want);
    chunk.pop_back();  // one byte too few
    chunk.pop_back();
    EXPECT_FALSE(DecodeAlphaChunk(chunk.data(), chunk.size(), 3, 2, alpha));
  }
  TBytes alpha;
  TBytes unsupported = {2, 1, 2, 3, 4, 5, 6};
  EXPECT_FALSE(DecodeAlphaChunk(unsupported.data(), unsupported.size(), 3, 2, alpha));
  EXPECT_FALSE(DecodeAlphaChunk(unsupported.data(), 0, 3, 2, alpha));
}

// Pictures drawn by Pillow, encoded by cwebp and decoded by dwebp -pam for reference.
struct TWebPFixtures : ::testing::Test {
  TTempDir Dir;
  void SetUp() override {
    TAVRA_REQUIRE_TOOL("cwebp", "webp");
    TAVRA_REQUIRE_TOOL("dwebp", "webp");
    TAVRA_REQUIRE_PIL();
    WriteText(Dir / "make.py",
              "import sys, random\n"
              "from PIL import Image, ImageFilter\n"
              "d = sys.argv[1]\n"
              "random.seed(5)\n"
              "im = Image.new('RGBA', (17, 9))\n"
              "for y in range(9):\n"
              "    for x in range(17): im.putpixel((x, y), (x * 15, y * 28, (x * y) % 256, 255 if (x + y) % 3 else 100))\n"
              "im.save(d + '/odd.png')\n"
              "im = Image.new('RGB', (64, 48))\n"
              "for y in range(48):\n"
              "    for x in range(64): im.putpixel((x, y), [(255, 0, 0), (0, 255, 0), (0, 0, 255)][(x // 4 + y // 4) % 3])\n"
              "im.save(d + '/three.png')\n"
              "im = Image.new('RGBA', (301, 203))\n"
              "px = im.load()\n"
              "for y in range(203):\n"
              "    for x in range(301):\n"
              "        px[x, y] = ((x * y // 7) % 256, (x + random.randint(0, 30)) % 256, (y * 3 + random.randint(0, 9)) % 256, (x * 2) % 256)\n"
              "im.filter(ImageFilter.SMOOTH).save(d + '/photo.png')\n"
              "for w, h in [(16, 8), (17, 9), (1, 1), (33, 2)]:\n"
              "    im = Image.new('RGBA', (w, h))\n"
              "    for y in range(h):\n"
              "        for x in range(w): im.putpixel((x, y), ((x * 37) % 256, (y * 71) % 256, (x * y * 13) % 256, 255 if (x + y) % 4 else 0))\n"
              "    im.save(d + '/s%dx%d.png' % (w, h))\n");
    ASSERT_EQ(RunCommand("/usr/bin/python3 " + (Dir / "make.py") + " " + Dir.Path), 0);
  }
  // Encodes, decodes with us and with dwebp, and compares every byte.
  void ExpectBitExact(const std::string& picture, const std::string& options) {
    SCOPED_TRACE(picture + " " + options);
    std::string webp = Dir / "t.webp", pam = Dir / "t.pam";
    ASSERT_EQ(RunCommand("cwebp -quiet " + options + " " + (Dir / picture) + " -o " + webp), 0);
    ASSERT_EQ(RunCommand("dwebp -quiet -pam " + webp + " -o " + pam), 0);
    TBytes ref = ReadBytes(pam);
    TDecoded d = Decode(ReadBytes(webp));
    ASSERT_TRUE(d.Ok);
    std::string header = "P7\nWIDTH " + std::to_string(d.Width) + "\nHEIGHT " + std::to_string(d.Height) +
                         "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
    ASSERT_EQ(std::string(ref.begin(), ref.begin() + long(std::min(ref.size(), header.size()))), header);
    TBytes refPixels(ref.begin() + long(header.size()), ref.end());
    TBytes ours(d.Pixels.size());
    for (size_t i = 0; i < ours.size(); i += 4) {
      ours[i] = d.Pixels[i + 2];
      ours[i + 1] = d.Pixels[i + 1];
      ours[i + 2] = d.Pixels[i];
      ours[i + 3] = d.Pixels[i + 3];
    }
    EXPECT_EQ(FirstDifference(ours, refPixels), -1);
  }
};

TEST_F(TWebPFixtures, LosslessMatchesDwebp) {
  for (const char* picture : {"odd.png", "three.png", "photo.png"})
    for (const char* options : {"-lossless", "-lossless -z 9", "-lossless -q 0 -m 0", "-near_lossless 40"})
      ExpectBitExact(picture, options);
  ExpectBitExact("photo.png", "-lossless -exact");
}

TEST_F(TWebPFixtures, LossyAlphaPlaneMatchesDwebp) {
  // The ALPH chunk of a lossy picture, decoded on its own, against dwebp's alpha bytes.
  for (const char* options : {"-q 60 -alpha_q 100", "-q 60 -alpha_filter best -alpha_q 100", "-q 60 -alpha_method 0"}) {
    SCOPED_TRACE(options);
    std::string webp = Dir / "a.webp", pam = Dir / "a.pam";
    ASSERT_EQ(RunCommand("cwebp -quiet " + std::string(options) + " " + (Dir / "photo.png") + " -o " + webp), 0);
    ASSERT_EQ(RunCommand("dwebp -quiet -pam " + webp + " -o " + pam), 0);
    TBytes file = ReadBytes(webp), ref = ReadBytes(pam);
    uint64_t at = 0, len = 0;
    ASSERT_TRUE(FindWebPChunk(file.data(), file.size(), "ALPH", at, len));
    TBytes alpha;
    ASSERT_TRUE(DecodeAlphaChunk(file.data() + at, len, 301, 203, alpha));
    ASSERT_EQ(alpha.size(), size_t(301) * 203);
    size_t headerSize = ref.size() - alpha.size() * 4;
    int64_t firstBad = -1;
    for (size_t i = 0; i < alpha.size() && firstBad < 0; ++i)
      if (alpha[i] != ref[headerSize + i * 4 + 3]) firstBad = int64_t(i);
    EXPECT_EQ(firstBad, -1);
  }
}

TEST_F(TWebPFixtures, LossyMatchesDwebp) {
  for (const char* picture : {"odd.png", "three.png", "photo.png"})
    for (const char* options : {"-q 80", "-q 10 -strong -sharpness 5", "-q 100 -f 0 -sns 0", "-q 50 -nostrong -segments 1",
                                "-q 70 -m 0", "-q 90 -f 100 -sharpness 7", "-q 60 -alpha_q 50 -alpha_filter best"})
      ExpectBitExact(picture, options);
  // Widths and heights on both sides of the chroma pairing rules.
  for (const char* picture : {"s16x8.png", "s17x9.png", "s1x1.png", "s33x2.png"}) ExpectBitExact(picture, "-q 75");
}

// The VP8 payload of a lossy picture, to damage in place.
struct TLossy {
  TBytes File;
  uint64_t At = 0, Length = 0;
};

TLossy LossyPicture(const TTempDir& dir, const std::string& picture) {
  TLossy l;
  std::string webp = dir / "lossy.webp";
  EXPECT_EQ(RunCommand("cwebp -quiet -q 70 -noalpha " + (dir / picture) + " -o " + webp), 0);
  l.File = ReadBytes(webp);
  EXPECT_TRUE(FindWebPChunk(l.File.data(), l.File.size(), "VP8 ", l.At, l.Length));
  return l;
}

TEST_F(TWebPFixtures, DamagedLossyFramesAreRefused) {
  TLossy l = LossyPicture(Dir, "photo.png");
  ASSERT_TRUE(Decode(l.File).Ok);
  const uint8_t* vp8 = l.File.data() + l.At;
  int32_t w = 0, h = 0;
  struct Case {
    const char* name;
    size_t offset;
    uint8_t value;
  } cases[] = {
      {"an inter frame", 0, uint8_t(vp8[0] | 1)},
      {"a wrong start code", 4, 0x02},
      {"the reserved colour space", 10, uint8_t(vp8[10] | 0x80)},
      {"a first partition larger than the payload", 2, 0xFF},
      {"16383 x 16383 pixels", 7, 0x3F},
  };
  for (const auto& c : cases) {
    TBytes bad(vp8, vp8 + l.Length);
    bad[c.offset] = c.value;
    if (c.offset == 7) {
      bad[6] = 0xFF;
      bad[8] = 0xFF;
      bad[9] = 0x3F;
    }
    uint8_t* p = DecodeVP8Frame(bad.data(), bad.size(), w, h);
    EXPECT_EQ(p, nullptr) << c.name;
    std::free(p);
  }
  // Every cut of the payload fails cleanly or decodes at the stated size; cuts inside the
  // headers always fail.
  const uint32_t firstSize = (uint32_t(vp8[0]) | uint32_t(vp8[1]) << 8 | uint32_t(vp8[2]) << 16) >> 5;
  for (uint64_t n = 0; n < l.Length; n += (n < 64 ? 1 : 37)) {
    uint8_t* p = DecodeVP8Frame(vp8, n, w, h);
    if (n < 10 + firstSize) {
      EXPECT_EQ(p, nullptr) << n;
    }
    if (p) {
      EXPECT_EQ(w, 301) << n;
      EXPECT_EQ(h, 203) << n;
    }
    std::free(p);
  }
  // Cut well inside the last token partition: two or more bytes missing are refused.
  uint8_t* p = DecodeVP8Frame(vp8, l.Length - 64, w, h);
  EXPECT_EQ(p, nullptr);
  std::free(p);
}

// A damaged key frame whose coefficients are near the int16 limits: the inverse DCT's
// second pass multiplied first-pass sums near 2^17 by its constants in 32 bits.
TEST(WebPDecoding, HugeCoefficientsDoNotOverflowTheInverseTransform) {
  static const uint8_t kFrame[] = {
      0x50, 0x07, 0x00, 0x9d, 0x01, 0x2a, 0x28, 0x00, 0x1e, 0x00, 0x3e, 0x95, 0x3c, 0x95, 0x48, 0x25,
      0xa3, 0xa2, 0x21, 0x30, 0x0d, 0x01, 0x00, 0x60, 0x60, 0x00, 0x00, 0xcf, 0xe5, 0x50, 0xb0, 0x12,
      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x5b, 0xbd, 0xe3, 0x93, 0x3c,
      0x67, 0xac, 0x02, 0x7b, 0xd1, 0xcf, 0x0f, 0xee, 0x8d, 0x75, 0x15, 0x1e, 0x00, 0x3e, 0x00, 0x5f,
      0x77, 0xa4, 0x1f, 0xb2, 0x58, 0x6e, 0xf5, 0x01, 0x83, 0x01, 0x92, 0x01, 0x54, 0x80, 0x6d, 0x00,
      0x14, 0xa3, 0xe4, 0x2e, 0x0d, 0xbe, 0x64, 0x5c, 0x10, 0xa2, 0xe0, 0xb1, 0x86, 0x0f, 0x86, 0x00,
      0x00, 0x20, 0x60, 0x00, 0x00, 0x81, 0x99, 0x93, 0xba, 0xc8, 0x5e, 0x0b, 0xf4, 0x00, 0x00, 0xfe,
      0xdb, 0x18, 0xd3, 0x9c, 0x4d, 0x88, 0xf5, 0x55, 0x81, 0xdb, 0x94, 0x94, 0x50, 0xa8, 0x54, 0xe7,
      0xa2, 0x79, 0x1e, 0x9a, 0xb7, 0x64, 0x5c, 0xab, 0xd3, 0x38, 0xbd, 0x0a, 0x85, 0x5a, 0x9f, 0x0d,
      0xcd, 0x83, 0x41, 0xa2, 0x3c, 0xc9, 0xd2, 0x9d, 0xea, 0x11, 0xdd, 0x0c, 0x72, 0x7d, 0x6b, 0x82,
      0xce, 0x5f, 0x6b, 0x8c, 0x67, 0xed, 0xaf, 0x58, 0x46, 0xf3, 0x8e, 0xad, 0x35, 0x5b, 0x06, 0xb9,
      0xc2, 0x99, 0x95, 0xa4, 0x43, 0xcc, 0x9e, 0x00, 0x00, 0x00, 0x03, 0xeb, 0x62, 0x1d, 0x2d, 0xfb,
      0x34, 0xfe, 0x57, 0xd3, 0xed, 0x4e, 0xa0, 0x25, 0x06, 0x02, 0x5b, 0xbd, 0xe3, 0x93, 0x3c, 0x67,
      0xac, 0x02, 0x7b, 0xd1, 0xcf, 0x0f, 0xee, 0x8d, 0x75, 0x15, 0x1e, 0x00, 0x3e, 0x00,
  };
  int32_t w = 0, h = 0;
  uint8_t* p = DecodeVP8Frame(kFrame, sizeof kFrame, w, h);
  EXPECT_EQ(w, 40);
  EXPECT_EQ(h, 30);
  std::free(p);
}

TEST_F(TWebPFixtures, LossyAlphaFollowsTheExtendedHeader) {
  std::string webp = Dir / "alpha.webp";
  ASSERT_EQ(RunCommand("cwebp -quiet -q 70 " + (Dir / "odd.png") + " -o " + webp), 0);
  TBytes file = ReadBytes(webp);
  uint64_t at = 0, len = 0;
  ASSERT_TRUE(FindWebPChunk(file.data(), file.size(), "VP8X", at, len));
  TDecoded withAlpha = Decode(file);
  ASSERT_TRUE(withAlpha.Ok);
  EXPECT_EQ(withAlpha.Pixels[3], 100);  // (0, 0): alpha 100 in the picture
  EXPECT_EQ(withAlpha.Pixels[3 + 4 * 1], 255);
  TBytes noFlag = file;
  noFlag[at] &= uint8_t(~0x10);
  TDecoded opaque = Decode(noFlag);
  ASSERT_TRUE(opaque.Ok);
  EXPECT_EQ(opaque.Pixels[3], 255);
  uint64_t alphaAt = 0, alphaLen = 0;
  ASSERT_TRUE(FindWebPChunk(file.data(), file.size(), "ALPH", alphaAt, alphaLen));
  TBytes unsupported = file;
  unsupported[alphaAt] = uint8_t((unsupported[alphaAt] & ~3) | 2);  // compression 2: no alpha, not a failure
  TDecoded stillOpaque = Decode(unsupported);
  ASSERT_TRUE(stillOpaque.Ok);
  EXPECT_EQ(stillOpaque.Pixels[3], 255);
  // The colours do not depend on the alpha plane.
  for (size_t i = 0; i < opaque.Pixels.size(); i += 4)
    ASSERT_EQ(std::memcmp(&opaque.Pixels[i], &withAlpha.Pixels[i], 3), 0) << i / 4;
}

TEST(WebPDecoding, PremultipliedStillEntry) {
  uint8_t* pixels = reinterpret_cast<uint8_t*>(1);
  int32_t w = 5, h = 5;
  EXPECT_FALSE(DecodeWebPPremultiplied(nullptr, 10, w, h, pixels));
  EXPECT_EQ(pixels, nullptr);
  EXPECT_EQ(w, 0);
  TBytes file = Riff({{"VP8L", SolidVp8l(2, 1, 128, 200, 100, 50)}});
  ASSERT_TRUE(DecodeWebPPremultiplied(file.data(), int64_t(file.size()), w, h, pixels));
  EXPECT_EQ(TBytes(pixels, pixels + 4), (TBytes{25, 50, 100, 128}));
  FreeWebPPixels(pixels);
  file = Riff({{"VP8L", SolidVp8l(1, 1, 0, 200, 100, 50)}});
  ASSERT_TRUE(DecodeWebPPremultiplied(file.data(), int64_t(file.size()), w, h, pixels));
  EXPECT_EQ(TBytes(pixels, pixels + 4), (TBytes{0, 0, 0, 0}));
  FreeWebPPixels(pixels);
  FreeWebPPixels(nullptr);
}

}  // namespace
}  // namespace tavra
