/*
 * Builds and rearranges the parse tree while keeping two links in step: the parent's Children,
 * which owns a node, and the node's Parent pointer back. Nodes change hands as unique_ptr, so the
 * overloads that take an attached node first detach it through RemoveNode and then use the owning
 * overload. Attribute lookup, shallow copying and small text helpers complete the set.
 */
#include "tavra/dom/htmlnode.h"

#include <algorithm>

#include "tavra/base/strutils.h"

namespace tavra {

TTavraHtmlNode::~TTavraHtmlNode() {
  // Unlink the subtree into a work list so that each node is destroyed with no children.
  std::vector<TTavraHtmlNodePtr> pending;
  for (auto& child : Children) pending.push_back(std::move(child));
  Children.clear();
  while (!pending.empty()) {
    TTavraHtmlNodePtr node = std::move(pending.back());
    pending.pop_back();
    // The grandchildren move to the work list before node goes out of scope, so its own destructor
    // finds no children and the nesting stays one level deep.
    for (auto& child : node->Children) pending.push_back(std::move(child));
    node->Children.clear();
  }
}

TTavraHtmlNodePtr CreateNode(TTavraHtmlNodeKind kind) { return std::make_unique<TTavraHtmlNode>(kind); }

namespace {

// Null for a node without a parent, such as a root: its owner is unknown here.
TTavraHtmlNodePtr Detach(TTavraHtmlNode* node) {
  TTavraHtmlNode* parent = node->Parent;
  if (!parent) return nullptr;
  return RemoveNode(parent, node);
}

}  // namespace

// The raw pointer is taken before the move empties node; it stays valid when Children grows, since
// only the owning pointers are relocated.
TTavraHtmlNode* AppendNode(TTavraHtmlNode* parent, TTavraHtmlNodePtr node) {
  TTavraHtmlNode* raw = node.get();
  raw->Parent = parent;
  parent->Children.push_back(std::move(node));
  return raw;
}

TTavraHtmlNode* AppendNode(TTavraHtmlNode* parent, TTavraHtmlNode* attached) {
  TTavraHtmlNodePtr owned = Detach(attached);
  if (!owned) return nullptr;  // not in a tree: nobody could hand it over
  return AppendNode(parent, std::move(owned));
}

TTavraHtmlNode* InsertNodeBefore(TTavraHtmlNode* parent, TTavraHtmlNodePtr node, const TTavraHtmlNode* reference) {
  TTavraHtmlNode* raw = node.get();
  raw->Parent = parent;
  auto it = std::find_if(parent->Children.begin(), parent->Children.end(),
                         [&](const TTavraHtmlNodePtr& c) { return c.get() == reference; });
  parent->Children.insert(it, std::move(node));
  return raw;
}

// The node leaves its old place before reference is looked up, so moving it within one parent
// works. Given itself as reference, it is no longer found and goes to the end.
TTavraHtmlNode* InsertNodeBefore(TTavraHtmlNode* parent, TTavraHtmlNode* attached, const TTavraHtmlNode* reference) {
  TTavraHtmlNodePtr owned = Detach(attached);
  if (!owned) return nullptr;
  return InsertNodeBefore(parent, std::move(owned), reference);
}

TTavraHtmlNodePtr RemoveNode(TTavraHtmlNode* parent, const TTavraHtmlNode* node) {
  auto it = std::find_if(parent->Children.begin(), parent->Children.end(),
                         [&](const TTavraHtmlNodePtr& c) { return c.get() == node; });
  if (it == parent->Children.end()) return nullptr;
  // Ownership is taken out first; erasing the slot while it still held the node would destroy it.
  TTavraHtmlNodePtr owned = std::move(*it);
  parent->Children.erase(it);
  owned->Parent = nullptr;
  return owned;
}

void MoveChildNodes(TTavraHtmlNode* target, TTavraHtmlNode* source) {
  // With source equal to target, the loop would append to the list it is walking.
  if (!source || source == target) return;
  for (auto& child : source->Children) {
    child->Parent = target;
    target->Children.push_back(std::move(child));
  }
  source->Children.clear();
}

// The result refers to the node's own attribute or to a static empty string. An attribute with an
// empty value looks like a missing one here; HasAttribute tells them apart.
const std::string& GetAttribute(const TTavraHtmlNode* node, std::string_view name) {
  static const std::string kEmpty;
  for (const auto& a : node->Attributes)
    if (a.Name == name) return a.Value;
  return kEmpty;
}

bool HasAttribute(const TTavraHtmlNode* node, std::string_view name) {
  for (const auto& a : node->Attributes)
    if (a.Name == name) return true;
  return false;
}

// QuirksMode is not copied either and keeps its default.
TTavraHtmlNodePtr CloneShallow(const TTavraHtmlNode* node) {
  auto copy = CreateNode(node->Kind);
  copy->Name = node->Name;
  copy->Text = node->Text;
  copy->Namespace = node->Namespace;
  copy->Attributes = node->Attributes;
  return copy;
}

TTavraHtmlNode* MarkerNode() {
  static TTavraHtmlNode marker(TTavraHtmlNodeKind::nkComment);
  static const bool named = (marker.Name = "#marker", true);
  (void)named;
  return &marker;
}

bool IsOneOf(std::string_view s, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (s == n) return true;
  return false;
}

std::string AsciiLowerCase(std::string_view s) { return LowerCaseAscii(s); }

}  // namespace tavra
