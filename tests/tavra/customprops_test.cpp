/*
 * Checks how var() references to custom properties are replaced, from declaration text to the
 * value an element ends up with. AddDeclarations stores values as tokens, ResolveVarReferences
 * substitutes references by looking at the element and its ancestors, and a registered reader then
 * parses the result for an ordinary property. Property readers are shared between tests, so a test
 * that registers one clears them at its end. Further tests cover base URLs, substitution in plain
 * text, and the limits that stop runaway expansion, both per value and across a whole restyle.
 */
#include "tavra/style/customprops.h"

#include <gtest/gtest.h>

#include "tavra/css/colors.h"
#include "tavra/css/cssparser.h"
#include "tavra/dom/htmltag.h"
#include "tavra/style/styleapply.h"
#include "tavra/base/stringid.h"

namespace tavra {
namespace {

// color as the engine reads it, so substituted values are parsed by a real reader.
void RegisterColorReader() {
  // Accepts exactly one token that is a colour. When substitution leaves no token or several, it
  // returns false and the declaration keeps its var(), which the table below sees as "unresolved".
  RegisterPropertyReader(psid_color, [](TTavraStyle& style, const TTavraDeclarationInput& in) {
    TTavraWebColor c;
    if (in.Tokens.size() != 1 || !ParseColorToken(*in.Tokens[0], c)) return false;
    style.AddValue(in.Id, MakeColorValue(c, in.Important));
    return true;
  });
}

// Two elements, resolved parent first as in a walk down the document, so the child meets root
// values whose own references are already replaced.
struct Tree {
  TTavraHtmlTag root{nullptr}, child{nullptr};
  Tree(const std::string& rootCss, const std::string& childCss) {
    root.AppendChild(&child);
    root.Declarations.AddDeclarations(rootCss, "http://root/");
    child.Declarations.AddDeclarations(childCss, "http://child/");
    ResolveVarReferences(root.Declarations, &root);
    ResolveVarReferences(child.Declarations, &child);
  }
  // Both elements are members and child is destroyed first, so it is unlinked before root could be
  // left pointing at it.
  ~Tree() { root.RemoveChild(&child); }
  // Gives RRGGBBAA for a parsed colour, "unresolved" for tokens that still hold var(), and "none"
  // for anything else.
  std::string Color() {
    const TTavraPropertyValue& v = child.Declarations.GetProperty(psid_color);
    return v.Kind == vkColor ? WebColorToHex(v.Color) : (v.Kind == vkTokens && v.HasVar ? "unresolved" : "none");
  }
};

// Two rows traced: with "--y: var(--z, navy)" the root finds no --z and stores navy, which the
// child's var(--y) then picks up as 000080FF. With "--e:" the reference is replaced by nothing,
// leaving the single token red, whereas the empty fallback in var(--none,) leaves no token for the
// reader.
TEST(CustomProperties, SubstitutionTable) {
  RegisterColorReader();
  struct TCase {
    const char* Root;
    const char* Child;
    const char* Want;
  } cases[] = {
      {"--main: red", "color: var(--main)", "FF0000FF"},
      {"--Main: red", "color: var(--main)", "unresolved"},  // names keep their case
      {"", "color: var(--none, blue)", "0000FFFF"},
      {"", "color: var(--none)", "unresolved"},
      {"", "color: var(--none,)", "unresolved"},
      {"--a: var(--b); --b: var(--a)", "color: var(--a)", "unresolved"},
      {"--a: var(--a)", "color: var(--a)", "unresolved"},
      {"", "--a: var(--b); --b: var(--a); color: var(--a, red)", "unresolved"},  // a cycle is no fallback case
      {"", "color: var(--x, var(--y, green))", "008000FF"},
      {"--y: lime", "color: var(--x, var(--y))", "00FF00FF"},
      {"--y: var(--z, navy)", "color: var(--y)", "000080FF"},
      {"--c: var(--d); --d: teal", "color: var(--c)", "008080FF"},
      {"--c: red", "--c: blue; color: var(--c)", "0000FFFF"},  // the nearest declaration
      {"", "color: var( --x, red)", "FF0000FF"},  // white space was removed with the declaration
      {"", "color: var(x, red)", "unresolved"},
      {"", "color: var(--x red)", "unresolved"},
      {"--x: inherit", "color: var(--x, red)", "FF0000FF"},  // inherit is no token list
      {"--e:", "color: var(--e) red", "FF0000FF"},
  };
  for (const auto& c : cases) {
    Tree t(c.Root, c.Child);
    EXPECT_EQ(t.Color(), c.Want) << c.Root << " / " << c.Child;
  }
  ClearPropertyReaders();
}

TEST(CustomProperties, DeclaringAndReparsing) {
  RegisterColorReader();
  TTavraHtmlTag e(nullptr);
  // An unmatched closing bracket or a stray "!" drops the declaration, and so does the bare name
  // "--". An empty value and balanced brackets are kept.
  e.Declarations.AddDeclarations("--x: ); --y: a ! b; --z:; --w: a (b) [c]; --: 1", "");
  EXPECT_FALSE(e.Declarations.HasProperty(StringToId("--x")));
  EXPECT_FALSE(e.Declarations.HasProperty(StringToId("--y")));
  ASSERT_TRUE(e.Declarations.HasProperty(StringToId("--z")));
  EXPECT_TRUE(e.Declarations.GetProperty(StringToId("--z")).Tokens.empty());
  EXPECT_TRUE(e.Declarations.HasProperty(StringToId("--w")));
  EXPECT_FALSE(e.Declarations.HasProperty(StringToId("--")));

  // The substituted value keeps its rank; a custom property that held var() becomes plain tokens.
  e.Declarations.AddDeclarations("--c: red; --d: var(--c); color: var(--d) !important", "");
  // Copied out before resolving, because the resolved value replaces the one stored here and must
  // carry the same order.
  const int32_t order = e.Declarations.GetProperty(psid_color).Order;
  ResolveVarReferences(e.Declarations, &e);
  const TTavraPropertyValue& color = e.Declarations.GetProperty(psid_color);
  EXPECT_EQ(color.Kind, vkColor);
  EXPECT_EQ(color.Order, order);
  EXPECT_TRUE(color.Important);
  const TTavraPropertyValue& d = e.Declarations.GetProperty(StringToId("--d"));
  EXPECT_EQ(d.Kind, vkTokens);
  EXPECT_FALSE(d.HasVar);
  EXPECT_EQ(CssTokensToText(d.Tokens, 0, -1, false), "red");
  ClearPropertyReaders();
}

TEST(CustomProperties, UrlsKeepTheirDeclarationsBase) {
  TTavraHtmlTag root(nullptr), child(nullptr);
  root.AppendChild(&child);
  root.Declarations.AddDeclarations("--img: url(a.png); --plain: x", "http://sheet/");
  TTavraCssTokenList tokens = TokenizeCssNormalized("var(--img)", 1 | 2);
  std::string base = "http://element/";
  ResolveVarsInTokens(psid_background_image, tokens, &child, base);
  EXPECT_EQ(base, "http://sheet/");
  EXPECT_EQ(CssTokensToText(tokens, 0, -1, false), "url(a.png)");
  tokens = TokenizeCssNormalized("var(--plain)", 1 | 2);
  base = "http://element/";
  ResolveVarsInTokens(psid_background_image, tokens, &child, base);
  EXPECT_EQ(base, "http://element/");
  root.RemoveChild(&child);
}

// Works on text and is strict about its form: the function name may be in any case, but a space
// after the bracket or before the comma leaves the call untouched.
TEST(CustomProperties, SubstitutionInText) {
  TTavraHtmlTag e(nullptr);
  e.Declarations.AddDeclarations("--c: green", "");
  EXPECT_EQ(SubstituteVarReferences("fill: var(--c)", &e), "fill: green");
  EXPECT_EQ(SubstituteVarReferences("fill: VAR(--c); stroke: var(--c)", &e), "fill: green; stroke: green");
  EXPECT_EQ(SubstituteVarReferences("fill: var( --c)", &e), "fill: var( --c)");
  EXPECT_EQ(SubstituteVarReferences("fill: var(--c , red)", &e), "fill: var(--c , red)");
  EXPECT_EQ(SubstituteVarReferences("fill: blue", &e), "fill: blue");
  // A plain element is not an HTML tag and the text comes back unchanged.
  TTavraElement plain(nullptr);
  EXPECT_EQ(SubstituteVarReferences("fill: var(--c)", &plain), "fill: var(--c)");
  EXPECT_TRUE(HasVarCall("x VaR(y"));
  EXPECT_FALSE(HasVarCall("variable (x)"));
}

TEST(CustomProperties, LimitsLeaveValuesUnresolved) {
  TTavraHtmlTag e(nullptr);
  // Each property doubles the previous one: 2^17 tokens is past the 65536 of one value.
  std::string css = "--a0: x;";
  // The count doubles at each step: --a10 has 2^10 = 1024 tokens and fits, while --a17 would have
  // 131072. White space between the two references adds no tokens.
  for (int i = 1; i <= 17; ++i)
    css += " --a" + std::to_string(i) + ": var(--a" + std::to_string(i - 1) + ") var(--a" + std::to_string(i - 1) + ");";
  e.Declarations.AddDeclarations(css + " --big: var(--a17); --fine: var(--a10)", "");
  ResolveVarReferences(e.Declarations, &e);
  EXPECT_TRUE(e.Declarations.GetProperty(StringToId("--big")).HasVar);
  const TTavraPropertyValue& fine = e.Declarations.GetProperty(StringToId("--fine"));
  EXPECT_FALSE(fine.HasVar);
  EXPECT_EQ(fine.Tokens.size(), 1024u);

  // A long chain of deeply nested values fails instead of exhausting the stack.
  TTavraHtmlTag deep(nullptr);
  std::string chain = "--p0: x;";
  // The chain has 250 properties, below the limit of 256 tested next, but each adds 200 brackets,
  // so full expansion would nest almost 50000 levels deep. Nesting therefore has to be limited
  // separately from chain length.
  for (int i = 1; i < 250; ++i) {
    chain += " --p" + std::to_string(i) + ": " + std::string(200, '(') + "var(--p" + std::to_string(i - 1) + ")" +
             std::string(200, ')') + ";";
  }
  deep.Declarations.AddDeclarations(chain, "");
  TTavraCssTokenList tokens = TokenizeCssNormalized("var(--p249)", 1 | 2);
  std::string base;
  ResolveVarsInTokens(psid_color, tokens, &deep, base);
  // Failure leaves the caller's list as it was: the whole call is still one function block token.
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0]->Kind, kCssFunctionBlock);  // still var()

