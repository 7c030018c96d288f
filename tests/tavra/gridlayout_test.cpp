// Grid layouts of small documents, worked out by hand with the fixed-metric host (8 px a
// byte of 16 px text, lines 19.2 px), read through the box tree tavra-layout prints; line
// resolution and placement limits; layout work on nested flex and grid containers.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "tavra/layout/grid.h"
#include "tests/tavra/support/layoutdump.h"
#include "tests/tavra/support/toolrun.h"

namespace tavra {
namespace {

using testing::TLaidOutDocument;

std::vector<std::string> Boxes(const std::string& dump) {
  std::vector<std::string> out;
  std::istringstream in(dump);
  std::string line;
  while (std::getline(in, line)) out.push_back(line.substr(line.find_first_not_of(' ')));
  return out;
}

bool HasBox(const std::vector<std::string>& boxes, const std::string& wanted) {
  for (const auto& b : boxes)
    if (b == wanted) return true;
  return false;
}

// The first grid box under body.
TTavraRenderGrid* FirstGrid(const TLaidOutDocument& laid) {
  const TTavraRenderItem* body = laid.Document->GetRootRenderItem()->Children[0].get();
  for (const auto& child : body->Children)
    if (auto* grid = dynamic_cast<TTavraRenderGrid*>(child.get())) return grid;
  return nullptr;
}

struct TGridCase {
  const char* Name;
  const char* Html;
  std::vector<std::string> Expected;
};

const TGridCase kGridCases[] = {
    // 280 / 3 = 93.33 px columns at 0, 103.33, 206.67; b spans lines 2 to 4, c is placed
    // behind the cursor on the next row, d sits on line -2 of row 3; rows 30, 19.2 and 0
    // with 5 px gaps end at 59.2.
    {"FrColumnsGapsSpansAndNegativeLines",
     R"x(<body style="margin:0"><div id=g style="display:grid;width:300px;grid-template-columns:1fr 1fr 1fr;column-gap:10px;row-gap:5px"><div id=a style="height:20px"></div><div id=b style="grid-column:2 / 4;height:30px"></div><div id=c>cc</div><div id=d style="grid-row:3;grid-column:-2"></div></div>)x",
     {"div#g x=0 y=0 w=300 h=59.2", "div#a x=0 y=0 w=93.33 h=20", "div#b x=103.33 y=0 w=196.67 h=30",
      "div#c x=0 y=35 w=93.33 h=19.2", "div#d x=206.67 y=59.2 w=93.33 h=0"}},
    // A factor sum below 1 counts as 1: half the width.
    {"HalfFrColumn",
     R"x(<body style="margin:0"><div style="display:grid;width:300px;grid-template-columns:0.5fr"><div id=a style="height:5px"></div></div>)x",
     {"div#a x=0 y=0 w=150 h=5"}},
    // a's unbreakable 200 px word keeps its column; the other two share the rest.
    {"FlexibleColumnKeepsItsItem",
     R"x(<body style="margin:0"><div style="display:grid;width:300px;grid-template-columns:1fr 1fr 1fr"><div id=a>aaaaaaaaaaaaaaaaaaaaaaaaa</div><div id=b></div><div id=c></div></div>)x",
     {"div#a x=0 y=0 w=200 h=19.2", "div#b x=200 y=0 w=50 h=19.2", "div#c x=250 y=0 w=50 h=19.2"}},
    // Auto columns share the free 252 px by default; centred they keep 16 and 32 px.
    {"AutoColumnsStretchOrCentre",
     R"x(<body style="margin:0"><div style="display:grid;width:300px;grid-template-columns:auto auto"><div id=a>aa</div><div id=b>aaaa</div></div><div style="display:grid;width:300px;grid-template-columns:auto auto;justify-content:center"><div id=c>aa</div><div id=d>aaaa</div></div>)x",
     {"div#a x=0 y=0 w=142 h=19.2", "div#b x=142 y=0 w=158 h=19.2", "div#c x=126 y=19.2 w=16 h=19.2",
      "div#d x=142 y=19.2 w=32 h=19.2"}},
    // Fixed and repeated tracks; justify-items and align-items in 40 px rows; an auto left
    // margin pushes i to the end of its 50 px column.
    {"FixedRepeatAndSelfAlignment",
     R"x(<body style="margin:0"><div style="display:grid;grid-template-columns:100px repeat(2, 50px);grid-template-rows:repeat(2, 40px);justify-items:center;align-items:end"><div id=e>eeee</div><div id=f>ff</div><div id=i style="margin-left:auto">i</div><div id=j style="justify-self:stretch;align-self:start">j</div></div>)x",
     {"div#e x=34 y=20.8 w=32 h=19.2", "div#f x=117 y=20.8 w=16 h=19.2", "div#i x=192 y=20.8 w=8 h=19.2",
      "div#j x=0 y=40 w=100 h=19.2"}},
    // A percentage row of an auto-height grid follows its content; a 100 px row keeps its
    // size under a 150 px item; the content height ends with the last row.
    {"RowSizes",
     R"x(<body style="margin:0"><div id=p style="display:grid;grid-template-rows:50%"><div id=a style="height:30px"></div></div><div id=q style="display:grid;grid-template-rows:100px 20px;row-gap:5px"><div id=b style="height:150px"></div><div id=c></div></div>)x",
     {"div#p x=0 y=0 w=800 h=30", "div#q x=0 y=30 w=800 h=125", "div#b x=0 y=30 w=800 h=150",
      "div#c x=0 y=135 w=800 h=20"}},
    // Auto margins centre a narrow item; a wider one starts at the area's left edge.
    // align-self baseline keeps the top of the area.
    {"AutoMarginsAndBaseline",
     R"x(<body style="margin:0"><div style="display:grid;grid-template-columns:200px;grid-template-rows:50px 50px"><div id=a style="width:50px;height:5px;margin:0 auto"></div><div id=b style="width:300px;height:5px;margin:0 auto;align-self:baseline"></div></div>)x",
     {"div#a x=75 y=0 w=50 h=5", "div#b x=0 y=50 w=300 h=5"}},
    // Without a template every item gets a row of one implicit auto column.
    {"NoTemplateStacks",
     R"x(<body style="margin:0"><div style="display:grid;width:100px"><div id=a style="height:5px"></div><div id=b style="height:7px"></div></div>)x",
     {"div#a x=0 y=0 w=100 h=5", "div#b x=0 y=5 w=100 h=7"}},
    // b's column lies left of the cursor (column 2): it starts on the next row. c and d share
    // one area. e spans two auto-placed columns.
    {"CursorOverlapsAndSpans",
     R"x(<body style="margin:0"><div style="display:grid;grid-template-columns:repeat(3, 10px)"><div id=a style="grid-column:3;height:10px"></div><div id=b style="grid-column:1;height:10px"></div><div id=c style="grid-row:3;grid-column:2;height:10px"></div><div id=d style="grid-row:3;grid-column:2;height:10px"></div><div id=e style="grid-column:span 2;height:10px"></div></div>)x",
     {"div#a x=20 y=0 w=10 h=10", "div#b x=0 y=10 w=10 h=10", "div#c x=10 y=20 w=10 h=10",
      "div#d x=10 y=20 w=10 h=10", "div#e x=10 y=10 w=20 h=10"}},
    // Two auto columns of 72 px text overflow 100 px: measured again for their 32 px words,
    // they share the width and the text wraps.
    {"OverflowingAutoColumnsMeasureMinContent",
     R"x(<body style="margin:0"><div style="display:grid;width:100px;grid-template-columns:auto auto"><div id=a>aaaa aaaa</div><div id=b>bbbb bbbb</div></div>)x",
     {"div#a x=0 y=0 w=50 h=38.4", "div#b x=50 y=0 w=50 h=38.4"}},
};

class GridLayout : public ::testing::TestWithParam<TGridCase> {};

TEST_P(GridLayout, BoxesEqualHandComputedOnes) {
  TLaidOutDocument laid(GetParam().Html);
  const std::string dump = laid.Dump();
  const auto boxes = Boxes(dump);
  for (const auto& wanted : GetParam().Expected) EXPECT_TRUE(HasBox(boxes, wanted)) << wanted << "\n" << dump;
}

INSTANTIATE_TEST_SUITE_P(Cases, GridLayout, ::testing::ValuesIn(kGridCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(GridLayoutEdges, AnItemsPercentageEdgesAreSharesOfItsAreasWidth) {
  // g: m's area is the 1fr column, 600 px at 800: its 2% padding is 12, so c sits at 212, 12,
  // 576 wide, and the grid is 10 + 24 high (2% of the grid's 800 made it 216, 16, 568 and 42).
  // g2: s spans the 1fr column (800 - 300 - 20 = 480), a 10 px gap and 100 px: 590, so its
  // margins are 5.9 and 11.8; a's 5% margins are shares of its 200 px column, 10 a side, and
  // make the row 30 high, to which s stretches. g3: an item's percentage edges add nothing to
  // the auto column it sizes (100 px, not 100 + 2 x 16); in it its padding is 2. At 375 the
  // 1fr columns are 175 and 55 px. A browser (headless Chromium) gives the same boxes, in
  // g2 up to its 1/64 px units.
  const std::string html =
      R"(<body style="margin:0"><div id=g style="display:grid;grid-template-columns:200px 1fr"><div style="height:10px"></div>)"
      R"(<div id=m style="padding:2%"><div id=c style="height:10px"></div></div></div>)"
      R"(<div id=g2 style="display:grid;grid-template-columns:200px 1fr 100px;column-gap:10px"><div id=a style="height:10px;margin:5%"></div>)"
      R"(<div id=s style="grid-column:2 / 4;margin:1% 2%"><div style="height:10px"></div></div></div>)"
      R"(<div id=g3 style="display:grid;grid-template-columns:auto 1fr"><div id=m3 style="padding:2%"><div id=c3 style="width:100px;height:10px"></div></div></div>)";
  const struct {
    float Width;
    std::vector<std::string> Expected;
  } cases[] = {
      {800,
       {"div#g x=0 y=0 w=800 h=34", "div#m x=200 y=0 w=600 h=34", "div#c x=212 y=12 w=576 h=10",
        "div#g2 x=0 y=34 w=800 h=30", "div#a x=10 y=44 w=180 h=10", "div#s x=221.8 y=39.9 w=566.4 h=18.2",
        "div#g3 x=0 y=64 w=800 h=14", "div#m3 x=0 y=64 w=100 h=14", "div#c3 x=2 y=66 w=100 h=10"}},
      {375,
       {"div#g x=0 y=0 w=375 h=17", "div#m x=200 y=0 w=175 h=17", "div#c x=203.5 y=3.5 w=168 h=10",
        "div#g2 x=0 y=17 w=375 h=30", "div#a x=10 y=27 w=180 h=10", "div#s x=213.3 y=18.65 w=158.4 h=26.7",
        "div#g3 x=0 y=47 w=375 h=14", "div#m3 x=0 y=47 w=100 h=14", "div#c3 x=2 y=49 w=100 h=10"}},
  };
  for (const auto& c : cases) {
    const std::string dump = TLaidOutDocument(html, c.Width, 600).Dump();
    const auto boxes = Boxes(dump);
    for (const auto& wanted : c.Expected) EXPECT_TRUE(HasBox(boxes, wanted)) << c.Width << ": " << wanted << "\n" << dump;
    SetLayoutMemoryAnswers(false);
    const std::string fresh = TLaidOutDocument(html, c.Width, 600).Dump();
    SetLayoutMemoryAnswers(true);
    EXPECT_EQ(fresh, dump) << c.Width;
  }
}

TEST(GridPlacement, LinesResolveAndClamp) {
  const TTavraCssLength autoLine = MakeKeywordLength(0);
  auto line = [](float n) { return MakeCssLength(cssUnitsNone, n); };          // line n, or span -n
  auto fromEnd = [](float n) { return MakeCssLength(cssUnitsFr, -n); };        // line -n
  struct {
    const char* Name;
    TTavraCssLength Start, End;
    int32_t Explicit, WantStart, WantEnd;
  } const cases[] = {
      {"lines 2 and 4", line(2), line(4), 3, 1, 3},
      {"start 3, auto end", line(3), autoLine, 3, 2, 3},
      {"end -1, auto start", autoLine, fromEnd(1), 3, 2, 3},
      {"start -10 clamps", fromEnd(10), autoLine, 3, 0, 1},
      {"swapped", line(3), line(1), 3, 0, 2},
      {"equal lines", line(2), line(2), 3, 1, 2},
      {"line 2000", line(2000), autoLine, 3, 999, 1000},
      {"span 2 from line 1", line(1), line(-2), 0, 0, 2},
      {"span 5000 clamps", line(1), line(-5000), 0, 0, 1000},
      {"span before end 2", line(-3), line(2), 3, 0, 1},
      {"line -1e9", fromEnd(1e9f), autoLine, 3, 0, 1},
  };
  for (const auto& c : cases) {
    int32_t s = TTavraRenderGrid::ToLineIndex(c.Start), e = TTavraRenderGrid::ToLineIndex(c.End);
    TTavraRenderGrid::ResolveLines(s, e, c.Explicit);
    EXPECT_EQ(s, c.WantStart) << c.Name;
    EXPECT_EQ(e, c.WantEnd) << c.Name;
  }
  EXPECT_EQ(TTavraRenderGrid::SpanOf(-1, -2), 2);  // auto start, span 2
  EXPECT_EQ(TTavraRenderGrid::SpanOf(-1, -1), 1);
  EXPECT_EQ(TTavraRenderGrid::SpanOf(-3, -1), 3);
}

TEST(GridPlacement, TemplateStopsAtAThousandTracks) {
  TLaidOutDocument laid(
      R"x(<body style="margin:0"><div style="display:grid;grid-template-columns:repeat(1000, 10px) 20px"><div></div></div>)x");
  TTavraRenderGrid* grid = FirstGrid(laid);
  ASSERT_NE(grid, nullptr);
  ASSERT_EQ(grid->Columns->size(), 1000u);
  EXPECT_EQ(grid->Columns->back().BaseSize, 10);
}

// Every item wants a thousand-by-thousand area: the search spends its budget, the cell map
// stays within its limit and the layout work stays a few layouts per item.
TEST(GridPlacement, HugeSpansStayWithinBudgetAndMapLimit) {
  std::string html = R"x(<body style="margin:0"><div style="display:grid;width:500px">)x";
  const int items = 200;
  for (int i = 0; i < items; ++i) html += R"x(<div style="grid-column:span 1000;grid-row:span 1000">x</div>)x";
  LayoutStats() = {};
  TLaidOutDocument laid(html);
  TTavraRenderGrid* grid = FirstGrid(laid);
  ASSERT_NE(grid, nullptr);
  EXPECT_LE(grid->Columns->size(), 1000u);
  EXPECT_LE(grid->Rows->size(), 100000u);
  EXPECT_LE(static_cast<int64_t>(grid->Occupancy->RowCount) * grid->Occupancy->ColCount, kGridMaxCells);
  EXPECT_LE(grid->Occupancy->Cells.size(), static_cast<size_t>(4 * kGridMaxCells));
  EXPECT_LE(LayoutStats().Layouts, 10u * items + 50);
}

// Items taller than their fixed rows: the rows are sized twice in all, not once per item,
// and each item is laid out a bounded number of times.
TEST(GridLayoutWork, TallItemsResizeRowsOnce) {
  std::string html = R"x(<body style="margin:0"><div style="display:grid;grid-template-columns:repeat(5, 20px);grid-template-rows:repeat(10, 10px)">)x";
  const int items = 50;
  for (int i = 0; i < items; ++i) html += R"x(<div style="height:20px"></div>)x";
  LayoutStats() = {};
  TLaidOutDocument laid(html);
  TTavraRenderGrid* grid = FirstGrid(laid);
  ASSERT_NE(grid, nullptr);
  EXPECT_EQ(grid->RowSizings, 2);
  EXPECT_LE(LayoutStats().Layouts, 6u * items + 20);
}

// Nested flex and grid containers: every level lays its items out several times (measuring
// at zero and full width, in its lines or areas, stretched), which must be answered from
// the layout memory instead of multiplying with the depth.
TEST(GridLayoutWork, NestedFlexAndGridLayoutsGrowLinearly) {
  auto lay = [](int depth) {
    std::string html = R"x(<body style="margin:0">)x";
    for (int i = 0; i < depth; ++i)
      html += i % 2 ? R"x(<div style="display:grid;grid-template-columns:auto 1fr;padding:1px">)x"
                    : R"x(<div style="display:flex;padding:1px">)x";
    html += "<div>leaf text</div>";
    LayoutStats() = {};
    TLaidOutDocument laid(html);
    return LayoutStats().Layouts;
  };
  const uint64_t a = lay(6), b = lay(12), c = lay(24);
  EXPECT_LE(b, 3 * a) << a << " " << b;
  EXPECT_LE(c, 3 * b) << b << " " << c;
  EXPECT_LE(c, 60u * 24);
}

TEST(GridLayoutTool, PrintsFlexAndGridItemsAsBoxes) {
  const std::string tool = testing::SiblingProgram("tavra-layout");
  ASSERT_TRUE(std::filesystem::exists(tool)) << tool;
  const auto dir = std::filesystem::temp_directory_path() / ("tavra-grid-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "page.html";
  std::ofstream(file)
      << R"x(<body style="margin:0"><div id=f style="display:flex;width:100px"><div id=a style="flex:1;height:5px"></div><div id=b style="flex:1;height:5px"></div></div><div id=g style="display:grid;grid-template-columns:30px 70px"><div id=c style="height:5px"></div><div id=d style="height:5px"></div></div>)x";
  int status = -1;
  EXPECT_EQ(testing::RunAndCapture(tool + " " + file.string(), status),
            "html x=0 y=0 w=800 h=10\n"
            "  body x=0 y=0 w=800 h=10\n"
            "    div#f x=0 y=0 w=100 h=5\n"
            "      div#a x=0 y=0 w=50 h=5\n"
            "      div#b x=50 y=0 w=50 h=5\n"
            "    div#g x=0 y=5 w=800 h=5\n"
            "      div#c x=0 y=5 w=30 h=5\n"
            "      div#d x=30 y=5 w=70 h=5\n");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tavra
