/*
 * Checks how a style object turns declaration text into ranked property values, using small
 * property readers installed just for these tests. The fixture registers the readers before each
 * test and clears them afterwards, because the registry lives outside the style objects and is
 * shared. AddDeclarations hands the tokens of a declaration to the reader of its property, and the
 * tests then look at the stored kind, order number and importance. Values that hold var() or
 * calc() in font units stay as tokens, and later tests follow them until a calc context lets them
 * be parsed again. The final test needs no readers: it bounds the size of a value and checks its
 * copies.
 */
#include "tavra/css/style.h"

#include <gtest/gtest.h>

#include "tavra/css/cssparser.h"
#include "tavra/base/stringid.h"
#include "tavra/base/strutils.h"

namespace tavra {
namespace {

// Small stand-ins for the property readers: a colour, a length (px, %, calc(), min(),
// max(), clamp()), a keyword, and margin as a shorthand of four lengths.
bool ReadLengthToken(const TTavraCssToken& t, TTavraCssLength& length) {
  // A dimension in another unit, such as 2em, passes by the checks below and is refused at the
  // function check, so these readers take px as their one dimension unit.
  if (t.Kind == kCssDimension && SameTextAscii(t.Value, "px")) {
    length = MakeCssLength(cssUnitsPx, t.Number);
    return true;
  }
  if (t.Kind == kCssPercentage) {
    length = MakeCssLength(cssUnitsPercentage, t.Number);
    return true;
  }
  // A bare number is a length only when it is 0: width: 0 becomes 0px, while width: 5 is refused.
  if (t.Kind == kCssNumber && t.Number == 0) {
    length = MakeCssLength(cssUnitsPx, 0);
    return true;
  }
  if (t.Kind != kCssFunctionBlock) return false;
  // ParseCalc gets the children alone, while ParseMathFunction also needs the name to tell min,
  // max and clamp apart. Its result is passed on, so a function it refuses makes the declaration
  // fail.
  if (SameTextAscii(t.Value, "calc")) return ParseCalc(t.Children, true, false, length);
  return ParseMathFunction(t.Value, t.Children, length);
}

// Clears the registry first, so a repeated call ends with the same set of readers. Each reader
// returns false before it adds anything, which is how a refused declaration leaves an earlier
// value standing.
void RegisterTestReaders() {
  ClearPropertyReaders();
  RegisterPropertyReader(psid_color, [](TTavraStyle& style, const TTavraDeclarationInput& in) {
    TTavraWebColor c;
    // The count is tested before Tokens[0] is read, so an empty value cannot index past the list.
    // It also refuses "red blue", which has two tokens.
    if (in.Tokens.size() != 1 || !ParseColorToken(*in.Tokens[0], c)) return false;
    style.AddValue(in.Id, MakeColorValue(c, in.Important));
    return true;
  });
  for (int32_t id : {psid_width, psid_font_size, psid_margin_top, psid_margin_right, psid_margin_bottom,
                     psid_margin_left, psid_gap}) {
    RegisterPropertyReader(id, [](TTavraStyle& style, const TTavraDeclarationInput& in) {
      TTavraCssLength l;
      if (in.Tokens.size() != 1 || !ReadLengthToken(*in.Tokens[0], l)) return false;
      style.AddValue(in.Id, MakeLengthValue(l, in.Important));
      return true;
    });
  }
  for (int32_t id : {psid_user_select, psid_overflow, psid_overflow_wrap}) {
    RegisterPropertyReader(id, [](TTavraStyle& style, const TTavraDeclarationInput& in) {
      if (in.Tokens.size() != 1 || in.Tokens[0]->Kind != kCssIdent) return false;
      // The stored keyword is the position in this list: auto 0, text 1, none 2, visible 3, hidden
      // 4, break-word 5. Tests below compare with these numbers, so inserting a word would shift
      // them. No match gives -1.
      const int32_t index = KeywordIndex(LowerIdent(*in.Tokens[0]), "auto;text;none;visible;hidden;break-word", -1, ';');
      if (index < 0) return false;
      style.AddValue(in.Id, MakeKeywordValue(index, in.Important));
      // overflow-y arrives as overflow; its reader can tell them apart.
      if (in.DeclaredId == psid_overflow_y) style.AddValue(psid_overflow_y, MakeKeywordValue(index, in.Important));
      return true;
    });
  }
  // margin: inherit depends on this list, which spreads it over the four sides. The sequence
  // matters too: left comes last, so it takes the fourth order number.
  RegisterShorthand(psid_margin, {psid_margin_top, psid_margin_right, psid_margin_bottom, psid_margin_left});
  RegisterPropertyReader(psid_margin, [](TTavraStyle& style, const TTavraDeclarationInput& in) {
    TTavraCssLength l;
    if (in.Tokens.size() != 1 || !ReadLengthToken(*in.Tokens[0], l)) return false;
    // The dereference relies on the RegisterShorthand call above having run first.
    for (int32_t id : *ShorthandLonghands(psid_margin)) style.AddValue(id, MakeLengthValue(l, in.Important));
    return true;
  });
}

// Clearing in TearDown keeps these simplified readers from leaking into other tests that run in
// the same program.
class Declarations : public ::testing::Test {
 protected:
  void SetUp() override { RegisterTestReaders(); }
  void TearDown() override { ClearPropertyReaders(); }
};

// Gives the colour as eight hex digits with alpha last, so opaque blue is 0000FFFF. Any other
// kind, tokens waiting for a variable included, reads as "unset".
std::string ColorOf(const TTavraStyle& style) {
  const TTavraPropertyValue& v = style.GetProperty(psid_color);
  return v.Kind == vkColor ? WebColorToHex(v.Color) : "unset";
}

TEST_F(Declarations, ImportanceAndOrder) {
  struct Case {
    const char* text;
    const char* color;
  };
  // An important colour yields only to a later important one. A refused value, such as rgb() with
  // two arguments or nothing at all, leaves the earlier colour in place. In the last row the stray
  // brace spoils the declaration that follows it, so blue stays.
  const Case cases[] = {
      {"color: red; color: blue", "0000FFFF"},
      {"color: red !important; color: blue", "FF0000FF"},
      {"color: red !important; color: blue ! IMPORTANT", "0000FFFF"},
      {"color: red; color: blue !important; color: green", "0000FFFF"},
      {"color: red; color: nonsense", "FF0000FF"},
      {"color: red; color: rgb(1, 2)", "FF0000FF"},
      {"color: red; color:", "FF0000FF"},
      {"COLOR: Red", "FF0000FF"},
      {"color: red blue", "unset"},
      {"color red; colour: blue", "unset"},
      {"color: #00f; } color: red", "0000FFFF"},
  };
  for (const Case& c : cases) {
    TTavraStyle style;
    style.AddDeclarations(c.text, "");
    EXPECT_EQ(ColorOf(style), c.color) << c.text;
  }

  TTavraStyle style;
  style.AddDeclarations("color: red; width: 10px; color: blue", "");
  // Orders run 1, 2, 3 in text order. The second colour replaces the first under the same id with
  // order 3, and the counter equals the last order handed out.
  EXPECT_EQ(style.GetProperty(psid_width).Order, 2);
  EXPECT_EQ(style.GetProperty(psid_color).Order, 3);
  EXPECT_EQ(style.OrderCounter(), 3);
  EXPECT_EQ(style.GetProperty(psid_height).Kind, vkEmpty);
  style.Clear();
  EXPECT_TRUE(style.Properties().empty());
  EXPECT_EQ(style.OrderCounter(), 0);
}

// SetProperty takes its order from the caller instead of the counter. Importance is compared
// first, and order decides only between values of equal importance.
TEST_F(Declarations, SetPropertyRanks) {
  TTavraStyle style;
  style.SetProperty(psid_width, MakeLengthValue(MakeCssLength(cssUnitsPx, 1), false), 5);
  style.SetProperty(psid_width, MakeLengthValue(MakeCssLength(cssUnitsPx, 2), false), 4);
  EXPECT_EQ(style.GetProperty(psid_width).Length.Value, 1);  // an older order loses
  style.SetProperty(psid_width, MakeLengthValue(MakeCssLength(cssUnitsPx, 3), false), 5);
  EXPECT_EQ(style.GetProperty(psid_width).Length.Value, 3);  // an equal order replaces
  style.SetProperty(psid_width, MakeLengthValue(MakeCssLength(cssUnitsPx, 4), true), 1);
  EXPECT_EQ(style.GetProperty(psid_width).Length.Value, 4);  // important beats any order
  // Order 99 is far above the stored value's 1, but a normal value cannot displace an important
  // one.
  style.SetProperty(psid_width, MakeLengthValue(MakeCssLength(cssUnitsPx, 5), false), 99);
  EXPECT_EQ(style.GetProperty(psid_width).Length.Value, 4);
  EXPECT_TRUE(style.GetProperty(psid_width).Important);
}

// Combine adds the target's counter to each merged order. The rule's width has order 1 and the
// element's counter stands at 5, so it arrives as 6 and beats the element's own width at 5. Copied
// with its old order 1, it would lose. The second merge gives 1 + 6 = 7.
TEST_F(Declarations, CombineRanksMergedValuesAfterEarlierOnes) {
  TTavraStyle rule;
  rule.AddDeclarations("width: 10px", "");
  ASSERT_EQ(rule.GetProperty(psid_width).Order, 1);
  TTavraStyle element;
  element.AddDeclarations("color: red; color: red; color: red; color: red; width: 99px", "");
  ASSERT_EQ(element.OrderCounter(), 5);
  element.Combine(rule);
  EXPECT_EQ(element.GetProperty(psid_width).Order, 6);
  EXPECT_EQ(element.GetProperty(psid_width).Length.Value, 10);
  EXPECT_EQ(element.OrderCounter(), 6);
  element.Combine(rule);
  EXPECT_EQ(element.GetProperty(psid_width).Order, 7);
  EXPECT_EQ(element.OrderCounter(), 7);
  // The merged values are copies: the rule keeps its own.
  EXPECT_EQ(rule.GetProperty(psid_width).Order, 1);
  EXPECT_EQ(rule.Properties().size(), 1u);
  // Merging a style into itself ranks its values after their old selves.
  rule.Combine(rule);
  // Source and target share one counter here, so order 1 plus counter 1 gives 2.
  EXPECT_EQ(rule.GetProperty(psid_width).Order, 2);
  EXPECT_EQ(rule.OrderCounter(), 2);
}

TEST_F(Declarations, InheritAliasesAndNames) {
  TTavraStyle style;
  // None of the test readers knows the word inherit, so vkInherit can only come from handling that
  // runs apart from them. The results are stored under the main names: word-wrap lands on
  // overflow-wrap and overflow-y on overflow.
  style.AddDeclarations("margin: inherit; word-wrap: INHERIT; overflow-y: inherit", "");
  for (int32_t id : {psid_margin_top, psid_margin_right, psid_margin_bottom, psid_margin_left})
    EXPECT_EQ(style.GetProperty(id).Kind, vkInherit) << IdToString(id);
  EXPECT_EQ(style.GetProperty(psid_margin).Kind, vkEmpty);
  EXPECT_EQ(style.GetProperty(psid_overflow_wrap).Kind, vkInherit);
  EXPECT_EQ(style.GetProperty(psid_word_wrap).Kind, vkEmpty);
  EXPECT_EQ(style.GetProperty(psid_overflow).Kind, vkInherit);
  EXPECT_EQ(style.GetProperty(psid_margin_left).Order, 4);  // each longhand takes its own order

  TTavraStyle aliases;
  // Ordinary property names match without regard to case, while custom names keep theirs: --My-Var
  // is found and --my-var is not.
  aliases.AddDeclarations("grid-gap: 5px; overflow-y: hidden; -WEBKIT-USER-SELECT: none; --My-Var: 1", "");
  EXPECT_EQ(aliases.GetProperty(psid_gap).Length.Value, 5);
  EXPECT_EQ(aliases.GetProperty(psid_overflow).Keyword, 4);
  // overflow-y has a value of its own here because the test reader adds a second one when that was
  // the declared name.
  EXPECT_EQ(aliases.GetProperty(psid_overflow_y).Keyword, 4);
  EXPECT_EQ(aliases.GetProperty(psid_user_select).Keyword, 2);
  const TTavraPropertyValue& custom = aliases.GetProperty(StringToId("--My-Var"));
  ASSERT_EQ(custom.Kind, vkTokens);
  EXPECT_EQ(CssTokensToText(custom.Tokens, 0, -1, false), "1");
  EXPECT_EQ(aliases.GetProperty(StringToId("--my-var")).Kind, vkEmpty);
}

TEST_F(Declarations, EmptyAndCustomValues) {
  TTavraStyle style;
  // An empty custom property is a real value with no tokens, but an empty width is dropped. The
  // bare name -- and the value with a stray ! are dropped as well, so one property is left from
  // four declarations.
  style.AddDeclarations("--x:; width:; --: 1; --bad: a ! b", "/base/");
  const TTavraPropertyValue& x = style.GetProperty(StringToId("--x"));
  EXPECT_EQ(x.Kind, vkTokens);
  EXPECT_TRUE(x.Tokens.empty());
  // The second argument of AddDeclarations travels with a token value in Text.
  EXPECT_EQ(x.Text, "/base/");
  EXPECT_EQ(style.GetProperty(psid_width).Kind, vkEmpty);
  EXPECT_EQ(style.GetProperty(StringToId("--")).Kind, vkEmpty);
  EXPECT_EQ(style.GetProperty(StringToId("unknown-thing")).Kind, vkEmpty);
  EXPECT_EQ(style.Properties().size(), 1u);
}

TEST_F(Declarations, VarValuesWaitAsTokens) {
  TTavraStyle style;
  // The number behind --r is not known yet, so the whole value is kept as tokens and the colour
  // reader's verdict has to wait. It still takes part in the ranking and displaces red.
  style.AddDeclarations("color: red; color: rgb(var(--r), 0, 0) !important", "u");
  const TTavraPropertyValue& v = style.GetProperty(psid_color);
  ASSERT_EQ(v.Kind, vkTokens);
  EXPECT_TRUE(v.HasVar);
  EXPECT_TRUE(v.Important);
  EXPECT_EQ(v.Text, "u");
  EXPECT_EQ(CssTokensToText(v.Tokens, 0, -1, false), "rgb(var(--r),0,0)");
  EXPECT_TRUE(style.HasVarValues());
  // The two reasons for waiting are tracked apart: var() alone does not make a value a deferred
  // calc.
  EXPECT_FALSE(style.HasDeferredCalc());
}

// Follows width and font-size from waiting tokens to lengths. A value that is parsed again must
// keep its declared order, or it would overtake declarations written after it.
TEST_F(Declarations, DeferredCalcIsParsedAgainWithItsOrder) {
  TTavraStyle style;
  style.AddDeclarations("width: calc(100% - 2em); color: red; font-size: calc(2ex)", "");
  const TTavraPropertyValue& deferred = style.GetProperty(psid_width);
  ASSERT_EQ(deferred.Kind, vkTokens);
  EXPECT_TRUE(deferred.DeferredCalc);
  EXPECT_TRUE(style.HasDeferredCalc());
  EXPECT_EQ(deferred.Order, 1);

  // The third field is the x-height. At 0, calc(2ex) cannot be worked out and font-size keeps its
  // tokens.
  TTavraCalcContext fontStage{16, 16, 0, 0, 800, 600};
  style.ResolveDeferredCalc(psid_font_size, fontStage);
  EXPECT_EQ(style.GetProperty(psid_font_size).Kind, vkTokens);  // ex fails without an x-height
  // The context and the fixed order may be in force only during the call. Left set, they would
  // leak into whatever is parsed next.
  EXPECT_EQ(CurrentCalcContext(), nullptr);
  EXPECT_EQ(style.FixedOrder(), 0);

  style.ResolveAllDeferredCalc(fontStage);
  const TTavraPropertyValue& width = style.GetProperty(psid_width);
  ASSERT_EQ(width.Kind, vkLength);
  EXPECT_EQ(width.Order, 1);
  EXPECT_EQ(width.Length.Units, cssUnitsCalc);
  // At font size 16 the pixel part is -2 * 16 = -32. The 100% is held apart, as there is no width
  // yet to take it from.
  EXPECT_FLOAT_EQ(width.Length.Value, -32);
  EXPECT_FLOAT_EQ(width.Length.Percent, 100);
  EXPECT_EQ(style.OrderCounter(), 3);  // re-parsing handed out no new order
  // A failed attempt leaves the tokens in place, so a later call with a fuller context can try
  // again.
  EXPECT_EQ(style.GetProperty(psid_font_size).Kind, vkTokens);

  // With an x-height of 8, calc(2ex) gives 2 * 8 = 16.
  TTavraCalcContext withFont{16, 16, 8, 9, 800, 600};
  style.ResolveAllDeferredCalc(withFont);
  EXPECT_EQ(style.GetProperty(psid_font_size).Kind, vkLength);
  EXPECT_FLOAT_EQ(style.GetProperty(psid_font_size).Length.Value, 16);
  EXPECT_EQ(style.GetProperty(psid_font_size).Order, 3);

  // min() with a viewport unit waits too; a later normal declaration still outranks it.
  TTavraStyle later;
  // The waiting min() has order 1 and 3px has order 2, so the tokens are replaced and nothing is
  // left to resolve.
  later.AddDeclarations("margin-top: min(10vw, 50px); margin-top: 3px", "");
  EXPECT_EQ(later.GetProperty(psid_margin_top).Kind, vkLength);
  EXPECT_FALSE(later.GetProperty(psid_margin_top).DeferredCalc);
}

TEST_F(Declarations, PresentationalTextAndCopies) {
  TTavraStyle style;
  style.AddPropertyText(psid_width, " 50% ", "", false);
  EXPECT_EQ(style.GetProperty(psid_width).Length.Units, cssUnitsPercentage);
  // The reader refuses this word, so the 50 from the earlier call stays.
  style.AddPropertyText(psid_width, "bogus", "", false);
  EXPECT_EQ(style.GetProperty(psid_width).Length.Value, 50);

  // The copy needs a token list of its own, or clearing the source would empty it too.
  TTavraPropertyValue tokens = MakeTokensValue(TokenizeCssNormalized("a(b c)", 1), false, false);
  TTavraPropertyValue copy = CopyValue(tokens);
  tokens.Tokens.clear();
  EXPECT_TRUE(tokens.Tokens.empty());
  ASSERT_EQ(copy.Tokens.size(), 1u);
  // The three children are b, the space and c.
  EXPECT_EQ(copy.Tokens[0]->Children.size(), 3u);
}

TEST_F(Declarations, HostileBlocksStayBounded) {
  // Deep nesting and a long list of declarations: no recursion beyond the tokenizer's
  // bound, and the last declaration still wins.
  std::string text = "--deep: " + std::string(100000, '(') + "var(--x)" + std::string(100000, ')') + ";";
  // At 200 levels the var() inside must still be found. For the 100,000 levels above, the test
  // asks only that the text is got through.
  text += "--nested: " + std::string(200, '[') + "var(--x)" + std::string(200, ']') + ";";
  for (int i = 0; i < 20000; ++i) text += "color: red;";
  text += "color: blue";
  TTavraStyle style;
  style.AddDeclarations(text, "");
  EXPECT_EQ(ColorOf(style), "0000FFFF");
  EXPECT_TRUE(style.GetProperty(StringToId("--nested")).HasVar);

  TTavraCssLength l;
  TTavraCssTokenList handMade;
  TTavraCssToken* cursor = nullptr;
  // A chain of 100,000 calc() blocks built by hand, past any tokenizer bound.
  auto root = TTavraCssToken::Create(kCssFunctionBlock);
  root->Value = "calc";
  cursor = root.get();
  for (int i = 0; i < 100000; ++i) {
    auto inner = TTavraCssToken::Create(kCssFunctionBlock);
    // The names alternate from var at i = 0 to calc at i = 99999, so the em added later sits
    // directly inside a calc block.
    inner->Value = i % 2 ? "calc" : "var";
    // The raw pointer is taken before the move. Ownership goes to the parent's list, while cursor
    // goes on pointing at the innermost block.
    TTavraCssToken* next = inner.get();
    cursor->Children.push_back(std::move(inner));
    cursor = next;
  }
  handMade.push_back(std::move(root));
  EXPECT_TRUE(TokensHoldFunction(handMade, "var"));
  EXPECT_FALSE(TokensNeedCalcContext(handMade));
  auto em = TTavraCssToken::CreateNumeric(kCssDimension, 0, "em", 1);
  // One em at the very bottom flips the answer, so the search has to reach the full depth.
  cursor->Children.push_back(std::move(em));
  EXPECT_TRUE(TokensNeedCalcContext(handMade));
  EXPECT_FALSE(ParseCalc(handMade[0]->Children, false, false, l));
  // Tear the chain down from the top without deep recursion in the destructors.
  std::vector<TTavraCssTokenPtr> parts;
  TTavraCssTokenPtr node = std::move(handMade[0]);
  // The child is moved out before clear() runs, which would otherwise destroy the rest of the
  // chain through nested destructors. Each block then lies in parts without children. The loop
  // ends at the em token, which has none.
  while (node) {
    TTavraCssTokenPtr child = node->Children.empty() ? nullptr : std::move(node->Children.List()[0]);
    node->Children.clear();
    parts.push_back(std::move(node));
    node = std::move(child);
  }
}

}  // namespace
}  // namespace tavra

namespace tavra {
namespace {

// Each element holds copies of its matched declarations, so a value stays small: its
// lists cost a pointer while empty, and a copy owns lists of its own.
TEST(DeclaredValues, AreSmallAndTheirCopiesOwnTheirLists) {
  // This is an upper limit, not an exact size: a field added to the value may break it.
  EXPECT_LE(sizeof(TTavraPropertyValue), 136u);
  TTavraPropertyValue lengths = MakeLengthListValue({MakeCssLength(cssUnitsPx, 1), MakeCssLength(cssUnitsPx, 2)}, false);
  TTavraPropertyValue copy = CopyValue(lengths);
  lengths.LengthList.clear();
  EXPECT_TRUE(lengths.LengthList.empty());
  ASSERT_EQ(copy.LengthList.size(), 2u);
  EXPECT_EQ(copy.LengthList[1].Value, 2);
  // The source is a temporary that is gone after this statement, so the words compared below must
  // belong to the copy.
  const TTavraPropertyValue words = CopyValue(MakeStringListValue({"a", "b"}, true));
  EXPECT_EQ(words.StringList.List(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(words.IntList.empty());
}

}  // namespace
}  // namespace tavra