  // Chains longer than 256 properties fail.
  TTavraHtmlTag longChain(nullptr);
  std::string links = "--q0: x;";
  // --q300 reaches back over 301 properties and fails; --q200 needs 201 and resolves to x.
  for (int i = 1; i <= 300; ++i) links += " --q" + std::to_string(i) + ": var(--q" + std::to_string(i - 1) + ");";
  longChain.Declarations.AddDeclarations(links, "");
  tokens = TokenizeCssNormalized("var(--q300)", 1 | 2);
  ResolveVarsInTokens(psid_color, tokens, &longChain, base);
  EXPECT_EQ(CssTokensToText(tokens, 0, -1, false), "var(--q300)");
  tokens = TokenizeCssNormalized("var(--q200)", 1 | 2);
  ResolveVarsInTokens(psid_color, tokens, &longChain, base);
  EXPECT_EQ(CssTokensToText(tokens, 0, -1, false), "x");
}

// One long custom property copied onto every element stops at the restyle's budget.
TEST(CustomProperties, RestyleBudgetHoldsOnTenThousandElements) {
  EXPECT_GE(kVarRestyleBudget, 1000000);
  EXPECT_LE(kVarRestyleBudget, 10000000);
  TTavraHtmlTag root(nullptr);
  std::string value;
  for (int i = 0; i < 100; ++i) value += " x" + std::to_string(i);
  root.Declarations.AddDeclarations("--a:" + value, "");
  std::vector<std::unique_ptr<TTavraHtmlTag>> elements;
  for (int i = 0; i < 10000; ++i) {
    elements.push_back(std::make_unique<TTavraHtmlTag>(nullptr));
    root.AppendChild(elements.back().get());
    elements.back()->Declarations.AddDeclarations("--b: var(--a)", "");
  }
  int64_t copied = 0;
  size_t resolved = 0;
  {
    // Takes effect by existing: the calls below are not handed the budget, yet draw on it until
    // the block ends. Each element copies 100 tokens, so 200000 is used up after 2000 elements and
    // the other 8000 keep their var().
    TTavraVarRestyleBudget budget(200000);
    for (auto& e : elements) {
      ResolveVarReferences(e->Declarations, e.get());
      const TTavraPropertyValue& b = e->Declarations.GetProperty(StringToId("--b"));
      if (!b.HasVar) {
        ++resolved;
        copied += static_cast<int64_t>(b.Tokens.size());
      }
    }
    EXPECT_EQ(budget.Remaining(), 0);
  }
  EXPECT_EQ(resolved, 2000u);
  EXPECT_LE(copied, 200000);
  EXPECT_TRUE(elements.back()->Declarations.GetProperty(StringToId("--b")).HasVar);
  // Without a restyle budget, only the per-value limit applies.
  ResolveVarReferences(elements.back()->Declarations, elements.back().get());
  EXPECT_FALSE(elements.back()->Declarations.GetProperty(StringToId("--b")).HasVar);
  // The elements belong to the vector, which is destroyed before root, so root's list of them is
  // emptied first.
  root.Children.clear();
}

