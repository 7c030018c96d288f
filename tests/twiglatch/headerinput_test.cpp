// Mouse input on the header: width tracking at splitters (and the auto-size neighbour),
// height tracking and its double click, dragging a column to a new place or out, and clicks
// that sort.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "twiglatch/twigtree.h"

namespace {

using namespace twiglatch;
using HO = TTwigHeaderOption;

// Columns 100, 80, 120 wide under a visible 25-px header in a 400 x 300 control.
struct THeaderTree {
  TTwigTree tree;
  TTwigHeader& header = tree.Header();
  TTwigTreeColumns& columns = header.Columns();
  THeaderTree() {
    for (int32_t w : {100, 80, 120}) columns.Add().SetWidth(w);
    header.SetOptions(header.Options() + TTwigHeaderOptions{HO::hoVisible});
    tree.SetClientSize(400, 300);
  }
  void Drag(int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    header.MouseDown(x0, y0, 1);
    header.MouseMove((x0 + x1) / 2, (y0 + y1) / 2);
    header.MouseMove(x1, y1);
    header.MouseUp(x1, y1, 1);
  }
};

TEST(TwigHeaderInput, SplitterZonesAndWidthTracking) {
  THeaderTree f;
  // The zone runs from 3 pixels before a right edge to 5 past it; the last column wins.
  const struct {
    int32_t X;
    TColumnIndex Column;
  } zones[] = {{96, NoColumn}, {97, 0}, {104, 0}, {105, NoColumn}, {177, 1}, {184, 1}, {297, 2}, {304, 2}, {305, NoColumn}};
  for (const auto& z : zones) EXPECT_EQ(f.header.DetermineSplitterIndex(z.X, 10), z.Column) << z.X;
  // A press on the splitter and a move to 140: the first column is 140 wide.
  TColumnIndex tracked = NoColumn;
  f.tree.OnAfterColumnWidthTracking = [&](TTwigHeader*, TColumnIndex c) { tracked = c; };
  f.Drag(101, 10, 140, 10);
  EXPECT_EQ(f.columns[0].Width(), 140);
  EXPECT_EQ(f.columns[1].Width(), 80);
  EXPECT_EQ(tracked, 0);
  // Without hoColumnResize a press there is an ordinary press.
  f.header.SetOptions(f.header.Options() - TTwigHeaderOptions{HO::hoColumnResize});
  f.Drag(141, 10, 200, 10);
  EXPECT_EQ(f.columns[0].Width(), 140);
}

TEST(TwigHeaderInput, TrackingTheAutoSizeColumnNarrowsItsNeighbour) {
  THeaderTree f;
  f.header.SetAutoSizeIndex(0);
  f.header.SetOptions(f.header.Options() + TTwigHeaderOptions{HO::hoAutoResize});
  const int32_t autoWidth = f.columns[0].Width(), neighbour = f.columns[1].Width();
  ASSERT_EQ(autoWidth, 400 - 80 - 120);
  f.Drag(autoWidth, 10, autoWidth + 30, 10);
  EXPECT_EQ(f.columns[1].Width(), neighbour - 30);
  EXPECT_EQ(f.columns[0].Width(), autoWidth + 30);  // the neighbour's loss goes back to it
}

// Right to left, in a 250-pixel control the 300 pixels of columns show their right end: the
// columns are painted 50 pixels further left, at -50..50, 50..130 and 130..250.
TEST(TwigHeaderInput, RightToLeftSplittersSitAtTheColumnsLeftEdges) {
  THeaderTree f;
  f.tree.SetClientSize(250, 300);
  f.tree.BiDiMode = TBiDiMode::bdRightToLeft;
  ASSERT_EQ(f.columns[1].Left(), 50);
  ASSERT_EQ(f.columns[2].Left(), 130);
  // The zone runs from 5 pixels left of a column's left edge to 3 right of it; the right
  // edges, splitters left to right, are none.
  const struct {
    int32_t X;
    TColumnIndex Splitter, Under;
  } zones[] = {{44, NoColumn, 0}, {45, 1, 0},        {49, 1, 0},        {52, 1, 1},         {53, NoColumn, 1},
               {124, NoColumn, 1}, {125, 2, 1},      {132, 2, 2},       {133, NoColumn, 2}, {248, NoColumn, 2},
               {2, NoColumn, 0}};
  for (const auto& z : zones) {
    EXPECT_EQ(f.header.DetermineSplitterIndex(z.X, 10), z.Splitter) << z.X;
    EXPECT_EQ(f.header.CursorAt(z.X, 10), z.Splitter >= 0 ? crHSplit : crDefault) << z.X;
    int32_t left, right;
    EXPECT_EQ(f.columns.GetColumnAndBounds(z.X, left, right, true), z.Under) << z.X;
  }
  // Dragged leftwards a left edge widens its column: the right edge stays where it is painted
  // and the left one goes to the pointer.
  const struct {
    int32_t From, To;
    TColumnIndex Column;
    int32_t Right;
  } drags[] = {{51, 21, 1, 130}, {22, 81, 1, 130}, {127, 97, 2, 250}};
  for (const auto& d : drags) {
    TColumnIndex tracked = NoColumn;
    f.tree.OnAfterColumnWidthTracking = [&](TTwigHeader*, TColumnIndex c) { tracked = c; };
    f.Drag(d.From, 10, d.To, 10);
    EXPECT_EQ(tracked, d.Column) << d.From;
    EXPECT_EQ(f.columns[d.Column].Width(), d.Right - d.To) << d.From;
    EXPECT_EQ(f.columns[d.Column].Left(), d.To) << d.From;
    EXPECT_EQ(f.columns[d.Column].Left() + f.columns[d.Column].Width(), d.Right) << d.From;
  }
  // A press beside a splitter is a click on the column painted under it.
  TColumnIndex clicked = NoColumn;
  f.tree.OnHeaderClick = [&](TTwigHeader*, const TTwigHeaderHitInfo& info) { clicked = info.Column; };
  f.Drag(90, 10, 90, 10);
  EXPECT_EQ(clicked, 1);
}

TEST(TwigHeaderInput, RightToLeftTheAutoSizeColumnTakesFromItsLeftNeighbour) {
  // 100, 80 and the auto-size column filling the rest: 0..100, 100..180, 180..400.
  THeaderTree f;
  f.tree.BiDiMode = TBiDiMode::bdRightToLeft;
  f.header.SetAutoSizeIndex(2);
  f.header.SetOptions(f.header.Options() + TTwigHeaderOptions{HO::hoAutoResize});
  ASSERT_EQ(f.columns[2].Width(), 220);
  TColumnIndex tracked = NoColumn;
  f.tree.OnAfterColumnWidthTracking = [&](TTwigHeader*, TColumnIndex c) { tracked = c; };
  f.Drag(181, 10, 151, 10);
  EXPECT_EQ(tracked, 2);
  EXPECT_EQ(f.columns[1].Width(), 51);
  EXPECT_EQ(f.columns[2].Width(), 249);
  EXPECT_EQ(f.columns[0].Width(), 100);
}

TEST(TwigHeaderInput, HeightTrackingAndItsDoubleClick) {
  THeaderTree f;
  f.header.SetOptions(f.header.Options() + TTwigHeaderOptions{HO::hoHeightResize, HO::hoHeightDblClickResize});
  f.Drag(50, 24, 50, 40);
  EXPECT_EQ(f.header.Height(), 40);
  f.Drag(50, 41, 50, 3);  // below the minimum of 10
  EXPECT_EQ(f.header.Height(), 10);
  EXPECT_TRUE(f.header.MouseDown(50, 11, 1, true));
  EXPECT_EQ(f.header.Height(), 25);
  f.header.SetHeight(30);
  f.header.SetMinHeight(0);
  f.header.SetDefaultHeight(0);
  f.header.MouseDown(50, 31, 1, true);
  EXPECT_EQ(f.header.Height(), 30);  // a default height of 0 changes nothing
}

// The toolkit's double click: press, release, press, the double click, then a release after
// the pointer slipped a pixel or two. The second press must not leave a height track armed.
TEST(TwigHeaderInput, ADoubleClickWithASlipOfThePointerKeepsTheDefaultHeight) {
  for (int32_t slip : {0, 1, 2}) {
    THeaderTree f;
    f.header.SetOptions(f.header.Options() + TTwigHeaderOptions{HO::hoHeightResize, HO::hoHeightDblClickResize});
    f.header.SetHeight(52);
    ASSERT_EQ(f.header.DefaultHeight(), 25);
    int afters = 0;
    f.tree.OnAfterHeaderHeightTracking = [&](TTwigHeader*) { ++afters; };
    f.header.MouseDown(50, 52, 1);
    f.header.MouseUp(50, 52, 1);
    f.header.MouseDown(50, 52, 1);
    f.header.MouseDown(50, 52, 1, true);
    EXPECT_EQ(f.header.Height(), 25) << slip;
    f.header.MouseMove(50, 52 + slip);
    f.header.MouseUp(50, 52 + slip, 1);
    EXPECT_EQ(f.header.Height(), 25) << slip;
    EXPECT_FALSE(f.header.InputActive()) << slip;
    EXPECT_EQ(afters, 0) << slip;
  }
}

TEST(TwigHeaderInput, DraggingAColumnToANewPlaceOrOut) {
  THeaderTree f;
  f.header.SetOptions(f.header.Options() + TTwigHeaderOptions{HO::hoDrag});
  int32_t oldPosition = -1;
  int outs = 0;
  f.tree.OnHeaderDragged = [&](TTwigHeader*, TColumnIndex, int32_t old) { oldPosition = old; };
  f.tree.OnHeaderDraggedOut = [&](TTwigHeader*, TColumnIndex, int32_t, int32_t) { ++outs; };
  // Column 0 dropped on the right half of column 2: after it.
  f.Drag(50, 10, 280, 10);
  EXPECT_EQ(f.columns[0].Position(), 2);
  EXPECT_EQ(f.columns[1].Position(), 0);
  EXPECT_EQ(oldPosition, 0);
  // Now 1 (0-80), 2 (80-200), 0 (200-300): column 0 dropped on the left half of column 1.
  f.Drag(250, 10, 10, 10);
  EXPECT_EQ(f.columns[0].Position(), 0);
  EXPECT_EQ(f.columns[1].Position(), 1);
  EXPECT_EQ(oldPosition, 2);
  // Released outside the control: the order stays.
  f.Drag(50, 10, 50, 500);
  EXPECT_EQ(outs, 1);
  EXPECT_EQ(f.columns[0].Position(), 0);
  // A move within the drag threshold is a click, not a drag.
  f.Drag(50, 10, 53, 12);
  EXPECT_EQ(outs, 1);
  EXPECT_EQ(f.columns.ClickIndex, 0);
}

TEST(TwigHeaderInput, ClicksSortByTheColumnAndDoubleClicksDoNot) {
  THeaderTree f;
  f.header.SetOptions(f.header.Options() + TTwigHeaderOptions{HO::hoHeaderClickAutoSort});
  f.columns[1].DefaultSortDirection = TSortDirection::sdDescending;
  int clicks = 0, doubles = 0;
  f.tree.OnHeaderClick = [&](TTwigHeader*, const TTwigHeaderHitInfo& info) {
    ++clicks;
    EXPECT_EQ(info.Column, 1);
    EXPECT_EQ(info.HitPosition, TTwigHeaderHitPositions{TTwigHeaderHitPosition::hhiOnColumn});
  };
  f.tree.OnHeaderDblClick = [&](TTwigHeader*, const TTwigHeaderHitInfo&) { ++doubles; };
  const struct {
    bool Double;
    TColumnIndex Column;
    TSortDirection Direction;
  } steps[] = {
      {false, 1, TSortDirection::sdDescending},  // its default direction first
      {false, 1, TSortDirection::sdAscending},
      {false, 1, TSortDirection::sdDescending},
  };
  for (const auto& s : steps) {
    f.header.MouseDown(150, 10, 1, s.Double);
    f.header.MouseUp(150, 10, 1);
    EXPECT_EQ(f.header.SortColumn(), s.Column);
    EXPECT_EQ(f.header.SortDirection(), s.Direction);
  }
  EXPECT_EQ(clicks, 3);
  // A right double click reports a double click and leaves the sort alone.
  f.header.MouseDown(150, 10, 3, true);
  EXPECT_EQ(doubles, 1);
  EXPECT_EQ(f.header.SortDirection(), TSortDirection::sdDescending);
}

// The header's own events, in the order one width track, one height track and one column
// drag raise them; each asking event refuses its step when it says so.
TEST(TwigHeaderInput, TrackingRaisesTheHeadersEventsAndTheirAnswersDecide) {
  THeaderTree f;
  f.header.SetOptions(f.header.Options() + TTwigHeaderOptions{HO::hoHeightResize, HO::hoDrag});
  std::vector<std::string> events;
  bool allowColumn = true, allowHeader = true, allowWidth = true, allowHeight = true, allowDrag = true;
  auto& t = f.tree;
  const TTwigShiftState shift{TTwigShiftKey::ssShift};
  t.OnCanSplitterResizeColumn = [&](TTwigHeader*, TTwigPoint, TColumnIndex c, bool& allowed) {
    EXPECT_TRUE(allowed);
    allowed = allowColumn || c != 0;
  };
  t.OnCanSplitterResizeHeader = [&](TTwigHeader*, TTwigPoint, bool& allowed) { allowed = allowHeader; };
  t.OnBeforeColumnWidthTracking = [&](TTwigHeader*, TColumnIndex c, TTwigShiftState s) {
    EXPECT_EQ(s, shift);
    events.push_back("before width " + std::to_string(c));
  };
  t.OnColumnWidthTracking = [&](TTwigHeader*, TColumnIndex c, TTwigShiftState, TTwigPoint& track, TTwigPoint p,
                                bool& allowed) {
    EXPECT_TRUE(allowed);
    events.push_back("width " + std::to_string(c) + " at " + std::to_string(p.X) + " from " +
                     std::to_string(track.X));
    allowed = allowWidth;
  };
  t.OnAfterColumnWidthTracking = [&](TTwigHeader*, TColumnIndex c) { events.push_back("after width " + std::to_string(c)); };
  t.OnBeforeHeaderHeightTracking = [&](TTwigHeader*, TTwigShiftState) { events.push_back("before height"); };
  t.OnHeaderHeightTracking = [&](TTwigHeader*, TTwigPoint& p, TTwigShiftState, bool& allowed) {
    events.push_back("height at " + std::to_string(p.Y));
    p.Y += 5;  // the handler may move the point the edge follows
    allowed = allowHeight;
  };
  t.OnAfterHeaderHeightTracking = [&](TTwigHeader*) { events.push_back("after height"); };
  t.OnHeaderDragging = [&](TTwigHeader*, TColumnIndex c, bool& allowed) {
    events.push_back("dragging " + std::to_string(c));
    allowed = allowDrag;
  };
  t.OnHeaderMouseDown = [&](TTwigHeader*, int button, TTwigShiftState, int32_t x, int32_t) {
    events.push_back("down " + std::to_string(button) + " " + std::to_string(x));
  };
  t.OnHeaderMouseUp = [&](TTwigHeader*, int button, TTwigShiftState, int32_t x, int32_t) {
    events.push_back("up " + std::to_string(button) + " " + std::to_string(x));
  };
  int moves = 0;
  t.OnHeaderMouseMove = [&](TTwigHeader*, TTwigShiftState, int32_t, int32_t) { ++moves; };
  auto drag = [&](int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    f.header.MouseDown(x0, y0, 1, false, shift);
    f.header.MouseMove(x1, y1, shift);
    f.header.MouseUp(x1, y1, 1, shift);
  };
  drag(101, 10, 140, 10);
  EXPECT_EQ(f.columns[0].Width(), 140);
  EXPECT_EQ(events, (std::vector<std::string>{"before width 0", "down 1 101", "width 0 at 140 from 0", "up 1 140",
                                              "after width 0"}));
  EXPECT_EQ(moves, 1);
  events.clear();
  allowWidth = false;  // refused: the width stays
  drag(141, 10, 170, 10);
  EXPECT_EQ(f.columns[0].Width(), 140);
  allowColumn = false;  // not a splitter at all: an ordinary press on column 0
  EXPECT_EQ(f.header.DetermineSplitterIndex(141, 10), NoColumn);
  events.clear();
  drag(50, 24, 50, 40);
  EXPECT_EQ(f.header.Height(), 45);
  EXPECT_EQ(events, (std::vector<std::string>{"before height", "down 1 50", "height at 40", "up 1 50", "after height"}));
  events.clear();
  allowHeight = false;
  drag(50, 44, 50, 60);
  EXPECT_EQ(f.header.Height(), 45);
  allowHeader = false;  // the edge is no splitter: below the header nothing is taken
  EXPECT_FALSE(f.header.MouseDown(50, 46, 1));
  // A column drag asks once the pointer passed the threshold; refused, the order stays.
  allowHeader = true;
  events.clear();
  allowDrag = false;
  drag(180, 10, 280, 10);
  EXPECT_EQ(f.columns[1].Position(), 1);
  EXPECT_EQ(events, (std::vector<std::string>{"down 1 180", "dragging 1", "up 1 280"}));
  allowDrag = true;
  drag(180, 10, 290, 10);
  EXPECT_EQ(f.columns[1].Position(), 2);
}

TEST(TwigHeaderInput, DoubleClickResizesAskFirst) {
  THeaderTree f;
  f.header.SetOptions(f.header.Options() + TTwigHeaderOptions{HO::hoHeightDblClickResize, HO::hoDblClickResize});
  f.header.SetHeight(40);
  bool allowHeight = false, allowWidth = false;
  TColumnIndex askedColumn = NoColumn;
  int fits = 0;
  f.tree.OnHeaderHeightDblClickResize = [&](TTwigHeader*, TTwigPoint&, TTwigShiftState, bool& allowed) {
    EXPECT_TRUE(allowed);
    allowed = allowHeight;
  };
  f.tree.OnColumnWidthDblClickResize = [&](TTwigHeader*, TColumnIndex c, TTwigShiftState, TTwigPoint, bool& allowed) {
    askedColumn = c;
    allowed = allowWidth;
  };
  f.tree.OnAfterAutoFitColumn = [&](TTwigHeader*, TColumnIndex) { ++fits; };
  f.header.MouseDown(50, 41, 1, true);
  EXPECT_EQ(f.header.Height(), 40);
  allowHeight = true;
  f.header.MouseDown(50, 41, 1, true);
  EXPECT_EQ(f.header.Height(), 25);
  f.header.MouseDown(181, 10, 1, true);
  EXPECT_EQ(askedColumn, 1);
  EXPECT_EQ(fits, 0);
  allowWidth = true;
  f.header.MouseDown(181, 10, 1, true);
  EXPECT_EQ(fits, 1);
}

// The header keeps a move only while it tracks or drags or shows a cursor of its own; any
// other move over a caption goes on to the rows, which drop their hot node.
TEST(TwigHeaderInput, AMoveIsTheHeadersOnlyWhileItTracksDragsOrShowsACursor) {
  THeaderTree f;
  f.header.SetOptions(f.header.Options() + TTwigHeaderOptions{HO::hoHeightResize, HO::hoDrag});
  const struct {
    int32_t X, Y;
    bool Taken;
    TColumnIndex Hover;
  } moves[] = {{50, 10, false, 0}, {101, 10, true, 1}, {50, 26, true, NoColumn}, {250, 5, false, 2},
               {50, 100, false, NoColumn}};
  for (const auto& m : moves) {
    EXPECT_EQ(f.header.MouseMove(m.X, m.Y), m.Taken) << m.X << "," << m.Y;
    EXPECT_EQ(f.header.Columns().HoverIndex, m.Hover) << m.X << "," << m.Y;
  }
  // A cursor the application gives makes the move the header's too.
  f.tree.OnGetHeaderCursor = [](TTwigHeader*, TTwigCursor& cursor) { cursor = crHandPoint; };
  EXPECT_TRUE(f.header.MouseMove(50, 10));
  f.tree.OnGetHeaderCursor = nullptr;
  // A column dragged shows the drag cursor over the header and below it until released.
  f.header.MouseDown(50, 10, 1);
  EXPECT_TRUE(f.header.MouseMove(52, 10));  // the press waits for the drag threshold
  EXPECT_EQ(f.header.CursorAt(52, 10), crDefault);
  EXPECT_TRUE(f.header.MouseMove(150, 10));
  ASSERT_TRUE(f.header.Dragging());
  EXPECT_EQ(f.header.CursorAt(150, 10), crDrag);
  EXPECT_EQ(f.header.CursorAt(150, 120), crDrag);
  f.header.MouseUp(150, 10, 1);
  EXPECT_EQ(f.header.CursorAt(150, 10), crDefault);
  EXPECT_FALSE(f.header.MouseMove(150, 10));
}

TEST(TwigHeaderInput, SplitterCursorsAndTheCursorEvent) {
  THeaderTree f;
  f.header.SetOptions(f.header.Options() + TTwigHeaderOptions{HO::hoHeightResize});
  const struct {
    int32_t X, Y;
    TTwigCursor Cursor;
  } cases[] = {{101, 10, crHSplit}, {50, 10, crDefault}, {50, 24, crVSplit}, {50, 26, crVSplit}, {50, 40, crDefault}};
  for (const auto& c : cases) EXPECT_EQ(f.header.CursorAt(c.X, c.Y), c.Cursor) << c.X << "," << c.Y;
  // While a column is tracked the cursor stays a splitter wherever the pointer goes.
  f.header.MouseDown(101, 10, 1);
  f.header.MouseMove(160, 100);
  EXPECT_EQ(f.header.CursorAt(160, 100), crHSplit);
  EXPECT_EQ(f.columns.TrackIndex, 0);
  f.header.MouseUp(160, 100, 1);
  int asked = 0;
  f.tree.OnGetHeaderCursor = [&](TTwigHeader*, TTwigCursor& cursor) {
    ++asked;
    if (cursor == crHSplit) cursor = crHandPoint;
  };
  EXPECT_EQ(f.header.CursorAt(161, 10), crHandPoint);
  EXPECT_EQ(f.header.CursorAt(50, 10), crDefault);
  EXPECT_EQ(asked, 2);
  f.header.SetOptions(f.header.Options() - TTwigHeaderOptions{HO::hoHeightResize});
  EXPECT_EQ(f.header.CursorAt(50, 24), crDefault);
}

TEST(TwigHeaderInput, AFixedColumnsEdgeBesideAScrollingColumnTracksOnlyWithinTheContent) {
  // A fixed column 100 wide, then a 2-pixel column that is not resizable: the content ends at
  // 102, inside the fixed column's splitter zone (97..104).
  THeaderTree f;
  f.header.SetOptions(f.header.Options() + TTwigHeaderOptions{HO::hoDblClickResize});
  f.columns[0].SetOptions(f.columns[0].Options() + TTwigColumnOptions{TTwigColumnOption::coFixed});
  f.columns[1].SetMinWidth(0);
  f.columns[1].SetWidth(2);
  f.columns[1].SetOptions(f.columns[1].Options() - TTwigColumnOptions{TTwigColumnOption::coResizable});
  f.columns[2].SetOptions(f.columns[2].Options() - TTwigColumnOptions{TTwigColumnOption::coVisible});
  ASSERT_EQ(f.tree.RangeX(), 102);
  int asked = 0;
  f.tree.OnColumnWidthDblClickResize = [&](TTwigHeader*, TColumnIndex, TTwigShiftState, TTwigPoint, bool& allowed) {
    ++asked;
    allowed = false;
  };
  const struct {
    int32_t X;
    bool Tracks;
  } cases[] = {{97, true}, {101, true}, {102, false}, {104, false}};
  for (const auto& c : cases) {
    // The zone is the fixed column's; a track starts only within the content.
    EXPECT_EQ(f.header.DetermineSplitterIndex(c.X, 10), 0) << c.X;
    EXPECT_EQ(f.header.CursorAt(c.X, 10), c.Tracks ? crHSplit : crDefault) << c.X;
    f.columns[0].SetWidth(100);
    f.Drag(c.X, 10, c.X + 20, 10);
    EXPECT_EQ(f.columns[0].Width(), c.Tracks ? c.X + 20 : 100) << c.X;
    f.columns[0].SetWidth(100);
    asked = 0;
    f.header.MouseDown(c.X, 10, 1, true);
    EXPECT_EQ(asked, c.Tracks ? 1 : 0) << c.X;
  }
  // Beside a fixed column, or for a column that scrolls, the whole zone tracks.
  f.columns[1].SetOptions(f.columns[1].Options() + TTwigColumnOptions{TTwigColumnOption::coFixed});
  EXPECT_EQ(f.header.CursorAt(103, 10), crHSplit);
  f.columns[1].SetOptions(f.columns[1].Options() - TTwigColumnOptions{TTwigColumnOption::coFixed});
  f.columns[0].SetOptions(f.columns[0].Options() - TTwigColumnOptions{TTwigColumnOption::coFixed});
  EXPECT_EQ(f.header.CursorAt(103, 10), crHSplit);
  f.Drag(103, 10, 123, 10);
  EXPECT_EQ(f.columns[0].Width(), 123);
}

// A header whose menus are recorded instead of shown.
class TMenuTree : public TTwigTree {
 public:
  std::vector<std::pair<TTwigPopupMenu*, TTwigPoint>> Shown;

