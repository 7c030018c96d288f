#include "gui/window/imagelist.h"

#include <cstring>

namespace pelmor::gui {

using namespace twiglatch;

namespace {

// Each node's data is one pointer to its row, which the node owns.
TRow* StoredRow(TBaseTwigTree& tree, PTwigNode node) {
  TRow* row = nullptr;
  std::memcpy(&row, tree.NodeDataPointer(node), sizeof row);
  return row;
}

}  // namespace

TImageListTree::TImageListTree() : tree_(std::make_unique<TTwigTreeControl>()) {
  TTwigTreeControl& tree = *tree_;
  tree.SetNodeDataSize(sizeof(TRow*));
  tree.OnFreeNode = [](TBaseTwigTree* sender, PTwigNode node) {
    delete StoredRow(*sender, node);
    TRow* none = nullptr;
    std::memcpy(sender->NodeDataPointer(node), &none, sizeof none);
  };
  tree.OnGetText = [](TBaseTwigTree* sender, PTwigNode node, TColumnIndex column, TTwigTextType,
                      std::string& text) {
    if (column < 0 || column > 4) return;  // left as the tree passed it
    if (const TRow* row = StoredRow(*sender, node)) text = row->Texts[column];
  };
  tree.OnGetImageIndex = [](TTwigTree* sender, PTwigNode node, TTwigImageKind kind, TColumnIndex column, bool&,
                            int32_t& index) {
    if (kind != TTwigImageKind::ikNormal && kind != TTwigImageKind::ikSelected) return;
    const TRow* row = StoredRow(*sender, node);
    if (!row) return;
    if (column == 0) index = row->KindImage;
    else if (column == 4) index = row->StatusImage;
  };
  // Why an image failed, or where it lies: rows of the same name differ by their hints.
  tree.OnGetHint = [](TTwigTree* sender, PTwigNode node, TColumnIndex, std::string& hint) {
    const TRow* row = StoredRow(*sender, node);
    if (!row) return;
    hint = row->Hint;
    // The hint on screen is the list's description for a screen reader too.
    static_cast<TTwigTreeControl*>(sender)->SetAccessibleDescription(hint);
  };
  tree.OnCompareNodes = [](TBaseTwigTree* sender, PTwigNode a, PTwigNode b, TColumnIndex column, int32_t& result) {
    auto* self = static_cast<TTwigTree*>(sender);
    const TRow* ra = StoredRow(*sender, a);
    const TRow* rb = StoredRow(*sender, b);
    if (!ra || !rb) return;
    result = CompareRows(*ra, *rb, column, self->Header().SortDirection() == TSortDirection::sdDescending);
  };
}

std::string TImageListTree::AccessibleText() {
  // One line a shown row: its non-empty cells, in column order.
  std::string text;
  constexpr int kRowsRead = 5000;  // a screen reader has no use for more at once
  int rows = 0;
  for (PTwigNode node = tree_->FirstVisibleNode(); node && rows < kRowsRead; node = tree_->NextVisibleNode(node), ++rows) {
    const TRow* row = StoredRow(*tree_, node);
    if (!row) continue;
    std::string line;
    for (const std::string& cell : row->Texts) {
      if (cell.empty()) continue;
      if (!line.empty()) line += ", ";
      line += cell;
    }
    text += line + "\n";
  }
  return text;
}

TImageListTree::~TImageListTree() {
  // Rows are freed through the tree's free event.
  tree_->Clear();
}

TImageListTree::TNode TImageListTree::FirstTopNode() { return tree_->FirstChildNode(tree_->RootNode()); }
TImageListTree::TNode TImageListTree::NextSibling(TNode node) {
  return tree_->NextSiblingNode(static_cast<PTwigNode>(node));
}

TImageListTree::TNode TImageListTree::AddRow(TNode parent, std::unique_ptr<TRow> row) {
  PTwigNode node = tree_->AddChildNode(static_cast<PTwigNode>(parent));
  TRow* raw = row.release();
  std::memcpy(tree_->NodeDataPointer(node), &raw, sizeof raw);
  return node;
}

TRow* TImageListTree::RowOf(TNode node) { return StoredRow(*tree_, static_cast<PTwigNode>(node)); }
void TImageListTree::DeleteNode(TNode node) { tree_->DeleteNode(static_cast<PTwigNode>(node)); }
void TImageListTree::DeleteChildren(TNode node) { tree_->DeleteChildNodes(static_cast<PTwigNode>(node)); }
bool TImageListTree::IsExpanded(TNode node) { return tree_->IsNodeExpanded(static_cast<PTwigNode>(node)); }
void TImageListTree::SetExpanded(TNode node, bool expanded) {
  tree_->SetNodeExpanded(static_cast<PTwigNode>(node), expanded);
}
void TImageListTree::Repaint(TNode) {
  // The row's texts changed; the tree asks for them again when it paints.
  tree_->pelmor::toolkit::TControl::Invalidate();
}
void TImageListTree::BeginUpdate() { tree_->BeginUpdate(); }
void TImageListTree::EndUpdate() { tree_->EndUpdate(); }

std::vector<TImageListTree::TNode> TImageListTree::SelectedNodes() {
  std::vector<TNode> nodes;
  for (PTwigNode n = tree_->FirstSelectedNode(); n; n = tree_->NextSelectedNode(n)) nodes.push_back(n);
  return nodes;
}

size_t TImageListTree::RootCount() { return tree_->RootNodeCount(); }

TImageListTree::TNode TImageListTree::ParentOf(TNode node) {
  PTwigNode parent = tree_->NodeParent(static_cast<PTwigNode>(node));
  return parent == tree_->RootNode() ? nullptr : parent;
}

int TImageListTree::SortColumn() { return tree_->Header().SortColumn(); }
bool TImageListTree::SortDescending() {
  return tree_->Header().SortDirection() == TSortDirection::sdDescending;
}
void TImageListTree::Sort(int column, bool descending) {
  tree_->SortNodes(column, descending ? TSortDirection::sdDescending : TSortDirection::sdAscending, false);
}

}  // namespace pelmor::gui
