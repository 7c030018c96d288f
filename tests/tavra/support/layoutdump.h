#pragma once
// The box tree of a laid-out document as tavra-layout prints it: one line a box in tree
// order, two spaces per depth, the box's name (tag, tag#id, (anonymous) or the quoted first
// 20 characters of a text run), then the border box in document coordinates.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tavra/document/document.h"
#include "tavra/dom/element.h"
#include "tavra/layout/coordinates.h"
#include "tavra/layout/inlinecontext.h"
#include "tavra/layout/renderitem.h"
#include "tavra/layout/table.h"
#include "tests/tavra/support/fixedhost.h"

namespace tavra::testing {

// At most two decimals, no trailing zeros, no negative zero.
inline std::string LayoutNumber(float v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(v));
  std::string s = buf;
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  if (s == "-0") s = "0";
  return s;
}

inline std::string BoxName(const TTavraRenderItem& item) {
  const TTavraElement* e = item.Element;
  if (!e) return "(anonymous)";
  if (e->IsAnonymous) return "(anonymous)";
  if (IsDocumentTextRun(e)) {
    std::string text;
    e->GetText(text);
    // The first 20 characters (UTF-8 sequences kept whole).
    size_t end = 0;
    int count = 0;
    while (end < text.size() && count < 20) {
      ++end;
      while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
      ++count;
    }
    std::string shown;
    for (char ch : text.substr(0, end)) {
      if (ch == '\n') shown += "\\n";
      else if (ch == '\r') shown += "\\r";
      else if (ch == '\t') shown += "\\t";
      else shown += ch;
    }
    return "\"" + shown + (end < text.size() ? "\u2026" : "") + "\"";
  }
  std::string name;
  e->GetTagName(name);
  std::string id;
  e->GetAttr(id, "id", "");
  if (!id.empty()) name += "#" + id;
  return name;
}

inline std::string DumpLayout(const TTavraRenderItem* root) {
  std::string out;
  std::vector<std::pair<const TTavraRenderItem*, int>> pending;
  if (root) pending.push_back({root, 0});
  while (!pending.empty()) {
    auto [item, depth] = pending.back();
    pending.pop_back();
    const TTavraPosition b = DocumentBorderBox(item);
    // Appended piece by piece: a page has a million boxes, and temporaries cost copies.
    auto line = [&out](int indent, const std::string& name, float x, float y, float w, float h) {
      out.append(static_cast<size_t>(indent) * 2, ' ');
      out += name;
      out += " x=";
      out += LayoutNumber(x);
      out += " y=";
      out += LayoutNumber(y);
      out += " w=";
      out += LayoutNumber(w);
      out += " h=";
      out += LayoutNumber(h);
      out += '\n';
    };
    line(depth, BoxName(*item), b.X, b.Y, b.Width, b.Height);
    auto extra = [&](const char* name, float x, float y, float w, float h) { line(depth + 1, name, x, y, w, h); };
    // Lines and fragments are in the content coordinates of their inline formatting context.
    if (const auto* context = dynamic_cast<const TTavraRenderInlineContext*>(item)) {
      const TTavraPosition c = DocumentPosition(item);
      for (const auto& line : context->GetLines())
        extra("(line)", c.X + line->Left, c.Y + line->Top, line->Right - line->Left, line->Height);
    }
    std::vector<TTavraPosition> fragments;
    // A row's rectangles are its cells, which print themselves.
    if (!dynamic_cast<const TTavraRenderTableRow*>(item)) item->GetBoxRects(fragments);
    if (!fragments.empty()) {
      const TTavraPointF o = ContainingOffset(item);
      for (const TTavraPosition& f : fragments) extra("(fragment)", o.X + f.X, o.Y + f.Y, f.Width, f.Height);
    }
    // A text run cut between characters: its box is the first piece, then the others in
    // text order.
    if (const TTavraTextCut* cut = TextCutOf(item); cut && !cut->More.empty()) {
      std::vector<const TTavraTextPiece*> pieces;
      for (const TTavraTextPiece& p : cut->More) pieces.push_back(&p);
      std::sort(pieces.begin(), pieces.end(), [](auto* a, auto* b) { return a->Begin < b->Begin; });
      const TTavraPointF o = ContainingOffset(item);
      for (const TTavraTextPiece* p : pieces) extra("(piece)", o.X + p->Pos.X, o.Y + p->Pos.Y, p->Pos.Width, p->Pos.Height);
    }
    for (auto it = item->Children.rbegin(); it != item->Children.rend(); ++it) pending.push_back({it->get(), depth + 1});
  }
  return out;
}

// Lays html out with the fixed-metric host at width x height and returns the box tree.
struct TLaidOutDocument {
  TLaidOutDocument(std::string_view html, float width = 800, float height = 600) : Host(width, height) {
    Document = TTavraDocument::CreateFromHtml(html, &Host, "", "");
    Document->Layout(width);
  }
  // Lays the same document out again at another viewport width, as a window resized does.
  void Relayout(float width) {
    Host.Width = width;
    if (Document->MediaChanged()) Document->Restyle();
    Document->Layout(width);
  }
  std::string Dump() const { return DumpLayout(Document->GetRootRenderItem()); }
  TFixedMetricHost Host;
  std::unique_ptr<TTavraDocument> Document;
};

}  // namespace tavra::testing
