// Inline svg elements of a page drawn by the SVG renderer on the native container's canvas.
#include <memory>
#include <string>

#include "tavra/cairo/canvas.h"
#include "tavra/cairo/nativecontainer.h"
#include "tavra/document/elsvg.h"
#include "tavra/svg/canvasrenderer.h"

namespace tavra {

namespace {

class TNativeInlineSvg : public TTavraInlineSvgRenderer {
 public:
  explicit TNativeInlineSvg(TTavraCanvas* canvas)
      : renderer_(canvas), cairo_(dynamic_cast<TTavraCairoCanvas*>(canvas)) {}
  bool LoadFromText(const std::string& text, float& width, float& height) override {
    return renderer_.LoadFromText(text.data(), static_cast<int64_t>(text.size()), width, height);
  }
  void SetCurrentColor(const TTavraWebColor& color) override { renderer_.SetCurrentColor(color); }
  void Draw(float x, float y, float width, float height) override {
    // On cairo each picture is drawn apart, so that one cairo fails on loses only itself.
    if (cairo_) cairo_->DrawPicture(x, y, width, height, [&] { renderer_.Draw(x, y, width, height); });
    else renderer_.Draw(x, y, width, height);
  }

 private:
  TTavraSvgCanvasRenderer renderer_;
  TTavraCairoCanvas* cairo_;
};

std::unique_ptr<TTavraInlineSvgRenderer> CreateNativeInlineSvg(TTavraContainer* container) {
  auto* native = dynamic_cast<TTavraNativeContainer*>(container);
  if (!native || !native->Canvas()) return nullptr;
  return std::make_unique<TNativeInlineSvg>(native->Canvas());
}

}  // namespace

void RegisterNativeInlineSvg() { RegisterInlineSvgFactory(&CreateNativeInlineSvg); }

}  // namespace tavra
