#pragma once
// Helpers of the SVG model tests: a renderer base loaded from text as the renderer loads
// it, and the computed state of an element found by id.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavra/svg/prepare.h"
#include "tavra/svg/rendererbase.h"

namespace tavra::svgtest {

inline bool Load(TTavraSvgRendererBase& r, std::string text) {
  RemoveDoctype(text);
  return r.SetDocument(ParseXmlStream(text));
}

// The state of the element with the id, computed down from the root's state.
inline TTavraSvgState StateOf(TTavraSvgRendererBase& r, const std::string& id) {
  const TDOMElement* e = r.FindById(id);
  EXPECT_TRUE(e) << id;
  if (!e || e == r.Root) return r.State;
  std::vector<const TDOMElement*> chain;
  for (const TDOMNode* n = e; n && n != r.Root; n = n->ParentNode) chain.push_back(static_cast<const TDOMElement*>(n));
  TTavraSvgState state = r.State;
  for (size_t k = chain.size(); k-- > 0;) {
    TTavraSvgState next;
    r.ComputeState(state, chain[k], next);
    state = next;
  }
  return state;
}

inline std::string Hex(const TTavraWebColor& c) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02x%02x%02x%02x%s", c.Red, c.Green, c.Blue, c.Alpha, c.IsCurrentColor ? "*" : "");
  return buf;
}

}  // namespace tavra::svgtest
