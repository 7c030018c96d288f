/*
 * Pins the values a fresh computed style starts with, then checks the getters that derive a result
 * from raw fields: the integer z-index and the used line height.
 */
#include "tavra/css/computed.h"

#include <gtest/gtest.h>

namespace tavra {
namespace {

TEST(ComputedStyle, FreshInstance) {
  TTavraCssProperties css;
  EXPECT_EQ(css.Display, 2);
  EXPECT_EQ(css.Opacity, 1);
  EXPECT_EQ(css.FlexShrink, 1);
  EXPECT_EQ(css.BorderCollapse, 1);
  EXPECT_EQ(css.ListStylePosition, 1);
  EXPECT_EQ(css.JustifyContent, 1);
  EXPECT_EQ(css.AlignItems, 2);
  EXPECT_EQ(css.AlignContent, 7);
  EXPECT_EQ(css.JustifyItems, 1);
  EXPECT_FALSE(css.HasTransform());
  EXPECT_EQ(css.TransformOps, nullptr);
  EXPECT_EQ(css.GridTemplateColumns, nullptr);
  EXPECT_EQ(css.Cursor, "auto");
  // These three start as keywords, whereas a margin starts as a real length of 0.
  EXPECT_TRUE(css.Width.IsKeyword());
  EXPECT_TRUE(css.MaxHeight.IsKeyword());
  EXPECT_TRUE(css.LineHeight.IsKeyword());
  EXPECT_FALSE(css.MarginLeft.IsKeyword());
  EXPECT_EQ(css.MarginLeft.Value, 0);
  EXPECT_EQ(css.TransformOriginX.Units, cssUnitsPercentage);
  EXPECT_EQ(css.TransformOriginX.Value, 50);
  EXPECT_EQ(css.BorderLeft.Width.Value, 3);
  EXPECT_EQ(css.BorderBottom.Style, 0);
  EXPECT_EQ(css.Color.Alpha, 255);
  EXPECT_EQ(css.Font, 0u);
  EXPECT_EQ(css.ComputeContext, nullptr);
}

TEST(ComputedStyle, ZIndex) {
  TTavraCssProperties css;
  EXPECT_EQ(css.ZIndex(), 0);  // auto
  // Ties round to the even integer: 2.5 gives 2 and 3.5 gives 4. Large values are clamped to
  // 2147483647 on both sides of zero, so even -2147483648, which int32_t can hold, becomes
  // -2147483647.
  struct TCase {
    float Value;
    int32_t Want;
  } cases[] = {{2.5f, 2}, {3.5f, 4}, {-2.5f, -2}, {7, 7}, {1e10f, 2147483647}, {-1e10f, -2147483647},
               {2147483648.0f, 2147483647}, {-2147483648.0f, -2147483647}};
  for (const auto& c : cases) {
    css.ZIndexLength = MakeCssLength(cssUnitsNone, c.Value);
    EXPECT_EQ(css.ZIndex(), c.Want) << c.Value;
  }
}

TEST(ComputedStyle, FontSizeAndLineHeight) {
  TTavraCssProperties css;
  css.SetFontSize(20);
  EXPECT_EQ(css.FontSize(), 20);
  // The font's height is the lower bound: a line height of 12 is raised to 18, while 30 stands.
  css.FontMetrics.Height = 18;
  css.LineHeightPx = 12;
  EXPECT_EQ(css.UsedLineHeight(), 18);
  css.LineHeightPx = 30;
  EXPECT_EQ(css.UsedLineHeight(), 30);
}

}  // namespace
}  // namespace tavra
