// Hints: the tooltip of a cut cell text at the text's own place, nothing for a text that
// fits, no new request inside the last area, node hints and the control's hint over empty
// space, and column hints over the header.
#include <gtest/gtest.h>

#include "twiglatch/stringtree.h"

namespace {

using namespace twiglatch;

struct THintTree {
  TCustomTwigStringTree tree;
  PTwigNode a, b;
  THintTree() {
    tree.TextWidthFunction = [](const std::string& s) { return static_cast<int32_t>(s.size()) * 6; };
    tree.OnGetText = [this](TBaseTwigTree*, PTwigNode n, TColumnIndex c, TTwigTextType, std::string& text) {
      text = std::string(n == a ? "abc" : "b") + (c == 1 ? "-right" : "");
    };
    a = tree.AddChildNode(nullptr);
    b = tree.AddChildNode(nullptr);
    for (int32_t w : {100, 80}) tree.Header().Columns().Add().SetWidth(w);
    tree.SetClientSize(400, 300);
  }
};

TEST(TwigHints, TooltipOnlyForCutText) {
  THintTree f;
  TTwigHintRequest request;
  // "abc" runs from 22 to 48 in a 100-px column: it fits.
  EXPECT_EQ(f.tree.HintShow(30, 5, request), TTwigHintResult::hrNone);
  f.tree.Header().Columns()[0].SetWidth(40);
  ASSERT_EQ(f.tree.HintShow(30, 5, request), TTwigHintResult::hrShow);
  EXPECT_EQ(request.Text, "abc");
  EXPECT_EQ(request.Position, (TTwigPoint{22, 0}));
  EXPECT_EQ(request.CursorRect, (TTwigRect{22, 0, 47, 25}));
  EXPECT_EQ(request.Node, f.a);
  EXPECT_TRUE(f.tree.TreeStates().Contains(TTwigTreeState::tsHint));
  // Inside the same area nothing new is asked; outside the text no tooltip.
  EXPECT_EQ(f.tree.HintShow(35, 10, request), TTwigHintResult::hrUnchanged);
  EXPECT_EQ(f.tree.HintShow(10, 5, request), TTwigHintResult::hrNone);
  EXPECT_FALSE(f.tree.TreeStates().Contains(TTwigTreeState::tsHint));
  // The application's hint replaces the cell text.
  f.tree.OnGetHint = [](TTwigTree*, PTwigNode, TColumnIndex, std::string& text) { text = "from the application"; };
  ASSERT_EQ(f.tree.HintShow(30, 5, request), TTwigHintResult::hrShow);
  EXPECT_EQ(request.Text, "from the application");
  f.tree.ShowHint = false;
  f.tree.ClearLastHintRect();
  EXPECT_EQ(f.tree.HintShow(30, 5, request), TTwigHintResult::hrNone);
}

// While a button holds the mouse (here dragging a row's lower edge) no hint is offered, and
// the drag takes away one that shows.
TEST(TwigHints, NoHintWhileTheMouseIsCaptured) {
  THintTree f;
  TTwigTree& tree = f.tree;
  tree.Header().Columns()[0].SetWidth(40);
  // Row heights are taken at the edges of a fixed column.
  TTwigTreeColumn& first = tree.Header().Columns()[0];
  first.SetOptions(first.Options() + TTwigColumnOptions{TTwigColumnOption::coFixed});
  tree.SetMiscOptions(tree.MiscOptions() + TTwigMiscOptions{TTwigMiscOption::toNodeHeightResize});
  TTwigHintRequest request;
  ASSERT_EQ(tree.HintShow(30, 5, request), TTwigHintResult::hrShow);
  ASSERT_TRUE(tree.TreeStates().Contains(TTwigTreeState::tsHint));
  tree.MouseDown(30, 24, 1, {});  // row a's lower edge
  ASSERT_TRUE(tree.TreeStates().Contains(TTwigTreeState::tsNodeHeightTrackPending));
  tree.ClearLastHintRect();
  EXPECT_EQ(tree.HintShow(30, 5, request), TTwigHintResult::hrNone);
  tree.MouseMove(30, 40, {});
  EXPECT_EQ(tree.EffectiveNodeHeight(f.a), 40u);
  EXPECT_FALSE(tree.TreeStates().Contains(TTwigTreeState::tsHint));
  EXPECT_EQ(tree.HintShow(30, 10, request), TTwigHintResult::hrNone);
  tree.MouseUp(30, 40, 1, {});
  EXPECT_EQ(tree.HintShow(30, 10, request), TTwigHintResult::hrShow);
  // A plain press on the text holds the mouse as well.
  tree.ClearLastHintRect();
  tree.MouseDown(30, 10, 1, {});
  EXPECT_EQ(tree.HintShow(30, 10, request), TTwigHintResult::hrNone);
  tree.MouseUp(30, 10, 1, {});
  EXPECT_EQ(tree.HintShow(30, 10, request), TTwigHintResult::hrShow);
}

TEST(TwigHints, NodeHintsControlHintAndColumnHints) {
  THintTree f;
  f.tree.Hint = "the tree";
  f.tree.OnGetHint = [&](TTwigTree*, PTwigNode n, TColumnIndex c, std::string& text) {
    text = n == f.a ? "hint of a in " + std::to_string(c) : "";
  };
  const struct {
    TTwigHintMode Mode;
    int32_t X, Y;
    TTwigHintResult Result;
    const char* Text;
  } cases[] = {
      {TTwigHintMode::hmHint, 120, 5, TTwigHintResult::hrShow, "hint of a in 1"},
      {TTwigHintMode::hmHint, 20, 30, TTwigHintResult::hrNone, ""},     // b: the application gives no text
      {TTwigHintMode::hmHint, 20, 200, TTwigHintResult::hrNone, ""},    // empty space
      {TTwigHintMode::hmHintAndDefault, 20, 200, TTwigHintResult::hrShow, "the tree"},
      {TTwigHintMode::hmDefault, 20, 5, TTwigHintResult::hrShow, "the tree"},
  };
  for (const auto& c : cases) {
    f.tree.HintMode = c.Mode;
    f.tree.ClearLastHintRect();
    TTwigHintRequest request;
    EXPECT_EQ(f.tree.HintShow(c.X, c.Y, request), c.Result) << c.X << "," << c.Y;
    if (c.Result == TTwigHintResult::hrShow) {
      EXPECT_EQ(request.Text, c.Text);
    }
  }
  // A node hint is valid for the row within its cell.
  f.tree.HintMode = TTwigHintMode::hmHint;
  f.tree.ClearLastHintRect();
  TTwigHintRequest request;
  f.tree.HintShow(120, 5, request);
  EXPECT_EQ(request.CursorRect, (TTwigRect{100, 0, 180, 25}));
  EXPECT_EQ(request.Position.Y, 27);
  // Column hints over a visible header with hoShowHint.
  TTwigHeader& header = f.tree.Header();
  header.SetOptions(header.Options() + TTwigHeaderOptions{TTwigHeaderOption::hoVisible, TTwigHeaderOption::hoShowHint});
  header.Columns()[1].Hint = "sizes";
  f.tree.ClearLastHintRect();
  EXPECT_EQ(f.tree.HintShow(120, 10, request), TTwigHintResult::hrShow);
  EXPECT_EQ(request.Text, "sizes");
  f.tree.ClearLastHintRect();
  EXPECT_EQ(f.tree.HintShow(20, 10, request), TTwigHintResult::hrNone);  // column 0 has no hint
}

TEST(TwigHints, OwnerDrawnHintsNeedASize) {
  THintTree f;
  f.tree.HintMode = TTwigHintMode::hmHint;
  f.tree.Hint = "";
  f.tree.OnGetHintKind = [&](TTwigTree*, PTwigNode n, TColumnIndex, TTwigHintKind& kind) {
    if (n == f.a) kind = TTwigHintKind::vhkOwnerDraw;
  };
  TTwigRect size;
  f.tree.OnGetHintSize = [&](TTwigTree*, PTwigNode, TColumnIndex, TTwigRect& r) { r = size; };
  TTwigHintRequest request;
  EXPECT_EQ(f.tree.HintShow(30, 5, request), TTwigHintResult::hrNone);  // an empty size: no hint
  size = {0, 0, 120, 40};
  ASSERT_EQ(f.tree.HintShow(30, 5, request), TTwigHintResult::hrShow);  // no text needed
  EXPECT_EQ(request.Kind, TTwigHintKind::vhkOwnerDraw);
  EXPECT_EQ(request.HintRect, size);
  f.tree.ClearLastHintRect();
  EXPECT_EQ(f.tree.HintShow(30, 30, request), TTwigHintResult::hrNone);  // b: a text hint, empty
}

TEST(TwigHints, AMultiLineNodesHintWrapsAtItsTextWidthAndShowsOverItsLabel) {
  THintTree f;
  f.tree.OnInitNode = [&](TBaseTwigTree*, PTwigNode, PTwigNode n, TTwigNodeInitStates& s) {
    if (n == f.a) s.Include(TTwigNodeInitState::ivsMultiline);
  };
  f.tree.ReinitializeNode(f.a, false);
  ASSERT_TRUE(f.a->States.Contains(TTwigNodeState::vsMultiline));
  TTwigHintRequest request;
  // "abc" fits its 100-px column, yet a multi-line node offers its text over its label.
  ASSERT_EQ(f.tree.HintShow(30, 5, request), TTwigHintResult::hrShow);
  EXPECT_EQ(request.Text, "abc");
  EXPECT_EQ(request.LineBreakStyle, TTwigTooltipLineBreakStyle::hlbForceMultiLine);
  const TTwigRect text = f.tree.NodeDisplayRect(f.a, 0, true);
  EXPECT_EQ(request.MaxWidth, text.Width());
  EXPECT_EQ(request.Position, (TTwigPoint{text.Left, text.Top}));
  // A single-line node's cut text keeps the default style.
  f.tree.Header().Columns()[0].SetWidth(30);
  f.tree.ClearLastHintRect();
  ASSERT_EQ(f.tree.HintShow(23, 30, request), TTwigHintResult::hrShow);
  EXPECT_EQ(request.LineBreakStyle, TTwigTooltipLineBreakStyle::hlbDefault);
  EXPECT_EQ(request.MaxWidth, 0);
}

// A hint is moved, at its size, into the work area of its monitor; one larger than the area
// keeps the edges where its text starts inside.
TEST(TwigHints, AHintIsKeptWholeInsideTheWorkArea) {
  const TTwigRect area{0, 30, 1024, 768};  // a panel along the top
  const struct {
    TTwigRect Hint, Expected;
  } cases[] = {
      {{100, 100, 300, 120}, {100, 100, 300, 120}},       // inside: unchanged
      {{900, 100, 1200, 120}, {724, 100, 1024, 120}},     // off the right edge
      {{-40, 100, 60, 120}, {0, 100, 100, 120}},          // off the left edge
      {{100, 760, 300, 790}, {100, 738, 300, 768}},       // off the bottom
      {{100, 10, 300, 40}, {100, 30, 300, 60}},           // under the panel
      {{1000, 750, 1100, 780}, {924, 738, 1024, 768}},    // off a corner
      {{500, 100, 1700, 120}, {0, 100, 1200, 120}},       // wider than the area
      {{1024, 768, 1024, 768}, {1024, 768, 1024, 768}},   // empty, at the far corner
  };
  for (const auto& c : cases) {
    const TTwigRect r = KeepHintInWorkArea(c.Hint, area);
    EXPECT_EQ(r.Left, c.Expected.Left) << c.Hint.Left << "," << c.Hint.Top;
    EXPECT_EQ(r.Top, c.Expected.Top) << c.Hint.Left << "," << c.Hint.Top;
    EXPECT_EQ(r.Right, c.Expected.Right) << c.Hint.Left << "," << c.Hint.Top;
    EXPECT_EQ(r.Bottom, c.Expected.Bottom) << c.Hint.Left << "," << c.Hint.Top;
  }
  // A second monitor right of the first: its own area counts.
  const TTwigRect second = KeepHintInWorkArea({1900, 5, 2100, 25}, {1024, 0, 2048, 768});
  EXPECT_EQ(second.Left, 1848);
  EXPECT_EQ(second.Top, 5);
}

}  // namespace
