// The element walk: groups, use with symbols, switch, nested svg and image elements, and
// the limits that keep hostile documents finite (use depth, walk depth, element budget).
#include <cmath>

#include "tavra/base/strutils.h"
#include "tavra/svg/rendererbase.h"

namespace tavra {

// DrawElement expects a state already computed for its element, so its callers do that first, as
// here.
void TTavraSvgRendererBase::DrawChildren(const TDOMNode* node, const TTavraSvgState& parent) {
  if (!node) return;
  for (const TDOMNode* child = node->FirstChild; child; child = child->NextSibling) {
    if (child->IsText) continue;
    // Computing a state is work too: stop before it once the budget is spent.
    if (BudgetSpent()) return;
    TTavraSvgState state;
    ComputeState(parent, child->AsElement(), state);
    DrawElement(child->AsElement(), state);
  }
}

void TTavraSvgRendererBase::DrawElement(const TDOMElement* element, const TTavraSvgState& state) {
  if (!element) return;
  if (WalkDepth >= kMaxSvgWalkDepth) return;
  // Nested content pays before display is looked at; the document's own levels are free.
  if (InChargedContent()) {
    if (ElementBudget <= 0) return;
    --ElementBudget;
  }
  // The first source with a value decides: the attribute, the inline style, then the collected
  // rules. The value none ends the whole subtree, unlike Hidden below.
  std::string display = element->GetAttribute("display");
  if (display.empty()) display = GetStyleProperty(element->GetAttribute("style"), "display");
  if (display.empty()) display = GetStyleProperty(CollectElementStyle(element), "display");
  if (display == "none") return;
  TSvgDepthGuard depth(WalkDepth);
  const std::string tag = LowerCaseAscii(element->TagName);
  // A symbol is drawn only through DrawUse, which visits its children itself.
  if (tag == "symbol") return;
  // Containers go on although hidden, since a child's own state may be visible again; text goes on
  // because DrawTextContent checks the state of each run.
  if (state.Hidden && tag != "g" && tag != "a" && tag != "svg" && tag != "use" && tag != "switch" && tag != "text")
    return;
  if (tag == "g" || tag == "a") {
    const TFrame frame = OpenFrame(element, state);
    DrawChildren(element, state);
    CloseFrame(frame);
  } else if (tag == "svg") {
    DrawNestedSvg(element, state);
  } else if (tag == "rect") {
    DrawRect(element, state);
  } else if (tag == "circle") {
    DrawCircle(element, state);
  } else if (tag == "ellipse") {
    DrawEllipse(element, state);
  } else if (tag == "line") {
    DrawLineElement(element, state);
  } else if (tag == "polyline" || tag == "polygon") {
    DrawPolyline(element, state, tag == "polygon");
  } else if (tag == "path") {
    DrawPathElement(element, state);
  } else if (tag == "text") {
    DrawTextElement(element, state);
  } else if (tag == "image") {
    DrawImageElement(element, state);
  } else if (tag == "use") {
    DrawUse(element, state);
  } else if (tag == "switch") {
    DrawSwitch(element, state);
  } else if (tag == "defs") {
    CollectDefs(element);
  } else if (tag == "lineargradient" || tag == "radialgradient") {
    ParseGradient(element, tag == "radialgradient");
  }
}

// Draws the referenced element at the place of the use. The early returns all come before
// OpenFrame, so a frame once opened is also closed.
void TTavraSvgRendererBase::DrawUse(const TDOMElement* element, const TTavraSvgState& state) {
  if (ElementsById.empty() || UseDepth > kMaxSvgUseDepth - 1) return;
  const std::string href = GetHref(element);
  if (href.size() < 2 || href[0] != '#') return;
  const TDOMElement* target = FindById(href.substr(1));
  if (!target) return;
  // A use inside its own target would draw itself again. Loops through several uses, such as a to
  // b and back to a, are not caught here but end at the limit of UseDepth.
  for (const TDOMNode* n = element; n; n = n->ParentNode)
    if (n == target) return;
  const float x = ParseLengthPct(ReadAttr(element, "x", "0"), ViewportWidth);
  const float y = ParseLengthPct(ReadAttr(element, "y", "0"), ViewportHeight);
  const TFrame frame = OpenFrame(element, state);
  if (std::fabs(x) > 0.0001f || std::fabs(y) > 0.0001f) Transform(MatrixTranslate(x, y));
  TTavraSvgState targetState;
  // The target inherits from the use, not from the place where it is written.
  ComputeState(state, target, targetState);
  {
    TSvgDepthGuard depth(UseDepth);
    if (LowerCaseAscii(target->TagName) != "symbol") {
      DrawElement(target, targetState);
    } else {
      // Without width and height both are 0, the scale below is left out and the symbol keeps its
      // own units. With viewBox "0 0 24 24" and both sizes 48 the scale is 2.
      const float w = ParseLengthPct(ReadAttr(element, "width", "0"), ViewportWidth);
      const float h = ParseLengthPct(ReadAttr(element, "height", "0"), ViewportHeight);
      float vx, vy, vw, vh;
      ParseViewBox(target->GetAttribute("viewBox"), vx, vy, vw, vh);
      if (vw > 0.0001f && vh > 0.0001f && w > 0.0001f && h > 0.0001f) {
        const float sx = w / vw, sy = h / vh;
        if (std::fabs(sx - 1) > 0.0001f || std::fabs(sy - 1) > 0.0001f) Transform(MatrixScale(sx, sy));
        if (std::fabs(vx) > 0.0001f || std::fabs(vy) > 0.0001f) Transform(MatrixTranslate(-vx, -vy));
      }
      // The symbol's own children are visited at the walk depth of the use.
      if (WalkDepth < kMaxSvgWalkDepth) {
        // DrawElement would return at a symbol, so its children are drawn directly and the walk
        // depth is counted here instead.
        TSvgDepthGuard walk(WalkDepth);
        DrawChildren(target, targetState);
      }
    }
  }
  CloseFrame(frame);
}

// An entry matches when it equals UserLanguage or extends it after a hyphen: for "en", the entry
// "en-US" matches and "eng" does not; for "en-us", the entry "en" does not. Entries are
// lower-cased, so UserLanguage has to be lower-case too.
bool TTavraSvgRendererBase::MatchesLanguage(std::string_view list) const {
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t end = list.find_first_of(" ,", pos);
    if (end == std::string_view::npos) end = list.size();
    const std::string token = LowerCaseAscii(list.substr(pos, end - pos));
    if (!token.empty()) {
      if (token == UserLanguage) return true;
      if (token.size() > UserLanguage.size() && token.compare(0, UserLanguage.size(), UserLanguage) == 0 &&
          token[UserLanguage.size()] == '-')
        return true;
    }
    pos = end + 1;
  }
  return false;
}

