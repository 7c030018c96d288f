/*
 * Keeps the rows in nested std::list nodes and uses a node's own address as its TNode handle. List
 * elements stay where they are while others are added, removed or sorted, so handles and Parent
 * pointers hold until their own node is erased. Root carries no row and only holds the top nodes;
 * null stands for it in AddRow and ParentOf. Selection, sort settings and call counters are plain
 * public fields, which a test can set beforehand and read afterwards.
 */
#pragma once
// A list kept in memory that stands in for the window's tree control in tests of the image
// list's rules: nodes with rows, expansion, selection in order, updates and sorting.
#include <algorithm>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "gui/mainview.h"

namespace pelmor::gui {

class TMemoryTree : public TImageListView {
 public:
  struct TNodeData {
    std::unique_ptr<TRow> Row;
    TNodeData* Parent = nullptr;
    std::list<TNodeData> Children;
    bool Expanded = false;
  };
  TNodeData Root;
  int Deleted = 0, Repaints = 0;

  TNode FirstTopNode() override { return Root.Children.empty() ? nullptr : &Root.Children.front(); }
  // Searches the parent's list by address, because a handle carries no iterator. The node needs a
  // Parent, so Root cannot be passed.
  TNode NextSibling(TNode node) override {
    auto* n = static_cast<TNodeData*>(node);
    auto& siblings = n->Parent->Children;
    auto it = std::find_if(siblings.begin(), siblings.end(), [n](const TNodeData& d) { return &d == n; });
    ++it;
    return it == siblings.end() ? nullptr : &*it;
  }
  TNode AddRow(TNode parent, std::unique_ptr<TRow> row) override {
    TNodeData* p = parent ? static_cast<TNodeData*>(parent) : &Root;
    p->Children.emplace_back();
    p->Children.back().Row = std::move(row);
    p->Children.back().Parent = p;
    return &p->Children.back();
  }
  TRow* RowOf(TNode node) override { return static_cast<TNodeData*>(node)->Row.get(); }
  void DeleteNode(TNode node) override {
    auto* n = static_cast<TNodeData*>(node);
    ++Deleted;
    // Must come before the removal: Selected holds raw addresses, which would dangle once the node
    // is freed.
    Unselect(*n);
    n->Parent->Children.remove_if([n](const TNodeData& d) { return &d == n; });
  }
  // Leaves Deleted unchanged, so that counter covers DeleteNode calls alone.
  void DeleteChildren(TNode node) override {
    auto* n = static_cast<TNodeData*>(node);
    for (auto& child : n->Children) Unselect(child);
    n->Children.clear();
  }
  // A deleted node leaves the selection, as in the real tree.
  void Unselect(TNodeData& n) {
    Selected.erase(std::remove(Selected.begin(), Selected.end(), static_cast<TNode>(&n)), Selected.end());
    for (auto& child : n.Children) Unselect(child);
  }
  bool IsExpanded(TNode node) override { return static_cast<TNodeData*>(node)->Expanded; }
  void SetExpanded(TNode node, bool expanded) override { static_cast<TNodeData*>(node)->Expanded = expanded; }
  void Repaint(TNode) override { ++Repaints; }

  std::vector<std::string> TopNames() {
    std::vector<std::string> names;
    for (auto& n : Root.Children) names.push_back(n.Row->Item->FileName);
    return names;
  }

  // The list view's part.
  std::vector<TNode> Selected;
  // OpenUpdates is back at zero when every BeginUpdate has had its EndUpdate; Updates keeps the
  // total.
  int Updates = 0, OpenUpdates = 0, Sorts = 0;
  int SortBy = -1;
  bool Descending = false;
  void BeginUpdate() override { ++Updates, ++OpenUpdates; }
  void EndUpdate() override { --OpenUpdates; }
  std::vector<TNode> SelectedNodes() override { return Selected; }
  size_t RootCount() override { return Root.Children.size(); }
  TNode ParentOf(TNode node) override {
    auto* parent = static_cast<TNodeData*>(node)->Parent;
    return parent == &Root ? nullptr : parent;
  }
  int SortColumn() override { return SortBy; }
  bool SortDescending() override { return Descending; }
  void Sort(int column, bool descending) override {
    ++Sorts;
    // list::sort relinks nodes without moving them, so selected handles stay valid, and rows that
    // compare equal keep their order.
    Root.Children.sort([&](const TNodeData& a, const TNodeData& b) {
      const int order = CompareRows(*a.Row, *b.Row, column, descending);
      return descending ? order > 0 : order < 0;
    });
  }
};

}  // namespace pelmor::gui
