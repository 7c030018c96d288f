// Whole pages without text drawn the way tavra-render draws them, read back pixel by pixel
// against the layout's own boxes (the border boxes tavra-layout prints) and against colours
// worked out by hand: borders of every style with and without radii, gradients, opacity,
// overflow clips and positioned boxes in z-index order.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tavra/cairo/canvas.h"
#include "tavra/cairo/nativecontainer.h"
#include "tavra/cairo/pagerender.h"
#include "tavra/document/document.h"
#include "tavra/dom/element.h"
#include "tavra/layout/coordinates.h"
#include "tavra/layout/renderitem.h"
#include "tests/tavra/cairo/cairotest.h"

namespace tavra {
namespace {

using cairotest::Near;
using cairotest::PixelAt;
using cairotest::TRgba;
using cairotest::kWhite;


std::string Show(const TRgba& c) {
  return "(" + std::to_string(c.R) + "," + std::to_string(c.G) + "," + std::to_string(c.B) + ")";
}

// A page drawn on the cairo canvas's bitmap, as tavra-render draws it.
class TDrawnPage {
 public:
  TDrawnPage(const std::string& html, float width = 600, float height = 400) : host_(&canvas_) {
    host_.ViewportWidth = width;
    host_.ViewportHeight = height;
    host_.ColorScheme = TTavraColorScheme::pcsLight;
    page_ = RenderPageToBitmap(html, host_, canvas_, width, height, 4096);
  }
  ~TDrawnPage() { canvas_.EndBitmap(); }
  bool Rendered() const { return page_.Rendered; }

  // The border box of the element with this id, in document pixels; zero size when none.
  TTavraPosition Box(const std::string& id) const {
    std::vector<const TTavraRenderItem*> pending{page_.Document ? page_.Document->GetRootRenderItem() : nullptr};
    while (!pending.empty()) {
      const TTavraRenderItem* item = pending.back();
      pending.pop_back();
      if (!item) continue;
      std::string value;
      if (item->Element && !item->Element->IsAnonymous) item->Element->GetAttr(value, "id", "");
      if (value == id) return DocumentBorderBox(item);
      for (const auto& child : item->Children) pending.push_back(child.get());
    }
    ADD_FAILURE() << "no box #" << id;
    return {};
  }

  TRgba At(int x, int y) { return PixelAt(canvas_, x, y); }

  // The box's paint reaches exactly its border box: every pixel of its outermost ring
  // differs from the surrounding colour, every pixel of the ring just outside it is that
  // colour. Corners within `corner` pixels are left out (rounded corners are checked apart).
  void ExpectCoversBorderBox(const std::string& id, const TRgba& around, int corner = 0) {
    const TTavraPosition b = Box(id);
    SCOPED_TRACE("#" + id);
    const int x0 = int(std::lround(b.X)), y0 = int(std::lround(b.Y));
    const int x1 = x0 + int(std::lround(b.Width)) - 1, y1 = y0 + int(std::lround(b.Height)) - 1;
    ASSERT_FLOAT_EQ(b.X, float(x0));  // the pages keep boxes on whole pixels
    ASSERT_FLOAT_EQ(b.Y, float(y0));
    int insideWrong = 0, outsideWrong = 0;
    std::string example;
    auto inside = [&](int x, int y) {
      if (Near(At(x, y), around, 8)) {
        ++insideWrong;
        if (example.empty()) example = "unpainted inside at " + std::to_string(x) + "," + std::to_string(y);
      }
    };
    auto outside = [&](int x, int y) {
      if (x < 0 || y < 0) return;
      if (!Near(At(x, y), around, 0)) {
        ++outsideWrong;
        if (example.empty())
          example = "paint outside at " + std::to_string(x) + "," + std::to_string(y) + " " + Show(At(x, y));
      }
    };
    for (int x = x0 + corner; x <= x1 - corner; ++x) {
      inside(x, y0);
      inside(x, y1);
    }
    for (int y = y0 + corner; y <= y1 - corner; ++y) {
      inside(x0, y);
      inside(x1, y);
    }
    // The ring outside runs round the corners too: nothing may reach out of the box there.
    for (int x = x0 - 1; x <= x1 + 1; ++x) {
      outside(x, y0 - 1);
      outside(x, y1 + 1);
    }
    for (int y = y0; y <= y1; ++y) {
      outside(x0 - 1, y);
      outside(x1 + 1, y);
    }
    EXPECT_EQ(insideWrong, 0) << example;
    EXPECT_EQ(outsideWrong, 0) << example;
  }

