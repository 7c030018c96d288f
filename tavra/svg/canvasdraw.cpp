// The canvas renderer's drawing entry, text runs and pictures named by href.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "tavra/base/unicode.h"
#include "tavra/base/url.h"
#include "tavra/css/fonts.h"
#include "tavra/svg/canvasrenderer.h"
#include "tavra/svg/prepare.h"

namespace tavra {

namespace {

// The renderer whose Draw is innermost right now, and how many Draws are open. Pictures
// nest through the canvas (an SVG picture is drawn by a renderer of its own), so the count
// lives beside the renderers rather than in one of them.
thread_local TTavraSvgCanvasRenderer* gDrawing = nullptr;
// One count per thread. Draw raises it after its depth check and its guard lowers it, so it is
// back at 0 whenever no Draw is open on the thread.
thread_local int32_t gPictureDepth = 0;

// What one renderer keeps of pictures, in pixels: past this, further pictures are none.
constexpr int64_t kMaxSvgImagePixels = int64_t(1) << 28;

bool StartsWith(const std::string& s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// "scheme:" before any "/": a URL the canvas cannot read as a file.
bool HasUrlScheme(const std::string& href) {
  for (size_t i = 0; i < href.size(); ++i) {
    const char c = href[i];
    if (c == ':') return i > 1;  // one letter is a drive, not a scheme
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && ((c >= '0' && c <= '9') || c == '+' ||
                                                                           c == '-' || c == '.'))))
      return false;
  }
  return false;
}

}  // namespace

int32_t TTavraSvgCanvasRenderer::PictureDepth() { return gPictureDepth; }

// Keeps long data URIs out of the picture map: they are keyed by length and two hashes of the
// whole text, while shorter ones and other hrefs are their own key.
std::string SvgImageKey(const std::string& href) {
  if (href.size() <= kLongDataUriKey || !StartsWith(href, "data:")) return href;
  uint32_t fnv = 2166136261u, djb = 5381u;
  for (unsigned char c : href) {
    fnv = (fnv ^ c) * 16777619u;
    djb = djb * 33u + c;
  }
  char buf[64];
  // At most 42 characters (5, up to 20 digits, a colon, 16 hex digits), so the buffer never
  // truncates.
  std::snprintf(buf, sizeof buf, "data:%zu:%08X%08X", href.size(), fnv, djb);
  return buf;
}

void TTavraSvgCanvasRenderer::Draw(float x, float y, float width, float height) {
  // Tested before anything is changed, so this return has nothing to undo.
  if (!Canvas || !Root || gPictureDepth >= kMaxSvgPictureDepth) return;
  TTavraSvgCanvasRenderer* parent = gDrawing;
  const int32_t ownBudget = BudgetPerDraw;
  if (parent) {
    // A picture inside a picture is one more unit of the drawing that holds it, and draws
    // with what that drawing has left.
    if (parent->ElementBudget <= 0) return;
    // With 10 units left in the parent and 100 of its own, this picture costs the parent 1 and
    // starts with 9. If it ends with 4 left, the guard takes the 5 spent from the parent too,
    // leaving 4.
    --parent->ElementBudget;
    BudgetPerDraw = std::min(ownBudget, parent->ElementBudget);
  }
  Canvas->SaveState();
  // A destructor, so that budget, current renderer, depth and canvas state are put back however
  // RenderRoot is left.
  struct TGuard {
    TTavraSvgCanvasRenderer* Self;
    TTavraSvgCanvasRenderer* Parent;
    int32_t OwnBudget;
    ~TGuard() {
      // Must come before BudgetPerDraw is restored, since the spending is counted from the lowered
      // value. An ElementBudget below 0 counts as 0, so the charge is never more than this draw
      // was given.
      if (Parent) Parent->ElementBudget -= std::max(0, Self->BudgetPerDraw - std::max(0, Self->ElementBudget));
      Self->BudgetPerDraw = OwnBudget;
      gDrawing = Parent;
      --gPictureDepth;
      Self->Canvas->RestoreState();
    }
  } guard{this, parent, ownBudget};
  gDrawing = this;
  ++gPictureDepth;
  Canvas->Transform(1, 0, 0, 1, x, y);
  if (ViewBoxWidth > 0.01f && ViewBoxHeight > 0.01f) {
    // One scale for both axes keeps the proportions, and the spare room is split evenly. A 100 by
    // 50 view box in a 200 by 200 area gets scale 2, dx 0 and dy 50.
    const float s = std::min(width / ViewBoxWidth, height / ViewBoxHeight);
    const float dx = (width - ViewBoxWidth * s) * 0.5f, dy = (height - ViewBoxHeight * s) * 0.5f;
    if (std::fabs(dx) > 0.01f || std::fabs(dy) > 0.01f) Canvas->Transform(1, 0, 0, 1, dx, dy);
    Canvas->Transform(s, 0, 0, s, 0, 0);
    // Clipped after the scale but before the origin shift, so the box is in view box units and
    // starts at 0, 0.
    if (!OverflowVisible) Canvas->ClipBox(TTavraBorderRadii{}, 0, 0, ViewBoxWidth, ViewBoxHeight);
  }
  if (std::fabs(ViewBoxX) > 0.01f || std::fabs(ViewBoxY) > 0.01f) Canvas->Transform(1, 0, 0, 1, -ViewBoxX, -ViewBoxY);
  RenderRoot();
}

