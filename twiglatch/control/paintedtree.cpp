// The string tree painted on cairo: header, rows, the area below them, the hint and the drag
// image, with the texts laid out by Pango on the same context.
#include "twiglatch/control/paintedtree.h"

#include <algorithm>
#include <cmath>

#include "twiglatch/internal.h"

namespace twiglatch {

namespace {

// Takes red-green-blue values with red in bits 16 to 23. A TColor has the opposite byte order and
// has to go through Rgb() first.
void SetRgb(cairo_t* cr, uint32_t rgb) {
  cairo_set_source_rgb(cr, ((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0);
}

void FillRect(cairo_t* cr, const TTwigRect& r, uint32_t rgb) {
  // A negative size has to stop here, because cairo would fill the mirrored rectangle on the other
  // side of the corner.
  if (r.Width() <= 0 || r.Height() <= 0) return;
  SetRgb(cr, rgb);
  cairo_rectangle(cr, r.Left, r.Top, r.Width(), r.Height());
  cairo_fill(cr);
}

// One-pixel dotted lines on pixel centres.
void DottedH(cairo_t* cr, int32_t left, int32_t right, int32_t y, uint32_t rgb) {
  SetRgb(cr, rgb);
  // Starts on the first x whose parity equals that of y, so dots fall where x + y is even: left 3
  // and y 4 start at 4. Lines of neighbouring cells therefore continue one pattern whatever their
  // left edge.
  for (int32_t x = left + ((left ^ y) & 1); x < right; x += 2) cairo_rectangle(cr, x, y, 1, 1);
  cairo_fill(cr);
}

void DottedV(cairo_t* cr, int32_t top, int32_t bottom, int32_t x, uint32_t rgb) {
  SetRgb(cr, rgb);
  // The same x + y rule as in DottedH, so a vertical and a horizontal line agree on the pixel
  // where they cross.
  for (int32_t y = top + ((top ^ x) & 1); y < bottom; y += 2) cairo_rectangle(cr, x, y, 1, 1);
  cairo_fill(cr);
}

// A selection rectangle: the brush inside, a one-pixel outline in the pen colour, both with
// corners of the given radius (0: square).
void FillSelection(cairo_t* cr, const TTwigRect& r, uint32_t brush, uint32_t pen, uint32_t radius) {
  if (r.Width() <= 0 || r.Height() <= 0) return;
  // The radius is capped at half the shorter side, or opposite corners would overlap: a 20 by 6
  // rectangle with radius 5 is drawn with 3.
  const double rad = std::min<double>(radius, std::min(r.Width(), r.Height()) / 2.0);
  auto path = [&](double left, double top, double right, double bottom, double corner) {
    if (corner <= 0) {
      cairo_rectangle(cr, left, top, right - left, bottom - top);
      return;
    }
    // Without a new sub-path, cairo would join an earlier current point to the first arc. The four
    // arcs then run clockwise from the top right corner, and cairo adds the straight edges between
    // them.
    cairo_new_sub_path(cr);
    cairo_arc(cr, right - corner, top + corner, corner, -M_PI / 2, 0);
    cairo_arc(cr, right - corner, bottom - corner, corner, 0, M_PI / 2);
    cairo_arc(cr, left + corner, bottom - corner, corner, M_PI / 2, M_PI);
    cairo_arc(cr, left + corner, top + corner, corner, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
  };
  SetRgb(cr, brush);
  path(r.Left, r.Top, r.Right, r.Bottom, rad);
  cairo_fill(cr);
  if (pen == brush) return;
  SetRgb(cr, pen);
  cairo_set_line_width(cr, 1);
  // The path lies on pixel centres, so the one-pixel line fills just the border pixels. The corner
  // radius shrinks by the same half pixel to stay concentric with the filled shape.
  path(r.Left + 0.5, r.Top + 0.5, r.Right - 0.5, r.Bottom - 0.5, std::max(0.0, rad - 0.5));
  cairo_stroke(cr);
}

// Blends channel by channel: t = 0 gives a, t = 1 gives b. Black with 0.08 of white gives 255 *
// 0.08 = 20.4, rounded to 20, in each channel. With t between 0 and 1 no channel can run over into
// the next.
uint32_t Mix(uint32_t a, uint32_t b, double t) {
  auto ch = [&](int s) {
    const double v = ((a >> s) & 0xff) * (1 - t) + ((b >> s) & 0xff) * t;
    return static_cast<uint32_t>(std::lround(v)) << s;
  };
  return ch(16) | ch(8) | ch(0);
}

}  // namespace

cairo_surface_t* TTwigPictures::Picture(int32_t resolution, int32_t index) const {
  if (index < 0 || Sets.empty()) return nullptr;
  // Set 0 is the base list and set n + 1 belongs to info.Resolutions[n]; a negative resolution
  // means the base list.
  const size_t set = resolution < 0 ? 0 : static_cast<size_t>(resolution) + 1;
  if (set < Sets.size() && static_cast<size_t>(index) < Sets[set].size() && Sets[set][static_cast<size_t>(index)])
    return Sets[set][static_cast<size_t>(index)].get();
  // A resolution that lacks this picture falls back to the base list's one, and an index past the
  // base list gives null. The caller only borrows the surface.
  return static_cast<size_t>(index) < Sets[0].size() ? Sets[0][static_cast<size_t>(index)].get() : nullptr;
}

// Replaces the pictures and forgets the added resolutions, in the sets and in info alike, since
// both are matched by position. Info keeps a pointer to this object, which therefore has to stay
// in place while info is in use.
void TTwigPictures::SetOwn(TTwigImageListInfo& info, std::vector<TSurfacePtr> own, int32_t width, int32_t height) {
  Sets.clear();
  Sets.push_back(std::move(own));
  info.Width = width;
  info.Height = height;
  // Counted from the stored set, because own has been moved from by now.
  info.Count = static_cast<int32_t>(Sets[0].size());
  info.Resolutions.clear();
  info.Pictures = this;
}

void TTwigPictures::AddSize(TTwigImageListInfo& info, std::vector<TSurfacePtr> more, int32_t width, int32_t height) {
  // An empty base set holds place 0, so that the added pictures land at resolution + 1 even when
  // no base list was given yet. Count keeps describing the base list and is not changed here.
  if (Sets.empty()) Sets.emplace_back();
  Sets.push_back(std::move(more));
  info.Resolutions.push_back({width, height});
  info.Pictures = this;
}

void TTwigPictureList::Set(std::vector<TSurfacePtr> pictures, int32_t width, int32_t height) {
  Pictures.SetOwn(Info, std::move(pictures), width, height);
}

void TTwigPictureList::AddResolution(std::vector<TSurfacePtr> pictures, int32_t width, int32_t height) {
  Pictures.AddSize(Info, std::move(pictures), width, height);
}

TTwigPaintedTree::TTwigPaintedTree() {
  // The list infos point into this very object, so a copied info would still refer to the other
  // tree's pictures; Assign sets both pointers again.
  Images.Pictures = &FImages;
  StateImages.Pictures = &FStateImages;
  // The renderer keeps its own copy of the button style; SetButtonStyle updates both together.
  FRenderer.ButtonStyle = FButtonStyle;
  FRenderer.ButtonWidth = FRenderer.ButtonHeight = ButtonSize();
}

// The layout, its context, its surface and the tree font are plain Pango and cairo objects without
// an owning wrapper, so they are released by hand.
TTwigPaintedTree::~TTwigPaintedTree() { DropTextLayout(); }

void TTwigPaintedTree::Assign(const TTwigTree& source) {
  // Copying a tree onto itself would clear the picture sets before reading them; a read-only tree
  // takes nothing over.
  if (&source == this || MiscOptions().Contains(TTwigMiscOption::toReadOnly)) return;
  TCustomTwigStringTree::Assign(source);
  // The source may be a tree without painted pictures and font; then the base class's part is all
  // there is to copy.
  const auto* painted = dynamic_cast<const TTwigPaintedTree*>(&source);
  if (!painted) return;
  // Shares the surfaces and does not copy pixels: each entry takes one more cairo reference, which
  // its TSurfacePtr gives back. Missing pictures stay as null entries so that the indices keep
  // their meaning.
  auto share = [](const TTwigPictures& from, TTwigPictures& to) {
    to.Sets.clear();
    for (const auto& set : from.Sets) {
      to.Sets.emplace_back();
      for (const TSurfacePtr& picture : set)
        to.Sets.back().emplace_back(picture ? cairo_surface_reference(picture.get()) : nullptr);
    }
  };
  // Shares only when the source draws from its own set. An info that points at pictures held
  // elsewhere is left as the base class's Assign made it.
  if (painted->Images.Pictures == &painted->FImages) {
    share(painted->FImages, FImages);
    Images.Pictures = &FImages;
  }
  if (painted->StateImages.Pictures == &painted->FStateImages) {
    share(painted->FStateImages, FStateImages);
    StateImages.Pictures = &FStateImages;
  }
  // Goes through the setter because the text layout and the stored widths depend on the font; an
  // equal description skips that work.
  if (painted->FFontDescription != FFontDescription) SetFontDescription(painted->FFontDescription);
}

void TTwigPaintedTree::SetFontDescription(const std::string& description) {
  // The description is stored before anything is dropped, so whatever measures next builds a
  // layout in the new font. Widths taken in the old font are then discarded and the header is
  // told.
  FFontDescription = description;
  DropTextLayout();
  ResetTextWidths();
  Header().ParentFontChanged();
  Invalidate();
}

// Changes the font of the shared layout without touching FTreeFont or FCanvasFont. PaintHeader
// uses it for the header's font and calls it again with the tree's description to go back.
void TTwigPaintedTree::UseLayoutFont(const std::string& description) {
  PangoFontDescription* desc =
      description.empty() ? ThemeFont() : pango_font_description_from_string(description.c_str());
  pango_layout_set_font_description(TextLayout(), desc);
  // Pango keeps a copy of the description, so this one is freed here in both cases; ThemeFont also
  // hands over a new one.
  pango_font_description_free(desc);
}

void TTwigPaintedTree::SetButtonStyle(TTwigButtonStyle value) {
  if (value == FButtonStyle) return;
  FButtonStyle = value;
  FRenderer.SetButtonStyle(value);
  if (HandleAllocated() && !Loading()) Invalidate();
}

// Also drops the resolutions added earlier, so AddImageResolution has to be called after this, not
// before.
void TTwigPaintedTree::SetImageList(std::vector<TSurfacePtr> pictures, int32_t width, int32_t height) {
  FImages.SetOwn(Images, std::move(pictures), width, height);
  Invalidate();
}

void TTwigPaintedTree::AddImageResolution(std::vector<TSurfacePtr> pictures, int32_t width, int32_t height) {
  FImages.AddSize(Images, std::move(pictures), width, height);
  Invalidate();
}

void TTwigPaintedTree::SetStateImageList(std::vector<TSurfacePtr> pictures, int32_t width, int32_t height) {
  FStateImages.SetOwn(StateImages, std::move(pictures), width, height);
  Invalidate();
}

void TTwigPaintedTree::AddStateImageResolution(std::vector<TSurfacePtr> pictures, int32_t width, int32_t height) {
  FStateImages.AddSize(StateImages, std::move(pictures), width, height);
  Invalidate();
}

// Draws one picture of a list at the room ImageSize gives for the kind. A missing list or picture
// leaves the place blank without an error.
void TTwigPaintedTree::PaintNodeImage(cairo_t* rc, const TTwigImageListInfo* list, TTwigImageKind kind,
                                      int32_t index, int32_t x, int32_t y, double alpha) {
  if (!list || !list->Pictures) return;
  // The picture of the size the list gives, drawn into exactly that room: at the display's
  // scale a picture of the device size is copied pixel for pixel.
  const TTwigImageSize size = ImageSize(kind, list);
  cairo_surface_t* picture = list->Pictures->Picture(size.Resolution, index);
  if (!picture) return;
  const TTwigRect r{x, y, x + size.Width, y + size.Height};
  if (alpha >= 1) {
    DrawStretched(rc, picture, r);
    return;
  }
  cairo_save(rc);
  // The picture is drawn opaque into a group, which is then painted once with the alpha, so the
  // stretching in DrawStretched needs no alpha of its own. The surrounding save and restore put
  // the caller's source back.
  cairo_push_group(rc);
  DrawStretched(rc, picture, r);
  cairo_pop_group_to_source(rc);
  cairo_paint_with_alpha(rc, alpha);
  cairo_restore(rc);
}

// Reports a change only when the value differs. PaintNodeText and TextInfo use that report to
// decide whether widths or heights measured in the tree's font still hold.
void TTwigCanvasFont::SetName(const std::string& value) {
  if (value == FName) return;
  FName = value;
  Changed();
}

void TTwigCanvasFont::SetSize(int32_t pixels) {
  // Size 0 means that no size is set and the tree font's is used; negative values are brought to
  // that.
  pixels = std::max(pixels, 0);
  if (pixels == FSize) return;
  FSize = pixels;
  Changed();
}

void TTwigCanvasFont::SetStyle(TTwigFontStyles value) {
  if (value == FStyle) return;
  FStyle = value;
  Changed();
}

// Made on first use and then shared by measuring and painting. Whoever sets a width, wrapping,
// alignment, direction or attributes on it has to put them back, or the next text inherits them.
PangoLayout* TTwigPaintedTree::TextLayout() {
  if (!FLayout) {
    // One pixel is enough: this surface only carries a context to measure in and is not painted
    // on.
    FMeasureSurface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
    FMeasureContext = cairo_create(FMeasureSurface);
    FLayout = pango_cairo_create_layout(FMeasureContext);
    FTreeFont =
        FFontDescription.empty() ? ThemeFont() : pango_font_description_from_string(FFontDescription.c_str());
    pango_layout_set_font_description(FLayout, FTreeFont);
    // A canvas font chosen while there was no layout is applied now. FLayout and FTreeFont have to
    // be set already, because UseCanvasFont reaches this method again through
    // CanvasFontDescription and returns at once only when the layout exists.
    if (FCanvasFont) UseCanvasFont(FCanvasFont);
  }
  return FLayout;
}

PangoFontDescription* TTwigPaintedTree::ThemeFont() const { return pango_font_description_from_string("Sans"); }

cairo_t* TTwigPaintedTree::MeasureContext() {
  TextLayout();  // the measuring context exists from here on
  return FMeasureContext;
}

// The pointers are cleared after release, so a second call does nothing and the next TextLayout
// builds everything anew. FCanvasFont is kept and applied to the new layout.
void TTwigPaintedTree::DropTextLayout() {
  if (FLayout) g_object_unref(FLayout);
  if (FMeasureContext) cairo_destroy(FMeasureContext);
  if (FMeasureSurface) cairo_surface_destroy(FMeasureSurface);
  if (FTreeFont) pango_font_description_free(FTreeFont);
  FLayout = nullptr;
  FMeasureContext = nullptr;
  FMeasureSurface = nullptr;
  FTreeFont = nullptr;
}

PangoFontDescription* TTwigPaintedTree::CanvasFontDescription(const TTwigCanvasFont& font) {
  // Called for its side effect: FTreeFont exists only once the layout does.
  TextLayout();
  // Starts from a copy of the tree's font, so a name or size the canvas font leaves open is
  // inherited. Bold and italic are only added; a bold tree font stays bold. The caller frees the
  // result.
  PangoFontDescription* desc = pango_font_description_copy(FTreeFont);
  if (!font.Name().empty()) pango_font_description_set_family(desc, font.Name().c_str());
  // The size is in pixels, which Pango takes as an absolute size in units of 1/1024: 13 pixels
  // become 13312.
  if (font.Size() > 0) pango_font_description_set_absolute_size(desc, font.Size() * static_cast<double>(PANGO_SCALE));
  if (font.Style().Contains(TTwigFontStyle::fsBold)) pango_font_description_set_weight(desc, PANGO_WEIGHT_BOLD);
  if (font.Style().Contains(TTwigFontStyle::fsItalic)) pango_font_description_set_style(desc, PANGO_STYLE_ITALIC);
  return desc;
}

// Keeps the pointer, not a copy, so the font has to live until another one is set. Callers
// remember FCanvasFont before the call and put it back afterwards; null returns to the tree's
// font.
void TTwigPaintedTree::UseCanvasFont(const TTwigCanvasFont* font) {
  FCanvasFont = font;
  if (!FLayout) return;  // the layout takes it when it is made
  if (!font) {
    pango_layout_set_font_description(FLayout, FTreeFont);
    pango_layout_set_attributes(FLayout, nullptr);
    return;
  }
  PangoFontDescription* desc = CanvasFontDescription(*font);
  pango_layout_set_font_description(FLayout, desc);
  pango_font_description_free(desc);
  PangoAttrList* attributes = nullptr;
  // A Pango font description has no underline or strike-out, so these two travel as attributes on
  // the layout.
  if (font->Style().Contains(TTwigFontStyle::fsUnderline) || font->Style().Contains(TTwigFontStyle::fsStrikeOut)) {
    attributes = pango_attr_list_new();
    if (font->Style().Contains(TTwigFontStyle::fsUnderline))
      pango_attr_list_insert(attributes, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
    if (font->Style().Contains(TTwigFontStyle::fsStrikeOut))
      pango_attr_list_insert(attributes, pango_attr_strikethrough_new(TRUE));
  }
  // Also run with null, which removes the underline or strike-out left by the font before. The
  // layout takes its own reference, so the list is released here.
  pango_layout_set_attributes(FLayout, attributes);
  if (attributes) pango_attr_list_unref(attributes);
}

// Measures in whatever font the layout has at the moment: the canvas font when one is set, else
// the tree's. A text with line breaks gives the width of its widest line.
int32_t TTwigPaintedTree::MeasureTextWidth(const std::string& text) {
  if (text.empty()) return 0;
  PangoLayout* layout = TextLayout();
  pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
  int w = 0, h = 0;
  pango_layout_get_pixel_size(layout, &w, &h);
  return w;
}

int32_t TTwigPaintedTree::MeasureLineWidth(const std::string& text) {
  if (text.empty()) return 0;
  PangoLayout* layout = TextLayout();
  pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
  // Keeps a text with line breaks on one line, just as DrawNodeText draws a cell that is not
  // multiline, so the measured width is the drawn one. The mode is switched off again for the
  // other users of the layout.
  pango_layout_set_single_paragraph_mode(layout, TRUE);
  int w = 0, h = 0;
  pango_layout_get_pixel_size(layout, &w, &h);
  pango_layout_set_single_paragraph_mode(layout, FALSE);
  return w;
}

// Describes the font now used for measuring with all its blanks filled in. The result is one
// member that the next call overwrites.
TCanvas* TTwigPaintedTree::TreeCanvas() {
  FMeasureCanvas.Handle = MeasureContext();
  TTwigCanvasFont& font = FMeasureCanvas.Font;
  font = FCanvasFont ? *FCanvasFont : TTwigCanvasFont();
  // The copy brought the original font's callback along; without clearing it, the setters below
  // would report changes to that font's owner.
  font.OnChange = nullptr;
  if (!FCanvasFont) font.Color = FForeground;
  // The font measured in, named: what a text's own font leaves open is the tree font's.
  if (font.Name().empty()) {
    const char* family = pango_font_description_get_family(FTreeFont);
    font.SetName(family ? family : "");
  }
  if (font.Size() <= 0) {
    const double size = static_cast<double>(pango_font_description_get_size(FTreeFont)) / PANGO_SCALE;
    double pixels = size;
    if (!pango_font_description_get_size_is_absolute(FTreeFont)) {
      // Points, at the measuring context's resolution.
      double dpi = pango_cairo_context_get_resolution(pango_layout_get_context(FLayout));
      // Pango gives a resolution of zero or less when none was set; 96 is then taken. A 10 point
      // font becomes 10 * 96 / 72 = 13.3, rounded to 13 pixels.
      if (dpi <= 0) dpi = 96;
      pixels = size * dpi / 72;
    }
    font.SetSize(static_cast<int32_t>(std::lround(pixels)));
  }
  // Joins the tree font's bold and italic to the canvas font's own, the same sum that
  // CanvasFontDescription makes. Oblique counts as italic here.
  TTwigFontStyles style = font.Style();
  if (pango_font_description_get_weight(FTreeFont) >= PANGO_WEIGHT_BOLD) style.Include(TTwigFontStyle::fsBold);
  if (pango_font_description_get_style(FTreeFont) != PANGO_STYLE_NORMAL) style.Include(TTwigFontStyle::fsItalic);
  font.SetStyle(style);
  return &FMeasureCanvas;
}

int TTwigPaintedTree::MeasureTextHeight(const char* text) {
  PangoLayout* layout = TextLayout();
  pango_layout_set_text(layout, text, -1);
  int w = 0, h = 0;
  pango_layout_get_pixel_size(layout, &w, &h);
  return h;
}

int32_t TTwigPaintedTree::TextHeight() {
  // The row height text is measured in the tree's own font, even when a cell's canvas font is in
  // force; that one is put back before returning.
  const TTwigCanvasFont* previous = FCanvasFont;
  UseCanvasFont(nullptr);
  const int32_t height = MeasureTextHeight("Tg");
  UseCanvasFont(previous);
  return height;
}

namespace {

void SetReadingDirection(PangoLayout* layout, bool rightToLeft) {
  // The base direction belongs to the Pango context, not to the text, so it stays until reset.
  // Each caller that sets right-to-left sets it back after drawing or measuring.
  pango_context_set_base_dir(pango_layout_get_context(layout),
                             rightToLeft ? PANGO_DIRECTION_RTL : PANGO_DIRECTION_LTR);
  // With automatic direction on, Pango would take the direction from the text's own letters, and a
  // text starting with Latin letters would run left to right in a right-to-left cell.
  pango_layout_set_auto_dir(layout, !rightToLeft);
  // The layout keeps its computed lines and does not notice a changed context by itself.
  pango_layout_context_changed(layout);
}

}  // namespace

TTwigPoint TTwigPaintedTree::WrapTextExtent(const std::string& text, int32_t width, bool rightToLeft) {
  PangoLayout* layout = TextLayout();
  pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
  // Between words, and inside a word longer than the line.
  pango_layout_set_width(layout, std::max(width, 1) * PANGO_SCALE);
  pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  if (rightToLeft) SetReadingDirection(layout, true);
  int w = 0, h = 0;
  pango_layout_get_pixel_size(layout, &w, &h);
  if (rightToLeft) SetReadingDirection(layout, false);
  pango_layout_set_width(layout, -1);
  pango_layout_set_wrap(layout, PANGO_WRAP_WORD);
  return {w, h};
}

// Runs the paint-text handler on a scratch canvas first, so a font it sets for this cell counts in
// the width, then calls measure with that font in force.
int32_t TTwigPaintedTree::WidthInPaintFont(PTwigNode node, TColumnIndex column, TTwigTextType type,
                                           const std::function<int32_t()>& measure) {
  // Measured in the font the text is painted with.
  TTwigTextCanvas canvas;
  canvas.Handle = MeasureContext();
  canvas.Font.Color = FForeground;
  FirePaintText(canvas, node, column, type);
  // The handler is done; changes to the font from here on are not to be reported.
  canvas.Font.OnChange = nullptr;
  const TTwigCanvasFont* previous = FCanvasFont;
  UseCanvasFont(&canvas.Font);
  int32_t width;
  try {
    width = measure();
  } catch (...) {
    // The canvas font is a local variable. Leaving by an exception without this would keep
    // FCanvasFont pointing at it after it is gone.
    UseCanvasFont(previous);
    throw;
  }
  UseCanvasFont(previous);
  return width;
}

int32_t TTwigPaintedTree::CellTextWidth(PTwigNode node, TColumnIndex column, const std::string& text) {
  // An empty text needs no font, so the handler is not called for it.
  if (text.empty()) return TCustomTwigStringTree::CellTextWidth(node, column, text);
  return WidthInPaintFont(node, column, TTwigTextType::ttNormal,
                          [&] { return TCustomTwigStringTree::CellTextWidth(node, column, text); });
}

int32_t TTwigPaintedTree::StaticTextWidth(PTwigNode node, TColumnIndex column, const std::string& text) {
  // The same conditions under which PaintRow leaves out the static text. They have to stay alike,
  // or room would be counted for a text that is not drawn.
  if (text.empty() || Alignment() == TAlignment::taCenter || Has(node, NS::vsMultiline) ||
      !StringOptions().Contains(TTwigStringOption::toShowStaticText))
    return 0;
  return WidthInPaintFont(node, column, TTwigTextType::ttStatic,
                          [&] { return TCustomTwigStringTree::StaticTextWidth(node, column, text); });
}

// Draws a text in the layout's current font as one block, centred vertically in the rectangle and
// clipped to it. It serves header captions and the empty-list message; cell texts go through
// DrawNodeText.
void TTwigPaintedTree::DrawText(cairo_t* cr, const std::string& text, const TTwigRect& r, TAlignment alignment,
                                uint32_t rgb, bool bold, bool rightToLeft) {
  if (text.empty() || r.Width() <= 0) return;
  PangoLayout* layout = TextLayout();
  pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
  if (rightToLeft) SetReadingDirection(layout, true);
  PangoAttrList* attributes = nullptr;
  // Set before the text is measured, because the bold text is wider and the alignment below works
  // with that width.
  if (bold) {
    attributes = pango_attr_list_new();
    pango_attr_list_insert(attributes, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
    pango_layout_set_attributes(layout, attributes);
  }
  // The lines of a wrapped caption follow the alignment inside their block.
  const bool lines = text.find('\n') != std::string::npos;
  // A single line is placed by x alone. With line breaks the block is placed by x, and the shorter
  // lines need the alignment within it as well.
  if (lines)
    pango_layout_set_alignment(layout, alignment == TAlignment::taRightJustify ? PANGO_ALIGN_RIGHT
                                       : alignment == TAlignment::taCenter    ? PANGO_ALIGN_CENTER
                                                                              : PANGO_ALIGN_LEFT);
  int w = 0, h = 0;
  pango_layout_get_pixel_size(layout, &w, &h);
  // The layout has no width of its own, so the position is worked out here: in a rectangle from 10
  // to 110, a 40 wide text starts at 10, centred at (120 - 40) / 2 = 40, or right aligned at 70.
  int32_t x = r.Left;
  if (alignment == TAlignment::taRightJustify)
    x = r.Right - w;
  else if (alignment == TAlignment::taCenter)
    x = (r.Left + r.Right - w) / 2;
  cairo_save(cr);
  cairo_rectangle(cr, r.Left, r.Top, r.Width(), r.Height());
  cairo_clip(cr);
  SetRgb(cr, rgb);
  cairo_move_to(cr, x, r.Top + (r.Height() - h) / 2);
  // The layout was made for the measuring context; this adapts it to the scale and font settings
  // of the context it is now shown on.
  pango_cairo_update_layout(cr, layout);
  pango_cairo_show_layout(cr, layout);
  cairo_restore(cr);
  if (lines) pango_layout_set_alignment(layout, PANGO_ALIGN_LEFT);
  if (rightToLeft) SetReadingDirection(layout, false);
  if (attributes) {
    pango_layout_set_attributes(layout, nullptr);
    pango_attr_list_unref(attributes);
  }
}

void TTwigPaintedTree::DrawNodeText(cairo_t* cr, PTwigNode node, TColumnIndex column, const std::string& text,
                                    const TTwigRect& r, TAlignment alignment, const TTwigCanvasFont& font,
                                    bool multiline, bool rightToLeft) {
  // The handler runs first, even for an empty text, and can clear this flag to take the drawing
  // over. Its changes to the context are undone by the save and restore around it.
  bool defaultDraw = true;
  cairo_save(cr);
  FireDrawText(cr, node, column, text, r, defaultDraw);
  cairo_restore(cr);
  if (!defaultDraw || text.empty() || r.Width() <= 0 || r.Height() <= 0) return;
  const TTwigCanvasFont* previous = FCanvasFont;
  UseCanvasFont(&font);
  PangoLayout* layout = TextLayout();
  pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
  if (rightToLeft) SetReadingDirection(layout, true);
  // For a multiline text these stay at the corner: the layout has the full width and aligns its
  // lines itself, and PaintNodeText has already centred the rectangle vertically.
  int32_t x = r.Left, y = r.Top;
  if (multiline) {
    // Word-wrapped from the top; the last line that fits ends in "..." when text is left over.
    pango_layout_set_width(layout, r.Width() * PANGO_SCALE);
    // A positive height together with the ellipsis mode makes Pango stop at the last line that
    // fits.
    pango_layout_set_height(layout, r.Height() * PANGO_SCALE);
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
    pango_layout_set_alignment(layout, alignment == TAlignment::taRightJustify ? PANGO_ALIGN_RIGHT
                                       : alignment == TAlignment::taCenter    ? PANGO_ALIGN_CENTER
                                                                              : PANGO_ALIGN_LEFT);
  } else {
    pango_layout_set_single_paragraph_mode(layout, TRUE);
    // Measured after the font and the single-paragraph mode are set, since both change the width
    // that the alignment uses.
    int w = 0, h = 0;
    pango_layout_get_pixel_size(layout, &w, &h);
    if (alignment == TAlignment::taRightJustify)
      x = r.Right - w;
    else if (alignment == TAlignment::taCenter)
      x = (r.Left + r.Right - w) / 2;
    y = r.Top + (r.Height() - h) / 2;
  }
  cairo_save(cr);
  cairo_rectangle(cr, r.Left, r.Top, r.Width(), r.Height());
  cairo_clip(cr);
  SetRgb(cr, font.Color);
  cairo_move_to(cr, x, y);
  pango_cairo_update_layout(cr, layout);
  pango_cairo_show_layout(cr, layout);
  cairo_restore(cr);
  // Undoes exactly what the branch above changed on the shared layout; a leftover width or
  // ellipsis would distort the next measurement.
  if (multiline) {
    pango_layout_set_width(layout, -1);
    pango_layout_set_height(layout, -1);
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD);
    pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_NONE);
    pango_layout_set_alignment(layout, PANGO_ALIGN_LEFT);
  } else {
    pango_layout_set_single_paragraph_mode(layout, FALSE);
  }
  if (rightToLeft) SetReadingDirection(layout, false);
  UseCanvasFont(previous);
}

// Sets the colours before the paint-text handler sees the canvas. Later rules win: selection over
// hot, hot over the normal or disabled colour.
void TTwigPaintedTree::SetTextColors(TTwigTextCanvas& canvas, const TCellTextInfo& info) {
  canvas.Font = TTwigCanvasFont();
  canvas.Font.Color = Enabled ? FForeground : Rgb(Colors().Color(TTwigColorSlot::DisabledColor));
  if (PaintOptions().Contains(TTwigPaintOption::toHotTrack) && info.Node == HotNode) {
    canvas.Font.SetStyle(canvas.Font.Style() + TTwigFontStyles{TTwigFontStyle::fsUnderline});
    canvas.Font.Color = Rgb(Colors().Color(TTwigColorSlot::HotColor));
  }
  if (info.Selected) {
    const bool focused = ControlFocused() || PaintOptions().Contains(TTwigPaintOption::toPopupMode);
    // The drop target takes the selection's text colour without the focus, because PaintRow gives
    // it the drop colours as a background. Another selected node takes it only while the tree has
    // the focus or is in popup mode.
    const bool shown = info.Node == DropTargetNode
                           ? LastDropMode() == TDropMode::dmOnNode || IsNodeSelected(info.Node)
                           : IsNodeSelected(info.Node) && focused;
    if (shown) canvas.Font.Color = Rgb(Colors().Color(TTwigColorSlot::SelectionTextColor));
  }
}

void TTwigPaintedTree::PaintNodeText(cairo_t* rc, const TCellTextInfo& info, const std::string& text) {
  PTwigNode node = info.Node;
  // The text keeps the margin on both sides; the width measured for the cell includes it too,
  // which is why it is added again below after a font change.
  TTwigRect r{info.ContentRect.Left + TextMargin(), info.ContentRect.Top, info.ContentRect.Right - TextMargin(),
              info.ContentRect.Bottom};
  const bool disabled = Has(node, NS::vsDisabled) || !Enabled;
  TTwigTextCanvas canvas;
  canvas.Handle = rc;
  SetTextColors(canvas, info);
  // Everything that switches to the local canvas font lies in the try block, so both ways out
  // restore the font in force before.
  const TTwigCanvasFont* previous = FCanvasFont;
  try {
    if (Has(node, NS::vsMultiline)) {
      FirePaintText(canvas, node, info.Column, TTwigTextType::ttNormal);
      canvas.Font.OnChange = nullptr;
      UseCanvasFont(&canvas.Font);
      // Needs the canvas font already in use, so that the lines are counted in the font they are
      // drawn in.
      const int32_t h = MultilineHeight(node, info.Column, text);
      if (disabled) canvas.Font.Color = Rgb(Colors().Color(TTwigColorSlot::DisabledColor));
      // A text lower than the cell is centred: 20 in a height of 30 moves down by 5. A higher one
      // starts at the top and is cut there by DrawNodeText.
      if (h < r.Height()) {
        r.Top += (r.Height() - h) / 2;
        r.Bottom = r.Top + h;
      }
      DrawNodeText(rc, node, info.Column, text, r, info.Alignment, canvas.Font, true, info.RightToLeft);
    } else {
      FFontChanged = false;
      int32_t tripleWidth = EllipsisWidth();
      int32_t nodeWidth = info.NodeWidth;
      // Set only after SetTextColors, so the underline of a hot node does not count as a font
      // change, while a name, size or style set by the handler does.
      canvas.Font.OnChange = [this] { FFontChanged = true; };
      FirePaintText(canvas, node, info.Column, TTwigTextType::ttNormal);
      canvas.Font.OnChange = nullptr;
      UseCanvasFont(&canvas.Font);
      if (FFontChanged) {
        // The width measured in the tree's font no longer holds; the cutter measures "..." itself.
        nodeWidth = MeasureLineWidth(text) + 2 * TextMargin();
        tripleWidth = 0;
      }
      // Comes after the handler, so a disabled node is drawn in the disabled colour whatever the
      // handler chose. The multiline branch keeps the same order.
      if (disabled) canvas.Font.Color = Rgb(Colors().Color(TTwigColorSlot::DisabledColor));
      // Cuts the text to the width if needed and may return another alignment for it, so the
      // drawing uses the alignment it gives back.
      const TCellText shown = FitCellText(node, info.Column, text, r, info.Alignment, nodeWidth, tripleWidth);
      DrawNodeText(rc, node, info.Column, shown.Text, r, shown.Alignment, canvas.Font, false, info.RightToLeft);
    }
  } catch (...) {
    UseCanvasFont(previous);
    throw;
  }
  UseCanvasFont(previous);
}

void TTwigPaintedTree::PaintStaticText(cairo_t* rc, const TCellTextInfo& info, const std::string& text) {
  PTwigNode node = info.Node;
  TTwigTextCanvas canvas;
  canvas.Handle = rc;
  canvas.Font.Color = FForeground;
  // Outside full-row selection the highlight covers the node's text only, and the static text
  // beside it stays on the row's background in its normal colour.
  if (SelectionOptions().Contains(TTwigSelectionOption::toFullRowSelect) && info.Selected) {
    const bool focused = ControlFocused() || PaintOptions().Contains(TTwigPaintOption::toPopupMode);
    const bool shown = node == DropTargetNode ? LastDropMode() == TDropMode::dmOnNode || IsNodeSelected(node)
                                              : IsNodeSelected(node) && focused;
    if (shown) canvas.Font.Color = Rgb(Colors().Color(TTwigColorSlot::SelectionTextColor));
  }
  FirePaintText(canvas, node, info.Column, TTwigTextType::ttStatic);
  canvas.Font.OnChange = nullptr;
  if (Has(node, NS::vsDisabled) || !Enabled) canvas.Font.Color = Rgb(Colors().Color(TTwigColorSlot::DisabledColor));
  TTwigRect r = info.ContentRect;
  // The static text follows the node's text on its open side: with a margin of 4 and a node width
  // of 60 it starts 64 from the left edge, or ends 64 before the right edge.
  const bool right = info.Alignment == TAlignment::taRightJustify;
  if (right)
    r.Right -= TextMargin() + info.NodeWidth;
  else
    r.Left += TextMargin() + info.NodeWidth;
  DrawNodeText(rc, node, info.Column, text, r, right ? TAlignment::taRightJustify : TAlignment::taLeftJustify,
               canvas.Font, false, info.RightToLeft);
}

// Turns a TColor into the red-green-blue order the drawing uses. A value with the top bit set is
// symbolic: its low byte picks a theme colour, and bytes without a case give a mid grey. Plain
// values swap their outer bytes, so 0x0000ff becomes 0xff0000.
uint32_t TTwigPaintedTree::Rgb(TColor color) const {
  const uint32_t c = static_cast<uint32_t>(color);
  if (color == clNone) return FBackground;
  if (c & 0x80000000u) {
    switch (c & 0xff) {
      case 0x05: return FBackground;
      case 0x08: return FForeground;
      case 0x0d: return FDark ? 0x1b6acb : 0x3584e4;
      case 0x0e: return 0xffffff;
      case 0x0f: return FDark ? Mix(FBackground, 0xffffff, 0.08) : Mix(FBackground, 0x000000, 0.06);
      case 0x11: return FDark ? 0x9a9a9a : 0x808080;
      default: return 0xc0c0c0;
    }
  }
  // Plain colours are stored blue-green-red.
  return ((c & 0xff) << 16) | (c & 0xff00) | ((c >> 16) & 0xff);
}

// Gives the font, text and rectangle of a cell as painted. The font is in and out: it is replaced
// only when the handler changes its name, size or style.
void TTwigPaintedTree::TextInfo(PTwigNode node, TColumnIndex column, TTwigCanvasFont& font, TTwigRect& r,
                                std::string& text) {
  TTwigTextCanvas canvas;
  canvas.Handle = MeasureContext();
  canvas.Font = font;
  canvas.Font.OnChange = [this] { FFontChanged = true; };
  FFontChanged = false;
  FirePaintText(canvas, node, column, TTwigTextType::ttNormal);
  canvas.Font.OnChange = nullptr;
  int32_t height;
  if (FFontChanged) {
    // The caller's callback is taken out before the assignment overwrites the font, and put back
    // after it.
    std::function<void()> notify = std::move(font.OnChange);
    font = canvas.Font;
    font.OnChange = std::move(notify);
    const TTwigCanvasFont* previous = FCanvasFont;
    // The changed font is in force only for this one measurement; the text height otherwise comes
    // from the tree's own font.
    UseCanvasFont(&font);
    height = MeasureTextHeight("Tg");
    UseCanvasFont(previous);
  } else {
    height = TextHeight();
  }
  text = NodeText(node, column);
  r = NodeDisplayRect(node, column, true, !Has(node, NS::vsMultiline));
  if (PaintOptions().Contains(TTwigPaintOption::toShowHorzGridLines)) --r.Bottom;
  // Fits the rectangle to the text height around its middle: a text 20 high in 16 gives 2 on each
  // side, and a lower text makes it shrink. With an odd difference the result is one pixel short.
  const int32_t grow = (height - r.Height()) / 2;
  r.Top -= grow;
  r.Bottom += grow;
}

// Returns true when the hint repeats a cell's text, in tooltip mode and for a node. Only then is
// textRect filled; otherwise the font is the plain one and textRect is left alone.
bool TTwigPaintedTree::HintFont(const TTwigHintRequest& hint, TTwigCanvasFont& font, TTwigRect& textRect) {
  font = TTwigCanvasFont();
  font.Color = FForeground;
  if (!hint.Node || HintMode != TTwigHintMode::hmTooltip || hint.Kind != TTwigHintKind::vhkText) return false;
  std::string text;
  TextInfo(hint.Node, hint.Column, font, textRect, text);
  // The cell's colour might not show on the hint's background.
  font.Color = FForeground;
  return true;
}

// Leaves the text and any wrapping width on the shared layout, so PaintHint can show it directly.
// Both callers set the width back to -1 afterwards.
TTwigPoint TTwigPaintedTree::LayoutHintText(const TTwigHintRequest& hint) {
  PangoLayout* layout = TextLayout();
  pango_layout_set_text(layout, hint.Text.data(), static_cast<int>(hint.Text.size()));
  if (hint.MaxWidth > 0) {
    // The margins lie outside the wrapped text: a limit of 200 with a margin of 4 leaves 192 for
    // the lines.
    pango_layout_set_width(layout, std::max(1, hint.MaxWidth - 2 * TextMargin()) * PANGO_SCALE);
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  }
  int w = 0, h = 0;
  pango_layout_get_pixel_size(layout, &w, &h);
  return {w, h};
}

TTwigRect TTwigPaintedTree::HintBounds(const TTwigHintRequest& request) {
  const TTwigPoint at = request.Position;
  if (request.Kind == TTwigHintKind::vhkOwnerDraw)
    return {at.X, at.Y, at.X + request.HintRect.Width(), at.Y + request.HintRect.Height()};
  TTwigCanvasFont font;
  TTwigRect text;
  // Same font and same layout call as in PaintHint, so the size worked out here is the one the
  // text needs when drawn.
  const bool cell = HintFont(request, font, text);
  const TTwigCanvasFont* previous = FCanvasFont;
  UseCanvasFont(&font);
  const TTwigPoint size = LayoutHintText(request);
  pango_layout_set_width(TextLayout(), -1);
  UseCanvasFont(previous);
  // The text margin on both sides, and one pixel above and below for the frame.
  int32_t width = size.X + 2 * TextMargin(), height = size.Y + 2;
  if (!cell) return {at.X, at.Y, at.X + width, at.Y + height};
  // Over the cut text, where the cell's content margins put it: at least as large as the
  // text's rectangle, centred on it, so the hint's text lies on the cell's.
  if (!Has(request.Node, NS::vsMultiline)) {
    // A multiline cell draws without this content margin, so its rectangle is used as it is.
    const TTwigPoint margin = GetCellContentMargin(request.Node, request.Column, TCellMarginSides::cmsTopLeft);
    text = {text.Left + margin.X, text.Top + margin.Y, text.Right + margin.X, text.Bottom + margin.Y};
  }
  width = std::max(width, text.Width());
  height = std::max(height, text.Height());
  // With a text rectangle 16 high and a hint of 22, the hint starts 3 above the text and reaches 3
  // below it.
  const int32_t top = text.Top + (text.Height() - height) / 2;
  return {text.Left, top, text.Left + width, top + height};
}

void TTwigPaintedTree::PaintHint(cairo_t* cr, int width, int height, const TTwigHintRequest& hint) {
  FillRect(cr, {0, 0, width, height}, FBackground);
  // An owner-drawn hint gets the bare background and no frame or text.
  if (hint.Kind == TTwigHintKind::vhkOwnerDraw) {
    cairo_save(cr);
    FireDrawHint(cr, hint.Node, {0, 0, width, height}, hint.Column);
    cairo_restore(cr);
    return;
  }
  SetRgb(cr, Mix(FBackground, FForeground, 0.5));
  cairo_set_line_width(cr, 1);
  cairo_rectangle(cr, 0.5, 0.5, width - 1, height - 1);
  cairo_stroke(cr);
  TTwigCanvasFont font;
  TTwigRect text;
  // The rectangle and the result are not needed here, only the font and its colour.
  HintFont(hint, font, text);
  const TTwigCanvasFont* previous = FCanvasFont;
  UseCanvasFont(&font);
  PangoLayout* layout = TextLayout();
  const TTwigPoint size = LayoutHintText(hint);
  SetRgb(cr, font.Color);
  // Where the row draws it: after the text margin, centred in the row.
  cairo_move_to(cr, TextMargin(), (height - size.Y) / 2);
  pango_cairo_update_layout(cr, layout);
  pango_cairo_show_layout(cr, layout);
  pango_layout_set_width(layout, -1);
  UseCanvasFont(previous);
}

// Draws a header cell's background and borders from the flags in edge, with shades mixed from the
// header's face and the text colour so that they follow the theme.
void TTwigPaintedTree::DrawHeaderEdge(cairo_t* cr, const TTwigRect& r, const THeaderEdge& edge) {
  const uint32_t face = Rgb(Header().Background());
  const uint32_t light = FDark ? Mix(face, 0xffffff, 0.10) : Mix(face, 0xffffff, 0.7);
  const uint32_t shadow = Mix(face, FForeground, FDark ? 0.18 : 0.25);
  const uint32_t dark = Mix(face, FForeground, FDark ? 0.3 : 0.45);
  if (edge.Flags & efFill) FillRect(cr, r, face);
  const bool sunken = edge.Kind == THeaderEdgeKind::ekOuterSunken;
  // Right and bottom come last, so where two lines meet in a corner, the bottom-right colour wins.
  auto lines = [&](const TTwigRect& q, uint32_t topLeft, uint32_t bottomRight) {
    if (edge.Flags & efTop) FillRect(cr, {q.Left, q.Top, q.Right, q.Top + 1}, topLeft);
    if (edge.Flags & efLeft) FillRect(cr, {q.Left, q.Top, q.Left + 1, q.Bottom}, topLeft);
    if (edge.Flags & efBottom) FillRect(cr, {q.Left, q.Bottom - 1, q.Right, q.Bottom}, bottomRight);
    if (edge.Flags & efRight) FillRect(cr, {q.Right - 1, q.Top, q.Right, q.Bottom}, bottomRight);
  };
  // Flat is tested before the kind, so a flat edge gets one shade on its sides even when its kind
  // is raised.
  if (edge.Flags & efFlat) {
    lines(r, shadow, shadow);
  } else if (edge.Kind == THeaderEdgeKind::ekRaised) {
    lines(r, light, dark);
    // The second, inner ring is what makes the raised edge two pixels thick.
    lines({r.Left + 1, r.Top + 1, r.Right - 1, r.Bottom - 1}, face, shadow);
  } else {
    lines(r, sunken ? shadow : light, sunken ? light : shadow);
  }
}

void TTwigPaintedTree::DrawButtonText(cairo_t* cr, const std::string& caption, const TTwigRect& r, bool enabled,
                                      bool hot, TAlignment alignment, bool bold, bool wrap, bool rightToLeft) {
  if (caption.empty() || r.Width() <= 0) return;
  std::string shown = caption;
  // A wrapped caption brings its own line breaks and is not shortened; any other is cut to the
  // width when it is too long.
  if (!wrap && MeasureTextWidth(caption) > r.Width())
    shown = ShortenString([this](const std::string& t) { return MeasureTextWidth(t); }, caption, r.Width(),
                          MeasureTextWidth("..."));
  if (enabled) {
    DrawText(cr, shown, r, alignment, hot ? Rgb(Colors().Color(TTwigColorSlot::HeaderHotColor)) : FForeground, bold,
             rightToLeft);
    return;
  }
  // Embossed: highlight one pixel right and down, then the shadow in place.
  const uint32_t face = Rgb(Header().Background());
  // The highlight has to come first, so that the darker text covers it where the two overlap.
  DrawText(cr, shown, {r.Left + 1, r.Top + 1, r.Right + 1, r.Bottom + 1}, alignment,
           FDark ? Mix(face, 0xffffff, 0.10) : 0xffffff, bold, rightToLeft);
  DrawText(cr, shown, r, alignment, Mix(face, FForeground, FDark ? 0.35 : 0.5), bold, rightToLeft);
}

void TTwigPaintedTree::PaintColumnHeader(cairo_t* cr, TColumnIndex index, const TTwigRect& cell) {
  TTwigHeader& header = Header();
  TTwigTreeColumns& columns = header.Columns();
  TTwigTreeColumn& column = columns[index];
  const TTwigHeaderOptions ho = header.Options();
  const bool columnEnabled = column.Options().Contains(TTwigColumnOption::coEnabled);
  // Hover is ignored while the header is dragging, without hot tracking and for disabled columns.
  const bool isHover = index == columns.HoverIndex && ho.Contains(TTwigHeaderOption::hoHotTrack) && columnEnabled &&
                       !header.Dragging();
  // A press on the column's check box does not push the whole header button down.
  const bool isDown = index == columns.DownIndex && !columns.CheckBoxHit;
  const bool isEnabled = columnEnabled && Enabled;
  const TTwigImageListInfo* glyphs = header.Images();
  // The index is checked against the list, so glyphs can be used without further tests wherever
  // imageGlyph holds.
  const bool imageGlyph = glyphs && glyphs->Pictures && column.ImageIndex >= 0 && column.ImageIndex < glyphs->Count;
  const bool showGlyph = ho.Contains(TTwigHeaderOption::hoShowImages) && (imageGlyph || column.CheckBox);
  const bool showSort = index == header.SortColumn() && ho.Contains(TTwigHeaderOption::hoShowSortGlyphs);
  TTwigDropMarkMode dropMark = TTwigDropMarkMode::dmmNone;
  // The dragged column shows no mark on itself, since dropping it there would not move it.
  if (index == columns.DropTarget && index != columns.DragIndex &&
      column.Options().Contains(TTwigColumnOption::coShowDropMark))
    dropMark = columns.DropBefore ? TTwigDropMarkMode::dmmLeft : TTwigDropMarkMode::dmmRight;
  cairo_save(cr);
  cairo_rectangle(cr, cell.Left, cell.Top, cell.Width(), cell.Height());
  cairo_clip(cr);
  const bool ownerDraw = ho.Contains(TTwigHeaderOption::hoOwnerDraw);
  const bool advanced = ownerDraw && OnAdvancedHeaderDraw && OnHeaderDrawQueryElements;
  // The simple owner drawing replaces everything in the cell and applies only when the two
  // handlers of the advanced one are not both set.
  if (ownerDraw && !advanced && OnHeaderDraw && column.Style == TTwigTreeColumnStyle::vsOwnerDraw) {
    OnHeaderDraw(&header, cr, index, cell, isHover, isDown, dropMark);
    cairo_restore(cr);
    return;
  }
  const bool showRightBorder = !(header.Style() != TTwigHeaderStyle::hsThickButtons && ho.Contains(TTwigHeaderOption::hoAutoResize));
  THeaderPaintInfo info;
  info.TargetCanvas = cr;
  info.PaintRectangle = cell;
  info.Column = index;
  info.IsHoverIndex = isHover;
  info.IsDownIndex = isDown;
  info.IsEnabled = isEnabled;
  info.ShowHeaderGlyph = showGlyph;
  info.ShowSortGlyph = showSort;
  info.ShowRightBorder = showRightBorder;
  info.DropMark = dropMark;
  // Stays empty unless both advanced handlers are set. That is why the calls of
  // OnAdvancedHeaderDraw below, made only for requested elements, need no test of the handler.
  THeaderPaintElements requested;
  if (advanced) OnHeaderDrawQueryElements(&header, info, requested);
  const bool hot = header.Style() == TTwigHeaderStyle::hsPlates && isHover &&
                   column.Options().Contains(TTwigColumnOption::coAllowClick);
  if (requested.Contains(THeaderPaintElement::hpeBackground))
    OnAdvancedHeaderDraw(&header, info, {THeaderPaintElement::hpeBackground});
  else
    DrawHeaderEdge(cr, cell, HeaderButtonEdge(header.Style(), isDown, hot, index != columns.Count() - 1 || showRightBorder));
  const TTwigRect paint{cell.Left + 2, cell.Top + 2, cell.Right - 2, cell.Bottom - 2};
  // The header's list at its ImagesWidth, the font's pixels per inch and the display's scale.
  const TTwigImageSize glyph = imageGlyph ? ImageSizeFor(*glyphs, header.ImagesWidth(), FontPixelsPerInch(), PixelScale())
                                          : TTwigImageSize{};
  // A check box takes the glyph's place, and its size counts even when the column also has an
  // image.
  const int32_t glyphSize = column.CheckBox ? CheckBoxWidth() : glyph.Width;
  const int32_t glyphHeight = column.CheckBox ? CheckBoxWidth() : glyph.Height;
  THeaderLayout layout = LayoutColumnHeader(column, paint, showGlyph, showSort, glyphSize, glyphHeight,
                                            index == header.MainColumn(),
                                            [this](const std::string& t) { return MeasureTextWidth(t); },
                                            MeasureTextHeight("Ag"));
  // The pushed button moves the glyph and the text by one pixel; the sort arrow stays where it is.
  if (isDown) {
    layout.GlyphPos.X += 1;
    layout.GlyphPos.Y += 1;
    layout.TextRect = {layout.TextRect.Left + 1, layout.TextRect.Top + 1, layout.TextRect.Right + 1,
                       layout.TextRect.Bottom + 1};
  }
  // From here on, the handler is told the inner rectangle and the positions worked out; the
  // background call above got the whole cell.
  info.PaintRectangle = paint;
  info.GlyphPos = layout.GlyphPos;
  info.SortGlyphPos = layout.SortGlyphPos;
  info.TextRectangle = layout.TextRect;
  // Where the glyph goes is recorded for clicks on it; a glyph not drawn cannot be hit.
  column.HasImage = false;
  // When a sort arrow is shown, the glyph is left out if the two would overlap; columns read right
  // to left skip that test.
  if (showGlyph && !layout.Empty && !requested.Contains(THeaderPaintElement::hpeHeaderGlyph) &&
      (!showSort || column.UseRightToLeftReading() || layout.SortGlyphPos.X >= layout.GlyphPos.X + glyphSize)) {
    const int32_t gx = layout.GlyphPos.X, gy = layout.GlyphPos.Y;
    column.HasImage = true;
    column.ImageRect = {gx, gy, gx + glyphSize, gy + glyphHeight};
    if (column.CheckBox) {
      const TCheckImageKind kind = CheckImageKind() == TCheckImageKind::ckSystem
                                       ? (FDark ? TCheckImageKind::ckDark : TCheckImageKind::ckLight)
                                       : CheckImageKind();
      if (TCheckImageList* list = GetCheckImageList(kind)) {
        const int number = CheckImageNumber(column.CheckType, column.CheckState, isEnabled, false);
        const int32_t y = paint.Top + (paint.Height() - glyphHeight) / 2;
        // The check box is centred in the cell at a height of its own, so the clickable rectangle
        // is set again to where it is really drawn.
        column.ImageRect = {gx, y, gx + glyphSize, y + glyphHeight};
        const TTwigImageSize check = ImageSizeFor(CheckImageListInfo(), 0, FontPixelsPerInch(), PixelScale());
        DrawStretched(cr, list->Image(number, check.DeviceWidth), {gx, y, gx + glyphSize, y + glyphHeight});
      }
    } else {
      cairo_save(cr);
      // A disabled column's image is collected in a group and painted at 40 percent as a whole.
      if (!isEnabled) cairo_push_group(cr);
      DrawStretched(cr, glyphs->Pictures->Picture(glyph.Resolution, column.ImageIndex),
                    {gx, gy, gx + glyphSize, gy + glyphHeight});
      if (!isEnabled) {
        cairo_pop_group_to_source(cr);
        cairo_paint_with_alpha(cr, 0.4);
      }
      cairo_restore(cr);
    }
  }
  if (!layout.Empty && !requested.Contains(THeaderPaintElement::hpeText)) {
    TTwigRect text = layout.TextRect;
    // The text gets the full inner height because DrawText centres it there; a pushed button
    // shifts it down by one again.
    text.Top = paint.Top;
    text.Bottom = paint.Bottom;
    if (isDown) {
      text.Top += 1;
      text.Bottom += 1;
    }
    // A right-to-left column's caption reads right to left, not only aligned so.
    DrawButtonText(cr, ShownCaption(column), text, isEnabled, isHover, column.GetEffectiveCaptionAlignment(), false,
                   column.Options().Contains(TTwigColumnOption::coWrapCaption), column.UseRightToLeftReading());
  }
  if (showSort && !requested.Contains(THeaderPaintElement::hpeSortGlyph)) {
    const int32_t top = paint.Top + (paint.Height() - kSortGlyphAreaHeight) / 2;
    // The arrow's place is fixed from the right edge: Right - 29 to Right - 18 is 11 wide, the
    // width DrawSortGlyph chooses its picture for.
    FRenderer.DrawSortGlyph(cr, {paint.Right - 29, top, paint.Right - 18, top + kSortGlyphAreaHeight},
                            header.SortDirection() == TSortDirection::sdDescending);
  }
  if (dropMark != TTwigDropMarkMode::dmmNone && !requested.Contains(THeaderPaintElement::hpeDropMark)) {
    const bool left = dropMark == TTwigDropMarkMode::dmmLeft;
    // The mark is 24 wide and keeps 4 pixels to its side: from Left + 4, or from Right - 28 to
    // Right - 4.
    const int32_t x = left ? paint.Left + 4 : paint.Right - 28, y = (paint.Top + paint.Bottom - 24) / 2;
    FRenderer.DrawDropMarkIcon(cr, {x, y, x + 24, y + 24}, left);
  }
  // The background was handed over before anything else; the other requested elements follow in
  // one call, on top of what was drawn here.
  const THeaderPaintElements rest = requested - THeaderPaintElements{THeaderPaintElement::hpeBackground};
  if (!(rest == THeaderPaintElements{})) {
    cairo_save(cr);
    OnAdvancedHeaderDraw(&header, info, rest);
    cairo_restore(cr);
  }
  cairo_restore(cr);
}

void TTwigPaintedTree::PaintHeader(cairo_t* cr, int width) {
  TTwigHeader& header = Header();
  TTwigTreeColumns& columns = header.Columns();
  const int32_t h = header.Height();
  // Painted off-screen at device resolution, then copied in one paint.
  const double scale = PixelScale();
  const int dw = static_cast<int>(std::lround(width * scale)), dh = static_cast<int>(std::lround(h * scale));
  if (dw <= 0 || dh <= 0) return;
  // The bitmap is kept between paints and made again only when its device size changes. A width of
  // 300 at scale 1.5 needs 450 pixels.
  if (!FHeaderBitmap || FHeaderBitmapWidth != dw || FHeaderBitmapHeight != dh) {
    FHeaderBitmap.reset(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, dw, dh));
    // With the device scale set, all drawing below keeps using logical units.
    cairo_surface_set_device_scale(FHeaderBitmap.get(), scale, scale);
    FHeaderBitmapWidth = dw;
    FHeaderBitmapHeight = dh;
  }
  cairo_t* hc = cairo_create(FHeaderBitmap.get());
  // The captions in the header's own font; the rows' font comes back at the end.
  const bool ownFont = header.Font() != FFontDescription;
  if (ownFont) UseLayoutFont(header.Font());
  // The background, unless the advanced owner drawing takes it.
  THeaderPaintElements requested;
  THeaderPaintInfo info;
  info.TargetCanvas = hc;
  info.PaintRectangle = {0, 0, width, h};
  const bool advanced = header.Options().Contains(TTwigHeaderOption::hoOwnerDraw) && OnAdvancedHeaderDraw &&
                        OnHeaderDrawQueryElements;
  if (advanced) OnHeaderDrawQueryElements(&header, info, requested);
  if (requested.Contains(THeaderPaintElement::hpeBackground))
    OnAdvancedHeaderDraw(&header, info, {THeaderPaintElement::hpeBackground});
  else
    FillRect(hc, {0, 0, width, h}, Rgb(header.Background()));
  // Right to left every column, fixed ones too, moves by the tree's right-to-left offset, as
  // the rows, the columns' hit tests and the splitters take them. The offset is non-zero only
  // when nothing scrolls, so the fixed area then lies beside the scrolling one as well.
  const int32_t shift = UseRightToLeftAlignment() ? RightToLeftOffset() : 0;
  // The group row: the upper half, one cell per run of equal group texts.
  const bool groups = columns.HasGroupText();
  const int32_t columnTop = groups ? h / 2 : 0;
  if (groups) {
    for (const THeaderGroupCell& g : HeaderGroupCells(columns)) {
      // Limited to the visible width, so a group that is partly scrolled out has its text centred
      // in the part that shows.
      const TTwigRect cell{std::max(g.Left + shift, 0), 0, std::min(g.Right + shift, width), columnTop};
      if (cell.Width() <= 0) continue;
      DrawHeaderEdge(hc, cell, HeaderButtonEdge(header.Style(), false, false, true));
      DrawButtonText(hc, g.Text, {cell.Left + 2, 0, cell.Right - 2, columnTop}, true, false, TAlignment::taCenter,
                     true);
    }
  }
  // The scrolling columns right of the fixed area, then the fixed ones over it.
  const int32_t fixedLeft = std::min(shift, width);
  // Fixed columns can be wider than the window; the limit keeps the clip of the first pass from
  // getting a negative width.
  const int32_t fixedWidth = std::min<int32_t>(columns.GetVisibleFixedWidth(), width - fixedLeft);
  int32_t paintedRight = 0;
  // Pass 0 paints the scrolling columns and pass 1 the fixed ones, each clipped to its own area,
  // so a scrolled header cannot show under a fixed one.
  for (int pass = 0; pass < 2; ++pass) {
    cairo_save(hc);
    if (pass == 0)
      cairo_rectangle(hc, fixedLeft + fixedWidth, 0, width - fixedLeft - fixedWidth, h);
    else
      cairo_rectangle(hc, fixedLeft, 0, fixedWidth, h);
    cairo_clip(hc);
    for (int32_t index : columns.PositionToIndex()) {
      TTwigTreeColumn& column = columns[index];
      if (!column.Visible() || column.VisibleFixed() != (pass == 1)) continue;
      const int32_t left = column.Left() + shift;
      const TTwigRect cell{left, columnTop, left + column.Width(), h};
      // Taken before the test below, so columns beyond the right edge count too and no empty cell
      // is drawn over a header that is merely scrolled.
      paintedRight = std::max(paintedRight, cell.Right);
      if (cell.Right <= 0 || cell.Left >= width) continue;
      PaintColumnHeader(hc, index, cell);
    }
    cairo_restore(hc);
  }
  // What is left of the width: an empty cell, and right to left one before the columns.
  if (paintedRight < width) {
    const THeaderEdge edge = HeaderButtonEdge(header.Style(), false, false, true);
    DrawHeaderEdge(hc, {std::max(paintedRight, 0), columnTop, width, h}, edge);
  }
  if (fixedLeft > 0) {
    const THeaderEdge edge = HeaderButtonEdge(header.Style(), false, false, true);
    DrawHeaderEdge(hc, {0, columnTop, fixedLeft, h}, edge);
  }
  // The layout is shared with the rows, so the tree's font has to be back before anything else
  // measures.
  if (ownFont) UseLayoutFont(FFontDescription);
  cairo_destroy(hc);
  // Finishes the drawing on the bitmap before it is read as a source.
  cairo_surface_flush(FHeaderBitmap.get());
  cairo_save(cr);
  cairo_rectangle(cr, 0, 0, width, h);
  cairo_clip(cr);
  cairo_set_source_surface(cr, FHeaderBitmap.get(), 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
}

// Draws one line type per indentation level, stepping from the cell's leading edge towards the
// text. The vAlign argument is the height at which the branches run.
void TTwigPaintedTree::PaintTreeLines(cairo_t* rc, PTwigNode node, const TLineImage& lines, const TTwigRect& cell,
                                      int32_t height, int32_t vAlign, uint32_t rgb, bool rightToLeft) {
  const int32_t indent = Indent(), half = RoundEven(indent * 0.5);
  // Without root lines the first level drawn is the node level 1, and the handler is told the
  // number accordingly.
  const int32_t firstLevel = PaintOptions().Contains(TTwigPaintOption::toShowRoot) ? 0 : 1;
  int32_t x = rightToLeft ? cell.Right - indent : cell.Left;
  const int32_t step = rightToLeft ? -indent : indent;
  for (size_t i = 0; i < lines.size(); ++i) {
    const TTwigLineType type = lines[i];
    // Called for each level, also for those whose type draws nothing.
    FireBeforeDrawTreeLine(node, static_cast<int32_t>(i) + firstLevel, x);
    // The branch runs from the level's middle towards the text: right, or left when reversed.
    const int32_t xm = x + half, ymid = vAlign, xe = rightToLeft ? x : x + indent;
    const int32_t branchLeft = std::min(xm, xe), branchRight = std::max(xm, xe);
    const int32_t edge = rightToLeft ? x + indent : x;
    switch (type) {
      case TTwigLineType::ltBottomRight:
        DottedV(rc, ymid, height, xm, rgb);
        DottedH(rc, branchLeft, branchRight, ymid, rgb);
        break;
      case TTwigLineType::ltTopDown: DottedV(rc, 0, height, xm, rgb); break;
      case TTwigLineType::ltTopDownRight:
        DottedV(rc, 0, height, xm, rgb);
        DottedH(rc, branchLeft, branchRight, ymid, rgb);
        break;
      case TTwigLineType::ltRight: DottedH(rc, branchLeft, branchRight, ymid, rgb); break;
      case TTwigLineType::ltTopRight:
        DottedV(rc, 0, ymid, xm, rgb);
        DottedH(rc, branchLeft, branchRight, ymid, rgb);
        break;
      // The left types run along the level's outer edge, not its middle: the left one, or the
      // right one when reversed.
      case TTwigLineType::ltLeft: DottedV(rc, 0, height, edge, rgb); break;
      case TTwigLineType::ltLeftBottom:
        DottedV(rc, 0, height, edge, rgb);
        DottedH(rc, x, x + indent, height - 1, rgb);
        break;
      default: break;
    }
    x += step;
  }
}

// Paints the part of a row between windowLeft and windowLeft + windowWidth, in column coordinates
// with the row's top at 0. PaintClientRow has moved and clipped the context, so cells outside that
// part are skipped.
void TTwigPaintedTree::PaintRow(cairo_t* rc, PTwigNode node, int32_t windowLeft, int32_t windowWidth, int32_t height,
                                bool showSelection) {
  const TTwigPaintOptions po = PaintOptions();
  const TTwigSelectionOptions so = SelectionOptions();
  const bool focused = ControlFocused() || po.Contains(TTwigPaintOption::toPopupMode);
  const bool selected = IsNodeSelected(node) && showSelection;
  const bool fullRow = so.Contains(TTwigSelectionOption::toFullRowSelect);
  const bool blended = po.Contains(TTwigPaintOption::toUseBlendedSelection);
  // Without the focus the selection keeps a colour of its own: mixed into the background it
  // would all but vanish between striped rows.
  const uint32_t selColor = Rgb(Colors().Color(focused ? TTwigColorSlot::FocusedSelectionColor
                                                        : TTwigColorSlot::UnfocusedSelectionColor));
  const uint32_t selBorder = Rgb(Colors().Color(focused ? TTwigColorSlot::FocusedSelectionBorderColor
                                                         : TTwigColorSlot::UnfocusedSelectionBorderColor));
  // A node dropped on, or selected while it is the drop target, takes the drop target's
  // colours as its selection.
  const bool dropShown = showSelection && node == DropTargetNode && TreeStates().Contains(TS::tsDragging) &&
                         (LastDropMode() == TDropMode::dmOnNode || IsNodeSelected(node));
  const uint32_t cellBrush = dropShown ? Rgb(Colors().Color(TTwigColorSlot::DropTargetColor)) : selColor;
  const uint32_t cellPen = dropShown ? Rgb(Colors().Color(TTwigColorSlot::DropTargetBorderColor)) : selBorder;
  const uint32_t radius = SelectionCurveRadius();
  const TTwigRect itemRect{windowLeft, 0, windowLeft + windowWidth, height};
  bool customDraw = false;
  // Each handler runs between a save and a restore, so a colour, clip or transformation it leaves
  // behind does not reach the painting after it.
  cairo_save(rc);
  FireBeforeItemPaint(rc, node, itemRect, customDraw);
  cairo_restore(rc);
  // A handler that draws the row itself ends the work here: no background, no cells and no
  // after-paint event.
  if (customDraw) return;
  // Row background: the handler's colour, else the zebra colour of the top-level row; then a
  // full-row selection.
  TColor itemColor = clWindow;
  TItemEraseAction eraseAction = TItemEraseAction::eaDefault;
  cairo_save(rc);
  FireBeforeItemErase(rc, node, itemRect, itemColor, eraseAction);
  cairo_restore(rc);
  // The value clWindow stands for a handler that chose nothing, so one that really wants that
  // colour gets the row colour instead.
  if (itemColor == clWindow) itemColor = RowColor(node);
  const uint32_t rowRgb = Rgb(itemColor);
  // With eaNone nothing is filled, and the bitmap still holds the row painted before; the handler
  // has to cover the whole row. Only the default action also lays the full-row selection.
  if (eraseAction != TItemEraseAction::eaNone) FillRect(rc, itemRect, rowRgb);
  if (eraseAction == TItemEraseAction::eaDefault && selected && fullRow && !blended) {
    // The grid line under the row keeps the row's colour.
    TTwigRect r = itemRect;
    if (po.Contains(TTwigPaintOption::toShowHorzGridLines)) --r.Bottom;
    FillSelection(rc, r, selColor, selBorder, radius);
  }
  cairo_save(rc);
  FireAfterItemErase(rc, node, itemRect);
  cairo_restore(rc);

  TLineImage lines;
  ComputeLineImage(node, lines);
  int32_t vAlign, buttonY;
  ComputeNodeAlignment(node, vAlign, buttonY);
  const bool useColumns = ColumnsInUse();
  TTwigTreeColumns& columns = Header().Columns();
  // Cells are painted in the order of the columns' positions. Without columns there is one cell,
  // NoColumn, which counts as the main one.
  std::vector<TColumnIndex> cells;
  if (useColumns) {
    for (int32_t index : columns.PositionToIndex())
      if (columns[index].Visible()) cells.push_back(index);
  } else {
    cells.push_back(NoColumn);
  }
  // Without columns the single cell reaches across the window or the whole scroll range, whichever
  // is wider.
  const int32_t rowRight = static_cast<int32_t>(std::max<int64_t>(ClientWidth(), RangeX()));
  for (TColumnIndex column : cells) {
    TTwigRect cell{0, 0, rowRight, height};
    if (column >= 0) {
      int32_t l, r;
      columns[column].GetAbsoluteBounds(l, r);
      cell.Left = l;
      cell.Right = r;
    }
    if (cell.Right <= windowLeft || cell.Left >= windowLeft + windowWidth) continue;
    const bool isMain = column == HeaderMainColumn() || column == NoColumn;
    // A right-to-left cell is the mirror image: margin, indentation, check box and images
    // from its right edge, the text left of them.
    const bool rtl = CellRightToLeft(column);
    cairo_save(rc);
    cairo_rectangle(rc, cell.Left, 0, cell.Width(), height);
    cairo_clip(rc);
    // The column's own colour would hide a full-row selection already laid with the background, so
    // it is left out for such rows.
    if (column >= 0 && !columns[column].Options().Contains(TTwigColumnOption::coParentColor) &&
        !(selected && fullRow))
      FillRect(rc, cell, Rgb(columns[column].Color()));
    // Measured once here and passed on, as the selection, the focus rectangle, the text and the
    // static text all build on this width.
    const int32_t nodeWidth = FireGetNodeWidth(node, column);
    TTwigRect content = cell;
    if (rtl)
      content.Right -= Margin();
    else
      content.Left += Margin();
    // Check box, state image and normal image, each 2 px from the next, then all moved by the
    // indentation.
    auto place = [&](int32_t width) {
      if (rtl) {
        content.Right -= width + 2;
        return content.Right + 2;
      }
      content.Left += width + 2;
      return content.Left - width - 2;
    };
    int32_t checkX = 0, imageX = 0, stateX = 0;
    const bool hasCheck = isMain && ChecksShown() && node->CheckType != TCheckType::ctNone;
    if (hasCheck) checkX = place(CheckBoxWidth());
    // The room images take: the tree's own lists at their width settings.
    const TTwigImageSize stateSize = ImageSize(TTwigImageKind::ikState), imageSize = ImageSize(TTwigImageKind::ikNormal);
    bool stateGhosted = false, imageGhosted = false;
    const TTwigImageListInfo *stateList = nullptr, *imageList = nullptr;
    // An index below zero means that the node has no such image; then no room is taken and nothing
    // is drawn for it.
    const int32_t stateImage =
        HasStateImages() ? FetchImageIndex(node, TTwigImageKind::ikState, column, &stateGhosted, &stateList) : -1;
    if (stateImage >= 0) stateX = place(stateSize.Width);
    int32_t image = HasImages() ? FetchImageIndex(node, selected ? TTwigImageKind::ikSelected : TTwigImageKind::ikNormal,
                                                  column, &imageGhosted, &imageList)
                                : -1;
    // A selected node without a selected image falls back to its normal one.
    if (image < 0 && HasImages() && selected)
      image = FetchImageIndex(node, TTwigImageKind::ikNormal, column, &imageGhosted, &imageList);
    if (image >= 0) imageX = place(imageSize.Width);
    const bool fixedIndent = po.Contains(TTwigPaintOption::toFixedIndent);
    // Only the main column is indented, by one step per level, or by a single step with the
    // fixed-indent option. The items were placed from the margin and now move together, keeping
    // their distances.
    const int32_t shift = isMain ? Indent() * static_cast<int32_t>(fixedIndent ? 1 : lines.size()) : 0;
    if (rtl) {
      content.Right -= shift;
      checkX -= shift;
      stateX -= shift;
      imageX -= shift;
    } else {
      content.Left += shift;
      checkX += shift;
      stateX += shift;
      imageX += shift;
    }
    if (po.Contains(TTwigPaintOption::toShowHorzGridLines)) {
      // Bands: the line under the main column starts after the indentation.
      const int32_t bands = isMain && BandsShown() ? Indent() * static_cast<int32_t>(lines.size()) : 0;
      DottedH(rc, rtl ? cell.Left : cell.Left + bands, rtl ? cell.Right - bands : cell.Right, height - 1,
              Rgb(Colors().Color(TTwigColorSlot::GridLineColor)));
      // The line's pixel is taken off the cell, so a selection painted later does not cover it.
      cell.Bottom -= 1;
      content.Bottom -= 1;
    }
    // No line at the right end: after the auto-sized last column, nor where a scrolling
    // column meets the window's edge.
    const bool lastAutoSized =
        column >= 0 && Header().Options().Contains(TTwigHeaderOption::hoAutoResize) && column == cells.back();
    // The right end of the column in window coordinates, after scrolling and the right-to-left
    // offset; fixed columns do not scroll and keep their line.
    const bool atWindowEdge = column >= 0 && !columns[column].Options().Contains(TTwigColumnOption::coFixed) &&
                              cell.Right - static_cast<int32_t>(EffectiveOffsetX()) + RowShiftX() == ClientWidth();
    if (useColumns && po.Contains(TTwigPaintOption::toShowVertGridLines) && !lastAutoSized && !atWindowEdge &&
        !(rtl && FireGetCellIsEmpty(node, column))) {
      DottedV(rc, 0, height, cell.Right - 1, Rgb(Colors().Color(TTwigColorSlot::GridLineColor)));
      cell.Right -= 1;
      content.Right -= 1;
    }
    // The handler may narrow where the text goes.
    {
      TTwigRect handlerContent = content;
      cairo_save(rc);
      FireBeforeCellPaint(rc, node, column, TTwigCellPaintMode::cpmPaint, cell, handlerContent);
      cairo_restore(rc);
      content = handlerContent;
    }
    TAlignment alignment = column >= 0 ? columns[column].Alignment : Alignment();
    // A mirrored cell swaps left and right, so the text still starts at the side where reading
    // begins; centred text is not affected.
    if (rtl && alignment != TAlignment::taCenter)
      alignment = alignment == TAlignment::taLeftJustify ? TAlignment::taRightJustify : TAlignment::taLeftJustify;
    // The selection and the focus rectangle cover the text only.
    TTwigRect inner = content;
    // Narrows the rectangle to the text. For a content from 20 to 120 and a node width of 60: 20
    // to 80 left aligned, 40 to 100 centred, 60 to 120 right aligned. A text that is too wide
    // keeps the full content.
    if (!MiscOptions().Contains(TTwigMiscOption::toGridExtensions) && nodeWidth < inner.Width()) {
      if (alignment == TAlignment::taRightJustify) {
        inner.Left = inner.Right - nodeWidth;
      } else if (alignment == TAlignment::taCenter) {
        inner.Left = (inner.Left + inner.Right - nodeWidth) / 2;
        inner.Right = inner.Left + nodeWidth;
      } else {
        inner.Right = inner.Left + nodeWidth;
      }
    }
    const std::string text = NodeText(node, column);
    // Without full-row selection only the cell in the focused column shows that its node is
    // selected.
    const bool selectionCell = column == FocusColumn() || fullRow || !useColumns;
    const bool cellSelected = (selected || dropShown) && selectionCell;
    // A full-row selection was laid with the row's background; the drop target's colours and a
    // blended selection go on each cell.
    if (cellSelected && (!fullRow || blended || dropShown)) {
      // Painted before the lines, the button, the images and the text, so that these stay on top
      // of it.
      const TTwigRect r = fullRow || MiscOptions().Contains(TTwigMiscOption::toGridExtensions) ? cell : inner;
      if (blended)
        AlphaBlendRect(rc, r, 3, SelectionBlendFactor, cellBrush);
      else
        FillSelection(rc, r, cellBrush, cellPen, radius);
    }
    if (isMain) {
      if (BandsShown()) {
        // Works on a copy, because the number of levels in lines is still needed for the button's
        // place.
        TLineImage bands = lines;
        ComputeBandLineImage(node, bands);
        PaintTreeLines(rc, node, bands, cell, height - 1, vAlign, Rgb(Colors().Color(TTwigColorSlot::GridLineColor)),
                       rtl);
      } else if (po.Contains(TTwigPaintOption::toShowTreeLines)) {
        PaintTreeLines(rc, node, lines, cell, height, vAlign, Rgb(Colors().Color(TTwigColorSlot::TreeLineColor)), rtl);
      }
      // No button when the children are all hidden and the option to hide such buttons is set, or
      // when there is no level to put it in.
      if (po.Contains(TTwigPaintOption::toShowButtons) && Has(node, NS::vsHasChildren) &&
          !(Has(node, NS::vsAllChildrenHidden) && AutoOptions().Contains(TTwigAutoOption::toAutoHideButtons)) &&
          !lines.empty()) {
        // Mirrored from the cell's right edge; the button's own width is taken off as well, since
        // x is its left side.
        const int32_t x = rtl ? cell.Right - ButtonX(lines.size()) - ButtonSize() : cell.Left + ButtonX(lines.size());
        // The button covers the tree line that runs through its step.
        FillRect(rc, {x, buttonY, x + ButtonSize(), buttonY + ButtonSize()},
                 dropShown && fullRow && !blended ? cellBrush : selected && fullRow && !blended ? selColor : rowRgb);
        // Hot only while the pointer is on the button itself.
        FRenderer.DrawButton(rc, {x, buttonY, x + ButtonSize(), buttonY + ButtonSize()}, Has(node, NS::vsExpanded),
                             node == HotNode && HotButtonHit() && po.Contains(TTwigPaintOption::toHotTrack));
      }
      if (hasCheck) {
        const TCheckImageKind kind = CheckImageKind() == TCheckImageKind::ckSystem
                                         ? (FDark ? TCheckImageKind::ckDark : TCheckImageKind::ckLight)
                                         : CheckImageKind();
        // The whole row being hot makes its check box hot, while the expand button reacts only to
        // the pointer on itself.
        const int number = CheckImageNumber(node->CheckType, node->CheckState,
                                            !Has(node, NS::vsDisabled) && Enabled, node == HotNode);
        if (TCheckImageList* list = GetCheckImageList(kind)) {
          // The picture is picked by its device width, while the room it is drawn into is the
          // logical check box width.
          const TTwigImageSize check = ImageSizeFor(CheckImageListInfo(), 0, FontPixelsPerInch(), PixelScale());
          const int32_t w = CheckBoxWidth(), y = vAlign - w / 2;
          DrawStretched(rc, list->Image(number, check.DeviceWidth), {checkX, y, checkX + w, y + w});
        }
      }
    }
    // The state image, then the normal image with its overlay drawn enabled over it.
    if (stateImage >= 0 || image >= 0) {
      const bool nodeDisabled = Has(node, NS::vsDisabled) || !Enabled;
      const bool mayShade = (ControlFocused() || po.Contains(TTwigPaintOption::toGhostedIfUnfocused)) &&
                            po.Contains(TTwigPaintOption::toUseBlendedImages);
      const bool selectedShade = selected && !fullRow && !MiscOptions().Contains(TTwigMiscOption::toGridExtensions);
      // Disabled comes first: such a node's images are at 40 percent, whether ghosted or selected.
      // Otherwise the 60 percent shade needs the blending option and either the focus or the
      // option that shades without it.
      auto alphaFor = [&](bool ghosted) { return nodeDisabled ? 0.4 : mayShade && (ghosted || selectedShade) ? 0.6 : 1.0; };
      if (stateImage >= 0)
        PaintNodeImage(rc, stateList, TTwigImageKind::ikState, stateImage, stateX, vAlign - stateSize.Height / 2,
                       alphaFor(stateGhosted));
      if (image >= 0) {
        const int32_t y = vAlign - imageSize.Height / 2;
        PaintNodeImage(rc, imageList, TTwigImageKind::ikNormal, image, imageX, y, alphaFor(imageGhosted));
        const TTwigImageListInfo* overlayList = nullptr;
        // Asked for only when there is a normal image, whose place the overlay shares. It stays
        // opaque even over a shaded image.
        const int32_t overlay = FetchImageIndex(node, TTwigImageKind::ikOverlay, column, nullptr, &overlayList);
        if (overlay >= 0) PaintNodeImage(rc, overlayList, TTwigImageKind::ikOverlay, overlay, imageX, y, 1.0);
      }
    }
    // The text, cut with "..." when it does not fit, then the static text beside it.
    TCellTextInfo info;
    info.Node = node;
    info.Column = column;
    info.ContentRect = content;
    info.Alignment = alignment;
    info.RightToLeft = rtl;
    // The state of this cell, not of the node: in another column of a selected row the text keeps
    // its normal colours unless the full row is selected.
    info.Selected = cellSelected;
    info.NodeWidth = nodeWidth;
    if (!text.empty()) PaintNodeText(rc, info, text);
    if (Alignment() != TAlignment::taCenter && !Has(node, NS::vsMultiline) &&
        StringOptions().Contains(TTwigStringOption::toShowStaticText)) {
      const std::string st = NodeStaticText(node, column);
      if (!st.empty()) PaintStaticText(rc, info, st);
    }
    // Focus rectangle around the focused cell.
    if (!po.Contains(TTwigPaintOption::toHideFocusRect) && focused && node == FocusNode() &&
        (column == FocusColumn() || !useColumns)) {
      if (MiscOptions().Contains(TTwigMiscOption::toGridExtensions)) inner = cell;
      cairo_set_line_width(rc, 1);
      SetRgb(rc, FForeground);
      // One pixel on, one off. The dash is part of the context's state, so it is switched off
      // again before other lines are drawn.
      const double dash[] = {1.0};
      cairo_set_dash(rc, dash, 1, 0);
      cairo_rectangle(rc, inner.Left + 0.5, 0.5, inner.Width() - 1, height - 1);
      cairo_stroke(rc);
      cairo_set_dash(rc, nullptr, 0, 0);
    }
    cairo_save(rc);
    // Still inside the cell's clip, so the handler cannot paint into neighbouring cells.
    FireAfterCellPaint(rc, node, column, cell);
    cairo_restore(rc);
    cairo_restore(rc);
  }
  if (node == DropTargetNode && TreeStates().Contains(TS::tsDragging)) {
    // On the node the drop target's colours were the selection brush; above and below a bar.
    const TDropMode mode = LastDropMode();
    // Drawn after the cells, across the painted part of the row, so the bar lies over their
    // contents.
    if ((mode == TDropMode::dmAbove || mode == TDropMode::dmBelow) && po.Contains(TTwigPaintOption::toShowDropmark)) {
      FRenderer.DrawDropMarkBar(rc, {windowLeft, 0, windowLeft + windowWidth, height}, mode == TDropMode::dmAbove,
                                Rgb(Colors().Color(TTwigColorSlot::DropMarkColor)));
    }
  }
  cairo_save(rc);
  FireAfterItemPaint(rc, node, itemRect);
  cairo_restore(rc);
}

// Places a row in the window for PaintTree and RenderDragImage. With fixed columns in view
// PaintRow runs twice for the same node, so the row events are fired once for each part.
void TTwigPaintedTree::PaintClientRow(cairo_t* rc, PTwigNode node, int32_t width, int32_t height,
                                      bool showSelection) {
  // Right to left the columns move right by the tree's right-to-left offset, where the header
  // and the hit tests put them.
  const int32_t shift = RowShiftX();
  const int32_t scrolled = static_cast<int32_t>(EffectiveOffsetX()) - shift;
  const int32_t fixed = ColumnsInUse() ? std::min(Header().Columns().GetVisibleFixedWidth(), width) : 0;
  // Fixed columns do not scroll: the scrolling cells right of the fixed area first, then the
  // fixed area at its unscrolled place, each pass clipped to its own part of the row, so a
  // scrolled cell never shows under a fixed one.
  if (fixed < width) {
    cairo_save(rc);
    cairo_rectangle(rc, fixed, 0, width - fixed, height);
    cairo_clip(rc);
    // Scrolled by 50 with 100 of fixed columns in a width of 300, the clip is 100 to 300 and the
    // row is asked for its columns from 150 to 350, which the translation puts there.
    cairo_translate(rc, -scrolled, 0);
    PaintRow(rc, node, scrolled + fixed, width - fixed, height, showSelection);
    cairo_restore(rc);
  }
  if (fixed > 0) {
    cairo_save(rc);
    cairo_rectangle(rc, 0, 0, fixed, height);
    cairo_clip(rc);
    // The fixed part ignores the scroll position and moves by the right-to-left offset alone;
    // starting at -shift makes the painted range begin at the window's left edge.
    cairo_translate(rc, shift, 0);
    PaintRow(rc, node, -shift, fixed, height, showSelection);
    cairo_restore(rc);
  }
}

// Paints in this order: rows, the area below them, the rubber band, the empty-list text and the
// header, with the before and after events around them all. The theme is kept in members, since
// Rgb() and the row painting read it from there.
void TTwigPaintedTree::PaintTree(cairo_t* cr, int width, int height, const TTwigPaintTheme& theme) {
  ++FPaints;
  FRowsPainted = 0;
  // A handler that causes another paint while one is running is turned away here, as the row and
  // header bitmaps are in use.
  if (TreeStates().Contains(TS::tsPainting)) return;
  FBackground = theme.Background;
  FForeground = theme.Foreground;
  FDark = theme.Mode == TThemeMode::tmDark;
  FRenderer.SetThemeMode(theme.Mode);
  // The window's scale, or the target's when it is painted at a finer one.
  double targetScaleX = 1, targetScaleY = 1;
  cairo_surface_get_device_scale(cairo_get_target(cr), &targetScaleX, &targetScaleY);
  // Rows and header are composed at this scale; taking the finer one keeps them sharp when the
  // target has more pixels than the window.
  SetPixelScale(std::max<double>(theme.DeviceScale, targetScaleX));
  FRenderer.SetScaleFactor(PixelScale());
  ChangeTreeStates({TS::tsPainting}, {});
  try {
    const int32_t header = HeaderHeight();
    // Rows: the first one from the position marks, each composed in the row bitmap at
    // device resolution and copied with one paint.
    const double scale = PixelScale();
    const bool showSelection =
        !PaintOptions().Contains(TTwigPaintOption::toAlwaysHideSelection) &&
        !(PaintOptions().Contains(TTwigPaintOption::toHideSelection) && !ControlFocused());
    cairo_save(cr);
    FireBeforePaint(cr);
    cairo_restore(cr);
    int64_t nodeTop = 0;
    // Finds the row at the top of the area under the header. Its top is zero or negative when the
    // row is partly scrolled out.
    PTwigNode node = NodeAtY(0, true, &nodeTop);
    int64_t y = header + nodeTop;
    while (node && y < height) {
      // Comes before the height is asked, because initialising a node may change its height.
      if (!Has(node, NS::vsInitialized)) InitializeNode(node);
      const int32_t rowHeight = static_cast<int32_t>(EffectiveNodeHeight(node));
      // A row without height is stepped over and not counted, as there is nothing to compose.
      if (rowHeight > 0) {
        const int dw = static_cast<int>(std::lround(width * scale)), dh = static_cast<int>(std::lround(rowHeight * scale));
        // The bitmap is reused from row to row: the width has to match, but the height only grows,
        // so a lower row after a higher one needs no new surface.
        if (!FRowBitmap || FRowBitmapWidth != dw || FRowBitmapHeight < dh) {
          FRowBitmap.reset(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, dw, std::max(dh, FRowBitmapHeight)));
          cairo_surface_set_device_scale(FRowBitmap.get(), scale, scale);
          FRowBitmapWidth = dw;
          FRowBitmapHeight = std::max(dh, FRowBitmapHeight);
        }
        cairo_t* rc = cairo_create(FRowBitmap.get());
        PaintClientRow(rc, node, width, rowHeight, showSelection);
        cairo_destroy(rc);
        cairo_surface_flush(FRowBitmap.get());
        // A row under the header is copied without its covered part.
        const int64_t skip = y < header ? header - y : 0;
        cairo_save(cr);
        cairo_rectangle(cr, 0, static_cast<double>(y + skip), width, static_cast<double>(rowHeight - skip));
        cairo_clip(cr);
        cairo_set_source_surface(cr, FRowBitmap.get(), 0, static_cast<double>(y));
        cairo_paint(cr);
        cairo_restore(cr);
        ++FRowsPainted;
      }
      y += rowHeight;
      node = NextVisibleNode(node, true);
    }
    // Below the last row: the background, with column colours.
    if (y < height) {
      // When no row reaches below the header, y can be less than the header's height; the
      // background then starts under the header.
      const int64_t top = std::max<int64_t>(y, header);
      const TTwigRect below{0, static_cast<int32_t>(top), width, height};
      bool handled = false;
      cairo_save(cr);
      FirePaintBackground(cr, below, handled);
      cairo_restore(cr);
      if (!handled) FillRect(cr, below, FBackground);
    }
    // The rubber band over the rows.
    if (TreeStates().Contains(TS::tsDrawSelecting)) {
      // The band can be pulled in any direction, so its corners are put in order first. It is kept
      // in content coordinates and moved here by the scroll position and the header's height.
      const TTwigRect band = OrderRect(SelectionRect());
      const int32_t dx = -static_cast<int32_t>(EffectiveOffsetX());
      const int32_t dy = static_cast<int32_t>(OffsetYValue()) + header;
      const TTwigRect r{band.Left + dx, band.Top + dy, band.Right + dx, band.Bottom + dy};
      cairo_save(cr);
      // Keeps the band out of the header, although its rectangle may reach up there.
      cairo_rectangle(cr, 0, header, width, height - header);
      cairo_clip(cr);
      // A themed tree always blends its band; otherwise DrawSelectionMode picks the blended
      // band or the dotted focus rectangle.
      if (DrawSelectionMode == TTwigDrawSelectionMode::smBlendedRectangle ||
          PaintOptions().Contains(TTwigPaintOption::toThemeAware)) {
        AlphaBlendRect(cr, r, 3, SelectionBlendFactor,
                       Rgb(Colors().Color(TTwigColorSlot::SelectionRectangleBlendColor)));
        SetRgb(cr, Rgb(Colors().Color(TTwigColorSlot::SelectionRectangleBorderColor)));
        cairo_set_line_width(cr, 1);
        // The outline runs on pixel centres; a band thinner than one pixel would give a negative
        // size, which is held at 0.
        cairo_rectangle(cr, r.Left + 0.5, r.Top + 0.5, std::max(0, r.Width() - 1), std::max(0, r.Height() - 1));
        cairo_stroke(cr);
      } else if (r.Width() > 0 && r.Height() > 0) {
        // Black dots on white, as the focus rectangle is drawn.
        cairo_set_line_width(cr, 1);
        cairo_rectangle(cr, r.Left + 0.5, r.Top + 0.5, std::max(0, r.Width() - 1), std::max(0, r.Height() - 1));
        // The white line goes first and the black dots over it, so the frame shows on light and
        // dark rows alike.
        SetRgb(cr, 0xffffff);
        cairo_stroke(cr);
        DottedH(cr, r.Left, r.Right, r.Top, 0x000000);
        DottedH(cr, r.Left, r.Right, r.Bottom - 1, 0x000000);
        DottedV(cr, r.Top, r.Bottom, r.Left, 0x000000);
        DottedV(cr, r.Top, r.Bottom, r.Right - 1, 0x000000);
      }
      cairo_restore(cr);
    }
    if (RootNode()->ChildCount == 0 && !EmptyListMessage().empty())
      DrawText(cr, EmptyListMessage(), {0, header, width, height}, TAlignment::taCenter, Rgb(clGrayText));
    if (header > 0) PaintHeader(cr, width);
    cairo_save(cr);
    FireAfterPaint(cr);
    cairo_restore(cr);
  } catch (...) {
    // Without taking the state back, a handler's exception would leave the tree marked as
    // painting, and every later call would return at the start.
    ChangeTreeStates({}, {TS::tsPainting});
    throw;
  }
  ChangeTreeStates({}, {TS::tsPainting});
}

// Paints the dragged rows one below the other into an image of limited size and reports in hot
// where the pointer lies in it. No nodes give a null image and a hot spot of 0, 0.
TSurfacePtr TTwigPaintedTree::RenderDragImage(const std::vector<PTwigNode>& nodes, int32_t pointerX,
                                              int32_t pointerY, TTwigPoint& hot) {
  hot = {};
  if (nodes.empty()) return nullptr;
  const int32_t width = std::max(1, std::min(DragWidth, ClientWidth()));
  int64_t total = 0;
  for (PTwigNode node : nodes) total += EffectiveNodeHeight(node);
  // Added up in 64 bits and then limited, so a long selection cannot overflow; the image is at
  // least one unit high.
  const int32_t height = static_cast<int32_t>(std::clamp<int64_t>(total, 1, std::max(1, DragHeight)));
  const double scale = PixelScale();
  TSurfacePtr rows(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(std::lround(width * scale)),
                                              static_cast<int>(std::lround(height * scale))));
  cairo_surface_set_device_scale(rows.get(), scale, scale);
  cairo_t* cr = cairo_create(rows.get());
  int32_t y = 0;
  for (PTwigNode node : nodes) {
    // Rows below the image's limit are not painted at all; the last one that begins inside it is
    // cut by the surface's edge.
    if (y >= height) break;
    const int32_t rowHeight = static_cast<int32_t>(EffectiveNodeHeight(node));
    cairo_save(cr);
    cairo_translate(cr, 0, y);
    cairo_rectangle(cr, 0, 0, width, rowHeight);
    cairo_clip(cr);
    // The selection is shown here even when the tree's options hide it.
    PaintClientRow(cr, node, width, rowHeight, true);
    cairo_restore(cr);
    y += rowHeight;
  }
  cairo_destroy(cr);
  // Translucent, so that what lies under it stays visible.
  TSurfacePtr image(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(std::lround(width * scale)),
                                               static_cast<int>(std::lround(height * scale))));
  cairo_surface_set_device_scale(image.get(), scale, scale);
  // The rows are composed opaque first and copied once with the alpha; a selection drawn over its
  // background would otherwise let it show through.
  cr = cairo_create(image.get());
  cairo_set_source_surface(cr, rows.get(), 0, 0);
  cairo_paint_with_alpha(cr, 0.7);
  cairo_destroy(cr);
  cairo_surface_flush(image.get());
  // The pointer keeps its place over the first dragged row.
  const TTwigRect first = NodeDisplayRect(nodes.front(), NoColumn, false, true);
  // Counted from the top of the first dragged row: a pointer at 130 over a row starting at 120
  // gives 10. The limits keep the hot spot inside the image when the pointer is beyond its width
  // or height.
  hot = {std::clamp(pointerX, 0, width - 1), std::clamp(pointerY - first.Top, 0, height - 1)};
  return image;
}

}  // namespace twiglatch
