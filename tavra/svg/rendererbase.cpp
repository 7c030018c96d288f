/*
 * Loads SVG text into a document with its lookup tables, settles the intrinsic size and starts
 * each draw. LoadFromText prepares and parses the text, works out the size and view box, then
 * gives the document to SetDocument, which indexes it and computes the root's State. RenderRoot
 * needs that result and walks the children from it. The primitives are empty here, so a derived
 * renderer overrides those it supports.
 */
#include "tavra/svg/rendererbase.h"

#include <algorithm>
#include <cmath>

#include "tavra/base/strutils.h"
#include "tavra/svg/prepare.h"

namespace tavra {

// The derived part is already gone here, so an override of ClearImages does not run; a derived
// renderer must release its own images.
TTavraSvgRendererBase::~TTavraSvgRendererBase() { TTavraSvgRendererBase::Clear(); }

void TTavraSvgRendererBase::MoveTo(float, float) {}
void TTavraSvgRendererBase::LineTo(float, float) {}
void TTavraSvgRendererBase::CurveTo(float, float, float, float, float, float) {}
void TTavraSvgRendererBase::ClosePath() {}
void TTavraSvgRendererBase::SaveState() {}
void TTavraSvgRendererBase::RestoreState() {}
void TTavraSvgRendererBase::Transform(const TTavraMatrix&) {}
void TTavraSvgRendererBase::PaintPath(const TTavraSvgState&) {}
void TTavraSvgRendererBase::PushOpacity(float) {}
void TTavraSvgRendererBase::PopOpacity() {}
void TTavraSvgRendererBase::ClipPath(bool) {}
void TTavraSvgRendererBase::PushMask(const std::string&, float, float, float, float) {}
void TTavraSvgRendererBase::PopMask() {}
void TTavraSvgRendererBase::DrawText(const std::string&, const TTavraSvgState&, float, float) {}
// Forwards to DrawText, so a renderer that overrides only DrawText still receives runs.
void TTavraSvgRendererBase::DrawTextRun(const std::string& text, const TTavraSvgState& state, float x, float y) {
  DrawText(text, state, x, y);
}
float TTavraSvgRendererBase::TextWidth(const std::string&, const TTavraSvgState&) { return 0; }
void TTavraSvgRendererBase::DrawImage(const std::string&, float, float, float, float) {}
void TTavraSvgRendererBase::ClearImages() {}

int32_t SvgPixelSize(float value) {
  // The negated test also catches NaN. Ties go to the even number: 2.5 gives 2, 3.5 gives 4.
  if (!(value > 0)) return 0;
  return RoundHalfEven(std::min(value, kMaxSvgIntrinsicSize));
}

// ElementsById and Root point into Document without owning it, so they are emptied before it is
// freed. The view box, size flags and State keep their values.
void TTavraSvgRendererBase::Clear() {
  ClearImages();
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
  // Indexing gathers the style rules, so it has to come before the root's state is computed.
  IndexElements(Root);
  ComputeState(TTavraSvgState{}, Root, State);
  return true;
}

bool TTavraSvgRendererBase::LoadFromText(const char* text, int64_t length, float& width, float& height) {
  width = height = 0;
  if (!text || length < 1) return false;
  // Null or empty text returns above and leaves the earlier document loaded; from here on a
  // failure leaves none.
  Clear();
  std::string source(text, static_cast<size_t>(length));
  RemoveDoctype(source);
  std::unique_ptr<TXMLDocument> document;
  try {
    // Running out of memory is passed on to the caller, while other parser exceptions count as
    // unreadable text. bad_alloc derives from std::exception, so its handler must stand first.
    document = ParseXmlStream(source);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    return false;
  }
  if (!document || !document->DocumentElement) return false;
  const TDOMElement* root = document->DocumentElement;
  ParseViewBox(root->GetAttribute("viewBox"), ViewBoxX, ViewBoxY, ViewBoxWidth, ViewBoxHeight);
  auto readSize = [&](const char* name) {
    const std::string_view v = TrimSvg(root->GetAttribute(name));
    // A percentage counts as missing, which lets the view box supply the size.
    if (!v.empty() && v.back() == '%') return 0.0f;
    return ParseLength(v);
  };
  float w = readSize("width"), h = readSize("height");
  // Taken before the fallbacks fill in w and h, so only sizes written in the document count.
  ExplicitSize = w > 0 && h > 0;
  const std::string overflow = LowerCaseAscii(TrimSvg(root->GetAttribute("overflow")));
  OverflowVisible = overflow != "hidden";
  const bool box = ViewBoxWidth > 0 && ViewBoxHeight > 0;
  // One known side takes the other from the view box ratio: height 50 with a 200 by 100 box gives
  // width 100.
  if (w <= 0 && h > 0 && box) w = h * ViewBoxWidth / ViewBoxHeight;
  if (h <= 0 && w > 0 && box) h = w * ViewBoxHeight / ViewBoxWidth;
  if (w <= 0 && ViewBoxWidth > 0) w = ViewBoxWidth;
  if (h <= 0 && ViewBoxHeight > 0) h = ViewBoxHeight;
  // Without a usable box the known side is copied: width 80 alone gives 80 by 80. With neither
  // side the result is 300 by 150.
  if (w <= 0 && h > 0) w = h;
  if (h <= 0 && w > 0) h = w;
  if (!(w > 0)) w = 300;
  if (!(h > 0)) h = 150;
  // Sizes from hostile text (width="1e12") stay where whole pixels can hold them.
  w = std::min(w, kMaxSvgIntrinsicSize);
  h = std::min(h, kMaxSvgIntrinsicSize);
  // A missing view box side takes the final size, so the viewport and the aspect ratio have
  // positive sides to work with.
  if (ViewBoxWidth <= 0) ViewBoxWidth = w;
  if (ViewBoxHeight <= 0) ViewBoxHeight = h;
  UserLanguage = "en";
  // SetDocument calls Clear again, which leaves the view box fields set above untouched.
  if (!SetDocument(std::move(document))) return false;
  width = w;
  height = h;
  return true;
}

float TTavraSvgRendererBase::ViewBoxAspectRatio() const {
  if (!(ViewBoxHeight > 0)) return 0;
  return static_cast<float>(static_cast<double>(ViewBoxWidth) / static_cast<double>(ViewBoxHeight));
}

// Call it after loading: SetDocument computes the root from a default state, not from this one.
void TTavraSvgRendererBase::SetCurrentColor(const TTavraWebColor& color) {
  if (SameWebColor(State.Color, color)) return;
  State.Color = color;
  if (Root) {
    // ComputeState writes into State, so the parent has to be a separate copy.
    const TTavraSvgState parent = State;
    ComputeState(parent, Root, State);
  }
}

void TTavraSvgRendererBase::RenderRoot() {
  if (!Root) return;
  // Budget and depths start afresh, so one draw's spending does not carry into the next.
  ElementBudget = BudgetPerDraw;
  UseDepth = MarkerDepth = ClipUseDepth = WalkDepth = 0;
  ViewportWidth = ViewBoxWidth;
  ViewportHeight = ViewBoxHeight;
  DrawChildren(Root, State);
}

// The transform comes before clip and mask, so both are applied in the element's own user space.
// The frame records which groups were pushed; each must go to CloseFrame.
TTavraSvgRendererBase::TFrame TTavraSvgRendererBase::OpenFrame(const TDOMElement* element, const TTavraSvgState& state,
                                                               bool withMask) {
  TFrame frame;
  SaveState();
  ApplyTransformAttr(element);
  ApplyClipPath(element);
  if (withMask) ApplyMask(element, frame.Mask);
  BeginOpacity(state, frame.Opacity);
  return frame;
}

void TTavraSvgRendererBase::CloseFrame(const TFrame& frame) {
  // Undoes OpenFrame in reverse: opacity was pushed last, so it is popped first.
  if (frame.Opacity) PopOpacity();
  if (frame.Mask) PopMask();
  RestoreState();
}

float TTavraSvgRendererBase::ViewportDiagonal() const {
  const double w = ViewportWidth, h = ViewportHeight;
  // The reference length for percentages that are neither horizontal nor vertical: 100 by 100
  // gives 100, 300 by 400 about 353.6.
  return static_cast<float>(std::sqrt((w * w + h * h) / 2.0));
}

// The namespace prefix is needed, since the bare name would find this member instead of the free
// function.
void TTavraSvgRendererBase::ParseStyleSheet(std::string_view sheet) { tavra::ParseStyleSheet(StyleRules, sheet); }

std::string TTavraSvgRendererBase::CollectElementStyle(const TDOMElement* element) const {
  return tavra::CollectElementStyle(StyleRules, element);
}

}  // namespace tavra
