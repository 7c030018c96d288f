// Painting and point queries of tables against the recording canvas: the layer order and
// rectangles of column groups, columns, row groups, rows and cells; a scrolled table
// painting where its point queries look; hits between cells, on overlapping cells and on
// text; the rectangles a row reports.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tavra/host/recordingcanvas.h"
#include "tavra/layout/coordinates.h"
#include "tavra/layout/scrollview.h"
#include "tavra/layout/tablepaint.h"
#include "tests/tavra/support/layoutdump.h"

namespace tavra {
namespace {

// A host that draws its clip and fills onto a recording canvas.
class TRecordingHost : public testing::TFixedMetricHost {
 public:
  TTavraRecordingCanvas Canvas;
  void SaveState() override { Canvas.SaveState(); }
  void RestoreState() override { Canvas.RestoreState(); }
  void SetClip(const TTavraBorderRadii& radii, float x, float y, float w, float h) override {
    Canvas.ClipBox(radii, x, y, w, h);
  }
  void FillRect(TTavraDeviceContext, TTavraWebColor color, float x, float y, float w, float h) override {
    Canvas.FillRect(color, x, y, w, h);
  }
};

std::string NameOf(const TTavraRenderItem& box) { return testing::BoxName(box); }

// A laid-out page with hooks that fill each painted box in a colour standing for its
// name, so the canvas log reads as a list of named rectangles.
struct TPaintedPage {
  explicit TPaintedPage(const std::string& html) {
    Document = TTavraDocument::CreateFromHtml(html, &Host, "", "");
    Document->Layout(800);
    std::vector<TTavraRenderItem*> pending{Document->GetRootRenderItem()};
    while (!pending.empty()) {
      TTavraRenderItem* item = pending.back();
      pending.pop_back();
      if (auto* t = dynamic_cast<TTavraRenderTable*>(item); t && !Table) Table = t;
      Boxes[NameOf(*item)] = item;
      for (auto& child : item->Children) pending.push_back(child.get());
    }
    Hooks.Container = &Host;
    Hooks.DrawBox = [this](TTavraRenderItem& box, float x, float y) {
      TTavraPosition b = box.BorderBox();
      Fill("box " + NameOf(box), b.X + x, b.Y + y, b.Width, b.Height);
    };
    Hooks.DrawRowBackground = [this](TTavraRenderItem& row, float x, float y) {
      Fill("row " + NameOf(row), row.Pos.X + x, row.Pos.Y + y, row.Pos.Width, row.Pos.Height);
    };
    Hooks.DrawPartBackground = [this](TTavraRenderItem& part, const TTavraPosition& r) {
      Fill("part " + NameOf(part), r.X, r.Y, r.Width, r.Height);
    };
    Hooks.PaintBox = [this](TTavraRenderItem& box, int32_t phase, int32_t, float, float) {
      Painted.push_back(std::to_string(phase) + " " + NameOf(box));
    };
  }
  void Fill(const std::string& what, float x, float y, float w, float h) {
    auto [it, added] = Colors.try_emplace(what, static_cast<int>(Colors.size()) + 1);
    Names[it->second] = what;
    Host.FillRect(0, TTavraWebColor{static_cast<uint8_t>(it->second), 0, 0, 255}, x, y, w, h);
  }
  // The canvas log with each colour replaced by the name it stands for.
  std::vector<std::string> Log() const {
    std::vector<std::string> lines;
    for (std::string line : Host.Canvas.Log) {
      for (const auto& [index, name] : Names) {
        const std::string color = TTavraRecordingCanvas::Color(TTavraWebColor{static_cast<uint8_t>(index), 0, 0, 255});
        const size_t at = line.find(" " + color + " ");
        if (at != std::string::npos) line.replace(at + 1, color.size(), name);
      }
      lines.push_back(line);
    }
    return lines;
  }
  static std::string Expect(const std::string& what, const TTavraPosition& r) {
    return "fillrect " + what + " at " + TTavraRecordingCanvas::Num(r.X) + " " + TTavraRecordingCanvas::Num(r.Y) +
           " size " + TTavraRecordingCanvas::Num(r.Width) + " " + TTavraRecordingCanvas::Num(r.Height);
  }
  void Paint(int32_t phase) {
    const TTavraPointF o = ContainingOffset(Table);
    PaintTable(*Table, Hooks, 0, nullptr, phase, 0, o.X, o.Y);
  }
  TTavraElement* Hit(float x, float y) {
    const TTavraPointF o = ContainingOffset(Table);
    return HitTestTable(*Table, Hooks, nullptr, nullptr, x - o.X, y - o.Y);
  }
  std::string IdAt(TTavraElement* e) const {
    std::string id = "(none)";
    if (e) e->GetAttr(id, "id", "(no id)");
    return id;
  }

