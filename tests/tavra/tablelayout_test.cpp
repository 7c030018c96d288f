// Tables laid out with the fixed-metric host, boxes worked out by hand: automatic widths
// from fixed-width content with spacing, column and row spans; collapsed borders with a
// caption; fixed layout with column widths; table height shared among rows; group order;
// specified cell heights in both modes; the layout count of nested tables; a hostile span
// page through the whole document; out-of-flow boxes among the text of cells.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "tavra/layout/table.h"
#include "tests/tavra/support/layoutdump.h"

namespace tavra {
namespace {

using testing::TLaidOutDocument;

// The " x=… y=… w=… h=…" of the first box printed with this name ("td#a").
std::string BoxOf(const std::string& dump, const std::string& name) {
  size_t at = 0;
  while ((at = dump.find(name + " x=", at)) != std::string::npos) {
    if (at == 0 || dump[at - 1] == ' ') {
      const size_t start = at + name.size();
      return dump.substr(start, dump.find('\n', start) - start);
    }
    at += name.size();
  }
  return "(missing " + name + ")";
}

const char* const kStyle = "<!DOCTYPE html><style>body{margin:0} td{padding:0} div{height:10px}</style>";

TEST(TableLayout, AutomaticWidthsSpacingAndSpans) {
  // Columns: 20 and 40 from single cells, raised by the 100 px colspan cell less the 2 px
  // of spacing it spans in proportion to their maxima (32.67 and 65.33), 30 for the
  // row-spanning cell; spacing 2 around them (a browser makes the table 136 wide too). The 30 px tall row span gives its whole shortfall to the second row; cells are
  // middle-aligned by the user-agent sheet.
  TLaidOutDocument d(std::string(kStyle) +
                     "<table style='border-spacing:2px'><tr><td id=a colspan=2><div style='width:100px'></div>"
                     "<td id=c rowspan=2><div style='width:30px;height:30px'></div>"
                     "<tr><td id=b><div style='width:20px'></div><td id=d><div style='width:40px'></div></table>");
  EXPECT_EQ(d.Dump(),
            "html x=0 y=0 w=800 h=36\n"
            "  body x=0 y=0 w=800 h=36\n"
            "    table x=0 y=0 w=136 h=36\n"
            "      tbody x=2 y=2 w=132 h=32\n"
            "        tr x=2 y=2 w=132 h=10\n"
            "          td#a x=2 y=2 w=100 h=10\n"
            "            div x=2 y=2 w=100 h=10\n"
            "          td#c x=104 y=2 w=30 h=32\n"
            "            div x=104 y=3 w=30 h=30\n"
            "        tr x=2 y=14 w=132 h=20\n"
            "          td#b x=2 y=14 w=33 h=20\n"
            "            div x=2 y=19 w=20 h=10\n"
            "          td#d x=37 y=14 w=65 h=20\n"
            "            div x=37 y=19 w=40 h=10\n");
}

TEST(TableLayout, CollapsedBordersAndATopCaption) {
  // Table border 3, cell borders 1: cells overlap the table's border by 1 and each other
  // by 1; the caption starts at the table's border edge and spans both borders.
  TLaidOutDocument d(std::string(kStyle) +
                     "<style>table{border-collapse:collapse;border:3px solid} td{border:1px solid}"
                     " caption div{height:20px}</style>"
                     "<table><caption><div></div></caption><tr><td><div style='width:50px'></div>"
                     "<td><div style='width:30px'></div></tr></table>");
  EXPECT_EQ(d.Dump(),
            "html x=0 y=0 w=800 h=36\n"
            "  body x=0 y=0 w=800 h=36\n"
            "    table x=0 y=0 w=87 h=36\n"
            "      caption x=0 y=0 w=87 h=20\n"
            "        div x=0 y=0 w=87 h=20\n"
            "      tbody x=2 y=22 w=83 h=12\n"
            "        tr x=2 y=22 w=83 h=12\n"
            "          td x=2 y=22 w=52 h=12\n"
            "            div x=3 y=23 w=50 h=10\n"
            "          td x=53 y=22 w=32 h=12\n"
            "            div x=54 y=23 w=30 h=10\n");
}

TEST(TableLayout, HandComputedBoxes) {
  struct TCase {
    const char* Name;
    const char* Html;
    std::vector<std::pair<const char*, const char*>> Boxes;
  };
  const std::vector<TCase> cases = {
      {"fixed layout with column widths",
       "<table style='table-layout:fixed;width:300px;border-spacing:0'><col id=c1 width=100><col id=c2 width=50%>"
       "<col id=c3><tr><td id=a>a<td id=b>b<td id=c>c</table>",
       {{"table", " x=0 y=0 w=300 h=19"},
        {"col#c1", " x=0 y=0 w=100 h=19"},
        {"col#c2", " x=100 y=0 w=150 h=19"},
        {"colgroup", " x=0 y=0 w=300 h=19"},
        {"td#b", " x=100 y=0 w=150 h=19"},
        {"td#c", " x=250 y=0 w=50 h=19"}}},
      {"table height shared, percentage row first, bottom caption",
       "<table id=t style='height:100px;border-spacing:0'><caption style='caption-side:bottom'>cap</caption>"
       "<tr id=r1 style='height:50%'><td>a<tr id=r2><td>b</table>",
       {{"table#t", " x=0 y=0 w=8 h=119.2"},
        {"tr#r1", " x=0 y=0 w=8 h=50"},
        {"tr#r2", " x=0 y=50 w=8 h=50"},
        {"caption", " x=0 y=100 w=8 h=19.2"},
        {"\"a\"", " x=0 y=15.4 w=8 h=19.2"}}},
      {"header groups first, footers last",
       "<table style='border-spacing:0'><tfoot><tr><td id=f>f</tfoot><tbody><tr><td id=m>m</tbody>"
       "<thead><tr><td id=h>h</thead></table>",
       {{"td#h", " x=0 y=0 w=8 h=19"}, {"td#m", " x=0 y=19 w=8 h=19"}, {"td#f", " x=0 y=38 w=8 h=19"}}},
      {"single column of a fixed-width table takes the whole width",
       "<table style='width:300px;border-spacing:2px'><tr><td id=a>a<tr><td id=b>b</table>",
       {{"td#a", " x=2 y=2 w=296 h=19"}, {"td#b", " x=2 y=23 w=296 h=19"}}},
      // "a" is 8 px and a quarter of the table, which a browser makes 32 wide too.
      {"percentage column sized by its content, not by the room",
       "<div style='width:400px'><table style='border-spacing:0'><tr><td id=p style='width:25%'>a<td id=q>b"
       "</table></div>",
       {{"td#p", " x=0 y=0 w=8 h=19"}, {"td#q", " x=8 y=0 w=24 h=19"}}},
      {"a specified table height is its border box",
       "<table id=t style='height:100px;border:10px solid;border-spacing:0'><tr><td id=a>a</table>",
       {{"table#t", " x=0 y=0 w=28 h=100"}, {"td#a", " x=10 y=10 w=8 h=80"}}},
      {"a table without rows is its spacing",
       "<table id=t style='border-spacing:3px'></table><div id=after>x</div>",
       {{"table#t", " x=0 y=0 w=3 h=3"}, {"div#after", " x=0 y=3 w=800 h=10"}}},
      {"a top caption starts at the border edge of a table with padding",
       "<table id=t style='padding:5px;border:2px solid;border-spacing:0'><caption id=c>cap</caption>"
       "<tr><td id=a style='width:100px'>x</table>",
       {{"table#t", " x=0 y=0 w=114 h=52.2"}, {"caption#c", " x=0 y=0 w=114 h=19.2"},
        {"td#a", " x=7 y=26.2 w=100 h=19"}}},
      {"a bottom caption starts below the border edge of a table with padding",
       "<table id=t style='padding:5px;border:2px solid;border-spacing:0'><caption id=c style='caption-side:bottom'>"
       "cap</caption><tr><td id=a style='width:100px'>x</table>",
       {{"table#t", " x=0 y=0 w=114 h=52.2"}, {"caption#c", " x=0 y=33 w=114 h=19.2"},
        {"td#a", " x=7 y=7 w=100 h=19"}}},
      {"a cell's width sizes its content box unless it is border-box",
       "<table style='border-spacing:0'><tr><td id=a style='width:100px;padding:4px'>x</td>"
       "<td id=b style='width:100px;padding:4px;box-sizing:border-box'>y</td></tr></table>"
       "<table style='border-spacing:0;table-layout:fixed;width:400px'><tr>"
       "<td id=c style='width:100px;padding:4px;border:1px solid'>x</td><td id=d>z</td></tr></table>",
       {{"td#a", " x=0 y=0 w=108 h=27"}, {"td#b", " x=108 y=0 w=100 h=27"}, {"td#c", " x=0 y=27 w=110 h=29"},
        {"td#d", " x=110 y=27 w=290 h=29"}}},
      {"specified cell height in standards mode counts its padding",
       "<table style='border-spacing:0'><tr id=r><td style='height:40px;padding:5px 0'>a</table>",
       {{"tr#r", " x=0 y=0 w=8 h=50"}}},
  };
  for (const TCase& c : cases) {
    TLaidOutDocument d(std::string(kStyle) + c.Html);
    const std::string dump = d.Dump();
    for (const auto& [name, box] : c.Boxes) EXPECT_EQ(BoxOf(dump, name), box) << c.Name << "\n" << dump;
  }
}

// Cell content moved by vertical-align takes its floats along: in m the 19.2 px line and
// the 10 px float move down by (100 - 19.2) / 2 together (a browser moves both to y = 40
// and puts the text beside the float); in b a 60 px float inside a span is the tallest
// content, so both move down by 40 and the float stays inside the cell.
TEST(TableLayout, FloatsMoveWithTheirCellsContent) {
  TLaidOutDocument d(std::string(kStyle) +
                     "<table><tr><td id=m style='height:100px;vertical-align:middle'>"
                     "<div id=f style='float:left;width:20px'></div>xy</td>"
                     "<td id=b style='height:100px;width:50px;vertical-align:bottom'><span>"
                     "<div id=g style='float:right;width:20px;height:60px'></div>x</span></td></table>");
  const std::string dump = d.Dump();
  EXPECT_EQ(BoxOf(dump, "td#m"), " x=2 y=2 w=36 h=100") << dump;
  EXPECT_EQ(BoxOf(dump, "div#f"), " x=2 y=42.4 w=20 h=10") << dump;
  EXPECT_EQ(BoxOf(dump, "\"xy\""), " x=22 y=42.4 w=16 h=19.2") << dump;
  EXPECT_EQ(BoxOf(dump, "td#b"), " x=40 y=2 w=50 h=100") << dump;
  EXPECT_EQ(BoxOf(dump, "div#g"), " x=70 y=42 w=20 h=60") << dump;
  EXPECT_EQ(BoxOf(dump, "\"x\""), " x=40 y=42 w=8 h=19.2") << dump;
}

// A float that hangs below the block that placed it is still content of its cell when the
// cell aligns its content. The page puts the cells' content at y = 8, as the browser pages
// of these figures do: f moves down by (120 - 40) / 2 to y = 48 (a browser: 48; measured
// without the float 63); g by (90 - 50) / 2 to 28 (a browser: 28, not 48); h, 5 px down
// in its block beside a 10 px line, by (120 - 25) / 2 (5 px above where the line alone
// would put it, as in a browser).
TEST(TableLayout, HangingFloatsCountWhenACellAlignsItsContent) {
  const std::string style = "<!DOCTYPE html><style>body{margin:8px} table{border-spacing:0} td{padding:0}</style>";
  struct TCase {
    const char* Name;
    const char* Cells;
    const char* Float;
    const char* Box;
  } cases[] = {
      {"in a block of a cell of set height",
       "<td style='height:120px;vertical-align:middle'><div><div id=f style='float:left;width:20px;height:40px'></div>"
       "<div style='height:10px'></div></div>",
       "div#f", " x=8 y=48 w=20 h=40"},
      {"in a block of an auto-height row",
       "<td style='vertical-align:middle'><div><div id=g style='float:left;width:20px;height:50px'></div>"
       "<div style='height:10px'></div></div><td><div style='height:90px;width:5px'></div>",
       "div#g", " x=8 y=28 w=20 h=50"},
      {"beside a line in a padded block",
       "<td style='height:120px;vertical-align:middle'><div style='padding-top:5px;line-height:10px'>"
       "<div id=h style='float:left;width:20px;height:20px'></div>x</div>",
       "div#h", " x=8 y=60.5 w=20 h=20"},
  };
  for (const TCase& c : cases) {
    TLaidOutDocument d(style + "<table><tr>" + c.Cells + "</table>");
    const std::string dump = d.Dump();
    EXPECT_EQ(BoxOf(dump, c.Float), c.Box) << c.Name << "\n" << dump;
  }
}

// A float counts towards the widths its container asks for: with the text beside it at the
// widest (a browser makes each of these boxes 28 px wide, 8 px of "x" beside a 20 px float),
// and on its own at the narrowest (a 1 px table gives each column its narrowest width),
// wherever it was placed and whatever its height. Cells and every shrink-to-fit box alike.
TEST(TableLayout, FloatsCountTowardsTheWidthsOfTheirContainer) {
  struct TCase {
    const char* Name;
    std::string Html;
    std::vector<std::pair<const char*, const char*>> Boxes;
  };
  const std::string floatAndX = "<div id=f style='float:right;width:20px'></div>x";
  const std::string cell = "<table style='border-spacing:0'><tr><td id=c>";
  const std::string narrow = "<table style='border-spacing:0;width:1px'><tr><td id=c>";
  const std::vector<TCase> cases = {
      {"a right float before the text of a cell",
       cell + floatAndX + "</table>",
       {{"td#c", " x=0 y=0 w=28 h=19"}, {"div#f", " x=8 y=0 w=20 h=10"}, {"\"x\"", " x=0 y=0 w=8 h=19.2"}}},
      {"a right float after the text of a cell",
       cell + "x<div id=f style='float:right;width:20px'></div></table>",
       {{"td#c", " x=0 y=0 w=28 h=19"}, {"div#f", " x=8 y=0 w=20 h=10"}, {"\"x\"", " x=0 y=0 w=8 h=19.2"}}},
      {"two right floats beside the text of a cell",
       cell + "<div id=f style='float:right;width:20px'></div><div id=g style='float:right;width:10px'></div>x"
                  "</table>",
       {{"td#c", " x=0 y=0 w=38 h=19"}, {"div#f", " x=18 y=0 w=20 h=10"}, {"div#g", " x=8 y=0 w=10 h=10"},
        {"\"x\"", " x=0 y=0 w=8 h=19.2"}}},
      {"a right float is the narrowest width of its cell",
       narrow + "<div id=f style='float:right;width:20px'></div><td id=d>aaaa</table>",
       {{"td#c", " x=0 y=0 w=20 h=19"}, {"div#f", " x=0 y=4.5 w=20 h=10"}, {"td#d", " x=20 y=0 w=32 h=19"}}},
      {"a left float moved below a narrower one is the narrowest width of its cell",
       narrow + "<div style='float:left;width:15px'></div><div id=f style='float:left;width:30px'></div>"
                    "<td id=d>aaaa</table>",
       {{"td#c", " x=0 y=0 w=30 h=20"}, {"div#f", " x=0 y=10 w=30 h=10"}, {"td#d", " x=30 y=0 w=32 h=20"}}},
      {"a float of no height still widens its cell",
       cell + "<div id=f style='float:left;width:20px;height:0'></div></table>",
       {{"td#c", " x=0 y=0 w=20 h=0"}, {"div#f", " x=0 y=0 w=20 h=0"}}},
      {"a floated box", "<div id=c style='float:left'>" + floatAndX + "</div>",
       {{"div#c", " x=0 y=0 w=28 h=10"}, {"div#f", " x=8 y=0 w=20 h=10"}, {"\"x\"", " x=0 y=0 w=8 h=19.2"}}},
      {"an inline-block", "<div id=c style='display:inline-block'>" + floatAndX + "</div>",
       {{"div#c", " x=0 y=0 w=28 h=10"}, {"div#f", " x=8 y=0 w=20 h=10"}, {"\"x\"", " x=0 y=0 w=8 h=19.2"}}},
      {"an absolutely placed box", "<div id=c style='position:absolute'>" + floatAndX + "</div>",
       {{"div#c", " x=0 y=0 w=28 h=10"}, {"div#f", " x=8 y=0 w=20 h=10"}, {"\"x\"", " x=0 y=0 w=8 h=19.2"}}},
  };
  for (const TCase& c : cases) {
    TLaidOutDocument d(std::string(kStyle) + c.Html);
    const std::string dump = d.Dump();
    for (const auto& [name, box] : c.Boxes) EXPECT_EQ(BoxOf(dump, name), box) << c.Name << "\n" << dump;
  }
}

TEST(TableLayout, QuirksModeSpecifiedCellHeightLeavesPaddingOut) {
  TLaidOutDocument d(
      "<style>body{margin:0}</style><table style='border-spacing:0'><tr id=r>"
      "<td style='height:40px;padding:5px 0'>a</table>");
  EXPECT_EQ(BoxOf(d.Dump(), "tr#r"), " x=0 y=0 w=8 h=40");
}

// Each table lays its cells out three times (minimum, maximum, final width) and its parent
// lays it out twice; without the layout memory that multiplied with every level.
TEST(TableLayout, NestedTablesCostLayoutsLinearly) {
  auto layouts = [](int depth) {
    std::string html = "<body>";
    for (int i = 0; i < depth; ++i) html += "<table><tr><td>x<td>";
    html += "leaf";
    for (int i = 0; i < depth; ++i) html += "</table>";
    LayoutStats() = {};
    TLaidOutDocument d(html);
    EXPECT_NE(d.Dump().find("\"leaf\""), std::string::npos);
    return LayoutStats().Layouts;
  };
  const uint64_t ten = layouts(10), twenty = layouts(20), forty = layouts(40);
  EXPECT_LT(twenty, 20u * 20u);
  // Twice the depth, about twice the work.
  EXPECT_LT(forty - twenty, (twenty - ten) * 5 / 2);
  EXPECT_LT(forty, 40u * 20u);
}

TEST(TableLayout, HostileSpansThroughTheDocumentStayWithinTheSlotBudget) {
  std::string html = "<table><tr><td colspan=1000 rowspan=2000>x";
  for (int i = 1; i < 2000; ++i) html += "<tr><td>y";
  html += "</table>";
  TLaidOutDocument d(html);
  const TTavraTableGrid* grid = nullptr;
  std::vector<const TTavraRenderItem*> pending{d.Document->GetRootRenderItem()};
  while (!pending.empty() && !grid) {
    const TTavraRenderItem* item = pending.back();
    pending.pop_back();
    if (const auto* table = dynamic_cast<const TTavraRenderTable*>(item)) grid = table->Grid.get();
    for (const auto& child : item->Children) pending.push_back(child.get());
  }
  ASSERT_NE(grid, nullptr);
  EXPECT_EQ(grid->RowCount, 2000);
  EXPECT_EQ(grid->ColCount, 500);  // a million slots over 2000 rows
  EXPECT_LE(grid->ExtraSpanTotal, kMaxTableExtraSlots);
  EXPECT_LE(grid->SlotCount(), int64_t{kMaxTableSlots});
  EXPECT_EQ(grid->GetCell(0, 0)->ColSpan, 500);
}

// Out-of-flow boxes among the text of cells stand at their static places, moved with the
// cell's content by its vertical alignment: x and y are Chromium's for each box, the same
// at 800 and 375 px. Laying the one document out again, at any widths in turn, gives the
// boxes of a document laid out once at the last of them.
struct TCellStaticPlaceCase {
  const char* Name;
  std::string Html;
  std::vector<std::tuple<const char*, double, double>> Boxes;
};

void PrintTo(const TCellStaticPlaceCase& c, std::ostream* os) { *os << c.Name; }

std::string AbsBox(const char* id, const char* text) {
  return std::string("<span id=") + id + " style='position:absolute'>" + text + "</span>";
}

const std::vector<TCellStaticPlaceCase>& CellStaticPlaceCases() {
  static const std::vector<TCellStaticPlaceCase> cases = {
      {"AfterTheText", "<table><tr><td>cell text" + AbsBox("m", "x") + "</td></tr></table>", {{"m", 56, 11}}},
      {"InsideASpan", "<table><tr><td><span>cell text" + AbsBox("m", "x") + "</span></td></tr></table>",
       {{"m", 56, 11}}},
      {"FixedTableOfTwoByTwo",
       "<table style='table-layout:fixed;width:300px'><tr><td>debian.img" + AbsBox("m", "ok") + "</td><td>a.qcow2" +
           AbsBox("n", "ok") + "</td></tr><tr><td>b.vhdx<br>two" + AbsBox("o", "ok") + "</td><td>c.vmdk" +
           AbsBox("p", "ok") + "</td></tr></table>",
       {{"m", 61, 11}, {"n", 195, 11}, {"o", 26, 39}, {"p", 190, 33}}},
      {"AloneInAMiddleCellBesideTwoLines",
       "<style>td{height:50px}</style><table><tr><td>" + AbsBox("m", "x") + "</td><td>two<br>lines</td></tr></table>",
       {{"m", 11, 36}}},
      {"InALinkAtTheBottomOfACell",
       "<table><tr><td style='vertical-align:bottom;height:40px'><a href='#'>name" + AbsBox("m", "ok") +
           "</a></td><td>a<br>b<br>c</td></tr></table>",
       {{"m", 31, 39}}},
      {"AtTheTopOfACellBesideThreeLines",
       "<table><tr><td style='vertical-align:top'>top" + AbsBox("m", "ok") + "</td><td>a<br>b<br>c</td></tr></table>",
       {{"m", 26, 11}}},
      {"AfterABreakInASpanningCellOfAFixedTable",
       "<table style='table-layout:fixed;width:300px'><tr><td colspan=2>wide cell<br>second " + AbsBox("m", "ok") +
           "</td></tr><tr><td>a</td><td>b</td></tr></table>",
       {{"m", 41, 23}}},
      {"SizedInAMiddleCellBesideText",
       "<style>td{height:50px;vertical-align:middle}</style><table><tr><td><span id=m "
       "style='position:absolute;width:4px;height:4px'></span></td><td>text</td></tr></table>",
       {{"m", 11, 36}}},
  };
  return cases;
}

class CellStaticPlaces : public ::testing::TestWithParam<TCellStaticPlaceCase> {};

TEST_P(CellStaticPlaces, FollowTheCellsContent) {
  const std::string html = "<!DOCTYPE html><body style='font-size:10px'>" + GetParam().Html;
  auto check = [](const std::string& dump) {
    SCOPED_TRACE(dump);
    for (const auto& [id, x, y] : GetParam().Boxes) {
      const std::string box = BoxOf(dump, std::string("span#") + id);
      double bx = 0, by = 0;
      ASSERT_EQ(std::sscanf(box.c_str(), " x=%lf y=%lf", &bx, &by), 2) << id;
      EXPECT_NEAR(bx, x, 0.05) << id;
      EXPECT_NEAR(by, y, 0.05) << id;
    }
  };
  for (const bool fresh : {false, true})
    for (const float width : {800.0f, 375.0f}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(width)) + (fresh ? " afresh" : ""));
      SetLayoutMemoryAnswers(!fresh);
      TLaidOutDocument once(html, width, 600);
      check(once.Dump());
      // Again at the same width, and at others before it.
      TLaidOutDocument again(html, width, 600);
      for (int i = 0; i < 2; ++i) again.Relayout(width);
      EXPECT_EQ(again.Dump(), once.Dump());
      TLaidOutDocument resized(html, 800, 600);
      for (const float w : {375.0f, 800.0f, 600.0f, 1200.0f, width}) resized.Relayout(w);
      EXPECT_EQ(resized.Dump(), once.Dump());
      SetLayoutMemoryAnswers(true);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CellStaticPlaces, ::testing::ValuesIn(CellStaticPlaceCases()),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace tavra
