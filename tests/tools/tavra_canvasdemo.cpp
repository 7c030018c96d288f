// tavra-canvasdemo OUT.png: draws one gallery of every operation of the cairo canvas
// (shapes, dashes, clips, opacity groups, masks, blend modes, each gradient kind, each
// border style with and without radii, text at several sizes) on a 720 x 560 bitmap and
// writes it as PNG. Exits 1 when the file cannot be written.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "tavra/cairo/canvas.h"
#include "tavra/css/borders.h"
#include "tavra/css/fonts.h"

namespace {

using namespace tavra;

TTavraWebColor C(int r, int g, int b, int a = 255) { return MakeWebColor(r, g, b, a); }

// Equal horizontal and vertical radii make every corner a quarter circle.
TTavraBorderRadii Radii(float r) {
  TTavraBorderRadii radii;
  radii.TopLeftX = radii.TopLeftY = radii.TopRightX = radii.TopRightY = r;
  radii.BottomRightX = radii.BottomRightY = radii.BottomLeftX = radii.BottomLeftY = r;
  return radii;
}

// Gives all four sides the same look; a caller wanting unequal sides changes the result, as the
// mixed box near the end of the gallery does.
TTavraBorders Border(uint8_t style, TTavraWebColor color, float width, float radius) {
  TTavraBorders b;
  for (TTavraBorderSide* s : {&b.Left, &b.Top, &b.Right, &b.Bottom}) {
    s->Style = style;
    s->Color = color;
    s->Width = width;
  }
  b.Radii = Radii(radius);
  return b;
}

void Label(TTavraCairoCanvas& canvas, TTavraFontHandle font, const TTavraFontMetrics& m, const std::string& text,
           float x, float y) {
  canvas.DrawTextAtBaseline(text, font, m, C(40, 40, 40), x, y);
}

// The rows share one canvas, so each step that sets a dash, cap, clip, mask or blend mode undoes
// it before the next. The font description is reused too: later sections change only the fields
// they need.
void DrawGallery(TTavraCairoCanvas& canvas) {
  TTavraFontDescription d;
  InitFontDescription(d);
  d.Family = "DejaVu Sans";
  d.Size = 11;
  TTavraFontMetrics small;
  const TTavraFontHandle label = canvas.CreateFont(d, small);

  // Row 1: shapes.
  canvas.FillRect(C(220, 40, 40), 10, 10, 60, 40);
  canvas.FillRoundRect(Radii(12), C(40, 140, 220), 80, 10, 60, 40);
  canvas.FillEllipse(C(40, 170, 80), 150, 10, 70, 40);
  canvas.StrokeEllipse(C(120, 40, 160), 230, 10, 70, 40, 3);
  // The half-pixel offset puts a 1 px line exactly on a pixel column: centred on 310.5, it covers
  // 310 to 311 instead of blurring over two.
  canvas.StrokeRect(C(0, 0, 0), 310.5f, 10.5f, 60, 40, 1);
  // The points are a flat list of x, y pairs, here four of them.
  canvas.DrawPolyline({380, 50, 400, 12, 420, 45, 440, 15}, C(200, 120, 0), 4);
  canvas.BeginPath();
  canvas.MoveTo(460, 50);
  canvas.CurveTo(470, 0, 520, 60, 530, 12);
  canvas.LineTo(530, 50);
  canvas.ClosePath();
  canvas.FillStrokePath(C(250, 220, 120), C(120, 80, 0), 0, 2);
  // An even-odd star.
  canvas.BeginPath();
  const float star[] = {575, 10, 590, 50, 550, 25, 600, 25, 560, 50};
  canvas.MoveTo(star[0], star[1]);
  // The first pair went to MoveTo, so the loop starts at index 2 and steps by pairs. The edges
  // cross, enclosing the middle twice, which is why the even-odd rule leaves it empty.
  for (int i = 2; i < 10; i += 2) canvas.LineTo(star[i], star[i + 1]);
  canvas.ClosePath();
  canvas.FillPath(C(90, 90, 200), 1);
  Label(canvas, label, small, "shapes and paths", 10, 66);

  // Row 2: lines and dashes, with caps and joins.
  for (int style = 2; style <= 4; ++style)
    canvas.DrawLine(C(0, 0, 0), static_cast<uint8_t>(style), 10, 70.0f + style * 8, 200, 70.0f + style * 8, 3);
  canvas.SetLineCapJoin(1, 1);
  // Lengths alternate between drawn and skipped, repeating every 26 px. Round caps on a 4 px line
  // add 2 px at each end, so a 12 px dash looks 16 px long and a 6 px gap shrinks to 2.
  canvas.SetDashPattern({12, 6, 2, 6}, 0);
  canvas.BeginPath();
  canvas.MoveTo(220, 110);
  canvas.LineTo(260, 80);
  canvas.LineTo(300, 110);
  canvas.LineTo(340, 80);
  canvas.StrokePath(C(200, 0, 100), 4);
  canvas.ClearDashPattern();
  canvas.SetLineCapJoin(0, 0);
  Label(canvas, label, small, "dotted, dashed, solid; a dash pattern with round caps", 10, 126);

  // Row 3: clips, opacity groups, masks and blend modes.
  canvas.SaveState();
  canvas.ClipBox(Radii(20), 10, 135, 80, 60);
  // Both fills reach beyond the clip box, so its rounded outline is what shapes them.
  canvas.FillRect(C(0, 120, 200), 0, 130, 120, 80);
  canvas.FillRect(C(255, 255, 255), 40, 130, 10, 80);
  canvas.RestoreState();
  for (int i = 0; i < 4; ++i) {
    canvas.PushOpacity(0.25f * (i + 1));
    // Each bar is 35 px wide but starts 25 px after the last, so neighbours overlap by 10 px and
    // show how the groups blend, from 0.25 up to 1.
    canvas.FillRect(C(200, 0, 0), 100.0f + i * 25, 140, 35, 50);
    canvas.PopOpacity();
  }
  // A mask from a horizontal ramp of red.
  std::vector<uint8_t> ramp(64 * 4 * 4);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 64; ++x) {
      // Four bytes per pixel, with red third. Red climbs from 0 to 252 while alpha stays at 255,
      // so the ramp exists only in the colour.
      uint8_t* p = &ramp[(y * 64 + x) * 4];
      p[0] = 0;
      p[1] = 0;
      p[2] = static_cast<uint8_t>(x * 4);
      p[3] = 255;
    }
  const TTavraImageHandle mask = canvas.CreateImage(64, 4, ramp.data(), 64 * 4);
  // The 64 x 4 image is given the same 100 x 50 rectangle as the fill below.
  canvas.PushMask(mask, 220, 140, 100, 50);
  canvas.FillRect(C(20, 120, 20), 220, 140, 100, 50);
  canvas.PopMask();
  // The image is released only after the mask using it has been popped.
  canvas.DeleteImage(mask);
  for (int mode = 0; mode < 16; ++mode) {
    // Eight modes to a row: mode 10 lands in column 2 of the second row, at x 426, y 167.
    const float x = 330.0f + (mode % 8) * 48, y = 135.0f + (mode / 8) * 32;
    // The backdrop is drawn before the mode is set, so only the ellipse is blended. The ellipse
    // sticks out to the right, so it meets both the blue square and the white page.
    canvas.FillRect(C(60, 160, 220), x, y, 28, 28);
    canvas.SetBlendMode(mode);
    canvas.FillEllipse(C(230, 120, 40), x + 12, y + 6, 28, 22);
    canvas.ResetBlendMode();
  }
  Label(canvas, label, small, "clip, opacity 25-100%, mask, 16 blend modes", 10, 212);

