#pragma once
// The main window's image list: a Twiglatch string tree whose nodes each hold one row. The
// tree's events read only the rows, never the runner, so painting never waits for the
// engine's lock.
#include "gui/mainview.h"
#include "twiglatch/window/tree.h"

namespace pelmor::gui {

class TImageListTree : public TImageListView {
 public:
  TImageListTree();
  ~TImageListTree() override;
  TImageListTree(const TImageListTree&) = delete;
  TImageListTree& operator=(const TImageListTree&) = delete;

  twiglatch::TTwigTreeControl& Tree() { return *tree_; }
  // What a screen reader reads of the list: a line a shown row, its cells in order.
  std::string AccessibleText();

  TNode FirstTopNode() override;
  TNode NextSibling(TNode node) override;
  TNode AddRow(TNode parent, std::unique_ptr<TRow> row) override;
  TRow* RowOf(TNode node) override;
  void DeleteNode(TNode node) override;
  void DeleteChildren(TNode node) override;
  bool IsExpanded(TNode node) override;
  void SetExpanded(TNode node, bool expanded) override;
  void Repaint(TNode node) override;
  void BeginUpdate() override;
  void EndUpdate() override;
  std::vector<TNode> SelectedNodes() override;
  size_t RootCount() override;
  TNode ParentOf(TNode node) override;
  int SortColumn() override;
  bool SortDescending() override;
  void Sort(int column, bool descending) override;

 private:
  std::unique_ptr<twiglatch::TTwigTreeControl> tree_;
};

}  // namespace pelmor::gui
