// Scroll offsets clamped to the ranges, bottom space, scroll requests, the wheel, bringing a
// node into view, the scroll bars' visibility and the one-time wait of auto-scrolling.
#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

#include "twiglatch/stringtree.h"

namespace {

using namespace twiglatch;

// Twenty 25-px rows in a 300 x 100 client: 400 px can scroll.
struct TScrollTree {
  TCustomTwigStringTree tree;
  explicit TScrollTree(uint32_t rows = 20) {
    tree.TextWidthFunction = [](const std::string& s) { return static_cast<int32_t>(s.size()) * 6; };
    tree.SetRootNodeCount(rows);
    tree.SetClientSize(300, 100);
  }
};

TEST(TwigScrolling, OffsetsAreClampedToTheRange) {
  TScrollTree f;
  const struct {
    uint32_t BottomSpace;
    int64_t Request, Expected;
  } cases[] = {
      {0, 5, 0}, {0, -123, -123}, {0, -400, -400}, {0, -1000000, -400}, {100, -1000000, -500}, {100, 7, 0},
  };
  for (const auto& c : cases) {
    f.tree.SetBottomSpace(c.BottomSpace);
    f.tree.SetOffsetY(c.Request);
    EXPECT_EQ(f.tree.OffsetYValue(), c.Expected) << c.BottomSpace << " " << c.Request;
  }
  // Shorter than the client: nothing scrolls and no bar shows, unless it is always visible.
  TScrollTree shortTree(2);
  shortTree.tree.SetOffsetY(-10);
  EXPECT_EQ(shortTree.tree.OffsetYValue(), 0);
  EXPECT_FALSE(shortTree.tree.VerticalBarShown());
  EXPECT_TRUE(f.tree.VerticalBarShown());
  shortTree.tree.ScrollBarOptions().SetAlwaysVisible(true);
  shortTree.tree.UpdateScrollBars(true);
  EXPECT_TRUE(shortTree.tree.VerticalBarShown());
  EXPECT_TRUE(shortTree.tree.HorizontalBarShown());
}

TEST(TwigScrolling, ScrollRequestsAndScrollEvents) {
  TScrollTree f;
  int64_t lastDy = 0;
  int events = 0;
  f.tree.OnScroll = [&](TTwigTree*, int64_t, int64_t dy) {
    lastDy = dy;
    ++events;
  };
  const struct {
    TScrollCode Code;
    int64_t Track, Expected;
  } cases[] = {
      {TScrollCode::scLineDown, 0, -20}, {TScrollCode::scPageDown, 0, -120}, {TScrollCode::scLineUp, 0, -100},
      {TScrollCode::scBottom, 0, -400},  {TScrollCode::scPageUp, 0, -300},   {TScrollCode::scTrack, 123, -123},
      {TScrollCode::scTop, 0, 0},
  };
  int64_t before = 0;
  for (const auto& c : cases) {
    f.tree.HandleScroll(true, c.Code, c.Track);
    EXPECT_EQ(f.tree.OffsetYValue(), c.Expected) << static_cast<int>(c.Code);
    EXPECT_EQ(lastDy, c.Expected - before);
    before = c.Expected;
  }
  EXPECT_EQ(events, 7);
  EXPECT_TRUE(f.tree.TreeStates().Contains(TTwigTreeState::tsThumbTracking));
  f.tree.HandleScroll(true, TScrollCode::scEndScroll);
  EXPECT_FALSE(f.tree.TreeStates().Contains(TTwigTreeState::tsThumbTracking));
  f.tree.HandleScroll(true, TScrollCode::scTop);
  EXPECT_EQ(events, 7);  // no change, no event
}

TEST(TwigScrolling, WheelScrollsRowsOrSidewaysWhenAllRowsFit) {
  TScrollTree f;
  f.tree.HandleMouseWheel(-120, false, false);
  EXPECT_EQ(f.tree.OffsetYValue(), -75);  // three lines of 25
  f.tree.HandleMouseWheel(-120, false, true);
  EXPECT_EQ(f.tree.OffsetYValue(), -175);  // Ctrl: a page
  f.tree.HandleMouseWheel(240, false, false);
  EXPECT_EQ(f.tree.OffsetYValue(), -25);
  EXPECT_FALSE(f.tree.TreeStates().Contains(TTwigTreeState::tsWheelScrolling));
  // Two wide rows fit vertically: the wheel scrolls horizontally by the indent-wide step.
  TScrollTree wide(2);
  wide.tree.SetDefaultText(std::string(100, 'x'));
  wide.tree.UpdateScrollBars(true);
  ASSERT_GT(wide.tree.RangeX(), 600);
  wide.tree.HandleMouseWheel(-120, false, false);
  EXPECT_EQ(wide.tree.OffsetYValue(), 0);
  EXPECT_EQ(wide.tree.OffsetXValue(), -3 * 18);
}

TEST(TwigScrolling, NodesAreBroughtIntoView) {
  TScrollTree f;
  PTwigNode tenth = f.tree.FirstNode();
  for (int i = 0; i < 10; ++i) tenth = f.tree.NextSiblingNode(tenth);
  // Rows 250-275: its bottom meets the client's bottom.
  EXPECT_TRUE(f.tree.ScrollNodeIntoView(tenth, false));
  EXPECT_EQ(f.tree.OffsetYValue(), -175);
  EXPECT_EQ(f.tree.TopNode()->Index, 7u);
  EXPECT_EQ(f.tree.BottomNode()->Index, 10u);
  EXPECT_TRUE(f.tree.ScrollNodeIntoView(f.tree.FirstNode(), false));
  EXPECT_EQ(f.tree.OffsetYValue(), 0);
  f.tree.ScrollNodeIntoView(tenth, true);  // centred: its bottom at the client's middle
  EXPECT_EQ(f.tree.OffsetYValue(), -225);
  f.tree.SetTopNode(tenth);
  EXPECT_EQ(f.tree.OffsetYValue(), -250);
  f.tree.ScrollNodeToBottom(tenth);
  EXPECT_EQ(f.tree.OffsetYValue(), -175);
  // A node under a collapsed parent is expanded to.
  PTwigNode child = f.tree.AddChildNode(tenth);
  EXPECT_FALSE(f.tree.IsNodeExpanded(tenth));
  f.tree.ScrollNodeIntoView(child, false);
  EXPECT_TRUE(f.tree.IsNodeExpanded(tenth));
  EXPECT_EQ(f.tree.BottomNode(), child);
}

TEST(TwigScrolling, AutoScrollWaitsOnceForTheDelay) {
  TScrollTree f;
  f.tree.SetOffsetY(-100);
  using SD = TScrollDirection;
  EXPECT_TRUE(f.tree.ComputeScrollDirections(150, 90, 5000).Empty());  // the wait starts
  EXPECT_TRUE(f.tree.ComputeScrollDirections(150, 90, 5999).Empty());
  EXPECT_EQ(f.tree.ComputeScrollDirections(150, 90, 6000), TScrollDirections{SD::sdDown});
  EXPECT_EQ(f.tree.ComputeScrollDirections(150, 10, 6001), TScrollDirections{SD::sdUp});
  EXPECT_TRUE(f.tree.ComputeScrollDirections(150, 50, 6002).Empty());
  EXPECT_EQ(f.tree.ComputeScrollDirections(150, 90, 6003), TScrollDirections{SD::sdDown});  // no second wait
  f.tree.SetOffsetY(-400);
  EXPECT_TRUE(f.tree.ComputeScrollDirections(150, 90, 7000).Empty());  // nothing below
}

// Records the auto-scroll timer a window would run.
struct TTimerTree : TCustomTwigStringTree {
  std::vector<std::pair<int, uint32_t>> Started;
  void StartTreeTimer(int id, uint32_t ms) override { Started.push_back({id, ms}); }
};

TEST(TwigScrolling, TheAutoScrollTimerScrollsFasterTheFurtherTheBandIsPulledOut) {
  // Rows 25 px, client 300 x 100, the vertical step 20 px: the step times the pixels outside.
  const struct {
    int32_t Y;
    int64_t Expected;
  } cases[] = {{95, -20}, {100, -20}, {104, -100}, {109, -200}};
  for (const auto& c : cases) {
    TTimerTree tree;
    tree.SetRootNodeCount(40);
    tree.SetClientSize(300, 100);
    tree.SetSelectionOptions(tree.SelectionOptions() + TTwigSelectionOptions{TTwigSelectionOption::toMultiSelect});
    tree.SetAutoOptions(tree.AutoOptions() + TTwigAutoOptions{TTwigAutoOption::toAutoScroll});
    tree.AutoScrollDelay = 0;
    tree.SetAutoScrollInterval(15);
    tree.MouseDown(250, 10, 1, {});
    tree.MouseMove(250, 50, {});
    ASSERT_TRUE(tree.TreeStates().Contains(TTwigTreeState::tsDrawSelecting));
    tree.MouseMove(250, c.Y, {});
    ASSERT_EQ(tree.Started.size(), 1u) << c.Y;
    EXPECT_EQ(tree.Started[0], std::make_pair(kScrollTimer, 0u));
    tree.TimerFired(kScrollTimer);  // the delay is over: now every interval
    EXPECT_EQ(tree.Started.back(), std::make_pair(kScrollTimer, 15u));
    EXPECT_TRUE(tree.TreeStates().Contains(TTwigTreeState::tsScrolling));
    EXPECT_EQ(tree.OffsetYValue(), c.Expected) << c.Y;
    // The band grew with the scroll: the rows down to the pointer are selected.
    EXPECT_TRUE(tree.IsNodeSelected(tree.GetNodeAt(250, 99)));
    tree.MouseUp(250, c.Y, 1, {});
    EXPECT_FALSE(tree.TreeStates().Contains(TTwigTreeState::tsScrolling));
  }
}

// A band pulled out below the rows scrolls them without columns: the horizontal bar is not
// refreshed while the band is drawn (a plain vertical scroll refreshes it).
TEST(TwigScrolling, ARubberBandsScrollLeavesTheHorizontalBarAlone) {
  struct TCountingTree : TTimerTree {
    int HorizontalInfos = 0;
    int64_t SetScrollBarInfo(int32_t bar, const TScrollBarInfo& info) override {
      if (bar == kHorizontalBar) ++HorizontalInfos;
      return TCustomTwigStringTree::SetScrollBarInfo(bar, info);
    }
  };
  TCountingTree tree;
  tree.SetRootNodeCount(40);
  tree.SetClientSize(300, 100);
  tree.SetSelectionOptions(tree.SelectionOptions() + TTwigSelectionOptions{TTwigSelectionOption::toMultiSelect});
  tree.SetAutoOptions(tree.AutoOptions() + TTwigAutoOptions{TTwigAutoOption::toAutoScroll});
  tree.AutoScrollDelay = 0;
  tree.MouseDown(250, 10, 1, {});
  tree.MouseMove(250, 50, {});
  tree.MouseMove(250, 104, {});
  ASSERT_TRUE(tree.TreeStates().Contains(TTwigTreeState::tsDrawSelecting));
  tree.HorizontalInfos = 0;
  tree.TimerFired(kScrollTimer);
  tree.TimerFired(kScrollTimer);
  EXPECT_LT(tree.OffsetYValue(), -100);
  EXPECT_EQ(tree.HorizontalInfos, 0);
  tree.MouseUp(250, 104, 1, {});
  tree.SetOffsetY(0);
  EXPECT_GT(tree.HorizontalInfos, 0);
}

// After a scroll (a bar, a key, an offset set) the row now under the resting pointer is hot;
// a wheel turn leaves that to the next move, and a pointer that left makes nothing hot.
TEST(TwigScrolling, AScrollHotTracksTheRowUnderTheRestingPointer) {
  const struct {
    const char* What;
    std::function<void(TTwigTree&)> Scroll;
    bool Follows;
  } cases[] = {
      {"bar", [](TTwigTree& t) { t.HandleScroll(true, TScrollCode::scLineDown); }, true},
      {"end key", [](TTwigTree& t) { t.KeyDown(TTwigKey::vkEnd, {}); }, true},
      {"offset", [](TTwigTree& t) { t.SetOffsetY(-130); }, true},
      {"wheel", [](TTwigTree& t) { t.HandleMouseWheel(-120, false, false); }, false},
  };
  for (const auto& c : cases) {
    TScrollTree f;
    TCustomTwigStringTree& tree = f.tree;
    tree.SetSelectionOptions(tree.SelectionOptions() + TTwigSelectionOptions{TTwigSelectionOption::toFullRowSelect});
    tree.SetPaintOptions(tree.PaintOptions() + TTwigPaintOptions{TTwigPaintOption::toHotTrack});
    tree.SetFocusNode(tree.FirstNode());
    tree.MouseMove(100, 60, {});
    PTwigNode before = tree.HotNode;
    ASSERT_EQ(before, tree.GetNodeAt(100, 60)) << c.What;
    c.Scroll(tree);
    ASSERT_NE(tree.OffsetYValue(), 0) << c.What;
    ASSERT_NE(tree.GetNodeAt(100, 60), before) << c.What;
    EXPECT_EQ(tree.HotNode, c.Follows ? tree.GetNodeAt(100, 60) : before) << c.What;
    tree.FireMouseLeave();
    tree.SetOffsetY(0);
    EXPECT_EQ(tree.HotNode, nullptr) << c.What;
  }
}

// The hint follows the row under the pointer: a move onto another row restarts it, and so
// does a scroll that brings another row under a resting pointer (no move tells the platform);
// a move within the row, a wheel turn (the next move follows) or ShowHint off restart none.
TEST(TwigScrolling, ARowScrolledUnderTheRestingPointerRestartsTheHint) {
  struct TCountingTree : TCustomTwigStringTree {
    int Restarts = 0;
    void RestartHint() override { ++Restarts; }
  };
  const struct {
    const char* What;
    std::function<void(TTwigTree&)> Scroll;
    bool ShowHint;
    int Restarts;
  } cases[] = {
      {"ctrl+down", [](TTwigTree& t) { t.KeyDown(TTwigKey::vkDown, {TTwigShiftKey::ssCtrl}); }, true, 1},
      {"bar", [](TTwigTree& t) { t.HandleScroll(true, TScrollCode::scLineDown); }, true, 1},
      {"offset", [](TTwigTree& t) { t.SetOffsetY(-130); }, true, 1},
      {"wheel", [](TTwigTree& t) { t.HandleMouseWheel(-120, false, false); }, true, 0},
      {"no hints", [](TTwigTree& t) { t.SetOffsetY(-130); }, false, 0},
  };
  for (const auto& c : cases) {
    TCountingTree tree;
    tree.TextWidthFunction = [](const std::string& s) { return static_cast<int32_t>(s.size()) * 6; };
    tree.SetRootNodeCount(20);
    tree.SetClientSize(300, 100);
    tree.HintMode = TTwigHintMode::hmHint;
    tree.ShowHint = c.ShowHint;
    tree.MouseMove(100, 60, {});
    ASSERT_EQ(tree.Restarts, c.ShowHint ? 1 : 0) << c.What;
    tree.MouseMove(120, 62, {});
    ASSERT_EQ(tree.Restarts, c.ShowHint ? 1 : 0) << c.What;
    PTwigNode before = tree.GetNodeAt(100, 60);
    c.Scroll(tree);
    ASSERT_NE(tree.GetNodeAt(100, 60), before) << c.What;
    EXPECT_EQ(tree.Restarts, (c.ShowHint ? 1 : 0) + c.Restarts) << c.What;
  }
}

// Without columns, a node brought up from below whose rows are wider than the client makes
// the horizontal bar come: it scrolls on by the bar's height so the bar does not cover it.
TEST(TwigScrolling, ANodeBroughtIntoViewIsNotCoveredByTheHorizontalBarItBrings) {
  class TBarTree : public TCustomTwigStringTree {
   public:
    int32_t HorizontalBarHeight() const override { return 20; }
  };
  const struct {
    const char* What;
    uint32_t WideRow;
    int32_t ColumnWidth;
    int64_t Expected;
  } cases[] = {
      {"the bar comes", 10, 0, -195},
      {"the bar is there", 1, 0, -175},
      {"nothing is wide", 99, 0, -175},
      {"columns", 10, 250, -175},
  };
  for (const auto& c : cases) {
    TBarTree tree;
    tree.TextWidthFunction = [](const std::string& s) { return static_cast<int32_t>(s.size()) * 6; };
    tree.OnGetText = [&](TBaseTwigTree*, PTwigNode node, TColumnIndex, TTwigTextType, std::string& text) {
      text = node->Index == c.WideRow ? std::string(80, 'w') : "row";
    };
    if (c.ColumnWidth > 0) tree.Header().Columns().Add().SetWidth(c.ColumnWidth);
    tree.SetRootNodeCount(20);
    tree.SetClientSize(300, 100);
    PTwigNode tenth = tree.FirstNode();
    for (int i = 0; i < 10; ++i) tenth = tree.NextSiblingNode(tenth);
    EXPECT_TRUE(tree.ScrollNodeIntoView(tenth, false)) << c.What;
    EXPECT_EQ(tree.OffsetYValue(), c.Expected) << c.What;
  }
}

// A key that moves the focus to the node it is already on (Home on the first, End on the
// last, Up at the top, Down at the bottom) still brings that node into view.
TEST(TwigScrolling, AKeyToTheFocusedNodeScrollsItIntoView) {
  const struct {
    bool Last;
    TTwigKey Key;
  } cases[] = {{false, TTwigKey::vkHome}, {false, TTwigKey::vkUp}, {true, TTwigKey::vkEnd}, {true, TTwigKey::vkDown}};
  for (const auto& c : cases) {
    TScrollTree f;
    PTwigNode node = c.Last ? f.tree.LastVisibleNode() : f.tree.FirstVisibleNode();
    f.tree.SetFocusNode(node);
    f.tree.SetNodeSelected(node, true);
    f.tree.SetOffsetY(c.Last ? 0 : -300);
    const int64_t before = f.tree.OffsetYValue();
    f.tree.KeyDown(c.Key, {});
    EXPECT_EQ(f.tree.FocusNode(), node);
    EXPECT_NE(f.tree.OffsetYValue(), before) << static_cast<int>(c.Key);
    const TTwigRect r = f.tree.NodeDisplayRect(node, NoColumn, false);
    EXPECT_GE(r.Top, 0) << static_cast<int>(c.Key);
    EXPECT_LE(r.Bottom, 100) << static_cast<int>(c.Key);
  }
}

// OnShowScrollBar tells each change of a bar's shown state, once.
TEST(TwigScrolling, ShowingOrHidingABarIsReportedOnce) {
  TScrollTree f(2);
  std::vector<std::pair<int32_t, bool>> events;
  f.tree.OnShowScrollBar = [&](TTwigTree*, int32_t bar, bool show) { events.emplace_back(bar, show); };
  f.tree.UpdateScrollBars(true);
  EXPECT_TRUE(events.empty());  // nothing to scroll: the bars stay hidden
  f.tree.SetRootNodeCount(20);
  f.tree.UpdateScrollBars(true);
  f.tree.UpdateScrollBars(true);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (std::pair<int32_t, bool>{kVerticalBar, true}));
  f.tree.Header().Columns().Add().SetWidth(500);  // wider than the client
  f.tree.UpdateScrollBars(true);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], (std::pair<int32_t, bool>{kHorizontalBar, true}));
  f.tree.SetRootNodeCount(2);
  f.tree.UpdateScrollBars(true);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2], (std::pair<int32_t, bool>{kVerticalBar, false}));
}

