#include "tavra/svg/rendererbase.h"

#include <cmath>

namespace tavra {

TTavraSvgRendererBase::~TTavraSvgRendererBase() { TTavraSvgRendererBase::Clear(); }

void TTavraSvgRendererBase::Transform(const TTavraMatrix&) {}

void TTavraSvgRendererBase::Clear() {
  Gradients.clear();
  Patterns.clear();
  ElementsById.clear();
  StyleRules.clear();
  Root = nullptr;
  Document.reset();
}

bool TTavraSvgRendererBase::SetDocument(std::unique_ptr<TXMLDocument> document) {
  Clear();
  if (!document || !document->DocumentElement) return false;
  Document = std::move(document);
  Root = Document->DocumentElement;
  IndexElements(Root);
  ComputeState(TTavraSvgState{}, Root, State);
  return true;
}

float TTavraSvgRendererBase::ViewportDiagonal() const {
  const double w = ViewportWidth, h = ViewportHeight;
  return static_cast<float>(std::sqrt((w * w + h * h) / 2.0));
}

void TTavraSvgRendererBase::ParseStyleSheet(std::string_view sheet) { tavra::ParseStyleSheet(StyleRules, sheet); }

std::string TTavraSvgRendererBase::CollectElementStyle(const TDOMElement* element) const {
  return tavra::CollectElementStyle(StyleRules, element);
}

}  // namespace tavra