 protected:
  void ShowPopupMenu(TTwigPopupMenu* menu, TTwigPoint p) override { Shown.emplace_back(menu, p); }
};

TEST(TwigHeaderInput, ARightClickShowsTheHeadersMenuElseTheOneTheTreeGives) {
  TMenuTree tree;
  TTwigHeader& header = tree.Header();
  for (int32_t w : {100, 80}) header.Columns().Add().SetWidth(w);
  header.SetOptions(header.Options() + TTwigHeaderOptions{HO::hoVisible});
  tree.SetClientSize(400, 300);
  TTwigPopupMenu own, perColumn;
  std::vector<TColumnIndex> asked;
  tree.OnGetPopupMenu = [&](TTwigTree*, PTwigNode node, TColumnIndex column, TTwigPoint, bool&,
                            TTwigPopupMenu*& menu) {
    EXPECT_EQ(node, nullptr);
    asked.push_back(column);
    if (column == 1) menu = &perColumn;
  };
  header.MouseDown(150, 10, 3);
  header.MouseUp(150, 10, 3);
  ASSERT_EQ(tree.Shown.size(), 1u);
  EXPECT_EQ(tree.Shown[0].first, &perColumn);
  EXPECT_EQ(tree.Shown[0].second, (TTwigPoint{150, 10}));
  EXPECT_TRUE(tree.TreeStates().Contains(TTwigTreeState::tsPopupMenuShown));
  header.MouseUp(50, 10, 3);  // column 0 has none
  EXPECT_EQ(tree.Shown.size(), 1u);
  EXPECT_EQ(asked, (std::vector<TColumnIndex>{1, 0}));
  header.PopupMenu = &own;
  header.MouseUp(50, 10, 3);
  ASSERT_EQ(tree.Shown.size(), 2u);
  EXPECT_EQ(tree.Shown[1].first, &own);
  EXPECT_EQ(asked.size(), 2u);
  // A left release shows nothing.
  header.MouseDown(50, 10, 1);
  header.MouseUp(50, 10, 1);
  EXPECT_EQ(tree.Shown.size(), 2u);
}

// A column's check box, where the header painted it: a left click moves its check state on
// as a node's would and does not sort; the hit info names the icon and the check box.
TEST(TwigHeaderInput, AClickOnAColumnsCheckBoxTogglesItsCheckState) {
  THeaderTree f;
  f.header.SetOptions(f.header.Options() + TTwigHeaderOptions{HO::hoHeaderClickAutoSort, HO::hoShowImages});
  TTwigTreeColumn& column = f.columns[1];
  column.CheckBox = true;
  column.ImageRect = {104, 4, 120, 20};
  column.HasImage = true;
  std::vector<TTwigHeaderHitPositions> hits;
  f.tree.OnHeaderClick = [&](TTwigHeader*, const TTwigHeaderHitInfo& info) { hits.push_back(info.HitPosition); };
  using HP = TTwigHeaderHitPosition;
  const TTwigHeaderHitPositions onBox{HP::hhiOnColumn, HP::hhiOnIcon, HP::hhiOnCheckbox};
  const struct {
    TCheckType Type;
    TCheckState From, To;
  } cases[] = {
      {TCheckType::ctTriStateCheckBox, TCheckState::csUncheckedNormal, TCheckState::csCheckedNormal},
      {TCheckType::ctTriStateCheckBox, TCheckState::csCheckedNormal, TCheckState::csMixedNormal},
      {TCheckType::ctTriStateCheckBox, TCheckState::csMixedNormal, TCheckState::csUncheckedNormal},
      {TCheckType::ctCheckBox, TCheckState::csMixedNormal, TCheckState::csCheckedNormal},
      {TCheckType::ctCheckBox, TCheckState::csCheckedNormal, TCheckState::csUncheckedNormal},
  };
  for (const auto& c : cases) {
    column.CheckType = c.Type;
    column.CheckState = c.From;
    EXPECT_TRUE(f.header.MouseDown(110, 10, 1));
    EXPECT_TRUE(f.columns.CheckBoxHit);
    f.header.MouseUp(110, 10, 1);
    EXPECT_FALSE(f.columns.CheckBoxHit);
    EXPECT_EQ(column.CheckState, c.To);
    ASSERT_FALSE(hits.empty());
    EXPECT_EQ(hits.back(), onBox);
  }
  EXPECT_EQ(f.header.SortColumn(), NoColumn);
  // Beside the box: an ordinary click that sorts and leaves the check alone.
  f.header.MouseDown(150, 10, 1);
  EXPECT_FALSE(f.columns.CheckBoxHit);
  f.header.MouseUp(150, 10, 1);
  EXPECT_EQ(hits.back(), TTwigHeaderHitPositions{HP::hhiOnColumn});
  EXPECT_EQ(column.CheckState, TCheckState::csUncheckedNormal);
  EXPECT_EQ(f.header.SortColumn(), 1);
  // A right click on the box reports it without changing it; nothing painted, nothing hit.
  f.header.MouseUp(110, 10, 3);
  EXPECT_EQ(hits.back(), onBox);
  EXPECT_EQ(column.CheckState, TCheckState::csUncheckedNormal);
  column.HasImage = false;
  f.header.MouseDown(110, 10, 1);
  f.header.MouseUp(110, 10, 1);
  EXPECT_EQ(hits.back(), TTwigHeaderHitPositions{HP::hhiOnColumn});
  EXPECT_EQ(column.CheckState, TCheckState::csUncheckedNormal);
}

TEST(TwigHeaderInput, LeavingTheControlForgetsHoverAndPress) {
  THeaderTree f;
  f.header.MouseMove(150, 10);
  f.header.MouseDown(150, 10, 1);
  EXPECT_EQ(f.columns.HoverIndex, 1);
  EXPECT_EQ(f.columns.DownIndex, 1);
  f.header.MouseLeft();
  EXPECT_EQ(f.columns.HoverIndex, NoColumn);
  EXPECT_EQ(f.columns.DownIndex, NoColumn);
  f.header.MouseUp(150, 10, 1);
  EXPECT_EQ(f.columns.ClickIndex, NoColumn);  // the press was forgotten: no click
}

TEST(TwigHeaderInput, TheHeadersOwnFontAndParentFont) {
  THeaderTree f;
  EXPECT_FALSE(f.header.ParentFont());
  f.header.SetParentFont(true);
  f.header.SetFont("Serif 20px");
  EXPECT_EQ(f.header.Font(), "Serif 20px");
  EXPECT_FALSE(f.header.ParentFont());  // a font of its own ends following the tree's
  TTwigTree copy;
  copy.Header().Assign(f.header);
  EXPECT_EQ(copy.Header().Font(), "Serif 20px");
  f.header.SetParentFont(true);
  EXPECT_EQ(f.header.Font(), "");  // the headless tree's font is the theme's
}

// A rescale of the tree reaches the header: its own font's size, its height and the column
// widths by the same ratio.
TEST(TwigHeaderInput, ARescaleScalesTheHeadersOwnFontHeightAndWidths) {
  const struct {
    const char* Font;
    int M, D;
    const char* Scaled;
  } fonts[] = {{"DejaVu Sans 12px", 3, 2, "DejaVu Sans 18px"},
               {"Cantarell Bold 11", 2, 1, "Cantarell Bold 22"},
               {"Sans 10", 5, 4, "Sans 12.5"},
               {"Sans Italic", 2, 1, "Sans Italic"},
               {"Sans 0px", 2, 1, "Sans 0px"}};
  for (const auto& c : fonts) EXPECT_EQ(ScaledFontDescription(c.Font, c.M, c.D), c.Scaled) << c.Font;
  THeaderTree f;
  f.header.SetFont("DejaVu Sans 12px");
  f.tree.ChangeScale(2, 1);
  EXPECT_EQ(f.header.Font(), "DejaVu Sans 24px");
  EXPECT_EQ(f.header.Height(), 50);
  EXPECT_EQ(f.columns[1].Width(), 160);
  f.header.ChangeScale(1, 2);
  EXPECT_EQ(f.header.Font(), "DejaVu Sans 12px");
  EXPECT_EQ(f.header.Height(), 25);
  // Without toAutoChangeScale the tree does not follow a rescale, nor does its header.
  f.tree.SetAutoOptions(f.tree.AutoOptions() - TTwigAutoOptions{TTwigAutoOption::toAutoChangeScale});
  f.tree.ChangeScale(2, 1);
  EXPECT_EQ(f.header.Height(), 25);
}

}  // namespace