// Draws one child at most. The first child whose systemLanguage matches wins, even over an earlier
// child without one; the fallback is the first child without systemLanguage, requiredFeatures or
// requiredExtensions. A child whose languages do not match is not drawn.
void TTavraSvgRendererBase::DrawSwitch(const TDOMElement* element, const TTavraSvgState& state) {
  const TFrame frame = OpenFrame(element, state, false);
  const TDOMElement* chosen = nullptr;
  const TDOMElement* fallback = nullptr;
  for (const TDOMElement* child = element->FirstElementChild(); child; child = child->NextElementSibling()) {
    const std::string& lang = child->GetAttribute("systemLanguage");
    if (!lang.empty()) {
      if (MatchesLanguage(lang)) {
        chosen = child;
        break;
      }
    } else if (!fallback && !child->HasAttribute("requiredFeatures") && !child->HasAttribute("requiredExtensions")) {
      fallback = child;
    }
  }
  if (!chosen) chosen = fallback;
  // The budget is tested before the state is computed, as in DrawChildren, but without a return,
  // since the frame must still be closed.
  if (chosen && !BudgetSpent()) {
    TTavraSvgState childState;
    ComputeState(state, chosen, childState);
    DrawElement(chosen, childState);
  }
  CloseFrame(frame);
}

