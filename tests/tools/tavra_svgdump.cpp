// tavra-svgdump FILE...: reads SVG files as the SVG renderer does (DOCTYPE entities
// expanded, the element tree read and indexed) and prints each element with its computed
// presentation state, then the paint servers the tree refers to, resolved. One line per
// element, two spaces per depth; fields that keep their defaults are left out except the
// paint, widths, opacities and font. With several files each is headed "== FILE". Exit
// status 1 when a file cannot be read or holds no root element.
// With --draw it prints instead the drawing calls the renderer makes into a recording
// canvas (points after transforms), headed by the intrinsic size and ended by the work
// spent: "elements N" (units of the element budget) and "calls N" (canvas calls).
#include <cstdio>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "tavra/host/recordingcanvas.h"
#include "tavra/svg/geometry.h"
#include "tavra/svg/recordingrenderer.h"
#include "tavra/svg/prepare.h"
#include "tavra/svg/rendererbase.h"
#include "tests/tools/readfile.h"

namespace {

using namespace tavra;

// Has two modes that share the formatters and the loop over files. The plain mode parses the text
// itself, walks the element tree while computing each state from its parent's, and collects the
// paint server ids it meets; those are resolved and printed after the tree. The draw mode gives
// the raw text to a recording renderer and prints what reached its canvas. Both modes append to a
// string that main prints file by file, so one bad file does not stop the rest.
std::string Num(double v) {
  if (v == 0) return "0";
  char buf[64];
  // Three decimals are always written, so there is a point for the zero trimming to stop at: 100
  // becomes 100.000, then "100." and finally 100, keeping its own zeros.
  std::snprintf(buf, sizeof buf, "%.3f", v);
  std::string s = buf;
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  // A tiny negative such as -0.0001 rounds to -0.000 and trims to -0; it prints as 0 so that the
  // sign of a rounded zero never shows.
  return s == "-0" ? "0" : s;
}

std::string Color(const TTavraWebColor& c) {
  // Tested first because the colour is then still a reference, and its channel values would
  // mislead.
  if (c.IsCurrentColor) return "currentColor";
  char buf[16];
  if (c.Alpha == 255) std::snprintf(buf, sizeof buf, "#%02x%02x%02x", c.Red, c.Green, c.Blue);
  else std::snprintf(buf, sizeof buf, "#%02x%02x%02x%02x", c.Red, c.Green, c.Blue, c.Alpha);
  return buf;
}

// Gives the paint in order of precedence: no paint at all, then a reference to a paint server,
// then the plain colour. When a reference is set the colour beside it is not shown.
std::string Paint(bool has, const std::string& url, const TTavraWebColor& color) {
  if (!has) return "none";
  if (!url.empty()) return "url(#" + url + ")";
  return Color(color);
}

std::string Quote(const std::string& s) {
  std::string out = "\"";
  // The bytes are read as unsigned so that those of UTF-8 sequences, 128 and up, are copied
  // unchanged; as signed values they would fall under the < 32 test. Escaping line breaks keeps
  // each node on one line.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') out += '\\', out += static_cast<char>(c);
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (c < 32) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else out += static_cast<char>(c);
  }
  return out + "\"";
}

std::string Matrix(const TTavraMatrix& m) {
  return "(" + Num(m.a) + " " + Num(m.b) + " " + Num(m.c) + " " + Num(m.d) + " " + Num(m.e) + " " + Num(m.f) + ")";
}

std::string StateLine(const TTavraSvgState& s) {
  // A default state to compare against, so that an unchanged colour can be left out.
  const TTavraSvgState d;
  std::string out = " fill=" + Paint(s.HasFill, s.FillUrl, s.Fill) + " stroke=" + Paint(s.HasStroke, s.StrokeUrl, s.Stroke) +
                    " stroke-width=" + Num(s.StrokeWidth) + " opacity=" + Num(s.Opacity) +
                    " fill-opacity=" + Num(s.FillOpacity) + " stroke-opacity=" + Num(s.StrokeOpacity);
  if (s.Color.IsCurrentColor || !SameWebColor(s.Color, d.Color)) out += " color=" + Color(s.Color);
  // Zero is the default cap and is not printed; 1 is round and any other value prints as square.
  // The join and text-anchor fields below follow the same pattern.
  if (s.LineCap) out += std::string(" linecap=") + (s.LineCap == 1 ? "round" : "square");
  if (s.LineJoin) out += std::string(" linejoin=") + (s.LineJoin == 1 ? "round" : "bevel");
  if (!s.DashArray.empty()) {
    out += " dasharray=";
    for (size_t i = 0; i < s.DashArray.size(); ++i) out += (i ? "," : "") + Num(s.DashArray[i]);
  }
  if (s.DashOffset != 0) out += " dashoffset=" + Num(s.DashOffset);
  if (s.Hidden) out += " hidden";
  if (s.EvenOdd) out += " evenodd";
  out += " font=" + Quote(s.FontFamily) + "," + Num(s.FontSize) + "," + std::to_string(s.FontWeight) +
         (s.Italic ? ",italic" : "");
  if (s.LetterSpacing != 0) out += " letter-spacing=" + Num(s.LetterSpacing);
  if (s.TextAnchor) out += std::string(" text-anchor=") + (s.TextAnchor == 1 ? "end" : "middle");
  if (s.Decorations) out += " decorations=" + std::to_string(s.Decorations);
  if (s.BlendMode) out += " blend=" + std::to_string(s.BlendMode);
  if (s.PreserveSpace) out += " preserve-space";
  if (s.StrokeFirst) out += " stroke-first";
  if (s.BaselineShift != 0) out += " baseline-shift=" + Num(s.BaselineShift);
  if (s.DominantBaseline) out += " dominant-baseline=" + std::to_string(s.DominantBaseline);
  if (!s.MarkerStart.empty()) out += " marker-start=" + Quote(s.MarkerStart);
  if (!s.MarkerMid.empty()) out += " marker-mid=" + Quote(s.MarkerMid);
  if (!s.MarkerEnd.empty()) out += " marker-end=" + Quote(s.MarkerEnd);
  return out;
}

