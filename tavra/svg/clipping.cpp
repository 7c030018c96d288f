// Clip paths, masks and group opacity: clip and mask content is reduced to one outline.
#include <algorithm>
#include <cctype>

#include "tavra/base/strutils.h"
#include "tavra/svg/rendererbase.h"

namespace tavra {

namespace {

// Maps the absolute coordinates of path data through m; relative offsets go through the
// linear part only, so a relative path is mapped as a whole.
void MapPathData(std::vector<TTavraSvgPathCmd>& commands, const TTavraMatrix& m) {
  // curX and curY hold the current point in the path's own coordinates, before mapping, because h
  // and v values and relative end points are measured from there. startX and startY hold the start
  // of the subpath in the same space.
  float curX = 0, curY = 0, startX = 0, startY = 0;
  auto map = [&](float& x, float& y) { MatrixTransformPoint(m, x, y, x, y); };
  auto mapRel = [&](float& x, float& y) {
    const float nx = m.a * x + m.c * y, ny = m.b * x + m.d * y;
    x = nx;
    y = ny;
  };
  for (TTavraSvgPathCmd& cmd : commands) {
    TTavraSingleArray& a = cmd.Args;
    const char c = cmd.Cmd;
    const bool rel = c >= 'a' && c <= 'z';
    // The cast through unsigned char matters: toupper is undefined for a negative char, and a byte
    // above 127 may be one.
    const char u = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    size_t group = 0;
    switch (u) {
      case 'M': case 'L': case 'T': group = 2; break;
      case 'H': case 'V': group = 1; break;
      case 'C': group = 6; break;
      case 'Q': case 'S': group = 4; break;
      case 'A': group = 7; break;
      case 'Z':
        // Closing moves the current point back to the start of the subpath, so an h or v after z
        // is measured from there.
        curX = startX;
        curY = startY;
        continue;
      default: continue;
    }
    if (u == 'H' || u == 'V') {
      // Each value becomes a line to a full point so that rotation keeps its meaning.
      TTavraSingleArray out;
      // An H or V carries one coordinate and takes the other from the current point, which a
      // rotation would mix. From (10, 5), "h 5" becomes the point (15, 5), and under translate(1,
      // 2) it is stored as (16, 7).
      for (size_t i = 0; i < a.size(); ++i) {
        float x = u == 'H' ? (rel ? curX + a[i] : a[i]) : curX;
        float y = u == 'V' ? (rel ? curY + a[i] : a[i]) : curY;
        curX = x;
        curY = y;
        map(x, y);
        out.push_back(x);
        out.push_back(y);
      }
      // The command becomes an absolute L even for a lowercase h or v, since the relative values
      // were already added to the current point above.
      cmd.Cmd = 'L';
      a = std::move(out);
      continue;
    }
    // Rounds down to whole groups: an L with 7 numbers gives n = 6, and the seventh is left as it
    // was.
    const size_t n = a.size() / group * group;
    for (size_t g = 0; g < n; g += group) {
      // The end point is the last pair of the group, at index 4 of a C. It has to be read before
      // the loop below overwrites the arguments with mapped values, or the current point would
      // drift into the target space.
      const size_t endIndex = g + group - 2;
      const float endX = rel ? curX + a[endIndex] : a[endIndex];
      const float endY = rel ? curY + a[endIndex + 1] : a[endIndex + 1];
      for (size_t i = (u == 'A' ? g + 5 : g); i < g + group; i += 2) {
        if (rel) mapRel(a[i], a[i + 1]);
        else map(a[i], a[i + 1]);
      }
      curX = endX;
      curY = endY;
      // Further pairs after the first of an M are implicit lines, so they move the current point
      // but not the start that Z returns to.
      if (u == 'M' && g == 0) startX = curX, startY = curY;
    }
  }
}

}  // namespace

// pushed tells the caller whether a layer was opened and so has to be closed again; at full
// opacity none is opened.
void TTavraSvgRendererBase::BeginOpacity(const TTavraSvgState& state, bool& pushed) {
  pushed = false;
  if (state.Opacity < 1) {
    PushOpacity(state.Opacity);
    pushed = true;
  }
}

// Four quarter curves from the top point round through right, bottom and left. The factor times
// the radius is the distance of each control point from its end point along the tangent, and the
// last curve ends exactly where MoveTo began.
void TTavraSvgRendererBase::AddEllipse(float cx, float cy, float rx, float ry) {
  const float kx = rx * BezierCircleFactor, ky = ry * BezierCircleFactor;
  MoveTo(cx, cy - ry);
  CurveTo(cx + kx, cy - ry, cx + rx, cy - ky, cx + rx, cy);
  CurveTo(cx + rx, cy + ky, cx + kx, cy + ry, cx, cy + ry);
  CurveTo(cx - kx, cy + ry, cx - rx, cy + ky, cx - rx, cy);
  CurveTo(cx - rx, cy - ky, cx - kx, cy - ry, cx, cy - ry);
}

void TTavraSvgRendererBase::ApplyClipPath(const TDOMElement* element) {
  if (ElementsById.empty() || !element) return;
  const std::string id = ExtractUrlId(element->GetAttribute("clip-path"));
  if (id.empty()) return;
  const TDOMElement* clip = FindById(id);
  if (!clip) return;
  // The children share one path, and the clip is made once after the loop, so that several shapes
  // together form the outline. Each child's own transform is parsed here because AddClipGeometry
  // expects it to be part of the matrix already.
  for (const TDOMElement* child = clip->FirstElementChild(); child; child = child->NextElementSibling()) {
    const std::string& t = child->GetAttribute("transform");
    AddClipGeometry(child, t.empty() ? MatrixIdentity() : ParseTransform(t));
  }
  ClipPath(false);
}

void TTavraSvgRendererBase::ApplyMask(const TDOMElement* element, bool& pushed) {
  pushed = false;
  if (ElementsById.empty() || !element) return;
  std::string value = element->GetAttribute("mask");
  // The attribute comes first; the element's collected style is consulted only when the attribute
  // is missing or empty.
  if (value.empty()) value = GetStyleProperty(CollectElementStyle(element), "mask");
  const TDOMElement* mask = FindById(ExtractUrlId(value));
  if (!mask || LowerCaseAscii(mask->TagName) != "mask") return;
  const TDOMElement* image = nullptr;
  // Looks for the first image among the direct children, following a use by one step. An image
  // nested in a group is not found here, and that mask is handled as an outline further down.
  for (const TDOMElement* child = mask->FirstElementChild(); child && !image; child = child->NextElementSibling()) {
    const std::string tag = LowerCaseAscii(child->TagName);
    if (tag == "image") {
      image = child;
    } else if (tag == "use") {
      const std::string href = GetHref(child);
      if (href.size() > 1 && href[0] == '#') {
        const TDOMElement* target = FindById(href.substr(1));
        if (target && LowerCaseAscii(target->TagName) == "image") image = target;
      }
    }
  }
  const std::string source = image ? GetHref(image) : std::string();
  if (!source.empty()) {
    const float x = ParseLengthPct(ReadAttr(image, "x", "0"), ViewportWidth);
    const float y = ParseLengthPct(ReadAttr(image, "y", "0"), ViewportHeight);
    const float w = ParseLengthPct(ReadAttr(image, "width", "0"), ViewportWidth);
    const float h = ParseLengthPct(ReadAttr(image, "height", "0"), ViewportHeight);
    // An image with a source but no positive size pushes nothing, and the return below still keeps
    // the mask from falling back to an outline. pushed then stays false, so the caller has no mask
    // to pop.
    if (w > 0 && h > 0) {
      PushMask(source, x, y, w, h);
      pushed = true;
    }
    return;
  }
  // Cleared first so that the flag afterwards tells whether the mask's children added an outline;
  // without one no clip is made. This path leaves pushed false, as it opens no mask layer.
  PathStarted = false;
  for (const TDOMElement* child = mask->FirstElementChild(); child; child = child->NextElementSibling()) {
    const std::string& t = child->GetAttribute("transform");
    AddClipGeometry(child, t.empty() ? MatrixIdentity() : ParseTransform(t));
  }
  if (PathStarted) ClipPath(true);
}

// Adds the outline of one element, or of everything below a group or use, to the current path. The
// matrix already includes the element's own transform, so every caller multiplies it in before the
// call. Clipping itself is left to ApplyClipPath and ApplyMask.
void TTavraSvgRendererBase::AddClipGeometry(const TDOMElement* element, const TTavraMatrix& m) {
  if (!element) return;
  if (WalkDepth >= kMaxSvgWalkDepth) return;
  // Geometry below the first use, or of an element in nested content, is charged like a
  // drawn element: a group of uses of itself would otherwise multiply at every level.
  if (ClipUseDepth > 1 || InChargedContent()) {
    // Once the budget is used up, further elements are left out silently, while the outline
    // gathered so far stays in the path.
    if (ElementBudget <= 0) return;
    --ElementBudget;
  }
  TSvgDepthGuard depth(WalkDepth);
  // Uses the tolerance of IsNotIdentity: a shift of 0.00005 counts as none, and the coordinates
  // pass through unchanged.
  const bool identity = !IsNotIdentity(m);
  auto P = [&](float x, float y, float& ox, float& oy) {
    if (identity) ox = x, oy = y;
    else MatrixTransformPoint(m, x, y, ox, oy);
  };
  auto moveTo = [&](float x, float y) {
    P(x, y, x, y);
    MoveTo(x, y);
    // ApplyMask reads this flag to learn whether there is anything to clip to.
    PathStarted = true;
  };
  auto lineTo = [&](float x, float y) {
    P(x, y, x, y);
    LineTo(x, y);
  };
  auto curveTo = [&](float x1, float y1, float x2, float y2, float x3, float y3) {
    P(x1, y1, x1, y1);
    P(x2, y2, x2, y2);
    P(x3, y3, x3, y3);
    CurveTo(x1, y1, x2, y2, x3, y3);
  };
  // The same curves as AddEllipse, but with each point sent through the matrix. Mapping the
  // control points is enough, because an affine map of a Bezier curve is the curve of its mapped
  // points.
  auto ellipse = [&](float cx, float cy, float rx, float ry) {
    const float kx = rx * BezierCircleFactor, ky = ry * BezierCircleFactor;
    moveTo(cx, cy - ry);
    curveTo(cx + kx, cy - ry, cx + rx, cy - ky, cx + rx, cy);
    curveTo(cx + rx, cy + ky, cx + kx, cy + ry, cx, cy + ry);
    curveTo(cx - kx, cy + ry, cx - rx, cy + ky, cx - rx, cy);
    curveTo(cx - rx, cy - ky, cx - kx, cy - ry, cx, cy - ry);
    ClosePath();
  };
  const std::string tag = LowerCaseAscii(element->TagName);
  const float vw = ViewportWidth, vh = ViewportHeight;
  if (tag == "path") {
    const std::string& d = element->GetAttribute("d");
    if (d.empty()) return;
    std::vector<TTavraSvgPathCmd> commands = ParsePathData(d);
    if (!identity) {
      MapPathData(commands, m);
    }
    EmitPath(commands);
    // Path data does not pass through the moveTo helper above, so the flag is set here, and only
    // for a move that has at least one full point.
    for (const TTavraSvgPathCmd& c : commands)
      if ((c.Cmd == 'M' || c.Cmd == 'm') && c.Args.size() >= 2) PathStarted = true;
  } else if (tag == "rect") {
    const float x = ParseLengthPct(ReadAttr(element, "x", "0"), vw);
    const float y = ParseLengthPct(ReadAttr(element, "y", "0"), vh);
    const float w = ParseLengthPct(ReadAttr(element, "width", "0"), vw);
    const float h = ParseLengthPct(ReadAttr(element, "height", "0"), vh);
    float rx = ParseLengthPct(ReadAttr(element, "rx", "0"), vw);
    float ry = ParseLengthPct(ReadAttr(element, "ry", "0"), vh);
    // A radius given alone serves for both directions: rx 5 without ry gives corners of 5 by 5.
    if (rx > 0 && ry == 0) ry = rx;
    if (ry > 0 && rx == 0) rx = ry;
    // Written as a negation so that a size that is not a number is turned away too.
    if (!(w > 0 && h > 0)) return;
    if (rx > 0 || ry > 0) {
      // Limits the radii to half the sides so that opposite corners cannot overlap. For a 20 by 10
      // rect with rx 8 and no ry, both start as 8 and end as 8 and 5.
      rx = std::min(rx, w / 2);
      ry = std::min(ry, h / 2);
      const float kx = rx * BezierCircleFactor, ky = ry * BezierCircleFactor;
      moveTo(x + rx, y);
      lineTo(x + w - rx, y);
      curveTo(x + w - rx + kx, y, x + w, y + ry - ky, x + w, y + ry);
      lineTo(x + w, y + h - ry);
      curveTo(x + w, y + h - ry + ky, x + w - rx + kx, y + h, x + w - rx, y + h);
      lineTo(x + rx, y + h);
      curveTo(x + rx - kx, y + h, x, y + h - ry + ky, x, y + h - ry);
      lineTo(x, y + ry);
      curveTo(x, y + ry - ky, x + rx - kx, y, x + rx, y);
      ClosePath();
    } else {
      moveTo(x, y);
      lineTo(x + w, y);
      lineTo(x + w, y + h);
      lineTo(x, y + h);
      ClosePath();
    }
  } else if (tag == "circle") {
    const float cx = ParseLengthPct(ReadAttr(element, "cx", "0"), vw);
    const float cy = ParseLengthPct(ReadAttr(element, "cy", "0"), vh);
    // A radius belongs to neither axis, so its percentage is taken of the viewport diagonal.
    const float r = ParseLengthPct(ReadAttr(element, "r", "0"), ViewportDiagonal());
    if (r > 0) ellipse(cx, cy, r, r);
  } else if (tag == "ellipse") {
    const float cx = ParseLengthPct(ReadAttr(element, "cx", "0"), vw);
    const float cy = ParseLengthPct(ReadAttr(element, "cy", "0"), vh);
    const float rx = ParseLengthPct(ReadAttr(element, "rx", "0"), vw);
    const float ry = ParseLengthPct(ReadAttr(element, "ry", "0"), vh);
    if (rx > 0 && ry > 0) ellipse(cx, cy, rx, ry);
  } else if (tag == "polygon" || tag == "polyline") {
    TTavraSingleArray p;
    ParseNumberList(element->GetAttribute("points"), p);
    if (p.size() < 4) return;
    moveTo(p[0], p[1]);
    // An odd number at the end has no partner and is dropped: five numbers give two points. A
    // polyline is closed like a polygon, since only the enclosed area counts for clipping.
    for (size_t i = 2; i + 1 < p.size(); i += 2) lineTo(p[i], p[i + 1]);
    ClosePath();
  } else if (tag == "g") {
    for (const TDOMElement* child = element->FirstElementChild(); child; child = child->NextElementSibling()) {
      const std::string& t = child->GetAttribute("transform");
      // The child's transform is the right factor, so it acts on the points before those of the
      // enclosing groups.
      AddClipGeometry(child, t.empty() ? m : MatrixMultiply(m, ParseTransform(t)));
    }
  } else if (tag == "use") {
    const std::string href = GetHref(element);
    // No list of visited elements is kept, so the ClipUseDepth limit is what ends a use that leads
    // back to itself.
    if (href.size() < 2 || href[0] != '#' || ElementsById.empty() || ClipUseDepth >= kMaxSvgClipUseDepth) return;
    const TDOMElement* target = FindById(href.substr(1));
    if (!target) return;
    TSvgDepthGuard useDepth(ClipUseDepth);
    AddClipGeometry(target, m);
  }
}

}  // namespace tavra
