/*
 * Checks the arithmetic behind CSS borders: limiting corner radii to the box, growing and
 * shrinking them, shading inset and outset sides, and turning a computed style into resolved
 * borders. Each test fills plain structs, calls the functions on them and compares fields, with no
 * document or canvas involved. Some structs are reused between steps, so a later expectation may
 * rest on what an earlier call left behind.
 */
#include "tavra/css/borders.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tavra {
namespace {

// Gives the four corners one horizontal and one vertical radius, overwriting all eight fields, so
// a style can be reused from case to case.
void SetRadii(TTavraCssProperties& css, TTavraCssLength x, TTavraCssLength y) {
  css.RadiusTopLeftX = css.RadiusTopRightX = css.RadiusBottomRightX = css.RadiusBottomLeftX = x;
  css.RadiusTopLeftY = css.RadiusTopRightY = css.RadiusBottomRightY = css.RadiusBottomLeftY = y;
}

// Percentages take x from the width and y from the height. A corner is limited to half the box, 50
// by 20 here, keeping its proportions: 30 by 30 needs a factor of 20 / 30, so x falls to 20 as
// well.
TEST(Borders, RadiiAreLimitedPerCorner) {
  TTavraCssProperties css;
  struct TCase {
    TTavraCssLength X, Y;
    float WantX, WantY;
  } cases[] = {
      {MakeCssLength(cssUnitsPx, 30), MakeCssLength(cssUnitsPx, 30), 20, 20},
      {MakeCssLength(cssUnitsPercentage, 50), MakeCssLength(cssUnitsPercentage, 50), 50, 20},
      {MakeCssLength(cssUnitsPercentage, 60), MakeCssLength(cssUnitsPercentage, 60), 50, 20},
      {MakeCssLength(cssUnitsPx, 80), MakeCssLength(cssUnitsPx, 0), 50, 0},
      {MakeCssLength(cssUnitsPx, 10), MakeCssLength(cssUnitsPx, 5), 10, 5},
      {MakeCssLength(cssUnitsPx, -10), MakeCssLength(cssUnitsPx, 5), 0, 5},
  };
  for (const auto& c : cases) {
    SetRadii(css, c.X, c.Y);
    const TTavraBorderRadii r = ResolveBorderRadii(css, 100, 40);
    for (float x : {r.TopLeftX, r.TopRightX, r.BottomRightX, r.BottomLeftX}) EXPECT_FLOAT_EQ(x, c.WantX);
    for (float y : {r.TopLeftY, r.TopRightY, r.BottomRightY, r.BottomLeftY}) EXPECT_FLOAT_EQ(y, c.WantY);
  }
  // Corners are limited each on its own.
  TTavraBorderRadii r;
  // 100 must halve to reach 50, so the vertical 10 halves to 5 although it was within its own
  // limit.
  r.TopLeftX = 100;
  r.TopLeftY = 10;
  r.BottomRightX = 5;
  r.BottomRightY = 5;
  LimitRadii(r, 100, 40);
  EXPECT_FLOAT_EQ(r.TopLeftX, 50);
  EXPECT_FLOAT_EQ(r.TopLeftY, 5);
  EXPECT_FLOAT_EQ(r.BottomRightX, 5);
  // Comparisons with NaN are false, so a test for "too large" alone would let it through; it has
  // to end as 0.
  r.TopRightX = NAN;
  LimitRadii(r, 100, 40);
  EXPECT_EQ(r.TopRightX, 0);
}

TEST(Borders, GrowAndShrink) {
  TTavraBorderRadii r;
  for (float* v : {&r.TopLeftX, &r.TopLeftY, &r.TopRightX, &r.TopRightY, &r.BottomRightX, &r.BottomRightY,
                   &r.BottomLeftX, &r.BottomLeftY})
    *v = 3;
  // 3 - 5 stops at 0 instead of going negative.
  ShrinkRadii(r, 5, 5, 5, 5);
  EXPECT_FALSE(r.HasRadius());
  // The amounts are for left, right, top and bottom: left and right change the x radii, top and
  // bottom the y radii. Corners that were sharp grow as well.
  GrowRadii(r, 1, 2, 3, 4);
  EXPECT_EQ(r.TopLeftX, 1);
  EXPECT_EQ(r.TopLeftY, 3);
  EXPECT_EQ(r.TopRightX, 2);
  EXPECT_EQ(r.TopRightY, 3);
  EXPECT_EQ(r.BottomRightX, 2);
  EXPECT_EQ(r.BottomRightY, 4);
  EXPECT_EQ(r.BottomLeftX, 1);
  EXPECT_EQ(r.BottomLeftY, 4);
  r.Shrink(1, 1, 1, 1);
  EXPECT_EQ(r.TopLeftX, 0);
  EXPECT_EQ(r.BottomRightY, 3);
}

TEST(Borders, InsetAndOutsetShading) {
  TTavraBorders b;
  InitBorders(b, kBorderStyleInset, MakeWebColor(128, 128, 128, 200), 2);
  // Shading yields a fixed colour, so the flag must be cleared or the side would still count as
  // following the text colour.
  b.Left.Color.IsCurrentColor = 1;
  ApplyInsetOutsetShading(b);
  for (const TTavraBorderSide* s : {&b.Top, &b.Left}) {
    // Dark sides halve each channel, 128 to 64; light ones go halfway to 255, 128 to 191. Alpha
    // stays 200. Outset swaps the sides.
    EXPECT_EQ(s->Style, kBorderStyleSolid);
    EXPECT_TRUE(SameWebColor(s->Color, MakeWebColor(64, 64, 64, 200)));
    EXPECT_EQ(s->Color.IsCurrentColor, 0);
  }
  for (const TTavraBorderSide* s : {&b.Bottom, &b.Right}) {
    EXPECT_EQ(s->Style, kBorderStyleSolid);
    EXPECT_TRUE(SameWebColor(s->Color, MakeWebColor(191, 191, 191, 200)));
  }
  InitBorders(b, kBorderStyleOutset, MakeWebColor(0, 255, 10, 255), 1);
  b.Right.Style = 5;  // double stays as it is
  ApplyInsetOutsetShading(b);
  EXPECT_TRUE(SameWebColor(b.Top.Color, MakeWebColor(127, 255, 132, 255)));
  EXPECT_TRUE(SameWebColor(b.Bottom.Color, MakeWebColor(0, 127, 5, 255)));
  EXPECT_EQ(b.Right.Style, 5);
  EXPECT_TRUE(SameWebColor(b.Right.Color, MakeWebColor(0, 255, 10, 255)));
}

TEST(Borders, FromComputedStyle) {
  TTavraCssProperties css;
  EXPECT_TRUE(HasBorderWidth(css));  // 3 px until computed
  for (TTavraCssBorder* s : {&css.BorderLeft, &css.BorderTop, &css.BorderRight, &css.BorderBottom}) {
    s->Width = MakeCssLength(cssUnitsPx, 0);
    s->Style = kBorderStyleSolid;
  }
  EXPECT_FALSE(HasBorderWidth(css));
  css.BorderTop.Width = MakeCssLength(cssUnitsPx, 4);
  css.BorderTop.Color = MakeWebColor(1, 2, 3, 4);
  TTavraBorders b;
  b.Radii.TopLeftX = 9;
  ResolveBorderWidths(b, css);
  EXPECT_EQ(b.Top.Width, 4);
  EXPECT_EQ(b.Top.Style, kBorderStyleSolid);
  EXPECT_TRUE(SameWebColor(b.Top.Color, MakeWebColor(1, 2, 3, 4)));
  EXPECT_EQ(b.Radii.TopLeftX, 9);  // untouched
  EXPECT_TRUE(b.HasVisibleSide());
  // The style stays solid, so this shows that visibility needs a width too.
  css.BorderTop.Width = MakeCssLength(cssUnitsPx, 0);
  ResolveBorderWidths(b, css);
  EXPECT_FALSE(b.HasVisibleSide());  // solid, but no width
  ClearBorders(b);
  EXPECT_FALSE(b.Radii.HasRadius());
  EXPECT_EQ(b.Left.Style, kBorderStyleNone);
}

}  // namespace
}  // namespace tavra
