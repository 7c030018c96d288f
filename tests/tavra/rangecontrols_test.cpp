// Progress bars, meters and range sliders: number attributes (non-finite ones unreadable),
// meter colours, snapping halves to even, pointer and keys, and the drawing of each
// control through the recording native canvas. The indeterminate stripes are counted:
// they cover only the visible part, and none are drawn on a box under a pixel high.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tavra/base/stringid.h"
#include "tavra/document/formcontrols.h"
#include "tavra/document/rangecontrols.h"
#include "tavra/document/textfield.h"
#include "tests/tavra/support/formhost.h"

namespace tavra {
namespace {

using testing::Joined;
using testing::TFormDocument;

const char* const kFortyDigits = "1234567890123456789012345678901234567890";

TEST(ValueControls, NumberAttributes) {
  const struct {
    std::string Text;
    float Expected;
    bool Read;
  } cases[] = {
      {"", 7, false},        {" \t0.5\n", 0.5f, true}, {"5px", 5, true},      {"-10", 7, false},
      {"1.2.3", 7, false},   {".", 7, false},          {".25", 0.25f, true}, {"1e5", 1, true},
      {"3.", 3, true},       {kFortyDigits, 7, false}, {"0", 0, true},
  };
  for (const auto& c : cases) {
    bool read = true;
    const float v = ReadMeterNumber(c.Text, 7, read);
    EXPECT_EQ(v, c.Expected) << c.Text;
    EXPECT_EQ(read, c.Read) << c.Text;
    EXPECT_TRUE(std::isfinite(v)) << c.Text;
    EXPECT_EQ(ReadRangeNumber(c.Text, 7), c.Expected) << c.Text;
  }
}

TEST(ValueControls, MeterColourRules) {
  const struct {
    float Value, Low, High, Optimum;
    TTavraMeterColor Expected;
  } cases[] = {
      {0.3f, 0.25f, 0.75f, 0.5f, TTavraMeterColor::mcGreen},  {0.9f, 0.25f, 0.75f, 0.5f, TTavraMeterColor::mcYellow},
      {0.1f, 0.25f, 0.75f, 0.5f, TTavraMeterColor::mcYellow}, {0.3f, 0.4f, 0.6f, 0.1f, TTavraMeterColor::mcGreen},
      {0.4f, 0.4f, 0.6f, 0.1f, TTavraMeterColor::mcGreen},    {0.5f, 0.4f, 0.6f, 0.1f, TTavraMeterColor::mcYellow},
      {0.6f, 0.4f, 0.6f, 0.1f, TTavraMeterColor::mcYellow},   {0.8f, 0.4f, 0.6f, 0.1f, TTavraMeterColor::mcRed},
      {0.8f, 0.4f, 0.6f, 0.9f, TTavraMeterColor::mcGreen},    {0.6f, 0.4f, 0.6f, 0.9f, TTavraMeterColor::mcGreen},
      {0.5f, 0.4f, 0.6f, 0.9f, TTavraMeterColor::mcYellow},   {0.2f, 0.4f, 0.6f, 0.9f, TTavraMeterColor::mcRed},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MeterColor(c.Value, c.Low, c.High, c.Optimum), c.Expected)
        << c.Value << " low " << c.Low << " high " << c.High << " optimum " << c.Optimum;
}

// The bar a control draws after its track, from the canvas log.
std::vector<std::string> DrawControl(const std::string& markup, bool canvas = true) {
  TFormDocument d("<body style='margin:0'>" + markup, canvas);
  return d.Paint();
}

TEST(ValueControls, MeterLevelsAndBars) {
  const std::string track = "fillroundrect #e6e6e6 at 0 0 size 160 16 radius 8";
  const struct {
    std::string Markup;
    std::string Bar;  // empty: no bar
  } cases[] = {
      {"<meter value=0.3 low=0.25 high=0.75></meter>", "fillroundrect #54b328 at 0 0 size 48 16 radius 8"},
      {"<meter value=0.9 low=0.25 high=0.75></meter>", "fillroundrect #fac437 at 0 0 size 144 16 radius 8"},
      {"<meter value=0.8 low=0.4 high=0.6 optimum=0.1></meter>", "fillroundrect #d9534f at 0 0 size 128 16 radius 8"},
      {"<meter value=0.01></meter>", "fillroundrect #54b328 at 0 0 size 16 16 radius 8"},  // at least twice r
      {"<meter value=5 min=2 max=1></meter>", ""},    // max raised to min: no span, no bar
      {"<meter value=30 max=20></meter>", "fillroundrect #54b328 at 0 0 size 160 16 radius 8"},
      {"<meter></meter>", ""},
      {std::string("<meter value=0.5 max=") + kFortyDigits + "></meter>",
       "fillroundrect #54b328 at 0 0 size 80 16 radius 8"},  // an unreadable max is the default 1
  };
  for (const auto& c : cases) {
    const std::vector<std::string> log = DrawControl(c.Markup);
    ASSERT_GE(log.size(), 1u) << c.Markup;
    EXPECT_EQ(log[0], track) << c.Markup;
    EXPECT_EQ(log.size(), c.Bar.empty() ? 1u : 2u) << c.Markup << "\n" << Joined(log);
    if (!c.Bar.empty() && log.size() == 2) {
      EXPECT_EQ(log[1], c.Bar) << c.Markup;
    }
  }
  TFormDocument d("<meter id=m value=0.9 low=0.25 high=1.5 min=0.5 optimum=0.1></meter>");
  const TTavraMeterLevels m = d.Get<TTavraElMeter>("m")->Levels();
  EXPECT_EQ(m.Min, 0.5f);
  EXPECT_EQ(m.Max, 1);
  EXPECT_EQ(m.Low, 0.5f);
  EXPECT_EQ(m.High, 1);
  EXPECT_EQ(m.Optimum, 0.5f);
}

TEST(ValueControls, ProgressBars) {
  const struct {
    std::string Markup;
    std::string Bar;
  } cases[] = {
      {"<progress value=0.5></progress>", "fillroundrect #0070c9 at 0 0 size 80 16 radius 8"},
      {"<progress value=3 max=2></progress>", "fillroundrect #0070c9 at 0 0 size 160 16 radius 8"},
      {"<progress value=0.25 max=0></progress>", "fillroundrect #0070c9 at 0 0 size 40 16 radius 8"},
      {"<progress value=0.01></progress>", "fillroundrect #0070c9 at 0 0 size 16 16 radius 8"},
      {"<progress value=0></progress>", ""},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> log = DrawControl(c.Markup);
    ASSERT_EQ(log.size(), c.Bar.empty() ? 1u : 2u) << c.Markup << "\n" << Joined(log);
    if (!c.Bar.empty()) {
      EXPECT_EQ(log[1], c.Bar) << c.Markup;
    }
  }
  // No value, or one that does not read (forty digits are infinite as a float): the static
  // stripes inside a pill clip, ten of them over 160 x 16.
  for (const std::string& markup : {std::string("<progress></progress>"),
                                   std::string("<progress value=") + kFortyDigits + "></progress>"}) {
    const std::vector<std::string> log = DrawControl(markup);
    ASSERT_EQ(log.size(), 1u + 1 + 1 + 10 + 1) << markup << "\n" << Joined(log);
    EXPECT_EQ(log[1], "save");
    EXPECT_EQ(log[2],
              "clip nonzero: M 8 0 L 152 0 C 156.42 0 160 3.58 160 8 C 160 12.42 156.42 16 152 16 L 8 16 "
              "C 3.58 16 0 12.42 0 8 C 0 3.58 3.58 0 8 0 Z");
    EXPECT_EQ(log[3], "fill #0070c9 nonzero: M -16 16 L 0 0 L 9.6 0 L -6.4 16 Z");
    EXPECT_EQ(log[12], "fill #0070c9 nonzero: M 156.8 16 L 172.8 0 L 182.4 0 L 166.4 16 Z");
    EXPECT_EQ(log[13], "restore");
    EXPECT_EQ(Joined(log).find("nan"), std::string::npos);
  }
  // Without the native canvas only CSS draws.
  EXPECT_TRUE(DrawControl("<progress value=0.5></progress>", false).empty());
}

TEST(ValueControls, StripesCoverOnlyTheVisiblePart) {
  testing::TFormCanvas canvas(nullptr);
  // A box 0.01 px high and ten million wide: nothing at all.
  EXPECT_EQ(DrawIndeterminateStripes(canvas, MakePosition(0, 0, 1e7f, 0.01f), nullptr), 0);
  EXPECT_EQ(canvas.DrawCalls, 0);
  EXPECT_TRUE(canvas.Log.empty());
  // 16 px high and ten million wide, seen through an 800 x 600 clip: only the stripes
  // that reach it, on the same grid as the whole bar's.
  const TTavraPosition clip = MakePosition(0, 0, 800, 600);
  const int64_t count = DrawIndeterminateStripes(canvas, MakePosition(0, 100, 1e7f, 16), &clip);
  EXPECT_EQ(count, canvas.DrawCalls);
  EXPECT_GE(count, 800 / 19.2);
  EXPECT_LE(count, 800 / 19.2 + 3);
  // Stripes k = 5, 6 and 7 reach x 100 to 120 of a 160 x 16 bar.
  canvas.Log.clear();
  const TTavraPosition narrow = MakePosition(100, 0, 20, 600);
  EXPECT_EQ(DrawIndeterminateStripes(canvas, MakePosition(0, 0, 160, 16), &narrow), 3);
  EXPECT_EQ(canvas.Log[2], "fill #0070c9 nonzero: M 80 16 L 96 0 L 105.6 0 L 89.6 16 Z");
  // A clip beside the bar: nothing.
  const TTavraPosition below = MakePosition(0, 40, 800, 600);
  EXPECT_EQ(DrawIndeterminateStripes(canvas, MakePosition(0, 0, 160, 16), &below), 0);
}

TEST(Range, AttributesAndSnapping) {
  const struct {
    std::string Attributes;
    float Min, Max, Step, Value;
    bool Any;
  } cases[] = {
      {"", 0, 100, 1, 50, false},
      {"min=0 max=10 step=3 value=10", 0, 10, 3, 9, false},
      {"min=0 max=10 step=3 value=4.5", 0, 10, 3, 6, false},  // 1.5 steps: the even 2
      {"min=0 max=10 step=3 value=7.5", 0, 10, 3, 6, false},  // 2.5 steps: the even 2
      {"min=-10 max=10", 0, 10, 1, 5, false},                  // a sign is not read
      {"min=20 max=10", 20, 20, 1, 20, false},
      {"step=0 value=3.4", 0, 100, 1, 3, false},
      {"step=' ANY ' value=3.4", 0, 100, 1, 3.4f, true},
      {"value=500", 0, 100, 1, 100, false},
      {std::string("max=") + kFortyDigits + " value=" + kFortyDigits, 0, 100, 1, 50, false},
  };
  for (const auto& c : cases) {
    TFormDocument d("<input id=r type=range " + c.Attributes + ">");
    auto* r = d.Get<TTavraElRange>("r");
    ASSERT_NE(r, nullptr) << c.Attributes;
    EXPECT_EQ(r->Min, c.Min) << c.Attributes;
    EXPECT_EQ(r->Max, c.Max) << c.Attributes;
    EXPECT_EQ(r->Step, c.Step) << c.Attributes;
    EXPECT_FLOAT_EQ(r->Value, c.Value) << c.Attributes;
    EXPECT_EQ(r->StepAny, c.Any) << c.Attributes;
  }
}

TEST(Range, KeysMoveOnTheStepGrid) {
  TFormDocument d("<input id=r type=range min=0 max=10 step=3 value=3>");
  auto* r = d.Get<TTavraElRange>("r");
  const struct {
    int32_t Key;
    float Value;
  } keys[] = {{kKeyRight, 6}, {kKeyUp, 9}, {kKeyUp, 9}, {kKeyLeft, 6}, {kKeyDown, 3}, {kKeyDown, 0},
              {kKeyEnd, 9},   {kKeyHome, 0}, {kKeyPageUp, 0}, {kKeyPageUp, 0}};
  for (const auto& k : keys) {
    EXPECT_TRUE(r->OnKeyDown(k.Key, kShiftBit | kCtrlBit)) << k.Key;
    EXPECT_FLOAT_EQ(r->Value, k.Value) << k.Key;
  }
  EXPECT_FALSE(r->OnKeyDown('A', 0));
  // Page steps of a tenth of the span land on the grid: 3.5 + 1 is 1.5 steps, which
  // round to the even 2.
  r->Value = 3.5f;
  EXPECT_TRUE(r->OnKeyDown(kKeyPageUp, 0));
  EXPECT_FLOAT_EQ(r->Value, 6);

  TFormDocument any("<input id=r type=range step=any max=50 value=10>");
  auto* a = any.Get<TTavraElRange>("r");
  EXPECT_FLOAT_EQ(a->RangeKeyStep(), 0.5f);
  a->OnKeyDown(kKeyRight, 0);
  EXPECT_FLOAT_EQ(a->Value, 10.5f);
  a->OnKeyDown(kKeyPageDown, 0);
  EXPECT_FLOAT_EQ(a->Value, 5.5f);

  TFormDocument disabled("<input id=r type=range disabled>");
  auto* off = disabled.Get<TTavraElRange>("r");
  EXPECT_FALSE(off->OnKeyDown(kKeyRight, 0));
  EXPECT_FALSE(off->IsFocusable());
  EXPECT_FALSE(disabled.Press(off, 100, 5));
  EXPECT_FALSE(off->OnMouseDrag(100, 5));
  EXPECT_EQ(off->Value, 50);
}

TEST(Range, PointerSetsTheValueAlongTheTrack) {
  // 160 x 16 at (20, 0): the track runs from x 28 over 144 px.
  TFormDocument d("<body style='margin:0'><div style='margin-left:20px'>"
                  "<input id=r type=range min=0 max=10 step=1 style='display:block'></div>");
  auto* r = d.Get<TTavraElRange>("r");
  ASSERT_EQ(d.Box(r).X, 20);
  EXPECT_TRUE(d.Press(r, 28 + 72, 5));
  EXPECT_EQ(d.Document->Focused, r);
  EXPECT_FALSE(r->HasPseudoClass(psid_active));
  EXPECT_FLOAT_EQ(r->Value, 5);
  const struct {
    float X, Value;
  } drags[] = {{0, 0}, {-1e30f, 0}, {1000, 10}, {1e30f, 10}, {28 + 144 * 0.34f, 3}, {28 + 144 * 0.36f, 4}};
  for (const auto& drag : drags) {
    EXPECT_TRUE(r->OnMouseDrag(drag.X, 3)) << drag.X;
    EXPECT_FLOAT_EQ(r->Value, drag.Value) << drag.X;
  }
}

TEST(Range, DrawingEnabledAndDisabled) {
  const std::string enabled = Joined(DrawControl("<input type=range value=25 style='display:block'>"));
  EXPECT_EQ(enabled,
            "fillroundrect #c8c8c8 at 0 6 size 160 4 radius 2\n"
            "fillroundrect #0070c9 at 0 6 size 44 4 radius 2\n"
            "fillellipse #969696 at 36 0 size 16 16\n"
            "fillellipse #ffffff at 37 1 size 14 14\n");
  const std::string disabled = Joined(DrawControl("<input type=range value=0 disabled style='display:block'>"));
  EXPECT_EQ(disabled,
            "fillroundrect #dcdcdc at 0 6 size 160 4 radius 2\n"
            "fillroundrect #bebebe at 0 6 size 8 4 radius 2\n"
            "fillellipse #bebebe at 0 0 size 16 16\n"
            "fillellipse #ebebeb at 1 1 size 14 14\n");
  // A thin box: the track keeps 2 px, the thumb has no face when r is 1 or less.
  const std::string thin = Joined(DrawControl("<input type=range value=100 style='display:block;height:2px'>"));
  EXPECT_EQ(thin,
            "fillroundrect #c8c8c8 at 0 0 size 160 2 radius 1\n"
            "fillroundrect #0070c9 at 0 0 size 159 2 radius 1\n"
            "fillellipse #969696 at 158 0 size 2 2\n");
}

}  // namespace
}  // namespace tavra
