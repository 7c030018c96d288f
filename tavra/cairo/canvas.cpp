/*
 * Carries out drawing calls for boxes, ellipses, lines and free paths on one current cairo
 * context, and keeps a Pango context matched to it for text. BeginPaint creates the cairo context
 * and EndPaint destroys it; in between, saved states, opacity groups and masks each have a stack
 * here that mirrors saves or groups open inside cairo. Pushes and pops of different kinds
 * therefore have to nest properly. Path calls collect points in the context until a fill, stroke,
 * clip or discard uses them up. Line caps, joins and dashes are put back after a stroke, since the
 * other drawing calls count on cairo's defaults.
 */
#include "tavra/cairo/canvas.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "tavra/css/computed.h"

namespace tavra {

namespace {

// SetBlendMode uses its mode number as the index, so the order of the entries is part of the
// interface. Entry 0 is ordinary painting.
const cairo_operator_t kBlendOperators[16] = {
    CAIRO_OPERATOR_OVER,        CAIRO_OPERATOR_MULTIPLY,       CAIRO_OPERATOR_SCREEN,     CAIRO_OPERATOR_OVERLAY,
    CAIRO_OPERATOR_DARKEN,      CAIRO_OPERATOR_LIGHTEN,        CAIRO_OPERATOR_COLOR_DODGE, CAIRO_OPERATOR_COLOR_BURN,
    CAIRO_OPERATOR_HARD_LIGHT,  CAIRO_OPERATOR_SOFT_LIGHT,     CAIRO_OPERATOR_DIFFERENCE, CAIRO_OPERATOR_EXCLUSION,
    CAIRO_OPERATOR_HSL_HUE,     CAIRO_OPERATOR_HSL_SATURATION, CAIRO_OPERATOR_HSL_COLOR,  CAIRO_OPERATOR_HSL_LUMINOSITY};

// A handle is the image's address held as an integer, so 0 becomes a null pointer, which PushMask
// tests for.
TTavraCairoImage* ImageOf(TTavraImageHandle handle) {
  return reinterpret_cast<TTavraCairoImage*>(static_cast<uintptr_t>(handle));
}

}  // namespace

// Gives the size of a picture at four bytes a pixel: 300 by 200 needs 240000. On false, bytes is
// 0, so a caller never sees a stale size.
bool CanvasPixelBytes(int32_t width, int32_t height, int64_t& bytes) {
  bytes = 0;
  if (width <= 0 || height <= 0) return false;
  // Both factors are below 2^31, so the product fits 64 bits; the cap keeps the bytes far
  // from overflow too.
  const int64_t pixels = int64_t(width) * int64_t(height);
  if (pixels > kMaxCanvasPixels) return false;
  bytes = pixels * 4;
  return true;
}

// The image owns its surface. Surface can be null, as for an SVG picture that PushMask has to
// rasterize first.
TTavraCairoImage::~TTavraCairoImage() {
  if (Surface) cairo_surface_destroy(Surface);
}

// The Pango context is made once from the default font map and lives as long as the canvas. It
// needs no cairo context, so it exists before the first paint.
TTavraCairoCanvas::TTavraCairoCanvas() {
  pangoContext_ = pango_font_map_create_context(pango_cairo_font_map_get_default());
  if (pangoContext_) {
    // Unhinted metrics, so that widths do not depend on the target.
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    // Every option set, so that a window and a bitmap draw the same pixels whatever the
    // screen's font settings say.
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_SLIGHT);
    cairo_font_options_set_subpixel_order(options, CAIRO_SUBPIXEL_ORDER_RGB);
    pango_cairo_context_set_font_options(pangoContext_, options);
    // Pango keeps its own copy of the options, so they can be released here.
    cairo_font_options_destroy(options);
    // Pango rounds every glyph position to a pixel by default, which is hinting too.
    pango_context_set_round_glyph_positions(pangoContext_, FALSE);
  }
  // A second pointer to the same object without a reference of its own; the destructor releases
  // the object once, through pangoContext_.
  layoutContext_ = pangoContext_;
}

