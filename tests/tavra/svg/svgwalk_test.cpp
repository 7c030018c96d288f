// The element walk: structure elements, visibility, and the limits on hostile documents.
#include <string>

#include "tests/tavra/svg/svgtest.h"

namespace tavra {
namespace {

using svgtest::Draw;
using svgtest::Svg;

// The fills drawn, as "fill #colour" with the first point of their path.
std::vector<std::string> Fills(const svgtest::TDrawn& d) {
  std::vector<std::string> out;
  // The cut at the first " L " leaves the start point, which is enough to tell where a shape was
  // placed; a path without a line segment would be kept whole.
  for (const std::string& l : d.With("fill ")) out.push_back(l.substr(0, l.find(" L ")));
  return out;
}

// The fill colour tells which element was drawn, and the list shows how often and in what order.
// Most colours are set on the rects themselves, so that a wrongly chosen switch child or a hidden
// shape shows up by its colour.
TEST(SvgWalkTest, StructureElements) {
  struct TCase {
    const char* Name;
    std::string Content;
    std::vector<std::string> Fills;
  };
  // A switch looks through its children for a language match before it settles for the first plain
  // child, so blue wins although lime comes earlier. A child with a systemLanguage that does not
  // match, or with requiredFeatures and no language, is never the fallback, and then nothing is
  // drawn. The two ways of hiding differ: a child can undo an inherited visibility, but display
  // none on a group ends the walk there, whatever display its children set.
  const TCase cases[] = {
      {"use of its own parent draws nothing for the use",
       "<g id='p'><rect width='1' height='1' fill='red'/><use href='#p'/></g>",
       {"fill #ff0000 nonzero: M 0 0"}},
      {"use inherits from the use, not from the target's parents",
       "<g fill='red'><rect id='r' width='1' height='1'/></g><use href='#r' fill='blue' x='5'/>",
       {"fill #ff0000 nonzero: M 0 0", "fill #0000ff nonzero: M 5 0"}},
      {"use of a missing id", "<use href='#none'/><use href='r'/><rect width='1' height='1'/>",
       {"fill #000000 nonzero: M 0 0"}},
      {"symbol is drawn only through use, scaled independently",
       "<symbol id='s' viewBox='0 0 10 10'><rect width='10' height='10'/></symbol>"
       "<use href='#s' width='20' height='40'/>",
       {"fill #000000 nonzero: M 0 0"}},
      {"switch takes a later language match over an earlier plain child",
       "<switch><rect systemLanguage='fr' width='1' height='1' fill='red'/>"
       "<rect width='1' height='1' fill='lime'/>"
       "<rect systemLanguage='de,EN' width='1' height='1' fill='blue'/></switch>",
       {"fill #0000ff nonzero: M 0 0"}},
      {"switch falls back to the first plain child",
       "<switch><rect systemLanguage='fr' width='1' height='1' fill='red'/>"
       "<rect width='1' height='1' fill='lime'/><rect width='1' height='1' fill='blue'/></switch>",
       {"fill #00ff00 nonzero: M 0 0"}},
      {"switch with a region code",
       "<switch><rect systemLanguage='en-GB' width='1' height='1' fill='blue'/></switch>"
       "<switch><rect systemLanguage='de' width='1' height='1' fill='red'/></switch>"
       "<switch><rect systemLanguage='english' width='1' height='1' fill='red'/></switch>",
       {"fill #0000ff nonzero: M 0 0"}},
      {"requiredFeatures is never the fallback but may match a language",
       "<switch><rect requiredFeatures='x' width='1' height='1' fill='red'/></switch>"
       "<switch><rect requiredFeatures='' systemLanguage='en' width='1' height='1' fill='blue'/></switch>",
       {"fill #0000ff nonzero: M 0 0"}},
      {"visible rect inside a hidden group draws; a hidden rect does not",
       "<g visibility='hidden'><rect width='1' height='1' fill='red'/>"
       "<rect visibility='visible' x='2' width='1' height='1' fill='blue'/></g>",
       {"fill #0000ff nonzero: M 2 0"}},
      {"display none hides the whole subtree",
       "<g display='none'><rect width='1' height='1' display='inline'/></g>"
       "<g style='display:none'><rect width='1' height='1'/></g><rect x='3' width='1' height='1'/>",
       {"fill #000000 nonzero: M 3 0"}},
      {"display none from a style sheet", "<style>.h{display:none}</style><rect class='h' width='1' height='1'/>",
       {}},
      {"image with width 0 or without href draws nothing",
       "<image href='a.png' width='0' height='5'/><image width='5' height='5'/>", {}},
      {"clipPath, mask, marker, pattern and title content is not walked",
       "<clipPath><rect width='1' height='1'/></clipPath><mask><rect width='1' height='1'/></mask>"
       "<marker><rect width='1' height='1'/></marker><pattern><rect width='1' height='1'/></pattern>"
       "<title><rect width='1' height='1'/></title><foo><rect width='1' height='1'/></foo>",
       {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const svgtest::TDrawn d = Draw(Svg(c.Content));
    EXPECT_EQ(Fills(d), c.Fills) << d.Text();
    // The counters must return to zero also when a use is refused, as with the use of its own
    // parent. A count left behind would eat into the depth allowed to later elements.
    EXPECT_EQ(d.DepthAfter, 0);
  }
}

TEST(SvgWalkTest, SymbolAndNestedViewportLogs) {
  struct TCase {
    const char* Name;
    std::string Content;
    std::vector<std::string> Lines;
  };
  // Path points are logged after all transforms. In the symbol case the corner 0,0 becomes 3 + 2 *
  // (0 - 1) = 1 and 4 * (0 - 1) = -4, and the corner 10,10 becomes 21 and 36. In the nested svg,
  // 50% of the viewBox width 40 is 20, halved by the scale to 10, so the rect spans 10 to 20. The
  // clip is set before that scale, so its rectangle is in the outer units.
  const TCase cases[] = {
      {"symbol with viewBox scales x by 2 and y by 4",
       "<symbol id='s' viewBox='1 1 10 10'><rect width='10' height='10'/></symbol>"
       "<use href='#s' x='3' width='20' height='40'/>",
       {"save", "transform 1 0 0 1 3 0", "transform 2 0 0 4 0 0", "transform 1 0 0 1 -1 -1", "save",
        "fill #000000 nonzero: M 1 -4 L 21 -4 L 21 36 L 1 36 Z", "restore", "restore"}},
      {"nested svg without overflow is clipped to its rectangle; percentages follow its viewBox",
       "<svg x='10' y='5' width='20' height='10' viewBox='0 0 40 20'><rect width='50%' height='50%'/></svg>",
       {"save", "transform 1 0 0 1 10 5", "clip nonzero: M 10 5 L 30 5 L 30 15 L 10 15 Z", "transform 0.5 0 0 0.5 0 0",
        "save", "fill #000000 nonzero: M 10 5 L 20 5 L 20 10 L 10 10 Z", "restore", "restore"}},
      {"nested svg with overflow visible is not clipped",
       "<svg overflow='visible' width='20' height='10'><rect width='1' height='1'/></svg>",
       {"save", "save", "fill #000000 nonzero: M 0 0 L 1 0 L 1 1 L 0 1 Z", "restore", "restore"}},
      {"nested svg without a size is neither clipped nor scaled",
       "<svg viewBox='0 0 10 10'><rect width='100%' height='1'/></svg>",
       {"save", "save", "fill #000000 nonzero: M 0 0 L 10 0 L 10 1 L 0 1 Z", "restore", "restore"}},
      {"image scaled into its rectangle", "<image href='p.png' x='1' y='2' width='3' height='4' opacity='0.5'/>",
       {"save", "opacity 0.5", "load image 1 \"p.png\"", "image 1 at 1 2 size 3 4", "pop opacity", "restore"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Comparing the full log pins the order of the calls too: each save has its restore, and the
    // opacity is popped before the restore of the same element.
    EXPECT_EQ(Draw(Svg(c.Content)).Lines, c.Lines);
  }
}

TEST(SvgWalkTest, LanguageTokens) {
  TTavraSvgRendererBase r;
  struct TCase {
    const char* List;
    bool Match;
  };
  // Only commas separate entries, so "fr de" and a tab between codes do not match. An entry
  // matches, in any case, if it is en alone or en followed by a hyphen, which is why "eng" and
  // "en_US" fail and "en-" passes. Blanks around an entry and empty entries do no harm.
  const TCase cases[] = {{"en", true},       {"EN", true},        {"fr, en-US", true}, {"de,en", true},
                         {"en_US", false},   {"eng", false},      {"fr\ten", false},   {"", false},
                         {"fr de", false},   {" , en-", true}};
  for (const TCase& c : cases) EXPECT_EQ(r.MatchesLanguage(c.List), c.Match) << c.List;
}

TEST(SvgWalkTest, UseChainElevenDeepDrawsTenLevels) {
  std::string content = "<rect id='u0' width='1' height='1'/>";
  for (int i = 1; i <= 11; ++i)
    content += "<use id='u" + std::to_string(i) + "' href='#u" + std::to_string(i - 1) + "' x='1'/>";
  // From the root, the use of u9 is a chain of ten uses, the use of u10 one of eleven.
  svgtest::TDrawn d = Draw(Svg("<defs>" + content + "</defs><use href='#u9'/>"));
  // An assertion that ends the test is needed here, because the next line indexes the first fill.
  // The shift of 9 comes from u1 to u9, each adding 1; the use at the root adds none.
  ASSERT_EQ(d.Count("fill "), 1u) << d.Text();
  EXPECT_EQ(d.With("fill ")[0], "fill #000000 nonzero: M 9 0 L 10 0 L 10 1 L 9 1 Z");
  d = Draw(Svg("<defs>" + content + "</defs><use href='#u10'/>"));
  EXPECT_EQ(d.Count("fill "), 0u);
  // Ten uses were entered and saved the canvas state. The eleventh, u1, is refused before it saves
  // anything, so the rect behind it is never reached.
  EXPECT_EQ(d.Count("save"), 10u);
  EXPECT_EQ(d.DepthAfter, 0);
}

// A use bomb: each level a group of ten uses of the level below.
std::string UseBomb(int levels, int fanout) {
  // The text grows with levels * fanout while the shapes grow with fanout to the power of levels:
  // 9 levels of ten are about 90 uses in the text but a billion rects when followed. The groups
  // sit in defs, so only the one use after them starts the expansion.
  std::string content = "<g id='l0'><rect width='1' height='1'/></g>";
  for (int i = 1; i <= levels; ++i) {
    content += "<g id='l" + std::to_string(i) + "'>";
    for (int k = 0; k < fanout; ++k) content += "<use href='#l" + std::to_string(i - 1) + "'/>";
    content += "</g>";
  }
  return "<defs>" + content + "</defs><use href='#l" + std::to_string(levels) + "'/>";
}

TEST(SvgWalkTest, HostileFilesStayWithinTheBudget) {
  struct TCase {
    const char* Name;
    std::string Text;
    int32_t Budget;
  };
  // Uses of a group of uses of a group of hidden shapes: the hidden ones cost their units.
  std::string wideNone = "<g id='v'>";
  for (int i = 0; i < 20; ++i) wideNone += "<use href='#w'/>";
  wideNone += "</g>";
  std::string usesOfWide;
  // These are 60 uses of v, each with 20 uses of w, each with 200 hidden rects: 240,000 elements
  // that make no draw call. A limit on draws alone would never notice them, so the elements
  // themselves have to be charged.
  for (int i = 0; i < 60; ++i) usesOfWide += "<use href='#v'/>";
  std::string hiddenWide = "<g id='w'>";
  for (int i = 0; i < 200; ++i) hiddenWide += "<rect display='none' width='1' height='1'/>";
  hiddenWide += "</g>";
  std::string markerBomb = "<marker id='m'>";
  // Each path has the marker at both its start and its end, so the ten paths of one marker ask for
  // twenty more, and every level of nesting multiplies the work by twenty.
  for (int i = 0; i < 10; ++i) markerBomb += "<path d='M0 0 L1 1' stroke='red' marker-start='url(#m)' marker-end='url(#m)'/>";
  markerBomb += "</marker><path d='M0 0 L1 1' stroke='red' marker-start='url(#m)'/>";
  const TCase cases[] = {
      {"nested use bomb", Svg(UseBomb(9, 10)), kSvgElementBudget},
      {"nested use bomb, small budget", Svg(UseBomb(9, 10)), 5000},
      {"first-level use fan-out", Svg(UseBomb(1, 20000)), 5000},
      {"display none children of used groups", Svg("<defs>" + hiddenWide + wideNone + "</defs>" + usesOfWide), 5000},
      {"markers in markers", Svg(markerBomb), 5000},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The log is cut at 50 lines to keep it small. The checks below rely on the counters, which go
    // on counting after the log is full.
    const svgtest::TDrawn d = Draw(c.Text, 50, c.Budget);
    // Without the charge every case here draws or computes millions of elements.
    EXPECT_EQ(d.Spent, c.Budget);
    EXPECT_LE(d.DrawCalls, int64_t(c.Budget));
    // A frame, a path of at most ten calls and a paint for each unit of the budget.
    EXPECT_LE(d.Calls, int64_t(c.Budget) * 16);
    // The budget runs out deep inside nested content, so this shows that the early ways out also
    // undo the depth counts.
    EXPECT_EQ(d.DepthAfter, 0);
  }
}

// Only nested content pays: below the first level of use or marker content.
TEST(SvgWalkTest, ElementsPayOnlyInsideNestedContent) {
  const std::string defs = "<defs><g id='a'><rect width='1' height='1'/><rect display='none'/></g>"
                           "<g id='b'><use href='#a'/></g>"
                           "<marker id='m'><path d='M0 0 L1 1' stroke='red' marker-end='url(#n)'/></marker>"
                           "<marker id='n'><rect width='1' height='1'/><rect width='1' height='1'/></marker></defs>";
  // The use of b is the first level and its content is free; the use of a inside it is the second,
  // so group a and its two rects cost 3, the hidden rect included. Likewise the path in marker m
  // is free, while the marker n it calls costs one unit for itself and two for its rects. Symbols
  // and titles met outside a use cost nothing.
  const struct {
    const char* Name;
    std::string Body;
    int32_t Spent;
  } cases[] = {
      {"the document's own elements", "<g><rect width='1' height='1'/><rect display='none'/></g>"
                                      "<symbol><rect width='1' height='1'/></symbol><title>x</title>", 0},
      {"one level of use", "<use href='#a'/>", 0},
      {"two levels of use: the group and both rects", "<use href='#b'/>", 3},
      {"a marker of a shape and its content", "<path d='M0 0 L1 1' stroke='red' marker-start='url(#n)'/>", 0},
      {"a marker inside a marker and its content", "<path d='M0 0 L1 1' stroke='red' marker-start='url(#m)'/>", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(Draw(Svg(defs + c.Body)).Spent, c.Spent) << c.Name;
}

// A large flat file draws every shape, and the shapes after a spent bomb still draw.
TEST(SvgWalkTest, TheBudgetNeverStopsTheDocumentsOwnShapes) {
  std::string flat;
  for (int i = 0; i < 150000; ++i) flat += "<rect width='1' height='1'/>";
  // Only ten lines are logged, yet all the draws are counted, so the check needs no large log.
  svgtest::TDrawn d = Draw(Svg(flat), 10);
  EXPECT_EQ(d.DrawCalls, 150000);
  EXPECT_EQ(d.Spent, 0);

  std::string markerBomb = "<marker id='m'>";
  for (int i = 0; i < 10; ++i) markerBomb += "<path d='M0 0 L1 1' stroke='red' marker-start='url(#m)' marker-end='url(#m)'/>";
  markerBomb += "</marker><path d='M0 0 L1 1' stroke='red' marker-start='url(#m)'/>";
  // Both lime shapes are first-level content: a rect in a plain group, and a circle reached
  // through one use although it is defined only afterwards. Neither needs a unit, so an exhausted
  // budget must not hide them.
  const std::string after = "<g><rect width='3' height='3' fill='lime'/></g><use href='#c'/>"
                            "<defs><circle id='c' r='2' fill='lime'/></defs>";
  for (const std::string& bomb : {UseBomb(9, 10), markerBomb}) {
    // Here the log must be long, because the fills are counted from its lines and the lime ones
    // come after everything the bomb has drawn. A short log would lose them.
    d = Draw(Svg(bomb + after), 1000000, 5000);
    EXPECT_EQ(d.Spent, 5000);
    EXPECT_EQ(d.Count("fill #00ff00"), 2u) << bomb.substr(0, 40);
  }
}

// The deepest shape the reader builds is drawn; walking further through a use stops at the
// walk depth limit without running the stack out.
TEST(SvgWalkTest, DeepestShapeIsDrawnAndTheWalkDepthIsCapped) {
  std::string open, close;
  // Together with the svg root these groups make kMaxXmlDepth open elements around the content.
  // Raising the count would test the reader's limit instead of the walk.
  for (int i = 0; i < kMaxXmlDepth - 1; ++i) open += "<g>", close += "</g>";
  const std::string deepRect = open + "<rect width='1' height='1' fill='lime'/>" + close;
  svgtest::TDrawn d = Draw("<svg>" + deepRect + "</svg>");
  EXPECT_EQ(d.Count("fill #00ff00"), 1u);
  // Deep groups whose deepest element uses another deep group that uses a third.
  const std::string deepUse = "<svg><defs><g id='a'>" + open + "<use href='#b'/>" + close + "</g><g id='b'>" + open +
                              "<use href='#c'/>" + close + "</g><g id='c'><rect width='1' height='1' fill='red'/></g>" +
                              "</defs><use href='#a'/><rect width='2' height='2' fill='lime'/></svg>";
  d = Draw(deepUse);
  // The red rect lies behind both deep groups and must not be reached, while the lime rect after
  // the use must still appear: giving up on a branch that is too deep may not end the walk of the
  // root's later children.
  EXPECT_EQ(d.Count("fill #ff0000"), 0u);
  EXPECT_EQ(d.Count("fill #00ff00"), 1u);
  EXPECT_EQ(d.DepthAfter, 0);
  // The uses form a single chain without fan-out, so the cost may grow only linearly with the
  // depth: at most three runs of groups, plus ten units for the few other elements.
  EXPECT_LE(d.Spent, 3 * kMaxXmlDepth + 10);
}

}  // namespace
}  // namespace tavra
