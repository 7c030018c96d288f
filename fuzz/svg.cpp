// Feeds arbitrary text to the SVG model: the first byte picks a reader (the whole
// preparation of an SVG file: recognition, DOCTYPE entities, the XML reader, indexing, the
// state of every element and every paint server it names; a style sheet; the value
// parsers; transform lists and path data); the rest is the text. Everything must finish in
// bounded time and memory and never recurse deeply.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tavra/svg/geometry.h"
#include "tavra/svg/prepare.h"
#include "tavra/svg/rendererbase.h"
#include "tavra/svg/styles.h"
#include "tavra/svg/values.h"

namespace {

using namespace tavra;

void Document(std::string_view input) {
  (void)IsSvgText(input);
  (void)IsSvgBuffer(reinterpret_cast<const uint8_t*>(input.data()), static_cast<int64_t>(input.size()));
  std::string text(input);
  RemoveDoctype(text);
  TTavraSvgRendererBase r;
  if (!r.SetDocument(ParseXmlStream(text))) return;
  r.ViewportWidth = 100;
  r.ViewportHeight = 50;
  // Every element's state, parents first, through an explicit stack.
  struct TFrame {
    const TDOMElement* Element;
    size_t Depth;
  };
  std::vector<TTavraSvgState> states{r.State};
  std::vector<TFrame> stack;
  if (const TDOMElement* first = r.Root->FirstElementChild()) stack.push_back({first, 1});
  while (!stack.empty()) {
    const TFrame f = stack.back();
    stack.pop_back();
    if (const TDOMElement* next = f.Element->NextElementSibling()) stack.push_back({next, f.Depth});
    states.resize(f.Depth + 1);
    r.ComputeState(states[f.Depth - 1], f.Element, states[f.Depth]);
    for (const std::string* url : {&states[f.Depth].FillUrl, &states[f.Depth].StrokeUrl}) {
      if (url->empty()) continue;
      (void)r.ResolveGradient(*url);
      TTavraSvgPatternInfo info;
      (void)r.GetPatternInfo(*url, info);
    }
    r.ApplyTransformAttr(f.Element);
    (void)ParsePathData(f.Element->GetAttribute("d"));
    if (const TDOMElement* child = f.Element->FirstElementChild()) stack.push_back({child, f.Depth + 1});
  }
}

void Values(std::string_view text) {
  TTavraSingleArray list;
  ParseNumberList(text, list);
  ParseDashArray(text, list);
  float a, b, c, d;
  ParseViewBox(text, a, b, c, d);
  (void)TryParseLength(text, a);
  (void)ParseFontSize(text, 16);
  (void)ParseLengthPct(text, 100);
  TTavraWebColor color;
  (void)ParseSvgColor(text, color);
  (void)FirstFontFamily(text);
  (void)ExtractUrlId(text);
  TTavraSvgState state;
  ParseFontShorthand(text, state);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      TTavraSvgStyleRules rules;
      ParseStyleSheet(rules, text);
      TTavraSvgDeclarations declarations;
      ParseDeclarations(declarations, text);
      (void)GetStyleProperty(text, "fill");
      break;
    }
    case 1:
      Values(text);
      break;
    case 2:
      (void)ParseTransform(text);
      (void)ParsePathData(text);
      break;
    default:
      Document(text);
      break;
  }
  return 0;
}
