// Keyboard and mouse fed as synthetic events: focus moves with Shift and Ctrl, the Space
// check press, incremental search with its timeout and repeated letters, click selection with
// Shift and Ctrl, check presses released elsewhere, expand buttons, and the focus column.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "twiglatch/stringtree.h"

namespace {

using namespace twiglatch;
using K = TTwigKey;
using SK = TTwigShiftKey;

const char* kNames[] = {"apple", "apricot", "banana", "Avocado", "cherry"};

// Five 25-px rows in a 300 x 200 client, multi-select.
struct TInputTree {
  TCustomTwigStringTree tree;
  std::map<PTwigNode, std::string> names;
  PTwigNode row[5];
  TInputTree() {
    tree.TextWidthFunction = [](const std::string& s) { return static_cast<int32_t>(s.size()) * 6; };
    tree.OnGetText = [this](TBaseTwigTree*, PTwigNode n, TColumnIndex, TTwigTextType, std::string& text) {
      text = names[n];
    };
    for (int i = 0; i < 5; ++i) {
      row[i] = tree.AddChildNode(nullptr);
      names[row[i]] = kNames[i];
    }
    tree.SetSelectionOptions(tree.SelectionOptions() + TTwigSelectionOptions{TTwigSelectionOption::toMultiSelect});
    tree.SetIncrementalSearch(TTwigIncrementalSearch::isAll);
    tree.SetClientSize(300, 200);
  }
  std::string Selected() {
    std::string s;
    for (PTwigNode n = tree.FirstSelectedNode(); n; n = tree.NextSelectedNode(n)) s += names[n].substr(0, 2) + " ";
    return s;
  }
  std::string Focus() { return tree.FocusNode() ? names[tree.FocusNode()] : "-"; }
  void Type(const std::string& text) {
    for (char c : text) {
      tree.KeyDown(K::vkOther, {});
      tree.KeyChar(std::string(1, c));
    }
  }
  // A press on a row's label (the label starts at 22 with the root shown).
  void Click(int rowIndex, TTwigShiftState shift = {}) {
    tree.MouseDown(30, rowIndex * 25 + 5, 1, shift);
    tree.MouseUp(30, rowIndex * 25 + 5, 1, shift);
  }
};

TEST(TwigKeyboard, ArrowsMoveFocusAndShiftExtendsFromTheAnchor) {
  TInputTree f;
  const struct {
    K Key;
    TTwigShiftState Shift;
    const char* Focus;
    const char* Selected;
  } steps[] = {
      {K::vkDown, {}, "apple", "ap "},  // nothing focused: the first row
      {K::vkDown, {}, "apricot", "ap "},
      {K::vkDown, {SK::ssShift}, "banana", "ap ba "},
      {K::vkDown, {SK::ssShift}, "Avocado", "ap ba Av "},
      {K::vkUp, {SK::ssShift}, "banana", "ap ba "},  // back towards the anchor gives the row up
      {K::vkEnd, {}, "cherry", "ch "},
      {K::vkDown, {}, "cherry", "ch "},  // the last row keeps the focus
      {K::vkHome, {SK::ssShift}, "apple", "ap ap ba Av ch "},
      {K::vkUp, {SK::ssCtrl}, "apple", "ap ap ba Av ch "},  // Ctrl scrolls, the focus stays
  };
  for (const auto& s : steps) {
    f.tree.KeyDown(s.Key, s.Shift);
    EXPECT_EQ(f.Focus(), s.Focus) << static_cast<int>(s.Key);
    EXPECT_EQ(f.Selected(), s.Selected) << static_cast<int>(s.Key);
  }
}

TEST(TwigKeyboard, LeftAndRightCollapseExpandAndClimb) {
  TInputTree f;
  PTwigNode child = f.tree.AddChildNode(f.row[1]);
  f.names[child] = "seed";
  f.tree.SetFocusNode(f.row[1]);
  f.tree.KeyDown(K::vkRight, {});
  EXPECT_TRUE(f.tree.IsNodeExpanded(f.row[1]));
  f.tree.KeyDown(K::vkRight, {});
  EXPECT_EQ(f.tree.FocusNode(), child);
  f.tree.KeyDown(K::vkLeft, {});
  EXPECT_EQ(f.tree.FocusNode(), f.row[1]);
  f.tree.KeyDown(K::vkLeft, {});
  EXPECT_FALSE(f.tree.IsNodeExpanded(f.row[1]));
  f.tree.KeyDown(K::vkBack, {});  // a top-level row has no parent to go to
  EXPECT_EQ(f.tree.FocusNode(), f.row[1]);
}

TEST(TwigKeyboard, SpaceShowsThePressAndChecksOnRelease) {
  TInputTree f;
  f.tree.SetMiscOptions(f.tree.MiscOptions() + TTwigMiscOptions{TTwigMiscOption::toCheckSupport});
  f.tree.SetCheckType(f.row[2], TCheckType::ctCheckBox);
  f.tree.SetFocusNode(f.row[2]);
  f.tree.KeyDown(K::vkSpace, {});
  EXPECT_EQ(f.row[2]->CheckState, TCheckState::csUncheckedPressed);
  f.tree.KeyUp(K::vkSpace, {});
  EXPECT_EQ(f.row[2]->CheckState, TCheckState::csCheckedNormal);
  // Another key between press and release cancels it.
  f.tree.KeyDown(K::vkSpace, {});
  EXPECT_EQ(f.row[2]->CheckState, TCheckState::csCheckedPressed);
  f.tree.KeyDown(K::vkEscape, {});
  EXPECT_EQ(f.row[2]->CheckState, TCheckState::csCheckedNormal);
  f.tree.KeyUp(K::vkSpace, {});
  EXPECT_EQ(f.row[2]->CheckState, TCheckState::csCheckedNormal);
  EXPECT_EQ(f.tree.CheckNode(), nullptr);
}

TEST(TwigKeyboard, IncrementalSearchTimeoutAndRepeatedLetters) {
  TInputTree f;
  const struct {
    const char* Typed;
    bool TimeoutBefore;
    const char* Focus;
    const char* Buffer;
  } steps[] = {
      {"a", false, "apple", "a"},   {"p", false, "apple", "ap"}, {"r", false, "apricot", "apr"},
      {"x", false, "apricot", "apr"},  // no match: everything stays
      {"b", true, "banana", "b"},   {"c", true, "cherry", "c"},  // after the timeout a new search
      {"a", true, "apple", "a"},    {"a", false, "apricot", "a"},  // the same letter: the next match
      {"a", false, "apple", "a"},  // case-sensitive, so Avocado is passed and the search wraps
  };
  for (const auto& s : steps) {
    if (s.TimeoutBefore) f.tree.StopIncrementalSearch();
    f.Type(s.Typed);
    EXPECT_EQ(f.Focus(), s.Focus) << s.Typed;
    EXPECT_EQ(f.tree.SearchBuffer(), s.Buffer) << s.Typed;
    EXPECT_EQ(f.Selected(), std::string(s.Focus).substr(0, 2) + " ") << s.Typed;
  }
  // Backspace shortens the text and searches backwards from the hit.
  f.tree.StopIncrementalSearch();
  f.Type("apr");
  f.tree.KeyDown(K::vkBack, {});
  f.tree.KeyChar("\b");
  EXPECT_EQ(f.tree.SearchBuffer(), "ap");
  EXPECT_EQ(f.Focus(), "apple");
  f.tree.SetIncrementalSearch(TTwigIncrementalSearch::isNone);
  EXPECT_EQ(f.tree.SearchBuffer(), "");
}

TEST(TwigMouse, ClicksWithShiftAndCtrl) {
  TInputTree f;
  const struct {
    int Row;
    TTwigShiftState Shift;
    const char* Focus;
    const char* Selected;
  } steps[] = {
      {1, {}, "apricot", "ap "},
      {3, {SK::ssCtrl}, "Avocado", "ap Av "},
      {0, {SK::ssShift}, "apple", "ap ap ba Av "},  // the range from the anchor, the Ctrl-clicked row
      {2, {}, "banana", "ba "},
      {4, {SK::ssShift}, "cherry", "ba Av ch "},
      {3, {SK::ssCtrl}, "Avocado", "ba ch "},  // Ctrl on a selected row deselects it
  };
  for (const auto& s : steps) {
    f.Click(s.Row, s.Shift);
    EXPECT_EQ(f.Focus(), s.Focus) << s.Row;
    EXPECT_EQ(f.Selected(), s.Selected) << s.Row;
  }
  // A plain click on one of several selected rows keeps them until the release.
  f.tree.MouseDown(30, 2 * 25 + 5, 1, {});
  EXPECT_EQ(f.Selected(), "ba ch ");
  f.tree.MouseUp(30, 2 * 25 + 5, 1, {});
  EXPECT_EQ(f.Selected(), "ba ");
  // Empty space below the rows clears the selection.
  f.Click(7);
  EXPECT_EQ(f.Selected(), "");
}

TEST(TwigMouse, RubberBandSelectsTheRowsItSweeps) {
  TInputTree f;
  // From empty space below the rows up into the second row: rows 1-4 are swept.
  f.tree.MouseDown(200, 140, 1, {});
  f.tree.MouseMove(200, 137, {});  // within the threshold: nothing yet
  EXPECT_EQ(f.Selected(), "");
  EXPECT_TRUE(f.tree.TreeStates().Contains(TTwigTreeState::tsDrawSelPending));
  f.tree.MouseMove(200, 30, {});
  EXPECT_TRUE(f.tree.TreeStates().Contains(TTwigTreeState::tsDrawSelecting));
  EXPECT_EQ(f.Selected(), "ap ba Av ch ");
  f.tree.MouseMove(200, 80, {});  // back down: rows left behind lose the selection
  EXPECT_EQ(f.Selected(), "Av ch ");
  f.tree.MouseUp(200, 80, 1, {});
  EXPECT_FALSE(f.tree.TreeStates().Contains(TTwigTreeState::tsDrawSelecting));
  EXPECT_EQ(f.Selected(), "Av ch ");
  // Left of where the text starts nothing is swept.
  f.tree.MouseDown(10, 140, 1, {});
  f.tree.MouseMove(15, 30, {});
  EXPECT_EQ(f.Selected(), "");
  f.tree.MouseUp(15, 30, 1, {});
  // With Ctrl the swept rows are inverted and the earlier selection stays.
  f.tree.SetNodeSelected(f.row[0], true);
  f.tree.SetNodeSelected(f.row[3], true);
  f.tree.MouseDown(200, 140, 1, {SK::ssCtrl});
  f.tree.MouseMove(200, 30, {});
  f.tree.MouseUp(200, 30, 1, {});
  EXPECT_EQ(f.Selected(), "ap ap ba ch ");
}


TEST(TwigMouse, RightToLeftTheRubberBandSweepsTheMirroredRows) {
  // Right to left a row's text ends 22 px left of its cell's right edge; the cell is the
  // client, or a 200-px column at the client's right edge.
  for (const bool withColumn : {false, true}) {
    SCOPED_TRACE(withColumn ? "a column" : "no columns");
    TInputTree f;
    f.tree.BiDiMode = TBiDiMode::bdRightToLeft;
    if (withColumn) f.tree.Header().Columns().Add().SetWidth(200);
    auto sweep = [&](int32_t x) {
      f.tree.MouseDown(x, 140, 1, {});
      f.tree.MouseMove(x, 30, {});
      const std::string swept = f.Selected();
      f.tree.MouseUp(x, 30, 1, {});
      f.tree.DeselectAll();
      return swept;
    };
    EXPECT_EQ(sweep(290), "") << "the indentation";
    EXPECT_EQ(sweep(270), "ap ba Av ch ");
    EXPECT_EQ(sweep(60), "ap ba Av ch ") << "left of the text";
  }
}
TEST(TwigMouse, CheckPressesButtonsAndDoubleClicks) {
  TInputTree f;
  f.tree.SetMiscOptions(f.tree.MiscOptions() + TTwigMiscOptions{TTwigMiscOption::toCheckSupport});
  f.tree.SetCheckType(f.row[0], TCheckType::ctCheckBox);
  // The check box of a top-level row lies at 22-40.
  f.tree.MouseDown(25, 5, 1, {});
  EXPECT_EQ(f.row[0]->CheckState, TCheckState::csUncheckedPressed);
  f.tree.MouseUp(25, 30, 1, {});  // released over another row: no change
  EXPECT_EQ(f.row[0]->CheckState, TCheckState::csUncheckedNormal);
  f.tree.MouseDown(25, 5, 1, {});
  f.tree.MouseUp(26, 6, 1, {});
  EXPECT_EQ(f.row[0]->CheckState, TCheckState::csCheckedNormal);
  EXPECT_EQ(f.Selected(), "");  // a check press selects nothing
  // The expand button toggles; a double click on the label toggles too.
  PTwigNode child = f.tree.AddChildNode(f.row[1]);
  f.names[child] = "seed";
  f.tree.MouseDown(10, 30, 1, {});
  EXPECT_TRUE(f.tree.IsNodeExpanded(f.row[1]));
  f.tree.MouseUp(10, 30, 1, {});
  f.tree.MouseDown(30, 30, 1, {SK::ssDouble});
  EXPECT_FALSE(f.tree.IsNodeExpanded(f.row[1]));
  // Hot tracking follows the mouse over rows only.
  f.tree.SetPaintOptions(f.tree.PaintOptions() + TTwigPaintOptions{TTwigPaintOption::toHotTrack});
  f.tree.MouseMove(30, 55, {});
  EXPECT_EQ(f.tree.HotNode, f.row[2]);
  f.tree.MouseMove(30, 190, {});
  EXPECT_EQ(f.tree.HotNode, nullptr);
}

TEST(TwigFocus, ColumnsFollowSelectionFocusMovesAndTheHeader) {
  TInputTree f;
  TTwigTreeColumns& columns = f.tree.Header().Columns();
  for (int i = 0; i < 3; ++i) columns.Add();
  f.tree.Header().SetMainColumn(1);
  ASSERT_EQ(f.tree.FocusColumn(), 1);
  // A column that takes no focus is replaced by the focused one.
  columns[2].SetOptions(columns[2].Options() - TTwigColumnOptions{TTwigColumnOption::coAllowFocus});
  f.tree.FocusNodeAndColumn(f.row[2], 2);
  EXPECT_EQ(f.tree.FocusNode(), f.row[2]);
  EXPECT_EQ(f.tree.FocusColumn(), 1);
  f.tree.FocusNodeAndColumn(f.row[3], 0);
  EXPECT_EQ(f.tree.FocusColumn(), 0);
  // A refused focus change leaves node and column as they were.
  f.tree.OnFocusChanging = [](TBaseTwigTree*, PTwigNode, PTwigNode, TColumnIndex, TColumnIndex, bool& allowed) {
    allowed = false;
  };
  f.tree.FocusNodeAndColumn(f.row[4], 1);
  EXPECT_EQ(f.tree.FocusNode(), f.row[3]);
  EXPECT_EQ(f.tree.FocusColumn(), 0);
  f.tree.OnFocusChanging = nullptr;
  // Selecting with a hidden focused column: the main column takes the focus, or the first
  // visible column that allows it when the main column is hidden too.
  columns[0].SetVisible(false);
  f.tree.SetNodeSelected(f.row[0], true);
  EXPECT_EQ(f.tree.FocusColumn(), 1);
  f.tree.DeselectAll();
  columns[1].SetVisible(false);
  columns[2].SetOptions(columns[2].Options() + TTwigColumnOptions{TTwigColumnOption::coAllowFocus});
  f.tree.SetNodeSelected(f.row[1], true);
  EXPECT_EQ(f.tree.FocusColumn(), 2);
}

TEST(TwigHeaderFit, AutoFitColumnsByType) {
  TInputTree f;
  TTwigTreeColumns& columns = f.tree.Header().Columns();
  for (int i = 0; i < 3; ++i) columns.Add().SetWidth(50);
  columns[2].SetOptions(columns[2].Options() - TTwigColumnOptions{TTwigColumnOption::coResizable});
  // Main column 0: "apricot" 42 + 8 after 18 + 4 of indentation and margin.
  f.tree.AutoFitColumns(TTwigAutoFitType::twaNoColumn);
  EXPECT_EQ(columns[0].Width(), 50);
  std::vector<TColumnIndex> fitted;
  f.tree.OnAfterAutoFitColumn = [&](TTwigHeader*, TColumnIndex c) { fitted.push_back(c); };
  f.tree.OnBeforeAutoFitColumn = [](TTwigHeader*, TColumnIndex c, TTwigAutoFitType&, bool& allowed) {
    allowed = c != 1;
  };
  f.tree.AutoFitColumns(TTwigAutoFitType::twaAllColumns);
  EXPECT_EQ(columns[0].Width(), 22 + 42 + 8);
  EXPECT_EQ(columns[1].Width(), 50);  // refused
  EXPECT_EQ(columns[2].Width(), 50);  // not resizable
  EXPECT_EQ(fitted, std::vector<TColumnIndex>{0});
  // Scaling: sizes off their defaults follow the proportion, defaults stay.
  f.tree.SetMargin(6);
  f.tree.AutoAdjustLayout(2.0, 1.5);
  EXPECT_EQ(f.tree.Margin(), 12);
  EXPECT_EQ(f.tree.TextMargin(), 4);
  EXPECT_EQ(f.tree.IndentValue(), 18u);
  EXPECT_EQ(columns[0].Width(), 2 * (22 + 42 + 8));
  EXPECT_EQ(columns[2].Width(), 50);  // the default width stays
}

}  // namespace

