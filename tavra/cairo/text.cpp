// Fonts, metrics, widths and text drawing through Pango. Sizes are CSS pixels, so Pango
// descriptions carry absolute sizes.
#include <cairo.h>
#include <pango/pangocairo.h>

#include <cmath>

#include "tavra/cairo/canvas.h"
#include "tavra/css/computed.h"
#include "tavra/css/fonts.h"

namespace tavra {

namespace {

// The Pango context family tests run against; CreateFont sets it.
PangoContext* familyTestContext = nullptr;

// Passed to ResolveFontFamily as its test for a family name. With no context to load fonts in, it
// accepts the name untested.
bool CairoFontFamilyAvailable(const std::string& family) {
  if (!familyTestContext) return true;
  PangoFontDescription* description = pango_font_description_new();
  pango_font_description_set_family(description, family.c_str());
  // The size has no bearing on the answer, since just the family of the loaded font is compared.
  pango_font_description_set_absolute_size(description, 12 * PANGO_SCALE);
  PangoFont* font = pango_font_map_load_font(pango_cairo_font_map_get_default(), familyTestContext, description);
  // Fontconfig hands out a fallback for any name: the family is there only when the
  // font it gave is of that family.
  bool loaded = false;
  if (font) {
    PangoFontDescription* got = pango_font_describe(font);
    const char* name = got ? pango_font_description_get_family(got) : nullptr;
    // Family names are compared without regard to ASCII case. The name points into got, so the
    // comparison has to come before got is freed.
    loaded = name && g_ascii_strcasecmp(name, family.c_str()) == 0;
    if (got) pango_font_description_free(got);
    g_object_unref(font);
  }
  pango_font_description_free(description);
  return loaded;
}

// A font handle is the address of its TTavraCairoFont, so handle 0 becomes a null pointer, which
// the measuring and drawing methods test for.
TTavraCairoFont* FontOf(TTavraFontHandle handle) {
  return reinterpret_cast<TTavraCairoFont*>(static_cast<uintptr_t>(handle));
}

// Releases the layout on every way out of a scope. It takes over the one reference its creator
// returned, so the layout must not be unreferenced elsewhere.
struct TLayoutGuard {
  PangoLayout* Layout;
  ~TLayoutGuard() {
    if (Layout) g_object_unref(Layout);
  }
};

}  // namespace

TTavraCairoFont::~TTavraCairoFont() {
  if (Description) pango_font_description_free(Description);
}

// Resolves the family, builds the Pango description and measures it. The returned handle owns the
// new font object until it is given to DeleteFont; the metrics go both into that object and to the
// caller.
TTavraFontHandle TTavraCairoCanvas::CreateFont(const TTavraFontDescription& desc, TTavraFontMetrics& metrics) {
  auto* font = new TTavraCairoFont;
  font->Decoration = static_cast<int32_t>(desc.DecorationLine);
  PangoFontDescription* description = pango_font_description_new();
  // Must be set before ResolveFontFamily, because the availability test has no other way to reach
  // this canvas's context.
  familyTestContext = pangoContext_;
  const std::string family = ResolveFontFamily(desc.Family, CairoFontFamilyAvailable);
  pango_font_description_set_family(description, family.c_str());
  const float size = static_cast<float>(desc.Size);
  pango_font_description_set_absolute_size(description, static_cast<double>(size) * PANGO_SCALE);
  // Pango takes any weight in its range; CSS weights lie well inside it.
  pango_font_description_set_weight(description,
                                    static_cast<PangoWeight>(std::clamp<int32_t>(desc.Weight, 100, 1000)));
  pango_font_description_set_style(description,
                                   desc.Style == kFontStyleItalic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
  if (desc.Variant == kFontVariantSmallCaps) pango_font_description_set_variant(description, PANGO_VARIANT_SMALL_CAPS);

  TTavraFontMetrics m;
  PangoFontMetrics* pm = layoutContext_ ? pango_context_get_metrics(layoutContext_, description, nullptr) : nullptr;
  if (pm) {
    // Pango reports in units of 1/PANGO_SCALE. Ascent and descent are rounded up separately, so
    // the height is a whole number of pixels: 14.2 and 3.6 become 15 + 4 = 19.
    m.Ascent = std::ceil(pango_font_metrics_get_ascent(pm) / static_cast<float>(PANGO_SCALE));
    m.Descent = std::ceil(pango_font_metrics_get_descent(pm) / static_cast<float>(PANGO_SCALE));
    m.Height = m.Ascent + m.Descent;
    pango_font_metrics_unref(pm);
  } else {
    // Estimates for when there is no context to measure with: a 20 px font gets height 24, ascent
    // 16 and descent 8.
    m.Height = size * 1.2f;
    m.Ascent = size * 0.8f;
    m.Descent = m.Height - m.Ascent;
  }
  // The x-height and the width of "0" are fixed shares of the size, not measured: 8 and 9.6 for a
  // 16 px font.
  m.XHeight = size * 0.5f;
  m.FontSize = size;
  m.ChWidth = size * 0.6f;
  m.DrawSpaces = true;
  m.SetScriptShifts();
  // Ownership of the description passes to the font here; its destructor frees it.
  font->Description = description;
  font->Metrics = m;
  metrics = m;
  return static_cast<TTavraFontHandle>(reinterpret_cast<uintptr_t>(font));
}

void TTavraCairoCanvas::DeleteFont(TTavraFontHandle font) { delete FontOf(font); }

float TTavraCairoCanvas::TextWidth(std::string_view text, TTavraFontHandle handle) {
  const TTavraCairoFont* font = FontOf(handle);
  if (!font || !layoutContext_) return 0;
  // A font without a description is estimated by bytes, not characters, so a two-byte UTF-8 letter
  // counts twice.
  if (!font->Description) return static_cast<float>(text.size()) * font->Metrics.ChWidth;
  TLayoutGuard guard{pango_layout_new(layoutContext_)};
  pango_layout_set_font_description(guard.Layout, font->Description);
  // An empty view may have a null data pointer, which is replaced by an empty string. The length
  // is passed because a view need not end in a zero byte.
  pango_layout_set_text(guard.Layout, text.data() ? text.data() : "", static_cast<int>(text.size()));
  // A width of -1 turns wrapping off, so the text is measured as a run that no width limit breaks.
  pango_layout_set_width(guard.Layout, -1);
  PangoRectangle logical;
  // The logical rectangle is used rather than the ink one, so that spaces count towards the width.
  pango_layout_get_extents(guard.Layout, nullptr, &logical);
  return logical.width / static_cast<float>(PANGO_SCALE);
}

// Returns a new layout that the caller must release. The shared layout context is reused while the
// scale and rotation terms match the cached ones; a pure translation, such as scrolling, does not
// change them.
PangoLayout* TTavraCairoCanvas::CreateTextLayout() {
  cairo_matrix_t m;
  cairo_get_matrix(context_, &m);
  if (layoutContext_ && m.xx == cachedMatrix_[0] && m.yx == cachedMatrix_[1] && m.xy == cachedMatrix_[2] &&
      m.yy == cachedMatrix_[3])
    return pango_layout_new(layoutContext_);
  // Laid out for a rotation or scale set since the last update.
  PangoLayout* layout = pango_cairo_create_layout(context_);
  PangoContext* context = pango_layout_get_context(layout);
  // The fresh context gets the canvas's font options and unrounded glyph positions. The layout
  // already exists by then, so it has to be told that its context changed.
  if (pangoContext_) pango_cairo_context_set_font_options(context, pango_cairo_context_get_font_options(pangoContext_));
  pango_context_set_round_glyph_positions(context, FALSE);
  pango_layout_context_changed(layout);
  return layout;
}

// The point (x, y) is the top left of the layout, whereas StrokeText takes y as the baseline. The
// last two parameters are unused.
void TTavraCairoCanvas::DrawText(std::string_view text, TTavraFontHandle handle, TTavraWebColor color, float x,
                                 float y, float, float) {
  const TTavraCairoFont* font = FontOf(handle);
  if (!font || !context_ || !font->Description) return;
  TLayoutGuard guard{CreateTextLayout()};
  pango_layout_set_font_description(guard.Layout, font->Description);
  pango_layout_set_text(guard.Layout, text.data() ? text.data() : "", static_cast<int>(text.size()));
  pango_layout_set_width(guard.Layout, -1);
  SetSourceWebColor(color);
  cairo_move_to(context_, x, y);
  pango_cairo_show_layout(context_, guard.Layout);
}

void TTavraCairoCanvas::StrokeText(std::string_view text, TTavraFontHandle handle, const TTavraFontMetrics& metrics,
                                   TTavraWebColor color, float lineWidth, float x, float y) {
  const TTavraCairoFont* font = FontOf(handle);
  // Written as a negation so that a NaN width is turned away along with zero and negative ones.
  if (!font || !context_ || !(lineWidth > 0) || !font->Description) return;
  TLayoutGuard guard{CreateTextLayout()};
  pango_layout_set_font_description(guard.Layout, font->Description);
  pango_layout_set_text(guard.Layout, text.data() ? text.data() : "", static_cast<int>(text.size()));
  pango_layout_set_width(guard.Layout, -1);
  // Drops any path left on the context, which the stroke below would otherwise draw as well.
  cairo_new_path(context_);
  // Pango places a layout by its top, so the baseline is moved up by the ascent.
  cairo_move_to(context_, x, y - metrics.Ascent);
  pango_cairo_layout_path(context_, guard.Layout);
  SetSourceWebColor(color);
  cairo_set_line_width(context_, lineWidth);
  cairo_stroke(context_);
}

// There are 96 px to 72 pt, and the fraction is cut off: 10 pt is 13.33 px and gives 13.
float TTavraCairoCanvas::PtToPx(float points) { return std::trunc(points * 96.0f / 72.0f); }

}  // namespace tavra
