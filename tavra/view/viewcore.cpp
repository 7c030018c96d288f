/*
 * Shows one HTML page or one SVG picture inside a host control: it loads the text, lays it out,
 * paints it, and turns pointer, wheel, key and timer events into scrolling, selection, focus and
 * zoom. Changes set layoutPending_ and ask the host for a repaint; the layout itself runs later,
 * inside Paint. Host coordinates are device pixels and are divided by EffectiveScale, while
 * scrollY_ and contentHeight_ are in document units. Paint and the input handlers hold a
 * TEventScope, so a page replaced by a callback stays alive until the outermost scope ends. Code
 * that may have run a callback compares document_ or reloadCount_ with the value it saved and
 * stops when they differ.
 */
#include "tavra/view/viewcore.h"

#include <algorithm>
#include <cmath>

#include "tavra/base/url.h"
#include "tavra/cairo/pagerender.h"
#include "tavra/document/document.h"
#include "tavra/images/frames.h"
#include "tavra/layout/coordinates.h"
#include "tavra/svg/canvasrenderer.h"
#include "tavra/svg/prepare.h"

namespace tavra {

// Counts an entry point for as long as it runs, also when it raises.
class TTavraHtmlViewCore::TEventScope {
 public:
  explicit TEventScope(TTavraHtmlViewCore& core) : core_(core) { ++core_.eventDepth_; }
  // Runs during unwinding too, so the depth stays balanced when a handler throws.
  ~TEventScope() { core_.EndEvent(); }
  TEventScope(const TEventScope&) = delete;
  TEventScope& operator=(const TEventScope&) = delete;

