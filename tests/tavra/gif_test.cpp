#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imagetest.h"
#include "tavra/images/gif.h"

// An oversized allocation must fail the test, not pass unnoticed.
extern "C" const char* __asan_default_options() { return "max_allocation_size_mb=300"; }

namespace tavra {
namespace {

using namespace imagetest;

// A GIF written byte by byte: the header, then blocks appended by the helpers.
struct TGifBuilder {
  std::vector<uint8_t> Bytes;
  explicit TGifBuilder(int width, int height, int globalColors = 4) {
    Append("GIF89a");
    Le16(width);
    Le16(height);
    int bits = 0;
    while ((2 << bits) < globalColors) ++bits;
    Bytes.push_back(globalColors ? uint8_t(0x80 | bits) : 0);
    Bytes.push_back(0);
    Bytes.push_back(0);
    for (int i = 0; i < (globalColors ? (2 << bits) : 0); ++i) {
      // Entry i: red i*60, green 255 - i*60, blue i.
      Bytes.push_back(uint8_t(i * 60));
      Bytes.push_back(uint8_t(255 - i * 60));
      Bytes.push_back(uint8_t(i));
    }
  }
  void Append(const std::string& s) { Bytes.insert(Bytes.end(), s.begin(), s.end()); }
  void Le16(int v) {
    Bytes.push_back(uint8_t(v));
    Bytes.push_back(uint8_t(v >> 8));
  }
  void Netscape(int loops) {
    Bytes.insert(Bytes.end(), {0x21, 0xFF, 11});
    Append("NETSCAPE2.0");
    Bytes.insert(Bytes.end(), {3, 1});
    Le16(loops);
    Bytes.push_back(0);
  }
  void Control(int disposal, int delay, int transparent) {
    Bytes.insert(Bytes.end(), {0x21, 0xF9, 4, uint8_t((disposal << 2) | (transparent >= 0 ? 1 : 0))});
    Le16(delay);
    Bytes.push_back(uint8_t(transparent >= 0 ? transparent : 0));
    Bytes.push_back(0);
  }
  // LZW data of the indices with a clear code often enough that the code width never grows.
  static std::vector<uint8_t> Lzw(const std::vector<uint8_t>& indices, int minCode) {
    std::vector<uint8_t> out;
    uint32_t acc = 0;
    int nbits = 0;
    const int clear = 1 << minCode, width = minCode + 1;
    auto put = [&](int code) {
      acc |= uint32_t(code) << nbits;
      nbits += width;
      while (nbits >= 8) {
        out.push_back(uint8_t(acc));
        acc >>= 8;
        nbits -= 8;
      }
    };
    int sinceClear = 0;
    put(clear);
    for (uint8_t i : indices) {
      if (sinceClear == clear - 2) {
        put(clear);
        sinceClear = 0;
      }
      put(i);
      ++sinceClear;
    }
    put(clear + 1);
    if (nbits) out.push_back(uint8_t(acc));
    return out;
  }
  void Image(int left, int top, int width, int height, const std::vector<uint8_t>& indices, int minCode = 2,
             uint8_t packed = 0) {
    Bytes.push_back(0x2C);
    Le16(left);
    Le16(top);
    Le16(width);
    Le16(height);
    Bytes.push_back(packed);
    Bytes.push_back(uint8_t(minCode));
    std::vector<uint8_t> data = Lzw(indices, minCode < 2 ? 2 : minCode);
    for (size_t i = 0; i < data.size(); i += 255) {
      size_t n = std::min<size_t>(255, data.size() - i);
      Bytes.push_back(uint8_t(n));
      Bytes.insert(Bytes.end(), data.begin() + long(i), data.begin() + long(i + n));
    }
    Bytes.push_back(0);
  }
  void Trailer() { Bytes.push_back(0x3B); }
};

bool Decode(const std::vector<uint8_t>& bytes, TTavraRawAnimation& anim) {
  TTavraMemoryStream stream(bytes.data(), bytes.size());
  return DecodeGif(&stream, anim);
}

const uint8_t* Pixel(const TTavraRawAnimation& a, int frame, int x, int y) {
  return a.Frames[size_t(frame)].Pixels.data() + (size_t(y) * size_t(a.Width) + size_t(x)) * 4;
}

TEST(GifDecoding, RecognisesOnlyGifSignaturesAndRestoresThePosition) {
  std::vector<uint8_t> gif = TGifBuilder(1, 1).Bytes, other = {'G', 'I', 'F', '9', '0', 'a', 0};
  TTavraMemoryStream s1(gif.data(), gif.size()), s2(other.data(), other.size()), s3(gif.data(), 4);
  EXPECT_TRUE(IsGifStream(&s1));
  EXPECT_EQ(s1.GetPosition(), 0);
  EXPECT_FALSE(IsGifStream(&s2));
  EXPECT_FALSE(IsGifStream(&s3));
  EXPECT_EQ(s3.GetPosition(), 0);
  EXPECT_FALSE(IsGifStream(nullptr));
  TTavraRawAnimation anim;
  EXPECT_FALSE(DecodeGif(&s2, anim));
  EXPECT_EQ(s2.GetPosition(), 0);
}

TEST(GifDecoding, LoopsDelaysAndStrayBytes) {
  TGifBuilder noLoop(2, 1);
  noLoop.Bytes.insert(noLoop.Bytes.end(), {0, 0});  // stray zero bytes are skipped
  noLoop.Image(0, 0, 2, 1, {1, 2});
  noLoop.Control(0, 5, -1);
  noLoop.Image(0, 0, 1, 1, {3});
  noLoop.Trailer();
  TTavraRawAnimation anim;
  ASSERT_TRUE(Decode(noLoop.Bytes, anim));
  EXPECT_EQ(anim.LoopCount, 1);
  ASSERT_EQ(anim.Frames.size(), 2u);
  EXPECT_EQ(anim.Frames[0].Delay, 0);  // no control extension: the player raises it
  EXPECT_EQ(anim.Frames[1].Delay, 50);
  const uint8_t* p = Pixel(anim, 0, 1, 0);  // palette entry 2: red 120, green 135, blue 2
  EXPECT_EQ(std::vector<uint8_t>(p, p + 4), (std::vector<uint8_t>{2, 135, 120, 255}));
  p = Pixel(anim, 1, 0, 0);
  EXPECT_EQ(p[2], 180);
  TGifBuilder endless(1, 1);
  endless.Netscape(0);
  endless.Image(0, 0, 1, 1, {0});
  ASSERT_TRUE(Decode(endless.Bytes, anim));
  EXPECT_EQ(anim.LoopCount, 0);
}

TEST(GifDecoding, ClippingZeroSizedImagesAndDisposal) {
  TGifBuilder g(3, 2);
  g.Image(2, 1, 2, 2, {1, 1, 1, 1});  // partly outside: only (2,1) drawn
  g.Image(10, 10, 1, 1, {2});         // entirely outside: an unchanged frame
  g.Control(2, 7, 3);                 // dropped by the zero-sized image
  g.Image(0, 0, 0, 5, {});
  g.Control(2, 3, 3);  // disposal to background, index 3 transparent
  g.Image(0, 0, 2, 1, {2, 3});
  g.Control(3, 0, -1);  // restore to previous
  g.Image(0, 1, 1, 1, {0});
  g.Image(2, 0, 1, 1, {2});
  TTavraRawAnimation anim;
  ASSERT_TRUE(Decode(g.Bytes, anim));
  ASSERT_EQ(anim.Frames.size(), 5u);
  EXPECT_EQ(Pixel(anim, 0, 2, 1)[3], 255);
  EXPECT_EQ(Pixel(anim, 0, 1, 1)[3], 0);
  EXPECT_EQ(anim.Frames[1].Pixels, anim.Frames[0].Pixels);
  EXPECT_EQ(anim.Frames[2].Delay, 30);  // the control extension before the empty image did not apply
  EXPECT_EQ(Pixel(anim, 2, 0, 0)[2], 120);
  EXPECT_EQ(Pixel(anim, 2, 1, 0)[3], 0);  // transparent index not drawn
  // Frame 3 after disposal to background: (0,0) cleared, then (0,1) drawn.
  EXPECT_EQ(Pixel(anim, 3, 0, 0)[3], 0);
  EXPECT_EQ(Pixel(anim, 3, 0, 1)[3], 255);
  // Frame 4 after restore to previous: (0,1) transparent again, (2,0) drawn.
  EXPECT_EQ(Pixel(anim, 4, 0, 1)[3], 0);
  EXPECT_EQ(Pixel(anim, 4, 2, 0)[3], 255);
  EXPECT_EQ(Pixel(anim, 4, 2, 1)[3], 255);
}

TEST(GifDecoding, DamageEndsDecodingAndKeepsEarlierFrames) {
  struct Case {
    const char* name;
    int minCode;
    bool corruptData;
    bool noTable;
    size_t frames;
  } cases[] = {
      {"a second image with a corrupt LZW stream", 2, true, false, 1},
      {"a second image with minimum code size 1", 1, false, false, 1},
      {"an image without any colour table", 2, false, true, 0},
  };
  for (const auto& c : cases) {
    TGifBuilder g(2, 2, c.noTable ? 0 : 4);
    if (!c.noTable) g.Image(0, 0, 2, 2, {0, 1, 2, 3});
    size_t start = g.Bytes.size();
    g.Image(0, 0, 2, 2, {1, 1, 1, 1}, c.minCode);
    if (c.corruptData) g.Bytes[start + 12] = 0x3F;  // codes far above the next free one
    g.Image(0, 0, 2, 2, {2, 2, 2, 2});
    TTavraRawAnimation anim;
    EXPECT_EQ(Decode(g.Bytes, anim), c.frames > 0) << c.name;
    EXPECT_EQ(anim.Frames.size(), c.frames) << c.name;
    if (c.frames == 0) {
      EXPECT_EQ(anim.Width, 0) << c.name;
    }
  }
}

TEST(GifDecoding, HostileSizesAndTruncationFailCleanly) {
  TGifBuilder huge(65535, 65535);  // 2^32 pixels
  huge.Image(0, 0, 1, 1, {0});
  TTavraRawAnimation anim;
  EXPECT_FALSE(Decode(huge.Bytes, anim));
  // A large image whose data stops after a few codes: no frame, nothing oversized allocated.
  TGifBuilder big(8192, 8192);
  big.Bytes.insert(big.Bytes.end(), {0x2C, 0, 0, 0, 0, 0, 0x20, 0, 0x20, 0, 2, 3, 0x04, 0x11, 0x22, 0});
  EXPECT_FALSE(Decode(big.Bytes, anim));
  EXPECT_TRUE(anim.Frames.empty());
  // Every prefix of a two-frame file decodes to zero, one or two frames.
  TGifBuilder g(4, 4);
  g.Netscape(2);
  g.Control(2, 10, 0);
  g.Image(0, 0, 4, 4, std::vector<uint8_t>(16, 1));
  g.Control(3, 10, -1);
  g.Image(1, 1, 2, 2, {2, 3, 2, 3});
  g.Trailer();
  for (size_t n = 0; n <= g.Bytes.size(); ++n) {
    std::vector<uint8_t> cut(g.Bytes.begin(), g.Bytes.begin() + long(n));
    bool ok = Decode(cut, anim);
    EXPECT_EQ(ok, !anim.Frames.empty()) << n;
    for (const auto& f : anim.Frames) EXPECT_EQ(f.Pixels.size(), 4u * 4 * 4) << n;
  }
  ASSERT_TRUE(Decode(g.Bytes, anim));
  EXPECT_EQ(anim.Frames.size(), 2u);
}

TEST(GifDecoding, LzwCodeWidthGrowsAndTheKwKwKCaseWorks) {
  // A run of 300 equal indices in one image of 8-bit minimum code size, encoded by gifsicle
  // below too; here by hand: clear, 'a', then codes 258, 259, ... each one longer.
  std::vector<uint8_t> data;
  uint32_t acc = 0;
  int nbits = 0;
  auto put = [&](int code, int width) {
    acc |= uint32_t(code) << nbits;
    nbits += width;
    while (nbits >= 8) {
      data.push_back(uint8_t(acc));
      acc >>= 8;
      nbits -= 8;
    }
  };
  put(256, 9);
  put(7, 9);
  int emitted = 1, next = 258, width = 9;
  for (int len = 2; emitted + len <= 300; ++len) {
    put(next, width);  // the code equal to the next free one
    emitted += len;
    ++next;
    if (next == (1 << width)) ++width;
  }
  put(257, width);
  if (nbits) data.push_back(uint8_t(acc));
  std::vector<uint8_t> out;
  ASSERT_TRUE(LzwDecode(data, 8, out, emitted));
  EXPECT_EQ(out, std::vector<uint8_t>(size_t(emitted), 7));
  EXPECT_FALSE(LzwDecode(data, 1, out, 1));
  EXPECT_FALSE(LzwDecode(data, 9, out, 1));
  std::vector<uint8_t> onlyEnd = {0x04 | (0x05 << 3)};  // clear then end, no index
  EXPECT_FALSE(LzwDecode(onlyEnd, 2, out, 4));
  EXPECT_EQ(BuildInterlaceRows(10), (TTavraGifRowMap{0, 8, 4, 2, 6, 1, 3, 5, 7, 9}));
}

// Frames assembled by gifsicle from pictures Pillow drew, decoded by us and by Pillow.
TEST(GifDecoding, MatchesPillowOnGifsicleAnimations) {
  TAVRA_REQUIRE_TOOL("gifsicle", "gifsicle");
  TAVRA_REQUIRE_PIL();
  TTempDir dir;
  WriteText(dir / "make.py",
            "import sys\n"
            "from PIL import Image\n"
            "pal = [255,0,0, 0,255,0, 0,0,255, 255,255,0, 10,20,30, 200,100,50] + [0]*(250*3)\n"
            "def mk(name, w, h, f):\n"
            "    im = Image.new('P', (w, h)); im.putpalette(pal)\n"
            "    for y in range(h):\n"
            "        for x in range(w): im.putpixel((x, y), f(x, y))\n"
            "    im.save(sys.argv[1] + '/' + name)\n"
            "mk('a.gif', 20, 15, lambda x, y: (x // 5 + y // 5) % 3)\n"
            "mk('b.gif', 8, 6, lambda x, y: 3 if (x + y) % 3 == 0 else 1)\n"
            "mk('c.gif', 10, 10, lambda x, y: 4 + (x * y) % 2)\n"
            "mk('d.gif', 5, 30, lambda x, y: (x + y) % 6)\n"
            "mk('e.gif', 64, 40, lambda x, y: (x * 7 + y * 3) % 6)\n");
  ASSERT_EQ(RunCommand("/usr/bin/python3 " + (dir / "make.py") + " " + dir.Path), 0);
  struct Case {
    const char* name;
    std::string args;
    int loop;
  } cases[] = {
      {"disposal none, background and previous with transparency and sub-rectangles",
       "--loopcount=3 --transparent=3 -d 5 a.gif -d 7 --disposal=background --position 4,3 b.gif -d 10 "
       "--disposal=previous --position 12,8 c.gif --disposal=none -d 0 --position 17,0 d.gif",
       3},
      {"interlaced frames with an endless loop", "--loopcount=forever --interlace -d 2 e.gif -d 3 --position 3,2 b.gif", 0},
      {"frames optimised into sub-rectangles by gifsicle", "-O2 -d 4 e.gif c.gif a.gif", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = dir / "anim.gif";
    ASSERT_EQ(RunCommand("cd " + dir.Path + " && gifsicle " + c.args + " -o " + out + " 2>/dev/null"), 0);
    std::vector<uint8_t> bytes = ReadBytes(out);
    TTavraRawAnimation anim;
    ASSERT_TRUE(Decode(bytes, anim));
    TReference ref = PilFrames(dir, out);
    EXPECT_EQ(anim.LoopCount, c.loop);
    ExpectFramesMatch(anim, ref, ref.Durations);
  }
}

}  // namespace
}  // namespace tavra