// Keeps one font at a time and replaces it when family, size, weight or italic differs. After a
// failed creation Font is 0, so the next call tries again.
void TTavraSvgCanvasRenderer::EnsureFont(const TTavraSvgState& s) {
  if (!Canvas) return;
  if (Font != 0 && s.FontFamily == CachedFamily && std::fabs(s.FontSize - CachedSize) <= 0.01f &&
      s.FontWeight == CachedWeight && s.Italic == CachedItalic)
    return;
  if (Font != 0) Canvas->ReleaseFont(Font);
  Font = 0;
  TTavraFontDescription d;
  InitFontDescription(d);
  d.Family = s.FontFamily;
  d.Size = std::max(1, SvgPixelSize(s.FontSize));
  d.Weight = s.FontWeight;
  if (s.Italic) d.Style = 1;
  // Cleared first so that no measure of the released font is carried over.
  FontMetrics = TTavraFontMetrics{};
  Font = Canvas->CreateFont(d, FontMetrics);
  CachedFamily = s.FontFamily;
  CachedSize = s.FontSize;
  CachedWeight = s.FontWeight;
  CachedItalic = s.Italic;
}

namespace {

// The UTF-8 characters of a text, each as its own string.
std::vector<std::string> SplitCharacters(const std::string& text) {
  std::vector<std::string> out;
  // Positions count from 1, hence the start - 1 in substr. A one-byte character followed by a
  // two-byte one moves pos from 1 to 2 to 4.
  for (int64_t pos = 1; pos <= static_cast<int64_t>(text.size());) {
    const int64_t start = pos;
    Utf8Decode(text, pos);
    // Forces at least one byte of progress, or the loop would never end.
    if (pos <= start) pos = start + 1;
    out.push_back(text.substr(static_cast<size_t>(start - 1), static_cast<size_t>(pos - start)));
  }
  return out;
}

}  // namespace

float TTavraSvgCanvasRenderer::TextWidth(const std::string& text, const TTavraSvgState& s) {
  EnsureFont(s);
  if (Font == 0) return 0;
  float w = Canvas->MeasureText(text, Font);
  if (s.LetterSpacing != 0) {
    int64_t n = 0;
    for (int64_t pos = 1; pos <= static_cast<int64_t>(text.size());) {
      const int64_t start = pos;
      Utf8Decode(text, pos);
      if (pos <= start) pos = start + 1;
      ++n;
    }
    // Spacing goes between characters only: three characters with spacing 2 add 4.
    if (n >= 2) w += s.LetterSpacing * static_cast<float>(n - 1);
  }
  return w;
}

