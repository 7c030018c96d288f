// Feeds arbitrary text to the CSS side on its own: the first byte picks a reader (a whole
// style sheet with its media evaluated, a declaration block, a selector list, a media query
// list, a transform list and origin, a colour or length value with calc()); the rest is the
// text. Every reader must finish in bounded time and memory and never recurse deeply.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tavra/css/colors.h"
#include "tavra/css/cssparser.h"
#include "tavra/css/csstokens.h"
#include "tavra/css/lengths.h"
#include "tavra/css/media.h"
#include "tavra/css/selectors.h"
#include "tavra/css/style.h"
#include "tavra/css/stylesheet.h"
#include "tavra/css/transforms.h"
#include "tavra/base/types.h"

namespace {

tavra::TTavraMediaFeatures Screen() {
  tavra::TTavraMediaFeatures media;
  media.Clear();
  media.Width = media.DeviceWidth = 800;
  media.Height = media.DeviceHeight = 600;
  media.Color = 8;
  media.Resolution = 96;
  return media;
}

void Values(std::string_view text) {
  tavra::TTavraCssTokenList tokens = tavra::TokenizeCssNormalized(text, 1);
  for (const auto& token : tokens) {
    tavra::TTavraWebColor color;
    (void)tavra::ParseColorToken(*token, color);
    if (token->Kind == tavra::kCssFunctionBlock) {
      tavra::TTavraCssLength length;
      (void)tavra::ParseCalc(token->Children, false, true, length);
      (void)tavra::ParseMathFunction(token->Value, token->Children, length);
      (void)tavra::LengthToPx(length, tavra::TTavraUnitBasis{});
    }
  }
  tavra::TTavraWebColor color;
  (void)tavra::ParseWebColor(text, color);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0: {
      tavra::TTavraFontFaceRegistry fonts;
      tavra::TTavraStylesheet sheet;
      sheet.FontFaces = &fonts;
      sheet.AddCss(text, "http://example.com/a/b.css", data[0] & 0x10 ? 1 : 0);
      sheet.Prepare();
      sheet.EvaluateMedia(Screen());
      break;
    }
    case 1: {
      tavra::TTavraStyle style;
      style.AddDeclarations(text, "http://example.com/");
      tavra::TTavraCalcContext context{16, 16, 8, 8, 800, 600};
      style.ResolveAllDeferredCalc(context);
      break;
    }
    case 2: {
      tavra::TTavraCssSelectorList list = tavra::ParseSelectorText(text, data[0] & 0x10 ? 1 : 0, 0);
      tavra::SortSelectorsBySpecificity(list);
      break;
    }
    case 3: {
      auto list = tavra::ParseMediaQueryList(text);
      (void)list->Evaluate(Screen());
      break;
    }
    case 4: {
      tavra::TTavraTransformOps ops;
      tavra::ParseTransformList(text, ops);
      tavra::TTavraCssLength x, y;
      tavra::ParseTransformOrigin(text, x, y);
      break;
    }
    default:
      Values(text);
      break;
  }
  return 0;
}
