/*
 * Checks the way from style sheet text to the fill of an element. Parsing a sheet fills a map from
 * selector key to declaration text, and text for a key that already exists is appended. For an
 * element the matching texts are joined in a fixed order with its style attribute last, and the
 * last declaration of a property wins. The tests take these steps one at a time, then the whole
 * cascade on loaded documents, and finally the size of the joined text.
 */
#include <gtest/gtest.h>

#include <string>

#include "svgtest.h"
#include "tavra/svg/styles.h"

namespace tavra {
namespace {

using namespace svgtest;

// A tag is keyed with "@", an id with "#" in its own case, and a class by its lower-cased name
// alone. Of a descendant selector the last part is kept. Pseudo-classes, attribute selectors, "*"
// and empty bodies leave no key, and the comma inside quotes does not split the list.
TEST(SvgStyles, RuleKeysBySelector) {
  TTavraSvgStyleRules rules;
  ParseStyleSheet(rules,
                  "/* c */ rect, circle { fill: red !IMPORTANT }\n"
                  ".A { a: 1 } #B { b: 2 } rect.Warn { c: 3 } g .deep { d: 4 } g\n.line { e: 5 }\n"
                  "rect:hover { x: 1 } rect[x] { x: 2 } * { x: 3 } > { x: 4 } a.b.c { f: 6 } empty { }\n"
                  "\"q,r\" , path { g: 7 }");
  const std::pair<const char*, const char*> want[] = {
      {"@rect", "fill: red"}, {"@circle", "fill: red"}, {"a", "a: 1"},  {"#B", "b: 2"},
      {"@rect.warn", "c: 3"}, {"deep", "d: 4"},          {"line", "e: 5"}, {"@a.b.c", "f: 6"},
      {"@path", "g: 7"},
  };
  for (const auto& [key, body] : want) {
    // Has to come before rules[key], which would insert a missing key and upset the size check at
    // the end.
    ASSERT_TRUE(rules.count(key)) << key;
    EXPECT_EQ(rules[key], body) << key;
  }
  EXPECT_EQ(rules.size(), std::size(want));
}

TEST(SvgStyles, AtRulesAreSkippedWhole) {
  TTavraSvgStyleRules rules;
  // The braces must be counted: stopping at the first closing one would let the rest of the media
  // block leak out as rules.
  ParseStyleSheet(rules, "@import 'x.css'; @media screen { rect { a: 1 } @supports (x) { circle { b: 2 } } } g { c: 3 }");
  EXPECT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules["@g"], "c: 3");
  // An unterminated comment or rule ends the sheet.
  ParseStyleSheet(rules, "g { d: 4 } /* open");
  ParseStyleSheet(rules, "path { e: 5");
  // The map is shared by the calls, so the later sheet's text for g is joined on with a semicolon.
  EXPECT_EQ(rules["@g"], "c: 3;d: 4");
  EXPECT_FALSE(rules.count("@path"));
}

TEST(SvgStyles, DeclarationsAndSingleProperties) {
  TTavraSvgDeclarations d;
  ParseDeclarations(d, " Fill : red ; stroke:blue;nocolon; fill: green; mask: url(data:a;b)");
  EXPECT_EQ(GetDeclaration(d, "fill"), "green");
  EXPECT_EQ(GetDeclaration(d, "stroke"), "blue");
  // Declarations are split at every semicolon, even inside url(...). The leftover "b)" has no
  // colon and is dropped.
  EXPECT_EQ(GetDeclaration(d, "mask"), "url(data:a");
  EXPECT_EQ(GetDeclaration(d, "nocolon"), "");
  EXPECT_EQ(GetStyleProperty("STOP-COLOR: red; stop-color : blue ;x:1", "Stop-Color"), "blue");
  EXPECT_EQ(GetStyleProperty("a:1", "b"), "");
}

struct TCascadeCase {
  const char* Name;
  const char* Svg;
  // Eight hex digits, red, green, blue and alpha, so black is 000000ff.
  const char* Fill;  // of the element with id t
};

TEST(SvgStyles, CascadeOrder) {
  // Classes apply in the order of the class attribute: with "b a" the red of .a comes last and
  // beats rect.b. A descendant selector matches by its last part, so "text .w" colours a rect that
  // has no text around it.
  const TCascadeCase cases[] = {
      {"media block", "<svg><style>@media all { rect { fill: red } } rect.x { fill: blue }</style><rect id='t' class='x'/></svg>",
       "0000ffff"},
      {"media inner rules never apply", "<svg><style>@media all { rect { fill: red } }</style><rect id='t'/></svg>", "000000ff"},
      {"class compared lower-cased", "<svg><style>.A { fill: red }</style><rect id='t' class='a'/></svg>", "ff0000ff"},
      {"id case kept", "<svg><style>#T { fill: red }</style><rect id='t'/></svg>", "000000ff"},
      {"list applies to both", "<svg><style>rect, circle { fill: red }</style><circle id='t'/></svg>", "ff0000ff"},
      {"pseudo-class never applies", "<svg><style>rect:hover { fill: red }</style><rect id='t'/></svg>", "000000ff"},
      {"second rule overrides", "<svg><style>.a { fill: red } .a { fill: blue }</style><rect id='t' class='a'/></svg>",
       "0000ffff"},
      {"class order, not specificity",
       "<svg><style>.a { fill: red } rect.b { fill: blue }</style><rect id='t' class='b a'/></svg>", "ff0000ff"},
      {"repeated class keeps its place last",
       "<svg><style>.a { fill: red } .b { fill: blue }</style><rect id='t' class='a b a'/></svg>", "ff0000ff"},
      {"style attribute beats rules",
       "<svg><style>#t { fill: red }</style><rect id='t' style='fill: lime' fill='blue'/></svg>", "00ff00ff"},
      {"rule beats presentation attribute", "<svg><style>rect { fill: red }</style><rect id='t' fill='blue'/></svg>",
       "ff0000ff"},
      {"empty declaration counts as absent", "<svg><rect id='t' style='fill:' fill='blue'/></svg>", "0000ffff"},
      {"style after the element applies", "<svg><rect id='t'/><defs><style>rect { fill: red }</style></defs></svg>",
       "ff0000ff"},
      {"ancestors ignored", "<svg><style>text .w { fill: red }</style><rect id='t' class='w'/></svg>", "ff0000ff"},
      {"important removed in sheets", "<svg><style>rect { fill: red!important }</style><rect id='t'/></svg>", "ff0000ff"},
      {"CDATA style", "<svg><style><![CDATA[ rect { fill: red } ]]></style><rect id='t'/></svg>", "ff0000ff"},
  };
  for (const TCascadeCase& c : cases) {
    TTavraSvgRendererBase r;
    ASSERT_TRUE(Load(r, c.Svg)) << c.Name;
    EXPECT_EQ(Hex(StateOf(r, "t").Fill), c.Fill) << c.Name;
  }
}

TEST(SvgStyles, ElementStyleTextInOrder) {
  TTavraSvgRendererBase r;
  ASSERT_TRUE(Load(r, "<svg><style>rect{a:1} .c{b:2} rect.c{c:3} #i{d:4} .e{f:6}</style>"
                      "<rect id='i' class='c  e' style='e:5'/></svg>"));
  // Shows the order: tag, then for each class its plain rule before the one with the tag, then the
  // id, then the style attribute. The double space in the class list adds no empty class.
  EXPECT_EQ(r.CollectElementStyle(r.FindById("i")), "a:1;b:2;c:3;f:6;d:4;e:5");
}

// Many classes on many elements: each distinct class adds its rule text once.
TEST(SvgStyles, RepeatedClassesDoNotMultiplyTheRuleText) {
  TTavraSvgStyleRules rules;
  ParseStyleSheet(rules, ".a { fill: " + std::string(1000, 'x') + " }");
  std::string classes;
  for (int i = 0; i < 100000; ++i) classes += "a ";
  auto doc = ParseXmlStream("<rect class='" + classes + "'/>");
  ASSERT_TRUE(doc);
  // The rule is a little over 1000 characters, so 1100 leaves room for one copy; a copy for each
  // of the 100000 repeats would take about 100 MB.
  EXPECT_LT(CollectElementStyle(rules, doc->DocumentElement).size(), 1100u);
}

}  // namespace
}  // namespace tavra
