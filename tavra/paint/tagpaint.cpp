/*
 * Paints a single laid-out box through the container's drawing calls. DrawElementBox takes either
 * of two ways: a text run is drawn piece by piece with its selection highlight and decoration
 * lines, while any other element gets background, borders and outline, then a list marker if it
 * has one, then its own Draw. Positions in the render item are relative to the origin x, y that
 * the caller passes, and are moved to device coordinates here. The optional clip is used to pass
 * over boxes outside it and, for the root, as the area its background fills. Later calls paint
 * over earlier ones, so their order is the stacking order within the box.
 */
#include "tavra/paint/tagpaint.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "tavra/css/borders.h"
#include "tavra/css/computed.h"
#include "tavra/css/listmarkers.h"
#include "tavra/document/document.h"
#include "tavra/dom/element.h"
#include "tavra/layout/renderitem.h"

namespace tavra {

namespace {

// Decoration lines go to DrawLine, which reads border-style numbers: dotted and dashed
// must keep the same numbers in both lists.
static_assert(int{kTextDecorationStyleDotted} == int{kBorderStyleDotted} &&
              int{kTextDecorationStyleDashed} == int{kBorderStyleDashed});

// Selected text is highlighted in translucent blue.
const TTavraWebColor kSelectionColor{0x33, 0x99, 0xFF, 0x66, 0};

// Accepts a null element, so a caller can ask for the container first and test both pointers
// together afterwards.
TTavraContainer* ContainerOf(const TTavraElement* e) {
  const TTavraDocument* d = e ? e->GetDocument() : nullptr;
  return d ? d->Container : nullptr;
}

// The result points into e's computed style and its ImageSize callback holds the container
// pointer, so it must not outlive either. DrawLayers builds a new one for each call.
TTavraBackgroundBox BoxInfo(TTavraElement* e, const TTavraRenderItem* item, TTavraContainer* container) {
  TTavraBackgroundBox box;
  box.Css = &e->GetCss();
  box.Paddings = item->Paddings;
  box.Borders = item->Borders;
  box.IsRoot = e->IsRoot();
  if (container)
    box.ImageSize = [container](const std::string& url, const std::string& base, TTavraSizeF& size, bool& ratioOnly,
                                float& ratio) { container->GetImageSizeAndRatio(url, base, size, ratioOnly, ratio); };
  return box;
}

// A decimal attribute value, saturating at the 32-bit limits; 0 when it is no number.
int32_t ListIndexValue(const std::string& text) {
  size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) i = 1;
  // An empty string or a lone sign has no digits and counts as 0.
  if (i >= text.size()) return 0;
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return 0;
    // Once v has passed INT32_MAX no more digits are added, so it cannot overflow 64 bits, yet the
    // rest of the text is still checked for non-digits. "99999999999" stops growing at 9999999999
    // and is clamped to 2147483647, while "12a" gives 0.
    if (v <= INT32_MAX) v = v * 10 + (text[i] - '0');
  }
  if (negative) v = -v;
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

TTavraWebColor Resolved(TTavraWebColor c, const TTavraCssProperties& css) { return c.IsCurrentColor ? css.Color : c; }

// Decoration lines under the content of an inline box, with gaps where replaced boxes stand.
class TDecorationWalk {
 public:
  // The content rectangle is one fragment in device coordinates, and x, y is the offset that
  // brings the items' positions into the same coordinates.
  TDecorationWalk(const TTavraCssProperties& css, TTavraContainer& container, TTavraDeviceContext dc,
                  const TTavraPosition& content, float x, float y)
      : css_(css), container_(container), dc_(dc), c_(content), x_(x), y_(y), start_(content.X) {
    color_ = Resolved(css.TextDecorationColor, css);
  }

