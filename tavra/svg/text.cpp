// Text layout: white space, anchors, tspans and positioned glyphs. Runs are measured and
// drawn through the renderer's virtual text operations.

#include "tavra/base/strutils.h"
#include "tavra/base/unicode.h"
#include "tavra/svg/rendererbase.h"

namespace tavra {

namespace {

bool IsTag(const TDOMNode* node, std::string_view tag) {
  return node && !node->IsText && LowerCaseAscii(node->AsElement()->TagName) == tag;
}

// Steps a walk over neighbouring text may take; beyond it the space is kept.
constexpr int32_t kMaxSpaceWalk = 64;

}  // namespace

// Without preserve, line breaks vanish instead of becoming blanks, and a run of tabs and blanks
// shrinks to one blank: "a\tb\nc" gives "a bc". One blank at either end survives, because whether
// it may go depends on the neighbouring nodes, which TextNodeContent looks at.
std::string NormalizeSpace(std::string_view text, bool preserve) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (preserve) {
      out += (c == '\t' || c == '\n' || c == '\r') ? ' ' : c;
      continue;
    }
    if (c == '\n' || c == '\r') continue;
    if (c == '\t') c = ' ';
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out += c;
  }
  return out;
}

// Walks forward in document order until something decides. Text with more than a blank means that
// the space separates words and stays; coming to the end of the text element through its tspans
// means that nothing follows and the space can go. single says that the node holds nothing but
// that space.
bool TTavraSvgRendererBase::TrailingSpaceDroppable(const TDOMNode* node, bool single) const {
  const TDOMNode* current = node;
  for (int32_t step = 0; step < kMaxSpaceWalk && current; ++step) {
    if (current->NextSibling) {
      const TDOMNode* n = current->NextSibling;
      while (!n->IsText) {
        // An element with its own x starts at a new position, so a lone blank before it separates
        // nothing.
        if (single && n->AsElement()->HasAttribute("x")) return true;
        if (!n->FirstChild) break;
        n = n->FirstChild;
      }
      if (n->IsText) {
        const std::string s = NormalizeSpace(n->NodeValue, false);
        if (!s.empty() && s != " ") return false;
      }
      current = n;
    } else {
      const TDOMNode* parent = current->ParentNode;
      if (!parent || parent->IsText) return false;
      if (IsTag(parent, "tspan")) {
        current = parent;
        continue;
      }
      return IsTag(parent, "text");
    }
  }
  return false;
}

std::string TTavraSvgRendererBase::TextNodeContent(const TDOMNode* node, bool preserve) const {
  std::string s = NormalizeSpace(node->NodeValue, preserve);
  if (preserve || s.empty()) return s;
  // The trailing blank goes first: a node of one blank may become empty here and then needs no
  // look back.
  if (s.back() == ' ' && TrailingSpaceDroppable(node, s == " ")) s.pop_back();
  if (s.empty()) return s;
  if (s.front() != ' ') return s;
  const TDOMNode* current = node;
  bool drop = false;
  for (int32_t step = 0;; ++step) {
    if (step >= kMaxSpaceWalk) break;  // keep the space: far back text is not looked for
    // Looks back for the nearest text that is not empty. If it ends in a blank, the leading one
    // here would double it: "a " before a tspan holding " b" gives "a " and "b".
    if (current->PreviousSibling) {
      const TDOMNode* n = current->PreviousSibling;
      while (!n->IsText && n->LastChild) n = n->LastChild;
      if (n->IsText) {
        const std::string t = NormalizeSpace(n->NodeValue, false);
        if (!t.empty()) {
          drop = t.back() == ' ';
          break;
        }
      }
      current = n;
    } else {
      const TDOMNode* parent = current->ParentNode;
      if (!parent || !IsTag(parent, "tspan")) {
        drop = true;
        break;
      }
      current = parent;
    }
  }
  if (drop) s.erase(0, 1);
  return s;
}

