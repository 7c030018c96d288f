/*
 * Checks CSS media query parsing and evaluation by feeding query text and a set of device features
 * through ParseMediaQueryList and Evaluate, then comparing the boolean result. Most cases share
 * one 1000x700 screen environment, which individual tests copy and alter. Other tests inspect the
 * parsed tree directly, exercise the three-valued logic and comparison helpers, check change
 * reporting across several lists, and push very deep and very long input through the parser.
 */
#include "tavra/css/media.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tavra/base/stringid.h"

namespace tavra {
namespace {

// Sets only the fields named here; the hover, pointer, monochrome and reduced-motion rows of the
// table rely on the defaults of TTavraMediaFeatures. Resolution is held in dpi, so 96 satisfies
// both 96dpi and 1dppx. Changing a number here shifts the expected results in several tests.
TTavraMediaFeatures Screen1000x700() {
  TTavraMediaFeatures f;
  f.MediaType = kMediaTypeScreen;
  f.Width = 1000;
  f.Height = 700;
  f.DeviceWidth = 1920;
  f.DeviceHeight = 1080;
  f.Resolution = 96;
  f.Color = 8;
  f.ColorScheme = 0;
  return f;
}

// Parses afresh on every call. The parsed list is a temporary that lives until the full return
// expression ends, so Evaluate still has a live object to work on.
bool Matches(const std::string& text, const TTavraMediaFeatures& f) { return ParseMediaQueryList(text)->Evaluate(f); }

// Expected values follow from the 1000x700 screen: 50em is 800px and matches as a minimum, 70em is
// 1120px and does not; 10in is 960px, 11in is 1056px. An unknown condition ends as false, and so
// does its negation, which is why both "(unknown)" and "not (unknown)" expect false. A query that
// fails to parse does not spoil its neighbours, so "screen, (" still matches.
TEST(MediaQueries, TableAt1000x700) {
  const struct {
    const char* Text;
    bool Expected;
  } cases[] = {
      {"", true},
      {"all", true},
      {"screen", true},
      {"SCREEN", true},
      {"only screen", true},
      {"print", false},
      {"not print", true},
      {"tv", false},
      {"not tv", true},
      {"bogus-type", false},
      {"not bogus-type", true},
      {"(min-width: 600px)", true},
      {"(width >= 600px)", true},
      {"(600px <= width)", true},
      {"(400px < width < 800px)", false},
      {"(400px < width < 1200px)", true},
      {"(1200px > width > 400px)", true},
      {"(1200px > width < 400px)", false},  // directions mixed: not a range, general-enclosed
      {"(width: 1000px)", true},
      {"(width > 1000px)", false},
      {"(width >= 1000px)", true},
      {"(max-width: 999.5px)", false},
      {"(min-width: 50em)", true},
      {"(min-width: 70em)", false},
      {"(min-width: 50vw)", true},
      {"(min-width: 10in)", true},
      {"(min-width: 11in)", false},
      {"(min-width: 0)", true},
      {"(min-width: 5)", false},  // a bare number other than 0 is not a length
      {"(min-width: 600foo)", false},
      {"(orientation: landscape)", true},
      {"(orientation: portrait)", false},
      {"(orientation)", true},
      {"(hover)", true},
      {"(hover: hover)", true},
      {"(any-hover: none)", false},
      {"(pointer: fine)", true},
      {"(pointer: coarse)", false},
      {"(color)", true},
      {"(min-color: 8)", true},
      {"(min-color: 9)", false},
      {"(monochrome)", false},
      {"(color-index)", false},
      {"(prefers-reduced-motion)", false},
      {"(prefers-reduced-motion: no-preference)", true},
      {"(prefers-color-scheme: light)", true},
      {"(prefers-color-scheme: dark)", false},
      {"(aspect-ratio > 1/1)", true},
      {"(aspect-ratio: 10/7)", true},
      {"(min-aspect-ratio: 16/9)", false},
      {"(aspect-ratio)", true},
      {"(min-resolution: 1dppx)", true},
      {"(min-resolution: 2dppx)", false},
      {"(resolution: 96dpi)", true},
      {"(max-resolution: infinite)", true},
      {"(min-device-width: 1920px)", true},
      {"(device-aspect-ratio: 16/9)", true},
      {"(min-orientation: landscape)", false},
      {"not (min-orientation: landscape)", false},
      {"screen and (color), print", true},
      {"print, screen", true},
      {"(color) and screen", false},
      {"(unknown)", false},
      {"not (unknown)", false},
      {"(unknown-feature)", false},
      {"not (unknown-feature)", false},
      {"foo(bar)", false},
      {"not foo(bar)", false},
      {"screen and (color) or (hover)", false},
      {"(color) or (hover)", true},
      {"(monochrome) or (hover)", true},
      {"(monochrome) or (unknown)", false},
      {"not ((monochrome) or (unknown))", false},
      {"(color) and (hover)", true},
      {"(color) and (hover) or (pointer)", false},  // mixing and/or does not parse
      {"not (color)", false},
      {"not (monochrome)", true},
      {"not ((color) and (monochrome))", true},
      {"screen and not (monochrome)", true},
      {"not screen and (color)", false},
      {"not print and (color)", true},
      {"(width < = 600px)", false},
      {"not (width < = 600px)", false},
      {"(width <= 1000px)", true},
      {"(width)", true},
      {"(width: )", false},
      {"screen and", false},
      {"and", false},
      {"not", false},
      {"only", false},
      {"screen, (", true},
      {",", false},
      {"(min-width: 600px) and (max-width: 1200px)", true},
      {"((min-width: 600px) and ((max-width: 1200px)))", true},
  };
  const TTavraMediaFeatures f = Screen1000x700();
  // Streams the query text so that a failure names the row; EXPECT rather than ASSERT lets the
  // remaining rows run.
  for (const auto& c : cases) EXPECT_EQ(Matches(c.Text, f), c.Expected) << c.Text;
}

TEST(MediaQueries, PrintAndDarkEnvironments) {
  TTavraMediaFeatures f = Screen1000x700();
  f.MediaType = kMediaTypePrint;
  f.ColorScheme = 1;
  // 500 wide by 800 high makes the viewport taller than wide, hence portrait.
  f.Width = 500;
  f.Height = 800;
  EXPECT_TRUE(Matches("print", f));
  EXPECT_FALSE(Matches("screen", f));
  EXPECT_TRUE(Matches("(prefers-color-scheme: dark)", f));
  EXPECT_TRUE(Matches("(orientation: portrait)", f));
  // A viewport of height 0: aspect ratio counts as 1e9 while there is a width, and the
  // feature is false when both are 0.
  f.Height = 0;
  EXPECT_TRUE(Matches("(min-aspect-ratio: 1000/1)", f));
  f.Width = 0;
  EXPECT_FALSE(Matches("(aspect-ratio)", f));
  // A ratio of 0 would satisfy a minimum of 0/1, so false here shows that the feature has no value
  // at all when both sides are 0.
  EXPECT_FALSE(Matches("(min-aspect-ratio: 0/1)", f));
}

TEST(MediaQueries, ParsedTree) {
  auto list = ParseMediaQueryList("not screen and (min-width: 50em), (400px < width <= 800px), bogus and");
  // Stops the test on a wrong count, since the indexing below would otherwise run past the end.
  // The references taken below point into list, which must stay alive.
  ASSERT_EQ(list->Queries.size(), 3u);
  const TTavraMediaQuery& q0 = *list->Queries[0];
  EXPECT_TRUE(q0.Negated);
  EXPECT_EQ(q0.MediaType, kMediaTypeScreen);
  ASSERT_TRUE(q0.Condition);
  ASSERT_EQ(q0.Condition->Operands.size(), 1u);
  const TTavraMediaFeature& f0 = *q0.Condition->Operands[0]->Feature;
  EXPECT_EQ(f0.Name, "width");
  // 50em is stored already converted to pixels, at 16px per em: 50 * 16 = 800.
  EXPECT_FLOAT_EQ(f0.Value, 800);
  // The min- prefix is gone from Name and survives only as this operator, read as width >= 800.
  EXPECT_EQ(f0.Op, mcGreaterEqual);

  const TTavraMediaQuery& q1 = *list->Queries[1];
  EXPECT_FALSE(q1.Negated);
  EXPECT_EQ(q1.MediaType, kMediaTypeAll);
  const TTavraMediaFeature& f1 = *q1.Condition->Operands[0]->Feature;
  EXPECT_FLOAT_EQ(f1.Value, 400);
  EXPECT_FLOAT_EQ(f1.Value2, 800);
  // In a two-sided range Op keeps its written order with Value on the left, 400 < width, whereas
  // Op2 has the feature on the left, width <= 800.
  EXPECT_EQ(f1.Op, mcLess);
  EXPECT_EQ(f1.Op2, mcLessEqual);

  // A part that does not parse becomes a negated query of type all.
  EXPECT_TRUE(list->Queries[2]->Negated);
  EXPECT_EQ(list->Queries[2]->MediaType, kMediaTypeAll);
  EXPECT_FALSE(list->Queries[2]->Condition);

  EXPECT_TRUE(ParseMediaQueryList("  ")->IsEmpty());
  // A recognised type gets its own id even though it does not match a screen; an unrecognised word
  // maps to kMediaTypeUnknown.
  EXPECT_EQ(ParseMediaQueryList("tv")->Queries[0]->MediaType, 5);
  EXPECT_EQ(ParseMediaQueryList("weird")->Queries[0]->MediaType, kMediaTypeUnknown);
}

TEST(MediaQueries, ThreeValuedHelpersAndComparisons) {
  EXPECT_EQ(Not3(kMediaUnknown), kMediaUnknown);
  EXPECT_EQ(Not3(kMediaTrue), kMediaFalse);
  // False decides an And and true decides an Or whatever the other side is; otherwise unknown
  // carries through.
  EXPECT_EQ(And3(kMediaUnknown, kMediaFalse), kMediaFalse);
  EXPECT_EQ(And3(kMediaUnknown, kMediaTrue), kMediaUnknown);
  EXPECT_EQ(Or3(kMediaUnknown, kMediaTrue), kMediaTrue);
  EXPECT_EQ(Or3(kMediaUnknown, kMediaFalse), kMediaUnknown);
  EXPECT_TRUE(CompareMedia(mcEqual, 1.0, 1.000001));
  EXPECT_FALSE(CompareMedia(mcNotEqual, 1.0, 1.000001));
  EXPECT_FALSE(CompareMedia(mcLess, 1.0, 1.0));
  // Equality tolerates a small difference but mcLess compares without it, so 1.0 and 1.000001
  // count as both equal and less.
  EXPECT_TRUE(CompareMedia(mcLess, 1.0, 1.000001));
  EXPECT_FALSE(CompareMedia(99, 1.0, 1.0));
  EXPECT_EQ(FlipComparison(mcLess), mcGreater);
  EXPECT_EQ(FlipComparison(mcGreaterEqual), mcLessEqual);
  EXPECT_EQ(FlipComparison(mcEqual), mcEqual);
  EXPECT_TRUE(LookupMediaFeature("Width").Known);
  EXPECT_FALSE(LookupMediaFeature("grid").Known);
  EXPECT_EQ(LookupMediaFeature("pointer").Keywords.size(), 3u);
}

// Evaluate returns whether the combined result changed since the previous call, not whether the
// lists match; Matches gives the stored result. The order of calls therefore matters throughout
// this test.
TEST(MediaQueries, ListListMatchesAllListsAndReportsChanges) {
  TTavraMediaQueryListList lists;
  TTavraMediaFeatures f = Screen1000x700();
  EXPECT_TRUE(lists.Evaluate(f));  // no lists: matches, a change from false
  EXPECT_TRUE(lists.Matches());
  // release() gives up the pointer, so this test no longer frees the parsed list.
  lists.Add(ParseMediaQueryList("screen").release());
  lists.Add(ParseMediaQueryList("(min-width: 800px)").release());
  // Both lists match at width 1000, so the result stays true and no change is reported.
  EXPECT_FALSE(lists.Evaluate(f));
  EXPECT_TRUE(lists.Matches());
  // 700 is below the 800px minimum, so the second list fails and the combined result flips to
  // false; repeating the call with the same features then reports no change.
  f.Width = 700;
  EXPECT_TRUE(lists.Evaluate(f));
  EXPECT_FALSE(lists.Matches());
  EXPECT_FALSE(lists.Evaluate(f));
}

TEST(MediaQueries, HostileNestingStaysBounded) {
  const TTavraMediaFeatures f = Screen1000x700();
  // Deep parentheses, deeper than the cap and than the tokenizer's nesting limit.
  for (int depth : {kMaxMediaNesting - 1, kMaxMediaNesting + 1, 300, 100000}) {
    const std::string text = std::string(depth, '(') + "color" + std::string(depth, ')');
    const bool m = Matches(text, f);
    if (depth < kMaxMediaNesting) {
      EXPECT_TRUE(m) << depth;
    } else {
      EXPECT_FALSE(m) << depth;  // too deep to look into: general-enclosed, unknown
    }
    // Too deep a condition is unknown, and negating unknown must not make it match. Below the cap
    // this check passes whatever the result, but the negated text is still parsed and evaluated.
    EXPECT_FALSE(Matches("not " + text, f) && depth >= kMaxMediaNesting) << depth;
  }
  // Long flat lists stay linear.
  std::string many;
  // The only true operand comes last, after 20000 false ones, so a parser that dropped the tail
  // would fail the test. The query list below is built the same way, with "screen" at the end.
  for (int i = 0; i < 20000; ++i) many += "(monochrome) or ";
  many += "(color)";
  EXPECT_TRUE(Matches(many, f));
  std::string queries;
  for (int i = 0; i < 20000; ++i) queries += "print, ";
  queries += "screen";
  EXPECT_TRUE(Matches(queries, f));
}

}  // namespace
}  // namespace tavra