TTavraCairoCanvas::~TTavraCairoCanvas() {
  TruncateMaskStack(0);
  if (offscreenSurface_) {
    // An off-screen group left open: its own context is ours to end.
    if (context_) cairo_destroy(context_);
    // The context that was current before the group takes over again, so the steps below end that
    // one too.
    context_ = offscreenSaved_.Context;
    cairo_surface_destroy(offscreenSurface_);
    offscreenSurface_ = nullptr;
  }
  if (bitmapSurface_) EndBitmap();
  // Every context the canvas holds was made by it (a paint makes its own on the widget's
  // surface), so one still open ends here rather than leaking.
  if (context_) cairo_destroy(context_);
  if (pangoContext_) g_object_unref(pangoContext_);
}

// Clears only the bookkeeping held here. Saves and groups still open inside cairo are not popped;
// they end when their context is destroyed.
void TTavraCairoCanvas::ResetCanvasStacks() {
  TruncateMaskStack(0);
  stateStack_.clear();
  stateFloor_ = 0;
  opacityStack_.clear();
}

void TTavraCairoCanvas::TruncateMaskStack(size_t count) {
  while (maskStack_.size() > count) {
    TMaskEntry& entry = maskStack_.back();
    // The surface goes before its entry, because the entry owns the pixel buffer that the surface
    // reads from.
    if (entry.Surface) cairo_surface_destroy(entry.Surface);
    maskStack_.pop_back();
  }
}

// Brings the Pango context in line with the target and matrix of the current cairo context, and
// stores that matrix as xx, yx, xy, yy, x0, y0. It has to run after the matrix is set, which is
// why BeginPaint calls it last. Without a cairo context the previous settings stay.
void TTavraCairoCanvas::UpdateTextContext() {
  if (!pangoContext_) return;
  if (context_) {
    pango_cairo_update_context(context_, pangoContext_);
    cairo_matrix_t m;
    cairo_get_matrix(context_, &m);
    cachedMatrix_[0] = m.xx;
    cachedMatrix_[1] = m.yx;
    cachedMatrix_[2] = m.xy;
    cachedMatrix_[3] = m.yy;
    cachedMatrix_[4] = m.x0;
    cachedMatrix_[5] = m.y0;
  }
  layoutContext_ = pangoContext_;
}

// Channels from 0 to 255 become fractions, 128 giving 0.502. Colour is passed unmultiplied, as
// cairo expects here. The context is not checked, so callers have to do that first.
void TTavraCairoCanvas::SetSourceWebColor(TTavraWebColor color) {
  cairo_set_source_rgba(context_, color.Red / 255.0, color.Green / 255.0, color.Blue / 255.0, color.Alpha / 255.0);
}

void TTavraCairoCanvas::BeginPaint(TTavraDeviceContext deviceContext) {
  ResetCanvasStacks();
  cairo_t* widget = reinterpret_cast<cairo_t*>(deviceContext);
  if (!widget) return;
  if (context_) cairo_destroy(context_);
  // A fresh context on the widget's surface starts with no clip and without the widget's matrix,
  // so both are carried over by hand.
  context_ = cairo_create(cairo_get_target(widget));
  cairo_matrix_t m;
  cairo_get_matrix(widget, &m);
  cairo_set_matrix(context_, &m);
  double x1, y1, x2, y2;
  // The extents are in the widget's own coordinates. The rectangle is therefore added after the
  // widget's matrix is set and before scale_ is applied: with scale_ at 2, a clip 100 wide stays
  // 100 widget units, which is 50 canvas units.
  cairo_clip_extents(widget, &x1, &y1, &x2, &y2);
  cairo_rectangle(context_, x1, y1, x2 - x1, y2 - y1);
  cairo_clip(context_);
  cairo_scale(context_, scale_, scale_);
  UpdateTextContext();
}

void TTavraCairoCanvas::EndPaint() {
  ResetCanvasStacks();
  if (context_) cairo_destroy(context_);
  context_ = nullptr;
}

void TTavraCairoCanvas::SaveState() {
  if (!context_) return;
  cairo_save(context_);
  // The entry counts the extra saves that ClipBox makes on top of this one.
  stateStack_.push_back({});
}

void TTavraCairoCanvas::RestoreState() {
  // States at or below stateFloor_ cannot be popped from here, so a surplus RestoreState does
  // nothing.
  if (!context_ || static_cast<int32_t>(stateStack_.size()) <= stateFloor_) return;
  const int32_t clips = stateStack_.back().ClipCount;
  stateStack_.pop_back();
  // One restore for SaveState and one for each ClipBox since: after two clips the loop runs three
  // times.
  for (int32_t i = 0; i <= clips; ++i) cairo_restore(context_);
}

