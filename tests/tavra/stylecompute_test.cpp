/*
 * Checks the step that turns declared values into computed ones, such as pixel lengths, font
 * metrics, display types, borders and decorations. Most tests build a small page with an empty
 * master sheet, find elements by id and compare their computed properties; a few call the
 * computing functions directly. The order of the steps shows in the expected numbers: the font
 * size comes first, since other lengths in em are measured against it, while em in font-size
 * itself refers to the parent. Unless a test sets something else, the numbers rest on a default
 * font size of 16 and a viewport of 800 by 600.
 */
#include "tavra/style/stylecompute.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tavra/dom/htmltag.h"
#include "tavra/base/stringid.h"
#include "tests/tavra/support/documenttest.h"

namespace tavra {
namespace {

using testing::TStyledDocument;

// An empty master sheet, so that only the page's declarations count.
constexpr std::string_view kNoSheet = " ";

// Reads a length that should already be in pixels. A keyword, percentage or calc value fails the
// test here, so an unresolved length is not mistaken for its bare number.
float Px(const TTavraCssLength& l) {
  EXPECT_FALSE(l.IsKeyword());
  EXPECT_TRUE(l.Units == cssUnitsPx || l.Units == cssUnitsNone) << int(l.Units);
  return l.Value;
}

TEST(StyleCompute, RootWithoutDeclarationsIsABlockOfTheDefaultSize) {
  TStyledDocument d("<html id=r><body id=b></body></html>", kNoSheet);
  const TTavraCssProperties& root = d.Css("r");
  EXPECT_EQ(root.FontSize(), 16);
  EXPECT_EQ(root.Display, kDisplayBlock);
  // With line-height normal the pixel height comes from the font's metrics, while LineHeight
  // itself stays a keyword.
  EXPECT_EQ(root.LineHeightPx, root.FontMetrics.Height);
  EXPECT_TRUE(root.LineHeight.IsKeyword());
  EXPECT_EQ(root.FontWeight.NumberValue(), 400);
  EXPECT_EQ(root.FontFamily, "serif");
  EXPECT_NE(root.Font, 0u);
  // Not the root: inline stays inline.
  EXPECT_EQ(d.Css("b").Display, kDisplayInline);
  // The context is needed only while computing. The pointer must be null again afterwards, or it
  // would refer to something that is gone.
  EXPECT_EQ(root.ComputeContext, nullptr);
}

TEST(StyleCompute, FontSizeKeywordsFollowTheTableAndTheFormulaRows) {
  // Monospace lowers the base from 16 to 13, so small gives 10 there and 13 otherwise. Larger and
  // smaller step by a factor of 1.2 from the parent: 20 to 24, and 24 to 20. 12pt is 12 * 96 / 72
  // = 16, 5vw is 5% of 800, and the last row is capped at 10000.
  struct TCase {
    const char* Style;
    float DefaultSize;
    float Expected;
  } cases[] = {
      {"font-size: small", 16, 13},
      {"font-size: small; font-family: monospace", 16, 10},
      {"font-size: xx-large; font-family: monospace", 16, 26},
      {"font-size: medium", 16, 16},
      {"font-size: xx-small", 16, 9},
      {"font-size: x-large", 20, 30},   // base 20 is outside the table: 20 * 3 / 2
      {"font-size: small", 20, 20.0f * 8 / 9},
      {"font-size: larger", 20, 24},    // parent 20
      {"font-size: smaller", 24, 20},
      {"font-size: 150%", 20, 30},
      {"font-size: 2em", 20, 40},
      {"font-size: 1ex", 20, 20},       // ex counts as em for font-size
      {"font-size: 12pt", 20, 16},
      {"font-size: 5vw", 20, 40},       // viewport 800
      {"font-size: 99999px", 16, 10000},
  };
  for (const TCase& c : cases) {
    // Neither html nor body declares a size, so the default size is also the parent size that em,
    // percentages, larger and smaller work from.
    TStyledDocument d(std::string("<html><body><div id=x style='") + c.Style + "'></div></body></html>", kNoSheet, {},
                      c.DefaultSize);
    EXPECT_NEAR(d.Css("x").FontSize(), c.Expected, 1e-3) << c.Style << " default " << c.DefaultSize;
  }
}

TEST(StyleCompute, KeywordTableAndFormulaRowsDirectly) {
  // The arguments are the keyword's position, the default size and the parent's size. The parent
  // counts only in the last two calls: position 8 scales it by 1.2, from 10 to 12.
  EXPECT_EQ(FontSizeForKeyword(6, 9, 0), 18);
  EXPECT_EQ(FontSizeForKeyword(0, 16, 0), 9);
  EXPECT_EQ(FontSizeForKeyword(4, 13, 0), 16);
  EXPECT_EQ(FontSizeForKeyword(2, 9.4f, 0), 9);  // 9.4 - 9 rounds to row 0 (base 9)
  EXPECT_NEAR(FontSizeForKeyword(2, 8.4f, 0), 8.4f * 8 / 9, 1e-4);  // row -1: the formula
  // 30 lies above the table, so the formula applies: 30 * 3 / 5 = 18.
  EXPECT_NEAR(FontSizeForKeyword(0, 30, 0), 18, 1e-4);
  EXPECT_NEAR(FontSizeForKeyword(8, 16, 10), 12, 1e-4);
  EXPECT_NEAR(FontSizeForKeyword(42, 16, 11), 11, 1e-4);  // unknown keyword keeps the parent size
}

TEST(StyleCompute, MonospaceChangeScalesAnInheritedSize) {
  TStyledDocument d(
      "<html><body><div id=m style='font-family: monospace'><span id=s style='font-family: serif'>x</span>"
      "<span id=own style='font-size: 20px'>y</span></div></body></html>",
      kNoSheet);
  // The inherited 16 is scaled by 13 / 16 on entering monospace. The serif child scales it back by
  // 16 / 13.
  EXPECT_EQ(d.Css("m").FontSize(), 13);
  EXPECT_EQ(d.Css("s").FontSize(), 16);
  EXPECT_EQ(d.Css("own").FontSize(), 20);  // a declared length is not scaled
}

TEST(StyleCompute, EmRemAndLineHeightChains) {
  TStyledDocument d(
      "<html id=r style='font-size: 20px'><body id=b style='font-size: 1.5em; margin: 1em 2rem 0.5em 10%'>"
      "<div id=n style='line-height: 1.5; font-size: 16px'><p id=nc style='font-size: 24px'></p></div>"
      "<div id=p style='line-height: 150%; font-size: 16px'><p id=pc style='font-size: 24px'></p></div>"
      "<div id=e style='line-height: 2em; font-size: 10px'><p id=ec style='font-size: 30px'></p></div>"
      "<div id=rem style='font-size: 2rem; text-indent: 1rem'></div>"
      "</body></html>",
      kNoSheet);
  EXPECT_EQ(d.Css("b").FontSize(), 30);
  // In a margin, em means the element's own font size, 30. In font-size the same unit meant the
  // root's 20, which gave 1.5 * 20 = 30.
  EXPECT_EQ(Px(d.Css("b").MarginTop), 30);
  EXPECT_EQ(Px(d.Css("b").MarginRight), 40);  // rem: the root's 20 px
  EXPECT_EQ(Px(d.Css("b").MarginBottom), 15);
  // The percentage keeps its unit, because the width it is taken from is not known at this stage.
  EXPECT_EQ(d.Css("b").MarginLeft.Units, cssUnitsPercentage);
  EXPECT_EQ(d.Css("n").LineHeightPx, 24);
  EXPECT_EQ(d.Css("nc").LineHeightPx, 36);  // the number is inherited, not the pixels
  // 150% and 2em become pixels on the element that declares them, 1.5 * 16 = 24 and 2 * 10 = 20,
  // and the children receive those pixels whatever their own font size is.
  EXPECT_EQ(d.Css("p").LineHeightPx, 24);
  EXPECT_EQ(d.Css("pc").LineHeightPx, 24);  // the pixels are inherited
  EXPECT_EQ(d.Css("e").LineHeightPx, 20);
  EXPECT_EQ(d.Css("ec").LineHeightPx, 20);
  EXPECT_EQ(d.Css("rem").FontSize(), 40);
  EXPECT_EQ(Px(d.Css("rem").TextIndent), 20);
}

TEST(StyleCompute, DeferredCalcResolvesAgainstTheFontsAndViewport) {
  TStyledDocument d(
      "<html style='font-size: 10px'><body style='font-size: 20px'>"
      "<div id=f style='font-size: calc(1em + 2px); width: calc(2em + 10%); margin-left: calc(1rem + 1vw)'>"
      "</div></body></html>",
      kNoSheet);
  const TTavraCssProperties& f = d.Css("f");
  EXPECT_NEAR(f.FontSize(), 22, 1e-4);  // em of the parent
  EXPECT_EQ(f.Width.Units, cssUnitsCalc);
  // font-size must be resolved first: 20 + 2 = 22. Only then can 2em here give 44; with the
  // parent's 20 it would be 40.
  EXPECT_NEAR(f.Width.Value, 44, 1e-4);  // em of the element itself
  EXPECT_NEAR(f.Width.Percent, 10, 1e-4);
  // The value has no percentage part, so the base of 0 passed to Resolve does not matter.
  EXPECT_NEAR(f.MarginLeft.Resolve(0), 18, 1e-4);  // 10 px root + 8 px of an 800 px viewport
}

TEST(StyleCompute, BlockificationAndFloats) {
  TStyledDocument d(
      "<html><body>"
      "<span id=abs style='position: absolute; float: left'></span>"
      "<span id=fl style='float: right'></span>"
      "<span id=flf style='float: left; display: inline-flex'></span>"
      "<span id=it style='float: left; display: inline-table'></span>"
      "<span id=none style='display: none; float: left'></span>"
      "<div style='display: flex'><span id=fi></span><span id=fb style='flex-basis: 10'></span>"
      "<span id=f0 style='flex-basis: 0'></span></div>"
      "<div style='display: grid'><span id=gi style='display: inline-grid'></span></div>"
      "<img id=img>"
      "</body></html>",
      kNoSheet);
  // Absolute positioning makes the span a block and also cancels its float.
  EXPECT_EQ(d.Css("abs").Display, kDisplayBlock);
  EXPECT_EQ(d.Css("abs").Float, TTavraElementFloat::efNone);
  EXPECT_EQ(d.Css("fl").Display, kDisplayBlock);
  EXPECT_EQ(d.Css("fl").Float, TTavraElementFloat::efRight);
  // Floating leaves inline-flex as it is, while inline-table below turns into table.
  EXPECT_EQ(d.Css("flf").Display, kDisplayInlineFlex);
  EXPECT_EQ(d.Css("it").Display, kDisplayTable);
  // An element with display: none does not float, whatever it declares.
  EXPECT_EQ(d.Css("none").Float, TTavraElementFloat::efNone);
  // The children of a flex or grid container are turned into their block forms: inline becomes
  // block here, and inline-grid becomes grid further down.
  EXPECT_EQ(d.Css("fi").Display, kDisplayBlock);
  // A flex-basis of 10 has no unit and is refused, so the keyword stays. A bare 0 is a valid
  // length and is kept.
  EXPECT_TRUE(d.Css("fb").FlexBasis.IsKeyword());
  EXPECT_FALSE(d.Css("f0").FlexBasis.IsKeyword());
  EXPECT_EQ(d.Css("f0").FlexBasis.Value, 0);
  EXPECT_EQ(d.Css("gi").Display, kDisplayGrid);
}

TEST(StyleCompute, BordersSnapAndNoneHasNoWidth) {
  TStyledDocument d(
      "<html><body style='color: rgb(1, 2, 3)'>"
      "<div id=n style='border-style: none; border-width: 5px'></div>"
      "<div id=h style='border-style: solid; border-width: 0.5px 2.7px 1em 0'></div>"
      "<div id=o style='outline-style: solid; outline-width: 2px'></div>"
      "</body></html>",
      kNoSheet);
  // Without a border style the declared 5px does not count.
  EXPECT_EQ(d.Css("n").BorderLeft.Width.NumberValue(), 0);
  const TTavraCssProperties& h = d.Css("h");
  // Widths snap to whole pixels. 0.5 rises to 1 so that a thin line does not vanish, 2.7 drops to
  // 2, and 1em is 16.
  EXPECT_EQ(Px(h.BorderTop.Width), 1);
  EXPECT_EQ(Px(h.BorderRight.Width), 2);
  EXPECT_EQ(Px(h.BorderBottom.Width), 16);
  EXPECT_EQ(Px(h.BorderLeft.Width), 0);
  EXPECT_EQ(h.BorderTop.Color.Red, 1);  // the initial colour is the element's colour
  EXPECT_EQ(h.BorderTop.Color.Blue, 3);
  EXPECT_EQ(d.Css("o").OutlineWidth, 2);
  EXPECT_EQ(d.Css("n").OutlineWidth, 0);
}

TEST(StyleCompute, ClampsAndKeywordNumbers) {
  TStyledDocument d(
      "<html><body id=b style='font-weight: bold'>"
      "<div id=a style='aspect-ratio: 0.0001'></div><div id=z style='aspect-ratio: 5000'></div>"
      "<div id=bolder style='font-weight: bolder'></div><div id=lighter style='font-weight: lighter'></div>"
      "<div id=t style='transform: rotate(10deg) translate(5px, 6px); transform-origin: left top'></div>"
      "<div id=bad style='transform: nonsense(1)'></div>"
      "<div id=w style='width: 10vw; height: 50vh; min-width: 1in'></div>"
      "</body></html>",
      kNoSheet);
  // The ratio is held between 0.001 and 1000, so 0.0001 is raised and 5000 is lowered.
  EXPECT_NEAR(d.Css("a").AspectRatio, 0.001f, 1e-7);
  EXPECT_EQ(d.Css("z").AspectRatio, 1000);
  EXPECT_EQ(d.Css("b").FontWeight.NumberValue(), 700);
  // bolder and lighter step from the inherited weight of 700, up to 900 and down to 400.
  EXPECT_EQ(d.Css("bolder").FontWeight.NumberValue(), 900);
  EXPECT_EQ(d.Css("lighter").FontWeight.NumberValue(), 400);
  // The pointer and the list size are asserted first, because the element access below would be
  // invalid without them. The functions keep their written order, so rotate comes first.
  ASSERT_TRUE(d.Css("t").TransformOps);
  ASSERT_EQ(d.Css("t").TransformOps->size(), 2u);
  EXPECT_EQ((*d.Css("t").TransformOps)[0].Kind, tkRotate);
  EXPECT_EQ(d.Css("t").TransformOriginX.Value, 0);
  // One unknown function makes the whole transform count as absent.
  EXPECT_FALSE(d.Css("bad").HasTransform());
  // 10vw of 800 is 80, 50vh of 600 is 300, and one inch is 96 px.
  EXPECT_EQ(Px(d.Css("w").Width), 80);
  EXPECT_EQ(Px(d.Css("w").Height), 300);
  EXPECT_EQ(Px(d.Css("w").MinWidth), 96);
}

TEST(StyleCompute, DecorationsPropagateExceptIntoAtomicInlines) {
  TStyledDocument d(
      "<html><body><div id=d style='text-decoration: underline'>"
      "<span id=s style='text-decoration: overline'>a</span>"
      "<span id=ib style='display: inline-block'>b</span>"
      "<span id=plain>c</span></div></body></html>",
      kNoSheet);
  // The line value is a set of bits: underline is 1 and overline 2. The span adds its own overline
  // to the underline it gets from the div, which makes 3. The inline-block starts afresh with 0.
  EXPECT_EQ(d.Css("d").TextDecorationLine, 1u);
  EXPECT_EQ(d.Css("s").TextDecorationLine, 3u);
  EXPECT_EQ(d.Css("ib").TextDecorationLine, 0u);
  EXPECT_EQ(d.Css("plain").TextDecorationLine, 1u);
  EXPECT_TRUE(d.Css("ib").TextDecorationColor.IsCurrentColor);
}

TEST(StyleCompute, WithoutADocumentTheMetricsAreEstimated) {
  // With no document there is no font to measure, so the handle is 0 and the metrics follow from
  // the size alone: height 10, and half of that for the x-height.
  TTavraHtmlTag tag(nullptr);
  tag.SetTagName("div");
  tag.Declarations.AddDeclarations("font-size: 10px; margin-left: 2em; line-height: normal", std::string());
  ComputeCssProperties(tag.MutableCss(), tag, nullptr);
  const TTavraCssProperties& c = tag.GetCss();
  EXPECT_EQ(c.Font, 0u);
  EXPECT_EQ(c.FontMetrics.Height, 10);
  EXPECT_EQ(c.FontMetrics.XHeight, 5);
  EXPECT_EQ(c.LineHeightPx, 10);
  EXPECT_EQ(Px(c.MarginLeft), 20);
  EXPECT_EQ(c.Display, kDisplayBlock);  // the root's inline becomes block
  EXPECT_EQ(c.ComputeContext, nullptr);
}

TEST(StyleCompute, LengthToPxAndResolveInPlace) {
  TTavraFontMetrics m{};
  m.FontSize = 10;
  m.XHeight = 4;
  m.ChWidth = 6;
  TTavraLengthContext context;
  context.RootFontSize = 12;
  context.Media.Width = 200;
  context.Media.Height = 100;
  // Each unit picks its own base: em 2 * 10, ex 2 * 4, ch 2 * 6, rem 2 * 12.
  EXPECT_EQ(LengthToPx(MakeCssLength(cssUnitsEm, 2), m, context), 20);
  EXPECT_EQ(LengthToPx(MakeCssLength(cssUnitsEx, 2), m, context), 8);
  EXPECT_EQ(LengthToPx(MakeCssLength(cssUnitsCh, 2), m, context), 12);
  EXPECT_EQ(LengthToPx(MakeCssLength(cssUnitsRem, 2), m, context), 24);
  // vmin takes the shorter side, 10% of 100, and vmax the longer one, 10% of 200.
  EXPECT_EQ(LengthToPx(MakeCssLength(cssUnitsVmin, 10), m, context), 10);
  EXPECT_EQ(LengthToPx(MakeCssLength(cssUnitsVmax, 10), m, context), 20);
  // An oversized result is capped at 1e7, and a keyword, which has no pixel size, gives 0.
  EXPECT_EQ(LengthToPx(MakeCssLength(cssUnitsEm, 1e30f), m, context), 1e7f);
  EXPECT_EQ(LengthToPx(MakeKeywordLength(1), m, context), 0);
  TTavraCssLength pct = MakeCssLength(cssUnitsPercentage, 50);
  ResolveLengthInPlace(pct, m, context);
  EXPECT_EQ(pct.Units, cssUnitsPercentage);
  // NaN is false in every ordered comparison, so a plain range check could let it through. It has
  // to come out as 0.
  TTavraCssLength huge = MakeCssLength(cssUnitsPx, NAN);
  ResolveLengthInPlace(huge, m, context);
  EXPECT_EQ(huge.Value, 0);
}

TEST(StyleCompute, GridTemplateNoneClearsAnEarlierTrackListOnRestyle) {
  TStyledDocument d(
      "<style>#g { display: grid; grid-template-columns: 10px 20px; grid-template-rows: 5px }"
      " #g:hover { grid-template-columns: none }</style><div id=g><p>x</p></div>",
      kNoSheet);
  // The reference stays in use across the hover changes, so it shows whether the same properties
  // object is brought up to date each time.
  const TTavraCssProperties& g = d.Css("g");
  ASSERT_NE(g.GridTemplateColumns, nullptr);
  EXPECT_EQ(g.GridTemplateColumns->size(), 2u);
  d.Document->SetHovered(d.ById("g"));
  // none has to clear the list that the earlier computation left in this object. Otherwise the two
  // old tracks would survive the restyle.
  EXPECT_EQ(g.GridTemplateColumns, nullptr);
  ASSERT_NE(g.GridTemplateRows, nullptr);  // not redeclared: kept
  EXPECT_EQ(g.GridTemplateRows->size(), 1u);
  d.Document->SetHovered(nullptr);
  // Once the hover ends, the base rule counts again and its two tracks must return.
  ASSERT_NE(g.GridTemplateColumns, nullptr);
  EXPECT_EQ(g.GridTemplateColumns->size(), 2u);
}

TEST(StyleCompute, FontShorthandWithCalcInFontUnitsIsReadBeforeTheFont) {
  // The parent has the default 16 px, so 1em + 2px is 18 and 2rem - 4px is 28. The shorthand waits
  // as a whole, and weight, family and line height must arrive together with the size.
  struct TCase {
    const char* Style;
    float Size;
    float Weight;
    const char* Family;
    float LineHeight;  // px; 0: normal
  } cases[] = {
      {"font: bold calc(1em + 2px) monospace", 18, 700, "monospace", 0},
      {"font: italic 600 calc(2rem - 4px)/30px sans-serif", 28, 600, "sans-serif", 30},
      {"font: calc(1ex + 1ch) serif", 16, 400, "serif", 0},  // parent metrics: 8 + 8
      // A later font-size keeps its rank over the shorthand, an earlier one does not.
      {"font: bold calc(1em + 2px) monospace; font-size: 10px", 10, 700, "monospace", 0},
      {"font-size: 10px; font: bold calc(1em + 2px) monospace", 18, 700, "monospace", 0},
  };
  for (const TCase& c : cases) {
    const std::string html = std::string("<div><p id=p style='") + c.Style + "'>x</p></div>";
    TStyledDocument d(html, kNoSheet);
    const TTavraCssProperties& p = d.Css("p");
    EXPECT_FLOAT_EQ(p.FontSize(), c.Size) << c.Style;
    EXPECT_EQ(p.FontWeight.NumberValue(), c.Weight) << c.Style;
    EXPECT_EQ(p.FontFamily, c.Family) << c.Style;
    if (c.LineHeight == 0) {
      // For normal the keyword is tested, because LineHeightPx then holds a height taken from the
      // font and not 0.
      EXPECT_TRUE(p.LineHeight.IsKeyword()) << c.Style;
    } else {
      EXPECT_FLOAT_EQ(p.LineHeightPx, c.LineHeight) << c.Style;
    }
  }
}

}  // namespace
}  // namespace tavra
