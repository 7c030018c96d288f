/*
 * Draws progress bars, meters and sliders on the native canvas and turns presses, drags and keys
 * into slider values. Attribute text goes through ReadMeterNumber, which falls back to a default
 * instead of failing. Progress and meter elements reread their attributes in each Draw, while the
 * slider parses them in ParseOwnAttributes into fields that the input handlers change and Draw
 * reads. Each change made here to the slider's Value ends in SnapRangeValue, which keeps it
 * between Min and Max.
 */
#include "tavra/document/rangecontrols.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include "tavra/base/strutils.h"
#include "tavra/base/stringid.h"
#include "tavra/css/computed.h"
#include "tavra/document/document.h"
#include "tavra/document/formcontrols.h"
#include "tavra/document/textfield.h"
#include "tavra/layout/renderitem.h"

namespace tavra {

namespace {

TTavraWebColor Rgb(uint32_t r, uint32_t g, uint32_t b) { return MakeWebColor(r, g, b, 255); }

TTavraPosition ContentBox(const TTavraRenderItem* item, float x, float y) {
  return MakePosition(x + item->Pos.X, y + item->Pos.Y, item->Pos.Width, item->Pos.Height);
}

void DrawTrack(TTavraCanvas& canvas, const TTavraPosition& b) {
  canvas.FillRoundRectUniform(Rgb(230, 230, 230), b.X, b.Y, b.Width, b.Height, b.Height / 2);
}

// Written as !(f > 0) so that NaN draws nothing either; f above 1 fills the whole bar.
void DrawMeterBar(TTavraCanvas& canvas, const TTavraPosition& b, TTavraWebColor color, float f) {
  if (!(f > 0)) return;
  const float r = b.Height / 2;
  float w = b.Width * std::min(f, 1.0f);
  // A bar narrower than its height has no room for two round ends, so it is widened: on a 160 x 16
  // box f = 0.05 gives 8, raised to 16. The box width still wins afterwards.
  if (w < 2 * r) w = 2 * r;
  w = std::min(w, b.Width);
  canvas.FillRoundRectUniform(color, b.X, b.Y, w, b.Height, r);
}

// A pill over the box: straight top and bottom, a half circle of cubic arcs at each end.
void ClipToPill(TTavraCanvas& canvas, const TTavraPosition& b) {
  const float x = b.X, y = b.Y, w = b.Width, h = b.Height;
  const float r = std::min(w, h) / 2, k = 0.5522847498f * r;
  canvas.BeginPath();
  canvas.MoveTo(x + r, y);
  canvas.LineTo(x + w - r, y);
  canvas.CurveTo(x + w - r + k, y, x + w, y + r - k, x + w, y + r);
  canvas.CurveTo(x + w, y + r + k, x + w - r + k, y + h, x + w - r, y + h);
  canvas.LineTo(x + r, y + h);
  canvas.CurveTo(x + r - k, y + h, x, y + r + k, x, y + r);
  canvas.CurveTo(x, y + r - k, x + r - k, y, x + r, y);
  canvas.ClosePath();
  canvas.ClipPath(0);
}

}  // namespace

// "12.5px" reads as 12.5. A sign leaves the run empty, so "-5" gives the default, and so does
// "1.2.3", because from_chars stops at the second dot, short of last. read lets a caller tell a
// written 0 from a default 0.
float ReadMeterNumber(std::string_view text, float defaultValue, bool& read) {
  read = false;
  auto space = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f'; };
  size_t start = 0, end = text.size();
  while (start < end && space(text[start])) ++start;
  while (end > start && space(text[end - 1])) --end;
  size_t run = start;
  while (run < end && ((text[run] >= '0' && text[run] <= '9') || text[run] == '.')) ++run;
  if (run == start) return defaultValue;
  double value = 0;
  const char* first = text.data() + start;
  const char* last = text.data() + run;
  const auto result = std::from_chars(first, last, value, std::chars_format::fixed);
  if (result.ec != std::errc() || result.ptr != last) return defaultValue;
  const float narrowed = static_cast<float>(value);
  // Forty digits are past what a float holds: infinity would make every fraction NaN.
  if (!std::isfinite(narrowed)) return defaultValue;
  read = true;
  return narrowed;
}

float ReadRangeNumber(std::string_view text, float defaultValue) {
  bool read = false;
  return ReadMeterNumber(text, defaultValue, read);
}

// The region holding optimum is green and each region further off is one step worse: with low 30,
// high 70 and optimum 10, a value of 20 is green, 50 yellow and 80 red. With optimum between low
// and high, both outer regions are yellow.
TTavraMeterColor MeterColor(float value, float low, float high, float optimum) {
  if (optimum < low) {
    if (value <= low) return TTavraMeterColor::mcGreen;
    return value > high ? TTavraMeterColor::mcRed : TTavraMeterColor::mcYellow;
  }
  if (optimum > high) {
    if (value >= high) return TTavraMeterColor::mcGreen;
    return value < low ? TTavraMeterColor::mcRed : TTavraMeterColor::mcYellow;
  }
  return low <= value && value <= high ? TTavraMeterColor::mcGreen : TTavraMeterColor::mcYellow;
}

// A stripe leans right by h, so it covers sx to sx + h + s. On a 160 x 16 box at X 0, s is 9.6 and
// starts run from -16 in steps of 19.2, which fills ten stripes, the last from 156.8.
int64_t DrawIndeterminateStripes(TTavraCanvas& canvas, const TTavraPosition& b, const TTavraPosition* clip) {
  const float h = b.Height;
  // Below a pixel of height nothing of a stripe would show, and its width would make the
  // stripe count unbounded.
  if (!(h >= 1) || !(b.Width > 0)) return 0;
  const double s = 0.6 * h;
  double from = b.X, to = b.X + b.Width;
  if (clip) {
    from = std::max<double>(from, clip->X);
    to = std::min<double>(to, clip->Right());
    if (!(to > from) || clip->Y > b.Bottom() || clip->Bottom() < b.Y) return 0;
  }
  // The early returns come before this save, so each save meets its RestoreState and the pill clip
  // ends with this call.
  canvas.SaveState();
  ClipToPill(canvas, b);
  // Stripes sit on a grid from box left - h, every 2s; only those reaching [from, to] are filled.
  const double origin = static_cast<double>(b.X) - h;
  const double limit = std::min<double>(to, static_cast<double>(b.X) + b.Width + h);
  // The first k whose right edge, sx + h + s, reaches from. For a 160 x 16 box at X 0 and a clip
  // from 100 to 120 it is ceil(90.4 / 19.2) = 5, so filling starts at 80 and takes three stripes.
  double k = std::max(0.0, std::ceil((from - h - s - origin) / (2 * s)));
  int64_t count = 0;
  const TTavraWebColor blue = Rgb(0, 112, 201);
  // sx is recomputed from k each time, so rounding errors do not add up along a wide box.
  for (double sx = origin + k * 2 * s; sx < limit; k += 1, sx = origin + k * 2 * s) {
    const auto x = static_cast<float>(sx), fs = static_cast<float>(s);
    canvas.BeginPath();
    canvas.MoveTo(x, b.Bottom());
    canvas.LineTo(x + h, b.Y);
    canvas.LineTo(x + h + fs, b.Y);
    canvas.LineTo(x + fs, b.Bottom());
    canvas.ClosePath();
    canvas.FillPath(blue, 0);
    ++count;
  }
  canvas.RestoreState();
  return count;
}

// ---- progress and meter ----

void TTavraElValueBar::GetContentSize(TTavraSizeF& size, float) {
  size.Width = 160;
  size.Height = 16;
}

std::unique_ptr<TTavraRenderItem> TTavraElValueBar::CreateRenderItem(TTavraRenderItem* parentItem) {
  if (Css->Display == kDisplayNone) return nullptr;
  auto item = std::make_unique<TTavraRenderInput>(this);
  item->SetParent(parentItem);
  return item;
}

// read is false both for a missing attribute and for one that does not read, so value="abc" on a
// progress bar shows stripes like no value at all.
float TTavraElValueBar::NumberAttr(std::string_view name, float defaultValue, bool& read) const {
  read = false;
  const auto found = Attributes.find(name);
  if (found == Attributes.end()) return defaultValue;
  return ReadMeterNumber(found->second, defaultValue, read);
}

void TTavraElProgress::Draw(TTavraDeviceContext, const TTavraPosition* clip, TTavraRenderItem* item, float x,
                            float y) {
  TTavraCanvas* canvas = GetNativeCanvas(*this);
  if (!canvas || !item) return;
  const TTavraPosition b = ContentBox(item, x, y);
  if (!ControlBoxVisible(b, clip)) return;
  DrawTrack(*canvas, b);
  bool read = false;
  float max = NumberAttr("max", 1, read);
  if (max <= 0) max = 1;
  // This call overwrites read, so the branch below depends on value alone and must follow it. A
  // value of 3 with max 2 gives 1.5, which DrawMeterBar cuts to a full bar.
  const float value = NumberAttr("value", 0, read);
  if (read) DrawMeterBar(*canvas, b, Rgb(0, 112, 201), value / max);
  else DrawIndeterminateStripes(*canvas, b, clip);
}

// Order matters: std::clamp needs its lower bound no higher than its upper one, so Max is first
// raised to Min and each later number is held within bounds already corrected. With min 0, max
// 100, low 80 and high 20, High becomes 80.
TTavraMeterLevels TTavraElMeter::Levels() const {
  TTavraMeterLevels m;
  bool read = false;
  m.Min = NumberAttr("min", 0, read);
  m.Max = std::max(NumberAttr("max", 1, read), m.Min);
  m.Value = std::clamp(NumberAttr("value", 0, read), m.Min, m.Max);
  m.Low = std::clamp(NumberAttr("low", m.Min, read), m.Min, m.Max);
  m.High = std::clamp(NumberAttr("high", m.Max, read), m.Low, m.Max);
  m.Optimum = std::clamp(NumberAttr("optimum", (m.Min + m.Max) / 2, read), m.Min, m.Max);
  return m;
}

void TTavraElMeter::Draw(TTavraDeviceContext, const TTavraPosition* clip, TTavraRenderItem* item, float x, float y) {
  TTavraCanvas* canvas = GetNativeCanvas(*this);
  if (!canvas || !item) return;
  const TTavraPosition b = ContentBox(item, x, y);
  if (!ControlBoxVisible(b, clip)) return;
  DrawTrack(*canvas, b);
  const TTavraMeterLevels m = Levels();
  // With Min equal to Max the division would be zero by zero; 0 leaves just the track.
  const float f = m.Max > m.Min ? (m.Value - m.Min) / (m.Max - m.Min) : 0;
  TTavraWebColor color = Rgb(250, 196, 55);
  switch (MeterColor(m.Value, m.Low, m.High, m.Optimum)) {
    case TTavraMeterColor::mcGreen: color = Rgb(84, 179, 40); break;
    case TTavraMeterColor::mcRed: color = Rgb(217, 83, 79); break;
    default: break;
  }
  DrawMeterBar(*canvas, b, color, f);
}

// ---- range ----

void TTavraElRange::ParseOwnAttributes() {
  // The markup's value comes back on building and full restyles only, not on a state change.
  if (!Document || !Document->CollectingCssTexts) return;
  if (HasAttr("disabled")) SetPseudoClass(psid_disabled, true);
  auto attr = [this](std::string_view name) {
    const auto found = Attributes.find(name);
    return found == Attributes.end() ? std::string_view() : std::string_view(found->second);
  };
  Min = ReadRangeNumber(attr("min"), 0);
  Max = std::max(ReadRangeNumber(attr("max"), 100), Min);
  std::string step(attr("step"));
  const size_t a = step.find_first_not_of(" \t\n\r\f"), z = step.find_last_not_of(" \t\n\r\f");
  step = a == std::string::npos ? std::string() : step.substr(a, z - a + 1);
  StepAny = SameAsLowerAscii(step, "any");
  // "any" has no digits and reads as 1. Step must stay above zero because SnapRangeValue divides
  // by it.
  Step = ReadRangeNumber(attr("step"), 1);
  if (Step <= 0) Step = 1;
  // Read last, since the default is the middle of Min and Max: 50 for 0 to 100.
  Value = ReadRangeNumber(attr("value"), Min + (Max - Min) / 2);
  SnapRangeValue();
}

// Moves Value to the nearest step, counted from Min rather than from zero: with 0 to 10 and step
// 4, 9 is 2.25 steps and becomes 8. Needs Min <= Max and Step > 0.
void TTavraElRange::SnapRangeValue() {
  Value = std::clamp(Value, Min, Max);
  if (!StepAny) {
    const float n = (Value - Min) / Step;
    if (std::fabs(n) < 1e9f) {
      Value = Min + static_cast<float>(std::nearbyint(n)) * Step;
      // Rounding can pass Max: with 0 to 10 and step 6, 10 is 1.67 steps and rounds to 12, so
      // Value drops to 6, the last step inside.
      if (Value > Max) Value = Min + std::trunc((Max - Min) / Step) * Step;
    }
  }
  Value = std::clamp(Value, Min, Max);
}

// Without fixed steps a key moves a hundredth of the range, 0.01 for 0 to 1.
float TTavraElRange::RangeKeyStep() const {
  if (!StepAny) return Step;
  const float step = (Max - Min) / 100;
  return step > 0 ? step : 1;
}

// Reverses the thumb placement in Draw, whose centre travels from r to width - r. On a 160 x 16
// box the track is 144, so a press 80 from the left gives f = 0.5. Without a box or a track Value
// stays as it was.
void TTavraElRange::SetRangeFromX(float x) {
  const TTavraRenderItem* item = FirstRenderItem();
  if (!item) return;
  const float lx = x - item->AbsolutePosition().X;
  const float r = item->Pos.Height / 2, track = item->Pos.Width - 2 * r;
  if (!(track > 0)) return;
  const float f = std::clamp((lx - r) / track, 0.0f, 1.0f);
  Value = Min + (std::isnan(f) ? 0 : f) * (Max - Min);
  SnapRangeValue();
}

bool TTavraElRange::OnLButtonDown() {
  if (IsDisabled() || !Document) return false;
  Document->SetFocus(this);
  SetRangeFromX(Document->PressX);
  return true;
}

// x is in the same document coordinates as PressX. y is ignored, so leaving the track vertically
// does not stop the drag.
bool TTavraElRange::OnMouseDrag(float x, float) {
  if (IsDisabled()) return false;
  SetRangeFromX(x);
  return true;
}

// The cases may push Value past either end, because SnapRangeValue pulls it back; unlisted keys
// return before it.
bool TTavraElRange::OnKeyDown(int32_t key, int32_t) {
  if (IsDisabled()) return false;
  const float span = Max - Min;
  switch (key) {
    case kKeyPageUp: Value += span / 10; break;
    case kKeyPageDown: Value -= span / 10; break;
    case kKeyEnd: Value = Max; break;
    case kKeyHome: Value = Min; break;
    case kKeyLeft:
    case kKeyDown: Value -= RangeKeyStep(); break;
    case kKeyUp:
    case kKeyRight: Value += RangeKeyStep(); break;
    default: return false;
  }
  SnapRangeValue();
  return true;
}

void TTavraElRange::GetContentSize(TTavraSizeF& size, float) {
  size.Width = 160;
  size.Height = 16;
}

std::unique_ptr<TTavraRenderItem> TTavraElRange::CreateRenderItem(TTavraRenderItem* parentItem) {
  if (Css->Display == kDisplayNone) return nullptr;
  auto item = std::make_unique<TTavraRenderInput>(this);
  item->SetParent(parentItem);
  return item;
}

void TTavraElRange::Draw(TTavraDeviceContext, const TTavraPosition* clip, TTavraRenderItem* item, float x, float y) {
  TTavraCanvas* canvas = GetNativeCanvas(*this);
  if (!canvas || !item) return;
  const TTavraPosition b = ContentBox(item, x, y);
  if (!ControlBoxVisible(b, clip)) return;
  const bool disabled = IsDisabled();
  const float r = b.Height / 2, cy = b.Y + r;
  const float th = std::max(2.0f, b.Height / 4), ty = cy - th / 2;
  const float usable = std::max(0.0f, b.Width - 2 * r);
  const float f = Max > Min ? std::clamp((Value - Min) / (Max - Min), 0.0f, 1.0f) : 0;
  // The thumb centre. The coloured part ends here, under the thumb, which is drawn later to cover
  // its end.
  const float tx = b.X + r + f * usable;
  canvas->FillRoundRectUniform(disabled ? Rgb(220, 220, 220) : Rgb(200, 200, 200), b.X, ty, b.Width, th, th / 2);
  if (tx - b.X > 0)
    canvas->FillRoundRectUniform(disabled ? Rgb(190, 190, 190) : Rgb(0, 112, 201), b.X, ty, tx - b.X, th, th / 2);
  canvas->FillEllipse(disabled ? Rgb(190, 190, 190) : Rgb(150, 150, 150), tx - r, cy - r, 2 * r, 2 * r);
  // The inner disc is a pixel smaller all round, leaving a grey ring; a radius of 1 or less would
  // leave it no size.
  if (r > 1)
    canvas->FillEllipse(disabled ? Rgb(235, 235, 235) : Rgb(255, 255, 255), tx - (r - 1), cy - (r - 1), 2 * (r - 1),
                        2 * (r - 1));
}

}  // namespace tavra