  // Draws from start_ up to each replaced box that meets the fragment, then moves start_ past that
  // box, and finally draws the rest. With content from 0 to 100, an image from 40 to 60 and the
  // next box on that line starting at 65, the pieces are 0 to 40 and 65 to 100. start_ is used up
  // by this, so an object serves for one run.
  void Run(const TTavraRenderItem* item) {
    // Nested inline boxes are walked with a list of pending children, not by recursion.
    struct TLevel {
      const TTavraRenderItem* Item;
      size_t Next;
    };
    std::vector<TLevel> stack{{item, 0}};
    while (!stack.empty()) {
      TLevel& level = stack.back();
      if (level.Next >= level.Item->Children.size()) {
        stack.pop_back();
        continue;
      }
      // Next is advanced before any push: push_back may move the vector's storage, after which the
      // reference level must not be used.
      const size_t index = level.Next++;
      const TTavraRenderItem* r = level.Item->Children[index].get();
      const TTavraElement* e = r->Element;
      if (!e) continue;
      if (!e->IsReplaced() && e->GetCss().Display == kDisplayInline) {
        // An inline box has no rectangle of its own; its children are tested one by one.
        stack.push_back({r, 0});
        continue;
      }
      const TTavraPosition b = Moved(r->Pos);
      // The comparisons are strict, so a box that only touches the fragment's edge, such as one on
      // the line directly below, does not count.
      if (!(b.Right() > c_.X && b.X < c_.Right() && Overlaps(b))) continue;
      if (e->IsReplaced()) {
        float end = b.Right();
        const TTavraRenderItem* next =
            index + 1 < level.Item->Children.size() ? level.Item->Children[index + 1].get() : nullptr;
        // The gap reaches to the next sibling when that stands on the same line, and to the
        // fragment's right edge when there is no sibling left. If the next sibling is on another
        // line, the gap ends with the replaced box itself.
        if (next && Overlaps(Moved(next->Pos))) end = std::max(end, Moved(next->Pos).X);
        else if (!next) end = c_.Right();
        Segment(start_, b.X);
        start_ = end;
      }
    }
    Segment(start_, c_.Right());
  }

 private:
  TTavraPosition Moved(TTavraPosition p) const {
    p.X += x_;
    p.Y += y_;
    return p;
  }
  bool Overlaps(const TTavraPosition& b) const { return b.Y < c_.Bottom() && b.Bottom() > c_.Y; }
  void Segment(float x1, float x2) {
    // Drops empty pieces, as when a replaced box stands at the very start or end of the fragment.
    if (!(x2 > x1)) return;
    const TTavraFontMetrics& m = css_.FontMetrics;
    const uint32_t lines = css_.TextDecorationLine;
    // Each row pairs a bit of TextDecorationLine with a height; several bits may be set at once.
    // For a top of 100, an ascent of 12 and an x-height of 8 the lines lie at 114, 100 and 108.
    // DrawRunDecorations uses the same formulas, and the two must agree for lines to match between
    // inline boxes and plain runs.
    const struct {
      uint32_t Bit;
      float Y;
    } rows[3] = {{1, c_.Y + m.Ascent + 2}, {2, c_.Y}, {4, c_.Y + m.Ascent - m.XHeight / 2}};
    for (const auto& row : rows)
      if (lines & row.Bit) container_.DrawLine(dc_, color_, css_.TextDecorationStyle, x1, row.Y, x2, row.Y, 1.0f);
  }

