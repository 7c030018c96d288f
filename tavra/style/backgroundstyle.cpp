// The computed background of an element, filled from its background declarations.
#include <memory>

#include "tavra/base/stringid.h"
#include "tavra/css/background.h"
#include "tavra/css/style.h"
#include "tavra/dom/htmltag.h"
#include "tavra/host/container.h"
#include "tavra/style/stylecompute.h"

namespace tavra {

namespace {

// True only when both the base URL and the source text equal those of the previous background,
// because the same relative text under another base names a different resource. With no previous
// background everything counts as new.
bool AskedBefore(const TTavraBackground* previous, const std::string& url, const std::string& baseUrl) {
  if (!previous || previous->BaseUrl != baseUrl) return false;
  for (const auto& image : previous->Images)
    if (image && image->Kind == TTavraImage::ikUrl && image->Url == url) return true;
  return false;
}

}  // namespace

// Needs css.Color and css.FontMetrics to be computed already, and css.Background to still hold the
// element's last background. The new one is built aside in bg.
void FillBackground(TTavraCssProperties& css, const TTavraHtmlTag& element, const TTavraLengthContext& context) {
  auto bg = std::make_shared<TTavraBackground>();
  const TTavraStyle& d = element.Declarations;
  const TTavraElement* parentElement = element.GetParent();
  const TTavraCssProperties* parent = parentElement ? &parentElement->GetCss() : nullptr;
  auto resolve = [&](TTavraCssLength& length) { ResolveLengthInPlace(length, css.FontMetrics, context); };

  const TTavraPropertyValue& color = d.GetProperty(psid_background_color);
  // currentColor is replaced here by the element's own text colour, so painting gets a plain
  // colour. Without a parent background, inherit ends as transparent, like a missing declaration.
  if (color.Kind == vkColor) bg->Color = color.Color.IsCurrentColor ? css.Color : color.Color;
  else if (color.Kind == vkInherit && parent && parent->Background) bg->Color = parent->Background->Color;
  else bg->Color = TransparentColor();

  // Leaves at least one entry in the list whatever was declared. The lists are not stretched to
  // the number of images here.
  auto intList = [&](int32_t id, std::vector<int32_t>& into, int32_t fallback) {
    const TTavraPropertyValue& v = d.GetProperty(id);
    if (v.Kind == vkIntList && !v.IntList.empty()) into = v.IntList;
    else into = {fallback};
  };
  intList(psid_background_attachment, bg->Attachments, kBackgroundAttachmentScroll);
  intList(psid_background_repeat, bg->Repeats, kBackgroundRepeatRepeat);
  intList(psid_background_clip, bg->Clips, kBoxBorderBox);
  intList(psid_background_origin, bg->Origins, kBoxPaddingBox);
  for (auto [id, list] : {std::pair{psid_background_position_x, &bg->PositionsX},
                          std::pair{psid_background_position_y, &bg->PositionsY}}) {
    const TTavraPropertyValue& v = d.GetProperty(id);
    if (v.Kind == vkLengthList && !v.LengthList.empty()) *list = v.LengthList;
    else *list = {MakeCssLength(cssUnitsPercentage, 0)};
    // Runs over the default as well as declared values, on the copy in bg, so the declaration
    // keeps its relative lengths.
    for (TTavraCssLength& l : *list) resolve(l);
  }
  const TTavraPropertyValue& sizes = d.GetProperty(psid_background_size);
  if (sizes.Kind == vkSizeList && !sizes.SizeList.empty()) bg->Sizes = sizes.SizeList;
  else bg->Sizes = {MakeCssSize(MakeKeywordLength(0), MakeKeywordLength(0))};
  for (TTavraCssSize& s : bg->Sizes) {
    resolve(s.X);
    resolve(s.Y);
  }
  // Has to come before the image loop, where both AskedBefore and LoadImage use the base URL.
  const TTavraPropertyValue& baseUrl = d.GetProperty(psid_background_image_baseurl);
  if (baseUrl.Kind == vkString) bg->BaseUrl = std::string(baseUrl.Text);

  const TTavraPropertyValue& images = d.GetProperty(psid_background_image);
  // A value still holding var() or a deferred calc gives no images at all, while the colour and
  // the lists above still take effect.
  if (images.Kind == vkTokens && !images.HasVar && !images.DeferredCalc) {
    for (const TTavraCssTokenPtr& token : images.Tokens) {
      std::unique_ptr<TTavraImage> image = ParseCssImage(token.get());
      if (!image) continue;
      // Gradient lengths sit inside the parsed image, out of reach of the list handling above, so
      // they are resolved one by one. A stop without a length is left alone.
      if (TTavraGradient* g = image->Gradient.get()) {
        resolve(g->PositionX);
        resolve(g->PositionY);
        resolve(g->RadiusX);
        resolve(g->RadiusY);
        for (TTavraGradientColorStop& stop : g->Stops)
          if (stop.HasLength) resolve(stop.Length);
      }
      // The host loads (or refuses) the source as written; nothing here opens a file. A
      // source the element's last style already asked for is not asked for again.
      if (image->Kind == TTavraImage::ikUrl && !image->Url.empty() && context.Container &&
          !AskedBefore(css.Background.get(), image->Url, bg->BaseUrl))
        context.Container->LoadImage(image->Url, bg->BaseUrl, true);
      bg->Images.push_back(std::move(image));
    }
  }
  // Assigned last because AskedBefore reads the old background through css.Background. Replacing
  // it before the loop would lose that record and request unchanged images again.
  css.Background = std::move(bg);
}

}  // namespace tavra