std::string ElementName(const TDOMElement* e) {
  const std::string& id = e->GetAttribute("id");
  // A missing id and an empty one look the same here: both print the bare tag name.
  return id.empty() ? e->TagName : e->TagName + "#" + id;
}

// Walks the tree with an explicit stack, so a deeply nested picture cannot exhaust the call stack.
// The renderer must already hold a document, since its root and root state are the starting point.
void DumpTree(TTavraSvgRendererBase& r, std::string& out, std::set<std::string>& urls) {
  struct TFrame {
    const TDOMNode* Node;
    size_t Depth;
  };
  // The state of each open depth; depth 0 is the root's, computed at load.
  std::vector<TTavraSvgState> states{r.State};
  std::vector<TFrame> stack{{r.Root, 0}};
  while (!stack.empty()) {
    const TFrame f = stack.back();
    stack.pop_back();
    // The sibling goes on the stack before the child pushed at the end, so the child is popped
    // first and the output keeps document order. The depth test keeps the walk inside the root.
    if (f.Node->NextSibling && f.Depth > 0) stack.push_back({f.Node->NextSibling, f.Depth});
    const std::string indent(f.Depth * 2, ' ');
    // Text nodes have no state of their own and must not reach the cast to an element below.
    if (f.Node->IsText) {
      out += indent + Quote(f.Node->NodeValue) + "\n";
      continue;
    }
    const auto* e = static_cast<const TDOMElement*>(f.Node);
    if (f.Depth > 0) {
      // Resizing comes before any reference into the vector is taken, since it may move the
      // states. It also drops those left from a deeper branch. The slot one level up still holds
      // the parent's state, because siblings only write at their own depth or below.
      states.resize(f.Depth + 1);
      r.ComputeState(states[f.Depth - 1], e, states[f.Depth]);
    }
    const TTavraSvgState& s = states[f.Depth];
    // The set removes duplicates and sorts the ids, so each server prints once, in an order
    // independent of where it is used.
    if (!s.FillUrl.empty()) urls.insert(s.FillUrl);
    if (!s.StrokeUrl.empty()) urls.insert(s.StrokeUrl);
    out += indent + ElementName(e) + StateLine(s);
    const std::string& transform = e->GetAttribute("transform");
    if (!transform.empty()) {
      const TTavraMatrix m = ParseTransform(transform);
      // A transform attribute that works out to the identity is left out.
      if (IsNotIdentity(m)) out += " transform=" + Matrix(m);
    }
    out += "\n";
    if (f.Node->FirstChild) stack.push_back({f.Node->FirstChild, f.Depth + 1});
  }
}