  const TTavraCssProperties& css_;
  TTavraContainer& container_;
  TTavraDeviceContext dc_;
  TTavraPosition c_;
  // start_ is the left end of the part of the line not yet drawn.
  float x_, y_, start_;
  TTavraWebColor color_;
};

// The decoration lines of a run whose parent is not an inline box (an inline box draws them
// across its fragments itself), from the run's left edge to its right edge.
void DrawRunDecorations(const TTavraElement* run, TTavraContainer& container, TTavraDeviceContext dc,
                        const TTavraPosition& box) {
  // Lines, colour, font and metrics are taken from the direct parent; the run's own style is not
  // consulted.
  const TTavraElement* parent = run->GetParent();
  if (!parent || !(box.Width > 0)) return;
  const TTavraCssProperties& css = parent->GetCss();
  if (css.Display == kDisplayInline || css.TextDecorationLine == 0 || !css.Font) return;
  const TTavraWebColor color = Resolved(css.TextDecorationColor, css);
  const TTavraFontMetrics& m = css.FontMetrics;
  const struct {
    uint32_t Bit;
    float Y;
  } rows[3] = {{1, box.Y + m.Ascent + 2}, {2, box.Y}, {4, box.Y + m.Ascent - m.XHeight / 2}};
  for (const auto& row : rows)
    if (css.TextDecorationLine & row.Bit)
      container.DrawLine(dc, color, css.TextDecorationStyle, box.X, row.Y, box.Right(), row.Y, 1.0f);
}

void DrawLayers(TTavraElement* e, TTavraBackground& bg, TTavraDeviceContext dc, TTavraRenderItem* item,
                TTavraContainer& container, const TTavraPosition& content, const TTavraPosition* fixedRect,
                const TTavraBorderRadii* radii, const TTavraPosition* rootClip) {
  const TTavraBackgroundBox info = BoxInfo(e, item, &container);
  // Layers are painted from the last index down, so layer 0 ends up on top, as CSS orders
  // background layers.
  for (int32_t k = bg.LayerCount() - 1; k >= 0; --k) {
    TTavraBackgroundPaint paint;
    if (!bg.PrepareLayer(k, info, paint, fixedRect, content)) continue;
    if (radii) paint.Radii = *radii;
    // With a root clip the painted area becomes the whole clip instead of the element's box; the
    // tile keeps the place PrepareLayer gave it. This comes before the rounding so that the
    // replaced boxes are rounded too.
    if (rootClip) {
      paint.ClipBox = *rootClip;
      paint.BorderBox = *rootClip;
    }
    paint.ClipBox.RoundToPixels();
    paint.BorderBox.RoundToPixels();
    paint.TileRect.RoundToPixels();
    if (!radii) {
      // A tile that fits the origin box but reaches past its far edge is moved back inside.
      TTavraPosition& t = paint.TileRect;
      const TTavraPosition& o = paint.BorderBox;
      // Works on rounded values, so a tile pushed over the edge by rounding is caught: in a border
      // box from 0 to 100, a tile 40 wide at 61 is moved to 60. Tiles larger than the box stay
      // where they are.
      if (t.Width <= o.Width && t.Right() > o.Right()) t.X = o.Right() - t.Width;
      if (t.Height <= o.Height && t.Bottom() > o.Bottom()) t.Y = o.Bottom() - t.Height;
    }
    DrawBackgroundLayer(bg, dc, k, paint, container, e->GetCss().Color);
  }
}

}  // namespace

// With ownOnly false this applies the CSS rule that a root without a background shows the body's.
// The inner calls pass ownOnly true, which keeps root and body from asking each other without end.
// The returned pointer belongs to the element's style, and null means nothing to paint.
TTavraBackground* GetElementBackground(TTavraElement* element, bool ownOnly) {
  if (!element) return nullptr;
  TTavraBackground* bg = element->GetCss().Background.get();
  const bool empty = !bg || bg->IsEmpty();
  if (ownOnly) return empty ? nullptr : bg;
  if (empty) {
    if (!element->IsRoot()) return nullptr;
    for (TTavraElement* child : element->GetChildren())
      if (child && child->IsBody()) return GetElementBackground(child, true);
    return nullptr;
  }
  // The other half of the rule: when the parent has no background of its own, the body's is
  // painted there, and painting it here again would double translucent colours.
  if (element->IsBody() && element->GetParent() && !GetElementBackground(element->GetParent(), true)) return nullptr;
  return bg;
}