void TTavraCairoCanvas::ClipBox(const TTavraBorderRadii& radii, float x, float y, float width, float height) {
  if (!context_) return;
  cairo_save(context_);
  BoxPath(radii, x, y, width, height);
  cairo_set_fill_rule(context_, CAIRO_FILL_RULE_WINDING);
  cairo_clip(context_);
  // ClipBox has made a cairo_save of its own, which RestoreState must undo along with the state's.
  if (static_cast<int32_t>(stateStack_.size()) > stateFloor_) ++stateStack_.back().ClipCount;
}

void TTavraCairoCanvas::PushOpacity(float alpha) {
  if (!context_) return;
  // -1 marks a push beyond the group limit. It still gets an entry, so that pushes and pops stay
  // paired, but no cairo group. Raising negative alphas to 0 keeps a real value from being
  // mistaken for the marker.
  const float entry = static_cast<int32_t>(opacityStack_.size()) >= kMaxCanvasGroups ? -1.0f : std::max(alpha, 0.0f);
  opacityStack_.push_back(entry);
  if (entry != -1.0f) cairo_push_group(context_);
}

void TTavraCairoCanvas::PopOpacity() {
  if (!context_ || opacityStack_.empty()) return;
  const float alpha = opacityStack_.back();
  opacityStack_.pop_back();
  // No group was opened for this entry; its content went straight to the target at full strength.
  if (alpha == -1.0f) return;
  // The group's finished drawing becomes the source and is painted once, so overlapping shapes
  // inside it fade as one picture.
  cairo_pop_group_to_source(context_);
  cairo_paint_with_alpha(context_, alpha);
}

void TTavraCairoCanvas::PushMask(TTavraImageHandle handle, float x, float y, float width, float height) {
  if (!context_) return;
  // The entry is added before anything can fail. Each early return below leaves it without a
  // surface, and PopMask then drops it without popping a cairo group.
  maskStack_.emplace_back();
  TTavraCairoImage* image = ImageOf(handle);
  if (!image || static_cast<int32_t>(maskStack_.size()) > kMaxCanvasGroups) return;
  const int32_t w = image->Width, h = image->Height;
  int64_t bytes = 0;
  if (!CanvasPixelBytes(w, h, bytes)) return;
  // An SVG mask is drawn at its own size first; that surface lives only for this copy.
  cairo_surface_t* drawn = image->Surface ? nullptr : RasterizeSvg(image);
  struct TDrawnGuard {
    cairo_surface_t* Surface;
    ~TDrawnGuard() {
      if (Surface) cairo_surface_destroy(Surface);
    }
  } drawnGuard{drawn};
  cairo_surface_t* source = image->Surface ? image->Surface : drawn;
  if (!source) return;
  // cairo requires a flush before a surface's pixels are read directly, or pending drawing could
  // be missing from them.
  cairo_surface_flush(source);
  const uint8_t* data = cairo_image_surface_get_data(source);
  const int64_t stride = cairo_image_surface_get_stride(source);
  const int64_t rowBytes = int64_t(w) * 4;
  // The copy below reads h rows of w pixels, so a surface smaller than the image claims is turned
  // down here.
  if (!data || stride < rowBytes || cairo_image_surface_get_width(source) < w ||
      cairo_image_surface_get_height(source) < h)
    return;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[static_cast<size_t>(bytes)]);
  if (!buffer) return;
  // Copied row by row because the source's stride may include padding; the copy is packed at w * 4
  // bytes a row.
  for (int64_t row = 0; row < h; ++row) std::memcpy(buffer.get() + row * rowBytes, data + row * stride, rowBytes);
  // Only the red channel counts: it becomes the mask's alpha.
  for (int64_t i = 0; i < bytes; i += 4) {
    uint8_t* p = buffer.get() + i;
    // In ARGB32 on a little-endian machine the bytes run blue, green, red, alpha, so p[2] is red:
    // a red of 128 becomes an alpha of 128. The colour bytes are zeroed because a mask uses alpha
    // alone.
    p[3] = p[2];
    p[0] = p[1] = p[2] = 0;
  }
  cairo_surface_t* surface =
      cairo_image_surface_create_for_data(buffer.get(), CAIRO_FORMAT_ARGB32, w, h, static_cast<int>(rowBytes));
  // On failure cairo returns an error surface rather than null, and that still has to be
  // destroyed.
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return;
  }
  TMaskEntry& entry = maskStack_.back();
  entry.Surface = surface;
  // The surface uses the buffer in place without copying it, so both are kept in the same entry
  // and the buffer must outlive the surface.
  entry.Pixels = std::move(buffer);
  entry.X = x;
  entry.Y = y;
  entry.Width = width;
  entry.Height = height;
  entry.ImageWidth = w;
  entry.ImageHeight = h;
  // Comes last, when nothing can fail any more, so that an entry has a surface exactly when its
  // group is open.
  cairo_push_group(context_);
}

