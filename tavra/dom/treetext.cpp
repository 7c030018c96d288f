/*
 * Turns a parse tree into indented text by walking it with a stack of nodes and their depths. The
 * root itself gets no line; its children start at depth 0, and the tree is not changed.
 */
#include "tavra/dom/treetext.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace tavra {

std::string ParseTreeToText(const TTavraHtmlNode* root) {
  std::string out = "#document\n";
  // Depth-first without recursion: parse trees can be deep.
  std::vector<std::pair<const TTavraHtmlNode*, int>> pending;
  // Children are pushed in reverse so that the first one is popped first and the lines come in
  // document order.
  for (auto it = root->Children.rbegin(); it != root->Children.rend(); ++it) pending.emplace_back(it->get(), 0);
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    const std::string indent = "| " + std::string(static_cast<size_t>(depth) * 2, ' ');
    switch (node->Kind) {
      case TTavraHtmlNodeKind::nkElement: {
        std::string prefix;
        if (node->Namespace == TTavraNamespace::nsSvg) prefix = "svg ";
        else if (node->Namespace == TTavraNamespace::nsMathMl) prefix = "math ";
        out += indent + "<" + prefix + node->Name + ">\n";
        // Sorting works on a copy, because the node is const and its own attribute order must
        // stay.
        auto attributes = node->Attributes;
        std::sort(attributes.begin(), attributes.end(),
                  [](const TTavraHtmlAttribute& a, const TTavraHtmlAttribute& b) { return a.Name < b.Name; });
        for (const auto& a : attributes) out += indent + "  " + a.Name + "=\"" + a.Value + "\"\n";
        break;
      }
      case TTavraHtmlNodeKind::nkText:
      case TTavraHtmlNodeKind::nkWhiteSpace: out += indent + "\"" + node->Text + "\"\n"; break;
      case TTavraHtmlNodeKind::nkComment: out += indent + "<!-- " + node->Text + " -->\n"; break;
      case TTavraHtmlNodeKind::nkDocument: break;
    }
    // Pushed above the waiting siblings, so a whole subtree is written before the next sibling.
    for (auto it = node->Children.rbegin(); it != node->Children.rend(); ++it) pending.emplace_back(it->get(), depth + 1);
  }
  return out;
}

}  // namespace tavra