void DrawBackgroundLayer(const TTavraBackground& bg, TTavraDeviceContext dc, int32_t index,
                         const TTavraBackgroundPaint& paint, TTavraContainer& container, TTavraWebColor currentColor) {
  // Only the colour layer can do without a tile; images and gradients with an empty tile are
  // skipped.
  const bool tiled = paint.TileRect.Width > 0 && paint.TileRect.Height > 0;
  switch (bg.LayerKind(index)) {
    case lkColor: container.DrawSolidFill(dc, paint, bg.Color); break;
    case lkImage:
      if (tiled) container.DrawImage(dc, paint, bg.Images[static_cast<size_t>(index)]->Url, bg.BaseUrl, 0);
      break;
    case lkLinear:
      if (tiled)
        if (auto layer = bg.BuildLinearLayer(index, paint, currentColor)) container.DrawLinearGradient(dc, paint, *layer);
      break;
    case lkRadial:
      if (tiled)
        if (auto layer = bg.BuildRadialLayer(index, paint, currentColor)) container.DrawRadialGradient(dc, paint, *layer);
      break;
    case lkConic:
      if (tiled)
        if (auto layer = bg.BuildConicLayer(index, paint, currentColor)) container.DrawConicGradient(dc, paint, *layer);
      break;
    default: break;
  }
}