  // Row 4: gradients, each with repeats of its stops.
  TTavraLinearGradientLayer linear;
  // Gradient points are canvas coordinates, not relative to the box: 10 to 170 spans exactly the
  // box filled below.
  linear.StartPoint = {10, 0};
  linear.EndPoint = {170, 0};
  linear.ColorPoints = {MakeColorPoint(C(255, 0, 0), 0), MakeColorPoint(C(255, 255, 0), 0.25f),
                        MakeColorPoint(C(0, 160, 0), 0.5f), MakeColorPoint(C(0, 0, 255), 0.75f),
                        MakeColorPoint(C(255, 0, 0), 1)};
  canvas.FillLinearGradient(Radii(10), linear, 10, 222, 160, 80);
  TTavraRadialGradientLayer radial;
  radial.Center = {260, 262};
  // The radii are half the box's sides, so the ellipse touches the edges and the corners lie
  // beyond the last stop.
  radial.RadiusX = 80;
  radial.RadiusY = 40;
  radial.ColorPoints = {MakeColorPoint(C(255, 255, 255), 0), MakeColorPoint(C(240, 100, 0), 0.5f),
                        MakeColorPoint(C(80, 0, 120), 1)};
  canvas.FillRadialGradient({}, radial, 180, 222, 160, 80);
  TTavraConicGradientLayer conic;
  conic.Center = {420, 262};
  conic.Angle = 30;
  // The first and last stops are the same red, so no seam shows where the sweep closes.
  conic.ColorPoints = {MakeColorPoint(C(255, 0, 0), 0), MakeColorPoint(C(0, 0, 255), 0.25f),
                       MakeColorPoint(C(0, 200, 0), 0.5f), MakeColorPoint(C(255, 0, 0), 1)};
  // A radius of 40 on an 80 px square turns the box into a full circle.
  canvas.FillConicGradient(Radii(40), conic, 380, 222, 80, 80);
  canvas.BeginPath();
  canvas.MoveTo(480, 230);
  canvas.LineTo(700, 230);
  // The layer keeps its five stops; only its ends move, to match the line being stroked.
  linear.StartPoint = {480, 0};
  linear.EndPoint = {700, 0};
  canvas.StrokePathLinearGradient(linear, 8);
  canvas.BeginPath();
  canvas.MoveTo(480, 280);
  canvas.CurveTo(540, 240, 640, 320, 700, 270);
  radial.Center = {590, 275};
  radial.RadiusX = 110;
  radial.RadiusY = 30;
  canvas.StrokePathRadialGradient(radial, 10);
  Label(canvas, label, small, "linear, elliptic radial, conic; gradient strokes", 10, 318);

