// The tree as a drop target: the drop mode over the label and above or below a row, the
// highlight leaving with the pointer, the expand timer over a collapsed parent, and the drop
// reporting the last target and mode.
#include <gtest/gtest.h>

#include <vector>

#include "twiglatch/twigtree.h"

namespace {

using namespace twiglatch;

// Records the timers instead of running them.
class TDropTree : public TTwigTree {
 public:
  std::vector<int> Started, Stopped;

 protected:
  void StartTreeTimer(int id, uint32_t) override { Started.push_back(id); }
  void StopTreeTimer(int id) override { Stopped.push_back(id); }
};

TEST(TwigDragDrop, DropModesTargetsExpandingAndLeaving) {
  TDropTree tree;
  PTwigNode a = tree.AddChildNode(nullptr), b = tree.AddChildNode(nullptr);
  tree.AddChildNode(b);
  tree.SetClientSize(300, 200);
  std::vector<TDropMode> modes;
  std::vector<TDragState> states;
  tree.OnDragOver = [&](TTwigTree*, TTwigTree* source, TTwigShiftState, TDragState state, TTwigPoint,
                        TDropMode mode, bool& accept) {
    modes.push_back(mode);
    states.push_back(state);
    accept = source != nullptr;
  };
  // The default node width is 0: the label is empty, so a row's free space shows the bar.
  const struct {
    int32_t X, Y;
    PTwigNode Target;
    TDropMode Mode;
  } cases[] = {
      {100, 3, a, TDropMode::dmAbove},   {100, 11, a, TDropMode::dmAbove}, {100, 13, a, TDropMode::dmBelow},
      {100, 30, b, TDropMode::dmAbove},  {100, 120, nullptr, TDropMode::dmNowhere},
  };
  bool first = true;
  for (const auto& c : cases) {
    EXPECT_TRUE(tree.DragOver(&tree, c.X, c.Y, first ? TDragState::dsDragEnter : TDragState::dsDragMove, {}));
    first = false;
    EXPECT_EQ(tree.DropTargetNode, c.Target) << c.Y;
    EXPECT_EQ(tree.LastDropMode(), c.Mode) << c.Y;
  }
  EXPECT_TRUE(tree.TreeStates().Contains(TTwigTreeState::tsDragging));
  // Without the drop mark everything over a node is a drop on it.
  tree.SetPaintOptions(tree.PaintOptions() - TTwigPaintOptions{TTwigPaintOption::toShowDropmark});
  tree.DragOver(&tree, 100, 3, TDragState::dsDragMove, {});
  EXPECT_EQ(tree.LastDropMode(), TDropMode::dmOnNode);
  // Hovering the collapsed parent starts the expand timer; when it runs out the node opens.
  tree.Started.clear();
  tree.DragOver(&tree, 100, 30, TDragState::dsDragMove, {});
  EXPECT_EQ(tree.Started, std::vector<int>{kExpandTimer});
  tree.DragExpand();
  EXPECT_TRUE(tree.IsNodeExpanded(b));
  // Leaving removes the target and reports the leave without a source.
  states.clear();
  tree.DragOver(nullptr, 0, 0, TDragState::dsDragLeave, {});
  EXPECT_EQ(tree.DropTargetNode, nullptr);
  EXPECT_EQ(states, std::vector<TDragState>{TDragState::dsDragLeave});
  EXPECT_FALSE(tree.TreeStates().Contains(TTwigTreeState::tsDragging));
  // The drop reports the last target and mode and leaves the drag states clean.
  PTwigNode dropped = nullptr;
  TDropMode droppedMode = TDropMode::dmNowhere;
  tree.OnDragDrop = [&](TTwigTree*, TTwigTree*, TTwigShiftState, TTwigPoint, TDropMode mode) {
    dropped = tree.DropTargetNode;
    droppedMode = mode;
  };
  tree.DragOver(&tree, 100, 5, TDragState::dsDragEnter, {});
  tree.DragDrop(&tree, 100, 5, {});
  EXPECT_EQ(dropped, a);
  EXPECT_EQ(droppedMode, TDropMode::dmOnNode);
  EXPECT_EQ(tree.DropTargetNode, nullptr);
  EXPECT_FALSE(tree.TreeStates().Contains(TTwigTreeState::tsDragging));
  EXPECT_FALSE(tree.TreeStates().Contains(TTwigTreeState::tsDragFinished));
}

TEST(TwigDragDrop, DragFromAnotherTreeLeavesBeforeTheDropAndKeepsItsTarget) {
  // The toolkit reports a leave just before a drop: the drop still reaches the last target.
  TDropTree source, target;
  source.AddChildNode(nullptr);
  PTwigNode a = target.AddChildNode(nullptr), b = target.AddChildNode(nullptr);
  target.SetClientSize(300, 200);
  std::vector<TTwigTree*> sources;
  std::vector<TDragState> states;
  target.OnDragOver = [&](TTwigTree*, TTwigTree* from, TTwigShiftState, TDragState state, TTwigPoint, TDropMode,
                          bool& accept) {
    sources.push_back(from);
    states.push_back(state);
    accept = from == &source;
  };
  TTwigTree* droppedFrom = nullptr;
  PTwigNode droppedOn = nullptr;
  TDropMode droppedMode = TDropMode::dmNowhere;
  TTwigShiftState droppedShift;
  target.OnDragDrop = [&](TTwigTree* sender, TTwigTree* from, TTwigShiftState shift, TTwigPoint, TDropMode mode) {
    droppedFrom = from;
    droppedOn = sender->DropTargetNode;
    droppedMode = mode;
    droppedShift = shift;
  };
  EXPECT_TRUE(target.DragOver(&source, 100, 3, TDragState::dsDragEnter, {}));
  EXPECT_EQ(target.DropTargetNode, a);
  EXPECT_TRUE(target.DragOver(&source, 100, 42, TDragState::dsDragMove, {}));
  EXPECT_EQ(target.DropTargetNode, b);
  EXPECT_EQ(target.LastDropMode(), TDropMode::dmBelow);
  // Only the target is dragged over; the source's states stay as they were.
  EXPECT_TRUE(target.TreeStates().Contains(TTwigTreeState::tsDragging));
  EXPECT_FALSE(source.TreeStates().Contains(TTwigTreeState::tsDragging));
  target.DragLeave();
  EXPECT_EQ(target.DropTargetNode, nullptr);
  const TTwigShiftState ctrl{TTwigShiftKey::ssCtrl};
  target.DragDrop(&source, 100, 42, ctrl);
  EXPECT_EQ(droppedFrom, &source);
  EXPECT_EQ(droppedOn, b);
  EXPECT_EQ(droppedMode, TDropMode::dmBelow);
  EXPECT_EQ(droppedShift, ctrl);
  EXPECT_EQ(sources, (std::vector<TTwigTree*>{&source, &source, nullptr}));
  EXPECT_EQ(states, (std::vector<TDragState>{TDragState::dsDragEnter, TDragState::dsDragMove, TDragState::dsDragLeave}));
  EXPECT_EQ(target.DropTargetNode, nullptr);
  EXPECT_FALSE(target.TreeStates().Contains(TTwigTreeState::tsDragFinished));
  // A drop from a widget that is no tree has no source.
  target.DragOver(nullptr, 100, 3, TDragState::dsDragEnter, {});
  target.DragDrop(nullptr, 100, 3, {});
  EXPECT_EQ(droppedFrom, nullptr);
  EXPECT_EQ(droppedOn, a);
}

}  // namespace