// Inline boxes and table rows are painted once per fragment in the first branch, everything else
// as one border box below it.
void DrawElementBackground(TTavraElement* e, TTavraDeviceContext dc, const TTavraPosition* clip,
                           TTavraRenderItem* item, float x, float y) {
  TTavraContainer* container = ContainerOf(e);
  if (!e || !item || !container) return;
  const TTavraCssProperties& css = e->GetCss();
  if (css.Display == kDisplayInline || css.Display == kDisplayTableRow) {
    TTavraBackground* bg = GetElementBackground(e, false);
    std::vector<TTavraPosition> fragments;
    item->GetBoxRects(fragments);
    bool decorated = false;
    // An inline box that holds only replaced children and white space gets no decoration lines
    // from this function.
    for (const TTavraElement* child : e->GetChildren())
      if (child && !child->IsReplaced() && !child->IsWhiteSpace()) decorated = true;
    for (size_t i = 0; i < fragments.size(); ++i) {
      TTavraPosition border = fragments[i];
      border.X += x;
      border.Y += y;
      // Fragment rectangles include the margins, so these come off first to reach the border box,
      // then borders and paddings to reach the content box.
      border.Shrink(item->Margins);
      if (clip && !clip->Intersects(border.X, border.Y, border.Width, border.Height)) continue;
      TTavraPosition content = border;
      content.Shrink(item->Borders);
      content.Shrink(item->Paddings);
      // Only the outer ends of the whole inline box get side borders and rounded corners. Of three
      // fragments the first has the left side, the second just top and bottom, the last the right
      // side; a single fragment is both first and last and gets all four. The index counts
      // fragments outside the clip too, so a partly visible box keeps its open ends.
      const bool first = i == 0, last = i + 1 == fragments.size();
      TTavraBorders sides;
      ClearBorders(sides);
      TTavraBorders full;
      ResolveBorderWidths(full, css);
      sides.Top = full.Top;
      sides.Bottom = full.Bottom;
      const TTavraBorderRadii all = ResolveBorderRadii(css, border.Width, border.Height);
      if (first) {
        sides.Left = full.Left;
        sides.Radii.TopLeftX = all.TopLeftX;
        sides.Radii.TopLeftY = all.TopLeftY;
        sides.Radii.BottomLeftX = all.BottomLeftX;
        sides.Radii.BottomLeftY = all.BottomLeftY;
      }
      if (last) {
        sides.Right = full.Right;
        sides.Radii.TopRightX = all.TopRightX;
        sides.Radii.TopRightY = all.TopRightY;
        sides.Radii.BottomRightX = all.BottomRightX;
        sides.Radii.BottomRightY = all.BottomRightY;
      }
      if (bg) DrawLayers(e, *bg, dc, item, *container, content, nullptr, &sides.Radii, nullptr);
      if (sides.HasVisibleSide()) {
        TTavraPosition rounded = border;
        rounded.RoundToPixels();
        container->DrawBorders(dc, sides, false, rounded.X, rounded.Y, rounded.Width, rounded.Height);
      }
      if (decorated && css.TextDecorationLine != 0) TDecorationWalk(css, *container, dc, content, x, y).Run(item);
    }
    return;
  }

  // Pos is the content box; growing it by paddings and then borders gives the border box. A width
  // of 100 with paddings of 10 and borders of 2 becomes 124.
  TTavraPosition box = MakePosition(x + item->Pos.X, y + item->Pos.Y, item->Pos.Width, item->Pos.Height);
  TTavraPosition border = box;
  border.Grow(item->Paddings);
  border.Grow(item->Borders);
  const bool root = e->IsRoot();
  // The root is never passed over, because its background fills the clip even where its own box
  // does not reach.
  if (clip && !clip->Intersects(border.X, border.Y, border.Width, border.Height) && !root) return;
  // Captions lie outside the table's background and border. With a height of 200 and captions of
  // 20 above and 10 below, both boxes start 20 lower and are 170 high. The clip test above must
  // see the untrimmed box, since it decides for the whole element.
  const float top = item->GetTopCaptionHeight(), bottom = item->GetBottomCaptionHeight();
  for (TTavraPosition* p : {&box, &border}) {
    p->Y += top;
    p->Height -= top + bottom;
  }
  if (TTavraBackground* bg = GetElementBackground(e, false))
    DrawLayers(e, *bg, dc, item, *container, box, clip, nullptr, root && clip ? clip : nullptr);
  if (HasBorderWidth(css)) {
    TTavraBorders borders;
    ResolveBorderWidths(borders, css);
    borders.Radii = ResolveBorderRadii(css, border.Width, border.Height);
    TTavraPosition rounded = border;
    rounded.RoundToPixels();
    container->DrawBorders(dc, borders, root, rounded.X, rounded.Y, rounded.Width, rounded.Height);
  }
  // The comparison relies on the styles that draw nothing being numbered no higher than hidden.
  if (css.OutlineStyle > kBorderStyleHidden && css.OutlineWidth > 0) {
    const float w = css.OutlineWidth;
    TTavraBorders outline;
    InitBorders(outline, css.OutlineStyle, css.OutlineColor, w);
    TTavraBorderRadii radii = ResolveBorderRadii(css, border.Width, border.Height);
    // Radii grow with the outline so its curve runs parallel to the border's; square corners are
    // left square.
    if (radii.HasRadius()) {
      radii.Grow(w, w, w, w);
      outline.Radii = radii;
    }
    TTavraPosition around = border;
    around.Grow({w, w, w, w});
    around.RoundToPixels();
    container->DrawBorders(dc, outline, false, around.X, around.Y, around.Width, around.Height);
  }
}

