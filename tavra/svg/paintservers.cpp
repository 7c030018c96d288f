/*
 * Builds the gradients and patterns that fills refer to by id. Gradients are parsed while
 * IndexElements walks the document, and ResolveGradient later fills their gaps from the gradients
 * they link to, writing into the stored record. Patterns are read from the elements only when
 * GetPatternInfo is first asked for them, and the merged record is cached. Both depend on the
 * index being built first, since links are looked up in Gradients and ElementsById. Link chains
 * and image searches have fixed limits, so circular references come to an end.
 */
#include "tavra/svg/paintservers.h"

#include <algorithm>
#include <cmath>

#include "tavra/base/strutils.h"
#include "tavra/svg/geometry.h"
#include "tavra/svg/rendererbase.h"
#include "tavra/svg/values.h"

namespace tavra {

// Handles direct children only; IndexElements reaches deeper gradients on its own walk.
void TTavraSvgRendererBase::CollectDefs(const TDOMElement* defs) {
  if (!defs) return;
  for (const TDOMElement* child = defs->FirstElementChild(); child; child = child->NextElementSibling()) {
    const std::string tag = LowerCaseAscii(child->TagName);
    if (tag == "lineargradient") ParseGradient(child, false);
    else if (tag == "radialgradient") ParseGradient(child, true);
  }
}

void TTavraSvgRendererBase::ParseGradient(const TDOMElement* element, bool radial) {
  if (!element) return;
  const std::string& id = element->GetAttribute("id");
  // The first gradient with an id wins. The check also absorbs the second visit to gradients in
  // defs, which IndexElements meets once through CollectDefs and again as it walks the children.
  if (id.empty() || Gradients.count(id)) return;
  auto g = std::make_unique<TTavraSvgGradient>();
  g->Id = id;
  g->IsRadial = radial;
  // The Has flags record what was written, as opposed to a default value, and ResolveGradient
  // inherits only where a flag is still false.
  g->HasUnits = element->HasAttribute("gradientUnits");
  g->UserSpaceOnUse = LowerCaseAscii(element->GetAttribute("gradientUnits")) == "userspaceonuse";
  const std::string href = GetHref(element);
  if (!href.empty() && href[0] == '#') g->Href = href.substr(1);
  g->GradientTransform = element->GetAttribute("gradientTransform");
  g->HasTransform = !g->GradientTransform.empty();
  g->HasSpread = element->HasAttribute("spreadMethod");
  const std::string spread = LowerCaseAscii(element->GetAttribute("spreadMethod"));
  g->SpreadMethod = spread == "repeat" ? 1 : spread == "reflect" ? 2 : 0;
  auto coord = [&](const char* name, float& field) {
    if (!element->HasAttribute(name)) return;
    g->HasCoords = true;
    field = ParseLength(element->GetAttribute(name));
  };
  if (radial) {
    coord("cx", g->Cx);
    coord("cy", g->Cy);
    coord("r", g->R);
    g->Fx = ParseLength(element->HasAttribute("fx") ? element->GetAttribute("fx") : std::string("-1"));
    g->Fy = ParseLength(element->HasAttribute("fy") ? element->GetAttribute("fy") : std::string("-1"));
  } else {
    coord("x1", g->X1);
    coord("y1", g->Y1);
    coord("x2", g->X2);
    coord("y2", g->Y2);
  }
  for (const TDOMElement* stop = element->FirstElementChild(); stop; stop = stop->NextElementSibling()) {
    if (LowerCaseAscii(stop->TagName) != "stop") continue;
    TTavraSvgGradientStop s;
    s.Offset = std::clamp(ParseLength(stop->GetAttribute("offset")), 0.0f, 1.0f);
    const std::string& style = stop->GetAttribute("style");
    std::string colorText = stop->GetAttribute("stop-color");
    if (colorText.empty()) colorText = GetStyleProperty(style, "stop-color");
    if (colorText.empty()) colorText = "black";
    // A stop without a colour and one whose colour cannot be read both end up black.
    if (!ParseSvgColor(colorText, s.Color)) s.Color = BlackColor();
    std::string opacityText = stop->GetAttribute("stop-opacity");
    if (opacityText.empty()) opacityText = GetStyleProperty(style, "stop-opacity");
    const float opacity = opacityText.empty() ? 1.0f : std::clamp(ParseLength(opacityText), 0.0f, 1.0f);
    // Folds the stop opacity into the colour's own alpha: 128 at opacity 0.5 becomes 64, and 255
    // gives 127.5, which rounds to the even 128.
    s.Color.Alpha = static_cast<uint8_t>(std::clamp(RoundHalfEven(s.Color.Alpha * static_cast<double>(opacity)), 0, 255));
    g->Stops.push_back(s);
  }
  Gradients.emplace(id, std::move(g));
}

// Returns a pointer to the record owned by Gradients, or null for an unknown id or when no stops
// turn up along the chain. What is inherited is stored together with its flag, so a later call
// does not look for it again.
TTavraSvgGradient* TTavraSvgRendererBase::ResolveGradient(const std::string& id) {
  auto it = Gradients.find(id);
  if (it == Gradients.end()) return nullptr;
  TTavraSvgGradient* g = it->second.get();
  const TTavraSvgGradient* current = g;
  // current moves along the links while g stays the gradient being completed. The step limit ends
  // a circle such as a to b to a after ten steps.
  for (int step = 0; step < kMaxSvgHrefChain && !current->Href.empty(); ++step) {
    auto ref = Gradients.find(current->Href);
    if (ref == Gradients.end()) break;
    const TTavraSvgGradient* r = ref->second.get();
    if (!g->HasUnits) {
      g->UserSpaceOnUse = r->UserSpaceOnUse;
      // Copying the flag along with the value lets the nearest gradient that wrote the attribute
      // win. If this one did not write it either, the flag stays false and the next link is tried.
      g->HasUnits = r->HasUnits;
    }
    if (!g->HasCoords) {
      g->X1 = r->X1, g->Y1 = r->Y1, g->X2 = r->X2, g->Y2 = r->Y2;
      g->Cx = r->Cx, g->Cy = r->Cy, g->R = r->R, g->Fx = r->Fx, g->Fy = r->Fy;
      g->HasCoords = r->HasCoords;
    }
    if (!g->HasTransform) {
      g->GradientTransform = r->GradientTransform;
      g->HasTransform = r->HasTransform;
    }
    if (!g->HasSpread) {
      g->SpreadMethod = r->SpreadMethod;
      g->HasSpread = r->HasSpread;
    }
    // Stops are taken as a whole list from the nearest gradient that has some; lists are not
    // merged.
    if (g->Stops.empty() && !r->Stops.empty() && r != g) g->Stops = r->Stops;
    if (g->HasUnits && g->HasCoords && g->HasTransform && g->HasSpread && !g->Stops.empty()) break;
    current = r;
  }
  return g->Stops.empty() ? nullptr : g;
}

const TDOMElement* TTavraSvgRendererBase::FindById(const std::string& id) const {
  auto it = ElementsById.find(id);
  return it == ElementsById.end() ? nullptr : it->second;
}

bool TTavraSvgRendererBase::IsPatternRef(const std::string& id) const {
  const TDOMElement* e = FindById(id);
  return e && LowerCaseAscii(e->TagName) == "pattern";
}

// The result says whether the pattern can be painted. Incomplete patterns are cached as well, so a
// repeated request for one is answered from the cache without reading the elements again.
bool TTavraSvgRendererBase::GetPatternInfo(const std::string& id, TTavraSvgPatternInfo& info) {
  info = TTavraSvgPatternInfo{};
  auto cached = Patterns.find(id);
  if (cached != Patterns.end()) {
    info = cached->second;
    return info.Usable();
  }
  if (id.empty() || !IsPatternRef(id)) return false;
  std::vector<const TDOMElement*> chain{FindById(id)};
  // The chain includes the pattern itself, so at most nine links are followed, even when patterns
  // refer to each other in a circle.
  while (static_cast<int32_t>(chain.size()) < kMaxSvgHrefChain) {
    const std::string href = GetHref(chain.back());
    if (href.size() < 2 || href[0] != '#' || !IsPatternRef(href.substr(1))) break;
    chain.push_back(FindById(href.substr(1)));
  }
  // Goes from the farthest pattern back to the requested one, so nearer attributes overwrite
  // inherited ones. If the requested pattern has width 10 and links to one with width 20 and
  // height 5, the outcome is 10 by 5.
  for (size_t k = chain.size(); k-- > 0;) {
    const TDOMElement* m = chain[k];
    auto length = [&](const char* name, float& field) {
      if (m->HasAttribute(name)) field = ParseLength(m->GetAttribute(name));
    };
    length("x", info.X);
    length("y", info.Y);
    length("width", info.Width);
    length("height", info.Height);
    if (m->HasAttribute("viewBox")) {
      ParseViewBox(m->GetAttribute("viewBox"), info.VbMinX, info.VbMinY, info.VbWidth, info.VbHeight);
      // A viewBox without a positive width and height counts as none, and this also cancels one
      // inherited from a farther pattern.
      info.HasViewBox = info.VbWidth > 0 && info.VbHeight > 0;
    }
    if (m->HasAttribute("patternUnits"))
      info.UserSpaceUnits = SameAsLowerAscii(m->GetAttribute("patternUnits"), "userspaceonuse");
    if (m->HasAttribute("patternContentUnits"))
      info.ContentBoundingBox = SameAsLowerAscii(m->GetAttribute("patternContentUnits"), "objectboundingbox");
    if (m->HasAttribute("patternTransform")) {
      info.HasTransform = true;
      info.PatternTransform = ParseTransform(m->GetAttribute("patternTransform"));
    }
    if (m->FirstElementChild()) {
      // A pattern without child elements keeps the content of the one it links to.
      info.Content = m;
      info.HasContent = true;
    }
    if (const TDOMElement* image = FindImageElement(m, 0)) {
      info.Href = GetHref(image);
      info.ImageX = ParseLengthPct(image->GetAttribute("x"), ViewportWidth);
      info.ImageY = ParseLengthPct(image->GetAttribute("y"), ViewportHeight);
      info.ImageWidth = ParseLengthPct(image->GetAttribute("width"), ViewportWidth);
      info.ImageHeight = ParseLengthPct(image->GetAttribute("height"), ViewportHeight);
    }
  }
  Patterns[id] = info;
  return info.Usable();
}

// Depth first search that returns the first image in document order, or null. Outside callers pass
// depth 0, which is what refills the budget.
const TDOMElement* TTavraSvgRendererBase::FindImageElement(const TDOMElement* element, int32_t depth) {
  if (!element || depth >= kMaxImageSearchDepth) return nullptr;
  // The budget is shared by the whole search. The depth limit alone would not be enough, because
  // groups whose uses point to further groups multiply the visits at each level.
  if (depth == 0) ImageSearchBudget = kImageSearchCalls;
  if (ImageSearchBudget <= 0) return nullptr;
  --ImageSearchBudget;
  const std::string tag = LowerCaseAscii(element->TagName);
  if (tag == "image") return element;
  if (tag == "use") {
    const std::string href = GetHref(element);
    if (href.size() < 2 || href[0] != '#') return nullptr;
    // A missing target comes back as null and is caught by the check at the top of the call.
    return FindImageElement(FindById(href.substr(1)), depth + 1);
  }
  for (const TDOMElement* child = element->FirstElementChild(); child; child = child->NextElementSibling())
    if (const TDOMElement* found = FindImageElement(child, depth + 1)) return found;
  return nullptr;
}

}  // namespace tavra
