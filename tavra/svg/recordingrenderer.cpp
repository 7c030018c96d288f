/*
 * Turns the base renderer's primitives into calls on one canvas. Segments gather in a path that
 * opens with the first of them and ends when PaintPath or ClipPath consumes it, with pathOpen_
 * carrying that state between calls. Paint is reduced to plain colours on the way, and text goes
 * through a font cache that both measuring and drawing share.
 */
#include "tavra/svg/recordingrenderer.h"

#include <algorithm>
#include <cmath>

#include "tavra/base/unicode.h"
#include "tavra/css/fonts.h"

namespace tavra {

// BeginPath goes out only for the first call after a paint or clip, so MoveTo, LineTo, LineTo,
// PaintPath yields one BeginPath.
void TTavraSvgRecordingRenderer::StartPath() {
  if (!pathOpen_) canvas_.BeginPath();
  pathOpen_ = true;
}

void TTavraSvgRecordingRenderer::MoveTo(float x, float y) {
  StartPath();
  canvas_.MoveTo(x, y);
}
void TTavraSvgRecordingRenderer::LineTo(float x, float y) {
  StartPath();
  canvas_.LineTo(x, y);
}
void TTavraSvgRecordingRenderer::CurveTo(float x1, float y1, float x2, float y2, float x, float y) {
  StartPath();
  canvas_.CurveTo(x1, y1, x2, y2, x, y);
}
void TTavraSvgRecordingRenderer::ClosePath() {
  StartPath();
  canvas_.ClosePath();
}
void TTavraSvgRecordingRenderer::SaveState() { canvas_.SaveState(); }
void TTavraSvgRecordingRenderer::RestoreState() { canvas_.RestoreState(); }
void TTavraSvgRecordingRenderer::Transform(const TTavraMatrix& m) { canvas_.Transform(m.a, m.b, m.c, m.d, m.e, m.f); }

TTavraWebColor TTavraSvgRecordingRenderer::PaintColor(const std::string& url, const TTavraWebColor& color,
                                                      float opacity) {
  TTavraWebColor c = color;
  // Reading the first stop relies on ResolveGradient returning null for a gradient without stops;
  // the plain colour then stands.
  if (!url.empty())
    if (TTavraSvgGradient* g = ResolveGradient(url)) c = g->Stops.front().Color;
  // Clamping keeps the product within a byte: alpha 255 at opacity 0.5 is 127.5, stored as 128.
  const float a = std::clamp(opacity, 0.0f, 1.0f);
  c.Alpha = static_cast<uint8_t>(std::lround(c.Alpha * a));
  return c;
}

void TTavraSvgRecordingRenderer::PaintPath(const TTavraSvgState& s) {
  // Opens a path even when no segment came, so the calls below always follow a BeginPath.
  StartPath();
  pathOpen_ = false;
  const int32_t rule = s.EvenOdd ? 1 : 0;
  if (s.HasFill && s.HasStroke) {
    canvas_.FillStrokePath(PaintColor(s.FillUrl, s.Fill, s.FillOpacity), PaintColor(s.StrokeUrl, s.Stroke, s.StrokeOpacity),
                           rule, s.StrokeWidth);
  } else if (s.HasFill) {
    canvas_.FillPath(PaintColor(s.FillUrl, s.Fill, s.FillOpacity), rule);
  } else if (s.HasStroke) {
    canvas_.StrokePath(PaintColor(s.StrokeUrl, s.Stroke, s.StrokeOpacity), s.StrokeWidth);
  } else {
    // With neither fill nor stroke the path must still be ended on the canvas, as pathOpen_ is
    // already false.
    canvas_.DiscardPath();
  }
}

void TTavraSvgRecordingRenderer::PushOpacity(float opacity) { canvas_.PushOpacity(opacity); }
void TTavraSvgRecordingRenderer::PopOpacity() { canvas_.PopOpacity(); }

void TTavraSvgRecordingRenderer::ClipPath(bool evenOdd) {
  StartPath();
  pathOpen_ = false;
  canvas_.ClipPath(evenOdd ? 1 : 0);
}

void TTavraSvgRecordingRenderer::PushMask(const std::string& href, float x, float y, float width, float height) {
  canvas_.PushMask(canvas_.LoadImageFile(href), x, y, width, height);
}
void TTavraSvgRecordingRenderer::PopMask() { canvas_.PopMask(); }

// The key holds every state field the description is built from, so a new field there belongs in
// the key too. Size is keyed unrounded: 12.2 and 12.4 make two entries though both ask for 12
// pixels. Entries outlive Clear.
TTavraFontHandle TTavraSvgRecordingRenderer::Font(const TTavraSvgState& s) {
  const auto key = std::make_tuple(s.FontFamily, s.FontSize, s.FontWeight, s.Italic);
  auto it = fonts_.find(key);
  if (it != fonts_.end()) return it->second;
  TTavraFontDescription d;
  d.Family = s.FontFamily;
  d.Size = SvgPixelSize(s.FontSize);
  d.Weight = s.FontWeight;
  d.Style = s.Italic ? 1 : 0;
  TTavraFontMetrics metrics;
  const TTavraFontHandle font = canvas_.CreateFont(d, metrics);
  fonts_[key] = font;
  return font;
}

float TTavraSvgRecordingRenderer::TextWidth(const std::string& text, const TTavraSvgState& state) {
  int64_t characters = 0;
  // Positions are 1-based and Utf8Decode moves pos on, so a two-byte letter counts once. Spacing
  // is added after the last character too: three characters at 2 add 6.
  for (int64_t pos = 1; pos <= static_cast<int64_t>(text.size());) {
    Utf8Decode(text, pos);
    ++characters;
  }
  return canvas_.MeasureText(text, Font(state)) + state.LetterSpacing * static_cast<float>(characters);
}

void TTavraSvgRecordingRenderer::DrawText(const std::string& text, const TTavraSvgState& state, float x, float y) {
  const TTavraSvgState& s = state;
  // Text without a fill is still sent, with a default colour.
  const TTavraWebColor color = s.HasFill ? PaintColor(s.FillUrl, s.Fill, s.FillOpacity) : TTavraWebColor{};
  canvas_.DrawText(text, Font(state), color, x, y, TextWidth(text, state), s.FontSize);
}

void TTavraSvgRecordingRenderer::DrawImage(const std::string& href, float x, float y, float width, float height) {
  canvas_.DrawImage(canvas_.LoadImageFile(href), x, y, width, height);
}

}  // namespace tavra