  TRecordingHost Host;
  std::unique_ptr<TTavraDocument> Document;
  TTavraRenderTable* Table = nullptr;
  std::map<std::string, TTavraRenderItem*> Boxes;
  TTavraTablePaintHooks Hooks;
  std::map<std::string, int> Colors;
  std::map<int, std::string> Names;
  std::vector<std::string> Painted;
};

const char* const kLayers =
    "<!DOCTYPE html><style>body{margin:5px} td{padding:0} table{border-spacing:4px}</style>"
    "<table id=t><caption id=cap>c</caption><colgroup id=g><col id=k span=2></colgroup><colgroup id=e span=1>"
    "</colgroup><tbody id=b><tr id=r1><td id=a>a<td id=x>x<td id=y>y<tr id=r2><td id=z colspan=3>z</tbody>"
    "<thead id=h><tr id=r0><td id=hh>h</thead></table>";

TEST(TablePaint, LayersInTableOrderAtTheirDocumentRectangles) {
  TPaintedPage p(kLayers);
  ASSERT_NE(p.Table, nullptr);
  p.Paint(1);
  auto doc = [&](const char* name) { return DocumentPosition(p.Boxes.at(name)); };
  // Part backgrounds fill whole pixels.
  auto pixels = [&](const char* name) {
    TTavraPosition r = doc(name);
    r.RoundToPixels();
    return r;
  };
  auto border = [&](const char* name) { return DocumentBorderBox(p.Boxes.at(name)); };
  const std::vector<std::string> want = {
      TPaintedPage::Expect("box caption#cap", border("caption#cap")),
      TPaintedPage::Expect("part colgroup#g", pixels("colgroup#g")),
      TPaintedPage::Expect("part colgroup#e", pixels("colgroup#e")),  // no columns: a group here
      TPaintedPage::Expect("part col#k", pixels("col#k")),
      TPaintedPage::Expect("part tbody#b", pixels("tbody#b")),  // child order, not grid order
      TPaintedPage::Expect("part thead#h", pixels("thead#h")),
      TPaintedPage::Expect("row tr#r0", doc("tr#r0")),  // grid order
      TPaintedPage::Expect("row tr#r1", doc("tr#r1")),
      TPaintedPage::Expect("row tr#r2", doc("tr#r2")),
      TPaintedPage::Expect("box td#hh", border("td#hh")),
      TPaintedPage::Expect("box td#a", border("td#a")),
      TPaintedPage::Expect("box td#x", border("td#x")),
      TPaintedPage::Expect("box td#y", border("td#y")),
      TPaintedPage::Expect("box td#z", border("td#z")),
  };
  EXPECT_EQ(p.Log(), want);
  // The column band runs from the first row's top to the last row's bottom over two
  // columns; the header row is on top.
  EXPECT_EQ(doc("col#k").Y, doc("tr#r0").Y);
  EXPECT_EQ(doc("col#k").Bottom(), doc("tr#r2").Bottom());
  EXPECT_EQ(doc("col#k").Width, border("td#a").Width + 4 + border("td#x").Width);
  EXPECT_LT(doc("tr#r0").Y, doc("tr#r1").Y);
  const std::vector<std::string> painted = {"1 caption#cap", "1 td#hh", "1 td#a", "1 td#x", "1 td#y", "1 td#z"};
  EXPECT_EQ(p.Painted, painted);
  // Other phases paint the captions' and cells' content only.
  p.Host.Canvas.Log.clear();
  p.Painted.clear();
  p.Paint(2);
  EXPECT_TRUE(p.Host.Canvas.Log.empty());
  EXPECT_EQ(p.Painted.size(), 6u);
}

TEST(TablePaint, HiddenAndEmptyPartsAreNotPainted) {
  TPaintedPage p(
      "<!DOCTYPE html><style>td{padding:0}</style><table><colgroup id=g style='visibility:hidden'><col></colgroup>"
      "<tbody id=empty></tbody><tr id=r style='visibility:hidden'><td id=a>a<td id=b style='visibility:visible'>b"
      "</table>");
  p.Paint(1);
  for (const std::string& line : p.Log()) {
    EXPECT_EQ(line.find("colgroup#g"), std::string::npos) << line;
    EXPECT_EQ(line.find("tbody#empty"), std::string::npos) << line;
    EXPECT_EQ(line.find("tr#r"), std::string::npos) << line;
    EXPECT_EQ(line.find("td#a"), std::string::npos) << line;
  }
  EXPECT_EQ(p.Log().back(), TPaintedPage::Expect("box td#b", DocumentBorderBox(p.Boxes.at("td#b"))));
}

// A table that scrolls moves and clips its content in painting exactly as the point
// queries do, and where the coordinate helper says the cells are.
TEST(TablePaint, ScrolledTablePaintsWhereItHitTests) {
  TPaintedPage p(
      "<!DOCTYPE html><style>body{margin:0} td{padding:0} table{border-spacing:0;overflow:hidden}</style>"
      "<table><tr><td id=a>aaaa<td id=b>bbbb<tr><td id=c>cccc<td id=d>dddd</table>");
  TTavraRenderTable& t = *p.Table;
  const TTavraPosition content = t.Pos;
  t.ScrollView = std::make_unique<TTavraScrollView>(0, 0, content.Width, content.Height / 2, content.Width,
                                                    content.Height);
  ASSERT_GT(t.ScrollView->ScrollYBy(10), 0);
  p.Paint(1);
  const std::vector<std::string> log = p.Log();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log.front(), "save");
  EXPECT_EQ(log[1], "clipbox at " + TTavraRecordingCanvas::Num(content.X) + " " +
                        TTavraRecordingCanvas::Num(content.Y) + " size " +
                        TTavraRecordingCanvas::Num(content.Width) + " " + TTavraRecordingCanvas::Num(content.Height));
  EXPECT_EQ(log.back(), "restore");
  for (const char* name : {"td#a", "td#b", "td#c", "td#d"}) {
    const TTavraPosition painted = DocumentBorderBox(p.Boxes.at(name));
    EXPECT_NE(std::find(log.begin(), log.end(), TPaintedPage::Expect(std::string("box ") + name, painted)), log.end())
        << name;
    // The middle of each cell as painted finds that cell, unless the clip hides it.
    const float mx = painted.X + painted.Width / 2, my = painted.Y + painted.Height / 2;
    const std::string id = std::string(name).substr(3);
    if (content.Contains(mx, my)) {
      EXPECT_EQ(p.IdAt(p.Hit(mx, my)), id) << name;
    } else {
      EXPECT_EQ(p.Hit(mx, my), nullptr) << name;
    }
  }
  // The painted cell d sits 10 px above its unscrolled place.
  const TTavraPosition d = DocumentBorderBox(p.Boxes.at("td#d"));
  EXPECT_EQ(d.Y, content.Y + p.Boxes.at("td#d")->BorderBox().Y - 10);
}

TEST(TablePaint, PointQueries) {
  TPaintedPage p(
      "<!DOCTYPE html><style>body{margin:0} td{padding:0} table{border-spacing:10px}</style>"
      "<table><tr><td id=b><span id=s>bb</span></td><td id=a rowspan=2>a<td id=e>e"
      "<tr><td id=w colspan=2>wwwwwwwwwwwwwwwwwwww</table>");
  auto box = [&](const char* name) { return DocumentBorderBox(p.Boxes.at(name)); };
  const TTavraPosition a = box("td#a"), b = box("td#b"), w = box("td#w");
  // The spacing between b and a belongs to no cell.
  EXPECT_EQ(p.Hit(b.Right() + 5, b.Y + 2), nullptr);
  EXPECT_EQ(p.IdAt(p.Hit(b.X + 1, b.Y + 1)), "s");  // the deepest box first
  EXPECT_EQ(p.IdAt(p.Hit(b.Right() - 0.5f, b.Bottom() - 0.5f)), "b");
  // The row span of a and the column span of w overlap: the later cell wins.
  ASSERT_LT(w.X, a.Right());
  const float ox = a.X + 1, oy = w.Y + 1;
  ASSERT_TRUE(a.Contains(ox, oy));
  EXPECT_EQ(p.IdAt(p.Hit(ox, oy)), "w");
  const TTavraPointF o = ContainingOffset(p.Table);
  EXPECT_EQ(p.IdAt(FindInTable(*p.Table, p.Hooks, ox - o.X, oy - o.Y)), "w");
  // Text nearest by vertical distance first: below e's line and far to the left of w's
  // text it is w's text that is nearer.
  const TTavraPosition e = box("td#e");
  TTavraElement* text = TextInTable(*p.Table, p.Hooks, e.Right() - o.X + 300, w.Y + 2 - o.Y);
  ASSERT_NE(text, nullptr);
  std::string content;
  text->GetText(content);
  EXPECT_EQ(content, "wwwwwwwwwwwwwwwwwwww");
  text = TextInTable(*p.Table, p.Hooks, e.X + 1 - o.X, e.Y + 1 - o.Y);
  ASSERT_NE(text, nullptr);
  text->GetText(content);
  EXPECT_EQ(content, "e");
}

TEST(TablePaint, RowRectanglesAreItsCellsGrownByItsPadding) {
  TPaintedPage p(
      "<!DOCTYPE html><style>td{padding:0} table{border-spacing:10px} tr{padding-top:2px}</style>"
      "<table><tr id=r><td>a<td>b</table>");
  const TTavraRenderItem* row = p.Boxes.at("tr#r");
  std::vector<TTavraPosition> rects;
  row->GetBoxRects(rects);
  ASSERT_EQ(rects.size(), 2u);
  const TTavraRenderItem& cell = *row->Children[0];
  EXPECT_EQ(cell.BorderBox().Y, 10);
  EXPECT_EQ(rects[0].Y, 8);
  EXPECT_EQ(rects[0].Height, cell.BorderBox().Height + 2);
  EXPECT_EQ(rects[1].X, row->Children[1]->BorderBox().X);
  // A point in the spacing between the cells is not in the row.
  EXPECT_FALSE(TableBoxContains(*row, rects[0].Right() + 5, rects[0].Y + 3));
  EXPECT_TRUE(TableBoxContains(*row, rects[0].X + 1, rects[0].Y + 1));
}

}  // namespace
}  // namespace tavra
