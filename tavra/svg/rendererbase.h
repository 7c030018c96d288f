#pragma once
// The SVG renderer's base: the document it reads and the tables built from it (elements by
// id, gradients, patterns, style rules), the presentation state of the root, and the model
// operations every drawing step shares. Drawing itself is added by the renderers built on it.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tavra/base/matrix.h"
#include "tavra/css/colors.h"
#include "tavra/svg/paintservers.h"
#include "tavra/svg/state.h"
#include "tavra/svg/styles.h"
#include "tavra/svg/geometry.h"
#include "tavra/svg/xml.h"

namespace tavra {

// Units of work one draw may spend inside nested content: every element visited below the
// first level of use or marker content, inside pattern tiles or below the first use of clip
// geometry, and every marker inside a marker, costs one. What the document draws at its own
// levels costs nothing, so a bomb never hides the shapes around it.
constexpr int32_t kSvgElementBudget = 100000;
constexpr int32_t kMaxSvgUseDepth = 10;
constexpr int32_t kMaxSvgClipUseDepth = 10;
constexpr int32_t kMaxSvgMarkerDepth = 4;
// Nesting of the walk across groups, use, markers, clip geometry and tspans together; the
// reader's own depth limit fits inside it.
constexpr int32_t kMaxSvgWalkDepth = 256;
// Intrinsic sizes beyond this are clamped (a float still holds every whole number there).
constexpr float kMaxSvgIntrinsicSize = 16777216.0f;
constexpr float BezierCircleFactor = 0.5522847771644592f;

// A size in user units as whole pixels: NaN and negatives 0, clamped before rounding.
int32_t SvgPixelSize(float value);
std::string NormalizeSpace(std::string_view text, bool preserve);

// Raises a nesting count for the lifetime of the guard.
struct TSvgDepthGuard {
  int32_t& Value;
  explicit TSvgDepthGuard(int32_t& value) : Value(value) { ++Value; }
  ~TSvgDepthGuard() { --Value; }
};

struct TPathEnds {
  float StartX = 0, StartY = 0, EndX = 0, EndY = 0;
  float StartDirX = 0, StartDirY = 0, EndDirX = 0, EndDirY = 0;
  bool Valid = false;
};
void FindPathEnds(const std::vector<TTavraSvgPathCmd>& commands, TPathEnds& ends);

class TTavraSvgRendererBase {
 public:
  TTavraSvgRendererBase() = default;
  virtual ~TTavraSvgRendererBase();
  TTavraSvgRendererBase(const TTavraSvgRendererBase&) = delete;
  TTavraSvgRendererBase& operator=(const TTavraSvgRendererBase&) = delete;

  // The drawing primitives; the base draws nothing and measures every text as 0 wide.
  virtual void MoveTo(float x, float y);
  virtual void LineTo(float x, float y);
  virtual void CurveTo(float x1, float y1, float x2, float y2, float x, float y);
  virtual void ClosePath();
  virtual void SaveState();
  virtual void RestoreState();
  // Multiplies the current user space by the matrix.
  virtual void Transform(const TTavraMatrix& matrix);
  // Fills and/or strokes the path built since the last paint, then forgets it.
  virtual void PaintPath(const TTavraSvgState& state);
  virtual void PushOpacity(float opacity);
  virtual void PopOpacity();
  virtual void ClipPath(bool evenOdd);
  virtual void PushMask(const std::string& href, float x, float y, float width, float height);
  virtual void PopMask();
  virtual void DrawText(const std::string& text, const TTavraSvgState& state, float x, float y);
  virtual void DrawTextRun(const std::string& text, const TTavraSvgState& state, float x, float y);
  virtual float TextWidth(const std::string& text, const TTavraSvgState& state);
  virtual void DrawImage(const std::string& href, float x, float y, float width, float height);
  virtual void ClearImages();
  virtual void DrawTextElement(const TDOMElement* element, const TTavraSvgState& state);
  // Drops the document and every table built from it.
  virtual void Clear();

  // Entry points. Width and height get the intrinsic size in user units; false (both 0)
  // when the text holds no root element.
  bool LoadFromText(const char* text, int64_t length, float& width, float& height);
  bool HasExplicitSize() const { return ExplicitSize; }
  float ViewBoxAspectRatio() const;
  void SetCurrentColor(const TTavraWebColor& color);
  // Draws the loaded document in the current user space.
  void RenderRoot();