 private:
  TTavraHtmlViewCore& core_;
};

// The lambdas read Owner and the user's handlers at call time, so those can be assigned after
// construction. An element click with no OnElementClick handler is answered with false.
TTavraHtmlViewCore::TTavraHtmlViewCore(TTavraCanvas* canvas)
    : canvas_(canvas), container_(std::make_unique<TTavraNativeContainer>(canvas)) {
  scrollbar_.OnChange = [this] { Invalidate(); };
  container_->OnAnchorClick = [this](TTavraNativeContainer*, TTavraElement* element, const std::string& url) {
    AnchorClicked(element, url);
  };
  container_->OnElementClick = [this](TTavraNativeContainer*, TTavraElement* element) {
    return OnElementClick ? OnElementClick(Owner, element) : false;
  };
  container_->OnFetchUrl = [this](TTavraNativeContainer*, const std::string& url, std::string& bytes, bool& success) {
    if (OnFetchUrl) OnFetchUrl(Owner, url, bytes, success);
  };
  container_->OnStartAnimation = [this](TTavraNativeContainer*, TTavraElement* element,
                                        TTavraAnimatedImage* animation) { return StartAnimation(element, animation); };
  container_->OnStopAnimation = [this](TTavraNativeContainer*, TTavraAnimationCursor* cursor) {
    StopAnimation(cursor);
  };
  container_->OnAnimationInUse = [this](TTavraAnimatedImage* animation) { return IsAnimatedImageInUse(animation); };
  autoScrollTimer_.SetOnTimer([this] { AutoScrollTick(); });
  fadeTimer_.SetOnTimer([this] { ScrollbarFadeTick(); });
  animationTimer_.SetOnTimer([this] { AnimationTick(); });
}

// The order matters. Timers stop first so that no tick meets a half-destroyed view. Documents and
// renderers go while OnStopAnimation is still connected, so a cursor stopped during their teardown
// still leaves animations_. Then the callbacks are cut, and the container, which the documents
// were created with, goes last.
TTavraHtmlViewCore::~TTavraHtmlViewCore() {
  autoScrollTimer_.Stop();
  fadeTimer_.Stop();
  animationTimer_.Stop();
  svgRenderer_.reset();
  document_.reset();
  deferredSvg_.clear();
  deferred_.clear();
  container_->OnStartAnimation = nullptr;
  container_->OnAnimationInUse = nullptr;
  container_->OnStopAnimation = nullptr;
  animations_.clear();
  container_.reset();
}

// ---- events and freeing ----

void TTavraHtmlViewCore::EndEvent() {
  // Only the outermost scope frees anything: with two nested scopes the inner one takes the depth
  // from 2 to 1 and returns here, because the outer handler may still be running inside the old
  // document.
  if (--eventDepth_ > 0 || (deferred_.empty() && deferredSvg_.empty())) return;
  deferredSvg_.clear();
  deferred_.clear();
  // Comes after the deferred documents are gone, so cursors stopped by their destruction no longer
  // count as users of an image.
  container_->RetireAnimations(false);
}

// Leaves document_ and svgRenderer_ null in either case. Inside an event the objects are parked in
// the deferred lists instead of destroyed, since one of their methods may be on the call stack;
// EndEvent frees them.
void TTavraHtmlViewCore::ReleaseDocument() {
  if (document_) {
    if (eventDepth_ < 1) document_.reset();
    else deferred_.push_back(std::move(document_));
  }
  if (svgRenderer_) {
    if (eventDepth_ < 1) svgRenderer_.reset();
    else deferredSvg_.push_back(std::move(svgRenderer_));
  }
  container_->ClearImageCaches();
}

// Static because the document stores a plain function pointer; self is the core that Reload put in
// OnRenderTreeInvalidData. It only marks the layout as stale, so many changes in a row cost one
// layout at the next paint.
void TTavraHtmlViewCore::DocumentChanged(void* self, TTavraDocument*) {
  auto* core = static_cast<TTavraHtmlViewCore*>(self);
  core->layoutPending_ = true;
  core->Invalidate();
}

void TTavraHtmlViewCore::Invalidate() {
  if (HostInvalidate) HostInvalidate();
}

void TTavraHtmlViewCore::FireScrollChanged() {
  if (OnScrollChanged) OnScrollChanged(Owner);
}

// Gives 0 when the host supplies no clock; MouseWheel reads 0 as "no time known".
uint64_t TTavraHtmlViewCore::TickCount() const { return HostGetTickCount ? HostGetTickCount() : 0; }

// Device pixels per document unit: zoom 1.5 on a host factor of 2 gives 3. A factor of zero or
// less counts as 1, so it can't become a zero divisor in the conversions.
double TTavraHtmlViewCore::EffectiveScale() const {
  const double factor = HostGetScaleFactor ? HostGetScaleFactor() : 1.0;
  return zoom_ * (factor > 0 ? factor : 1.0);
}

// In document units: 1200 pixels at scale 1.5 are 800. Without the host callback the width is 0.
float TTavraHtmlViewCore::ViewWidth() const {
  return HostGetClientWidth ? static_cast<float>(HostGetClientWidth() / EffectiveScale()) : 0;
}

float TTavraHtmlViewCore::ViewHeight() const {
  return HostGetClientHeight ? static_cast<float>(HostGetClientHeight() / EffectiveScale()) : 0;
}

// Never negative: content of 500 in a view of 800 gives 0, so clamping to the range 0 to MaxScroll
// stays valid for short pages.
float TTavraHtmlViewCore::MaxScroll() const { return std::max(0.0f, contentHeight_ - ViewHeight()); }

// ---- loading ----

void TTavraHtmlViewCore::SetLines(const std::string& text) {
  lines_ = text;
  Reload();
}

void TTavraHtmlViewCore::SetBaseUrl(const std::string& url) {
  if (url == baseUrl_) return;
  baseUrl_ = url;
  container_->BaseUrl = url;
  Reload();
}

void TTavraHtmlViewCore::SetUserCss(const std::string& css) {
  if (css == userCss_) return;
  userCss_ = css;
  Reload();
}

void TTavraHtmlViewCore::LoadFromString(const std::string& html, const std::string& baseUrl) {
  // Written directly rather than through SetBaseUrl, which would reload the old text under the new
  // URL before the new text is in place.
  baseUrl_ = baseUrl;
  container_->BaseUrl = baseUrl;
  container_->ClearCssCache();
  lines_ = html;
  Reload();
}

void TTavraHtmlViewCore::ReloadIfLines() {
  if (!lines_.empty()) Reload();
}

void TTavraHtmlViewCore::AddImage(const std::string& name, std::string_view bytes) {
  container_->AddImage(name, bytes);
}

void TTavraHtmlViewCore::Reload() {
  // Numbers this load. A callback below may start another Reload, which raises the count; the
  // outer call then sees the difference and leaves the newer page alone.
  const int32_t reload = ++reloadCount_;
  // The old page goes before the new text is examined, so empty, binary or unreadable content
  // leaves an empty view and not the previous page.
  ReleaseDocument();
  svgWidth_ = svgHeight_ = 0;
  // Listeners hear of the reset only when there was a position or height to lose.
  if (scrollY_ != 0 || contentHeight_ != 0) {
    scrollY_ = 0;
    contentHeight_ = 0;
    FireScrollChanged();
  }
  layoutPending_ = true;
  // Drags and selections under way refer to the released page, so they end here.
  StopAutoScroll();
  mouseCaptured_ = wordSelection_ = draggingThumb_ = false;
  if (lines_.empty() || !canvas_) {
    Invalidate();
    return;
  }
  if (IsBinaryContent(lines_)) throw ETavraBinaryContent("Binary content");
  if (IsSvgText(lines_)) {
    // A picture, not a page: no parse events; one that does not load leaves the view empty.
    auto renderer = std::make_unique<TTavraSvgCanvasRenderer>(canvas_);
    float width = 0, height = 0;
    if (renderer->LoadFromText(lines_.data(), static_cast<int64_t>(lines_.size()), width, height)) {
      svgRenderer_ = std::move(renderer);
      svgWidth_ = width;
      svgHeight_ = height;
    }
    Invalidate();
    return;
  }
  // The handler may load something else; the nested Reload has then finished its own page and this
  // one must not overwrite it.
  if (OnBeforeParse) OnBeforeParse(Owner);
  if (reloadCount_ != reload) return;
  container_->BaseUrl = baseUrl_;
  // The container needs the current viewport, in whole document units, before a document is
  // created from it: 1000 pixels at scale 1.5 become 667.
  const double scale = EffectiveScale();
  if (HostGetClientWidth) container_->ViewportWidth = std::round(HostGetClientWidth() / scale);
  if (HostGetClientHeight) container_->ViewportHeight = std::round(HostGetClientHeight() / scale);
  // Held in a local until the check below: document_ may already own a page loaded by a nested
  // call, and the stale one is destroyed on return.
  std::unique_ptr<TTavraDocument> document = TTavraDocument::CreateFromHtml(lines_, container_.get(), "", userCss_);
  if (reloadCount_ != reload) return;  // a callback loaded another page meanwhile
  document_ = std::move(document);
  if (document_) {
    // Connected only after parsing; layoutPending_ is already true, so nothing that changed during
    // creation is missed. The raw pointer to this core stays good because the core owns the
    // document and destroys it first.
    document_->OnRenderTreeInvalid = &TTavraHtmlViewCore::DocumentChanged;
    document_->OnRenderTreeInvalidData = this;
  }
  if (OnAfterParse) OnAfterParse(Owner);
  Invalidate();
}

// ---- zoom, media, size, scrolling ----

void TTavraHtmlViewCore::SetZoom(double value) {
  value = std::clamp(value, kMinZoom, kMaxZoom);
  if (value == zoom_) return;
  zoom_ = value;
  if (canvas_) canvas_->SetScale(static_cast<float>(EffectiveScale()));
  layoutPending_ = true;
  Invalidate();
}

TTavraColorScheme TTavraHtmlViewCore::GetColorScheme() const { return container_->ColorScheme; }

void TTavraHtmlViewCore::SetColorScheme(TTavraColorScheme scheme) {
  if (container_->ColorScheme == scheme) return;
  container_->ColorScheme = scheme;
  MediaChanged();
}

// Styles are recomputed only if the document reports a change, but the layout is marked stale in
// any case, since Resize relies on this call to lay out for a new size.
void TTavraHtmlViewCore::MediaChanged() {
  if (document_ && document_->MediaChanged()) document_->Restyle();
  layoutPending_ = true;
  Invalidate();
}

void TTavraHtmlViewCore::Resize() {
  const double scale = EffectiveScale();
  const float clientWidth = HostGetClientWidth ? HostGetClientWidth() : 0;
  const float clientHeight = HostGetClientHeight ? HostGetClientHeight() : 0;
  const auto w = static_cast<int32_t>(std::lround(clientWidth / scale));
  const auto h = static_cast<int32_t>(std::lround(clientHeight / scale));
  container_->ViewportWidth = static_cast<float>(w);
  container_->ViewportHeight = static_cast<float>(h);
  // Sizes are compared after rounding, so a tiny resize may need no layout: at scale 1.5 both 1000
  // and 1001 pixels give 667. The scroll limit can still have moved by a fraction. With a layout
  // pending contentHeight_ is out of date, and Paint does the clamping.
  if (w == lastLayoutWidth_ && h == lastLayoutHeight_ && scale == lastLayoutScale_) {
    if (!layoutPending_) ClampScroll(static_cast<float>(clientHeight / scale));
    return;
  }
  lastLayoutWidth_ = w;
  lastLayoutHeight_ = h;
  lastLayoutScale_ = scale;
  MediaChanged();
}

void TTavraHtmlViewCore::SetScrollY(float y) {
  // While a layout is pending the content height is old, so only the lower bound is applied and
  // Paint corrects the rest. The lower bound must come second: content of 500 in a view of 800
  // gives a limit of -300, which then becomes 0.
  if (!layoutPending_ && HostGetClientHeight) y = std::min(y, contentHeight_ - ViewHeight());
  y = std::max(y, 0.0f);
  if (y == scrollY_) return;
  scrollY_ = y;
  FireScrollChanged();
  Invalidate();
}

// Pulls the position back when the content shrank or the view grew. It asks for no repaint: Paint
// calls it before drawing the page.
void TTavraHtmlViewCore::ClampScroll(float viewHeight) {
  const float limit = std::max(0.0f, contentHeight_ - viewHeight);
  if (scrollY_ <= limit) return;
  scrollY_ = limit;
  FireScrollChanged();
}

// Scrolling for the wheel and keys. In auto mode the bar goes to full strength first, which also
// stops a fade in progress, and the fade starts again after the move, so continued scrolling keeps
// the bar visible.
void TTavraHtmlViewCore::ScrollViewTo(float target) {
  target = std::clamp(target, 0.0f, MaxScroll());
  if (target == scrollY_) return;
  const bool autoBar = scrollbar_.Visibility == TTavraScrollbarVisibility::svAuto;
  if (autoBar) ShowScrollbar();
  SetScrollY(target);
  Invalidate();
  if (autoBar) StartScrollbarFade();
}

// ---- painting ----

void TTavraHtmlViewCore::Paint(TTavraDeviceContext context, float x, float y, float width, float height) {
  TEventScope scope(*this);
  // Called before the scale is read, so a zoom changed by the handler already applies to this
  // paint.
  if (OnBeforePaint) OnBeforePaint(Owner);
  if (!canvas_) return;
  const double scale = EffectiveScale();
  canvas_->SetScale(static_cast<float>(scale));
  canvas_->BeginPaint(context);
  try {
    const float vw = ViewWidth(), vh = ViewHeight();
    const auto layoutWidth = static_cast<float>(std::lround(vw));
    // The host's dirty rectangle in document units, relative to the view and not to the page; the
    // scroll offset is passed separately.
    const TTavraPosition clip{static_cast<float>(x / scale), static_cast<float>(y / scale),
                              static_cast<float>(width / scale), static_cast<float>(height / scale)};
    const TTavraWebColor background = HostGetBackgroundColor ? HostGetBackgroundColor() : MakeWebColor(255, 255, 255, 255);
    if (svgRenderer_) {
      canvas_->FillRect(background, 0, 0, vw, vh);
      // The picture is given the whole view as its area and ignores scrollY_.
      svgRenderer_->Draw(0, 0, vw, vh);
    } else if (layoutPending_ && document_) {
      container_->ViewportWidth = layoutWidth;
      container_->ViewportHeight = std::round(vh);
      const float oldHeight = contentHeight_;
      // Layout can run callbacks that load another page. The scope then keeps this one alive, so
      // its address can't be reused and the comparison below is reliable. If the page was
      // replaced, nothing is recorded from the old one and layoutPending_ stays set.
      TTavraDocument* laidOut = document_.get();
      laidOut->Layout(layoutWidth);
      if (document_.get() == laidOut) {
        contentHeight_ = laidOut->GetContentHeight();
        if (contentHeight_ != oldHeight) FireScrollChanged();
        layoutPending_ = false;
        ClampScroll(vh);
      }
    }
    if (!svgRenderer_) {
      // A null document is passed while layout is pending, so a page without a finished layout is
      // not drawn.
      PaintDocumentView(layoutPending_ ? nullptr : document_.get(), *canvas_, background, clip, scrollY_, &painter_);
      if (document_ && !layoutPending_) PaintScrollbar(clip);
    }
  } catch (...) {
    // BeginPaint must be matched even when layout or drawing throws. OnAfterPaint is not called in
    // that case.
    canvas_->EndPaint();
    throw;
  }
  canvas_->EndPaint();
  if (OnAfterPaint) OnAfterPaint(Owner);
}

// ---- the scroll bar ----

bool TTavraHtmlViewCore::ScrollbarExists() const {
  // Written as a negated comparison so that a NaN height also means no bar.
  if (!(contentHeight_ > ViewHeight())) return false;
  switch (scrollbar_.Visibility) {
    case TTavraScrollbarVisibility::svAlways:
      return true;
    case TTavraScrollbarVisibility::svNever:
      return false;
    default:
      // A fully faded bar counts as absent, for hit testing as well as painting, so a press there
      // reaches the page.
      return scrollbarAlpha_ > 0;
  }
}

TTavraScrollbarGeometry TTavraHtmlViewCore::ScrollbarGeometry() const {
  TTavraScrollbarGeometry g;
  const float vw = ViewWidth(), vh = ViewHeight(), m = static_cast<float>(scrollbar_.Margin);
  g.Track = vh - 2 * m;
  // The thumb takes the visible share of the track. With a view of 600, margin 2 and content of
  // 1800, the track is 596 and the thumb about 199.
  g.ThumbLength = contentHeight_ > 0 ? g.Track * vh / contentHeight_ : g.Track;
  g.ThumbLength = std::max(g.ThumbLength, static_cast<float>(scrollbar_.MinThumbSize));
  const float maxScroll = MaxScroll();
  // The thumb travels only the track left over by its own length, so it meets both ends exactly
  // even when the minimum size made it longer. Halfway through the scroll range it sits halfway
  // along that travel.
  g.ThumbTop = maxScroll > 0 ? m + scrollY_ / maxScroll * (g.Track - g.ThumbLength) : m;
  g.BarX = vw - static_cast<float>(scrollbar_.Width) - m;
  return g;
}

// The full-height strip at the right edge, with the margin on both sides of the bar: width 8 and
// margin 2 give 12. MouseDown tests the same strip.
TTavraPosition TTavraHtmlViewCore::ScrollbarRect() const {
  const float w = static_cast<float>(scrollbar_.Width), m = static_cast<float>(scrollbar_.Margin);
  return {ViewWidth() - w - 2 * m, 0, w + 2 * m, ViewHeight()};
}

void TTavraHtmlViewCore::PaintScrollbar(const TTavraPosition& clip) {
  if (!ScrollbarExists()) return;
  const TTavraPosition rect = ScrollbarRect();
  if (rect.X > clip.Right() || rect.Right() < clip.X || rect.Y > clip.Bottom() || rect.Bottom() < clip.Y) return;
  const TTavraScrollbarGeometry g = ScrollbarGeometry();
  const bool fade = scrollbar_.Visibility == TTavraScrollbarVisibility::svAuto;
  auto faded = [&](TTavraWebColor c) {
    // Only the auto bar fades: an alpha of 200 at strength 0.5 becomes 100. The clamp keeps the
    // result within a byte.
    if (fade) c.Alpha = static_cast<uint8_t>(std::lround(c.Alpha * std::clamp(scrollbarAlpha_, 0.0f, 1.0f)));
    return c;
  };
  const float w = static_cast<float>(scrollbar_.Width), m = static_cast<float>(scrollbar_.Margin);
  if (scrollbar_.TrackColor.Alpha > 0) canvas_->FillRect(faded(scrollbar_.TrackColor), g.BarX, m, w, g.Track);
  TTavraBorderRadii radii;
  // Radii of half the width give the thumb round ends.
  radii.TopLeftX = radii.TopLeftY = radii.TopRightX = radii.TopRightY = w * 0.5f;
  radii.BottomRightX = radii.BottomRightY = radii.BottomLeftX = radii.BottomLeftY = w * 0.5f;
  canvas_->FillRoundRect(radii, faded(scrollbar_.ThumbColor), g.BarX, g.ThumbTop, w, g.ThumbLength);
}

void TTavraHtmlViewCore::InvalidateScrollbar() {
  const TTavraPosition r = ScrollbarRect();
  const auto scale = static_cast<float>(EffectiveScale());
  // The host expects device pixels, hence the multiplication by the scale.
  if (HostInvalidateRect) HostInvalidateRect(r.X * scale, r.Y * scale, r.Width * scale, r.Height * scale);
  else Invalidate();
}

void TTavraHtmlViewCore::ShowScrollbar() {
  fadeTimer_.Stop();
  if (scrollbarAlpha_ < 1) {
    scrollbarAlpha_ = 1;
    InvalidateScrollbar();
  }
}

void TTavraHtmlViewCore::StartScrollbarFade() {
  // No fade begins under a hovering pointer or during a thumb drag; MouseMove, MouseUp and
  // MouseLeave call this again when those end.
  if (scrollbarAlpha_ > 0 && !scrollbarHover_ && !draggingThumb_) fadeTimer_.Start(kFadeInterval);
}

void TTavraHtmlViewCore::ScrollbarFadeTick() {
  if (scrollbarHover_ || draggingThumb_) {
    fadeTimer_.Stop();
    return;
  }
  // A full bar is gone after about ten ticks. Setting the strength to exactly 0 makes
  // ScrollbarExists false.
  scrollbarAlpha_ -= 0.1f;
  if (scrollbarAlpha_ <= 0) {
    scrollbarAlpha_ = 0;
    fadeTimer_.Stop();
  }
  InvalidateScrollbar();
}

// ---- pointer ----

void TTavraHtmlViewCore::MouseDown(bool left, bool isDouble, int32_t x, int32_t y) {
  TEventScope scope(*this);
  // Any button takes the focus, even when there is no document; the rest is for the left button.
  if (HostSetFocus) HostSetFocus();
  if (!left || !document_) return;
  const double scale = EffectiveScale();
  const auto px = static_cast<float>(std::lround(x / scale)), py = static_cast<float>(std::lround(y / scale));
  const float w = static_cast<float>(scrollbar_.Width), m = static_cast<float>(scrollbar_.Margin);
  if (ScrollbarExists() && px >= std::round(ViewWidth()) - w - 2 * m) {
    const TTavraScrollbarGeometry g = ScrollbarGeometry();
    if (py >= g.ThumbTop && py < g.ThumbTop + g.ThumbLength) {
      draggingThumb_ = true;
      // Remembers where the thumb was gripped so that it doesn't jump: pressed at 130 with its top
      // at 100, the offset is 30, and moving to 180 puts the top at 150.
      thumbGrabOffset_ = py - g.ThumbTop;
    } else {
      // A press on the track beside the thumb moves one view height towards the pointer.
      const float page = py < g.ThumbTop ? -ViewHeight() : ViewHeight();
      SetScrollY(std::clamp(scrollY_ + page, 0.0f, MaxScroll()));
    }
    Invalidate();
    return;
  }
  // A press in the page: the document takes it first (hover, active, focus); then a press
  // outside a form field may begin a selection, and dragging to the edges scrolls.
  const float docY = py + scrollY_;
  redrawBoxes_.clear();
  selectionPending_ = false;
  TTavraDocument* pressed = document_.get();
  if (pressed->OnLButtonDown(&redrawBoxes_, px, docY, px, py)) Invalidate();
  // A handler loaded another page during the press, so the coordinates and the rest of this
  // gesture no longer apply.
  if (document_.get() != pressed) return;
  lastMouseX_ = static_cast<int32_t>(px);
  lastMouseY_ = static_cast<int32_t>(py);
  TTavraElement* focused = document_->GetFocused();
  // A focused field gets the drag: ExtendAt sends the moves to it while mouseCaptured_ is set. The
  // page's own selection is left as it was.
  if (focused && focused->IsFocusable()) {
    if (isDouble) document_->DoubleClickFocused();
    mouseCaptured_ = true;
    ResetCaret();
    CaretMoved();
    Invalidate();
    return;
  }
  if (document_->HasSelection()) {
    document_->ClearSelection();
    Invalidate();
  }
  TTavraElement* under = document_->ElementAtPoint(px, docY, px, py);
  // Selection doesn't start on a replaced element. selectionPending_ stays false, so the release
  // is handled as a click.
  if (under && under->IsReplaced()) return;
  selectionPending_ = true;
  if (isDouble) {
    if (document_->SelectTextAt(px, docY, px, py)) {
      // Makes ExtendAt grow the selection by words for the rest of this drag.
      wordSelection_ = true;
      mouseCaptured_ = true;
      Invalidate();
    }
  } else {
    wordSelection_ = false;
    document_->BeginSelection(px, docY, px, py);
    mouseCaptured_ = true;
  }
}

// Takes view coordinates and adds the scroll offset itself. The target follows the same precedence
// as in MouseDown: focused field, word selection, plain selection. Needs a document.
void TTavraHtmlViewCore::ExtendAt(float x, float y) {
  const float docY = y + scrollY_;
  bool changed;
  TTavraElement* focused = document_->GetFocused();
  if (focused && focused->IsFocusable()) changed = document_->DragFocused(x, docY);
  else if (wordSelection_) changed = document_->ExtendWordSelection(x, docY, x, y);
  else changed = document_->ExtendSelection(x, docY, x, y);
  if (changed) Invalidate();
}

// Shows the caret at once and restarts the blink period, so it doesn't vanish right after a key or
// a press.
void TTavraHtmlViewCore::ResetCaret() {
  container_->CaretVisible = true;
  if (HostResetCaretBlink) HostResetCaretBlink();
}

void TTavraHtmlViewCore::CaretMoved() {
  if (HostCaretMoved) HostCaretMoved();
}

bool TTavraHtmlViewCore::ImeCaret(int32_t& x, int32_t& y, int32_t& height) const {
  float cx = 0, cy = 0, ch = 0;
  if (!document_ || !document_->GetCaretRect(cx, cy, ch)) return false;
  const double f = zoom_ * (HostGetScaleFactor ? HostGetScaleFactor() : 1.0);
  // From page to device pixels: a caret at y 900 with the page scrolled by 700 and a factor of 1.5
  // lands at 300.
  const double values[] = {cx * f, (cy - scrollY_) * f, ch * f};
  for (double v : values)
    if (!std::isfinite(v) || std::fabs(v) > 1e9) return false;
  x = static_cast<int32_t>(std::lround(values[0]));
  y = static_cast<int32_t>(std::lround(values[1]));
  height = static_cast<int32_t>(std::lround(values[2]));
  return true;
}

void TTavraHtmlViewCore::MouseMove(int32_t x, int32_t y) {
  TEventScope scope(*this);
  const double scale = EffectiveScale();
  const auto px = static_cast<int32_t>(std::lround(x / scale)), py = static_cast<int32_t>(std::lround(y / scale));
  const float vw = ViewWidth(), vh = ViewHeight();
  // A thumb drag takes the move entirely; the document sees neither hover nor selection.
  if (draggingThumb_) {
    // The content may have become short enough to fit during the drag, which leaves nothing to
    // scroll.
    if (contentHeight_ <= vh) {
      draggingThumb_ = false;
      return;
    }
    const TTavraScrollbarGeometry g = ScrollbarGeometry();
    const float m = static_cast<float>(scrollbar_.Margin);
    const float top = std::clamp(static_cast<float>(py) - thumbGrabOffset_, m, m + g.Track - g.ThumbLength);
    // The inverse of ScrollbarGeometry: with 400 units of travel and a scroll range of 1200, a top
    // 100 below the margin gives 300. A thumb as long as the track has no travel, and the test
    // avoids dividing by zero.
    float target = g.Track > g.ThumbLength ? (top - m) / (g.Track - g.ThumbLength) * MaxScroll() : 0;
    target = std::clamp(target, 0.0f, MaxScroll());
    if (target != scrollY_) {
      SetScrollY(target);
      Invalidate();
    }
    return;
  }
  if (!document_) return;
  if (scrollbar_.Visibility == TTavraScrollbarVisibility::svAuto) {
    // The hover zone is at least 16 units wide, so a thin bar appears before the pointer is
    // exactly on it.
    const float zone = std::max(16.0f, static_cast<float>(scrollbar_.Width + 2 * scrollbar_.Margin));
    const bool hover = contentHeight_ > vh && static_cast<float>(px) >= std::round(vw) - zone;
    // Acts only on entering and leaving the zone, so the fade isn't restarted by every move
    // outside it.
    if (hover && !scrollbarHover_) {
      scrollbarHover_ = true;
      ShowScrollbar();
    } else if (!hover && scrollbarHover_) {
      scrollbarHover_ = false;
      StartScrollbarFade();
    }
  }
  redrawBoxes_.clear();
  TTavraDocument* moved = document_.get();
  if (moved->OnMouseMove(&redrawBoxes_, static_cast<float>(px), static_cast<float>(py) + scrollY_,
                         static_cast<float>(px), static_cast<float>(py)))
    Invalidate();
  if (document_.get() != moved) return;
  UpdateCursor();
  if (mouseCaptured_) {
    // Sideways travel since the last move; near an edge it raises the auto-scroll boost. The saved
    // position is also what AutoScrollTick uses while the pointer rests.
    const int32_t distance = std::abs(lastMouseX_ - px);
    lastMouseX_ = px;
    lastMouseY_ = py;
    UpdateAutoScroll(py, distance, vh);
    ExtendAt(static_cast<float>(px), static_cast<float>(py));
  }
}

void TTavraHtmlViewCore::UpdateCursor() {
  if (!HostSetCursor) return;
  const std::string& name = container_->CursorName;
  // Names without a match below show the default cursor.
  TTavraCursorKind kind = TTavraCursorKind::ckDefault;
  if (name == "pointer") kind = TTavraCursorKind::ckPointer;
  else if (name == "text") kind = TTavraCursorKind::ckText;
  else if (name == "crosshair") kind = TTavraCursorKind::ckCrosshair;
  else if (name == "move") kind = TTavraCursorKind::ckMove;
  HostSetCursor(kind);
}

void TTavraHtmlViewCore::UpdateAutoScroll(int32_t y, int32_t distance, float viewHeight) {
  // In a view no taller than the two edge zones together, they would cover everything.
  if (viewHeight <= 2.0f * autoScrollEdge_) return;
  int32_t direction = 0;
  if (y < autoScrollEdge_) direction = -1;
  else if (y > std::lround(viewHeight) - autoScrollEdge_) direction = 1;
  if (direction == 0) {
    StopAutoScroll();
    return;
  }
  if (distance >= autoScrollMoveThreshold_ && autoScrollBoost_ < autoScrollMaxBoost_) ++autoScrollBoost_;
  // The sign is the direction: a step of 10 with boost 2 at the top edge gives -30 per tick.
  autoScrollSpeed_ = static_cast<float>(direction * autoScrollStep_ * (autoScrollBoost_ + 1));
  // A running timer is left alone, since restarting it on each move could keep postponing the
  // tick.
  if (!autoScrollTimer_.Active()) autoScrollTimer_.Start(kAutoScrollInterval);
}

void TTavraHtmlViewCore::StopAutoScroll() {
  autoScrollTimer_.Stop();
  autoScrollSpeed_ = 0;
  autoScrollBoost_ = 0;
}

void TTavraHtmlViewCore::AutoScrollTick() {
  TEventScope scope(*this);
  if (!document_ || !mouseCaptured_) {
    StopAutoScroll();
    return;
  }
  const float target = std::clamp(scrollY_ + autoScrollSpeed_, 0.0f, MaxScroll());
  // The clamp changed nothing, so the page is at its end.
  if (target == scrollY_) {
    StopAutoScroll();
    return;
  }
  SetScrollY(target);
  // The boost wears off by one per tick unless new movement renews it: with a step of 10, speed 30
  // falls to 20 and then stays at 10.
  if (autoScrollBoost_ >= 1) {
    --autoScrollBoost_;
    const float sign = autoScrollSpeed_ < 0 ? -1.0f : 1.0f;
    autoScrollSpeed_ = sign * static_cast<float>(autoScrollStep_ * (autoScrollBoost_ + 1));
  }
  // The page moved under a pointer that may be resting, so the selection is extended at the last
  // known position.
  ExtendAt(static_cast<float>(lastMouseX_), static_cast<float>(lastMouseY_));
  Invalidate();
}

void TTavraHtmlViewCore::MouseUp(bool left, int32_t x, int32_t y) {
  TEventScope scope(*this);
  // The document never saw the press on the thumb, so it isn't told of the release either.
  if (left && draggingThumb_) {
    draggingThumb_ = false;
    if (scrollbar_.Visibility == TTavraScrollbarVisibility::svAuto) StartScrollbarFade();
    return;
  }
  if (left && document_) {
    StopAutoScroll();
    mouseCaptured_ = wordSelection_ = false;
    document_->EndSelection();
    // Only a press that began in the page text counts, so a selection made elsewhere doesn't
    // swallow the click. A word picked by double click counts as dragged too.
    const bool dragged = selectionPending_ && document_->HasSelection();
    selectionPending_ = false;
    // A drag that selected text is no click.
    if (dragged) {
      Invalidate();
      return;
    }
    const double scale = EffectiveScale();
    const auto px = static_cast<float>(std::lround(x / scale)), py = static_cast<float>(std::lround(y / scale));
    redrawBoxes_.clear();
    if (document_->OnLButtonUp(&redrawBoxes_, px, py + scrollY_, px, py)) Invalidate();
  }
}

void TTavraHtmlViewCore::MouseLeave() {
  TEventScope scope(*this);
  // mouseCaptured_ is kept, so a selection drag goes on when the pointer returns.
  StopAutoScroll();
  if (scrollbarHover_) {
    scrollbarHover_ = false;
    if (scrollbar_.Visibility == TTavraScrollbarVisibility::svAuto) StartScrollbarFade();
  }
  if (document_) {
    redrawBoxes_.clear();
    if (document_->OnMouseLeave(&redrawBoxes_)) Invalidate();
  }
  if (HostSetCursor) HostSetCursor(TTavraCursorKind::ckDefault);
}

bool TTavraHtmlViewCore::MouseWheel(int32_t delta, bool ctrl, int32_t x, int32_t y) {
  TEventScope scope(*this);
  // For a short time after a jump to an anchor the wheel is swallowed, so movement still arriving
  // doesn't carry the view off the target. Without a clock reading the pause is dropped.
  if (anchorJumpTime_ != 0) {
    const uint64_t now = TickCount();
    if (now != 0 && now - anchorJumpTime_ < kAnchorWheelPause) return true;
    anchorJumpTime_ = 0;
  }
  if (ctrl) {
    double z = delta >= 1 ? zoom_ * 1.1 : zoom_ / 1.1;
    // The band from 1/1.05 to 1.05 snaps to exactly 1, so rounding left over from multiplying and
    // dividing by 1.1 doesn't keep the zoom slightly off.
    if (z > 0.9523809523809523 && z < 1.05) z = 1;
    SetZoom(z);
    return true;
  }
  if (document_) {
    // A scrollable box under the pointer takes the wheel before the page does.
    const double scale = EffectiveScale();
    const auto px = static_cast<float>(std::lround(x / scale)), py = static_cast<float>(std::lround(y / scale));
    if (document_->MouseWheel(static_cast<float>(delta), px, py + scrollY_, px, py)) {
      Invalidate();
      return true;
    }
  }
  // One notch of 120 moves one kLineScroll, positive towards the top; a delta of -60 moves half a
  // line step down.
  ScrollViewTo(scrollY_ - static_cast<float>(delta) / 120.0f * kLineScroll);
  return true;
}

bool TTavraHtmlViewCore::KeyDown(uint16_t key, bool shift, bool ctrl) {
  TEventScope scope(*this);
  if (key == vkTab && document_) {
    // Without wrapping: past the last field the toolkit moves on to the next control.
    if (!(shift ? document_->FocusPrevious(false) : document_->FocusNext(false))) return false;
    ResetCaret();
    Invalidate();
    return true;
  }
  // The document gets the key before the view does, so a key it uses neither scrolls the page nor
  // triggers a shortcut below.
  if (document_ && document_->KeyDown(key, shift ? 1 : 0)) {
    ResetCaret();
    CaretMoved();
    Invalidate();
    return true;
  }
  if (ctrl) {
    switch (key) {
      case vkA:
        if (document_) {
          document_->SelectAll();
          Invalidate();
        }
        return true;
      case vkC:
        // Copying needs a selection; nothing selected leaves the clipboard as it was.
        if (document_ && document_->HasSelection() && HostSetClipboardText) {
          std::string text;
          document_->GetSelectedText(text);
          HostSetClipboardText(text);
        }
        return true;
      case vk0:
        SetZoom(1);
        return true;
      default:
        // Other Ctrl combinations go on to the scroll keys, so Ctrl+Home still scrolls to the top.
        break;
    }
  }
  const float vh = ViewHeight();
  float target = 0;
  switch (key) {
    case vkHome:
      target = 0;
      break;
    case vkEnd:
      target = MaxScroll();
      break;
    case vkPageUp:
      target = scrollY_ - vh;
      break;
    case vkPageDown:
      target = scrollY_ + vh;
      break;
    case vkUp:
      target = scrollY_ - kLineScroll;
      break;
    case vkDown:
      target = scrollY_ + kLineScroll;
      break;
    default:
      // Tells the caller that the key was not used here.
      return false;
  }
  // Targets beyond either end are fine, since ScrollViewTo clamps them.
  ScrollViewTo(target);
  return true;
}

bool TTavraHtmlViewCore::TextInput(const std::string& text) {
  TEventScope scope(*this);
  // False means that nothing took the text, and the caret is left alone.
  if (text.empty() || !document_ || !document_->TextInput(text)) return false;
  ResetCaret();
  CaretMoved();
  Invalidate();
  return true;
}

void TTavraHtmlViewCore::FocusFromTab(bool backwards) {
  TEventScope scope(*this);
  if (!document_) return;
  // Clearing the focus first makes the search start from the end of the page that matches the
  // direction, not from the field focused last time.
  document_->SetFocus(nullptr);
  if (backwards) document_->FocusPrevious(true);
  else document_->FocusNext(true);
  ResetCaret();
  Invalidate();
}

void TTavraHtmlViewCore::CaretBlink() {
  container_->CaretVisible = !container_->CaretVisible;
  TTavraElement* focused = document_ ? document_->GetFocused() : nullptr;
  // The flag flips on every blink, but a repaint is worth it only when a field shows a caret.
  // Without HostIsFocused the view counts as focused.
  if (focused && focused->IsFocusable() && (!HostIsFocused || HostIsFocused())) Invalidate();
}

// ---- animations ----

TTavraAnimationCursor* TTavraHtmlViewCore::StartAnimation(TTavraElement* owner, TTavraAnimatedImage* animation) {
  animations_.push_back(std::make_unique<TTavraAnimationCursor>(animation, owner, TickCount()));
  if (!animationTimer_.Active()) animationTimer_.Start(kAnimationInterval);
  // The pointer stays valid as the vector grows, because each cursor has its own allocation; it
  // ends with StopAnimation or the view.
  return animations_.back().get();
}

void TTavraHtmlViewCore::StopAnimation(TTavraAnimationCursor* cursor) {
  animations_.erase(std::remove_if(animations_.begin(), animations_.end(),
                                   [&](const auto& c) { return c.get() == cursor; }),
                    animations_.end());
  // The timer runs only while there are cursors; StartAnimation starts it again.
  if (animations_.empty()) animationTimer_.Stop();
}

bool TTavraHtmlViewCore::IsAnimatedImageInUse(const TTavraAnimatedImage* animation) const {
  return std::any_of(animations_.begin(), animations_.end(), [&](const auto& c) { return c->Image == animation; });
}

void TTavraHtmlViewCore::InvalidateDocumentRect(const TTavraPosition& box) {
  const auto scale = static_cast<float>(EffectiveScale());
  if (HostInvalidateRect)
    HostInvalidateRect(box.X * scale, (box.Y - scrollY_) * scale, box.Width * scale, box.Height * scale);
  else
    Invalidate();
}

void TTavraHtmlViewCore::AnimationTick() {
  TEventScope scope(*this);
  if (animations_.empty()) {
    animationTimer_.Stop();
    return;
  }
  const TTavraPosition visible{0, scrollY_, std::round(ViewWidth()), std::round(ViewHeight())};
  const uint64_t now = TickCount();
  bool running = false;
  for (size_t i = 0; i < animations_.size(); ++i) {
    TTavraAnimationCursor* cursor = animations_[i].get();
    // Read before Advance, so a cursor that finishes in this tick keeps the timer for one more.
    if (!cursor->Finished) running = true;
    if (!cursor->Advance(now)) continue;
    TTavraPosition bounds;
    auto* owner = static_cast<const TTavraElement*>(cursor->Owner);
    if (owner && owner->FirstRenderItem()) bounds = DocumentBorderBox(owner->FirstRenderItem());
    // Cursors outside the visible part still advance, but only boxes touching the view cause a
    // repaint.
    if (bounds.Width > 0 && bounds.Height > 0 && bounds.X <= visible.Right() && bounds.Right() >= visible.X &&
        bounds.Y <= visible.Bottom() && bounds.Bottom() >= visible.Y)
      InvalidateDocumentRect(bounds);
  }
  if (!running) animationTimer_.Stop();
}

void TTavraHtmlViewCore::PauseAnimations() {
  // With the timer already stopped nothing is moving, so a second call doesn't pause the cursors
  // again.
  if (!animationTimer_.Active() || animations_.empty()) return;
  const uint64_t now = TickCount();
  for (auto& cursor : animations_) cursor->Pause(now);
  animationTimer_.Stop();
}

void TTavraHtmlViewCore::ResumeAnimations() {
  if (animations_.empty()) return;
  const uint64_t now = TickCount();
  bool running = false;
  for (auto& cursor : animations_) {
    cursor->Resume(now);
    if (!cursor->Finished) running = true;
  }
  if (running && !animationTimer_.Active()) animationTimer_.Start(kAnimationInterval);
}

// ---- anchors ----

TTavraElement* TTavraHtmlViewCore::FindAnchorTarget(const std::string& name) const {
  if (!document_ || name.empty()) return nullptr;
  std::string value;
  for (const auto& element : document_->Elements) {
    element->GetAttr(value, "id", "");
    if (value == name) return element.get();
  }
  std::string tag;
  for (const auto& element : document_->Elements) {
    element->GetTagName(tag);
    if (tag != "a") continue;
    element->GetAttr(value, "name", "");
    if (value == name) return element.get();
  }
  return nullptr;
}

void TTavraHtmlViewCore::AnchorClicked(TTavraElement* element, const std::string& url) {
  // A lone "#" has no fragment and goes to OnAnchorClick like any other address.
  if (url.size() > 1 && url[0] == '#') {
    if (!document_) return;
    const std::string fragment = url.substr(1);
    TTavraElement* target = FindAnchorTarget(fragment);
    // The literal text is tried before the decoded one: "#a%20b" looks for "a%20b" first and then
    // for "a b".
    if (!target) target = FindAnchorTarget(UrlDecode(fragment));
    // A fragment without a target, or whose target has no box, is dropped and not passed to
    // OnAnchorClick.
    if (!target || !target->FirstRenderItem()) return;
    const float top = DocumentBorderBox(target->FirstRenderItem()).Y;
    // A target near the end of the page can't reach the top of the view; the scroll stops at
    // MaxScroll.
    SetScrollY(std::clamp(top, 0.0f, MaxScroll()));
    anchorJumpTime_ = TickCount();
    Invalidate();
    return;
  }
  if (OnAnchorClick) OnAnchorClick(Owner, element, url);
}

}  // namespace tavra
