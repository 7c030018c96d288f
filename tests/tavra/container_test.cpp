/*
 * Tests what a host inherits without writing it: text splitting, finding the character at an x
 * position, and the default hooks. TFixedHost supplies simple fixed measurements, so expected
 * offsets can be worked out by hand, and it counts calls so that tests can limit or pin how often
 * the host is asked.
 */
#include "tavra/host/container.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tavra/base/unicode.h"
#include "tests/tavra/support/nullhost.h"

namespace tavra {
namespace {

// A host with fixed font metrics: every character is 8 px wide; it counts measurements.
class TFixedHost : public testing::TNullHost {
 public:
  int64_t TextWidthCalls = 0;
  int64_t ImageSizeCalls = 0;

  TTavraFontHandle CreateFont(const TTavraFontDescription&, TTavraDocument*, TTavraFontMetrics& metrics) override {
    metrics.FontSize = 16;
    metrics.Height = 19;
    metrics.Ascent = 15;
    metrics.Descent = 4;
    metrics.XHeight = 8;
    metrics.ChWidth = 8;
    metrics.SetScriptShifts();
    return 1;
  }
  float TextWidth(std::string_view text, TTavraFontHandle) override {
    ++TextWidthCalls;
    float w = 0;
    // Positions count from 1 and Utf8Decode moves pos past one character, so the width follows
    // characters, not bytes: a two-byte letter still adds 8.
    for (int64_t pos = 1; pos <= static_cast<int64_t>(text.size());) {
      Utf8Decode(text, pos);
      w += 8;
    }
    return w;
  }
  // The fraction is cut off: 10 points are 13.33 px and give 13.
  float PtToPx(float points) override { return std::trunc(points * 96 / 72); }
  void GetImageSize(const std::string& source, const std::string&, TTavraSizeF& size) override {
    ++ImageSizeCalls;
    // Any other source leaves size as it was passed in, which the missing image in the Defaults
    // test depends on.
    if (source == "a.png") size = MakeSizeF(30, 20);
  }
  bool SupportsTransform() override { return true; }
  void GetLanguage(std::string& language, std::string& culture) override {
    language = "en";
    culture = "en-GB";
  }
};

std::vector<std::string> Split(const std::string& text) {
  TFixedHost host;
  std::vector<std::string> pieces;
  // Only the address matters: it must come back unchanged as the user pointer with each piece.
  int marker = 0;
  host.SplitText(
      text,
      [&](std::string_view piece, int32_t kind, void* user) {
        EXPECT_EQ(user, &marker);
        pieces.push_back((kind == 0 ? "w:" : "s:") + std::string(piece));
      },
      &marker);
  return pieces;
}

TEST(Container, SplitTextIntoWordsAndRuns) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Split("a  b"), (V{"w:a", "s:  ", "w:b"}));
  EXPECT_EQ(Split("one\ntwo"), (V{"w:one", "s:\n", "w:two"}));
  EXPECT_EQ(Split("x\t y"), (V{"w:x", "s:\t ", "w:y"}));
  // Spaces and tabs join into one run, but a carriage return, newline or form feed is a piece of
  // its own.
  EXPECT_EQ(Split("a\r\n\fb "), (V{"w:a", "s:\r", "s:\n", "s:\f", "w:b", "s: "}));
  EXPECT_EQ(Split(" \n "), (V{"s: ", "s:\n", "s: "}));
  // Every ideograph is a word; Latin letters before one stay a word of their own.
  EXPECT_EQ(Split("\xe4\xb8\x80\xe4\xba\x8c\xe4\xb8\x89"), (V{"w:\xe4\xb8\x80", "w:\xe4\xba\x8c", "w:\xe4\xb8\x89"}));
  EXPECT_EQ(Split("abc\xe4\xb8\x80"), (V{"w:abc", "w:\xe4\xb8\x80"}));
  EXPECT_EQ(Split("\xe4\xb8\x80" "abc"), (V{"w:\xe4\xb8\x80", "w:abc"}));
  // Hangul syllables split where they do not join.
  EXPECT_EQ(Split("a\xea\xb0\x80\xea\xb0\x80"), (V{"w:a", "w:\xea\xb0\x80", "w:\xea\xb0\x80"}));
  // Malformed bytes read as U+FFFD.
  EXPECT_EQ(Split("a\xff" "b"), (V{"w:a\xef\xbf\xbd" "b"}));
  EXPECT_TRUE(Split("").empty());
}

TEST(Container, SplitTextOfALongTextIsLinear) {
  std::string text;
  for (int i = 0; i < 200000; ++i) text += "word ";
  int words = 0, runs = 0;
  TFixedHost host;
  host.SplitText(text, [&](std::string_view, int32_t kind, void*) { (kind == 0 ? words : runs)++; }, nullptr);
  EXPECT_EQ(words, 200000);
  EXPECT_EQ(runs, 200000);
}

TEST(Container, CharIndexAtX) {
  TFixedHost host;
  // The nearest character boundary wins. At 8 px each, 21 lies between 16 and 24 and is closer to
  // 24, so the answer is 3.
  EXPECT_EQ(host.CharIndexAtX("hello", 1, 0), 0);
  EXPECT_EQ(host.CharIndexAtX("hello", 1, -20), 0);
  EXPECT_EQ(host.CharIndexAtX("hello", 1, 3.9f), 0);
  EXPECT_EQ(host.CharIndexAtX("hello", 1, 4), 0);  // a tie goes to the shorter prefix
  EXPECT_EQ(host.CharIndexAtX("hello", 1, 4.1f), 1);
  EXPECT_EQ(host.CharIndexAtX("hello", 1, 21), 3);
  EXPECT_EQ(host.CharIndexAtX("hello", 1, 500), 5);
  EXPECT_EQ(host.CharIndexAtX("h\xc3\xa9llo", 1, 13), 3);  // byte offsets on character boundaries
  const std::string word(200000, 'z');
  host.TextWidthCalls = 0;
  EXPECT_EQ(host.CharIndexAtX(word, 1, 8 * 150000 + 1), 150000);
  // Halving 200000 characters takes about 18 steps, so 80 leaves room for a few measurements per
  // step but rules out a scan character by character.
  EXPECT_LE(host.TextWidthCalls, 80);
}

TEST(Container, Defaults) {
  TFixedHost host;
  TTavraSizeF size = MakeSizeF(5, 5);
  bool ratioOnly = true;
  float ratio = 3;
  host.GetImageSizeAndRatio("a.png", "", size, ratioOnly, ratio);
  EXPECT_EQ(size.Width, 30);
  EXPECT_EQ(size.Height, 20);
  EXPECT_FALSE(ratioOnly);
  EXPECT_EQ(ratio, 0);
  // The 30 by 20 found before must not carry over, though the host writes nothing for this source.
  host.GetImageSizeAndRatio("missing.png", "", size, ratioOnly, ratio);
  EXPECT_EQ(size.Width, 0);
  EXPECT_EQ(host.ImageSizeCalls, 2);
  EXPECT_EQ(host.GetAnimation("a.gif", ""), nullptr);
  EXPECT_EQ(host.StartAnimation(nullptr, nullptr), nullptr);
  EXPECT_FALSE(host.ElementClicked(nullptr));
  // Nothing is returned from here on; the test is that the default hooks accept these calls.
  host.StopAnimation(nullptr);
  host.PushOpacity(0.5f);
  host.PopOpacity();
  host.FillRect(0, BlackColor(), 0, 0, 1, 1);
  host.DrawLine(0, BlackColor(), 4, 0, 0, 1, 1, 1);
  host.UnloadFontData(1);
}

}  // namespace
}  // namespace tavra