  // Clipping, masking and group opacity.
  void BeginOpacity(const TTavraSvgState& state, bool& pushed);
  void ApplyClipPath(const TDOMElement* element);
  void ApplyMask(const TDOMElement* element, bool& pushed);
  void AddClipGeometry(const TDOMElement* element, const TTavraMatrix& m);
  void AddEllipse(float cx, float cy, float rx, float ry);

  // The element frame every drawing element is bracketed by.
  struct TFrame {
    bool Opacity = false, Mask = false;
  };
  TFrame OpenFrame(const TDOMElement* element, const TTavraSvgState& state, bool withMask = true);
  void CloseFrame(const TFrame& frame);

  // The element walk.
  void DrawChildren(const TDOMNode* node, const TTavraSvgState& parent);
  void DrawElement(const TDOMElement* element, const TTavraSvgState& state);
  void DrawUse(const TDOMElement* element, const TTavraSvgState& state);
  void DrawSwitch(const TDOMElement* element, const TTavraSvgState& state);
  void DrawNestedSvg(const TDOMElement* element, const TTavraSvgState& state);
  void DrawImageElement(const TDOMElement* element, const TTavraSvgState& state);
  bool MatchesLanguage(std::string_view list) const;

  // Shapes, paths and markers.
  void DrawRect(const TDOMElement* element, const TTavraSvgState& state);
  void DrawCircle(const TDOMElement* element, const TTavraSvgState& state);
  void DrawEllipse(const TDOMElement* element, const TTavraSvgState& state);
  void DrawLineElement(const TDOMElement* element, const TTavraSvgState& state);
  void DrawPolyline(const TDOMElement* element, const TTavraSvgState& state, bool closed);
  void DrawPathElement(const TDOMElement* element, const TTavraSvgState& state);
  void EmitPath(const std::vector<TTavraSvgPathCmd>& commands);
  void EmitArc(double x1, double y1, double rx, double ry, double rotation, bool large, bool sweep, double x2,
               double y2);
  void DrawEndMarkers(const TDOMElement* element, const TTavraSvgState& state, float startX, float startY, float endX,
                      float endY, float startAngle, float endAngle);
  void DrawMarker(const std::string& id, const TTavraSvgState& state, bool isStart, float x, float y, float angle,
                  float strokeWidth);

  // Text.
  void DrawAnchoredText(const TDOMElement* element, const TTavraSvgState& state, float& x, float& y);
  void DrawTextContent(const TDOMElement* element, const TTavraSvgState& state, float& x, float& y);
  float MeasureTextContent(const TDOMElement* element, const TTavraSvgState& state);
  void DrawPositionedGlyphs(const TDOMElement* tspan, const TTavraSvgState& state, const TTavraSingleArray& xs,
                            const TTavraSingleArray& ys, float& x, float& y, float dx, float dy);
  std::string TextNodeContent(const TDOMNode* node, bool preserve) const;
  bool TrailingSpaceDroppable(const TDOMNode* node, bool single) const;
  static std::string CollectText(const TDOMElement* element);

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
  float ViewBoxX = 0, ViewBoxY = 0, ViewBoxWidth = 0, ViewBoxHeight = 0;
  bool ExplicitSize = false;
  bool OverflowVisible = true;
  int32_t UseDepth = 0;
  int32_t ElementBudget = 0;
  int32_t BudgetPerDraw = kSvgElementBudget;  // what RenderRoot sets ElementBudget to
  int32_t MarkerDepth = 0;
  int32_t ClipUseDepth = 0;
  bool PathStarted = false;
  int32_t WalkDepth = 0;  // open frames of the walk, clip geometry and tspans
  int32_t PatternDepth = 0;  // pattern content being drawn (by the canvas renderer)

  // Whether the element being drawn is charged to the element budget, and whether that
  // budget is spent for it.
  bool InChargedContent() const { return UseDepth > 1 || MarkerDepth > 1 || PatternDepth > 0; }
  bool BudgetSpent() const { return InChargedContent() && ElementBudget <= 0; }
  std::string UserLanguage = "en";
};

}  // namespace tavra
