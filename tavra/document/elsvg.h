#pragma once
// An svg element written inline in a page: on first need its subtree is written back out
// as SVG text and loaded into an SVG renderer, and from then on it is measured and drawn
// like a picture. The renderer comes from whoever registered one (the native host, which
// has a canvas); with any other host the element shows nothing.
#include <memory>
#include <string>

#include "tavra/dom/htmltag.h"

namespace tavra {

// What the element needs of an SVG renderer.
class TTavraInlineSvgRenderer {
 public:
  virtual ~TTavraInlineSvgRenderer() = default;
  // Parses UTF-8 SVG text; width and height are the picture's size. False: not SVG.
  virtual bool LoadFromText(const std::string& text, float& width, float& height) = 0;
  virtual void SetCurrentColor(const TTavraWebColor& color) = 0;
  virtual void Draw(float x, float y, float width, float height) = 0;
};

// A renderer drawing through the container's canvas, or null when the container has none.
using TTavraInlineSvgFactory = std::unique_ptr<TTavraInlineSvgRenderer> (*)(TTavraContainer* container);
void RegisterInlineSvgFactory(TTavraInlineSvgFactory factory);

constexpr const char* kSvgNamespace = "http://www.w3.org/2000/svg";

// '"', '&', '<' and '>' as entities; every other byte as it is.
std::string XmlEscape(const std::string& text);
// The element and its subtree as SVG text: attributes (var() substituted), then the
// presentation properties declared on an element but not given as attributes.
std::string SerializeSvgNode(const TTavraElement* element);
// The text a renderer is given: SerializeSvgNode with the SVG namespace added to the
// first "<svg " when the text names no namespace.
std::string InlineSvgText(const TTavraElement* element);

class TTavraElSvg : public TTavraHtmlTag, public TTavraRenderItemMaker {
 public:
  explicit TTavraElSvg(TTavraDocument* document);
  ~TTavraElSvg() override;

  bool IsReplaced() const override { return true; }
  void GetContentSize(TTavraSizeF& size, float availableWidth) override;
  // The content only: the painter has drawn background and borders already.
  void Draw(TTavraDeviceContext dc, const TTavraPosition* clip, TTavraRenderItem* item, float x, float y) override;
  std::unique_ptr<TTavraRenderItem> CreateRenderItem(TTavraRenderItem* parentItem) override;

  // Loads once, at the first measuring or drawing; a failure is not retried.
  void EnsureSvgLoaded();

  std::unique_ptr<TTavraInlineSvgRenderer> Renderer;
  TTavraSizeF Size{};
  bool SvgLoaded = false;
};

}  // namespace tavra
