#pragma once
// Helpers of the SVG model tests: a renderer base loaded from text as the renderer loads
// it, and the computed state of an element found by id.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavra/host/recordingcanvas.h"
#include "tavra/svg/prepare.h"
#include "tavra/svg/recordingrenderer.h"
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

// What one draw of a text did: the recording canvas's log, the element budget spent and
// the canvas calls.
struct TDrawn {
  bool Loaded = false;
  float Width = 0, Height = 0;
  std::vector<std::string> Lines;
  int32_t Spent = 0;
  int64_t Calls = 0, DrawCalls = 0;
  int32_t DepthAfter = 0;  // use, marker, clip-use and walk depth summed after the draw

  std::string Text() const {
    std::string out;
    for (const std::string& l : Lines) out += l + "\n";
    return out;
  }
  // The lines that start with the prefix.
  std::vector<std::string> With(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& l : Lines)
      if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
    return out;
  }
  size_t Count(const std::string& prefix) const { return With(prefix).size(); }
};

inline TDrawn Draw(const std::string& text, size_t maxLines = 1000000, int32_t budget = kSvgElementBudget) {
  TTavraRecordingCanvas canvas;
  canvas.MaxLogLines = maxLines;
  TTavraSvgRecordingRenderer r(canvas);
  r.BudgetPerDraw = budget;
  TDrawn d;
  d.Loaded = r.LoadFromText(text.data(), static_cast<int64_t>(text.size()), d.Width, d.Height);
  r.RenderRoot();
  d.Lines = canvas.Log;
  d.Spent = budget - r.ElementBudget;
  d.Calls = canvas.Calls;
  d.DrawCalls = canvas.DrawCalls;
  d.DepthAfter = r.UseDepth + r.MarkerDepth + r.ClipUseDepth + r.WalkDepth;
  return d;
}

// Wraps content in an svg root with a 100 x 100 viewBox.
inline std::string Svg(const std::string& content) {
  return "<svg xmlns='http://www.w3.org/2000/svg' width='100' height='100' viewBox='0 0 100 100'>" + content +
         "</svg>";
}

}  // namespace tavra::svgtest
