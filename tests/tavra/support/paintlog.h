#pragma once
// A fixed-metric host that logs every drawing call it gets, one line a call in order, and
// every request a page makes of it (style sheets, images, base URL, links) in a second
// list. tavra-layout --paint prints the drawing log; tests compare both.
//
// Drawing lines (rectangles as x,y,w,h in CSS px, at most two decimals):
//   fill COLOUR border=R clip=R [radii=...]
//   gradient linear|radial|conic tile=R clip=R <geometry> stops=COLOUR@OFFSET,...
//   image "SOURCE" tile=R clip=R repeat=N
//   border R left=W STYLE COLOUR top=... right=... bottom=... [radii=...] [root]
//   text "TEXT" R COLOUR
//   marker TYPE index=N R COLOUR
//   line X1,Y1-X2,Y2 COLOUR style=N
//   clip push R [radii=...] | clip pop | opacity push A | opacity pop | save | restore | transform a,b,c,d,e,f
//   canvas LINE (with NativeCanvas: what a form control drew on the native canvas, in the
//   recording canvas's form)
#include <map>
#include <string>
#include <vector>

#include "tavra/css/background.h"
#include "tavra/css/borders.h"
#include "tavra/css/keywords.h"
#include "tavra/css/listmarkers.h"
#include "tavra/dom/element.h"
#include "tavra/dom/htmltag.h"
#include "tavra/host/recordingcanvas.h"
#include "tavra/paint/paintorder.h"
#include "tests/tavra/support/layoutdump.h"

namespace tavra::testing {

inline std::string PaintRect(const TTavraPosition& p) {
  return LayoutNumber(p.X) + "," + LayoutNumber(p.Y) + "," + LayoutNumber(p.Width) + "," + LayoutNumber(p.Height);
}

inline std::string PaintRadii(const TTavraBorderRadii& r) {
  if (!r.HasRadius()) return "";
  auto pair = [](float x, float y) { return LayoutNumber(x) + "/" + LayoutNumber(y); };
  return " radii=" + pair(r.TopLeftX, r.TopLeftY) + "," + pair(r.TopRightX, r.TopRightY) + "," +
         pair(r.BottomRightX, r.BottomRightY) + "," + pair(r.BottomLeftX, r.BottomLeftY);
}

class TPaintLogHost;

// The native canvas of the logging host: form controls draw on it, and each call lands in
// the host's log as "canvas " and the recording canvas's line, in painting order. Text is
// measured as the host measures it.
class TPaintLogCanvas : public TTavraRecordingCanvas {
 public:
  explicit TPaintLogCanvas(TPaintLogHost& host) : host_(host) {}
  float TextWidth(std::string_view text, TTavraFontHandle font) override;
  void SaveState() override { TTavraRecordingCanvas::SaveState(); Drain(); }
  void RestoreState() override { TTavraRecordingCanvas::RestoreState(); Drain(); }
  void ClipBox(const TTavraBorderRadii& r, float x, float y, float w, float h) override {
    TTavraRecordingCanvas::ClipBox(r, x, y, w, h); Drain();
  }
  void FillRect(TTavraWebColor c, float x, float y, float w, float h) override {
    TTavraRecordingCanvas::FillRect(c, x, y, w, h); Drain();
  }
  void FillRoundRect(const TTavraBorderRadii& r, TTavraWebColor c, float x, float y, float w, float h) override {
    TTavraRecordingCanvas::FillRoundRect(r, c, x, y, w, h); Drain();
  }
  void DrawText(std::string_view t, TTavraFontHandle f, TTavraWebColor c, float x, float y, float w,
                float h) override {
    TTavraRecordingCanvas::DrawText(t, f, c, x, y, w, h); Drain();
  }
  void FillEllipse(TTavraWebColor c, float x, float y, float w, float h) override {
    TTavraRecordingCanvas::FillEllipse(c, x, y, w, h); Drain();
  }
  void DrawLine(TTavraWebColor c, uint8_t s, float x1, float y1, float x2, float y2, float lw) override {
    TTavraRecordingCanvas::DrawLine(c, s, x1, y1, x2, y2, lw); Drain();
  }
  void DrawPolyline(const std::vector<float>& p, TTavraWebColor c, float lw) override {
    TTavraRecordingCanvas::DrawPolyline(p, c, lw); Drain();
  }
  void FillPath(TTavraWebColor c, int32_t rule) override { TTavraRecordingCanvas::FillPath(c, rule); Drain(); }
  void ClipPath(int32_t rule) override { TTavraRecordingCanvas::ClipPath(rule); Drain(); }

 private:
  void Drain();
  TPaintLogHost& host_;
};

class TPaintLogHost : public TFixedMetricHost {
 public:
  using TFixedMetricHost::TFixedMetricHost;