void TTavraCairoCanvas::PopMask() {
  if (!context_ || maskStack_.empty()) return;
  TMaskEntry entry = std::move(maskStack_.back());
  maskStack_.pop_back();
  if (!entry.Surface) return;
  // The source is fixed under the matrix in force now; the translate and scale that follow move
  // only the mask.
  cairo_pop_group_to_source(context_);
  cairo_save(context_);
  cairo_translate(context_, entry.X, entry.Y);
  // Stretches the mask picture over its box: an image 50 pixels wide in a box of 200 is scaled by
  // 4. A box without a positive size leaves the picture at its own size.
  if (entry.Width > 0 && entry.Height > 0)
    cairo_scale(context_, entry.Width / static_cast<double>(entry.ImageWidth),
                entry.Height / static_cast<double>(entry.ImageHeight));
  cairo_mask_surface(context_, entry.Surface, 0, 0);
  cairo_restore(context_);
  // Must come before entry goes out of scope and frees the pixels.
  cairo_surface_destroy(entry.Surface);
}

bool TTavraCairoCanvas::SetBlendMode(int32_t mode) {
  if (!context_) return false;
  // A mode outside the table falls back to ordinary painting. The operator stays in force until
  // ResetBlendMode or a RestoreState to an earlier state.
  cairo_set_operator(context_, mode >= 0 && mode < 16 ? kBlendOperators[mode] : CAIRO_OPERATOR_OVER);
  return true;
}

void TTavraCairoCanvas::ResetBlendMode() {
  if (context_) cairo_set_operator(context_, CAIRO_OPERATOR_OVER);
}

void TTavraCairoCanvas::Transform(float a, float b, float c, float d, float e, float f) {
  if (!context_) return;
  // cairo_transform puts the context in a lasting error state when the matrix cannot be inverted,
  // so that is tested first. The determinant is compared with the size of its own terms: a uniform
  // scale of 0.001 gives 0.000001 and passes, while a = b = c = d = 1 gives 0 against terms of 2
  // and fails. The sum catches a NaN or infinity in any of the six values.
  const double det = double(a) * d - double(b) * c;
  const double sum = double(a) + b + c + d + e + f;
  if (std::isfinite(det) && std::isfinite(sum) && std::fabs(det) > 1e-12 * (std::fabs(double(a) * d) + std::fabs(double(b) * c))) {
    cairo_matrix_t m;
    cairo_matrix_init(&m, a, b, c, d, e, f);
    cairo_transform(context_, &m);
    return;
  }
  // A singular or broken matrix draws nothing until the enclosing RestoreState.
  cairo_new_path(context_);
  // An empty clip rejects all later drawing until the clip is restored.
  cairo_rectangle(context_, 0, 0, 0, 0);
  cairo_clip(context_);
}

void TTavraCairoCanvas::GetDeviceScale(float& scaleX, float& scaleY) {
  if (!context_) {
    scaleX = scaleY = 1;
    return;
  }
  cairo_matrix_t m;
  cairo_get_matrix(context_, &m);
  // The length of a unit step along x once transformed. Rotation does not change it: a scale of 2
  // turned by 90 degrees has xx = 0 and yx = 2, which still gives 2.
  scaleX = static_cast<float>(std::sqrt(m.xx * m.xx + m.yx * m.yx));
  scaleY = static_cast<float>(std::sqrt(m.xy * m.xy + m.yy * m.yy));
}

