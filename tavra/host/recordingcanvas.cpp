/*
 * Turns canvas calls into text lines instead of pixels. Drawing methods format their arguments
 * with Num, Color, Point and Box and hand one finished line to Add, which counts it and stores it
 * while there is room. Coordinates pass through the current matrix, which Transform changes and
 * SaveState and RestoreState stack. Path segments are not logged one by one: they gather in a
 * string that the next fill, stroke or clip writes out and clears. Fonts and images are mere list
 * entries whose handles are their positions counted from 1.
 */
#include "tavra/host/recordingcanvas.h"

#include <cmath>
#include <cstdio>

#include "tavra/css/fonts.h"

namespace tavra {

TTavraRecordingCanvas::TTavraRecordingCanvas() = default;
TTavraRecordingCanvas::~TTavraRecordingCanvas() = default;

std::string TTavraRecordingCanvas::Num(double v) {
  if (!std::isfinite(v)) return v != v ? "nan" : (v > 0 ? "inf" : "-inf");
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  std::string s = buf;
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  // A small negative such as -0.001 prints as -0.00 and is stripped to -0. Writing it as 0 keeps
  // rounding noise around zero from making two logs differ.
  return s == "-0" ? "0" : s;
}

std::string TTavraRecordingCanvas::Color(const TTavraWebColor& c) {
  char buf[16];
  if (c.Alpha == 255) std::snprintf(buf, sizeof buf, "#%02x%02x%02x", c.Red, c.Green, c.Blue);
  else std::snprintf(buf, sizeof buf, "#%02x%02x%02x%02x", c.Red, c.Green, c.Blue, c.Alpha);
  return buf;
}

std::string TTavraRecordingCanvas::Text() const {
  std::string out;
  for (const std::string& line : Log) out += line + "\n";
  return out;
}

void TTavraRecordingCanvas::Add(std::string line) {
  // Counted before the limit is tested, so Calls goes on growing after the log is full. With
  // MaxLogLines at 0 nothing is stored and the canvas only counts.
  ++Calls;
  if (Log.size() < MaxLogLines) Log.push_back(std::move(line));
}

// Maps the point with the matrix in force at this moment. A later Transform does not change text
// that was already built from an earlier point.
std::string TTavraRecordingCanvas::Point(float x, float y) const {
  float dx, dy;
  MatrixTransformPoint(matrix_, x, y, dx, dy);
  return Num(dx) + " " + Num(dy);
}

// Only the corner is mapped; width and height are written as the caller gave them. Under a plain
// scale of 2, a 5 by 5 box at 10 10 is logged as at 20 20 size 5 5.
std::string TTavraRecordingCanvas::Box(float x, float y, float w, float h) const {
  return "at " + Point(x, y) + " size " + Num(w) + " " + Num(h);
}

float TTavraRecordingCanvas::TextWidth(std::string_view text, TTavraFontHandle font) {
  ++Calls;
  // Handles start at 1, so handle n is entry n - 1. Zero or a handle past the list falls back to
  // size 16: five bytes then measure 5 * 16 * 0.5 = 40.
  const float size = font >= 1 && font <= fonts_.size() ? fonts_[font - 1].Size : 16;
  return static_cast<float>(text.size()) * size * 0.5f;
}

// The entry stays in fonts_. Erasing it would shift the later entries and make their handles name
// other fonts.
void TTavraRecordingCanvas::DeleteFont(TTavraFontHandle font) { Add("deletefont " + std::to_string(font)); }
void TTavraRecordingCanvas::BeginPaint(TTavraDeviceContext) { Add("beginpaint"); }
void TTavraRecordingCanvas::EndPaint() { Add("endpaint"); }

void TTavraRecordingCanvas::SaveState() {
  // Only the matrix goes on the stack; the line cap, line join and dash pattern are not part of
  // what RestoreState brings back.
  saved_.push_back(matrix_);
  Add("save");
}

void TTavraRecordingCanvas::RestoreState() {
  // A restore without a matching save leaves the matrix alone, since back() on an empty vector is
  // undefined. The line is logged either way, so unbalanced calls show up in the log.
  if (!saved_.empty()) {
    matrix_ = saved_.back();
    saved_.pop_back();
  }
  Add("restore");
}

void TTavraRecordingCanvas::PushOpacity(float alpha) { Add("opacity " + Num(alpha)); }
void TTavraRecordingCanvas::PopOpacity() { Add("pop opacity"); }
void TTavraRecordingCanvas::PushMask(TTavraImageHandle image, float x, float y, float w, float h) {
  Add("mask image " + std::to_string(image) + " " + Box(x, y, w, h));
}
void TTavraRecordingCanvas::PopMask() { Add("pop mask"); }
void TTavraRecordingCanvas::SetLineCapJoin(uint8_t cap, uint8_t join) {
  // These fields are kept as well as logged, here and in SetDashPattern, so the canvas state
  // follows the calls.
  lineCap_ = cap;
  lineJoin_ = join;
  Add("linecap " + std::to_string(cap) + " linejoin " + std::to_string(join));
}
void TTavraRecordingCanvas::SetDashPattern(const std::vector<float>& dashes, float offset) {
  dashes_ = dashes;
  dashOffset_ = offset;
  std::string line = "dash";
  for (float d : dashes) line += " " + Num(d);
  Add(line + " offset " + Num(offset));
}
// The corner radii play no part in the logged line; only the box does. The gradient and border
// methods below also log just their box.
void TTavraRecordingCanvas::ClipBox(const TTavraBorderRadii&, float x, float y, float w, float h) {
  Add("clipbox " + Box(x, y, w, h));
}
void TTavraRecordingCanvas::FillRect(TTavraWebColor color, float x, float y, float w, float h) {
  ++DrawCalls;
  Add("fillrect " + Color(color) + " " + Box(x, y, w, h));
}
void TTavraRecordingCanvas::FillRoundRect(const TTavraBorderRadii& r, TTavraWebColor color, float x, float y, float w,
                                          float h) {
  ++DrawCalls;
  std::string radii;
  // Without a radius nothing is appended to the line. Eight equal values shorten to one, so all 4
  // gives radius 4; otherwise all eight follow, clockwise from the top left, x before y.
  if (r.HasRadius()) {
    const float v[8] = {r.TopLeftX, r.TopLeftY, r.TopRightX, r.TopRightY, r.BottomRightX, r.BottomRightY,
                        r.BottomLeftX, r.BottomLeftY};
    bool same = true;
    for (float f : v) same = same && f == v[0];
    if (same) {
      radii = " radius " + Num(v[0]);
    } else {
      radii = " radii";
      for (float f : v) radii += " " + Num(f);
    }
  }
  Add("fillroundrect " + Color(color) + " " + Box(x, y, w, h) + radii);
}
void TTavraRecordingCanvas::FillLinearGradient(const TTavraBorderRadii&, const TTavraLinearGradientLayer&, float x,
                                               float y, float w, float h) {
  ++DrawCalls;
  Add("linear gradient " + Box(x, y, w, h));
}
void TTavraRecordingCanvas::FillRadialGradient(const TTavraBorderRadii&, const TTavraRadialGradientLayer&, float x,
                                               float y, float w, float h) {
  ++DrawCalls;
  Add("radial gradient " + Box(x, y, w, h));
}
void TTavraRecordingCanvas::FillConicGradient(const TTavraBorderRadii&, const TTavraConicGradientLayer&, float x,
                                              float y, float w, float h) {
  ++DrawCalls;
  Add("conic gradient " + Box(x, y, w, h));
}
void TTavraRecordingCanvas::DrawBorders(const TTavraBorders&, bool, float x, float y, float w, float h) {
  ++DrawCalls;
  Add("borders " + Box(x, y, w, h));
}

TTavraFontHandle TTavraRecordingCanvas::CreateFont(const TTavraFontDescription& d, TTavraFontMetrics& metrics) {
  // A font asked for again gets its old handle and the same metrics, and is counted but not
  // logged. The log therefore has one font line for each distinct family, size, weight and italic
  // flag.
  for (size_t i = 0; i < fonts_.size(); ++i) {
    const TFont& f = fonts_[i];
    if (f.Family == d.Family && f.Size == static_cast<float>(d.Size) && f.Weight == d.Weight &&
        f.Italic == (d.Style == 1)) {
      ++Calls;
      const float s = f.Size;
      // Metrics are fixed shares of the size, so they do not depend on installed fonts. Size 10
      // gives height 12, ascent 9 and descent 3. The values for a new font below must stay the
      // same as these.
      metrics.FontSize = s, metrics.Height = s * 1.2f, metrics.Ascent = s * 0.9f, metrics.Descent = s * 0.3f;
      return i + 1;
    }
  }
  fonts_.push_back({d.Family, static_cast<float>(d.Size), d.Weight, d.Style == 1});
  const float s = static_cast<float>(d.Size);
  metrics.FontSize = s, metrics.Height = s * 1.2f, metrics.Ascent = s * 0.9f, metrics.Descent = s * 0.3f;
  Add("font " + std::to_string(fonts_.size()) + " \"" + d.Family + "\" " + Num(s) + " " + std::to_string(d.Weight) +
      (d.Style == 1 ? " italic" : ""));
  // The length after the push is the new handle, so the first font is 1 and 0 is never handed out.
  return fonts_.size();
}

void TTavraRecordingCanvas::DrawText(std::string_view text, TTavraFontHandle font, TTavraWebColor color, float x,
                                     float y, float w, float h) {
  ++DrawCalls;
  Add("text \"" + std::string(text) + "\" font " + std::to_string(font) + " " + Color(color) + " " + Box(x, y, w, h));
}

float TTavraRecordingCanvas::PtToPx(float points) { return points * 96 / 72; }

TTavraImageHandle TTavraRecordingCanvas::LoadImageFile(const std::string& fileName) {
  // The file is not opened; only its name is kept. The new length of the list becomes the handle.
  images_.push_back(fileName);
  Add("load image " + std::to_string(images_.size()) + " \"" + fileName + "\"");
  return images_.size();
}

TTavraImageHandle TTavraRecordingCanvas::CreateImage(int32_t width, int32_t height, const uint8_t*, int64_t) {
  // An empty name takes a slot so that created and loaded images share one numbering. The pixels
  // are not read.
  images_.push_back("");
  Add("create image " + std::to_string(images_.size()) + " " + std::to_string(width) + " " + std::to_string(height));
  return images_.size();
}

// The slot in images_ is kept, so the number of a deleted image is not given to a later one.
void TTavraRecordingCanvas::DeleteImage(TTavraImageHandle image) { Add("delete image " + std::to_string(image)); }
void TTavraRecordingCanvas::GetImageSize(TTavraImageHandle, float& w, float& h) {
  ++Calls;
  // No image is ever decoded here, so the size is 0 by 0 for any handle.
  w = h = 0;
}
void TTavraRecordingCanvas::DrawImage(TTavraImageHandle image, float x, float y, float w, float h) {
  ++DrawCalls;
  Add("image " + std::to_string(image) + " " + Box(x, y, w, h));
}
void TTavraRecordingCanvas::BeginBitmap(int32_t w, int32_t h, TTavraWebColor) {
  Add("beginbitmap " + std::to_string(w) + " " + std::to_string(h));
}
void TTavraRecordingCanvas::EndBitmap() { Add("endbitmap"); }
// Nothing is written to the stream, here or in the BMP method.
void TTavraRecordingCanvas::SaveBitmapPng(std::ostream&) { Add("savepng"); }
void TTavraRecordingCanvas::SaveBitmapBmp(std::ostream&) { Add("savebmp"); }
void TTavraRecordingCanvas::FillEllipse(TTavraWebColor color, float x, float y, float w, float h) {
  ++DrawCalls;
  Add("fillellipse " + Color(color) + " " + Box(x, y, w, h));
}
void TTavraRecordingCanvas::StrokeEllipse(TTavraWebColor color, float x, float y, float w, float h, float lw) {
  ++DrawCalls;
  Add("strokeellipse " + Color(color) + " " + Box(x, y, w, h) + " width " + Num(lw));
}
void TTavraRecordingCanvas::StrokeRect(TTavraWebColor color, float x, float y, float w, float h, float lw) {
  ++DrawCalls;
  Add("strokerect " + Color(color) + " " + Box(x, y, w, h) + " width " + Num(lw));
}
void TTavraRecordingCanvas::DrawLine(TTavraWebColor color, uint8_t, float x1, float y1, float x2, float y2, float lw) {
  ++DrawCalls;
  Add("line " + Color(color) + " " + Point(x1, y1) + " " + Point(x2, y2) + " width " + Num(lw));
}
void TTavraRecordingCanvas::DrawPolyline(const std::vector<float>& points, TTavraWebColor color, float lw) {
  ++DrawCalls;
  std::string line = "polyline " + Color(color) + " width " + Num(lw);
  // Values are taken in x, y pairs. Testing i + 1 against the size drops an odd last value and
  // also copes with an empty list, where size() - 1 would wrap around.
  for (size_t i = 0; i + 1 < points.size(); i += 2) line += " " + Point(points[i], points[i + 1]);
  Add(line);
}

void TTavraRecordingCanvas::BeginPath() {
  ++Calls;
  path_.clear();
}
void TTavraRecordingCanvas::MoveTo(float x, float y) {
  ++Calls;
  // The limit is tested before a segment is added, so the text may end slightly past 100000 bytes
  // but a segment is never cut in half. Later segments are still counted in Calls.
  if (path_.size() < 100000) path_ += (path_.empty() ? "M " : " M ") + Point(x, y);
}
void TTavraRecordingCanvas::LineTo(float x, float y) {
  ++Calls;
  if (path_.size() < 100000) path_ += " L " + Point(x, y);
}
void TTavraRecordingCanvas::CurveTo(float x1, float y1, float x2, float y2, float x3, float y3) {
  ++Calls;
  if (path_.size() < 100000) path_ += " C " + Point(x1, y1) + " " + Point(x2, y2) + " " + Point(x3, y3);
}
void TTavraRecordingCanvas::ClosePath() {
  ++Calls;
  if (path_.size() < 100000) path_ += " Z";
}

static const char* Rule(int32_t rule) { return rule ? "evenodd" : "nonzero"; }

void TTavraRecordingCanvas::FillPath(TTavraWebColor color, int32_t rule) {
  ++DrawCalls;
  Add("fill " + Color(color) + " " + Rule(rule) + ": " + path_);
  // Painting uses the path up, so the next one starts empty even without a BeginPath. The stroke
  // and clip methods do the same.
  path_.clear();
}
void TTavraRecordingCanvas::StrokePath(TTavraWebColor color, float lw) {
  ++DrawCalls;
  Add("stroke " + Color(color) + " width " + Num(lw) + ": " + path_);
  path_.clear();
}
void TTavraRecordingCanvas::FillStrokePath(TTavraWebColor fill, TTavraWebColor stroke, int32_t rule, float lw) {
  ++DrawCalls;
  Add("fill " + Color(fill) + " " + Rule(rule) + " stroke " + Color(stroke) + " width " + Num(lw) + ": " + path_);
  path_.clear();
}
void TTavraRecordingCanvas::DiscardPath() {
  ++Calls;
  path_.clear();
}
void TTavraRecordingCanvas::ClipPath(int32_t rule) {
  // Goes through Add without touching DrawCalls, because a clip paints nothing.
  Add(std::string("clip ") + Rule(rule) + ": " + path_);
  path_.clear();
}
void TTavraRecordingCanvas::Transform(float a, float b, float c, float d, float e, float f) {
  TTavraMatrix m;
  m.a = a, m.b = b, m.c = c, m.d = d, m.e = e, m.f = f;
  // The new matrix is the right-hand operand, and swapping the two would change the result once
  // they do not commute. Path points added earlier are already mapped and keep their old
  // coordinates.
  matrix_ = MatrixMultiply(matrix_, m);
  Add("transform " + Num(a) + " " + Num(b) + " " + Num(c) + " " + Num(d) + " " + Num(e) + " " + Num(f));
}
bool TTavraRecordingCanvas::SupportsTransform() { return true; }

}  // namespace tavra