void TTavraSvgRendererBase::DrawNestedSvg(const TDOMElement* element, const TTavraSvgState& state) {
  // Position and size are relative to the outer viewport, so they must be read before
  // ViewportWidth and ViewportHeight change below.
  const float x = ParseLengthPct(ReadAttr(element, "x", "0"), ViewportWidth);
  const float y = ParseLengthPct(ReadAttr(element, "y", "0"), ViewportHeight);
  const float w = ParseLengthPct(ReadAttr(element, "width", "0"), ViewportWidth);
  const float h = ParseLengthPct(ReadAttr(element, "height", "0"), ViewportHeight);
  float vx, vy, vw, vh;
  ParseViewBox(element->GetAttribute("viewBox"), vx, vy, vw, vh);
  std::string overflow = LowerCaseAscii(TrimSvg(element->GetAttribute("overflow")));
  if (overflow.empty()) overflow = LowerCaseAscii(TrimSvg(GetStyleProperty(CollectElementStyle(element), "overflow")));
  // Everything but "visible", a missing value included, clips. A missing or zero size does not, as
  // its empty rectangle would hide all the content.
  const bool clipped = overflow != "visible" && w > 0 && h > 0;
  const TFrame frame = OpenFrame(element, state, false);
  if (std::fabs(x) > 0.0001f || std::fabs(y) > 0.0001f) Transform(MatrixTranslate(x, y));
  // The clip is set after the move and before the scale, so its rectangle is w by h in the outer
  // units.
  if (clipped) {
    MoveTo(0, 0);
    LineTo(w, 0);
    LineTo(w, h);
    LineTo(0, h);
    ClosePath();
    ClipPath(false);
  }
  if (vw > 0.0001f && vh > 0.0001f && w > 0.0001f && h > 0.0001f) {
    const float sx = w / vw, sy = h / vh;
    if (std::fabs(sx - 1) > 0.0001f || std::fabs(sy - 1) > 0.0001f) Transform(MatrixScale(sx, sy));
    if (std::fabs(vx) > 0.0001f || std::fabs(vy) > 0.0001f) Transform(MatrixTranslate(-vx, -vy));
  }
  // Percentages inside are relative to the viewBox size or, without one, to the element's own
  // size: under viewBox "0 0 200 100" a width of 50% is 100. If neither is usable the outer
  // viewport stays. The old values come back after the children, for the siblings that follow.
  const float savedW = ViewportWidth, savedH = ViewportHeight;
  if (vw > 0.0001f && vh > 0.0001f) {
    ViewportWidth = vw;
    ViewportHeight = vh;
  } else if (w > 0.0001f && h > 0.0001f) {
    ViewportWidth = w;
    ViewportHeight = h;
  }
  DrawChildren(element, state);
  ViewportWidth = savedW;
  ViewportHeight = savedH;
  CloseFrame(frame);
}

void TTavraSvgRendererBase::DrawImageElement(const TDOMElement* element, const TTavraSvgState& state) {
  const float x = ParseLengthPct(ReadAttr(element, "x", "0"), ViewportWidth);
  const float y = ParseLengthPct(ReadAttr(element, "y", "0"), ViewportHeight);
  const float w = ParseLengthPct(ReadAttr(element, "width", "0"), ViewportWidth);
  const float h = ParseLengthPct(ReadAttr(element, "height", "0"), ViewportHeight);
  const std::string href = GetHref(element);
  // Missing sizes read as 0, so an image without width or height is not drawn; the negated tests
  // refuse NaN as well.
  if (href.empty() || !(w > 0) || !(h > 0)) return;
  const TFrame frame = OpenFrame(element, state);
  DrawImage(href, x, y, w, h);
  CloseFrame(frame);
}

}  // namespace tavra
