// The string tree: default text, cutting at the exact fit, the alignment of cut text, the
// width cache of the main column and its invalidation, and the search comparison.
#include "twiglatch/stringtree.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include <map>
#include <vector>

namespace {

using namespace twiglatch;

struct TTextTree {
  TCustomTwigStringTree tree;
  std::map<std::pair<PTwigNode, TColumnIndex>, std::string> texts;
  int asked = 0;
  TTextTree() {
    tree.TextWidthFunction = [](const std::string& s) { return static_cast<int32_t>(s.size()) * 6; };
    tree.OnGetText = [this](TBaseTwigTree*, PTwigNode n, TColumnIndex c, TTwigTextType type, std::string& text) {
      ++asked;
      if (type == TTwigTextType::ttNormal) text = texts[{n, c}];
    };
  }
};

TEST(TwigStringTree, DefaultTextWithoutOnGetText) {
  TCustomTwigStringTree tree;
  PTwigNode n = tree.AddChildNode(nullptr);
  EXPECT_EQ(tree.NodeText(n, NoColumn), "Node");
  tree.SetDefaultText("");
  EXPECT_EQ(tree.NodeText(n, 0), "");
  EXPECT_TRUE(tree.FireGetCellIsEmpty(n, 0));
}

TEST(TwigStringTree, TextIsCutOnlyWhenWiderThanTheCell) {
  TTextTree f;
  f.tree.Header().Columns().Add().SetWidth(200);
  PTwigNode n = f.tree.AddChildNode(nullptr);
  f.texts[{n, 0}] = "abcdef";  // 36 px, 44 with the text margins
  const struct {
    int32_t Width;
    TAlignment Alignment;
    const char* Text;
    TAlignment Drawn;
  } cases[] = {
      {44, TAlignment::taCenter, "abcdef", TAlignment::taCenter},             // exact fit: aligned, not cut
      {43, TAlignment::taCenter, "ab...", TAlignment::taLeftJustify},         // one pixel short: cut, drawn from the left
      {43, TAlignment::taRightJustify, "ab...", TAlignment::taRightJustify},  // right stays right
      {43, TAlignment::taLeftJustify, "ab...", TAlignment::taLeftJustify},
      {27, TAlignment::taLeftJustify, "...", TAlignment::taLeftJustify},      // only the dots fit
      {26, TAlignment::taLeftJustify, "", TAlignment::taLeftJustify},         // not even the dots
  };
  for (const auto& c : cases) {
    const auto shown = f.tree.LayoutCellText(n, 0, TTwigRect{10, 0, 10 + c.Width, 25}, c.Alignment);
    EXPECT_EQ(shown.Text, c.Text) << c.Width;
    EXPECT_EQ(shown.Alignment, c.Drawn) << c.Width;
  }
}

TEST(TwigStringTree, OnlyTheMainColumnWidthIsCachedUntilTheRowChanges) {
  TTextTree f;
  f.tree.SetClientSize(300, 200);
  for (int i = 0; i < 2; ++i) f.tree.Header().Columns().Add();
  PTwigNode n = f.tree.AddChildNode(nullptr);
  f.texts[{n, 0}] = "abc";
  f.texts[{n, 1}] = "xy";
  f.asked = 0;
  EXPECT_EQ(f.tree.FireGetNodeWidth(n, 0), 18 + 8);
  EXPECT_EQ(f.tree.FireGetNodeWidth(n, 0), 18 + 8);
  EXPECT_EQ(f.asked, 1);
  EXPECT_EQ(f.tree.FireGetNodeWidth(n, 1), 12 + 8);
  EXPECT_EQ(f.tree.FireGetNodeWidth(n, 1), 12 + 8);
  EXPECT_EQ(f.asked, 3);
  f.texts[{n, 0}] = "abcdefgh";
  EXPECT_EQ(f.tree.FireGetNodeWidth(n, 0), 18 + 8);  // still the cached width
  f.tree.RepaintNode(n);
  EXPECT_EQ(f.tree.FireGetNodeWidth(n, 0), 48 + 8);
  // Another main column: every cached width goes.
  f.texts[{n, 1}] = "a";
  f.tree.Header().SetMainColumn(1);
  EXPECT_EQ(f.tree.CachedTextWidth(n), 0);
  EXPECT_EQ(f.tree.FireGetNodeWidth(n, 1), 6 + 8);
}

TEST(TwigStringTree, SearchComparesTheStartCaseSensitively) {
  TTextTree f;
  PTwigNode abc = f.tree.AddChildNode(nullptr), upper = f.tree.AddChildNode(nullptr);
  PTwigNode shortText = f.tree.AddChildNode(nullptr);
  f.texts[{abc, NoColumn}] = "abc";
  f.texts[{upper, NoColumn}] = "Abc";
  f.texts[{shortText, NoColumn}] = "a";
  EXPECT_EQ(f.tree.FireIncrementalSearch(abc, "ab"), 0);
  EXPECT_NE(f.tree.FireIncrementalSearch(upper, "ab"), 0);
  EXPECT_NE(f.tree.FireIncrementalSearch(shortText, "ab"), 0);
  EXPECT_EQ(f.tree.FireIncrementalSearch(abc, ""), 0);
}

TEST(TwigStringTree, RestoreSelectionSelectsNodesAddedAgainWithTheSelectedTexts) {
  for (bool restore : {false, true}) {
    TCustomTwigStringTree tree;
    tree.SetNodeDataSize(sizeof(void*));
    // Each node's text is the name its user value points at.
    tree.OnGetText = [&](TBaseTwigTree* sender, PTwigNode n, TColumnIndex, TTwigTextType, std::string& text) {
      const char* name = nullptr;
      std::memcpy(&name, sender->NodeDataPointer(n), sizeof name);
      text = name ? name : "";
    };
    TTwigSelectionOptions options = tree.SelectionOptions() + TTwigSelectionOptions{TTwigSelectionOption::toMultiSelect};
    if (restore) options.Include(TTwigSelectionOption::toRestoreSelection);
    tree.SetSelectionOptions(options);
    tree.SetClientSize(200, 50);  // two rows in view
    static const char* kNames[] = {"a", "b", "c", "d", "e", "f"};
    auto fill = [&] {
      for (const char* name : kNames) tree.AddChildNode(nullptr, const_cast<char*>(name));
    };
    auto selected = [&] {
      std::string s;
      for (PTwigNode n : tree.SelectedNodesInOrder(false)) s += tree.NodeText(n, 0);
      return s;
    };
    fill();
    PTwigNode e = tree.LastNode()->PrevSibling;
    tree.SetNodeSelected(e, true);
    tree.SetNodeSelected(tree.FirstNode()->NextSibling, true);
    tree.Clear();
    fill();
    EXPECT_EQ(selected(), restore ? "be" : "") << restore;
    if (!restore) continue;
    EXPECT_EQ(tree.PreviousSelection(), (std::set<std::string>{"b", "e"}));
    // The first selected node was brought into view, centred.
    EXPECT_LT(tree.OffsetYValue(), 0);
    // Deselecting forgets a text; deselecting the last clears them all.
    tree.SetNodeSelected(tree.FirstNode()->NextSibling, false);
    EXPECT_EQ(tree.PreviousSelection(), (std::set<std::string>{"e"}));
    tree.SetNodeSelected(tree.LastNode()->PrevSibling, false);
    EXPECT_TRUE(tree.PreviousSelection().empty());
    // A new single selection starts the list again.
    tree.SetNodeSelected(tree.FirstNode(), true);
    EXPECT_EQ(tree.PreviousSelection(), (std::set<std::string>{"a"}));
  }
}

TEST(TwigStringTree, MultiLineTextIsMeasuredByItsLines) {
  TTextTree f;  // 6 px a byte, 16 px a line
  f.tree.SetTextMargin(4);
  PTwigNode single = f.tree.AddChildNode(nullptr), multi = f.tree.AddChildNode(nullptr);
  multi->States.Include(TTwigNodeState::vsMultiline);
  f.texts[{single, NoColumn}] = f.texts[{multi, NoColumn}] = "ab\ncdef";
  std::vector<int32_t> heights;
  f.tree.OnMeasureTextHeight = [&](TBaseTwigTree*, TCanvas*, PTwigNode, TColumnIndex, const std::string&,
                                   int32_t& extent) {
    heights.push_back(extent);
    extent += 5;
  };
  // One line: all seven bytes; multi-line: its widest line, two lines high.
  EXPECT_EQ(f.tree.MeasureText(single, NoColumn, "ab\ncdef"), (TTwigPoint{42, 16 + 5}));
  EXPECT_EQ(f.tree.MeasureText(multi, NoColumn, "ab\ncdef"), (TTwigPoint{24, 32 + 5}));
  EXPECT_EQ(heights, (std::vector<int32_t>{16, 32}));
  // The node's width follows: the widest line and the text margins.
  EXPECT_EQ(f.tree.FireGetNodeWidth(multi, NoColumn), 24 + 2 * 4);
  EXPECT_EQ(f.tree.FireGetNodeWidth(single, NoColumn), 42 + 2 * 4);
}

TEST(TwigStringTree, MultilineHeightWrapsTheTextInItsColumn) {
  // Two columns of 100; the text goes between the margins (4 + 4 on the left, 4 on the
  // right) and, in the main column, after the indentation (18 a level).
  const struct {
    const char* Name;
    bool Columns;
    TColumnIndex Column;
    bool Child;
    TTwigPaintOptions Add;
    const char* Text;
    int32_t Height;
  } cases[] = {
      {"other column, 88 px: fits", true, 1, false, {}, "aaaa bbbb cccc", 16},
      {"main column, 70 px: two lines", true, 0, false, {}, "aaaa bbbb cccc", 32},
      {"child in the main column, 52 px: a word a line", true, 0, true, {}, "aaaa bbbb cccc", 48},
      {"fixed indent: one level", true, 0, true, {TTwigPaintOption::toFixedIndent}, "aaaa bbbb cccc", 32},
      {"line feeds break", true, 1, false, {}, "aa\nbb\ncc", 48},
      {"a word longer than the line is cut", true, 1, false, {}, "abcdefghijklmnopq", 32},
      {"grid lines add their pixel", true, 1, false, {TTwigPaintOption::toShowHorzGridLines}, "aaaa", 17},
      {"no columns: the client width, 60 px", false, NoColumn, false, {}, "aaaa bbbb cccc", 32},
  };
  for (const auto& c : cases) {
    TTextTree f;
    f.tree.SetIndent(18);
    f.tree.SetMargin(4);
    f.tree.SetTextMargin(4);
    f.tree.SetClientSize(60, 100);
    if (c.Columns) {
      f.tree.Header().Columns().Add().SetWidth(100);
      f.tree.Header().Columns().Add().SetWidth(100);
    }
    f.tree.SetPaintOptions(f.tree.PaintOptions() + c.Add);
    PTwigNode top = f.tree.AddChildNode(nullptr);
    PTwigNode node = c.Child ? f.tree.AddChildNode(top) : top;
    node->States.Include(TTwigNodeState::vsMultiline);
    f.texts[{node, c.Column}] = c.Text;
    EXPECT_EQ(f.tree.MultilineHeight(node, c.Column), c.Height) << c.Name;
  }
}

}  // namespace
