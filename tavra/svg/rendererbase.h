#pragma once
// The SVG renderer's base: the document it reads and the tables built from it (elements by
// id, gradients, patterns, style rules), the presentation state of the root, and the model
// operations every drawing step shares. Drawing itself is added by the renderers built on it.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tavra/base/matrix.h"
#include "tavra/css/colors.h"
#include "tavra/svg/paintservers.h"
#include "tavra/svg/state.h"
#include "tavra/svg/styles.h"
#include "tavra/svg/xml.h"

namespace tavra {

class TTavraSvgRendererBase {
 public:
  TTavraSvgRendererBase() = default;
  virtual ~TTavraSvgRendererBase();
  TTavraSvgRendererBase(const TTavraSvgRendererBase&) = delete;
  TTavraSvgRendererBase& operator=(const TTavraSvgRendererBase&) = delete;

  // Multiplies the current user space by the matrix; the base draws nothing.
  virtual void Transform(const TTavraMatrix& matrix);
  // Drops the document and every table built from it.
  virtual void Clear();

  // Takes a parsed document, indexes it and computes the root's state from the default
  // one. False (and nothing kept) without a root element.
  bool SetDocument(std::unique_ptr<TXMLDocument> document);

  // Values.
  float ViewportDiagonal() const;

  // Style sheets and cascade.
  void ParseStyleSheet(std::string_view sheet);
  std::string CollectElementStyle(const TDOMElement* element) const;

  // Presentation state: state from the parent's state and the element's own styles.
  void ComputeState(const TTavraSvgState& parent, const TDOMElement* element, TTavraSvgState& state);

  // Transforms.
  void ApplyTransformAttr(const TDOMElement* element);

  // Paint servers.
  void CollectDefs(const TDOMElement* defs);
  void ParseGradient(const TDOMElement* element, bool radial);
  // With its href inheritance applied; null without such a gradient or without stops.
  TTavraSvgGradient* ResolveGradient(const std::string& id);
  bool IsPatternRef(const std::string& id) const;
  bool GetPatternInfo(const std::string& id, TTavraSvgPatternInfo& info);
  const TDOMElement* FindImageElement(const TDOMElement* element, int32_t depth);

  // Document preparation: the id map, gradients and style rules, in document order.
  void IndexElements(const TDOMElement* element);

  const TDOMElement* FindById(const std::string& id) const;

  std::unique_ptr<TXMLDocument> Document;
  TDOMElement* Root = nullptr;
  TTavraSvgState State;  // the root's state, the parent state of its children
  std::unordered_map<std::string, std::unique_ptr<TTavraSvgGradient>> Gradients;
  std::unordered_map<std::string, TTavraSvgPatternInfo> Patterns;
  std::unordered_map<std::string, const TDOMElement*> ElementsById;
  TTavraSvgStyleRules StyleRules;
  TTavraSvgDeclarations Declarations;  // of the element computed last
  float ViewportWidth = 0, ViewportHeight = 0;
  int32_t ImageSearchBudget = 0;
  TTavraWebColor ContextFill, ContextStroke;
  bool HasContextFill = false, HasContextStroke = false;
};

}  // namespace tavra