// Each bar gets range, page and position from the tree, is shown by the style and by what
// does not fit, and stays shown but unusable when always visible.
TEST(TwigScrolling, TheBarsGetRangePagePositionAndTheirShownState) {
  using enum TScrollStyle;
  const TScrollBarInfo none;
  const struct {
    TScrollStyle Style;
    bool AlwaysVisible;
    uint32_t Rows;
    int32_t ColumnWidth;
    TScrollBarInfo Vertical, Horizontal;
  } cases[] = {
      {ssBoth, false, 20, 500, {true, true, 500, 100, 120}, {true, true, 500, 300, 30}},
      {ssAutoBoth, false, 20, 500, {true, true, 500, 100, 120}, {true, true, 500, 300, 30}},
      {ssVertical, false, 20, 500, {true, true, 500, 100, 120}, none},
      {ssHorizontal, false, 20, 500, none, {true, true, 500, 300, 30}},
      {ssNone, false, 20, 500, none, none},
      {ssBoth, false, 2, 250, none, none},
      {ssBoth, false, 4, 300, none, none},  // exactly as tall and as wide as the client
      {ssBoth, true, 2, 250, {true, false, 50, 100, 0}, {true, false, 250, 300, 0}},
      {ssVertical, true, 2, 250, {true, false, 50, 100, 0}, none},
  };
  for (const auto& c : cases) {
    TScrollTree f(c.Rows);
    f.tree.Header().Columns().Add().SetWidth(c.ColumnWidth);
    f.tree.ScrollBarOptions().SetScrollBars(c.Style);
    f.tree.ScrollBarOptions().SetAlwaysVisible(c.AlwaysVisible);
    f.tree.UpdateScrollBars(true);
    f.tree.SetScrollOffset(-30, -120);
    const TScrollBarInfo& v = f.tree.ScrollBarInfo(kVerticalBar);
    const TScrollBarInfo& h = f.tree.ScrollBarInfo(kHorizontalBar);
    const std::string what = std::to_string(static_cast<int>(c.Style)) + " rows " + std::to_string(c.Rows);
    EXPECT_EQ(v, c.Vertical) << what << ": " << v.Shown << v.Enabled << " " << v.Max << " " << v.Page << " "
                             << v.Position;
    EXPECT_EQ(h, c.Horizontal) << what << ": " << h.Shown << h.Enabled << " " << h.Max << " " << h.Page << " "
                               << h.Position;
    EXPECT_EQ(f.tree.VerticalBarShown(), c.Vertical.Shown) << what;
    EXPECT_EQ(f.tree.HorizontalBarShown(), c.Horizontal.Shown) << what;
  }
  // A changed style or always-visible switch applies at once.
  TScrollTree f(2);
  f.tree.ScrollBarOptions().SetAlwaysVisible(true);
  EXPECT_TRUE(f.tree.VerticalBarShown());
  EXPECT_TRUE(f.tree.HorizontalBarShown());
  f.tree.ScrollBarOptions().SetScrollBars(ssHorizontal);
  EXPECT_FALSE(f.tree.VerticalBarShown());
  EXPECT_TRUE(f.tree.HorizontalBarShown());
  EXPECT_EQ(f.tree.ScrollBarInfo(kVerticalBar), none);
}