  void ExpectColour(int x, int y, const TRgba& want, int tolerance, const std::string& what) {
    const TRgba got = At(x, y);
    EXPECT_TRUE(Near(got, want, tolerance))
        << what << " at " << x << "," << y << ": " << Show(got) << " instead of " << Show(want) << " (±" << tolerance
        << ")";
  }

 private:
  TTavraCairoCanvas canvas_;
  TTavraNativeContainer host_;
  TTavraRenderedPage page_;
};

// Border colour rgb(30,60,200) on a background of rgb(250,220,120); inset and outset halve
// the channels for the dark sides and lighten the others by c + ((c / 2) xor 127).
const TRgba kSide{30, 60, 200, 255}, kBack{250, 220, 120, 255};
const TRgba kDark{15, 30, 100, 255}, kLight{142, 157, 227, 255};

const char* kBordersPage = R"html(<html><body style="margin:0;background:#fff">
<style>
div > div { width:80px; height:40px; margin:12px 14px; display:inline-block; background:rgb(250,220,120);
            border:9px rgb(30,60,200) }
.r { border-radius:20px }
</style>
<div id=plain style="margin:10px 20px;width:100px;height:50px;background:rgb(200,30,40);border:5px solid rgb(0,0,255)"></div>
<div><div id=solid style="border-style:solid"></div><div id=dashed style="border-style:dashed"></div><div id=dotted
 style="border-style:dotted"></div><div id=double style="border-style:double"></div></div>
<div><div id=groove style="border-style:groove"></div><div id=ridge style="border-style:ridge"></div><div id=inset
 style="border-style:inset"></div><div id=outset style="border-style:outset"></div></div>
<div><div id=rsolid class=r style="border-style:solid"></div><div id=rdashed class=r style="border-style:dashed"></div><div
 id=rdotted class=r style="border-style:dotted"></div><div id=rdouble class=r style="border-style:double"></div></div>
<div><div id=rgroove class=r style="border-style:groove"></div><div id=rinset class=r style="border-style:inset"></div><div
 id=mixed style="border-style:solid dashed double dotted;border-width:4px 9px 6px 3px"></div></div>
</body></html>)html";

TEST(PagePixels, BordersOfEveryStyleCoverTheirBorderBox) {
  TDrawnPage page(kBordersPage);
  ASSERT_TRUE(page.Rendered());
  page.ExpectCoversBorderBox("plain", kWhite);
  for (const char* id : {"solid", "dashed", "dotted", "double", "groove", "ridge", "inset", "outset", "mixed"})
    page.ExpectCoversBorderBox(id, kWhite);
  // A 20 px radius: the edges are straight from 20 px in; the corners are checked below.
  for (const char* id : {"rsolid", "rdashed", "rdotted", "rdouble", "rgroove", "rinset"})
    page.ExpectCoversBorderBox(id, kWhite, 20);
}

TEST(PagePixels, BorderStylesAcrossTheTopSide) {
  TDrawnPage page(kBordersPage);
  ASSERT_TRUE(page.Rendered());
  const TTavraPosition plain = page.Box("plain");
  page.ExpectColour(int(plain.X) + 2, int(plain.Y) + 30, {0, 0, 255, 255}, 0, "plain border");
  page.ExpectColour(int(plain.X) + 55, int(plain.Y) + 30, {200, 30, 40, 255}, 0, "plain background");
  page.ExpectColour(int(plain.X) + 5, int(plain.Y) + 5, {200, 30, 40, 255}, 0, "plain padding corner");
  // Rows across the 9 px top side, in the middle of the box (x + 49): solid and inset and
  // outset are one colour, double is thirds, groove and ridge are halves.
  struct TCase {
    const char* Id;
    int Row;
    TRgba Want;
  } cases[] = {{"solid", 1, kSide},    {"solid", 7, kSide},    {"double", 1, kSide},  {"double", 4, kBack},
               {"double", 7, kSide},   {"groove", 1, kDark},   {"groove", 7, kLight}, {"ridge", 1, kLight},
               {"ridge", 7, kDark},    {"inset", 1, kDark},    {"inset", 7, kDark},   {"outset", 1, kLight},
               {"outset", 7, kLight},  {"solid", 12, kBack},   {"rdouble", 4, kBack}, {"rgroove", 1, kDark},
               {"rgroove", 7, kLight}, {"rinset", 4, kDark}};
  for (const TCase& c : cases) {
    const TTavraPosition b = page.Box(c.Id);
    page.ExpectColour(int(b.X) + 49, int(b.Y) + c.Row, c.Want, 1, std::string(c.Id) + " row " + std::to_string(c.Row));
  }
  // The bottom side of inset is light and of outset dark; groove's bottom is ridge's top.
  const TTavraPosition inset = page.Box("inset"), outset = page.Box("outset"), groove = page.Box("groove");
  page.ExpectColour(int(inset.X) + 49, int(inset.Y) + 54, kLight, 1, "inset bottom");
  page.ExpectColour(int(outset.X) + 49, int(outset.Y) + 54, kDark, 1, "outset bottom");
  page.ExpectColour(int(groove.X) + 49, int(groove.Y) + 56, kLight, 1, "groove bottom outer half");
  page.ExpectColour(int(groove.X) + 49, int(groove.Y) + 50, kDark, 1, "groove bottom inner half");
  page.ExpectColour(int(inset.X) + 1, int(inset.Y) + 29, kDark, 1, "inset left");
  page.ExpectColour(int(inset.X) + 96, int(inset.Y) + 29, kLight, 1, "inset right");

  // Dashed without radii: 27 px dashes and 27 px gaps from the left edge; dotted: round dots
  // of 9 px every 18 px from the left edge, the background between them.
  const TTavraPosition dashed = page.Box("dashed"), dotted = page.Box("dotted");
  const int row = 4;
  page.ExpectColour(int(dashed.X) + 13, int(dashed.Y) + row, kSide, 1, "dash");
  page.ExpectColour(int(dashed.X) + 40, int(dashed.Y) + row, kBack, 1, "gap between dashes");
  page.ExpectColour(int(dashed.X) + 67, int(dashed.Y) + row, kSide, 1, "dash");
  page.ExpectColour(int(dotted.X) + 18, int(dotted.Y) + row, kSide, 1, "dot");
  page.ExpectColour(int(dotted.X) + 27, int(dotted.Y) + row, kBack, 1, "gap between dots");
  page.ExpectColour(int(dotted.X) + 36, int(dotted.Y) + row, kSide, 1, "dot");
  // A dot is round: at its centre's column the side's outer row is covered, 4 px off it is not.
  page.ExpectColour(int(dotted.X) + 22, int(dotted.Y) + 0, kBack, 40, "beside a dot");

  // Each side of the mixed box in its own style and width: solid top 4, dashed right 9,
  // double bottom 6, dotted left 3.
  const TTavraPosition mixed = page.Box("mixed");
  page.ExpectColour(int(mixed.X) + 40, int(mixed.Y) + 2, kSide, 1, "mixed top");
  page.ExpectColour(int(mixed.X) + 40, int(mixed.Y) + 5, kBack, 1, "mixed under the top");
  page.ExpectColour(int(mixed.X + mixed.Width) - 5, int(mixed.Y) + 10, kSide, 1, "mixed right dash");
  page.ExpectColour(int(mixed.X) + 40, int(mixed.Y + mixed.Height) - 1, kSide, 1, "mixed bottom outer line");
  page.ExpectColour(int(mixed.X) + 40, int(mixed.Y + mixed.Height) - 3, kBack, 1, "mixed bottom gap");
  page.ExpectColour(int(mixed.X) + 40, int(mixed.Y + mixed.Height) - 5, kSide, 1, "mixed bottom inner line");
}

TEST(PagePixels, RoundedCornersLeaveTheCornerOutside) {
  TDrawnPage page(kBordersPage);
  ASSERT_TRUE(page.Rendered());
  // With a 20 px radius the corner pixel and the one diagonally in from it lie outside the
  // curve; 3 px in from the curve at 45 degrees (on the border) is painted.
  const double inward = 20 - 20 / std::sqrt(2.0) + 3;
  for (const char* id : {"rsolid", "rdouble", "rgroove", "rinset"}) {
    const TTavraPosition b = page.Box(id);
    const int x0 = int(b.X), y0 = int(b.Y), x1 = int(b.X + b.Width) - 1, y1 = int(b.Y + b.Height) - 1;
    for (auto [x, y] : {std::pair{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}, {x0 + 2, y0 + 2}, {x1 - 2, y1 - 2}})
      page.ExpectColour(x, y, kWhite, 0, std::string(id) + " corner");
    const int d = int(inward);
    EXPECT_FALSE(Near(page.At(x0 + d, y0 + d), kWhite, 8)) << id << " on the curve";
    EXPECT_FALSE(Near(page.At(x1 - d, y1 - d), kWhite, 8)) << id << " on the curve";
  }
  const TTavraPosition rsolid = page.Box("rsolid");
  page.ExpectColour(int(rsolid.X) + int(inward), int(rsolid.Y) + int(inward), kSide, 1, "rsolid on the curve");
}

TEST(PagePixels, GradientsOpacityAndClips) {
  TDrawnPage page(R"html(<html><body style="margin:0">
<div id=lin style="margin:10px;width:200px;height:20px;background:linear-gradient(to right, rgb(255,0,0), rgb(0,0,255))"></div>
<div id=three style="margin:10px;width:20px;height:100px;background:linear-gradient(rgb(255,200,0), rgb(0,0,0) 50%, rgb(0,200,0))"></div>
<div id=radial style="margin:10px;width:100px;height:100px;background:radial-gradient(circle closest-side, rgb(0,255,0), rgb(0,0,255))"></div>
<div id=half style="margin:10px;width:60px;height:20px;background:rgb(255,0,0);opacity:0.5"></div>
<div id=group style="position:relative;margin:10px;width:100px;height:40px;opacity:0.5">
 <div id=under style="position:absolute;left:0;top:0;width:60px;height:40px;background:rgb(255,0,0)"></div>
 <div id=over style="position:absolute;left:40px;top:0;width:60px;height:40px;background:rgb(0,0,255)"></div>
</div>
<div id=yellow style="margin:10px;width:60px;height:20px;background:rgb(255,255,0)"><div id=tint
 style="width:30px;height:20px;background:rgba(0,0,255,0.25)"></div></div>
<div id=clip style="margin:10px;width:100px;height:60px;overflow:hidden;border:4px solid rgb(0,0,0);background:rgb(255,255,0)">
 <div id=big style="width:300px;height:300px;margin:-20px;background:rgb(0,128,0)"></div></div>
<div id=roundclip style="margin:10px;width:80px;height:80px;overflow:hidden;border-radius:40px">
 <div style="width:80px;height:80px;background:rgb(0,128,0)"></div></div>
</body></html>)html");
  ASSERT_TRUE(page.Rendered());
  for (const char* id : {"lin", "three", "radial", "half", "group", "yellow", "clip", "roundclip"}) {
    // The round clip's curve leaves its corners out.
    page.ExpectCoversBorderBox(id, kWhite, std::string(id) == "roundclip" ? 40 : 0);
  }
  // Colours are interpolated in sRGB: one pixel column is 1/200 of the way.
  const TTavraPosition lin = page.Box("lin");
  const int ly = int(lin.Y) + 10;
  page.ExpectColour(int(lin.X), ly, {254, 0, 1, 255}, 2, "gradient start");
  page.ExpectColour(int(lin.X) + 99, ly, {128, 0, 127, 255}, 2, "gradient middle");
  page.ExpectColour(int(lin.X) + 199, ly, {1, 0, 254, 255}, 2, "gradient end");
  const TTavraPosition three = page.Box("three");
  page.ExpectColour(int(three.X) + 10, int(three.Y), {254, 199, 0, 255}, 3, "first stop");
  page.ExpectColour(int(three.X) + 10, int(three.Y) + 25, {127, 100, 0, 255}, 3, "a quarter down");
  page.ExpectColour(int(three.X) + 10, int(three.Y) + 50, {0, 2, 0, 255}, 3, "middle stop");
  page.ExpectColour(int(three.X) + 10, int(three.Y) + 99, {0, 199, 0, 255}, 3, "last stop");
  const TTavraPosition radial = page.Box("radial");
  page.ExpectColour(int(radial.X) + 50, int(radial.Y) + 50, {0, 254, 1, 255}, 4, "radial centre");
  page.ExpectColour(int(radial.X) + 75, int(radial.Y) + 50, {0, 128, 127, 255}, 4, "radial half way");
  page.ExpectColour(int(radial.X) + 1, int(radial.Y) + 1, {0, 0, 255, 255}, 2, "radial corner");

  // Opacity 0.5 over white; a group at 0.5 is composed first, so the blue child hides the
  // red one where they overlap and only the group is half transparent.
  const TTavraPosition half = page.Box("half"), group = page.Box("group");
  page.ExpectColour(int(half.X) + 30, int(half.Y) + 10, {255, 128, 128, 255}, 2, "half red");
  page.ExpectColour(int(group.X) + 20, int(group.Y) + 20, {255, 128, 128, 255}, 2, "group, red alone");
  page.ExpectColour(int(group.X) + 50, int(group.Y) + 20, {128, 128, 255, 255}, 2, "group, blue over red");
  page.ExpectColour(int(group.X) + 80, int(group.Y) + 20, {128, 128, 255, 255}, 2, "group, blue alone");
  // rgba(0,0,255,0.25) over yellow: 255 × 0.75 = 191.25 red and green, 63.75 blue.
  const TTavraPosition tint = page.Box("tint");
  page.ExpectColour(int(tint.X) + 15, int(tint.Y) + 10, {191, 191, 64, 255}, 2, "tint over yellow");
  page.ExpectColour(int(tint.X) + 45, int(tint.Y) + 10, {255, 255, 0, 255}, 0, "yellow beside the tint");

  // Overflow hidden clips the child to the padding box: the border stays black, the child
  // (reaching 20 px out on every side) shows everywhere inside it and nowhere outside.
  const TTavraPosition clip = page.Box("clip"), big = page.Box("big");
  EXPECT_LT(big.X, clip.X);
  EXPECT_GT(big.X + big.Width, clip.X + clip.Width);
  const int cx0 = int(clip.X), cy0 = int(clip.Y), cx1 = int(clip.X + clip.Width) - 1, cy1 = int(clip.Y + clip.Height) - 1;
  for (auto [x, y] : {std::pair{cx0 + 1, cy0 + 30}, {cx1 - 1, cy0 + 30}, {cx0 + 50, cy0 + 1}, {cx0 + 50, cy1 - 1}})
    page.ExpectColour(x, y, {0, 0, 0, 255}, 0, "clip border");
  for (auto [x, y] : {std::pair{cx0 + 4, cy0 + 4}, {cx1 - 4, cy1 - 4}, {cx0 + 54, cy0 + 34}})
    page.ExpectColour(x, y, {0, 128, 0, 255}, 0, "clipped child");
  // A round clip: the child is cut to the circle.
  const TTavraPosition round = page.Box("roundclip");
  page.ExpectColour(int(round.X) + 40, int(round.Y) + 40, {0, 128, 0, 255}, 0, "inside the round clip");
  page.ExpectColour(int(round.X) + 40, int(round.Y) + 1, {0, 128, 0, 255}, 8, "top of the circle");
  page.ExpectColour(int(round.X) + 5, int(round.Y) + 5, kWhite, 0, "cut corner");
  page.ExpectColour(int(round.X) + 75, int(round.Y) + 76, kWhite, 0, "cut corner");
}

TEST(PagePixels, PositionedBoxesPaintInZIndexOrder) {
  TDrawnPage page(R"html(<html><body style="margin:0">
<div id=stage style="position:relative;margin:10px;width:300px;height:120px;background:rgb(220,220,220)">
 <div id=flow style="margin-left:250px;width:50px;height:80px;background:rgb(0,0,0)"></div>
 <div id=z2 style="position:absolute;left:10px;top:10px;width:80px;height:80px;background:rgb(255,0,0);z-index:2"></div>
 <div id=z1 style="position:absolute;left:50px;top:30px;width:80px;height:80px;background:rgb(0,0,255);z-index:1"></div>
 <div id=auto1 style="position:absolute;left:160px;top:10px;width:60px;height:60px;background:rgb(0,160,0)"></div>
 <div id=auto2 style="position:absolute;left:190px;top:40px;width:60px;height:60px;background:rgb(160,0,160)"></div>
 <div id=below style="position:absolute;left:260px;top:60px;width:80px;height:100px;background:rgb(255,128,0);z-index:-1"></div>
</div>
<div id=context style="position:relative;z-index:0;margin:60px 10px 10px;width:100px;height:60px;background:rgb(220,220,220)">
 <div id=neg style="position:absolute;left:20px;top:20px;width:40px;height:20px;background:rgb(255,128,0);z-index:-1"></div>
</div>
</body></html>)html");
  ASSERT_TRUE(page.Rendered());
  const TTavraPosition stage = page.Box("stage");
  const TTavraPosition z2 = page.Box("z2"), z1 = page.Box("z1"), a1 = page.Box("auto1"), a2 = page.Box("auto2");
  const TTavraPosition below = page.Box("below"), neg = page.Box("neg");
  // The boxes sit where their offsets put them.
  EXPECT_FLOAT_EQ(z2.X, stage.X + 10);
  EXPECT_FLOAT_EQ(z1.Y, stage.Y + 30);
  const TRgba red{255, 0, 0, 255}, blue{0, 0, 255, 255}, green{0, 160, 0, 255}, purple{160, 0, 160, 255};
  const TRgba grey{220, 220, 220, 255}, orange{255, 128, 0, 255};
  // z-index 2 over z-index 1, though it comes first; without z-index the later box is on top.
  page.ExpectColour(int(z1.X) + 5, int(z1.Y) + 5, red, 0, "z-index 2 over 1");
  page.ExpectColour(int(z1.X) + 60, int(z1.Y) + 60, blue, 0, "z-index 1 alone");
  page.ExpectColour(int(a2.X) + 5, int(a2.Y) + 5, purple, 0, "later of two auto boxes");
  page.ExpectColour(int(a1.X) + 5, int(a1.Y) + 5, green, 0, "first auto box alone");
  // Every positioned box is a layer of its own: a negative z-index child paints over its
  // positioned parent's background but under the parent's in-flow blocks.
  const TTavraPosition flow = page.Box("flow");
  ASSERT_LT(below.Y, flow.Y + flow.Height);
  page.ExpectColour(int(below.X) + 10, int(below.Y) + 5, {0, 0, 0, 255}, 0, "in-flow block over negative z-index");
  page.ExpectColour(int(below.X) + 10, int(flow.Y + flow.Height) + 5, orange, 0, "negative z-index over the stage");
  page.ExpectColour(int(stage.X + stage.Width) + 5, int(below.Y) + 5, orange, 0, "negative z-index beside the stage");
  page.ExpectColour(int(stage.X) + 5, int(stage.Y) + 5, grey, 0, "the stage");
  // Inside a stacking context it paints over the context's own background.
  page.ExpectColour(int(neg.X) + 10, int(neg.Y) + 10, orange, 0, "negative z-index in a stacking context");
  page.ExpectCoversBorderBox("context", kWhite);
}

}  // namespace
}  // namespace tavra