  // Whether the host hands form controls a native canvas (logged into Log).
  bool NativeCanvas = false;
  TPaintLogCanvas Canvas{*this};
  TTavraCanvas* GetNativeCanvas() override { return NativeCanvas ? &Canvas : nullptr; }

  std::vector<std::string> Log;       // drawing calls
  std::vector<std::string> Requests;  // what the page asked the host for
  std::string ImportedCss;            // handed back for every style sheet request
  bool ReplacedImages = false;        // img elements are replaced boxes
  std::map<std::string, TTavraSizeF> ImageSizes;  // by source; others are unknown

  void GetImageSize(const std::string& source, const std::string&, TTavraSizeF& size) override {
    const auto found = ImageSizes.find(source);
    size = found == ImageSizes.end() ? TTavraSizeF{} : found->second;
  }

  // A replaced element, as a picture would be.
  class TReplacedTag : public TTavraHtmlTag {
   public:
    using TTavraHtmlTag::TTavraHtmlTag;
    bool IsReplaced() const override { return true; }
  };
  TTavraElement* CreateElement(const std::string& tagName, const TTavraAttributeMap&,
                               TTavraDocument* document) override {
    return ReplacedImages && tagName == "img" ? new TReplacedTag(document) : nullptr;
  }

  std::string LogText() const {
    std::string out;
    for (const std::string& line : Log) out += line + "\n";
    return out;
  }

  void DrawSolidFill(TTavraDeviceContext, const TTavraBackgroundPaint& layer, TTavraWebColor color) override {
    Log.push_back("fill " + C(color) + " border=" + PaintRect(layer.BorderBox) + " clip=" + PaintRect(layer.ClipBox) +
                  PaintRadii(layer.Radii));
  }
  void DrawLinearGradient(TTavraDeviceContext, const TTavraBackgroundPaint& layer,
                          const TTavraLinearGradientLayer& g) override {
    Log.push_back("gradient linear" + Layer(layer) + " from=" + P(g.StartPoint) + " to=" + P(g.EndPoint) + Stops(g));
  }
  void DrawRadialGradient(TTavraDeviceContext, const TTavraBackgroundPaint& layer,
                          const TTavraRadialGradientLayer& g) override {
    Log.push_back("gradient radial" + Layer(layer) + " center=" + P(g.Center) + " radii=" + LayoutNumber(g.RadiusX) +
                  "," + LayoutNumber(g.RadiusY) + Stops(g));
  }
  void DrawConicGradient(TTavraDeviceContext, const TTavraBackgroundPaint& layer,
                         const TTavraConicGradientLayer& g) override {
    Log.push_back("gradient conic" + Layer(layer) + " center=" + P(g.Center) + " angle=" + LayoutNumber(g.Angle) +
                  " radius=" + LayoutNumber(g.Radius) + Stops(g));
  }
  void DrawImage(TTavraDeviceContext, const TTavraBackgroundPaint& layer, const std::string& source,
                 const std::string&, TTavraImageHandle) override {
    Log.push_back("image \"" + source + "\" tile=" + PaintRect(layer.TileRect) + " clip=" + PaintRect(layer.ClipBox) +
                  " repeat=" + std::to_string(layer.Repeat));
  }
  void DrawBorders(TTavraDeviceContext, const TTavraBorders& b, bool root, float x, float y, float w,
                   float h) override {
    auto side = [](const char* name, const TTavraBorderSide& s) {
      std::string style = "none";
      int32_t i = 0;
      for (size_t start = 0; start <= kBorderStyleKeywords.size(); ++i) {
        const size_t end = std::min(kBorderStyleKeywords.find(';', start), kBorderStyleKeywords.size());
        if (i == s.Style) style = std::string(kBorderStyleKeywords.substr(start, end - start));
        start = end + 1;
      }
      return std::string(" ") + name + "=" + LayoutNumber(s.Width) + " " + style + " " + C(s.Color);
    };
    Log.push_back("border " + PaintRect(MakePosition(x, y, w, h)) + side("left", b.Left) + side("top", b.Top) +
                  side("right", b.Right) + side("bottom", b.Bottom) + PaintRadii(b.Radii) + (root ? " root" : ""));
  }
  void DrawText(TTavraDeviceContext, std::string_view text, TTavraFontHandle, TTavraWebColor color, float x,
                float y, float w, float h) override {
    Log.push_back("text \"" + std::string(text) + "\" " + PaintRect(MakePosition(x, y, w, h)) + " " + C(color));
  }
  void DrawListMarker(TTavraDeviceContext, const TTavraListMarker& m) override {
    std::string type = std::to_string(m.MarkerType);
    size_t start = 0;
    for (int i = 0; start <= kListStyleTypes.size(); ++i) {
      const size_t end = std::min(kListStyleTypes.find(';', start), kListStyleTypes.size());
      if (i == m.MarkerType) type = std::string(kListStyleTypes.substr(start, end - start));
      start = end + 1;
    }
    Log.push_back("marker " + type + " index=" + std::to_string(m.Index) + " " + PaintRect(m.Pos) + " " + C(m.Color) +
                  (m.Image.empty() ? "" : " image=\"" + m.Image + "\""));
  }
  void DrawLine(TTavraDeviceContext, TTavraWebColor color, uint8_t style, float x1, float y1, float x2, float y2,
                float) override {
    Log.push_back("line " + LayoutNumber(x1) + "," + LayoutNumber(y1) + "-" + LayoutNumber(x2) + "," +
                  LayoutNumber(y2) + " " + C(color) + " style=" + std::to_string(style));
  }
  void SetClip(const TTavraBorderRadii& radii, float x, float y, float w, float h) override {
    Log.push_back("clip push " + PaintRect(MakePosition(x, y, w, h)) + PaintRadii(radii));
  }
  void DelClip() override { Log.push_back("clip pop"); }
  void PushOpacity(float alpha) override { Log.push_back("opacity push " + LayoutNumber(alpha)); }
  void PopOpacity() override { Log.push_back("opacity pop"); }
  void SaveState() override { Log.push_back("save"); }
  void RestoreState() override { Log.push_back("restore"); }
  void ApplyTransform(float a, float b, float c, float d, float e, float f) override {
    Log.push_back("transform " + LayoutNumber(a) + "," + LayoutNumber(b) + "," + LayoutNumber(c) + "," +
                  LayoutNumber(d) + "," + LayoutNumber(e) + "," + LayoutNumber(f));
  }
  bool SupportsTransform() override { return true; }