// Uses the current Font and FontMetrics, so EnsureFont must have run for this state. Whichever of
// fill and stroke is painted second covers the other where they overlap.
void TTavraSvgCanvasRenderer::DrawTextPiece(const std::string& piece, bool fill, bool stroke, bool strokeFirst,
                                            TTavraWebColor fillColor, TTavraWebColor strokeColor, float strokeWidth,
                                            float x, float y) {
  if (fill && stroke) {
    if (strokeFirst) {
      Canvas->StrokeText(piece, Font, FontMetrics, strokeColor, strokeWidth, x, y);
      Canvas->DrawTextAtBaseline(piece, Font, FontMetrics, fillColor, x, y);
    } else {
      Canvas->DrawTextAtBaseline(piece, Font, FontMetrics, fillColor, x, y);
      Canvas->StrokeText(piece, Font, FontMetrics, strokeColor, strokeWidth, x, y);
    }
  } else if (fill) {
    Canvas->DrawTextAtBaseline(piece, Font, FontMetrics, fillColor, x, y);
  } else if (stroke) {
    Canvas->StrokeText(piece, Font, FontMetrics, strokeColor, strokeWidth, x, y);
  }
}

void TTavraSvgCanvasRenderer::DrawText(const std::string& text, const TTavraSvgState& s, float x, float y) {
  EnsureFont(s);
  if (Font == 0) return;
  const TTavraFontMetrics& m = FontMetrics;
  // Moves y to the baseline the canvas draws at; adding moves the text down. With Ascent 12 and
  // Height 16, case 3 adds 4, which centres the font's height on the given y.
  switch (s.DominantBaseline) {
    case 1: y += m.Ascent * 0.8f; break;
    case 2: y += m.XHeight * 0.5f; break;
    case 3: y += m.Ascent - m.Height * 0.5f; break;
    case 4: y += m.Ascent * 0.5f; break;
    case 5:
    case 7: y -= m.Descent; break;
    case 6: y += m.Ascent; break;
    default: break;
  }
  const bool fill = s.HasFill, stroke = s.HasStroke && s.StrokeWidth > 0;
  if (!fill && !stroke) return;
  TTavraWebColor fillColor = s.Fill;
  if (!s.FillUrl.empty()) {
    // Text filled by a gradient is painted in one flat colour, that of the first stop. An
    // unresolved gradient, or a first stop with alpha 0, leaves s.Fill in use.
    const TTavraWebColor first = FirstStopColor(s.FillUrl);
    if (first.Alpha != 0) fillColor = first;
  }
  fillColor = SvgOpacityColor(fillColor, s.FillOpacity);
  const TTavraWebColor strokeColor = SvgOpacityColor(s.Stroke, s.StrokeOpacity);
  float width = 0;
  if (s.LetterSpacing == 0) {
    DrawTextPiece(text, fill, stroke, s.StrokeFirst, fillColor, strokeColor, s.StrokeWidth, x, y);
    width = Canvas->MeasureText(text, Font);
  } else {
    // Each character is placed separately. Two characters 5 wide with spacing 2 are drawn at x and
    // x + 7; advance ends at 14 and the width, without the trailing gap, is 12.
    float advance = 0;
    for (const std::string& c : SplitCharacters(text)) {
      DrawTextPiece(c, fill, stroke, s.StrokeFirst, fillColor, strokeColor, s.StrokeWidth, x + advance, y);
      advance += Canvas->MeasureText(c, Font) + s.LetterSpacing;
    }
    width = advance > 0 ? advance - s.LetterSpacing : 0;
  }
  if (s.Decorations == 0) return;
  const TTavraWebColor color = fill ? fillColor : strokeColor;
  const float lineWidth = s.FontSize * 0.05f;
  // The bits combine, and each line is placed from the shifted baseline: below it, at the ascent,
  // or halfway up the x-height.
  if (s.Decorations & 1) Canvas->DrawLine(color, 0, x, y + s.FontSize * 0.15f, x + width, y + s.FontSize * 0.15f, lineWidth);
  if (s.Decorations & 2) Canvas->DrawLine(color, 0, x, y - m.Ascent, x + width, y - m.Ascent, lineWidth);
  if (s.Decorations & 4)
    Canvas->DrawLine(color, 0, x, y - m.XHeight * 0.5f, x + width, y - m.XHeight * 0.5f, lineWidth);
}

