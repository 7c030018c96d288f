// Clip paths, masks and group opacity, judged by the recording canvas's log.
#include <string>

#include "tests/tavra/svg/svgtest.h"

namespace tavra {
namespace {

using svgtest::Draw;
using svgtest::Svg;

// Each clipPath is applied to a 5 by 5 rect, and its whole outline must reach the canvas as one
// clip line whose points are already mapped by the transforms. The 47.76 of the rounded rect is 45
// + 5 * 0.5523, the usual control point distance for a quarter circle drawn as a cubic curve.
TEST(SvgClipTest, ClipOutlines) {
  struct TCase {
    const char* Name;
    std::string Content;
    std::string Clip;  // the expected clip line
  };
  // In the scaled arc case the radius 5 becomes 10, so the half circle from 20 20 to 0 20 reaches
  // down to y 30. In the relative case 1 1 maps to 2 * 1 + 5 = 7, and h10 becomes a step of 20, to
  // 27; the translation must not be added again to relative steps.
  const TCase cases[] = {
      {"rect with rx only gets ry", "<clipPath id='c'><rect x='10' y='10' width='40' height='20' rx='5'/></clipPath>",
       "clip nonzero: M 15 10 L 45 10 C 47.76 10 50 12.24 50 15 L 50 25 C 50 27.76 47.76 30 45 30 L 15 30 C 12.24 30 "
       "10 27.76 10 25 L 10 15 C 10 12.24 12.24 10 15 10 Z"},
      {"text only clips everything away", "<clipPath id='c'><text>a</text></clipPath>", "clip nonzero: "},
      {"transformed path, arc keeps radii",
       "<clipPath id='c'><path transform='scale(2)' d='M0 0 L10 0 L10 10 A5 5 0 0 1 0 10 Z'/></clipPath>",
       "clip nonzero: M 0 0 L 20 0 L 20 20 C 20 25.52 15.52 30 10 30 C 4.48 30 0 25.52 0 20 Z"},
      {"relative path data under a matrix is mapped as a whole",
       "<clipPath id='c'><path transform='translate(5 5) scale(2)' d='M1 1 h10 v10 l-10 0 z'/></clipPath>",
       "clip nonzero: M 7 7 L 27 7 L 27 27 L 7 27 Z"},
      {"polyline closes, odd number ignored", "<clipPath id='c'><polyline points='0 0 10 0 10 10 5'/></clipPath>",
       "clip nonzero: M 0 0 L 10 0 L 10 10 Z"},
      {"group child transform composes",
       "<clipPath id='c'><g transform='translate(10 0)'><rect transform='scale(2)' width='1' height='1'/></g>"
       "</clipPath>",
       "clip nonzero: M 10 0 L 12 0 L 12 2 L 10 2 Z"},
      {"circle", "<clipPath id='c'><circle cx='10' cy='10' r='10'/></clipPath>",
       "clip nonzero: M 10 0 C 15.52 0 20 4.48 20 10 C 20 15.52 15.52 20 10 20 C 4.48 20 0 15.52 0 10 C 0 4.48 4.48 "
       "0 10 0 Z"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const svgtest::TDrawn d =
        Draw(Svg("<defs>" + c.Content + "</defs><rect width='5' height='5' clip-path='url(#c)'/>"));
    // One clip line is required even for the text-only clip, whose outline is empty: an empty clip
    // hides the shape, while no clip line would leave it fully visible. The assertion also guards
    // the index 0 below.
    ASSERT_EQ(d.Count("clip "), 1u) << d.Text();
    EXPECT_EQ(d.With("clip ")[0], c.Clip);
  }
}

// The group holds a use of itself, so each level adds one more rect outline until the depth limit
// ends the descent.
TEST(SvgClipTest, UseInsideClipStopsAfterTenLevels) {
  const svgtest::TDrawn d = Draw(Svg("<clipPath id='c'><g id='g'><rect width='1' height='1'/><use href='#g'/></g>"
                                     "</clipPath><rect width='5' height='5' clip-path='url(#c)'/>"));
  ASSERT_EQ(d.Count("clip "), 1u);
  const std::string clip = d.With("clip ")[0];
  size_t moves = 0;
  // Each outline starts with one MoveTo, so counting " M " counts rects. The blank before the
  // letter also matches the first outline, which follows "nonzero:".
  for (size_t p = clip.find(" M "); p != std::string::npos; p = clip.find(" M ", p + 1)) ++moves;
  EXPECT_EQ(moves, 11u);  // the group at use depths 0 to 10
  EXPECT_EQ(d.DepthAfter, 0);
}

TEST(SvgClipTest, SelfMultiplyingClipGeometryIsChargedToTheBudget) {
  // Eight uses of the group inside itself: 8^10 outlines without the charge.
  std::string group = "<g id='g'><rect width='1' height='1'/>";
  // Each use refers to the group that contains it, so the number of outlines grows eightfold with
  // each level.
  for (int i = 0; i < 8; ++i) group += "<use href='#g'/>";
  group += "</g>";
  const svgtest::TDrawn d =
      Draw(Svg("<clipPath id='c'>" + group + "</clipPath><rect width='5' height='5' clip-path='url(#c)'/>"
               "<rect width='7' height='7' clip-path='url(#c)'/>"),
           100);
  // The expansion must stop exactly at the budget, neither short of it nor beyond it, although two
  // shapes ask for the same clip.
  EXPECT_EQ(d.Spent, kSvgElementBudget);
  // Every outline of the budget: MoveTo, three LineTo and ClosePath at most, plus the frames.
  EXPECT_LT(d.Calls, int64_t(kSvgElementBudget) * 6);
  EXPECT_EQ(d.DepthAfter, 0);
}

// A mask turns into either an even-odd clip or an image mask. The clip has no pop line of its own
// because the frame's restore ends it, while an image mask needs "pop mask" after the fill.
TEST(SvgClipTest, Masks) {
  struct TCase {
    const char* Name;
    std::string Mask;
    std::vector<std::string> Expected;  // lines between the frame's save and restore
  };
  // An image of width 0 switches the mask off, and the rect beside it is not used as a clip
  // instead. The width of 50% comes out as 50, so it is taken from a width of 100.
  const TCase cases[] = {
      {"image of width 0 gives no mask at all",
       "<mask id='m'><image href='a.png' width='0' height='5'/><rect width='5' height='5'/></mask>",
       {"fill #000000 nonzero: M 0 0 L 5 0 L 5 5 L 0 5 Z"}},
      {"circle clips even-odd, nothing to pop",
       "<mask id='m'><circle cx='2' cy='2' r='2' fill='white'/></mask>",
       {"clip evenodd: M 2 0 C 3.1 0 4 0.9 4 2 C 4 3.1 3.1 4 2 4 C 0.9 4 0 3.1 0 2 C 0 0.9 0.9 0 2 0 Z",
        "fill #000000 nonzero: M 0 0 L 5 0 L 5 5 L 0 5 Z"}},
      {"image mask pushed and popped", "<mask id='m'><image href='m.png' x='1' y='2' width='50%' height='3'/></mask>",
       {"load image 1 \"m.png\"", "mask image 1 at 1 2 size 50 3", "fill #000000 nonzero: M 0 0 L 5 0 L 5 5 L 0 5 Z",
        "pop mask"}},
      {"use of an image", "<image id='i' href='u.png' width='4' height='4'/><mask id='m'><use href='#i'/></mask>",
       {"load image 1 \"u.png\"", "mask image 1 at 0 0 size 4 4", "fill #000000 nonzero: M 0 0 L 5 0 L 5 5 L 0 5 Z",
        "pop mask"}},
      {"a clipPath named as mask is ignored", "<clipPath id='m'><rect width='1' height='1'/></clipPath>",
       {"fill #000000 nonzero: M 0 0 L 5 0 L 5 5 L 0 5 Z"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const svgtest::TDrawn d = Draw(Svg("<defs>" + c.Mask + "</defs><rect width='5' height='5' mask='url(#m)'/>"));
    std::vector<std::string> body(d.Lines.begin(), d.Lines.end());
    // The frame's save and restore are stripped below by moving both ends inward by one, which
    // needs at least two lines.
    ASSERT_GE(body.size(), 2u) << d.Text();
    EXPECT_EQ(body.front(), "save");
    EXPECT_EQ(body.back(), "restore");
    body = std::vector<std::string>(body.begin() + 1, body.end() - 1);
    EXPECT_EQ(body, c.Expected) << d.Text();
  }
}

// The mask reference is read from the style attribute as well as from the mask attribute, and the
// mask element need not stand inside defs.
TEST(SvgClipTest, MaskFromStyle) {
  const svgtest::TDrawn d = Draw(Svg("<mask id='m'><rect width='2' height='2'/></mask>"
                                     "<rect width='5' height='5' style='mask: url(#m)'/>"));
  EXPECT_EQ(d.Count("clip evenodd: M 0 0 L 2 0 L 2 2 L 0 2 Z"), 1u) << d.Text();
}

// Opacity 1 must not cost a layer, while opacity 0 still pushes and pops one instead of dropping
// the shape. Each push needs its pop, hence the same count for both lines.
TEST(SvgClipTest, GroupOpacity) {
  struct TCase {
    const char* Opacity;
    int Pushes;
    const char* Line;
  };
  const TCase cases[] = {{"0.99", 1, "opacity 0.99"}, {"1", 0, ""}, {"0", 1, "opacity 0"}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Opacity);
    const svgtest::TDrawn d = Draw(Svg(std::string("<rect width='5' height='5' opacity='") + c.Opacity + "'/>"));
    EXPECT_EQ(static_cast<int>(d.Count("opacity ")), c.Pushes) << d.Text();
    EXPECT_EQ(static_cast<int>(d.Count("pop opacity")), c.Pushes);
    // Opacity 1 logs no such line, so there is no first entry to read.
    if (c.Pushes) {
      EXPECT_EQ(d.With("opacity ")[0], c.Line);
    }
  }
}

// Records the primitives AddEllipse hands on.
class TPointRenderer : public TTavraSvgRendererBase {
 public:
  std::vector<std::string> Ops;
  void MoveTo(float x, float y) override { Ops.push_back("M " + N(x) + " " + N(y)); }
  void CurveTo(float a, float b, float c, float d, float e, float f) override {
    Ops.push_back("C " + N(a) + " " + N(b) + " " + N(c) + " " + N(d) + " " + N(e) + " " + N(f));
  }
  // Overridden so that a close would show up as "Z" and break the comparison in the test below.
  void ClosePath() override { Ops.push_back("Z"); }
  // Uses the recording canvas's own number format, so the expected strings round as its log does:
  // 15.523 reads 15.52.
  static std::string N(float v) { return TTavraRecordingCanvas::Num(v); }
};

// The outline starts at the top, 20 - 5 = 15, and returns there after four curves, with no closing
// call. The control points scale with each radius on its own: 10 + 10 * 0.5523 gives 15.52 across
// and 20 - 5 * 0.5523 gives 17.24 down.
TEST(SvgClipTest, EllipseOutlineIsNotClosed) {
  TPointRenderer r;
  r.AddEllipse(10, 20, 10, 5);
  const std::vector<std::string> expected = {"M 10 15", "C 15.52 15 20 17.24 20 20", "C 20 22.76 15.52 25 10 25",
                                             "C 4.48 25 0 22.76 0 20", "C 0 17.24 4.48 15 10 15"};
  EXPECT_EQ(r.Ops, expected);
}

}  // namespace
}  // namespace tavra
