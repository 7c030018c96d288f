/*
 * Runs CSS text through the sheet parser and checks the selectors, styles, media lists, indexes
 * and font entries that come out. AddCss appends selectors in source order, each pointing at its
 * rule's style and media context. Prepare then sorts them and builds the index lists, while
 * EvaluateMedia settles what Matches answers, so tests that rely on source order look before
 * Prepare. Declared values pass through a global table of property readers, which the fixture
 * fills before each test and empties after it. The last tests compare whole sheets from disk with
 * the JSON a Python script prints for them.
 */
#include "tavra/css/stylesheet.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "tavra/base/stringid.h"
#include "tavra/base/strutils.h"

namespace tavra {
namespace {

// Ends in a slash because file names are appended to it directly.
const std::string kSheetDir = std::string(PELMOR_SOURCE_DIR) + "/tests/data/tavra/sheets/";

// A keyword is stored as its position here (none is 0, grid is 3), and ValueText splits the same
// string to get the name back, so both directions depend on this one order.
constexpr std::string_view kDisplayKeywords = "none;block;inline;grid;flex;table;list-item";

// Stand-ins for the property readers: display reads a few keywords (so a supports test can
// fail on a bad value); every other known property keeps its tokens as text.
void RegisterSheetReaders() {
  // Starts from an empty table, so that a name skipped below cannot be answered by a reader
  // registered earlier.
  ClearPropertyReaders();
  // Walks every interned name and picks out the properties, so a newly known property gets a
  // reader without a list to maintain here.
  for (int32_t id = 0; id < NameCount(); ++id) {
    const std::string& name = IdToString(id);
    if (name.empty() || name[0] == '-' || !IsCssPropertyName(name)) continue;
    RegisterPropertyReader(id, [](TTavraStyle& style, const TTavraDeclarationInput& in) {
      style.AddValue(in.Id, MakeStringValue(CssTokensToText(in.Tokens, 0, -1, false), in.Important));
      return true;
    });
  }
  // Must come after the loop: it replaces the catch-all reader that display was given there, which
  // would accept bogus and make the failing supports cases pass.
  RegisterPropertyReader(psid_display, [](TTavraStyle& style, const TTavraDeclarationInput& in) {
    if (in.Tokens.size() != 1 || in.Tokens[0]->Kind != kCssIdent) return false;
    // The identifier is lowered first, so GRID and grid both give 3. An unknown word gives -1, and
    // returning false then reports the declaration as unreadable.
    const int32_t index = KeywordIndex(LowerIdent(*in.Tokens[0]), kDisplayKeywords, -1, ';');
    if (index < 0) return false;
    style.AddValue(in.Id, MakeKeywordValue(index, in.Important));
    return true;
  });
}

// The reader table outlives a single test, so it is emptied on the way out as well and other
// suites in the binary do not inherit these readers.
class StylesheetTest : public ::testing::Test {
 protected:
  void SetUp() override { RegisterSheetReaders(); }
  void TearDown() override { ClearPropertyReaders(); }
};

// Only the size varies between callers. A test for print media overwrites MediaType on the result.
TTavraMediaFeatures Screen(float width, float height) {
  TTavraMediaFeatures f;
  f.MediaType = kMediaTypeScreen;
  f.Width = width;
  f.Height = height;
  f.Resolution = 96;
  f.Color = 8;
  return f;
}

// A key without rules is looked up as null and not as an empty list, so null counts as zero.
int32_t Count(const TTavraSelectorRefs* list) { return list ? static_cast<int32_t>(list->size()) : 0; }

// The empty block of a still makes a selector and a style, so the sheet holds three selectors but
// two styles: one for a, and one that p and .x share.
TEST_F(StylesheetTest, RuleSharesOneStyleAndIndexesBySubject) {
  TTavraStylesheet sheet;
  sheet.AddCss("a{} p, .x { color: red }", "", 0);
  ASSERT_EQ(sheet.Selectors.size(), 3u);
  ASSERT_EQ(sheet.Styles.size(), 2u);
  const TTavraCssSelector* p = sheet.Selectors[1].get();
  const TTavraCssSelector* x = sheet.Selectors[2].get();
  EXPECT_EQ(p->Style, x->Style);
  EXPECT_EQ(p->Style, sheet.Styles[1].get());
  // Order counts selectors and not rules: a is 0, p is 1, .x is 2, and the counter stands at 3 for
  // the next one.
  EXPECT_EQ(p->Order + 1, x->Order);
  EXPECT_EQ(sheet.SelectorCounter, 3);
  EXPECT_EQ(p->Style->GetProperty(psid_color).Text, "red");
  EXPECT_EQ(sheet.SelectorsForTag(psid_p), nullptr);  // no indexes before Prepare
  EXPECT_EQ(sheet.OtherSelectors(), nullptr);

  // Prepare reorders Selectors in place. The pointers p and x stay good because the vector holds
  // owning pointers, and only those move.
  sheet.Prepare();
  EXPECT_TRUE(sheet.Indexed());
  ASSERT_EQ(Count(sheet.SelectorsForTag(psid_p)), 1);
  EXPECT_EQ(sheet.SelectorsForTag(psid_p)->front(), p);
  ASSERT_EQ(Count(sheet.SelectorsForClass(InternName("x"))), 1);
  EXPECT_EQ(sheet.SelectorsForClass(InternName("x"))->front(), x);
  // Sorted: the class selector (0,1,0) comes after both type selectors.
  EXPECT_EQ(sheet.Selectors.back().get(), x);
}

// A selector is filed once, under one key of its rightmost compound: the id if there is one, else
// the first class, else the tag, else the list of others. So div#a.b is found under a alone, and
// div.b.c under b but not c. Filing it twice would make it a candidate twice.
TEST_F(StylesheetTest, IndexKeysTable) {
  TTavraStylesheet sheet;
  sheet.AddCss("div#a.b {} div.b.c {} * {} .k > p {} p .k {} [title] {} *.z {} #a {} :hover {} ::before {}", "", 0);
  sheet.Prepare();
  EXPECT_EQ(Count(sheet.SelectorsForId(InternName("a"))), 2);
  EXPECT_EQ(Count(sheet.SelectorsForClass(InternName("b"))), 1);  // div.b.c only
  EXPECT_EQ(Count(sheet.SelectorsForClass(InternName("c"))), 0);
  EXPECT_EQ(Count(sheet.SelectorsForClass(InternName("k"))), 1);  // p .k
  EXPECT_EQ(Count(sheet.SelectorsForClass(InternName("z"))), 1);
  EXPECT_EQ(Count(sheet.SelectorsForTag(psid_p)), 1);             // .k > p
  EXPECT_EQ(Count(sheet.SelectorsForTag(psid_div)), 0);
  EXPECT_EQ(Count(sheet.OtherSelectors()), 4);  // *, [title], :hover, ::before
  // Every list keeps the sorted order.
  const TTavraSelectorRefs& ids = *sheet.SelectorsForId(InternName("a"));
  EXPECT_LE(CompareSpecificity(ids[0]->Specificity, ids[1]->Specificity), 0);
  EXPECT_EQ(ids[0]->Compound->TagId, UniversalNameId);  // #a (1,0,0) before div#a.b (1,1,1)
}

// Rules with equal declaration blocks, one after the other, hold one set of values; any
// difference in the tokens or the base keeps them apart, and a change to one rule's style
// leaves the other alone.
TEST_F(StylesheetTest, EqualDeclarationBlocksShareTheirValues) {
  struct TCase {
    const char* Css;
    // Empty means the second rule uses the same base as the first.
    const char* SecondBase;
    bool Shared;
  };
  // Tokens are compared as written, so 1px and 1.0px stay apart although the lengths are equal,
  // and f(red) and f(rgb) differ only inside the function. Equal url() tokens under two bases name
  // different files and must not share.
  const TCase cases[] = {
      {".a{color:red;width:1px} .b > p{color:red;width:1px}", "", true},
      {".a{color:red} .b{color:blue}", "", false},
      {".a{color:red} .b{color:red !important}", "", false},
      {".a{width:1px} .b{width:1.0px}", "", false},
      {".a{background:url(x.png)} .b{background:url(x.png)}", "http://other/", false},
      {".a{color:f(red)} .b{color:f(rgb)}", "", false},
  };
  for (const TCase& c : cases) {
    TTavraStylesheet sheet;
    const std::string css = c.Css;
    // The two rules go in by separate AddCss calls so that each can have its own base, which also
    // shows that sharing reaches across calls. The space before .b is dropped.
    const size_t split = css.find(" .b");
    sheet.AddCss(css.substr(0, split), "http://base/", 0);
    sheet.AddCss(css.substr(split + 1), c.SecondBase[0] ? c.SecondBase : "http://base/", 0);
    ASSERT_EQ(sheet.Styles.size(), 2u) << c.Css;
    const TTavraStyle& first = *sheet.Styles[0];
    const TTavraStyle& second = *sheet.Styles[1];
    ASSERT_NE(first.SharedValues(), nullptr) << c.Css;
    EXPECT_EQ(first.SharedValues() == second.SharedValues(), c.Shared) << c.Css;
    // Both blocks of a case declare the same number of properties, so the counters must agree even
    // when the second block took over the first one's values.
    EXPECT_EQ(second.OrderCounter(), first.OrderCounter()) << c.Css;
  }

  TTavraStylesheet sheet;
  std::string css;
  for (int i = 0; i < 1000; ++i) css += ".c" + std::to_string(i) + " > div * {color:red; width:1px}\n";
  sheet.AddCss(css, "", 0);
  ASSERT_EQ(sheet.Styles.size(), 1000u);
  for (const auto& style : sheet.Styles) ASSERT_EQ(style->SharedValues(), sheet.Styles[0]->SharedValues());
  EXPECT_EQ(sheet.Styles[999]->GetProperty(psid_width).Text, "1px");
  // All thousand styles point at one set of values here, so this write has to give style 1 a set
  // of its own first. Its neighbours on both sides are checked for the old colour.
  sheet.Styles[1]->AddPropertyText(psid_color, "blue", "", false);
  EXPECT_EQ(sheet.Styles[1]->GetProperty(psid_color).Text, "blue");
  EXPECT_EQ(sheet.Styles[0]->GetProperty(psid_color).Text, "red");
  EXPECT_EQ(sheet.Styles[2]->GetProperty(psid_color).Text, "red");
}

// Each index list carries, rule by rule, the first key the ancestor filter needs: the
// nearest ancestor id, else class, else tag, and none for a rule that needs no ancestor.
TEST_F(StylesheetTest, IndexListsCarryTheFirstAncestorKey) {
  TTavraStylesheet sheet;
  sheet.AddCss("* {} .k > p {} #i div * {} ul ~ li * {} a + .k {} div :not(.x) {}", "", 0);
  sheet.Prepare();
  // Bit 32 marks an entry that holds a key, which leaves plain zero free to mean that no ancestor
  // is needed.
  const uint64_t has = uint64_t{1} << 32;
  const TTavraSelectorRun* other = sheet.OtherRun();
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(other->Refs.size(), 4u);  // *, #i div *, ul ~ li *, div :not(.x)
  ASSERT_EQ(other->FirstAncestorKeys.size(), other->Refs.size());
  // Prepare sorted the list by specificity, so entries are found by source order instead of
  // position: * is 0, .k > p is 1, #i div * is 2, and so on to div :not(.x) at 5.
  std::map<int32_t, uint64_t> byOrder;
  for (size_t i = 0; i < other->Refs.size(); ++i) byOrder[other->Refs[i]->Order] = other->FirstAncestorKeys[i];
  EXPECT_EQ(byOrder.at(0), 0u);
  // The div is the nearer ancestor, but an id is preferred to a tag at any distance.
  EXPECT_EQ(byOrder.at(2), has | SelectorFilterKey(kFilterKeyId, InternName("i")));
  EXPECT_EQ(byOrder.at(3), has | SelectorFilterKey(kFilterKeyTag, psid_li));  // ul is a sibling
  // The class inside :not() is no index key, so the rule sits in the list of others and its only
  // ancestor key is the div.
  EXPECT_EQ(byOrder.at(5), has | SelectorFilterKey(kFilterKeyTag, psid_div));
  const TTavraSelectorRun* p = sheet.RunForTag(psid_p);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->FirstAncestorKeys.size(), 1u);
  EXPECT_EQ(p->FirstAncestorKeys[0], has | SelectorFilterKey(kFilterKeyClass, InternName("k")));
  const TTavraSelectorRun* k = sheet.RunForClass(InternName("k"));
  ASSERT_NE(k, nullptr);
  ASSERT_EQ(k->FirstAncestorKeys.size(), 1u);
  EXPECT_EQ(k->FirstAncestorKeys[0], 0u);  // a + .k: a is a sibling, no ancestor needed
  EXPECT_EQ(sheet.SelectorsForTag(psid_p), &p->Refs);
}

// One bad selector drops its whole list, so the valid p beside :bogus goes too, and a block with
// no selector is dropped as well. Neither leaves a style behind, which is why the green rule's
// style is at index 0.
TEST_F(StylesheetTest, InvalidSelectorDropsTheRule) {
  TTavraStylesheet sheet;
  sheet.AddCss("p, :bogus { color: red } { color: blue } p { color: green", "", 0);
  ASSERT_EQ(sheet.Selectors.size(), 1u);
  ASSERT_EQ(sheet.Styles.size(), 1u);
  EXPECT_EQ(sheet.Styles[0]->GetProperty(psid_color).Text, "green");  // an unclosed block still counts
}

TEST_F(StylesheetTest, NestedMediaNeedsEveryEnclosingCondition) {
  TTavraStylesheet sheet;
  sheet.AddCss("@media print { @media (min-width: 100px) { p { color: red } } b { color: blue } }", "", 0);
  ASSERT_EQ(sheet.Selectors.size(), 2u);
  const TTavraCssSelector* p = sheet.Selectors[0].get();
  const TTavraCssSelector* b = sheet.Selectors[1].get();
  ASSERT_TRUE(p->Media && b->Media);
  ASSERT_EQ(p->Media->Lists.size(), 2u);
  ASSERT_EQ(b->Media->Lists.size(), 1u);
  // The outer print list is one object used by both contexts, so the sheet keeps two lists for its
  // two contexts and not three.
  EXPECT_EQ(p->Media->Lists[0], b->Media->Lists[0]);
  EXPECT_EQ(sheet.MediaLists.size(), 2u);
  EXPECT_EQ(sheet.MediaListLists.size(), 2u);

  // Print at 50 wide meets the outer condition but not min-width: 100px, so b applies and p does
  // not.
  TTavraMediaFeatures print = Screen(50, 700);
  print.MediaType = kMediaTypePrint;
  sheet.EvaluateMedia(print);
  EXPECT_FALSE(p->Media->Matches());
  EXPECT_TRUE(b->Media->Matches());
  TTavraMediaFeatures widePrint = print;
  widePrint.Width = 500;
  sheet.EvaluateMedia(widePrint);
  EXPECT_TRUE(p->Media->Matches());
  sheet.EvaluateMedia(Screen(500, 700));
  EXPECT_FALSE(p->Media->Matches());
  EXPECT_FALSE(b->Media->Matches());

  // Reports a change only when some list's answer flips. Going from 50 to 500 wide flips
  // min-width, and going from screen to print flips the print list. From 500 to 900 on screen both
  // lists answer as before, so there is nothing to restyle.
  EXPECT_TRUE(sheet.MediaChanged(print, widePrint));
  EXPECT_TRUE(sheet.MediaChanged(Screen(500, 700), widePrint));
  EXPECT_FALSE(sheet.MediaChanged(Screen(500, 700), Screen(900, 700)));
}

TEST_F(StylesheetTest, AdoptedMediaContextGuardsEveryRule) {
  TTavraStylesheet sheet;
  auto context = std::make_unique<TTavraMediaQueryListList>();
  // The context takes a raw pointer and owns the list until the sheet adopts it, hence the
  // release.
  context->Add(ParseMediaQueryList("(max-width: 600px)").release());
  // Taken before the move below. It stays valid because the sheet keeps the adopted context alive.
  TTavraMediaQueryListList* raw = context.get();
  sheet.AddCss("p { color: red } @media screen { b { color: blue } }", "", 0, std::move(context));
  ASSERT_EQ(sheet.Selectors.size(), 2u);
  EXPECT_EQ(sheet.Selectors[0]->Media, raw);
  EXPECT_EQ(sheet.Selectors[1]->Media->Lists.size(), 2u);
  EXPECT_EQ(sheet.MediaLists.size(), 2u);  // the adopted list and the screen list
  // The sheet's own MediaLists now holds the adopted list, so the context must have given up
  // ownership or the list would be deleted twice.
  EXPECT_FALSE(raw->Owning());
  sheet.EvaluateMedia(Screen(500, 700));
  EXPECT_TRUE(sheet.Selectors[1]->Media->Matches());
  sheet.EvaluateMedia(Screen(900, 700));
  EXPECT_FALSE(sheet.Selectors[0]->Media->Matches());
}

// Conditions are settled while the sheet is added: a false one leaves no selector at all, so
// neither Prepare nor EvaluateMedia is needed. A declaration holds if a registered reader accepts
// it, which is why (a: b) fails. Mixing and with or on one level makes the whole condition false,
// even where one side holds.
TEST_F(StylesheetTest, SupportsConditionsTable) {
  const struct {
    const char* Prelude;
    bool Kept;
  } cases[] = {
      {"(display: grid)", true},
      {"(DISPLAY : grid)", true},
      {"(display: bogus)", false},
      {"(a: b)", false},
      {"(--custom: anything)", true},
      {"(display: grid) and (x) or (y)", false},
      {"(display: grid) and (color: red)", true},
      {"(display: bogus) or (color: red)", true},
      {"(display: bogus) or (x)", false},
      {"(display: grid) AND (color: red)", false},  // operators are lower case
      {"not (display: bogus)", true},
      {"not (display: grid)", false},
      {"not (display: grid) and (color: red)", false},
      {"selector(a > b)", true},
      {"selector(a >)", false},
      {"SELECTOR(a)", false},
      {"foo(a)", false},
      {"((display: grid))", true},
      {"((display: grid) and (not (display: bogus)))", true},
      {"((display: grid) and not (display: bogus))", false},  // "not" needs its own parentheses
      {"(not (display: bogus))", true},
      {"()", false},
      {"", false},
      {"(display: grid) (color: red)", false},
  };
  for (const auto& c : cases) {
    TTavraStylesheet sheet;
    sheet.AddCss(std::string("@supports ") + c.Prelude + " { p { color: red } }", "", 0);
    EXPECT_EQ(sheet.Selectors.size(), c.Kept ? 1u : 0u) << c.Prelude;
  }
}

TEST_F(StylesheetTest, SupportsNestingBeyondTheCapIsFalse) {
  // The depths lie on both sides of the cap, and 5000 shows that very deep input ends in a plain
  // false instead of exhausting the stack. A depth of 2 gives ((display: grid)).
  for (int depth : {10, 200, kMaxSupportsNesting + 5, 5000}) {
    const std::string condition = std::string(depth, '(') + "display: grid" + std::string(depth, ')');
    TTavraStylesheet sheet;
    sheet.AddCss("@supports " + condition + " { p { color: red } }", "", 0);
    EXPECT_EQ(sheet.Selectors.size(), depth <= kMaxSupportsNesting ? 1u : 0u) << depth;
  }
}

TEST_F(StylesheetTest, OtherAtRules) {
  TTavraFontFaceRegistry fonts;
  TTavraStylesheet sheet;
  // Set before AddCss, because font-face rules are recorded during parsing. The registry is
  // declared first so that it outlives the sheet pointing to it.
  sheet.FontFaces = &fonts;
  sheet.AddCss(
      "@charset \"utf-8\"; @import url(a.css); @import 'b.css' print;"
      "@layer base { p { color: red } @layer x { b { color: blue } } } @layer a, b;"
      "@font-face { font-family: F; src: url(f.woff) } @font-face { font-family: G }"
      "@keyframes k { from { color: red } } @page { margin: 1cm } @unknown foo { i { color: red } }",
      "http://h/css/", 0);
  // Only the two rules inside @layer become selectors. The from step of @keyframes, the @page
  // block and the i rule under @unknown leave nothing behind.
  ASSERT_EQ(sheet.Selectors.size(), 2u);
  EXPECT_EQ(sheet.Selectors[0]->Compound->TagId, psid_p);
  // A layer adds no media context, and null means the rule applies under any media.
  EXPECT_EQ(sheet.Selectors[0]->Media, nullptr);
  EXPECT_EQ(sheet.Selectors[1]->Compound->TagId, psid_b);
  // The face G has no src, so it makes no entry.
  ASSERT_EQ(fonts.Entries.size(), 1u);
  EXPECT_EQ(fonts.Entries[0]->Family, "F");
  EXPECT_EQ(fonts.Entries[0]->BaseUrl, "http://h/css/");

  // A sheet without a registry (the user sheet) ignores font-face rules.
  TTavraStylesheet user;
  user.AddCss("@font-face { font-family: F; src: url(f.woff) } p { color: red }", "", 0);
  EXPECT_EQ(user.Selectors.size(), 1u);
  EXPECT_EQ(fonts.Entries.size(), 1u);
}

TEST_F(StylesheetTest, HostileNestingStaysBounded) {
  for (const char* opener : {"@media screen {", "@supports (display: grid) {", "@layer x {"}) {
    // One level below the cap and one above it pin down the limit from both sides, and 20000
    // checks that far deeper input is simply dropped.
    for (int depth : {kMaxSheetNesting - 1, kMaxSheetNesting + 1, 20000}) {
      std::string css;
      for (int i = 0; i < depth; ++i) css += opener;
      // None of the openers is closed: a block cut off by the end of the text still counts, so the
      // rule is kept if its depth is allowed.
      css += "p { color: red }";
      TTavraStylesheet sheet;
      sheet.AddCss(css, "", 0);
      EXPECT_EQ(sheet.Selectors.size(), depth <= kMaxSheetNesting ? 1u : 0u) << opener << depth;
      // Each nested @media may add a context of its own, so the count has to stop at the cap
      // however deep the text goes.
      EXPECT_LE(sheet.MediaListLists.size(), static_cast<size_t>(kMaxSheetNesting)) << opener;
    }
  }
  // Many flat rules are added one by one.
  std::string many;
  // These blocks follow each other instead of nesting, so the nesting cap must not count them.
  for (int i = 0; i < 20000; ++i) many += "@media print { .c" + std::to_string(i) + " { color: red } } ";
  TTavraStylesheet sheet;
  sheet.AddCss(many, "", 0);
  EXPECT_EQ(sheet.Selectors.size(), 20000u);
  sheet.Prepare();
  EXPECT_EQ(Count(sheet.SelectorsForClass(InternName("c19999"))), 1);
}

// --- Structure cross-checked against tinycss2 (rules, selector groups, media nesting,
// winning declarations) and cssselect (specificity) ----------------------------------------

std::string Squeeze(const std::string& text) {
  std::string out;
  for (char c : text) {
    // The cast matters: where char is signed, bytes of 0x80 and above are negative and would be
    // dropped as white space. Spaces inside quoted strings go too, so "a b" and "ab" compare
    // equal.
    if (static_cast<unsigned char>(c) <= ' ') continue;
    out += c == '\'' ? '"' : c;
  }
  return out;
}

// Covers the kinds of value the test sheets are expected to give. Any other kind becomes "?",
// which shows up as a mismatch in CrossCheck.
std::string ValueText(const TTavraPropertyValue& v) {
  switch (v.Kind) {
    case vkString: return Squeeze(v.Text);
    case vkTokens: return Squeeze(CssTokensToText(v.Tokens, 0, -1, false));
    case vkInherit: return "inherit";
    case vkKeyword: {
      std::vector<std::string> names;
      SplitTokens(kDisplayKeywords, names, ";", "", "");
      return v.Keyword >= 0 && v.Keyword < static_cast<int32_t>(names.size()) ? names[static_cast<size_t>(v.Keyword)] : "?";
    }
    default: return "?";
  }
}

nlohmann::json RunTinycss2(const std::string& path) {
  const std::string command = "/usr/bin/python3 " + kSheetDir + "sheet_structure.py " + path;
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    // A failed run may have printed half its JSON, so its output is thrown away and the caller
    // sees null, just as when Python or a module is absent.
    if (pclose(p) != 0) out.clear();
  }
  if (out.empty()) return nullptr;
  return nlohmann::json::parse(out);
}