std::string TTavraSvgRendererBase::CollectText(const TDOMElement* element) {
  std::string out;
  if (!element) return out;
  // Document order without recursion.
  const TDOMNode* n = element->FirstChild;
  while (n) {
    bool descend = false;
    if (n->IsText) {
      if (!TrimSvg(n->NodeValue).empty()) out += n->NodeValue;
    } else {
      const std::string tag = LowerCaseAscii(n->AsElement()->TagName);
      descend = tag != "desc" && tag != "title" && tag != "metadata" && n->FirstChild;
    }
    if (descend) {
      n = n->FirstChild;
      continue;
    }
    while (n && n != element && !n->NextSibling) n = n->ParentNode;
    // The climb ended at the element itself, whose siblings must not be visited.
    if (!n || n == element) break;
    n = n->NextSibling;
  }
  return out;
}

void TTavraSvgRendererBase::DrawTextElement(const TDOMElement* element, const TTavraSvgState& state) {
  if (TrimSvg(CollectText(element)).empty()) return;
  float x = ParseFontSize(ReadAttr(element, "x", "0"), state.FontSize);
  float y = ParseFontSize(ReadAttr(element, "y", "0"), state.FontSize);
  if (element->HasAttribute("dx")) x += ParseFontSize(element->GetAttribute("dx"), state.FontSize);
  if (element->HasAttribute("dy")) y += ParseFontSize(element->GetAttribute("dy"), state.FontSize);
  const TFrame frame = OpenFrame(element, state);
  DrawAnchoredText(element, state, x, y);
  CloseFrame(frame);
}

// Shifts the start by the measured width: with a width of 40 at x 100, anchor 2 starts at 80 and
// anchor 1 at 60. x and y are the caller's pen and come back at the end of what was drawn.
void TTavraSvgRendererBase::DrawAnchoredText(const TDOMElement* element, const TTavraSvgState& state, float& x,
                                             float& y) {
  const float w = MeasureTextContent(element, state);
  if (state.TextAnchor == 2) x -= w * 0.5f;
  else if (state.TextAnchor == 1) x -= w;
  DrawTextContent(element, state, x, y);
}

float TTavraSvgRendererBase::MeasureTextContent(const TDOMElement* element, const TTavraSvgState& state) {
  // Nested tspans are measured with an explicit stack; the first tspan with x stops it all.
  struct TLevel {
    const TDOMNode* Node;
    TTavraSvgState State;
  };
  std::vector<TLevel> stack;
  stack.push_back({element->FirstChild, state});
  float width = 0;
  while (!stack.empty()) {
    TLevel& level = stack.back();
    const TDOMNode* n = level.Node;
    if (!n) {
      stack.pop_back();
      continue;
    }
    // Moved on before anything is pushed: the push may reallocate the stack and leave level
    // dangling, and this level must resume after the tspan.
    level.Node = n->NextSibling;
    if (n->IsText) {
      const std::string s = TextNodeContent(n, level.State.PreserveSpace);
      if (!s.empty()) width += TextWidth(s, level.State);
    } else if (IsTag(n, "tspan")) {
      // Such a tspan gets a position of its own when drawn, so its width does not count for the
      // anchor of the text before it.
      if (n->AsElement()->HasAttribute("x")) break;
      // The same depth limit as in DrawTextContent, with the stack standing in for its recursion,
      // so a tspan too deep to be drawn adds no width.
      if (static_cast<int32_t>(stack.size()) + WalkDepth >= kMaxSvgWalkDepth) continue;
      TTavraSvgState ts;
      ComputeState(level.State, n->AsElement(), ts);
      stack.push_back({n->FirstChild, ts});
    }
  }
  return width;
}

