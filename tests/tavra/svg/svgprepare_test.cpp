#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "svgtest.h"
#include "tavra/svg/prepare.h"

namespace tavra {
namespace {

using namespace svgtest;

TEST(SvgPrepare, RecognisesSvgText) {
  const struct {
    const char* Name;
    std::string Text;
    bool Svg;
  } cases[] = {
      {"prolog before upper case",
       "\xEF\xBB\xBF<?xml version='1.0'?>\n<!-- c -->\n<!DOCTYPE svg [ <!ENTITY a \"x>y\"> <!-- > --> ]>\n<SVG>", true},
      {"svgx counts", "<svgx>", true},
      {"blank after less-than", "< svg>", false},
      {"html first", "<html><svg></html>", false},
      {"three bytes", "<sv", false},
      {"plain svg", "  <svg", true},
      {"unterminated comment", "<!-- <svg>", false},
      {"unterminated declaration", "<!DOCTYPE [ <svg>", false},
      {"bracket depth never below zero", "<!DOCTYPE ]]> <svg>", true},
      {"quoted bracket", "<!DOCTYPE x \"[\"> <svg>", true},
      {"text", "hello <svg>", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSvgText(c.Text), c.Svg) << c.Name;
  std::string late(5000, ' ');
  late.replace(4097, 4, "<svg");
  EXPECT_FALSE(IsSvgBuffer(reinterpret_cast<const uint8_t*>(late.data()), static_cast<int64_t>(late.size())));
  EXPECT_TRUE(IsSvgText(late));
  EXPECT_FALSE(IsSvgBuffer(nullptr, 10));
  EXPECT_FALSE(IsSvgBuffer(reinterpret_cast<const uint8_t*>("<svg>"), 0));
  EXPECT_TRUE(IsSvgBuffer(reinterpret_cast<const uint8_t*>("<svg>"), 5));
}

std::string Expanded(std::string text, TTavraEntityStats* stats = nullptr) {
  RemoveDoctype(text, stats);
  return text;
}

TEST(SvgPrepare, ExpandsInternalEntities) {
  const struct {
    const char* Name;
    std::string Text;
    std::string Result;
  } cases[] = {
      {"simple", "<!DOCTYPE svg [<!ENTITY ns 'http://x'>]><svg a='&ns;'>&ns;&ns</svg>", "<svg a='http://x'>http://x&ns</svg>"},
      {"self reference once", "<!DOCTYPE s [<!ENTITY e 'a&e;'>]><s>&e;&e;</s>", "<s>a&e;a&e;</s>"},
      {"later declaration expands inside an earlier value", "<!DOCTYPE s [<!ENTITY a '(&b;)'><!ENTITY b 'B'>]><s>&a;</s>",
       "<s>(B)</s>"},
      {"earlier declaration does not", "<!DOCTYPE s [<!ENTITY b 'B'><!ENTITY a '(&b;)'>]><s>&a;</s>", "<s>(&b;)</s>"},
      {"parameter and external entities unused",
       "<!DOCTYPE s [<!ENTITY % p 'x'><!ENTITY x SYSTEM 'f'><!ENTITY y \"Y\">]><s>&p;&x;&y;</s>", "<s>&p;&x;Y</s>"},
      {"first declaration binds", "<!DOCTYPE s [<!ENTITY a '1'><!ENTITY a '2'>]><s>&a;</s>", "<s>1</s>"},
      {"a later declaration of a name expands what came in before it",
       "<!DOCTYPE s [<!ENTITY a '1'><!ENTITY b '&a;'><!ENTITY a '2'>]><s>&b;&a;</s>", "<s>21</s>"},
      {"names holding a semicolon are unused", "<!DOCTYPE s [<!ENTITY a;b 'x'>]><s>&a;b;</s>", "<s>&a;b;</s>"},
      {"empty value", "<!DOCTYPE s [<!ENTITY e ''>]><s>x&e;y</s>", "<s>xy</s>"},
      {"no subset", "<!DOCTYPE svg PUBLIC '-//W3C//DTD SVG 1.1//EN' 'x.dtd'><svg>&a;</svg>", "<svg>&a;</svg>"},
      {"unterminated value", "<!DOCTYPE s [<!ENTITY e 'abc]><s>&e;</s>", "<s>abc</s>"},
      {"no doctype", "<s>&e;</s>", "<s>&e;</s>"},
  };
  for (const auto& c : cases) EXPECT_EQ(Expanded(c.Text), c.Result) << c.Name;
}

TEST(SvgPrepare, BudgetStopsAfterTheLastReplacementThatFits) {
  std::string text = "<!DOCTYPE s [<!ENTITY e '" + std::string(1000, 'v') + "'>]><s>";
  for (int i = 0; i < 2000; ++i) text += "&e;";
  text += "</s>";
  TTavraEntityStats stats;
  const std::string out = Expanded(text, &stats);
  EXPECT_EQ(stats.Replacements, 1048);
  EXPECT_EQ(stats.Inserted, 1048000);
  EXPECT_EQ(out.size(), 3 + 1048 * 1000 + (2000 - 1048) * 3 + 4);
}

// The billion laughs, declared so that each value brings in the next entity, and a file of
// four megabytes of references: both stop at the budget, in work linear in what they read
// and write.
TEST(SvgPrepare, EntityBombsAndMassReferencesStayBounded) {
  std::string bomb = "<!DOCTYPE s [";
  for (int i = 0; i < 10; ++i) {
    std::string value;
    for (int k = 0; k < 10; ++k) value += i < 9 ? "&l" + std::to_string(i + 1) + ";" : "lol";
    bomb += "<!ENTITY l" + std::to_string(i) + " \"" + value + "\">";
  }
  bomb += "]><s>&l0;</s>";
  TTavraEntityStats stats;
  std::string out = Expanded(bomb, &stats);
  EXPECT_LE(stats.Inserted, kMaxEntityExpansion);
  EXPECT_LE(static_cast<int64_t>(out.size()), static_cast<int64_t>(bomb.size()) + kMaxEntityExpansion);
  EXPECT_LE(stats.Scanned, 4 * kMaxEntityExpansion);
  EXPECT_GT(stats.Replacements, 1000);

  // Empty values cost nothing; four bytes a reference stop after 262,144 of them.
  std::string mass = "<!DOCTYPE s [<!ENTITY e ''><!ENTITY f 'FFFF'>]><s>";
  int64_t references = 0;
  while (mass.size() < 4 * 1024 * 1024) mass += "&e;&f;&&;", ++references;
  mass += "</s>";
  stats = {};
  out = Expanded(mass, &stats);
  EXPECT_EQ(stats.Replacements, references + kMaxEntityExpansion / 4);
  EXPECT_EQ(stats.Inserted, kMaxEntityExpansion);
  EXPECT_LE(stats.Scanned, 3 * static_cast<int64_t>(mass.size()));
  EXPECT_EQ(out.find("&e;"), std::string::npos);
  EXPECT_NE(out.find("&f;"), std::string::npos);  // the rest stays as written

  // Many declarations: only the first ones are used, and scanning them is linear.
  std::string many = "<!DOCTYPE s [";
  for (int i = 0; i < 20000; ++i) many += "<!ENTITY e" + std::to_string(i) + " 'v'>";
  many += "]><s>&e9999;&e10000;</s>";
  stats = {};
  EXPECT_EQ(Expanded(many, &stats), "<s>v&e10000;</s>");
  EXPECT_EQ(stats.Declarations, kMaxEntityDeclarations);
}

// One declaration is replaced throughout the text before the next: a bomb cannot spend the
// budget of the declarations before it, and where the budget runs out depends on the
// declaration order, not on where the references stand.
TEST(SvgPrepare, EachDeclarationIsReplacedThroughoutBeforeTheNext) {
  std::string bomb = "<!DOCTYPE s [<!ENTITY c 'C'>";
  for (int i = 0; i < 10; ++i) {
    std::string value;
    for (int k = 0; k < 10; ++k) value += i < 9 ? "&l" + std::to_string(i + 1) + ";" : "lol";
    bomb += "<!ENTITY l" + std::to_string(i) + " \"" + value + "\">";
  }
  bomb += "]><s a='&c;'>&l0;";
  for (int i = 0; i < 100; ++i) bomb += "&c;";
  bomb += "</s>";
  TTavraEntityStats stats;
  std::string out = Expanded(bomb, &stats);
  EXPECT_EQ(std::count(out.begin(), out.end(), 'C'), 101);
  EXPECT_EQ(out.find("&c;"), std::string::npos);
  EXPECT_LE(stats.Inserted, kMaxEntityExpansion);
  EXPECT_LE(stats.Scanned, 4 * kMaxEntityExpansion);

  // Two values of 600,000 bytes: the one declared first is expanded, wherever it stands.
  const std::string big(600000, 'x'), other(600000, 'y');
  out = Expanded("<!DOCTYPE s [<!ENTITY a '" + big + "'><!ENTITY b '" + other + "'>]><s>&b;&a;</s>");
  EXPECT_EQ(out, "<s>&b;" + big + "</s>");

  // The budget runs out inside one declaration: its first references in document order
  // are replaced, including those brought in by earlier values, and no later declaration
  // runs.
  const std::string half(400000, 'h');
  out = Expanded("<!DOCTYPE s [<!ENTITY p '(&q;)'><!ENTITY q '" + half + "'><!ENTITY r 'R'>]><s>&q;&p;&q;&r;</s>");
  EXPECT_EQ(out, "<s>" + half + "(" + half + ")&q;&r;</s>");
}

TEST(SvgPrepare, DoctypeIsRemovedWhole) {
  EXPECT_EQ(Expanded("<?xml?><!DOCTYPE svg [ <!ENTITY a 'x>y'> ]><svg/>"), "<?xml?><svg/>");
  EXPECT_EQ(Expanded("<!DOCTYPE svg [ <!ENTITY a 'x'>"), "");
}

TEST(SvgPrepare, IndexingFillsTheTablesInDocumentOrder) {
  TTavraSvgRendererBase r;
  ASSERT_TRUE(Load(r, "<svg id='root'><g id='same' n='1'/><g id='same' n='2'/>"
                      "<defs><linearGradient id='g'><stop/></linearGradient><style>rect{fill:red}</style></defs>"
                      "<g><g><style>circle{fill:blue}</style><radialGradient id='r'/></g></g>"
                      "<style><title>x</title>path{fill:green}</style></svg>"));
  EXPECT_EQ(r.FindById("same")->GetAttribute("n"), "2");
  EXPECT_EQ(r.FindById("root"), r.Root);
  EXPECT_TRUE(r.Gradients.count("g"));
  EXPECT_TRUE(r.Gradients.count("r"));
  EXPECT_EQ(r.StyleRules["@rect"], "fill:red");
  EXPECT_EQ(r.StyleRules["@circle"], "fill:blue");
  EXPECT_EQ(r.StyleRules["@path"], "fill:green");
}

// Nested style elements: the outer one's text holds the inner one's, which is read once.
TEST(SvgPrepare, NestedStyleElementsAddTheirRulesOnce) {
  std::string svg = "<svg>";
  for (int i = 0; i < 200; ++i) svg += "<style>";
  svg += "rect { fill: " + std::string(10000, 'x') + " }";
  TTavraSvgRendererBase r;
  ASSERT_TRUE(Load(r, svg));
  EXPECT_EQ(r.StyleRules["@rect"].size(), 10006u);
}

// Indexing walks without recursion: a document nested a hundred thousand deep, of which
// the reader builds 256 levels, and a wide one of many siblings.
TEST(SvgPrepare, IndexingDeepAndWideDocuments) {
  std::string deep = "<svg>";
  for (int i = 0; i < 100000; ++i) deep += "<g id='g" + std::to_string(i) + "'>";
  TTavraSvgRendererBase r;
  ASSERT_TRUE(Load(r, deep));
  EXPECT_EQ(r.ElementsById.size(), 256u);
  EXPECT_TRUE(r.FindById("g255"));  // 256 ancestors: built, its content skipped
  EXPECT_FALSE(r.FindById("g256"));
  std::string wide = "<svg>";
  for (int i = 0; i < 100000; ++i) wide += "<rect id='r" + std::to_string(i) + "'/>";
  ASSERT_TRUE(Load(r, wide));
  EXPECT_EQ(r.ElementsById.size(), 100000u);
}

}  // namespace
}  // namespace tavra
