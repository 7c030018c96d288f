// Hit testing: the element under a point is the one painted last there. A table of edge
// cases worked out by hand with the fixed-metric host; random pages of nested positioned
// boxes checked against the painting log (the centre of every painted box hits the last box
// painted over it); linear work with 1,000 distinct z-indexes; the text run under or
// nearest a point; and tavra-layout --hit.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tavra/layout/hittest.h"
#include "tavra/layout/renderitem.h"
#include "tests/tavra/support/layoutdump.h"
#include "tests/tavra/support/paintlog.h"

namespace tavra {
namespace {

using testing::BoxName;
using testing::TLaidOutDocument;
using testing::TPaintedDocument;

std::string HitName(TTavraDocument& d, float x, float y, float clientX, float clientY) {
  const TTavraRenderItem* item = d.HitTester().ItemAtPoint(d.GetRootRenderItem(), x, y, clientX, clientY);
  return item ? BoxName(*item) : "(none)";
}

struct THitCase {
  const char* Name;
  const char* Html;
  float X, Y;
  float ScrollY;  // the page's scroll: the client point is (X, Y - ScrollY)
  const char* Expected;
};

const char* const kOverlap =
    "<body style='margin:0'>"
    "<div id=a style='position:absolute;left:0;top:0;width:100px;height:100px;z-index:2'></div>"
    "<div id=b style='position:absolute;left:50px;top:50px;width:100px;height:100px;z-index:1'></div>"
    "<div id=c style='position:absolute;left:200px;top:0;width:100px;height:100px;z-index:1'></div>"
    "<div id=d style='position:absolute;left:250px;top:50px;width:100px;height:100px;z-index:1'></div>"
    "<div id=n style='position:absolute;left:400px;top:0;width:50px;height:50px;z-index:-1'></div>"
    "<div id=m style='position:absolute;left:400px;top:100px;width:50px;height:50px;z-index:-1'></div>"
    "<div id=flow style='margin-top:100px;margin-left:380px;width:100px;height:20px'></div></body>";
// A float with a line over it (negative text-indent): "ab" directly in p, "text" in span s.
const char* const kFloat =
    "<body style='margin:0'><div id=f style='float:left;width:100px;height:40px'></div>"
    "<p id=p style='margin:0;text-indent:-80px'>ab <span id=s>text</span></p></body>";
const char* const kClipAndVisibility =
    "<body style='margin:0'><div id=o style='overflow:hidden;width:100px;height:50px'>"
    "<div id=in style='width:300px;height:200px'></div></div>"
    "<div id=vis style='visibility:hidden;width:100px;height:50px'>"
    "<div id=vc style='visibility:visible;width:50px;height:20px'></div></div>"
    "<div id=ox style='overflow-x:hidden;width:100px;height:20px'><div id=oxin style='width:300px;height:60px'></div></div>"
    "</body>";
// z: scale(0) over w; r: 100 x 20 at (50, 100) turned a quarter about its centre (100, 110),
// so it covers x 90..110, y 60..160; rel: shifted by 200, 10 from (0, 200).
const char* const kTransforms =
    "<body style='margin:0'><div id=w style='height:100px'>"
    "<div id=z style='transform:scale(0);width:100px;height:100px'></div></div>"
    "<div id=rw style='height:100px'><div id=r style='transform:rotate(90deg);width:100px;height:20px;margin-left:50px'></div></div>"
    "<div id=rel style='position:relative;left:200px;top:10px;width:50px;height:20px'></div></body>";
// Line 1: "aa " then span s "bbb cc " (24..80); line 2: "dd" (0..16) of s.
const char* const kInline = "<body style='margin:0'><div id=box style='width:80px'>aa <span id=s>bbb cc dd</span></div></body>";
// A page 3000 px tall, scrolled by 1000, with a fixed bar at the viewport's top and a
// fixed box inside a scrolled relative box.
const char* const kFixed =
    "<body style='margin:0'><div id=tall style='height:3000px'>"
    "<div id=bar style='position:fixed;top:0;left:0;width:200px;height:30px'></div></div></body>";

// Cells of 50 x 21; the second row has one cell only.
const char* const kTable =
    "<body style='margin:0'><table style='border-spacing:0'><tr><td id=a style='width:50px;height:20px'>x</td>"
    "<td id=b style='width:50px;height:20px'>y</td></tr><tr><td id=c style='height:20px'>z</td></tr></table></body>";

// 10 px of spacing around and between two cells 52 wide (1 px padding): a at x 10..62,
// b at 72..124, both y 10..32; the div in a is centred, y 16..26.
const char* const kSpacedTable =
    "<body style='margin:0'><table id=t style='border-spacing:10px'><tr><td id=a style='width:50px;height:20px'>"
    "<div id=in style='height:10px'></div></td><td id=b style='width:50px;height:20px'>y</td></tr></table></body>";

// a: absolute under a clipping block that is not its containing block; b: absolute in a
// clipping relative box (y 110..120, where the page ends), under a block 5 px high that
// clips too.
const char* const kAbsoluteInClips =
    "<body style='margin:0'><div id=o style='overflow:hidden;width:100px;height:10px'>"
    "<div id=a style='position:absolute;top:50px;left:0;width:20px;height:20px'></div></div>"
    "<div id=r style='position:relative;overflow:hidden;width:100px;height:10px;margin-top:100px'>"
    "<div id=in style='overflow:hidden;height:5px'><div id=b style='position:absolute;top:0;left:0;width:20px;"
    "height:20px'></div></div></div></body>";

const THitCase kHitCases[] = {
    {"HigherZIndexWins", kOverlap, 75, 75, 0, "div#a"},
    {"LowerZIndexOutsideTheOverlap", kOverlap, 125, 125, 0, "div#b"},
    {"EqualZIndexLaterWins", kOverlap, 260, 60, 0, "div#d"},
    {"NegativeZIndexAloneIsHit", kOverlap, 420, 20, 0, "div#n"},
    {"InFlowBlockCoversNegativeZIndex", kOverlap, 420, 110, 0, "div#flow"},
    {"OnlyTheRootBox", kOverlap, 310, 10, 0, "html"},
    {"BelowEverything", kOverlap, 310, 500, 0, "(none)"},
    {"InlineContentOverAFloat", kFloat, 45, 5, 0, "span#s"},
    {"TextOfTheBlockItselfLeavesTheFloat", kFloat, 25, 5, 0, "div#f"},
    {"FloatBelowTheLine", kFloat, 10, 30, 0, "div#f"},
    {"OverflowHiddenInside", kClipAndVisibility, 50, 25, 0, "div#in"},
    {"OverflowHiddenCutsTheOverflowingChild", kClipAndVisibility, 150, 25, 0, "body"},
    {"HiddenBoxIsPassedOver", kClipAndVisibility, 80, 60, 0, "body"},
    {"VisibleChildOfAHiddenBox", kClipAndVisibility, 20, 60, 0, "div#vc"},
    {"OverflowXCutsSideways", kClipAndVisibility, 150, 110, 0, "body"},
    {"OverflowXLeavesTheBottom", kClipAndVisibility, 50, 130, 0, "div#oxin"},
    {"ScaleZeroNeverHit", kTransforms, 50, 50, 0, "div#w"},
    {"RotatedCentre", kTransforms, 100, 110, 0, "div#r"},
    {"RotatedOutlineBelow", kTransforms, 100, 150, 0, "div#r"},
    {"RotatedOutlineAboveItsParent", kTransforms, 100, 70, 0, "div#r"},
    {"OutsideTheRotatedOutline", kTransforms, 55, 110, 0, "div#rw"},
    {"RelativeBoxAtItsShiftedPlace", kTransforms, 220, 215, 0, "div#rel"},
    {"RelativeBoxNotAtItsStaticPlace", kTransforms, 205, 205, 0, "body"},
    {"InlineBoxInItsFirstFragment", kInline, 40, 5, 0, "span#s"},
    {"InlineBoxInItsSecondFragment", kInline, 5, 25, 0, "span#s"},
    {"GapOfAnInlineBoxIsItsBlock", kInline, 60, 25, 0, "div#box"},
    {"TableCellSecondColumn", kTable, 70, 10, 0, "td#b"},
    {"TableCellSecondRow", kTable, 10, 30, 0, "td#c"},
    {"TableRowOnlyInItsCells", kTable, 70, 30, 0, "table"},
    {"TableSpacingBetweenCells", kSpacedTable, 65, 15, 0, "table#t"},
    {"TableSpacingAboveTheCells", kSpacedTable, 30, 5, 0, "table#t"},
    {"TableCellAcrossTheSpacing", kSpacedTable, 80, 15, 0, "td#b"},
    {"TableCellContent", kSpacedTable, 20, 20, 0, "div#in"},
    {"AbsoluteOutsideAClipThatIsNotItsContainingBlock", kAbsoluteInClips, 10, 60, 0, "div#a"},
    {"AbsolutePastAClipBetweenItAndItsContainingBlock", kAbsoluteInClips, 10, 117, 0, "div#b"},
    {"AbsoluteCutByItsContainingBlock", kAbsoluteInClips, 10, 125, 0, "(none)"},
    {"FixedBarOnAScrolledPage", kFixed, 20, 1010, 1000, "div#bar"},
    {"UnderTheFixedBarOnAScrolledPage", kFixed, 20, 1040, 1000, "div#tall"},
    {"FixedBarUnscrolled", kFixed, 20, 10, 0, "div#bar"},
};

TEST(HitTest, EdgeCases) {
  for (const THitCase& c : kHitCases) {
    TLaidOutDocument d(c.Html);
    EXPECT_EQ(HitName(*d.Document, c.X, c.Y, c.X, c.Y - c.ScrollY), c.Expected) << c.Name << "\n" << d.Dump();
  }
}

// The painting log's fills, each with the area it painted (its rectangle cut by the clips
// open when it was drawn), in painting order.
struct TPaintedFill {
  std::string Color;
  TTavraPosition Area;
};

TTavraPosition ParseRect(const std::string& text) {
  TTavraPosition r{};
  std::sscanf(text.c_str(), "%f,%f,%f,%f", &r.X, &r.Y, &r.Width, &r.Height);
  return r;
}

TTavraPosition Intersect(const TTavraPosition& a, const TTavraPosition& b) {
  const float x = std::max(a.X, b.X), y = std::max(a.Y, b.Y);
  const float r = std::min(a.Right(), b.Right()), bottom = std::min(a.Bottom(), b.Bottom());
  return MakePosition(x, y, std::max(0.0f, r - x), std::max(0.0f, bottom - y));
}

std::vector<TPaintedFill> PaintedFills(const std::vector<std::string>& log) {
  std::vector<TTavraPosition> clips;
  std::vector<TPaintedFill> fills;
  for (const std::string& line : log) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    if (word == "clip") {
      std::string what, rect;
      in >> what >> rect;
      if (what == "push") clips.push_back(ParseRect(rect));
      else if (!clips.empty()) clips.pop_back();
    } else if (word == "fill") {
      std::string color, border, clip;
      in >> color >> border >> clip;
      TTavraPosition area = Intersect(ParseRect(border.substr(7)), ParseRect(clip.substr(5)));
      for (const TTavraPosition& c : clips) area = Intersect(area, c);
      fills.push_back({color, area});
    } else if (word != "opacity") {
      ADD_FAILURE() << "unexpected drawing call " << line;
    }
  }
  return fills;
}

// Nested boxes, most positioned (absolute or relative) with a z-index or auto, some in flow,
// some clipping their overflow, some half transparent (an in-flow one paints as a group),
// each with a background colour of its own that names it.
std::string RandomPage(std::mt19937& random, int boxes) {
  std::string html = "<body style='margin:0'>";
  std::vector<int> open;  // depth of nesting still open
  auto number = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
  for (int i = 1; i <= boxes; ++i) {
    while (!open.empty() && number(0, 2) == 0) {
      html += "</div>";
      open.pop_back();
    }
    char style[360];
    const int kind = open.empty() ? 0 : number(0, 5);  // 0-2 absolute, 3 relative, 4-5 static
    const char* position = kind <= 2 ? "absolute" : kind == 3 ? "relative" : "static";
    std::string z = number(0, 3) == 0 ? "auto" : std::to_string(number(-3, 3));
    std::snprintf(style, sizeof style,
                  "position:%s;left:%dpx;top:%dpx;margin:%dpx 0 0 %dpx;width:%dpx;height:%dpx;z-index:%s;"
                  "background:#%02x%02x%02x%s%s",
                  position, number(-20, 150), number(-20, 150), kind >= 4 ? number(0, 40) : 0,
                  kind >= 4 ? number(-20, 60) : 0, number(10, 160), number(10, 160), z.c_str(), i, 0x40, 0x80,
                  number(0, 5) == 0 ? ";overflow:hidden" : "", number(0, 4) == 0 ? ";opacity:0.5" : "");
    html += "<div id=b" + std::to_string(i) + " style='" + style + "'>";
    open.push_back(i);
    if (open.size() >= 4) {
      html += "</div>";
      open.pop_back();
    }
  }
  for (size_t i = 0; i < open.size(); ++i) html += "</div>";
  return html + "</body>";
}

TEST(HitTest, CentreOfEveryPaintedBoxHitsTheLastBoxPaintedThere) {
  std::mt19937 random(4711);
  int checked = 0;
  for (int page = 0; page < 60; ++page) {
    const std::string html = RandomPage(random, 12);
    TPaintedDocument d(html, 800, 600);
    const std::vector<TPaintedFill> fills = PaintedFills(d.Host.Log);
    for (const TPaintedFill& box : fills) {
      if (box.Area.Width <= 0 || box.Area.Height <= 0) continue;
      const float x = box.Area.X + box.Area.Width / 2, y = box.Area.Y + box.Area.Height / 2;
      // The expected box: the last fill that painted over the point.
      std::string top;
      for (const TPaintedFill& f : fills)
        if (f.Area.Contains(x, y)) top = f.Color;
      ASSERT_FALSE(top.empty());
      char expected[16];
      std::snprintf(expected, sizeof expected, "div#b%d", std::stoi(top.substr(1, 2), nullptr, 16));
      EXPECT_EQ(HitName(*d.Document, x, y, x, y), expected)
          << "page " << page << " at " << x << "," << y << "\n" << html << "\n" << d.Paint();
      ++checked;
    }
  }
  EXPECT_GT(checked, 300);
}

TEST(HitTest, ThousandZIndexesCostLinearWork) {
  // 1,000 positioned siblings with distinct z-indexes, written in descending order, all
  // over the same point: the highest is written first.
  std::string html = "<body style='margin:0'>";
  const int n = 1000;
  for (int i = 0; i < n; ++i) {
    char buf[160];
    std::snprintf(buf, sizeof buf,
                  "<div id=z%d style='position:absolute;left:0;top:%dpx;width:%dpx;height:%dpx;z-index:%d'></div>", n - i,
                  i, 10 + i, 1000 - i, n - i);
    html += buf;
  }
  TLaidOutDocument d(html);
  TTavraHitTester& hits = d.Document->HitTester();
  hits.ResetStats();
  // The box of z-index 1 lies lowest, and is the widest: right of all others it is hit.
  EXPECT_EQ(HitName(*d.Document, 5, 5, 5, 5), "div#z1000");
  EXPECT_EQ(HitName(*d.Document, 1008.5f, 999.5f, 1008.5f, 999.5f), "div#z1");
  EXPECT_EQ(HitName(*d.Document, 2000, 5, 2000, 5), "(none)");
  const TTavraHitStats stats = hits.Stats();
  // Three hit tests, each looking at every box a bounded number of times; a walk per
  // z-index would look at a million.
  EXPECT_LE(stats.LayerEntries, static_cast<uint64_t>(3 * n));
  EXPECT_LE(stats.ChildVisits, static_cast<uint64_t>(3 * 8 * n));
  EXPECT_LE(stats.PathSteps, 6u);
  EXPECT_EQ(hits.PlanBuilds(), 1u);  // the lists are built once for the layout
  d.Document->Layout(600);
  EXPECT_EQ(HitName(*d.Document, 5, 5, 5, 5), "div#z1000");
  EXPECT_EQ(hits.PlanBuilds(), 2u);  // and again after a new layout
}

TEST(HitTest, DeepNestingIsSearchedInBoundedWork) {
  // Positioned boxes nested 500 deep (near the parser's limit), each its own layer,
  // alternating with clipping blocks.
  const int depth = 500;
  std::string html = "<body style='margin:0'>";
  for (int i = 0; i < depth; ++i)
    html += i % 2 ? "<div style='overflow:hidden;width:500px;height:500px'>"
                  : "<div style='position:relative;left:0;top:0;width:500px;height:500px;z-index:1'>";
  html += "<div id=leaf style='width:10px;height:10px'></div>";
  for (int i = 0; i < depth; ++i) html += "</div>";
  TLaidOutDocument d(html);
  TTavraHitTester& hits = d.Document->HitTester();
  hits.ResetStats();
  EXPECT_EQ(HitName(*d.Document, 5, 5, 5, 5), "div#leaf");
  EXPECT_EQ(HitName(*d.Document, 600, 5, 600, 5), "body");
  EXPECT_LE(hits.Stats().ChildVisits + hits.Stats().LayerEntries + hits.Stats().PathSteps,
            static_cast<uint64_t>(2 * 8 * depth));
}

TEST(HitTest, TextUnderAndNearestAPoint) {
  TLaidOutDocument d(kInline);
  TTavraDocument& doc = *d.Document;
  struct TTextCase {
    float X, Y;
    const char* Under;    // FindAtPoint
    const char* Nearest;  // TextAtPoint
  } const cases[] = {
      {30, 5, "\"bbb\"", "\"bbb\""},
      {50, 5, "\" \"", "\" \""},
      {60, 25, "(none)", "\"dd\""},   // below the end of line 2: "dd" of that line
      {200, 300, "(none)", "\"dd\""},  // far below the last line: its nearest run
      {200, 5, "(none)", "\"cc\""},    // level with line 1, right of it: its last word (the space
                                       // at the line's end is not painted)
      {-50, 5, "(none)", "\"aa\""},    // level with line 1, left of it
  };
  TTavraHitTester& hits = doc.HitTester();
  for (const TTextCase& c : cases) {
    const TTavraTextHit under = hits.FindAtPoint(doc.GetRootRenderItem(), c.X, c.Y, c.X, c.Y);
    const TTavraTextHit nearest = hits.TextAtPoint(doc.GetRootRenderItem(), c.X, c.Y, c.X, c.Y);
    EXPECT_EQ(under.Item ? BoxName(*under.Item) : "(none)", c.Under) << c.X << "," << c.Y;
    EXPECT_EQ(nearest.Item ? BoxName(*nearest.Item) : "(none)", c.Nearest) << c.X << "," << c.Y;
  }
}

std::string RunTool(const std::string& args) {
  std::error_code ec;
  const std::string tool = (std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / "tavra-layout").string();
  std::string out;
  FILE* pipe = popen((tool + " " + args).c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(pipe), 0) << args;
  return out;
}

TEST(HitTool, PrintsTheElementAndTextPositionUnderAPoint) {
  const auto dir = std::filesystem::temp_directory_path() / ("tavra-hit-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "page.html";
  std::ofstream(file) << kInline;
  const TLaidOutDocument d(kInline);
  // "bbb" starts at 24 and advances 8 px a byte: 45 is nearest to the boundary after 3 bytes.
  EXPECT_EQ(RunTool(file.string() + " --hit 45,5"), d.Dump() + "(hit) 45,5 element=span#s text=\"bbb\" offset=3\n");
  const std::string below = RunTool(file.string() + " --hit 60,25");
  EXPECT_NE(below.find("\n(hit) 60,25 element=div#box text=\"dd\" offset=2\n"), std::string::npos) << below;
  const std::string outside = RunTool(file.string() + " --hit 5,500");
  EXPECT_NE(outside.find("\n(hit) 5,500 element=(none) text=\"dd\" offset=1\n"), std::string::npos) << outside;
  const std::string painted = RunTool(file.string() + " --paint --hit 5,25");
  EXPECT_NE(painted.find("(paint)\n"), std::string::npos);
  EXPECT_NE(painted.find("\n(hit) 5,25 element=span#s text=\"dd\" offset=1\n"), std::string::npos) << painted;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tavra