// A rule of many custom properties over many elements copies their product; the restyle's
// budget stops the copying (ordinary properties still apply), so a page of 20000 custom
// properties on 500 elements no longer takes gigabytes.
TEST(CustomProperties, RestyleBudgetCapsCopiedDeclarations) {
  EXPECT_GE(kCustomPropertyRestyleBudget, 100000);
  EXPECT_LE(kCustomPropertyRestyleBudget, 4000000);
  TTavraStyle rule;
  std::string text = "color: red;";
  for (int i = 0; i < 200; ++i) text += " --w" + std::to_string(i) + ": a b;";
  rule.AddDeclarations(text, "");
  std::vector<std::unique_ptr<TTavraHtmlTag>> elements;
  {
    // One element costs 200 * (2 + 1) = 600, and 30000 / 600 gives the 50 that receive the custom
    // properties in full. That makes the 10000 values expected below.
    TTavraVarRestyleBudget budget(kVarRestyleBudget, 30000);  // 50 elements: 200 values of 2 tokens + 1
    for (int i = 0; i < 1000; ++i) {
      elements.push_back(std::make_unique<TTavraHtmlTag>(nullptr));
      AddTagStyle(*elements.back(), rule);
    }
    EXPECT_EQ(budget.DeclarationsRemaining(), 0);
  }
  size_t customValues = 0, colored = 0;
  for (const auto& e : elements) {
    // The one subtracted is color. Each element has it even after the budget is gone, so the
    // unsigned size never wraps below zero.
    customValues += e->Declarations.Properties().size() - 1;
    colored += e->Declarations.HasProperty(psid_color);
  }
  EXPECT_EQ(customValues, 10000u);
  EXPECT_EQ(colored, 1000u);
  EXPECT_EQ(elements[0]->Declarations.GetProperty(StringToId("--w7")).Tokens.size(), 2u);
  EXPECT_FALSE(elements.back()->Declarations.HasProperty(StringToId("--w7")));
  // Outside a restyle nothing is capped.
  TTavraHtmlTag free(nullptr);
  AddTagStyle(free, rule);
  // All 200 custom properties plus color, since the budget ended with its block.
  EXPECT_EQ(free.Declarations.Properties().size(), 201u);
}

}  // namespace
}  // namespace tavra
