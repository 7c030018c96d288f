/*
 * Turns picture elements into styled, measured and painted boxes, with the container doing the
 * loading, measuring and drawing. Attributes become CSS declarations first; computing styles then
 * requests the picture and starts its animation, layout asks for the content size, and painting
 * draws the current frame. Where the container reports no picture size, both measuring and
 * painting fall back to the alt text through the same wrapping routine. The animation cursor is
 * shared state: it is tied to the source and container it was started with and must go back to
 * that container.
 */
#include "tavra/document/elimage.h"

#include <cmath>

#include "tavra/base/strutils.h"
#include "tavra/base/stringid.h"
#include "tavra/css/borders.h"
#include "tavra/css/keywords.h"
#include "tavra/document/document.h"
#include "tavra/host/container.h"
#include "tavra/host/paintrecords.h"
#include "tavra/images/frames.h"
#include "tavra/layout/renderitem.h"

namespace tavra {

namespace {

// Font- and viewport-relative units need the document; without one the length resolves against
// base alone.
float LengthPx(const TTavraElement& e, const TTavraCssLength& length, float base) {
  if (const TTavraDocument* document = e.GetDocument())
    return document->ToPixels(length, e.GetCss().FontMetrics, base);
  return length.Resolve(base);
}

// Rounds the edges and derives the size from them, so boxes that touch still touch after rounding.
// From 10.4 with width 5.2 the edges are 10 and 16, giving width 6, and a neighbour at 15.6 also
// starts at 16.
TTavraPosition RoundedBox(const TTavraRenderItem* item, float x, float y) {
  const float left = std::round(item->Pos.X + x), top = std::round(item->Pos.Y + y);
  const float right = std::round(item->Pos.X + x + item->Pos.Width);
  const float bottom = std::round(item->Pos.Y + y + item->Pos.Height);
  return MakePosition(left, top, right - left, bottom - top);
}

}  // namespace

std::string WrapAltText(std::string_view text, float limit, TTavraContainer* container, TTavraFontHandle font,
                        int32_t& lines) {
  lines = 1;
  // Text that fits, or cannot be measured, is returned unchanged with its spaces, as one line.
  if (!container || container->TextWidth(text, font) <= limit) return std::string(text);
  std::string out, line;
  lines = 0;
  size_t p = 0;
  // At 10 pixels a character and a limit of 80, "a red apple pie" gives "a red", "apple" and
  // "pie": "a red apple" needs 110 and "apple pie" needs 90. After the last word p is one past the
  // size, which ends the loop.
  while (p <= text.size()) {
    size_t end = text.find(' ', p);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view word = text.substr(p, end - p);
    p = end + 1;
    // Runs of spaces produce empty words, which are dropped, so the wrapped text has single
    // spaces.
    if (word.empty()) continue;
    const std::string joined = line.empty() ? std::string(word) : line + " " + std::string(word);
    if (!line.empty() && container->TextWidth(joined, font) > limit) {
      out += line + "\n";
      ++lines;
      line = std::string(word);
    } else {
      line = joined;
    }
  }
  // The line still being filled has not been written or counted yet.
  out += line;
  ++lines;
  return out;
}

TTavraElImage::TTavraElImage(TTavraDocument* document) : TTavraHtmlTag(document) {
  Css = InitialCss(kDisplayInlineBlock);
}

// The container owns the cursor and was given this element, so it has to be told before the
// element goes away.
TTavraElImage::~TTavraElImage() { StopAnimation(); }

// Presentational attributes are added as declarations, so they take part in styling like other
// CSS. hspace and vspace each set two opposite margins.
void TTavraElImage::ParseOwnAttributes() {
  GetAttr(Src, "src", "");
  GetAttr(Alt, "alt", "");
  std::string value;
  GetAttr(value, "width", "");
  AddLengthFromHtml(psid_width, value);
  GetAttr(value, "height", "");
  AddLengthFromHtml(psid_height, value);
  GetAttr(value, "hspace", "");
  AddPxFromHtml(psid_margin_left, value);
  AddPxFromHtml(psid_margin_right, value);
  GetAttr(value, "vspace", "");
  AddPxFromHtml(psid_margin_top, value);
  AddPxFromHtml(psid_margin_bottom, value);
  GetAttr(value, "align", "");
  const std::string align = LowerCaseAscii(value);
  // left and right mean float; the other known values are translated for vertical-align, and an
  // unknown one adds nothing.
  int32_t id = psid_vertical_align;
  std::string css;
  if (align == "left" || align == "right") {
    id = psid_float;
    css = align;
  } else if (align == "top" || align == "bottom" || align == "middle" || align == "baseline") {
    css = align;
  } else if (align == "texttop") {
    css = "text-top";
  } else if (align == "absmiddle" || align == "center") {
    css = "middle";
  } else if (align == "absbottom") {
    css = "bottom";
  }
  if (!css.empty()) Declarations.AddPropertyText(id, css, std::string(), false);
  TTavraHtmlTag::ParseOwnAttributes();
}

void TTavraElVideo::ParseOwnAttributes() {
  TTavraElImage::ParseOwnAttributes();
  // The poster stands in only when there is no src, so the base class has to read src first.
  if (Src.empty()) GetAttr(Src, "poster", "");
}

void TTavraElImage::ComputeStyles(bool recursive) {
  TTavraHtmlTag::ComputeStyles(recursive);
  if (Src.empty()) {
    StopAnimation();
    return;
  }
  TTavraContainer* container = GetContainer();
  if (!container) return;
  const TTavraCssProperties& c = GetCss();
  // The last argument is true when both width and height are set, which means the box does not
  // depend on the picture's own size.
  container->LoadImage(Src, std::string(), !c.Width.IsKeyword() && !c.Height.IsKeyword());
  UpdateAnimation();
}

void TTavraElImage::UpdateAnimation() {
  if (Src.empty()) {
    StopAnimation();
    return;
  }
  // Called after each style computation, so a running animation for the same source is kept
  // instead of starting over. If none was available, nothing is stored and the next call asks
  // again.
  if (Animation && AnimationSrc == Src) return;
  StopAnimation();
  TTavraContainer* container = GetContainer();
  if (!container) return;
  TTavraAnimatedImage* animation = container->GetAnimation(Src, std::string());
  if (!animation) return;
  if (TTavraAnimationCursor* cursor = container->StartAnimation(this, animation)) {
    Animation = cursor;
    AnimationSrc = Src;
    AnimationHost = container;
  }
}

void TTavraElImage::StopAnimation() {
  // The cursor goes back to the container that started it. Clearing the fields makes a second call
  // harmless.
  if (Animation && AnimationHost) AnimationHost->StopAnimation(Animation);
  Animation = nullptr;
  AnimationHost = nullptr;
  AnimationSrc.clear();
}

void TTavraElImage::GetContentSize(TTavraSizeF& size, float availableWidth) {
  size = TTavraSizeF{};
  TTavraContainer* container = GetContainer();
  if (!container) return;
  container->GetImageSize(Src, std::string(), size);
  const TTavraCssProperties& c = GetCss();
  // One nonzero dimension is enough to count as a picture; the rest measures alt text, at first as
  // a single line.
  if (size.Width != 0 || size.Height != 0 || Alt.empty() || !c.Font) return;
  size.Width = container->TextWidth(Alt, c.Font);
  size.Height = c.FontMetrics.Height;
  if (!c.Width.IsKeyword() && c.Height.IsKeyword()) {
    const float w = LengthPx(*this, c.Width, availableWidth);
    // A percentage height is left out because there is no height here to resolve it against.
    if (w > 0) size.Width = w;
  } else if (!c.Height.IsKeyword() && c.Width.IsKeyword() && c.Height.UnitKind() != cssUnitsPercentage) {
    const float h = LengthPx(*this, c.Height, 0);
    if (h > 0) size.Height = h;
  } else if (c.Width.IsKeyword() && c.Height.IsKeyword() && !c.MaxWidth.IsKeyword()) {
    const float mw = LengthPx(*this, c.MaxWidth, availableWidth);
    if (mw > 0 && mw < size.Width) {
      int32_t lines = 1;
      // Only the line count is wanted. Text 250 wide under a max-width of 100 that wraps to 3
      // lines of height 16 gives 100 by 48.
      WrapAltText(Alt, mw, container, c.Font, lines);
      size.Width = mw;
      size.Height = static_cast<float>(lines) * c.FontMetrics.Height;
    }
  }
}

void TTavraElImage::Draw(TTavraDeviceContext dc, const TTavraPosition*clip, TTavraRenderItem* item, float x,
                         float y) {
  if (!item) return;
  TTavraContainer* container = GetContainer();
  const TTavraPosition box = RoundedBox(item, x, y);
  if (clip && !clip->Intersects(box.X, box.Y, box.Width, box.Height)) return;
  if (box.Width <= 0 || box.Height <= 0 || !container) return;
  const TTavraCssProperties& c = GetCss();
  TTavraSizeF size{};
  container->GetImageSize(Src, std::string(), size);
  if (size.Width > 0 || size.Height > 0) {
    TTavraBackgroundPaint paint;
    paint.BorderBox = box;
    // The content box is grown to the border box because the radii are resolved against the outer
    // size, while the picture itself fills only the content box.
    paint.BorderBox.Grow(item->Paddings);
    paint.BorderBox.Grow(item->Borders);
    paint.ClipBox = paint.BorderBox;
    paint.Radii = ResolveBorderRadii(c, paint.BorderBox.Width, paint.BorderBox.Height);
    paint.TileRect = box;
    paint.Repeat = kBackgroundRepeatNoRepeat;
    container->DrawImage(dc, paint, Src, std::string(), Animation ? Animation->CurrentFrame() : 0);
    return;
  }
  if (Alt.empty() || !c.Font) return;
  container->SetClip(TTavraBorderRadii{}, box.X, box.Y, box.Width, box.Height);
  int32_t lines = 1;
  // The extra pixel makes up for rounding: text measured at 100.4 may get a box of 100 and would
  // otherwise wrap although layout gave it one line.
  const std::string wrapped = WrapAltText(Alt, box.Width + 1, container, c.Font, lines);
  float top = box.Y;
  size_t p = 0;
  while (p <= wrapped.size()) {
    size_t end = wrapped.find('\n', p);
    if (end == std::string::npos) end = wrapped.size();
    const std::string_view line = std::string_view(wrapped).substr(p, end - p);
    container->DrawText(dc, line, c.Font, c.Color, box.X, top, container->TextWidth(line, c.Font),
                        c.FontMetrics.Height);
    top += c.FontMetrics.Height;
    p = end + 1;
  }
  // Must match the SetClip above, or the clip would stay in force for later drawing.
  container->DelClip();
}

std::unique_ptr<TTavraRenderItem> TTavraElImage::CreateRenderItem(TTavraRenderItem* parentItem) {
  // Without an item the picture takes no part in layout or painting.
  if (GetCss().Display == kDisplayNone) return nullptr;
  auto item = std::make_unique<TTavraRenderImage>(this);
  item->SetParent(parentItem);
  return item;
}

void TTavraElImage::GetDebugName(std::string& name) const { name = "img src=\"" + Src + "\""; }

void TTavraElVideo::GetDebugName(std::string& name) const {
  GetTagName(name);
  if (!Src.empty()) name += " poster=\"" + Src + "\"";
}

}  // namespace tavra