// Both macros for a null result return from this function, so nothing below runs without the
// script's answer. On CI that is a failure, so the comparison cannot drop out unnoticed; elsewhere
// it is a skip.
void CrossCheck(const std::string& file, size_t minimumRules, size_t fontEntries) {
  const std::string path = kSheetDir + file;
  const nlohmann::json expected = RunTinycss2(path);
  if (expected.is_null()) {
    if (std::getenv("CI")) FAIL() << "needs python3-tinycss2";
    GTEST_SKIP() << "needs python3-tinycss2";
  }
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  TTavraFontFaceRegistry fonts;
  TTavraStylesheet sheet;
  sheet.FontFaces = &fonts;
  sheet.AddCss(text.str(), "", 0);

  // tinycss2's rules, less those whose selectors this engine does not support.
  std::vector<nlohmann::json> rules;
  // The engine's own selector parser does the filtering, which lets Styles[r] and rules[r] be
  // compared by index.
  for (const auto& rule : expected["rules"])
    if (!ParseSelectorText(rule["prelude"].get<std::string>()).empty()) rules.push_back(rule);
  // If the parser began to reject good selectors, both sides would shrink together and still
  // agree. The minimum catches that.
  ASSERT_GE(rules.size(), minimumRules);
  ASSERT_EQ(sheet.Styles.size(), rules.size()) << file;

  size_t next = 0;  // selectors are in source order, rule by rule
  size_t checkedSpecificities = 0;
  for (size_t r = 0; r < rules.size(); ++r) {
    const auto& rule = rules[r];
    const std::string where = file + ": " + rule["prelude"].get<std::string>();
    const TTavraStyle* style = sheet.Styles[r].get();
    const int groups = rule["groups"].get<int>();
    ASSERT_LE(next + static_cast<size_t>(groups), sheet.Selectors.size()) << where;
    // The first selector's context speaks for the rule; the loop below checks that the rest of the
    // group points to the same one.
    const TTavraMediaQueryListList* media = sheet.Selectors[next]->Media;
    const nlohmann::json& specificity = rule["specificity"];
    // Null means there is no specificity to compare for this rule. The count of those compared is
    // checked at the end.
    if (!specificity.is_null()) {
      ASSERT_EQ(specificity.size(), static_cast<size_t>(groups)) << where;
      ++checkedSpecificities;
    }
    for (int g = 0; g < groups; ++g, ++next) {
      const TTavraCssSelector& selector = *sheet.Selectors[next];
      EXPECT_EQ(selector.Style, style) << where;
      EXPECT_EQ(selector.Media, media) << where;
      if (!specificity.is_null()) {
        EXPECT_EQ((std::vector<int>{selector.Specificity.Ids, selector.Specificity.Classes, selector.Specificity.Types}),
                  specificity[static_cast<size_t>(g)].get<std::vector<int>>())
            << where;
      }
    }
    // One number per enclosing @media, outermost first, giving its comma-separated queries: a rule
    // in @media print, screen and then @media (min-width: 1px) gives 2, 1. Outside any @media it
    // stays empty.
    std::vector<int> queryCounts;
    if (media)
      for (const TTavraMediaQueryList* list : media->Lists) queryCounts.push_back(static_cast<int>(list->Queries.size()));
    EXPECT_EQ(queryCounts, rule["media"].get<std::vector<int>>()) << where;

    std::map<std::string, std::pair<std::string, bool>> want, got;
    // The script's text is compared as it comes, so it has to be in the form Squeeze produces.
    // Names unknown to the engine are left out because they have no reader.
    for (const auto& [name, value] : rule["decls"].items())
      if (IsCssPropertyName(name)) want[name] = {value[0].get<std::string>(), value[1].get<bool>()};
    for (const auto& [id, value] : style->Properties()) got[IdToString(id)] = {ValueText(value), value.Important};
    EXPECT_EQ(got, want) << where;
  }
  // Fails if the sheet made selectors that no rule accounts for.
  EXPECT_EQ(next, sheet.Selectors.size());
  // At least half must have been compared: with 30 rules, 15 is enough and 14 is not.
  EXPECT_GE(checkedSpecificities * 2, rules.size()) << "cssselect read too few of the rules";
  EXPECT_EQ(fonts.Entries.size(), fontEntries);
  // The script may count more faces than the registry holds, since a face without a source makes
  // no entry.
  EXPECT_GE(expected["fontFaces"].get<size_t>(), fontEntries);
}

TEST_F(StylesheetTest, NormaliseSheetMatchesTinycss2) { CrossCheck("normalize-like.css", 30, 0); }
TEST_F(StylesheetTest, NestedMediaSheetMatchesTinycss2) {
  CrossCheck("nested-media.css", 15, 1);  // the second font-face rule has no source
}

}  // namespace
}  // namespace tavra