// A platform bar that keeps its position within a limit of its own: its answer wins.
class TClampingBarsTree : public TCustomTwigStringTree {
 public:
  int64_t Limit = 50;

 protected:
  int64_t SetScrollBarInfo(int32_t bar, const TScrollBarInfo& info) override {
    return std::min(Limit, TCustomTwigStringTree::SetScrollBarInfo(bar, info));
  }
};

TEST(TwigScrolling, ThePositionTheBarKeepsIsWrittenBackLeftToRightAndRightToLeft) {
  const struct {
    TBiDiMode Mode;
    int64_t OffsetX, BarPosition, KeptOffsetX;
  } cases[] = {
      {TBiDiMode::bdLeftToRight, -30, 30, -30},
      {TBiDiMode::bdLeftToRight, -120, 50, -50},  // the bar stops at 50
      // Right to left the bar counts from the content's left, 500 + offset - 300: it is
      // given 200 at the offset 0 and keeps 50.
      {TBiDiMode::bdRightToLeft, 0, 50, -150},
      {TBiDiMode::bdRightToLeft, -180, 20, -180},
  };
  for (const auto& c : cases) {
    TClampingBarsTree tree;
    tree.BiDiMode = c.Mode;
    tree.SetRootNodeCount(20);
    tree.Header().Columns().Add().SetWidth(500);
    tree.Limit = 1000000;
    tree.SetClientSize(300, 100);
    tree.SetOffsetX(c.OffsetX);
    tree.SetOffsetY(-120);
    tree.Limit = 50;
    tree.UpdateScrollBars(true);
    EXPECT_EQ(tree.ScrollBarInfo(kHorizontalBar).Position, c.BarPosition) << c.OffsetX;
    EXPECT_EQ(tree.OffsetXValue(), c.KeptOffsetX) << c.OffsetX;
    EXPECT_EQ(tree.OffsetYValue(), -50);
  }
}

