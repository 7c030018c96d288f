/*
 * Follows CSS from tokens to rules and declarations. ParseCssRules groups tokens into raw rules,
 * and ParseCssDeclarations then splits a rule's block into declarations and nested rules. Describe
 * writes token trees as short strings, so that most expectations fit on one line. Other tests
 * cover the token list helpers and the nesting limit, and the last one compares whole style sheets
 * with Python's tinycss2.
 */
#include "tavra/css/cssparser.h"
#include "tests/tavra/support/python.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <unistd.h>

namespace tavra {
namespace {

using nlohmann::json;

// Declared ahead because the two overloads call each other: a token describes its children as a
// list, and a list describes each token.
std::string Describe(const TTavraCssTokenList& list);

std::string Describe(const TTavraCssToken& t) {
  if (t.Kind == kCssFunctionBlock) return t.Value + "(" + Describe(t.Children) + ")";
  if (IsBlock(t)) {
    // A block's Kind is -100 minus the code of its opening character. For "(", code 40, Kind is
    // -140, and -100 + 140 gives 40 back.
    const char open = static_cast<char>(-100 - t.Kind);
    return std::string(1, open) + Describe(t.Children) + static_cast<char>(MatchingCloser(open));
  }
  switch (t.Kind) {
    case kCssWhitespace: return "_";
    case kCssIdent: return "ident:" + t.Value;
    case kCssCdo: return "CDO";
    case kCssCdc: return "CDC";
    case kCssUrl: return "url:" + t.Value;
    // Numbers, delimiters and the rest appear as written in the source, so "1px" stays "1px".
    default: return t.Source;
  }
}

std::string Describe(const TTavraCssTokenList& list) {
  std::string out;
  for (const auto& t : list) out += (out.empty() ? "" : " ") + Describe(*t);
  return out;
}

TEST(CssRules, RulesAndBlocks) {
  auto rules = ParseCssRules(TokenizeCss("a{color:red}"), true);
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0]->Kind, 0);
  EXPECT_EQ(Describe(rules[0]->Prelude), "ident:a");
  ASSERT_TRUE(rules[0]->Block);
  EXPECT_EQ(Describe(rules[0]->Block->Children), "ident:color : ident:red");

  // A prelude that runs to the end without a block gives no rule, but the end of the text closes a
  // block already opened and keeps its rule.
  EXPECT_TRUE(ParseCssRules(TokenizeCss("a"), true).empty());
  auto open = ParseCssRules(TokenizeCss("a {"), true);
  ASSERT_EQ(open.size(), 1u);
  EXPECT_TRUE(open[0]->Block->Children.empty());
  auto unclosed = ParseCssRules(TokenizeCss("a { b: c"), true);
  ASSERT_EQ(unclosed.size(), 1u);
  EXPECT_EQ(Describe(unclosed[0]->Block->Children), "_ ident:b : _ ident:c");

  auto import = ParseCssRules(TokenizeCss("@import url(x.css);"), true);
  ASSERT_EQ(import.size(), 1u);
  EXPECT_EQ(import[0]->Kind, 1);
  EXPECT_EQ(import[0]->Name, "import");
  EXPECT_EQ(Describe(import[0]->Prelude), "_ url:x.css");
  // An at-rule ended by a semicolon has a null Block, so Block must be tested before use.
  EXPECT_FALSE(import[0]->Block);
  auto media = ParseCssRules(TokenizeCss("@MEDIA screen{}"), true);
  // The name keeps its source spelling, so a comparison with "media" has to ignore case.
  EXPECT_EQ(media[0]->Name, "MEDIA");
  ASSERT_TRUE(media[0]->Block);

  auto top = ParseCssRules(TokenizeCss("<!-- a {} -->"), true);
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(Describe(top[0]->Prelude), "ident:a _");
  // With false, the comment markers are ordinary prelude tokens. The closing one then starts a
  // rule that never gets a block, so the count is still one.
  auto inner = ParseCssRules(TokenizeCss("<!-- a {} -->"), false);
  ASSERT_EQ(inner.size(), 1u);
  EXPECT_EQ(Describe(inner[0]->Prelude), "CDO _ ident:a _");
}

