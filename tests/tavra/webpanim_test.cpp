/*
 * Checks animated WebP detection and decoding, first on files assembled byte by byte and then on
 * files written by command-line tools. The byte helpers build one-colour VP8L images, wrap them in
 * chunks and collect these in a builder, whose finished RIFF file goes through a memory stream to
 * the decoder. Hand-made files pin down exact pixels, damaged input and size limits. Tool-made
 * ones are compared with what webpmux reports and with the frames Pillow reads. Expected pixels
 * are in B, G, R, A order, while the image builder takes a, r, g, b.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cctype>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "imagetest.h"
#include "tavra/images/webpanim.h"

// An oversized allocation must fail the test, not pass unnoticed.
extern "C" const char* __asan_default_options() { return "max_allocation_size_mb=300"; }

namespace tavra {
namespace {

using namespace imagetest;
using TBytes = std::vector<uint8_t>;

// WebP stores sizes, offsets and durations little-endian in 24 bits, so the top byte of v is
// dropped: 19 becomes 13 00 00 in hex.
void Le24(TBytes& b, uint32_t v) {
  for (int i = 0; i < 3; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
void Le32(TBytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// The size field holds the unpadded length, and the zero that evens out an odd payload is not
// counted. A 13-byte payload therefore says 13 but occupies 8 + 13 + 1 = 22 bytes.
void Chunk(TBytes& out, const std::string& fourcc, const TBytes& payload) {
  out.insert(out.end(), fourcc.begin(), fourcc.end());
  Le32(out, uint32_t(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  if (payload.size() & 1) out.push_back(0);
}

// A one-colour lossless image: five one-symbol codes.
TBytes SolidVp8l(int w, int h, uint8_t a, uint8_t r, uint8_t g, uint8_t b) {
  TBytes out;
  uint64_t bits = 0;
  // Appends the low n bits of v, lowest bit first as VP8L requires. The running bit count opens a
  // new zero byte at every multiple of 8, so fields may straddle bytes.
  auto put = [&](uint32_t v, int n) {
    for (int i = 0; i < n; ++i, ++bits) {
      if ((bits & 7) == 0) out.push_back(0);
      out.back() |= uint8_t(((v >> i) & 1) << (bits & 7));
    }
  };
  put(0x2F, 8);
  put(uint32_t(w - 1), 14);
  put(uint32_t(h - 1), 14);
  // One alpha hint bit and three version bits. The hint stays 0 even for translucent colours, so
  // the test that expects alpha 128 back also shows that alpha is taken from the codes.
  put(0, 4);
  put(0, 3);  // no transform, cache or meta codes
  // VP8L orders its codes green, red, blue, alpha, distance. Each is written as a simple code,
  // with one symbol, stored in 8 bits. A one-symbol code uses no bits per pixel, so no pixel data
  // follows and every size gives 40 + 3 + 5 * 11 = 98 bits, or 13 bytes.
  for (uint8_t s : {g, r, b, a, uint8_t(0)}) {
    put(1, 1);
    put(0, 1);
    put(1, 1);
    put(s, 8);
  }
  return out;
}

struct TAnimBuilder {
  TBytes Body;
  void Vp8x(uint8_t flags, int w, int h) {
    TBytes p = {flags, 0, 0, 0};
    Le24(p, uint32_t(w - 1));
    Le24(p, uint32_t(h - 1));
    Chunk(Body, "VP8X", p);
  }
  void Anim(int loops) {
    // Four bytes of background colour, then the loop count as 16 bits, low byte first.
    TBytes p = {0, 0, 0, 0, uint8_t(loops), uint8_t(loops >> 8)};
    Chunk(Body, "ANIM", p);
  }
  // xField and yField go in as stored, in units of two pixels, so 3 means x = 6. The image is a
  // complete VP8L chunk nested after the 16 header bytes, and its size is independent of w and h,
  // which lets a test make them disagree.
  void Anmf(int xField, int yField, int w, int h, int duration, uint8_t flags, const TBytes& image) {
    TBytes p;
    Le24(p, uint32_t(xField));
    Le24(p, uint32_t(yField));
    Le24(p, uint32_t(w - 1));
    Le24(p, uint32_t(h - 1));
    Le24(p, uint32_t(duration));
    p.push_back(flags);
    Chunk(p, "VP8L", image);
    Chunk(Body, "ANMF", p);
  }
  TBytes File() const {
    TBytes out = {'R', 'I', 'F', 'F'};
    // The RIFF size leaves out its own 8-byte header but includes the "WEBP" tag, hence the 4.
    Le32(out, uint32_t(Body.size() + 4));
    out.insert(out.end(), {'W', 'E', 'B', 'P'});
    out.insert(out.end(), Body.begin(), Body.end());
    return out;
  }
};

bool Decode(const TBytes& bytes, TTavraRawAnimation& anim) {
  TTavraMemoryStream stream(bytes.data(), bytes.size());
  return DecodeAnimatedWebP(&stream, anim);
}

bool IsAnimated(const TBytes& bytes) {
  TTavraMemoryStream stream(bytes.data(), bytes.size());
  bool r = IsAnimatedWebPStream(&stream);
  // Detection must leave the stream at its start, so that a caller can go on to decode from it.
  EXPECT_EQ(stream.GetPosition(), 0);
  return r;
}

TEST(AnimatedWebP, OnlyFilesMarkedAnimated) {
  TAnimBuilder still;
  // 0x10 is the alpha flag alone. Without the animation flag 0x02 the file counts as a still
  // image.
  still.Vp8x(0x10, 2, 2);
  Chunk(still.Body, "VP8L", SolidVp8l(2, 2, 255, 1, 2, 3));
  TTavraRawAnimation anim;
  EXPECT_FALSE(IsAnimated(still.File()));
  EXPECT_FALSE(Decode(still.File(), anim));
  TAnimBuilder early;  // ANMF before any VP8X
  early.Anmf(0, 0, 2, 2, 100, 0, SolidVp8l(2, 2, 255, 1, 2, 3));
  early.Vp8x(0x02, 2, 2);
  early.Anmf(0, 0, 2, 2, 100, 0, SolidVp8l(2, 2, 255, 1, 2, 3));
  EXPECT_FALSE(Decode(early.File(), anim));
  EXPECT_TRUE(anim.Frames.empty());
  EXPECT_FALSE(IsAnimated({'R', 'I', 'F', 'F'}));
  EXPECT_FALSE(IsAnimatedWebPStream(nullptr));
}

TEST(AnimatedWebP, PlacementBlendingDisposalAndLoops) {
  TAnimBuilder b;
  // 0x12 combines the alpha flag 0x10 with the animation flag 0x02.
  b.Vp8x(0x12, 20, 12);
  b.Anim(3);
  Chunk(b.Body, "ICCP", {1, 2, 3});                                    // odd size: one padding byte follows
  b.Anmf(3, 0, 10, 10, 70, 0x01, SolidVp8l(10, 10, 255, 200, 0, 0));   // x field 3: drawn at x = 6; disposed
  b.Anmf(0, 1, 4, 4, 0, 0x00, SolidVp8l(4, 4, 128, 0, 0, 255));        // blended over transparent
  b.Anmf(0, 1, 2, 2, 30, 0x02, SolidVp8l(2, 2, 0, 0, 0, 0));           // no blend: erases
  b.Anmf(6, 0, 10, 4, 10, 0, SolidVp8l(10, 4, 255, 1, 2, 3));          // x 12 + 10 > 20: ends the walk
  b.Anmf(0, 0, 1, 1, 10, 0, SolidVp8l(1, 1, 255, 1, 2, 3));
  TTavraRawAnimation anim;
  ASSERT_TRUE(IsAnimated(b.File()));
  ASSERT_TRUE(Decode(b.File(), anim));
  EXPECT_EQ(anim.Width, 20);
  EXPECT_EQ(anim.Height, 12);
  EXPECT_EQ(anim.LoopCount, 3);
  // The frame that overruns the canvas ends decoding without failing it: the three before it are
  // kept, and the valid one after it is not reached.
  ASSERT_EQ(anim.Frames.size(), 3u);
  EXPECT_EQ(anim.Frames[0].Delay, 70);
  EXPECT_EQ(FramePixel(anim, 0, 5, 0), (TBytes{0, 0, 0, 0}));
  // The first frame covers x 6 to 15 and y 0 to 9, so these checks take the pixel just left of it
  // and two opposite corners.
  EXPECT_EQ(FramePixel(anim, 0, 6, 0), (TBytes{0, 0, 200, 255}));
  EXPECT_EQ(FramePixel(anim, 0, 15, 9), (TBytes{0, 0, 200, 255}));
  EXPECT_EQ(FramePixel(anim, 1, 6, 0), (TBytes{0, 0, 0, 0}));  // disposed to transparent
  EXPECT_EQ(FramePixel(anim, 1, 0, 2), (TBytes{255, 0, 0, 128}));
  // The 2x2 frame replaces only x 0 to 1, y 2 to 3 with transparency. At x = 3 the previous
  // frame's translucent blue must survive.
  EXPECT_EQ(FramePixel(anim, 2, 0, 2), (TBytes{0, 0, 0, 0}));
  EXPECT_EQ(FramePixel(anim, 2, 3, 2), (TBytes{255, 0, 0, 128}));
}

TEST(AnimatedWebP, HostileChunkSizesAndTruncation) {
  TAnimBuilder b;
  b.Vp8x(0x02, 8, 8);
  b.Anmf(0, 0, 8, 8, 50, 0, SolidVp8l(8, 8, 255, 9, 9, 9));
  // File offset of the second ANMF chunk: the body so far plus the 12 bytes of RIFF header. Its
  // size field starts 4 bytes further on.
  size_t second = b.Body.size() + 12;
  b.Anmf(0, 0, 4, 4, 50, 0, SolidVp8l(4, 4, 255, 1, 1, 1));
  TBytes file = b.File();
  TTavraRawAnimation anim;
  ASSERT_TRUE(Decode(file, anim));
  ASSERT_EQ(anim.Frames.size(), 2u);
  // Values at the edge of 32-bit arithmetic: 0xFFFFFFF8 + 8 and 0xFFFFFFFF + 1 wrap to 0, while
  // 0x7FFFFFFF + 1 and 0x7FFFFFF8 + 8 pass the signed maximum. The first frame must still be
  // returned.
  for (uint32_t size : {0xFFFFFFF8u, 0xFFFFFFFFu, 0x7FFFFFFFu, 0x7FFFFFF8u}) {
    TBytes bad = file;
    for (int i = 0; i < 4; ++i) bad[second + 4 + size_t(i)] = uint8_t(size >> (8 * i));
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(Decode(bad, anim)) << size;
    EXPECT_EQ(anim.Frames.size(), 1u) << size;
    // A guard against a hang, generous enough for a loaded sanitizer build; not a speed figure.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << size;
  }
  // Tries every cut length with the same anim object, so n = 0 also shows that a failed decode
  // drops earlier frames. A cut one byte before the second chunk loses only padding, yet the first
  // frame is expected to be gone.
  for (size_t n = 0; n < file.size(); ++n) {
    TBytes cut(file.begin(), file.begin() + long(n));
    bool ok = Decode(cut, anim);
    EXPECT_EQ(ok, !anim.Frames.empty()) << n;
    EXPECT_EQ(anim.Frames.size(), n < second ? 0u : n < file.size() ? 1u : 2u) << n;
  }
  TAnimBuilder huge;  // a canvas past 2^26 pixels
  // 2^14 * 2^14 is 2^28 pixels, 1 GiB at four bytes each, though the frame itself is 1x1. The
  // canvas size has to be refused before memory is reserved for it.
  huge.Vp8x(0x02, 16384, 16384);
  huge.Anmf(0, 0, 1, 1, 50, 0, SolidVp8l(1, 1, 255, 1, 1, 1));
  EXPECT_FALSE(Decode(huge.File(), anim));
  TAnimBuilder mismatch;  // the frame's image is not of the frame's size
  mismatch.Vp8x(0x02, 8, 8);
  mismatch.Anmf(0, 0, 4, 4, 50, 0, SolidVp8l(3, 4, 255, 1, 1, 1));
  EXPECT_FALSE(Decode(mismatch.File(), anim));
}

// The frames, delays and loop count of `webpmux -info`.
struct TMuxInfo {
  int Loop = -1;
  std::vector<int> Durations;
  int LossyFrames = 0;
};

// Loop stays -1 if the label is absent. The label is 12 characters long, hence the offset.
// Requiring a leading digit and a closing colon in the first field keeps header lines out, and
// field 6 is the duration.
TMuxInfo MuxInfo(const std::string& file) {
  TMuxInfo info;
  std::string text = Capture("webpmux -info " + file);
  size_t at = text.find("Loop Count :");
  if (at != std::string::npos) info.Loop = std::atoi(text.c_str() + at + 12);
  std::istringstream lines(text);
  std::string line;
  // Frame lines: "N: width height alpha x y duration dispose blend size compression".
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    if (f.size() >= 7 && f[0].size() > 1 && f[0].back() == ':' && std::isdigit(uint8_t(f[0][0]))) {
      info.Durations.push_back(std::atoi(f[6].c_str()));
      if (f.back() == "lossy") ++info.LossyFrames;
    }
  }
  return info;
}

// Animations made by gif2webp and img2webp, checked against webpmux -info and Pillow.
TEST(AnimatedWebP, MatchesWebpmuxAndPillow) {
  TAVRA_REQUIRE_TOOL("img2webp", "webp");
  TAVRA_REQUIRE_TOOL("gif2webp", "webp");
  TAVRA_REQUIRE_TOOL("webpmux", "webp");
  TAVRA_REQUIRE_TOOL("gifsicle", "gifsicle");
  TAVRA_REQUIRE_PIL();
  TTempDir dir;
  // Alpha only 0 or 255, so that blending is exact in every decoder.
  WriteText(dir / "make.py",
            "import sys\n"
            "from PIL import Image\n"
            "d = sys.argv[1]\n"
            "for i in range(3):\n"
            "    im = Image.new('RGBA', (33, 19), (0, 0, 0, 0))\n"
            "    for y in range(19):\n"
            "        for x in range(33):\n"
            "            if (x + y + i) % 4 and x > i * 5: im.putpixel((x, y), ((x * 7) % 256, y * 13, i * 90, 255))\n"
            "    im.save(d + '/f%d.png' % i)\n"
            "pal = [255,0,0, 0,255,0, 0,0,255, 255,255,0] + [0]*(252*3)\n"
            "for i, (w, h) in enumerate([(20, 15), (8, 6), (10, 10)]):\n"
            "    im = Image.new('P', (w, h)); im.putpalette(pal)\n"
            "    for y in range(h):\n"
            "        for x in range(w): im.putpixel((x, y), (x // 3 + y // 2 + i) % 4)\n"
            "    im.save(d + '/g%d.gif' % i)\n");
  ASSERT_EQ(RunCommand("/usr/bin/python3 " + (dir / "make.py") + " " + dir.Path), 0);
  // The later GIF frames are smaller and offset, and the middle one is disposed to background, so
  // the converted file can exercise placement, transparency and disposal.
  ASSERT_EQ(RunCommand("cd " + dir.Path +
                       " && gifsicle --loopcount=2 --transparent=3 -d 5 g0.gif -d 7 --disposal=background "
                       "--position 4,3 g1.gif -d 9 --position 9,4 g2.gif -o anim.gif"),
            0);
  struct Case {
    const char* name;
    std::string command;
    int lossyFrames;
  } cases[] = {
      {"gif2webp", "gif2webp -quiet anim.gif -o out.webp", 0},
      {"img2webp lossless frames", "img2webp -loop 3 -lossless -d 80 f0.png -d 120 f1.png -d 40 f2.png -o out.webp", 0},
      {"img2webp mixing lossy and lossless frames",
       "img2webp -loop 0 -lossy -q 60 -d 50 f0.png -lossless -d 70 f1.png -lossy -q 30 -d 90 f2.png -o out.webp", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(RunCommand("cd " + dir.Path + " && " + c.command + " >/dev/null 2>&1"), 0);
    std::string out = dir / "out.webp";
    TTavraRawAnimation anim;
    ASSERT_TRUE(Decode(ReadBytes(out), anim));
    TMuxInfo info = MuxInfo(out);
    EXPECT_EQ(anim.LoopCount, info.Loop);
    // Confirms that the encoder really produced the intended mix; in the last case f0 and f2 are
    // lossy and f1 is not.
    EXPECT_EQ(info.LossyFrames, c.lossyFrames);
    ASSERT_EQ(anim.Frames.size(), info.Durations.size());
    TReference ref = PilFrames(dir, out);
    ExpectFramesMatch(anim, ref, info.Durations);
  }
}

}  // namespace
}  // namespace tavra