  TTavraImageHandle LoadImage(const std::string& source, const std::string& baseUrl, bool) override {
    Requests.push_back("load image \"" + source + "\" base \"" + baseUrl + "\"");
    return 0;
  }
  void ImportCss(std::string& text, const std::string& url, std::string& baseUrl) override {
    Requests.push_back("import css \"" + url + "\"");
    text = ImportedCss;
    baseUrl = url;
  }
  void SetBaseUrl(const std::string& url) override { Requests.push_back("base url \"" + url + "\""); }
  void SetCaption(const std::string& text) override { Requests.push_back("caption \"" + text + "\""); }
  void HandleLink(TTavraDocument*, TTavraElement* element) override {
    std::string href;
    if (element) element->GetAttr(href, "href", "");
    Requests.push_back("link \"" + href + "\"");
  }

 private:
  static std::string C(const TTavraWebColor& c) { return TTavraRecordingCanvas::Color(c); }
  static std::string P(const TTavraPointF& p) { return LayoutNumber(p.X) + "," + LayoutNumber(p.Y); }
  static std::string Layer(const TTavraBackgroundPaint& layer) {
    return " tile=" + PaintRect(layer.TileRect) + " clip=" + PaintRect(layer.ClipBox) + PaintRadii(layer.Radii);
  }
  static std::string Stops(const TTavraGradientBase& g) {
    std::string out = " stops=";
    const size_t shown = std::min<size_t>(g.ColorPoints.size(), 8);
    for (size_t i = 0; i < shown; ++i)
      out += (i ? "," : "") + C(g.ColorPoints[i].Color) + "@" + LayoutNumber(g.ColorPoints[i].Offset);
    if (shown < g.ColorPoints.size()) out += ",+" + std::to_string(g.ColorPoints.size() - shown);
    return out;
  }
};

inline float TPaintLogCanvas::TextWidth(std::string_view text, TTavraFontHandle font) {
  return host_.TextWidth(text, font);
}
inline void TPaintLogCanvas::Drain() {
  for (const std::string& line : Log) host_.Log.push_back("canvas " + line);
  Log.clear();
}

// Lays html out with the logging host and paints it once.
struct TPaintedDocument {
  TPaintedDocument(std::string_view html, float width = 800, float height = 600, std::string importedCss = {},
                   bool replacedImages = false, std::map<std::string, TTavraSizeF> imageSizes = {},
                   bool nativeCanvas = false)
      : Host(width, height) {
    Host.NativeCanvas = nativeCanvas;
    Host.ImportedCss = std::move(importedCss);
    Host.ReplacedImages = replacedImages;
    Host.ImageSizes = std::move(imageSizes);
    Document = TTavraDocument::CreateFromHtml(html, &Host, "", "");
    Document->Layout(width);
    Repaint();
  }
  // Paints again from an empty log; the layer lists stay as long as the layout does.
  void Repaint(const TTavraPosition* clip = nullptr) {
    Host.Log.clear();
    Painter.PaintTree(Document->GetRootRenderItem(), Host, 0, clip, 0, 0);
  }
  std::string Boxes() const { return DumpLayout(Document->GetRootRenderItem()); }
  std::string Paint() const { return Host.LogText(); }

  TPaintLogHost Host;
  std::unique_ptr<TTavraDocument> Document;
  TTavraPainter Painter;
};

}  // namespace tavra::testing