TEST(CssRules, Declarations) {
  struct Case {
    const char* text;
    std::vector<std::tuple<std::string, std::string, bool>> expected;
  };
  // Property names are lowercased except those starting with "--", and values keep their case. An
  // entry that is not a declaration is dropped up to the next semicolon, while a semicolon inside
  // a block ends nothing. The importance mark is cut from the value, which may leave it empty.
  const Case cases[] = {
      {"color: red; ; margin:0", {{"color", "ident:red", false}, {"margin", "0", false}}},
      {"COLOR:Red", {{"color", "ident:Red", false}}},
      {"--Main-Color: x", {{"--Main-Color", "ident:x", false}}},
      {"color red; width: 1px", {{"width", "1px", false}}},
      {"color: red !important", {{"color", "ident:red", true}}},
      {"color: red!important", {{"color", "ident:red", true}}},
      {"color: red ! IMPORTANT", {{"color", "ident:red", true}}},
      {"color: !important", {{"color", "", true}}},
      {"color: important", {{"color", "ident:important", false}}},
      {"a: (b; c); d: e", {{"a", "(ident:b ; _ ident:c)", false}, {"d", "ident:e", false}}},
      {"1px; x: y", {{"x", "ident:y", false}}},
  };
  for (const auto& c : cases) {
    std::vector<TTavraCssRawDeclaration> declarations;
    TTavraCssRawRuleList rules;
    ParseCssDeclarations(TokenizeCss(c.text), declarations, rules);
    // Must stop on a mismatch, because the loop indexes the expected list by the number of
    // declarations found.
    ASSERT_EQ(declarations.size(), c.expected.size()) << c.text;
    for (size_t i = 0; i < declarations.size(); ++i) {
      EXPECT_EQ(declarations[i].Name, std::get<0>(c.expected[i])) << c.text;
      EXPECT_EQ(Describe(declarations[i].Value), std::get<1>(c.expected[i])) << c.text;
      EXPECT_EQ(declarations[i].Important, std::get<2>(c.expected[i])) << c.text;
    }
  }
  std::vector<TTavraCssRawDeclaration> declarations;
  TTavraCssRawRuleList rules;
  ParseCssDeclarations(TokenizeCss("color: red; @media x { } & .b { c: d }"), declarations, rules);
  EXPECT_EQ(declarations.size(), 1u);
  // The at-rule and the nested "& .b" rule both land in the second list, apart from the
  // declaration before them.
  EXPECT_EQ(rules.size(), 2u);
}

TEST(CssRules, TokenListTools) {
  auto list = TokenizeCssNormalized("1px, 2px ,(a, b)", 1);
  const auto groups = SplitTokensAtCommas(list);
  // The comma in "(a, b)" sits among the block's children, so only the two outer commas split the
  // list.
  EXPECT_EQ(groups.size(), 3u);
  // There is one group more than there are commas, so an empty list still gives one and a trailing
  // comma adds an empty last group.
  EXPECT_EQ(SplitTokensAtCommas(TTavraCssTokenList{}).size(), 1u);
  EXPECT_EQ(SplitTokensAtCommas(TokenizeCss("a,")).size(), 2u);

  auto empty = TokenizeCssNormalized("f()", 1);
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0]->Kind, kCssFunctionBlock);
  EXPECT_FALSE(TokensValid(empty));
  auto bad = TokenizeCssNormalized("(a]", 1);
  // A "]" does not close "(": it stays as a token inside the block, which ends with the text, and
  // makes the list invalid.
  EXPECT_EQ(Describe(bad), "(ident:a ])");
  EXPECT_FALSE(TokensValid(bad));
  EXPECT_TRUE(TokensValid(TokenizeCssNormalized("f(a) b", 1)));
  EXPECT_TRUE(ValueTokensValid(TokenizeCssNormalized("a b", 1), 1));
  EXPECT_FALSE(ValueTokensValid(TokenizeCssNormalized("a ! b", 1), 0));
  EXPECT_FALSE(ValueTokensValid(TokenizeCssNormalized("a", 1), 1));

  auto stripped = TokenizeCssNormalized("a ( b )", 3);
  // The space shown comes from Describe; a whitespace token would appear as "_", so both the outer
  // and the inner ones are gone.
  EXPECT_EQ(Describe(stripped), "ident:a (ident:b)");
  // A predicate keeps the whitespace between "<" and "=".
  auto media = TokenizeCssNormalized("(width < = 5px)", 3, [](const TTavraCssToken* before, const TTavraCssToken* after) {
    return before && after && (before->Kind == '<' || before->Kind == '>') && after->Kind == '=';
  });
  EXPECT_EQ(Describe(media), "(ident:width < _ = 5px)");
  // Long lists are rebuilt once, with the same result.
  std::string many;
  for (int i = 0; i < 100; ++i) many += "a ";
  auto longList = TokenizeCssNormalized(many, 3);
  EXPECT_EQ(longList.size(), 100u);

  auto trim = TokenizeCss("  a b  ");
  TrimWhitespaceTokens(trim);
  EXPECT_EQ(Describe(trim), "ident:a _ ident:b");
  // Negative indexes count from the end, so -1 is the last of the three tokens. An index past the
  // end gives null.
  EXPECT_EQ(TokenAt(trim, -1)->Value, "b");
  EXPECT_EQ(TokenAt(trim, 3), nullptr);
  EXPECT_EQ(CssTokensToText(TokenizeCssNormalized("f( a ,b ) [c]", 3), 0, -1, true), "f(a , b) [c]");
}