TTavraWebColor TTavraSvgCanvasRenderer::FirstStopColor(const std::string& url) {
  const TTavraSvgGradient* g = ResolveGradient(url);
  if (!g || g->Stops.empty()) return MakeWebColor(0, 0, 0, 0);
  return g->Stops.front().Color;
}

// Requires a Canvas, which GetImage has checked.
TTavraImageHandle TTavraSvgCanvasRenderer::LoadHref(const std::string& href) {
  std::string path = href;
  // Tested before the scheme check, which would reject "file:" as well. Only this form is
  // percent-decoded.
  if (StartsWith(path, "file://")) {
    path = path.substr(7);
    std::string decoded;
    PercentDecodeTo(decoded, path, 1);
    path = decoded;
  } else if (HasUrlScheme(path)) {
    return 0;
  }
  if (path.empty()) return 0;
  if (path[0] != '/' && !BaseDirectory.empty()) path = BaseDirectory + "/" + path;
  return Canvas->LoadImageFile(path);
}

// The returned handle stays owned by this renderer until ClearImages, so callers must not delete
// it.
TTavraImageHandle TTavraSvgCanvasRenderer::GetImage(const std::string& href) {
  if (!Canvas || href.empty()) return 0;
  const std::string key = SvgImageKey(href);
  if (!Images) Images = std::make_unique<std::unordered_map<std::string, TTavraImageHandle>>();
  // A stored 0 is a hit too, which keeps a failed data URI from being decoded again.
  if (const auto it = Images->find(key); it != Images->end()) return it->second;
  // Pictures kept by this renderer stay within one canvas's worth of pixels.
  auto withinCap = [&](TTavraImageHandle image) {
    if (image == 0) return image;
    float w = 0, h = 0;
    Canvas->GetImageSize(image, w, h);
    const int64_t pixels = static_cast<int64_t>(w) * static_cast<int64_t>(h);
    // Compared with the room left rather than by adding to the total. A single 16384 by 16384
    // picture uses the whole cap.
    if (pixels > kMaxSvgImagePixels - ImagePixels) {
      Canvas->DeleteImage(image);
      return TTavraImageHandle(0);
    }
    ImagePixels += pixels;
    return image;
  };
  if (!StartsWith(href, "data:")) {
    const TTavraImageHandle image = withinCap(LoadHref(href));
    // A failed file is not stored, so the next request tries to load it again.
    if (image != 0) (*Images)[key] = image;
    return image;
  }
  // A data URI that fails is remembered as failed.
  (*Images)[key] = 0;
  std::string bytes;
  if (!DecodeDataUri(href, bytes)) return 0;
  TTavraImageHandle image = 0;
  // The content decides, not the media type in the URI. Other data goes to the stream loader first
  // and to the raster decoder only if that gives 0.
  if (IsSvgBuffer(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int64_t>(bytes.size()))) {
    image = Canvas->LoadSvgData(bytes.data(), static_cast<int64_t>(bytes.size()));
  } else {
    image = Canvas->LoadImageStream(bytes);
    if (image == 0) image = Canvas->DecodeRasterImage(bytes);
  }
  image = withinCap(image);
  (*Images)[key] = image;
  return image;
}

void TTavraSvgCanvasRenderer::DrawImage(const std::string& href, float x, float y, float width, float height) {
  const TTavraImageHandle image = GetImage(href);
  if (image != 0) Canvas->DrawImage(image, x, y, width, height);
}

// Handles can only be deleted through the canvas; without one they are just forgotten. The map is
// made anew by the next GetImage, with the full pixel allowance.
void TTavraSvgCanvasRenderer::ClearImages() {
  if (Images && Canvas)
    for (const auto& [key, image] : *Images)
      if (image != 0) Canvas->DeleteImage(image);
  Images.reset();
  ImagePixels = 0;
}

}  // namespace tavra