void TTavraCairoCanvas::SetViewportSize(int32_t width, int32_t height) {
  viewportWidth_ = width;
  viewportHeight_ = height;
}

void TTavraCairoCanvas::RoundedRectPath(const TTavraBorderRadii& r, double x, double y, double width, double height,
                                        bool newPath) {
  cairo_t* cr = context_;
  // Draws a unit arc under a matrix scaled to the two radii. Points are stored already
  // transformed, so restoring the matrix keeps the curve while a later stroke has an even pen.
  // Both radii must be above zero, as a zero scale is an error in cairo; the callers below check
  // this.
  auto corner = [cr](double cx, double cy, double rx, double ry, double from, double to) {
    cairo_save(cr);
    cairo_translate(cr, cx, cy);
    cairo_scale(cr, rx, ry);
    cairo_arc(cr, 0, 0, 1, from, to);
    cairo_restore(cr);
  };
  // Without a new path the outline joins what is already there, which is how the border code cuts
  // a hole with the even-odd rule.
  if (newPath) cairo_new_path(cr);
  // The outline starts on the left side just below the top-left corner and runs clockwise. A dash
  // pattern begins at this point.
  cairo_move_to(cr, x, y + r.TopLeftY);
  if (r.TopLeftX > 0 && r.TopLeftY > 0) corner(x + r.TopLeftX, y + r.TopLeftY, r.TopLeftX, r.TopLeftY, M_PI, 1.5 * M_PI);
  else cairo_line_to(cr, x, y);
  cairo_line_to(cr, x + width - r.TopRightX, y);
  if (r.TopRightX > 0 && r.TopRightY > 0)
    corner(x + width - r.TopRightX, y + r.TopRightY, r.TopRightX, r.TopRightY, 1.5 * M_PI, 2 * M_PI);
  else cairo_line_to(cr, x + width, y);
  cairo_line_to(cr, x + width, y + height - r.BottomRightY);
  if (r.BottomRightX > 0 && r.BottomRightY > 0)
    corner(x + width - r.BottomRightX, y + height - r.BottomRightY, r.BottomRightX, r.BottomRightY, 0, 0.5 * M_PI);
  else cairo_line_to(cr, x + width, y + height);
  cairo_line_to(cr, x + r.BottomLeftX, y + height);
  if (r.BottomLeftX > 0 && r.BottomLeftY > 0)
    corner(x + r.BottomLeftX, y + height - r.BottomLeftY, r.BottomLeftX, r.BottomLeftY, 0.5 * M_PI, M_PI);
  else cairo_line_to(cr, x, y + height);
  cairo_close_path(cr);
}

// Replaces the current path in both branches, so a path under construction is lost when a box is
// filled or clipped.
void TTavraCairoCanvas::BoxPath(const TTavraBorderRadii& radii, double x, double y, double width, double height) {
  if (radii.HasRadius()) {
    RoundedRectPath(radii, x, y, width, height);
  } else {
    cairo_new_path(context_);
    cairo_rectangle(context_, x, y, width, height);
  }
}

void TTavraCairoCanvas::FillRect(TTavraWebColor color, float x, float y, float width, float height) {
  if (!context_ || color.Alpha == 0) return;
  SetSourceWebColor(color);
  cairo_new_path(context_);
  cairo_rectangle(context_, x, y, width, height);
  cairo_fill(context_);
}

void TTavraCairoCanvas::FillRoundRect(const TTavraBorderRadii& radii, TTavraWebColor color, float x, float y,
                                      float width, float height) {
  if (!context_ || color.Alpha == 0) return;
  SetSourceWebColor(color);
  BoxPath(radii, x, y, width, height);
  cairo_fill(context_);
}

void TTavraCairoCanvas::FillEllipse(TTavraWebColor color, float x, float y, float width, float height) {
  // A zero width or height would make the scale below singular and break the context; the negated
  // tests stop NaN as well.
  if (!context_ || color.Alpha == 0 || !(width > 0) || !(height > 0)) return;
  SetSourceWebColor(color);
  cairo_save(context_);
  cairo_new_path(context_);
  cairo_translate(context_, x + width / 2.0, y + height / 2.0);
  cairo_scale(context_, width / 2.0, height / 2.0);
  cairo_arc(context_, 0, 0, 1, 0, 2 * M_PI);
  cairo_fill(context_);
  cairo_restore(context_);
}