TEST(CssRules, NestingStopsAt256Levels) {
  auto list = TokenizeCssNormalized(std::string(300, '('), 1);
  ASSERT_EQ(list.size(), 1u);
  int depth = 0;
  const TTavraCssToken* at = list[0].get();
  // Each level holds at most one block, so following the first child counts the levels.
  while (at) {
    ++depth;
    at = at->Children.empty() ? nullptr : at->Children[0].get();
  }
  EXPECT_EQ(depth, 257);
  // A million openers and closers: the levels past 256 are skipped, and what follows the
  // last closer is back at the top level.
  auto huge = TokenizeCssNormalized(std::string(1000000, '[') + std::string(1000000, ']') + " x", 1);
  // The three are the outer block, the space and x. If closers of skipped levels were not counted,
  // stray "]" tokens would raise this number.
  ASSERT_EQ(huge.size(), 3u);
  EXPECT_EQ(huge[2]->Value, "x");
}

TEST(CssRules, AgreeWithTinycss2) {
  // Prints one object per rule, with "decls" present only if the rule has a block. Parse errors
  // and nested rules are filtered out by type, so the C++ side has to build the same shape.
  const std::string script = R"(
import sys, json, tinycss2
css = open(sys.argv[1]).read()
out = []
for r in tinycss2.parse_stylesheet(css, skip_comments=True, skip_whitespace=True):
    if r.type not in ("qualified-rule", "at-rule"): continue
    d = {"at": r.type == "at-rule", "name": getattr(r, "at_keyword", ""), "prelude": tinycss2.serialize(r.prelude).strip()}
    if r.content is not None:
        d["decls"] = [[x.name, tinycss2.serialize(x.value).strip(), x.important]
                      for x in tinycss2.parse_declaration_list(r.content, skip_comments=True, skip_whitespace=True)
                      if x.type == "declaration"]
    out.append(d)
print(json.dumps(out))
)";
  const char* sheets[] = {
      "html{line-height:1.15;-webkit-text-size-adjust:100%}body{margin:0}main{display:block}"
      "h1{font-size:2em;margin:.67em 0}hr{box-sizing:content-box;height:0;overflow:visible}"
      "abbr[title]{border-bottom:none;text-decoration:underline dotted}b,strong{font-weight:bolder}"
      "sub,sup{font-size:75%;line-height:0;position:relative;vertical-align:baseline}sub{bottom:-.25em}",
      "@media screen and (max-width: 600px) { .a > .b + c ~ d { width: calc(100% - 2px) !important; } }\n"
      "@media print { @media (min-width: 1px) { p { color: #abc } } }\n@charset utf-8;\n"
      "/* comment */ a:hover::before { content: none; margin : 0 auto ; }",
      "@font-face{font-family:x;src:url(a.woff)}\n.x{ --custom: { a b } ; color: RED !IMPORTANT ; }\n"
      "div  p , q{ a : b ; ; c : d e f }\n@import url(x.css) screen;\n.y{}\n#id[lang|=en]{ z-index: -3 }",
  };
  for (const char* sheet : sheets) {
    const std::string text = test::RunPython(script, sheet);
    ASSERT_FALSE(text.empty()) << "python3-tinycss2 did not run";
    const json expected = json::parse(text);
    json ours = json::array();
    for (const auto& rule : ParseCssRules(TokenizeCss(sheet), true)) {
      json d = {{"at", rule->Kind == 1}, {"name", rule->Name}};
      std::string prelude = CssTokensToText(rule->Prelude, 0, -1, false);
      while (!prelude.empty() && prelude.back() == ' ') prelude.pop_back();
      while (!prelude.empty() && prelude.front() == ' ') prelude.erase(0, 1);
      d["prelude"] = prelude;
      // The key is left out for a rule without a block, as in the script; an empty list would
      // compare as different.
      if (rule->Block) {
        std::vector<TTavraCssRawDeclaration> declarations;
        // Collected only because the call needs somewhere to put them; the script reports
        // declarations alone.
        TTavraCssRawRuleList nested;
        ParseCssDeclarations(rule->Block->Children, declarations, nested);
        json decls = json::array();
        for (const auto& decl : declarations)
          decls.push_back({decl.Name, CssTokensToText(decl.Value, 0, -1, false), decl.Important});
        d["decls"] = decls;
      }
      ours.push_back(d);
    }
    // The whole sheet is compared at once: rule and declaration order count, the order of keys in
    // an object does not.
    EXPECT_EQ(ours, expected) << sheet;
  }
}

}  // namespace
}  // namespace tavra