// x and y act as a pen shared by the recursion: each run is drawn there and moves x by its width,
// and a nested tspan leaves the pen where its text ended, for the siblings after it.
void TTavraSvgRendererBase::DrawTextContent(const TDOMElement* element, const TTavraSvgState& state, float& x,
                                            float& y) {
  if (WalkDepth >= kMaxSvgWalkDepth) return;
  TSvgDepthGuard depth(WalkDepth);
  for (const TDOMNode* n = element->FirstChild; n; n = n->NextSibling) {
    if (n->IsText) {
      const std::string s = TextNodeContent(n, state.PreserveSpace);
      if (s.empty()) continue;
      if (!state.Hidden) DrawTextRun(s, state, x, y);
      // Hidden text still moves the pen, so visible text after it keeps its place.
      x += TextWidth(s, state);
      continue;
    }
    if (!IsTag(n, "tspan")) continue;
    const TDOMElement* tspan = n->AsElement();
    TTavraSvgState ts;
    ComputeState(state, tspan, ts);
    y += ts.BaselineShift;
    const bool hasX = tspan->HasAttribute("x"), hasY = tspan->HasAttribute("y");
    const bool hasDx = tspan->HasAttribute("dx"), hasDy = tspan->HasAttribute("dy");
    const float ty = hasY ? ParseFontSize(tspan->GetAttribute("y"), ts.FontSize) : 0;
    const float tdx = hasDx ? ParseFontSize(tspan->GetAttribute("dx"), ts.FontSize) : 0;
    const float tdy = hasDy ? ParseFontSize(tspan->GetAttribute("dy"), ts.FontSize) : 0;
    if (hasX) {
      TTavraSingleArray xs;
      ParseNumberList(tspan->GetAttribute("x"), xs);
      // One number or none starts a new anchored run; two or more, as in x="10 20 30", place the
      // glyphs one by one.
      if (xs.size() < 2) {
        float nx = xs.empty() ? 0 : xs[0];
        float ny = hasY ? ty : y;
        if (hasDx) nx += tdx;
        if (hasDy) ny += tdy;
        DrawAnchoredText(tspan, ts, nx, ny);
        x = nx;
        y = ny;
      } else {
        TTavraSingleArray ys;
        if (hasY) ParseNumberList(tspan->GetAttribute("y"), ys);
        else ys.push_back(y);
        DrawPositionedGlyphs(tspan, ts, xs, ys, x, y, tdx, tdy);
      }
    } else {
      if (hasY) y = ty;
      if (hasDx) x += tdx;
      if (hasDy) y += tdy;
      DrawTextContent(tspan, ts, x, y);
    }
    y -= ts.BaselineShift;
  }
}

// Gives each code point its own x while the list lasts; the rest follows the last placed glyph as
// one run. Without dx, "abcd" with xs 10 and 20 puts a at 10, b at 20 and "cd" at 20 plus the
// width of b.
void TTavraSvgRendererBase::DrawPositionedGlyphs(const TDOMElement* tspan, const TTavraSvgState& state,
                                                 const TTavraSingleArray& xs, const TTavraSingleArray& ys, float& x,
                                                 float& y, float dx, float dy) {
  const std::string text = CollectText(tspan);
  if (text.empty()) return;
  float gx = 0, gy = y;
  size_t pos = 0;
  std::string last;
  for (size_t i = 0; pos < text.size() && i < xs.size(); ++i) {
    // Utf8Decode counts positions from 1 and moves next past the code point, hence the plus 1 here
    // and the minus 1 below.
    int64_t next = static_cast<int64_t>(pos) + 1;
    const int32_t c = Utf8Decode(text, next);
    if (c == 0) break;
    const size_t end = static_cast<size_t>(next - 1);
    last = text.substr(pos, end - pos);
    pos = end;
    gx = xs[i] + dx;
    // A y list shorter than the x list repeats its last value.
    gy = (i < ys.size() ? ys[i] : (ys.empty() ? y : ys.back())) + dy;
    if (!state.Hidden) DrawTextRun(last, state, gx, gy);
  }
  if (pos >= text.size() || text[pos] == 0) {
    x = gx + (last.empty() ? 0 : TextWidth(last, state));
  } else {
    const std::string rest = text.substr(pos);
    const float w = last.empty() ? 0 : TextWidth(last, state);
    if (!state.Hidden) DrawTextRun(rest, state, gx + w, gy);
    x = gx + w + TextWidth(rest, state);
  }
  y = gy;
}

}  // namespace tavra