// Each id is tried as a gradient, then as a pattern; one that is neither prints "unresolved", so a
// broken reference stays visible in the dump.
void DumpPaintServers(TTavraSvgRendererBase& r, const std::set<std::string>& urls, std::string& out) {
  if (urls.empty()) return;
  out += "paint servers:\n";
  for (const std::string& id : urls) {
    out += "  #" + id;
    if (TTavraSvgGradient* g = r.ResolveGradient(id)) {
      if (g->IsRadial) {
        out += " radial cx=" + Num(g->Cx) + " cy=" + Num(g->Cy) + " r=" + Num(g->R);
        // A focus of -1, -1 counts as not given. If either coordinate differs, both are printed.
        if (g->Fx != -1 || g->Fy != -1) out += " fx=" + Num(g->Fx) + " fy=" + Num(g->Fy);
      } else {
        out += " linear x1=" + Num(g->X1) + " y1=" + Num(g->Y1) + " x2=" + Num(g->X2) + " y2=" + Num(g->Y2);
      }
      out += g->UserSpaceOnUse ? " userSpaceOnUse" : " objectBoundingBox";
      static const char* const kSpread[] = {"pad", "repeat", "reflect"};
      // The remainder keeps a value past the end inside the three-entry table; 4, for example,
      // reads as repeat.
      out += std::string(" spread=") + kSpread[g->SpreadMethod % 3];
      if (g->HasTransform) out += " transform=" + Matrix(ParseTransform(g->GradientTransform));
      out += " stops:";
      for (const TTavraSvgGradientStop& s : g->Stops) out += " " + Num(s.Offset) + " " + Color(s.Color);
    } else if (r.IsPatternRef(id)) {
      TTavraSvgPatternInfo p;
      // The fields are printed even when this returns false, with "unusable" at the end of the
      // line.
      const bool usable = r.GetPatternInfo(id, p);
      out += " pattern x=" + Num(p.X) + " y=" + Num(p.Y) + " width=" + Num(p.Width) + " height=" + Num(p.Height);
      out += p.UserSpaceUnits ? " userSpaceOnUse" : " objectBoundingBox";
      if (p.ContentBoundingBox) out += " content=objectBoundingBox";
      if (p.HasViewBox)
        out += " viewBox=" + Num(p.VbMinX) + "," + Num(p.VbMinY) + "," + Num(p.VbWidth) + "," + Num(p.VbHeight);
      if (p.HasTransform) out += " transform=" + Matrix(p.PatternTransform);
      if (p.HasContent) out += " content-from=" + ElementName(p.Content);
      if (!p.Href.empty())
        out += " image=" + Quote(p.Href) + " " + Num(p.ImageX) + "," + Num(p.ImageY) + "," + Num(p.ImageWidth) + "," +
               Num(p.ImageHeight);
      if (!usable) out += " unusable";
    } else {
      out += " unresolved";
    }
    out += "\n";
  }
}

// The viewport that percentages of pattern images refer to: the viewBox, else the size.
void SetViewport(TTavraSvgRendererBase& r) {
  float x, y, w, h;
  ParseViewBox(r.Root->GetAttribute("viewBox"), x, y, w, h);
  // Width and height fall back separately. With no viewBox size, a width of 200 and no positive
  // height, the viewport becomes 200 x 150.
  if (w <= 0) w = ParseLength(r.Root->GetAttribute("width"));
  if (h <= 0) h = ParseLength(r.Root->GetAttribute("height"));
  r.ViewportWidth = w > 0 ? w : 300;
  r.ViewportHeight = h > 0 ? h : 150;
}

bool DumpFile(const char* path, std::string& out) {
  auto text = tools::ReadInputFile(path);
  if (!text) return false;
  // Edits the text in place and must run before parsing, so that the parser sees the entities
  // already expanded.
  RemoveDoctype(*text);
  TTavraSvgRendererBase r;
  if (!r.SetDocument(ParseXmlStream(*text))) {
    std::cerr << path << ": no root element\n";
    return false;
  }
  // Must come before the paint servers are resolved, since pattern image percentages depend on it.
  SetViewport(r);
  std::set<std::string> urls;
  // Fills the id set that the next call reads, so these two cannot be swapped.
  DumpTree(r, out, urls);
  DumpPaintServers(r, urls, out);
  return true;
}

bool DrawFile(const char* path, std::string& out) {
  auto text = tools::ReadInputFile(path);
  if (!text) return false;
  // Declared before the renderer that is given a reference to it, so it is destroyed last.
  TTavraRecordingCanvas canvas;
  TTavraSvgRecordingRenderer r(canvas);
  float w = 0, h = 0;
  if (!r.LoadFromText(text->data(), static_cast<int64_t>(text->size()), w, h)) {
    std::cerr << path << ": no root element\n";
    return false;
  }
  out += "size " + Num(w) + " " + Num(h) + (r.HasExplicitSize() ? " explicit" : "") + "\n";
  r.RenderRoot();
  out += canvas.Text();
  // The renderer counts its budget down, so the work spent is the starting amount minus what is
  // left.
  out += "elements " + std::to_string(kSvgElementBudget - r.ElementBudget) + "\n";
  out += "calls " + std::to_string(canvas.Calls) + "\n";
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<const char*> files;
  bool draw = false;
  for (int i = 1; i < argc; ++i) {
    // The flag may stand anywhere among the arguments and applies to every file. Any other
    // argument is taken as a file name.
    if (std::string(argv[i]) == "--draw") draw = true;
    else files.push_back(argv[i]);
  }
  if (files.empty()) {
    std::cerr << "Usage: tavra-svgdump [--draw] FILE...\n";
    return 2;
  }
  int status = 0;
  for (const char* file : files) {
    std::string out;
    if (files.size() > 1) out = std::string("== ") + file + "\n";
    // A failure is remembered and the loop goes on, so the exit status is 1 if any file failed.
    // The heading of a failed file is still printed.
    if (!(draw ? DrawFile(file, out) : DumpFile(file, out))) status = 1;
    std::cout << out;
  }
  return status;
}