void TTavraCairoCanvas::StrokeEllipse(TTavraWebColor color, float x, float y, float width, float height,
                                      float lineWidth) {
  if (!context_ || color.Alpha == 0 || !(width > 0) || !(height > 0)) return;
  SetSourceWebColor(color);
  cairo_save(context_);
  cairo_new_path(context_);
  cairo_translate(context_, x + width / 2.0, y + height / 2.0);
  cairo_scale(context_, width / 2.0, height / 2.0);
  cairo_arc(context_, 0, 0, 1, 0, 2 * M_PI);
  // In the unit-circle space: lineWidth wide across x, scaled by height/width across y.
  cairo_set_line_width(context_, lineWidth / (width / 2.0));
  cairo_stroke(context_);
  cairo_restore(context_);
}

void TTavraCairoCanvas::StrokeRect(TTavraWebColor color, float x, float y, float width, float height,
                                   float lineWidth) {
  if (!context_ || color.Alpha == 0) return;
  SetSourceWebColor(color);
  cairo_set_line_width(context_, lineWidth);
  cairo_new_path(context_);
  // The stroke is centred on the rectangle's edge, so half of lineWidth falls outside it.
  cairo_rectangle(context_, x, y, width, height);
  cairo_stroke(context_);
}

void TTavraCairoCanvas::DrawLine(TTavraWebColor color, uint8_t style, float x1, float y1, float x2, float y2,
                                 float lineWidth) {
  if (!context_ || color.Alpha == 0 || !(lineWidth > 0)) return;
  SetSourceWebColor(color);
  cairo_set_line_width(context_, lineWidth);
  bool dashed = false;
  if (style == kBorderStyleDotted || style == kBorderStyleDashed) {
    // With butt caps the dots are squares: at lineWidth 2 a dotted line is 2 on and 4 off, a
    // dashed one 6 on and 4 off.
    const double dash[2] = {style == kBorderStyleDotted ? lineWidth : 3.0 * lineWidth, 2.0 * lineWidth};
    cairo_set_dash(context_, dash, 2, 0);
    dashed = true;
  }
  cairo_set_line_cap(context_, CAIRO_LINE_CAP_BUTT);
  cairo_new_path(context_);
  cairo_move_to(context_, x1, y1);
  cairo_line_to(context_, x2, y2);
  cairo_stroke(context_);
  if (dashed) cairo_set_dash(context_, nullptr, 0, 0);
}