// A platform that takes the bars' room from the client: without columns the range counts only
// the rows in view, and a wide row that the horizontal bar would cover must not make the bar
// come and go for ever.
TEST(TwigScrolling, BarsThatTakeTheirRoomFromTheClientSettle) {
  class TFramedTree : public TCustomTwigStringTree {
   public:
    bool Changed = false;
    int32_t HorizontalBarHeight() const override { return 20; }
    void ShowScrollBars(bool, bool) override { Changed = true; }
  };
  // Rows of 25 px in a 300 x 100 frame; bars 20 px thick.
  const struct {
    uint32_t Rows, WideRow;
    bool Vertical, Horizontal;
  } cases[] = {
      {4, 3, true, true},    // in view either way; the bar makes the rows too tall
      {4, 99, false, false},
      {5, 4, true, true},    // in view only without the bar: it stays once shown
      {20, 30, true, false},
      {20, 0, true, true},
  };
  for (const auto& c : cases) {
    TFramedTree tree;
    tree.TextWidthFunction = [](const std::string& s) { return static_cast<int32_t>(s.size()) * 6; };
    tree.OnGetText = [&](TBaseTwigTree*, PTwigNode node, TColumnIndex, TTwigTextType, std::string& text) {
      text = node->Index == c.WideRow ? std::string(80, 'w') : "row";
    };
    tree.SetRootNodeCount(c.Rows);
    int toggles = 0;
    bool settled = false;
    for (int round = 0; round < 10 && !settled; ++round) {
      tree.Changed = false;
      tree.SetClientSize(300 - (tree.VerticalBarShown() ? 20 : 0), 100 - (tree.HorizontalBarShown() ? 20 : 0));
      settled = !tree.Changed;
      toggles += tree.Changed;
    }
    const std::string what = std::to_string(c.Rows) + " rows, wide " + std::to_string(c.WideRow);
    EXPECT_TRUE(settled) << what;
    EXPECT_LE(toggles, 2) << what;
    EXPECT_EQ(tree.VerticalBarShown(), c.Vertical) << what;
    EXPECT_EQ(tree.HorizontalBarShown(), c.Horizontal) << what;
  }
}

}  // namespace