// The marker is first placed at the left edge of the content box, then fitted to an image if there
// is one, then moved out for an outside position. The steps build on each other's Pos, so their
// order matters.
void DrawListItemMarker(TTavraElement* e, TTavraDeviceContext dc, TTavraRenderItem* item, const TTavraPosition& box) {
  TTavraContainer* container = ContainerOf(e);
  if (!container) return;
  const TTavraCssProperties& css = e->GetCss();
  TTavraListMarker marker;
  TTavraSizeF imageSize;
  if (!css.ListStyleImage.empty()) {
    marker.Image = css.ListStyleImage;
    marker.BaseUrl = css.ListStyleImageBaseUrl;
    container->GetImageSize(marker.Image, marker.BaseUrl, imageSize);
  }
  const float fs = css.FontSize(), lh = css.LineHeightPx;
  marker.Pos.X = box.X;
  marker.Pos.Width = fs / 3;
  marker.Color = css.Color;
  marker.MarkerType = css.ListStyleType;
  marker.Font = css.Font;
  const bool bullet = IsBulletListType(css.ListStyleType);
  if (bullet) {
    marker.Pos.Height = fs / 3;
    // Centres the bullet in the first line: for a box at 100, a line height of 24 and a font size
    // of 12, it is 4 high and starts at 110.
    marker.Pos.Y = box.Y + lh / 2 - marker.Pos.Height / 2;
    marker.Index = -1;
  } else {
    // box.Y is the content top, so the top margin, border and padding are taken off the item's
    // baseline. Subtracting the ascent then puts the marker text on the same baseline as the
    // item's first line.
    const float baseline = box.Y + item->GetFirstBaseline() - (item->Margins.Top + item->Borders.Top + item->Paddings.Top);
    marker.Pos.Y = baseline - css.FontMetrics.Ascent;
    marker.Pos.Height = css.FontMetrics.Height;
    std::string index;
    e->GetAttr(index, "list_index", "0");
    marker.Index = ListIndexValue(index);
  }
  // Until both image dimensions are known to be non-zero, the geometry above stands. Otherwise the
  // image is moved up so that it does not pass the bottom of the content box, and a wide one grows
  // to the left: 10 wide instead of 4 moves X back by 6, keeping the right edge.
  if (imageSize.Width != 0 && imageSize.Height != 0) {
    if (marker.Pos.Y + imageSize.Height > box.Y + box.Height) marker.Pos.Y = box.Y + box.Height - imageSize.Height;
    if (imageSize.Width > marker.Pos.Width) marker.Pos.X -= imageSize.Width - marker.Pos.Width;
    marker.Pos.Width = imageSize.Width;
    marker.Pos.Height = imageSize.Height;
  }
  if (css.ListStylePosition == kListStylePositionOutside) {
    if (bullet) {
      marker.Pos.X -= fs;
    } else if (marker.Font) {
      // Leaves a slot one space wide that ends one space before the content. With the content at
      // 50 and a space of 4 the slot runs from 42 to 46.
      const float s = container->TextWidth(" ", marker.Font);
      marker.Pos.X = box.X - 2 * s;
      marker.Pos.Width = s;
    } else {
      marker.Pos.Width = 0;
    }
  }
  if (bullet) {
    container->DrawListMarker(dc, marker);
    return;
  }
  std::string text = FormatListMarker(marker.Index, css.ListStyleType);
  if (text.empty()) {
    container->DrawListMarker(dc, marker);
    return;
  }
  if (!marker.Font) return;
  text += ".";
  const float w = container->TextWidth(text, marker.Font);
  TTavraPosition at = marker.Pos;
  // Aligns the text to the slot's right edge, so "9." and "10." end at the same place: a text 15
  // wide in the slot from 42 to 46 starts at 31.
  at.X = at.X + at.Width - w;
  at.Width = w;
  at.RoundToPixels();
  container->DrawText(dc, text, marker.Font, marker.Color, at.X, at.Y, at.Width, at.Height);
}