  // Rows 5 and 6: every border style, square and rounded.
  const char* names[] = {"none", "hidden", "dotted", "dashed", "solid", "double", "groove", "ridge", "inset", "outset"};
  for (int row = 0; row < 2; ++row)
    for (int style = 0; style < 10; ++style) {
      // The loop index is both the style's number and its column. Boxes are 60 px wide at a 70 px
      // pitch, leaving 10 px between them.
      const float x = 10.0f + style * 70, y = 330.0f + row * 70;
      canvas.FillRect(C(245, 245, 235), x, y, 60, 50);
      canvas.DrawBorders(Border(static_cast<uint8_t>(style), C(100, 130, 170), 6, row ? 14.0f : 0), false, x, y, 60,
                         50);
      // The columns line up, so one set of names under the rounded row serves both.
      if (row == 1) Label(canvas, label, small, names[style], x, y + 64);
    }
  // Four colours on one box with unequal widths.
  TTavraBorders mixed = Border(4, C(200, 0, 0), 4, 0);
  // The top side keeps the solid red 4 px it started with; the bottom changes only its colour, and
  // the left becomes dashed and black.
  mixed.Right.Color = C(0, 150, 0);
  mixed.Right.Width = 10;
  mixed.Bottom.Color = C(0, 0, 200);
  mixed.Left.Style = 3;
  mixed.Left.Color = C(0, 0, 0);
  canvas.DrawBorders(mixed, false, 10, 484, 100, 40);

  // Text at several sizes, drawn, at a baseline and stroked.
  float x = 130;
  for (int size : {10, 14, 20, 28}) {
    d.Size = size;
    TTavraFontMetrics m;
    const TTavraFontHandle font = canvas.CreateFont(d, m);
    canvas.DrawTextAtBaseline("Tavra " + std::to_string(size), font, m, C(20, 20, 20), x, 520);
    // Advancing by the measured width plus 14 px keeps the samples apart whatever the font's size.
    x += canvas.TextWidth("Tavra " + std::to_string(size), font) + 14;
    canvas.DeleteFont(font);
  }
  d.Family = "serif";
  d.Size = 36;
  d.Weight = 700;
  TTavraFontMetrics big;
  const TTavraFontHandle bold = canvas.CreateFont(d, big);
  canvas.StrokeText("Outline", bold, big, C(160, 0, 60), 1.2f, 520, 524);
  canvas.DeleteFont(bold);
  d.Family = "monospace";
  d.Size = 12;
  // Faces of fonts-dejavu-core only, so that the gallery is the same wherever it is drawn.
  d.Weight = 700;
  TTavraFontMetrics mono;
  const TTavraFontHandle monoBold = canvas.CreateFont(d, mono);
  canvas.DrawText("monospace bold 12 px", monoBold, C(0, 90, 0), 130, 530, 0, 0);
  canvas.DeleteFont(monoBold);
  // Released last, because the captions of all rows above are drawn with it.
  canvas.DeleteFont(label);
}

}  // namespace

// Returns 2 for a wrong argument count, 1 when saving throws and 0 on success.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: tavra-canvasdemo OUT.png\n";
    return 2;
  }
  TTavraCairoCanvas canvas;
  canvas.BeginBitmap(720, 560, C(255, 255, 255));
  DrawGallery(canvas);
  try {
    // The bitmap has to be saved before EndBitmap closes it.
    canvas.SaveBitmapPngFile(argv[1]);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  canvas.EndBitmap();
  return 0;
}
