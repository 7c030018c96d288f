#include "gui/window/appview.h"

#include <gtkmm.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "gui/common.h"
#include "gui/messagebox.h"
#include "gui/osutil.h"
#include "gui/resources.h"
#include "tavra/document/document.h"
#include "tavra/dom/element.h"
#include "toolkit/luminance.h"

namespace pelmor::gui {

std::string AppFontCss(double fontPixels, double scale, const std::string& fontName, int red, int green, int blue) {
  long size = scale > 0 ? std::lround(std::fabs(fontPixels) / scale) : 0;
  if (size == 0) size = 12;
  char colour[16];
  std::snprintf(colour, sizeof colour, "#%.2x%.2x%.2x", red & 0xFF, green & 0xFF, blue & 0xFF);
  return "font:" + std::to_string(size) + "px " + CssQuotedName(fontName) + ";color:" + colour;
}

namespace {

TColorRgb ToColorRgb(const pelmor::toolkit::TRgba& c) {
  using pelmor::toolkit::ColorByte;
  return TColorRgb(ColorByte(c.Red)) | TColorRgb(ColorByte(c.Green)) << 8 | TColorRgb(ColorByte(c.Blue)) << 16;
}

}  // namespace

void UseThemeColours() {
  GetOSUtil().WindowColor = [] { return ToColorRgb(pelmor::toolkit::ThemeWindowColor()); };
  GetOSUtil().WindowTextColor = [] { return ToColorRgb(pelmor::toolkit::ThemeWindowTextColor()); };
}

void UseProgramResources(TAppHtmlView& view) {
  view.Core().Container().OnLoadResource = [](const std::string& name, std::string& bytes) {
    std::string_view data;
    if (!FindResource(name, data)) return false;
    bytes.assign(data);
    return true;
  };
}

TAppHtmlView::TAppHtmlView() {
  SetBorderStyle(pelmor::toolkit::TBorderStyle::bsNone);
  // Out of the Tab order, yet a click focuses it: Ctrl+C and Ctrl+A then reach its text.
  SetTabStop(false);
  // The window's own colour, whatever the theme: pages draw on it with the theme's text colour.
  SetDefaultColor();
  // The form's layout gives the size; the page then decides the height.
  SetPreferredSize(-1, -1);
  SetMinimumSize(1, 1);
  // Drawn by the program: a screen reader reads the page's text (forms may name it).
  SetAccessible(pelmor::toolkit::TAccessibleRole::arDocument, "", [this] { return AccessibleText(); });
}

void TAppHtmlView::FontInfo(double& cssPixels, std::string& family, pelmor::toolkit::TRgba& colour) const {
  auto context = Widget().get_style_context();
  const Pango::FontDescription font = context->get_font(context->get_state());
  double pixels = font.get_size() / double(PANGO_SCALE);
  // Points to pixels of the screen's resolution.
  if (!font.get_size_is_absolute()) pixels = pixels * 96.0 / 72.0 * ScaleFactor();
  cssPixels = ScaleFactor() > 0 ? pixels / ScaleFactor() : pixels;
  family = font.get_family();
  colour = ForegroundColor();
}

std::string TAppHtmlView::DefaultFontCss() const {
  double cssPixels = 0;
  std::string family;
  pelmor::toolkit::TRgba text;
  FontInfo(cssPixels, family, text);
  auto byte = [](double v) { return static_cast<int>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
  return AppFontCss(cssPixels * ScaleFactor(), ScaleFactor(), family, byte(text.Red), byte(text.Green),
                    byte(text.Blue));
}

void TAppHtmlView::ShowHtml(const std::string& html) {
  Core().SetColorScheme(CurrentColorScheme() == TBoxColorScheme::Dark ? tavra::TTavraColorScheme::pcsDark
                                                                      : tavra::TTavraColorScheme::pcsLight);
  LoadHtml(html, "");
  fittedWidth_ = -1;
  FitHeight();
}

void TAppHtmlView::FitHeight() {
  tavra::TTavraDocument* document = GetDocument();
  if (!document) return;
  const double scale = ScaleFactor();
  int requestedWidth = -1, requestedHeight = -1;
  Widget().get_size_request(requestedWidth, requestedHeight);
  // Before the first allocation the width is the one asked for (the About box's 460).
  int width = ClientWidth();
  if (requestedWidth > 1 && (!Widget().get_realized() || width <= 1)) width = requestedWidth;
  document->Layout(static_cast<float>(std::lround(width / scale)));
  fittedWidth_ = width;
  const int height = static_cast<int>(std::ceil(document->GetContentHeight() * scale));
  if (height != fittedHeight_ || requestedHeight != std::max(1, height)) {
    fittedHeight_ = height;
    // Only the height follows the page: a width asked for stays.
    Widget().set_size_request(requestedWidth, std::max(1, height));
  }
}

void TAppHtmlView::Resized(int width, int height) {
  tavra::TTavraHtmlView::Resized(width, height);
  // A new width gives the page new lines; the same width needs no second layout.
  if (width != fittedWidth_) FitHeight();
}

std::string TAppHtmlView::PlainText() const {
  // Copied or described, a page reads as it shows: its lines stay apart.
  return AccessibleText();
}

std::string TAppHtmlView::AccessibleText() const {
  // The page's lines as a person sees them, as copying reads them: the edge of a block
  // (a flex item too) or a <br> ends a line; bold, links and coloured runs stay within it;
  // collapsible spaces read as one.
  std::string text;
  tavra::TTavraDocument* document = GetDocument();
  if (!document || !document->Root) return text;
  auto endLine = [&text] {
    while (!text.empty() && text.back() == ' ') text.pop_back();
    if (!text.empty() && text.back() != '\n') text += '\n';
  };
  const tavra::TTavraElement* lastBlock = nullptr;
  // Walked with a stack: pages come from our own code, but depth is not trusted anyway.
  std::vector<const tavra::TTavraElement*> stack{document->Root};
  while (!stack.empty()) {
    const tavra::TTavraElement* element = stack.back();
    stack.pop_back();
    if (!element || element->IsComment() || element->GetCss().Display == tavra::kDisplayNone) continue;
    if (element->IsBreak()) {
      while (!text.empty() && text.back() == ' ') text.pop_back();
      text += '\n';
      continue;
    }
    if (element->IsText()) {
      const tavra::TTavraElement* block = tavra::TTavraDocument::EnclosingBlock(element);
      if (lastBlock && block != lastBlock) endLine();
      lastBlock = block;
      const tavra::TTavraElement* parent = element->GetParent();
      const uint8_t ws = parent ? parent->GetCss().WhiteSpace : uint8_t{tavra::kWhiteSpaceNormal};
      if (!element->IsCollapsibleSpace() || ws == tavra::kWhiteSpacePre || ws == tavra::kWhiteSpacePreWrap) {
        element->AppendText(text);
      } else {
        std::string space;
        element->AppendText(space);
        if (ws == tavra::kWhiteSpacePreLine && space.find('\n') != std::string::npos) {
          while (!text.empty() && text.back() == ' ') text.pop_back();
          text += '\n';
        } else if (!text.empty() && text.back() != ' ' && text.back() != '\n') {
          text += ' ';
        }
      }
      continue;
    }
    const auto& children = element->GetChildren();
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
  return text;
}

void TAppHtmlView::SetAccessibleName(const std::string& name) {
  SetAccessible(pelmor::toolkit::TAccessibleRole::arDocument, name, [this] { return AccessibleText(); });
}

}  // namespace pelmor::gui