void DrawElementBox(TTavraElement* e, TTavraDeviceContext dc, const TTavraPosition* clip, TTavraRenderItem* item,
                    float x, float y) {
  if (!e || !item) return;
  TTavraContainer* container = ContainerOf(e);
  if (IsDocumentTextRun(e)) {
    if (!container || e->IsComment()) return;
    // A null cut means the run stands whole in item->Pos. Otherwise that box holds the text up to
    // FirstEnd, and each further piece has its own box and byte range.
    const TTavraTextCut* cut = TextCutOf(item);
    std::string text;
    // White space leaves the text empty, so drawPiece must test for it before it turns away empty
    // ranges, or underlines would break between words.
    if (!e->IsWhiteSpace()) e->GetDisplayText(text);
    const TTavraCssProperties& css = e->GetCss();
    const TTavraDocument* document = e->GetDocument();
    int32_t from = 0, to = 0;
    const bool selected = !text.empty() && document && document->GetSelectionRange(e, from, to) && from < to;
    // Bytes [begin, end) of the shown text in the box at.
    auto drawPiece = [&](const TTavraPosition& at, size_t begin, size_t end) {
      const TTavraPosition p = MakePosition(x + at.X, y + at.Y, at.Width, at.Height);
      if (clip && !clip->Intersects(p.X, p.Y, p.Width, p.Height)) return;
      // A space between words is underlined with them; a space the line dropped is not
      // painted at all.
      if (e->IsWhiteSpace()) {
        DrawRunDecorations(e, *container, dc, p);
        return;
      }
      if (begin >= end || !css.Font) return;
      const std::string_view piece = std::string_view(text).substr(begin, end - begin);
      // The selected part of the run is highlighted under its text.
      if (selected) {
        const auto size = static_cast<int32_t>(piece.size());
        // Turns the selection into offsets within this piece: for bytes 10 to 20 and a selection
        // from 5 to 14, a is 0 and b is 4. A selection that reaches the piece's end takes the
        // box's width instead of a measured one, so the highlight fills the box to its edge.
        const int32_t a = std::clamp(from - static_cast<int32_t>(begin), 0, size);
        const int32_t b = std::clamp(to - static_cast<int32_t>(begin), 0, size);
        const float x1 = a > 0 ? container->TextWidth(piece.substr(0, a), css.Font) : 0;
        const float x2 = b >= size ? p.Width : container->TextWidth(piece.substr(0, b), css.Font);
        if (x2 > x1) container->FillRect(dc, kSelectionColor, p.X + x1, p.Y, x2 - x1, p.Height);
      }
      container->DrawText(dc, piece, css.Font, css.Color, p.X, p.Y, p.Width, p.Height);
      DrawRunDecorations(e, *container, dc, p);
    };
    if (!cut) {
      drawPiece(item->Pos, 0, text.size());
      return;
    }
    // The ranges are cut to the text's length because substr throws when its start lies beyond the
    // end.
    drawPiece(item->Pos, 0, std::min<size_t>(cut->FirstEnd, text.size()));
    for (const TTavraTextPiece& piece : cut->More)
      drawPiece(piece.Pos, std::min<size_t>(piece.Begin, text.size()), std::min<size_t>(piece.End, text.size()));
    return;
  }
  DrawElementBackground(e, dc, clip, item, x, y);
  const TTavraCssProperties& css = e->GetCss();
  if (container && css.Display == kDisplayListItem && (css.ListStyleType != kListNone || !css.ListStyleImage.empty())) {
    const TTavraPosition box = MakePosition(x + item->Pos.X, y + item->Pos.Y, item->Pos.Width, item->Pos.Height);
    // With overflow other than visible the marker is confined to the content box, whose corner
    // radii are the border's less border and padding: 20 with a border of 2 and a padding of 5
    // leaves 13. The clip must be removed again before Draw runs.
    const bool clipped = css.Overflow != kOverflowVisible;
    if (clipped) {
      TTavraPosition border = box;
      border.Grow(item->Paddings);
      border.Grow(item->Borders);
      TTavraBorderRadii radii = ResolveBorderRadii(css, border.Width, border.Height);
      radii.Shrink(item->Borders.Left, item->Borders.Right, item->Borders.Top, item->Borders.Bottom);
      radii.Shrink(item->Paddings.Left, item->Paddings.Right, item->Paddings.Top, item->Paddings.Bottom);
      container->SetClip(radii, box.X, box.Y, box.Width, box.Height);
    }
    DrawListItemMarker(e, dc, item, box);
    if (clipped) container->DelClip();
  }
  e->Draw(dc, clip, item, x, y);
}

}  // namespace tavra
