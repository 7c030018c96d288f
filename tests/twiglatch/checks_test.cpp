// Range and click selection, and check states with their propagation, as tables of cases and
// as random sequences against reference models.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "twiglatch/basetree.h"

namespace {

using namespace twiglatch;
using CS = TCheckState;
using CT = TCheckType;
using SO = TTwigSelectionOption;

// Three top-level nodes with three children each, all expanded: 12 visible rows.
struct Tree {
  TBaseTwigTree tree;
  // Filled once by the constructor and not refreshed afterwards, so a row number keeps naming the
  // same node after a parent is collapsed.
  std::vector<PTwigNode> rows;  // in visible order
  std::vector<PTwigNode> tops;
  // With the default three kids, rows 0, 4 and 8 are the top nodes and rows 1 to 3, 5 to 7 and 9
  // to 11 their children. The tests below address nodes by these numbers, so another kid count or
  // build order shifts their expectations.
  explicit Tree(CT type = CT::ctTriStateCheckBox, int kids = 3) {
    for (int t = 0; t < 3; ++t) {
      PTwigNode top = tree.AddChildNode(nullptr);
      tops.push_back(top);
      for (int k = 0; k < kids; ++k) tree.AddChildNode(top);
      tree.SetNodeExpanded(top, true);
    }
    for (PTwigNode n = tree.FirstNode(); n; n = tree.NextNode(n)) {
      tree.SetCheckType(n, type);
      rows.push_back(n);
    }
  }
  // Walks the tree's own selection iteration and turns each node into its index in rows. The
  // result keeps the order of that walk, so comparing it with an ascending list also checks the
  // order. A node absent from rows would appear as rows.size().
  std::vector<int> Selected() {
    std::vector<int> out;
    for (PTwigNode n = tree.FirstSelectedNode(); n; n = tree.NextSelectedNode(n))
      out.push_back(static_cast<int>(std::find(rows.begin(), rows.end(), n) - rows.begin()));
    return out;
  }
};

// Each case is one step of the click cycle. A tri-state box runs unchecked, checked, mixed,
// unchecked, and its pressed states step like the normal ones. A plain check box leaves mixed for
// checked, and a checked radio button stays checked.
TEST(TwigChecks, NextCheckState) {
  struct Case {
    CT Type;
    CS From, To;
  } cases[] = {
      {CT::ctTriStateCheckBox, CS::csUncheckedNormal, CS::csCheckedNormal},
      {CT::ctTriStateCheckBox, CS::csUncheckedPressed, CS::csCheckedNormal},
      {CT::ctTriStateCheckBox, CS::csCheckedNormal, CS::csMixedNormal},
      {CT::ctTriStateCheckBox, CS::csCheckedPressed, CS::csMixedNormal},
      {CT::ctTriStateCheckBox, CS::csMixedPressed, CS::csUncheckedNormal},
      {CT::ctCheckBox, CS::csCheckedNormal, CS::csUncheckedNormal},
      {CT::ctCheckBox, CS::csCheckedPressed, CS::csCheckedNormal},
      {CT::ctCheckBox, CS::csMixedNormal, CS::csCheckedNormal},
      {CT::ctRadioButton, CS::csCheckedNormal, CS::csCheckedNormal},
      {CT::ctNone, CS::csUncheckedNormal, CS::csMixedNormal},
  };
  TBaseTwigTree tree;
  for (const auto& c : cases) EXPECT_EQ(tree.NextCheckState(c.Type, c.From), c.To);
  // Both tables are indexed by the numeric value of the state, so their entries must follow the
  // order of TCheckState.
  EXPECT_EQ(PressedState[static_cast<int>(CS::csCheckedNormal)], CS::csCheckedPressed);
  EXPECT_EQ(UnpressedState[static_cast<int>(CS::csMixedPressed)], CS::csMixedNormal);
}

// Follows one family in both directions: a parent's state goes down to its children, and a child's
// change is aggregated back into the parent.
TEST(TwigChecks, TristatePropagation) {
  Tree t;
  PTwigNode parent = t.tops[0];
  std::vector<PTwigNode> kids = {t.rows[1], t.rows[2], t.rows[3]};
  std::vector<PTwigNode> checked;
  t.tree.OnChecked = [&](TBaseTwigTree*, PTwigNode n) { checked.push_back(n); };
  t.tree.SetNodeCheckState(parent, CS::csCheckedNormal);
  for (PTwigNode k : kids) EXPECT_EQ(k->CheckState, CS::csCheckedNormal);
  EXPECT_EQ(parent->CheckState, CS::csCheckedNormal);
  // One event for the parent and one for each of its three children. A higher count would mean
  // that the children's changes had reported the parent again.
  EXPECT_EQ(checked.size(), 4u);
  t.tree.SetNodeCheckState(kids[1], CS::csUncheckedNormal);
  EXPECT_EQ(parent->CheckState, CS::csMixedNormal);
  // With kids[1] already unchecked, these two calls clear the remaining children, which takes the
  // parent from mixed to unchecked without it being set directly.
  t.tree.SetNodeCheckState(kids[0], CS::csUncheckedNormal);
  t.tree.SetNodeCheckState(kids[2], CS::csUncheckedNormal);
  EXPECT_EQ(parent->CheckState, CS::csUncheckedNormal);
  // The propagation flag and the nesting counter must both be back at rest after the calls, as a
  // leftover would carry over into later check changes.
  EXPECT_FALSE(t.tree.TreeStates().Contains(TTwigTreeState::tsCheckPropagation));
  EXPECT_EQ(t.tree.CheckNesting(), 0);
  // A child refused by OnChecking leaves the parent mixed.
  t.tree.OnChecking = [&](TBaseTwigTree*, PTwigNode n, CS&, bool& allowed) { allowed = n != kids[2]; };
  // Two of the three children accept the new state and kids[2] keeps its old one, so the parent
  // shows the aggregate, mixed, and not the checked state that was asked for.
  t.tree.SetNodeCheckState(parent, CS::csCheckedNormal);
  EXPECT_EQ(kids[2]->CheckState, CS::csUncheckedNormal);
  EXPECT_EQ(parent->CheckState, CS::csMixedNormal);
  // Without tracking nothing propagates.
  Tree u;
  u.tree.SetAutoOptions(u.tree.AutoOptions() - TTwigAutoOptions{TTwigAutoOption::toAutoTristateTracking});
  // Tests the downward direction, row 5 being the first child of tops[1]. The change to row 9
  // below tests the upward one, towards tops[2].
  u.tree.SetNodeCheckState(u.tops[1], CS::csCheckedNormal);
  EXPECT_EQ(u.rows[5]->CheckState, CS::csUncheckedNormal);
  u.tree.SetNodeCheckState(u.rows[9], CS::csCheckedNormal);
  EXPECT_EQ(u.tops[2]->CheckState, CS::csUncheckedNormal);
}

TEST(TwigChecks, RadioButtonsAndRefusals) {
  Tree t(CT::ctRadioButton);
  std::vector<PTwigNode> asked;
  t.tree.OnChecking = [&](TBaseTwigTree*, PTwigNode n, CS&, bool&) { asked.push_back(n); };
  t.tree.SetNodeCheckState(t.rows[1], CS::csCheckedNormal);
  t.tree.SetNodeCheckState(t.rows[2], CS::csCheckedNormal);
  // Rows 1 and 2 are siblings, so checking the second clears the first.
  EXPECT_EQ(t.rows[1]->CheckState, CS::csUncheckedNormal);
  EXPECT_EQ(t.rows[2]->CheckState, CS::csCheckedNormal);
  EXPECT_EQ(asked, (std::vector<PTwigNode>{t.rows[1], t.rows[2]}));  // not asked for the sibling
  // OnChecking may change the state.
  t.tree.OnChecking = [&](TBaseTwigTree*, PTwigNode, CS& s, bool&) { s = CS::csMixedNormal; };
  t.tree.SetNodeCheckState(t.rows[5], CS::csCheckedNormal);
  EXPECT_EQ(t.rows[5]->CheckState, CS::csMixedNormal);
  t.tree.OnChecking = nullptr;
  // Read-only trees and disabled nodes keep their states.
  t.tree.SetMiscOptions(t.tree.MiscOptions() + TTwigMiscOptions{TTwigMiscOption::toReadOnly});
  t.tree.SetNodeCheckState(t.rows[3], CS::csCheckedNormal);
  EXPECT_EQ(t.rows[3]->CheckState, CS::csUncheckedNormal);
  // Read-only is lifted before the node is disabled, so that the second refusal can come from
  // vsDisabled alone.
  t.tree.SetMiscOptions(t.tree.MiscOptions() - TTwigMiscOptions{TTwigMiscOption::toReadOnly});
  t.rows[3]->States.Include(TTwigNodeState::vsDisabled);
  t.tree.SetNodeCheckState(t.rows[3], CS::csCheckedNormal);
  EXPECT_EQ(t.rows[3]->CheckState, CS::csUncheckedNormal);
}

// Reference: leaves hold the states; a parent is the aggregate of its children.
TEST(TwigChecks, RandomChecksMatchTheAggregateModel) {
  // The fixed seed makes a failing step come up again on the next run.
  std::mt19937 random(5);
  for (int round = 0; round < 10; ++round) {
    // The rounds cycle through one to four children. With a single child the parent can't become
    // mixed, as its count is either none or all.
    Tree t(CT::ctTriStateCheckBox, 1 + round % 4);
    std::map<PTwigNode, bool> leaf;
    for (PTwigNode n : t.rows)
      if (n->ChildCount == 0) leaf[n] = false;
    for (int step = 0; step < 200; ++step) {
      // Parents are drawn as well as leaves, so the sequence mixes changes going down with changes
      // going up.
      PTwigNode n = t.rows[random() % t.rows.size()];
      const bool on = random() % 2;
      t.tree.SetNodeCheckState(n, on ? CS::csCheckedNormal : CS::csUncheckedNormal);
      if (n->ChildCount == 0)
        leaf[n] = on;
      else
        for (PTwigNode k = n->FirstChild; k; k = k->NextSibling) leaf[k] = on;
      // All three families are compared after each step, which also catches a change that leaks
      // into a neighbouring family.
      for (PTwigNode top : t.tops) {
        int c = 0, total = 0;
        for (PTwigNode k = top->FirstChild; k; k = k->NextSibling) {
          ASSERT_EQ(k->CheckState, leaf[k] ? CS::csCheckedNormal : CS::csUncheckedNormal) << step;
          c += leaf[k];
          ++total;
        }
        // With three children, 0 checked gives unchecked, 3 gives checked, and 1 or 2 give mixed.
        const CS expected = c == 0 ? CS::csUncheckedNormal : c == total ? CS::csCheckedNormal : CS::csMixedNormal;
        ASSERT_EQ(top->CheckState, expected) << step;
      }
    }
  }
}

TEST(TwigSelection, RangesAndClicks) {
  Tree t;
  t.tree.SetSelectionOptions(t.tree.SelectionOptions() + TTwigSelectionOptions{SO::toMultiSelect});
  t.tree.SelectRange(t.rows[6], t.rows[2], false);  // ends in either order
  EXPECT_EQ(t.Selected(), (std::vector<int>{2, 3, 4, 5, 6}));
  t.tree.SelectRange(t.rows[9], t.rows[10], true);
  EXPECT_EQ(t.Selected(), (std::vector<int>{2, 3, 4, 5, 6, 9, 10}));
  // Rows 7 and 8 were not selected and stay so; the range cuts 3 to 6 and 9, leaving its outer
  // neighbours 2 and 10.
  t.tree.DeselectRange(t.rows[3], t.rows[9]);
  EXPECT_EQ(t.Selected(), (std::vector<int>{2, 10}));
  // Clicks: plain, Ctrl, Shift from the anchor.
  t.tree.DeselectAll();
  t.tree.ApplyClickSelection(nullptr, t.rows[4], {}, false);
  EXPECT_EQ(t.tree.AnchorNode(), t.rows[4]);
  t.tree.ApplyClickSelection(nullptr, t.rows[7], {TTwigShiftKey::ssCtrl}, false);
  EXPECT_EQ(t.Selected(), (std::vector<int>{4, 7}));
  t.tree.ApplyClickSelection(nullptr, t.rows[7], {TTwigShiftKey::ssCtrl}, false);  // toggles off
  EXPECT_EQ(t.Selected(), (std::vector<int>{4}));
  t.tree.ApplyClickSelection(nullptr, t.rows[9], {TTwigShiftKey::ssShift}, false);
  EXPECT_EQ(t.Selected(), (std::vector<int>{7, 8, 9}));  // anchor was moved to 7 by the Ctrl click
  // Shift with Ctrl adds the range from the anchor, still 7, down to 1 to the existing 7, 8 and 9.
  // Shift alone, as in the click before, replaces the selection and had dropped row 4.
  t.tree.ApplyClickSelection(nullptr, t.rows[1], {TTwigShiftKey::ssShift, TTwigShiftKey::ssCtrl}, false);
  EXPECT_EQ(t.Selected(), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // The last argument defers the toggle: the tree records it as a state flag, and row 0 is not yet
  // among the nine selected rows.
  t.tree.ApplyClickSelection(nullptr, t.rows[0], {TTwigShiftKey::ssCtrl}, true);  // waits for the release
  EXPECT_TRUE(t.tree.TreeStates().Contains(TTwigTreeState::tsToggleFocusedSelection));
  EXPECT_EQ(t.Selected().size(), 9u);
  // Invert between 3 and 6 around an anchor at 4.
  t.tree.DeselectAll();
  t.tree.SelectRange(t.rows[4], t.rows[5], false);
  t.tree.ApplyClickSelection(nullptr, t.rows[4], {}, false);
  // The range runs from row 2 to row 6. Rows 2, 3 and 6 flip on and row 5 flips off, while the
  // anchor, row 4, keeps its selection. Row 5 can flip off because the plain click on the already
  // selected row 4 left it selected.
  t.tree.InvertRange(t.rows[2], t.rows[6]);
  EXPECT_EQ(t.Selected(), (std::vector<int>{2, 3, 4, 6}));
  // Collapsed children are not in a range.
  t.tree.DeselectAll();
  t.tree.SetNodeExpanded(t.tops[1], false);
  // Rows 5 to 7 are hidden under the collapsed row 4 and are skipped, although their numbers lie
  // between the ends.
  t.tree.SelectRange(t.rows[3], t.rows[9], false);
  EXPECT_EQ(t.Selected(), (std::vector<int>{3, 4, 8, 9}));
  t.tree.SelectAllNodes(false);
  // Unlike the range, this selection includes the three children under the collapsed node.
  EXPECT_EQ(t.tree.SelectedCount(), 12u);
}

TEST(TwigSelection, ConstraintsAndSingleSelect) {
  std::vector<std::string> events;  // outlives the tree, whose clearing raises events
  Tree t;
  t.tree.OnAddToSelection = [&](TBaseTwigTree*, PTwigNode) { events.push_back("add"); };
  t.tree.OnRemoveFromSelection = [&](TBaseTwigTree*, PTwigNode) { events.push_back("remove"); };
  t.tree.OnChange = [&](TBaseTwigTree*, PTwigNode) { events.push_back("change"); };
  t.tree.SetNodeSelected(t.rows[1], true);
  // Drops the events of the first selection, so that the checks below see just the replacement of
  // row 1 by row 2.
  events.clear();
  t.tree.SetNodeSelected(t.rows[2], true);
  EXPECT_EQ(t.Selected(), (std::vector<int>{2}));
  // The old node must leave before the change is announced, and the change comes last, after the
  // new node was added.
  EXPECT_EQ(events.front(), "remove");
  EXPECT_NE(std::find(events.begin(), events.end(), "add"), events.end());
  EXPECT_EQ(events.back(), "change");
  Tree u;
  u.tree.SetSelectionOptions(u.tree.SelectionOptions() +
                             TTwigSelectionOptions{SO::toMultiSelect, SO::toLevelSelectConstraint});
  u.tree.SetNodeSelected(u.tops[0], true);
  u.tree.SetNodeSelected(u.rows[1], true);  // a child: another level
  EXPECT_EQ(u.Selected(), (std::vector<int>{0}));
  // Emptying the selection frees the level, so the child refused a moment ago is now accepted.
  u.tree.SetNodeSelected(u.tops[0], false);
  u.tree.SetNodeSelected(u.rows[1], true);
  EXPECT_EQ(u.Selected(), (std::vector<int>{1}));
  // Row 2 is a sibling of the selected row 1, so the level constraint would let it in and the
  // refusal comes from the disabled state.
  u.rows[2]->States.Include(TTwigNodeState::vsDisabled);
  u.tree.SelectNode(u.rows[2]);
  EXPECT_EQ(u.Selected(), (std::vector<int>{1}));
}

// Reference: a set of selected rows driven through single changes and ranges.
TEST(TwigSelection, RandomSequencesMatchASet) {
  std::mt19937 random(9);
  Tree t;
  t.tree.SetSelectionOptions(t.tree.SelectionOptions() + TTwigSelectionOptions{SO::toMultiSelect});
  std::set<int> model;
  for (int step = 0; step < 2000; ++step) {
    const int a = static_cast<int>(random() % 12), b = static_cast<int>(random() % 12);
    // The tree receives a and b in the order drawn, while the model needs them sorted, so reversed
    // ranges are covered too.
    const int lo = std::min(a, b), hi = std::max(a, b);
    switch (random() % 5) {
      case 0:
        t.tree.SetNodeSelected(t.rows[a], true);
        model.insert(a);
        break;
      case 1:
        t.tree.SetNodeSelected(t.rows[a], false);
        model.erase(a);
        break;
      case 2: {
        const bool add = random() % 2;
        t.tree.SelectRange(t.rows[a], t.rows[b], add);
        if (!add) model.clear();
        for (int i = lo; i <= hi; ++i) model.insert(i);
        break;
      }
      case 3:
        t.tree.DeselectRange(t.rows[a], t.rows[b]);
        for (int i = lo; i <= hi; ++i) model.erase(i);
        break;
      default:
        // Clearing happens in about one step in fifty, which lets larger selections build up. The
        // other draws that land here change nothing and repeat the checks.
        if (random() % 10 == 0) {
          t.tree.DeselectAll();
          model.clear();
        }
    }
    // A std::set iterates in ascending order, which matches the tree order that Selected returns.
    ASSERT_EQ(t.Selected(), std::vector<int>(model.begin(), model.end())) << step;
    ASSERT_EQ(t.tree.SelectedCount(), model.size());
    // The selection walk, the count and the per-node query are checked separately, so one of them
    // falling out of step with the others shows up at that step.
    for (int i = 0; i < 12; ++i) ASSERT_EQ(t.tree.IsNodeSelected(t.rows[i]), model.count(i) == 1);
  }
}

}  // namespace