void TTavraCairoCanvas::DrawPolyline(const std::vector<float>& points, TTavraWebColor color, float lineWidth) {
  // Points are x, y pairs; a leftover single value is ignored, so five floats make two points.
  const size_t count = points.size() / 2;
  if (!context_ || count < 2 || color.Alpha == 0) return;
  SetSourceWebColor(color);
  cairo_set_line_width(context_, lineWidth);
  cairo_set_line_cap(context_, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(context_, CAIRO_LINE_JOIN_ROUND);
  cairo_new_path(context_);
  cairo_move_to(context_, points[0], points[1]);
  for (size_t i = 1; i < count; ++i) cairo_line_to(context_, points[2 * i], points[2 * i + 1]);
  cairo_stroke(context_);
  cairo_set_line_cap(context_, CAIRO_LINE_CAP_BUTT);
  cairo_set_line_join(context_, CAIRO_LINE_JOIN_MITER);
}

void TTavraCairoCanvas::BeginPath() {
  // Shapes such as FillRect use the same current path in the context, so drawing one between
  // BeginPath and the final fill or stroke discards the points collected so far.
  if (context_) cairo_new_path(context_);
}
void TTavraCairoCanvas::MoveTo(float x, float y) {
  if (context_) cairo_move_to(context_, x, y);
}
void TTavraCairoCanvas::LineTo(float x, float y) {
  // Each point is transformed by the matrix in force when it is added; a later Transform does not
  // move it.
  if (context_) cairo_line_to(context_, x, y);
}
void TTavraCairoCanvas::CurveTo(float x1, float y1, float x2, float y2, float x3, float y3) {
  if (context_) cairo_curve_to(context_, x1, y1, x2, y2, x3, y3);
}
void TTavraCairoCanvas::ClosePath() {
  if (context_) cairo_close_path(context_);
}
void TTavraCairoCanvas::DiscardPath() {
  if (context_) cairo_new_path(context_);
}

void TTavraCairoCanvas::FillPath(TTavraWebColor color, int32_t fillRule) {
  if (!context_) return;
  if (color.Alpha == 0) {
    // An invisible fill still uses up the path, or its points would turn up in the next shape.
    cairo_new_path(context_);
    return;
  }
  SetSourceWebColor(color);
  cairo_set_fill_rule(context_, fillRule == 1 ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
  cairo_fill(context_);
}

// cairo goes into an error state for a negative dash or for dashes that are all zero. Such
// patterns are skipped, and the line comes out solid.
void TTavraCairoCanvas::ApplyDashPattern() {
  if (dashes_.empty()) return;
  std::vector<double> dash(dashes_.begin(), dashes_.end());
  double total = 0;
  for (double d : dash) {
    if (d < 0) return;
    total += d;
  }
  if (!(total > 0) || !std::isfinite(total)) return;
  cairo_set_dash(context_, dash.data(), static_cast<int>(dash.size()), dashOffset_);
}

void TTavraCairoCanvas::ClearDashPatternOnContext() {
  if (!dashes_.empty()) cairo_set_dash(context_, nullptr, 0, 0);
}

void TTavraCairoCanvas::StrokeWithStoredCapJoin(float lineWidth) {
  // cairo keeps coordinates in 24.8 fixed point: a pen wider than that range cannot be
  // outlined, and trying puts the context in an error state. Such a stroke is left out.
  constexpr double kMaxDeviceLineWidth = 1 << 22;
  // Measures the pen in device units: a lineWidth of 5 under a scale of 1000000 is 5000000, above
  // the limit of 4194304, and is left out. The negated comparison below also rejects NaN.
  double wx = lineWidth, wy = lineWidth;
  cairo_user_to_device_distance(context_, &wx, &wy);
  if (!(std::max(std::fabs(wx), std::fabs(wy)) < kMaxDeviceLineWidth)) {
    cairo_new_path(context_);
    return;
  }
  cairo_set_line_width(context_, lineWidth);
  // 0 stands for butt caps and miter joins, which the context already has, so nothing needs
  // setting or putting back.
  const bool capJoin = lineCap_ != 0 || lineJoin_ != 0;
  if (capJoin) {
    // The stored numbers are used directly as cairo's enum values, which end at 2 for both caps
    // and joins; larger ones are brought down to 2.
    cairo_set_line_cap(context_, static_cast<cairo_line_cap_t>(std::min<uint8_t>(lineCap_, 2)));
    cairo_set_line_join(context_, static_cast<cairo_line_join_t>(std::min<uint8_t>(lineJoin_, 2)));
  }
  ApplyDashPattern();
  cairo_stroke(context_);
  ClearDashPatternOnContext();
  if (capJoin) {
    cairo_set_line_cap(context_, CAIRO_LINE_CAP_BUTT);
    cairo_set_line_join(context_, CAIRO_LINE_JOIN_MITER);
  }
}

void TTavraCairoCanvas::StrokePath(TTavraWebColor color, float lineWidth) {
  if (!context_) return;
  if (color.Alpha == 0) {
    cairo_new_path(context_);
    return;
  }
  SetSourceWebColor(color);
  StrokeWithStoredCapJoin(lineWidth);
}

void TTavraCairoCanvas::FillStrokePath(TTavraWebColor fillColor, TTavraWebColor strokeColor, int32_t fillRule,
                                       float lineWidth) {
  if (!context_) return;
  cairo_set_fill_rule(context_, fillRule == 1 ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
  if (fillColor.Alpha != 0) {
    SetSourceWebColor(fillColor);
    // Keeps the path for the stroke, which is painted over the fill. StrokePath then uses the path
    // up even when the stroke colour is transparent.
    cairo_fill_preserve(context_);
  }
  StrokePath(strokeColor, lineWidth);
}

void TTavraCairoCanvas::ClipPath(int32_t fillRule) {
  if (!context_) return;
  cairo_set_fill_rule(context_, fillRule == 1 ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
  // Narrows the present clip and uses up the path. No cairo_save is made, so unlike ClipBox it
  // adds nothing to ClipCount; the enclosing state's own restore undoes it.
  cairo_clip(context_);
}

}  // namespace tavra
