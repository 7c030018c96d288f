// The string tree: default text, cutting at the exact fit, the alignment of cut text, the
// width cache of the main column and its invalidation, and the search comparison.
#include "twiglatch/stringtree.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include <map>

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

}  // namespace