namespace {

// Records the menus and cursors the window layer would show.
struct TMenuTree : TCustomTwigStringTree {
  std::vector<std::pair<TTwigPopupMenu*, TTwigPoint>> Shown;
  std::vector<TTwigCursor> Cursors;
  int Beeps = 0;
  void Beep() override { ++Beeps; }
  void ShowPopupMenu(TTwigPopupMenu* menu, TTwigPoint p) override { Shown.push_back({menu, p}); }
  void ApplyCursor(TTwigCursor cursor) override { Cursors.push_back(cursor); }
};

// Five 25-px rows "Row n" (labels from x 22 to 22 + 8 + 30) in a 300 x 200 client.
struct TMouseTree {
  TMenuTree tree;
  PTwigNode row[5];
  std::vector<std::string> log;
  TMouseTree() {
    tree.TextWidthFunction = [](const std::string& s) { return static_cast<int32_t>(s.size()) * 6; };
    tree.OnGetText = [](TBaseTwigTree*, PTwigNode n, TColumnIndex, TTwigTextType, std::string& text) {
      text = "Row " + std::to_string(n->Index);
    };
    for (PTwigNode& n : row) n = tree.AddChildNode(nullptr);
    // Labels are told from the rest of the row.
    tree.SetSelectionOptions(tree.SelectionOptions() - TTwigSelectionOptions{TTwigSelectionOption::toFullRowSelect,
                                                                             TTwigSelectionOption::toSimpleDrawSelection});
    tree.SetClientSize(300, 200);
  }
  int Index(PTwigNode n) { return n ? static_cast<int>(n->Index) : -1; }
};

TEST(TwigMouseEvents, ClicksAndDoubleClicksReachTheNodeAndColumnEvents) {
  TMouseTree f;
  TTwigTree& tree = f.tree;
  for (int32_t w : {150, 150}) tree.Header().Columns().Add().SetWidth(w);
  tree.SetMiscOptions(tree.MiscOptions() + TTwigMiscOptions{TTwigMiscOption::toCheckSupport});
  tree.SetCheckType(f.row[2], TCheckType::ctCheckBox);
  tree.OnNodeClick = [&](TTwigTree*, const THitInfo& hit) { f.log.push_back("node " + std::to_string(f.Index(hit.Node))); };
  tree.OnNodeDblClick = [&](TTwigTree*, const THitInfo& hit) { f.log.push_back("dbl " + std::to_string(f.Index(hit.Node))); };
  tree.OnColumnClick = [&](TTwigTree*, TColumnIndex c, TTwigShiftState) { f.log.push_back("col " + std::to_string(c)); };
  tree.OnColumnDblClick = [&](TTwigTree*, TColumnIndex c, TTwigShiftState) { f.log.push_back("coldbl " + std::to_string(c)); };
  const TTwigShiftState dbl{SK::ssDouble};
  tree.MouseDown(200, 30, 1, {});  // row 1, column 1
  tree.MouseUp(200, 30, 1, {});
  tree.MouseDown(200, 30, 1, dbl);
  tree.MouseUp(200, 30, 1, {});
  tree.MouseDown(30, 55, 1, {});  // row 2's check box: no double click for the node
  tree.MouseUp(30, 55, 1, {});
  tree.MouseDown(30, 55, 1, dbl);
  tree.MouseUp(30, 55, 1, {});
  tree.MouseDown(200, 30, 1, {});  // pressed in column 1, released in column 0: no column click
  tree.MouseUp(20, 80, 1, {});
  const std::vector<std::string> expected = {"col 1",    "node 1", "coldbl 1", "dbl 1", "col 1",  "node 1",
                                             "col 0",    "node 2", "coldbl 0", "col 0", "node 2", "node 3"};
  EXPECT_EQ(f.log, expected);
}

TEST(TwigMouseEvents, DraggingARowsLowerEdgeChangesItsHeight) {
  TMouseTree f;
  TTwigTree& tree = f.tree;
  tree.SetMiscOptions(tree.MiscOptions() + TTwigMiscOptions{TTwigMiscOption::toNodeHeightResize,
                                                            TTwigMiscOption::toNodeHeightDblClickResize});
  // Row heights are taken at the edges of a fixed column.
  TTwigTreeColumn& fixed = tree.Header().Columns().Add();
  fixed.SetWidth(300);
  fixed.SetOptions(fixed.Options() + TTwigColumnOptions{TTwigColumnOption::coFixed});
  std::vector<int> tracked;
  tree.OnNodeHeightTracking = [&](TTwigTree*, PTwigNode n, TColumnIndex, TTwigShiftState, TTwigPoint& track,
                                  TTwigPoint, bool&) {
    tracked.push_back(f.Index(n));
    EXPECT_EQ(track.Y, 25);  // the row's top
  };
  // Row 1's lower edge, then row 2's upper edge (which is row 1's too).
  for (int32_t pressY : {48, 50}) {
    tree.ChangeNodeHeight(f.row[1], 25);
    tree.MouseMove(100, pressY, {});
    EXPECT_EQ(tree.Cursor(), crVSplit) << pressY;
    tree.MouseDown(100, pressY, 1, {});
    EXPECT_TRUE(tree.TreeStates().Contains(TTwigTreeState::tsNodeHeightTrackPending));
    tree.MouseMove(100, 70, {});
    tree.MouseMove(100, 80, {});
    tree.MouseUp(100, 80, 1, {});
    EXPECT_EQ(tree.EffectiveNodeHeight(f.row[1]), 55u) << pressY;
    EXPECT_EQ(tree.SelectedCount(), 0u);  // no click selection
  }
  EXPECT_EQ(tracked, (std::vector<int>{1, 1, 1, 1}));
  tree.MouseMove(100, 40, {});
  EXPECT_EQ(tree.Cursor(), crDefault);
  // A double click on the edge gives the row its default height, when allowed.
  bool allow = false;
  tree.OnNodeHeightDblClickResize = [&](TTwigTree*, PTwigNode, TColumnIndex, TTwigShiftState, TTwigPoint,
                                        bool& allowed) { allowed = allow; };
  tree.MouseDown(100, 78, 1, {TTwigShiftKey::ssDouble});
  EXPECT_EQ(tree.EffectiveNodeHeight(f.row[1]), 55u);
  allow = true;
  tree.MouseDown(100, 78, 1, {TTwigShiftKey::ssDouble});
  EXPECT_EQ(tree.EffectiveNodeHeight(f.row[1]), 25u);
  // The application may refuse an edge.
  tree.OnCanSplitterResizeNode = [](TTwigTree*, TTwigPoint, PTwigNode, TColumnIndex, bool& allowed) { allowed = false; };
  tree.MouseDown(100, 48, 1, {});
  tree.MouseMove(100, 90, {});
  tree.MouseUp(100, 90, 1, {});
  EXPECT_EQ(tree.EffectiveNodeHeight(f.row[1]), 25u);
}

// A row's edge is a splitter only in a fixed column: not without columns, not in a scrolling
// column, and the event may still refuse it.
TEST(TwigMouseEvents, ARowsHeightIsTakenOnlyAtTheEdgeOfAFixedColumn) {
  const struct {
    int Columns;
    bool FirstFixed;
    int32_t X;
    bool Splitter;
  } cases[] = {{0, false, 100, false}, {2, false, 50, false}, {2, false, 200, false},
               {2, true, 50, true},    {2, true, 200, false}};
  for (const auto& c : cases) {
    TMouseTree f;
    TTwigTree& tree = f.tree;
    tree.SetMiscOptions(tree.MiscOptions() + TTwigMiscOptions{TTwigMiscOption::toNodeHeightResize,
                                                              TTwigMiscOption::toNodeHeightDblClickResize});
    for (int i = 0; i < c.Columns; ++i) tree.Header().Columns().Add().SetWidth(150);
    if (c.FirstFixed) {
      TTwigTreeColumn& first = tree.Header().Columns()[0];
      first.SetOptions(first.Options() + TTwigColumnOptions{TTwigColumnOption::coFixed});
    }
    const std::string at = std::to_string(c.Columns) + " columns, x " + std::to_string(c.X);
    tree.MouseMove(c.X, 48, {});  // row 1's lower edge
    EXPECT_EQ(tree.Cursor(), c.Splitter ? crVSplit : crDefault) << at;
    tree.MouseDown(c.X, 48, 1, {});
    EXPECT_EQ(tree.TreeStates().Contains(TTwigTreeState::tsNodeHeightTrackPending), c.Splitter) << at;
    tree.MouseMove(c.X, 70, {});
    tree.MouseUp(c.X, 70, 1, {});
    EXPECT_EQ(tree.EffectiveNodeHeight(f.row[1]), c.Splitter ? 45u : 25u) << at;
    // The double click on an edge resets the height under the same rule.
    tree.ChangeNodeHeight(f.row[0], 40);
    tree.MouseDown(c.X, 38, 1, {TTwigShiftKey::ssDouble});
    EXPECT_EQ(tree.EffectiveNodeHeight(f.row[0]), c.Splitter ? 25u : 40u) << at;
    EXPECT_FALSE(tree.CanSplitterResizeNode({c.X, 48}, tree.RootNode(), 0)) << at;
  }
}

TEST(TwigMouseEvents, HotNodeChangesTheCursorAndLeavingClearsIt) {
  TMouseTree f;
  TMenuTree& tree = f.tree;
  tree.SetPaintOptions(tree.PaintOptions() + TTwigPaintOptions{TTwigPaintOption::toHotTrack});
  tree.HotCursor = crHandPoint;
  tree.OnHotChange = [&](TTwigTree*, PTwigNode o, PTwigNode n) {
    f.log.push_back(std::to_string(f.Index(o)) + ">" + std::to_string(f.Index(n)));
  };
  int leaves = 0;
  tree.OnMouseLeave = [&](TTwigTree*) { ++leaves; };
  tree.MouseMove(40, 5, {});   // row 0's label
  EXPECT_EQ(tree.Cursor(), crHandPoint);
  tree.MouseMove(40, 30, {});  // row 1's label
  tree.MouseMove(250, 30, {}); // right of it: nothing is hot
  EXPECT_EQ(tree.Cursor(), crDefault);
  tree.OnGetCursor = [](TTwigTree*, TTwigCursor& c) { c = crHSplit; };
  tree.MouseMove(40, 55, {});
  EXPECT_EQ(tree.Cursor(), crHSplit);
  tree.FireMouseLeave();
  EXPECT_EQ(tree.HotNode, nullptr);
  EXPECT_EQ(leaves, 1);
  EXPECT_EQ(f.log, (std::vector<std::string>{"-1>0", "0>1", "1>-1", "-1>2", "2>-1"}));
  EXPECT_EQ(tree.Cursors, (std::vector<TTwigCursor>{crHandPoint, crDefault, crHSplit}));
}

TEST(TwigMouseEvents, ARightReleaseShowsTheMenuOfTheNodeOrItsParent) {
  TMouseTree f;
  TMenuTree& tree = f.tree;
  PTwigNode child = tree.AddChildNode(f.row[0]);
  tree.SetNodeExpanded(f.row[0], true);
  TTwigPopupMenu rowMenu, emptyMenu;
  std::vector<std::string> asked;
  tree.OnGetPopupMenu = [&](TTwigTree*, PTwigNode n, TColumnIndex c, TTwigPoint, bool& askParent,
                            TTwigPopupMenu*& menu) {
    asked.push_back(n == child ? "child" : n ? "row " + std::to_string(n->Index) : "none " + std::to_string(c));
    if (!n) menu = &emptyMenu;
    else if (n->Parent == tree.RootNode() && n->Index == 0) menu = &rowMenu;
    askParent = true;
  };
  tree.MouseDown(60, 30, 3, {});  // the child's row
  tree.MouseUp(60, 30, 3, {});
  ASSERT_EQ(tree.Shown.size(), 1u);
  EXPECT_EQ(tree.Shown[0].first, &rowMenu);
  EXPECT_EQ(tree.Shown[0].second.X, 60);
  EXPECT_TRUE(tree.TreeStates().Contains(TTwigTreeState::tsPopupMenuShown));
  tree.MouseUp(60, 190, 3, {});  // below the rows: asked once without a node
  ASSERT_EQ(tree.Shown.size(), 2u);
  EXPECT_EQ(tree.Shown[1].first, &emptyMenu);
  EXPECT_EQ(asked, (std::vector<std::string>{"child", "row 0", "none -1"}));
  EXPECT_TRUE(tree.HasPopupMenu(f.row[0], NoColumn, {}));
  EXPECT_FALSE(tree.HasPopupMenu(f.row[3], NoColumn, {}));
  // The tree's own menu wins.
  TTwigPopupMenu treeMenu;
  tree.PopupMenu = &treeMenu;
  tree.MouseUp(60, 30, 3, {});
  EXPECT_EQ(tree.Shown.back().first, &treeMenu);
}

TEST(TwigMouseEvents, FullRowDragAndDragAllowedDecideWhetherAPressMayDrag) {
  const struct {
    bool fullRowDrag;
    TTwigDragMode mode;
    bool allow;
    int32_t x;
    bool mayDrag, band;
  } cases[] = {
      {false, TTwigDragMode::dmAutomatic, false, 250, false, true},  // a cell of a full row: the band
      {true, TTwigDragMode::dmAutomatic, false, 250, true, false},   // the whole row drags
      {false, TTwigDragMode::dmAutomatic, false, 40, true, false},   // the label drags
      {false, TTwigDragMode::dmManual, false, 40, false, false},     // manual: asked, refused
      {false, TTwigDragMode::dmManual, true, 40, true, false},       // manual: allowed
      {false, TTwigDragMode::dmManual, true, 250, false, true},      // manual: not the label
  };
  for (const auto& c : cases) {
    TMouseTree f;
    TTwigTree& tree = f.tree;
    tree.SetSelectionOptions(tree.SelectionOptions() + TTwigSelectionOptions{TTwigSelectionOption::toMultiSelect,
                                                                             TTwigSelectionOption::toFullRowSelect});
    if (c.fullRowDrag) tree.SetMiscOptions(tree.MiscOptions() + TTwigMiscOptions{TTwigMiscOption::toFullRowDrag});
    tree.DragMode = c.mode;
    int asked = 0;
    tree.OnDragAllowed = [&](TTwigTree*, PTwigNode n, TColumnIndex, bool& allowed) {
      ++asked;
      EXPECT_EQ(n, f.row[1]);
      allowed = c.allow;
    };
    tree.SetNodeSelected(f.row[1], true);
    tree.MouseDown(c.x, 30, 1, {});
    EXPECT_EQ(tree.PressMayDrag(), c.mayDrag) << c.fullRowDrag << " " << c.x;
    EXPECT_EQ(tree.TreeStates().Contains(TTwigTreeState::tsDrawSelPending), c.band) << c.fullRowDrag << " " << c.x;
    EXPECT_EQ(asked, c.mode == TTwigDragMode::dmManual && c.x == 40 ? 1 : 0);
    tree.MouseUp(c.x, 30, 1, {});
  }
}

TEST(TwigMouseEvents, AResizedColumnIsReported) {
  TMouseTree f;
  TTwigTree& tree = f.tree;
  for (int32_t w : {150, 150}) tree.Header().Columns().Add().SetWidth(w);
  std::vector<TColumnIndex> resized;
  tree.OnColumnResize = [&](TTwigHeader*, TColumnIndex c) { resized.push_back(c); };
  tree.Header().Columns()[1].SetWidth(90);
  tree.Header().Columns()[0].SetWidth(100);
  tree.Header().Columns()[0].SetWidth(100);
  EXPECT_EQ(resized, (std::vector<TColumnIndex>{1, 0}));
}

TEST(TwigKeyboardKeys, TheMenuKeyOpensTheFocusedRowsMenuAtItsText) {
  TMouseTree f;
  TMenuTree& tree = f.tree;
  TTwigPopupMenu menu;
  std::vector<int> asked;
  tree.OnGetPopupMenu = [&](TTwigTree*, PTwigNode n, TColumnIndex, TTwigPoint, bool&, TTwigPopupMenu*& m) {
    asked.push_back(f.Index(n));
    m = &menu;
  };
  EXPECT_TRUE(tree.KeyDown(K::vkApps, {}));  // nothing focused: where the pointer is
  tree.SetFocusNode(f.row[2]);
  EXPECT_TRUE(tree.KeyDown(K::vkApps, {}));
  EXPECT_EQ(asked, (std::vector<int>{-1, 2}));
  ASSERT_EQ(tree.Shown.size(), 2u);
  EXPECT_EQ(tree.Shown[0].second.X, -1);
  EXPECT_EQ(tree.Shown[0].second.Y, -1);
  // "Row 2" is 30 px wide plus two text margins of 4, from x 22; row 2 spans y 50 to 75.
  EXPECT_EQ(tree.Shown[1].second.X, 22 + 38 / 2);
  EXPECT_EQ(tree.Shown[1].second.Y, 62);
}

TEST(TwigKeyboardKeys, F1AsksTheHelpContextOfTheNodeThenItsParentsThenTheTree) {
  TMouseTree f;
  TMenuTree& tree = f.tree;
  PTwigNode child = tree.AddChildNode(f.row[1]);
  std::vector<std::string> asked;
  std::vector<int32_t> opened;
  tree.OnHelp = [&](TTwigTree*, int32_t context) { opened.push_back(context); };
  tree.OnGetHelpContext = [&](TTwigTree*, PTwigNode n, TColumnIndex column, int32_t& context) {
    asked.push_back((n == child ? "child" : "row " + std::to_string(n->Index)) + "/" + std::to_string(column));
    if (n == f.row[1]) context = 77;
  };
  tree.SetFocusNode(child);
  EXPECT_TRUE(tree.KeyDown(K::vkF1, {}));
  tree.SetFocusNode(f.row[3]);
  tree.HelpContext = 5;
  EXPECT_TRUE(tree.KeyDown(K::vkF1, {}));
  tree.HelpContext = 0;
  EXPECT_FALSE(tree.KeyDown(K::vkF1, {}));  // no context: no help
  EXPECT_EQ(asked, (std::vector<std::string>{"child/0", "row 1/0", "row 3/0", "row 3/0"}));
  EXPECT_EQ(opened, (std::vector<int32_t>{77, 5}));
}

TEST(TwigKeyboardKeys, KeyActionChangesOrTakesTheKeyAndAFailedSearchBeeps) {
  TMouseTree f;
  TMenuTree& tree = f.tree;
  tree.SetFocusNode(f.row[2]);
  tree.OnKeyAction = [](TTwigTree*, TTwigKey& key, TTwigShiftState&, bool& doDefault) {
    if (key == K::vkDown) key = K::vkUp;
    if (key == K::vkHome) doDefault = false;
  };
  tree.KeyDown(K::vkDown, {});
  EXPECT_EQ(tree.FocusNode(), f.row[1]);
  EXPECT_TRUE(tree.KeyDown(K::vkHome, {}));
  EXPECT_EQ(tree.FocusNode(), f.row[1]);
  tree.SetIncrementalSearch(TTwigIncrementalSearch::isAll);
  tree.KeyDown(K::vkOther, {});
  tree.KeyChar("R");
  EXPECT_EQ(tree.Beeps, 0);
  tree.KeyDown(K::vkOther, {});
  tree.KeyChar("x");
  EXPECT_EQ(tree.Beeps, 1);
}

}  // namespace
