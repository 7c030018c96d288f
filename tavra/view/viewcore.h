#pragma once
// The heart of the HTML view, apart from any widget: the page text, the document built from
// it, the host container, scroll position and zoom, the overlay scroll bar with its fade,
// pointer, wheel and keys, edge auto-scroll, animations and in-page anchors. The control
// that hosts it answers the host callbacks and forwards paint, size and input; positions
// arrive in device pixels, the core works in CSS pixels (device / EffectiveScale).
//
// Entry points that can run page code count themselves in EventDepth; a document replaced
// while one runs waits in the deferred list until the outermost one ends, so a click that
// loads a new page never frees the page still on the call stack.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tavra/base/types.h"
#include "tavra/cairo/nativecontainer.h"
#include "tavra/paint/paintorder.h"
#include "toolkit/timer.h"

namespace tavra {

class TTavraDocument;
class TTavraElement;
class TTavraAnimationCursor;
class TTavraSvgCanvasRenderer;

enum class TTavraCursorKind : uint8_t { ckDefault, ckPointer, ckText, ckCrosshair, ckMove };
enum class TTavraScrollbarVisibility : uint8_t { svAlways, svNever, svAuto };

// Virtual key codes the core understands.
enum : uint16_t {
  vkTab = 9,
  vkPageUp = 33,
  vkPageDown = 34,
  vkEnd = 35,
  vkHome = 36,
  vkUp = 38,
  vkDown = 40,
  vk0 = 48,
  vkA = 65,
  vkC = 67
};

constexpr double kMinZoom = 0.25, kMaxZoom = 4;
// Pixels a wheel notch or an arrow key scrolls.
constexpr float kLineScroll = 40;
// Wheel events this many milliseconds after an in-page jump are ignored.
constexpr uint64_t kAnchorWheelPause = 200;
constexpr unsigned kAnimationInterval = 33, kAutoScrollInterval = 50, kFadeInterval = 50;

struct TTavraScrollbarSettings {
  int32_t Width = 4;
  int32_t Margin = 2;
  int32_t MinThumbSize = 16;
  TTavraWebColor ThumbColor{128, 128, 128, 160, 0};
  TTavraWebColor TrackColor{0, 0, 0, 0, 0};
  TTavraScrollbarVisibility Visibility = TTavraScrollbarVisibility::svAuto;
  std::function<void()> OnChange;
};

// Where the bar is, in view CSS pixels.
struct TTavraScrollbarGeometry {
  float Track = 0, ThumbLength = 0, ThumbTop = 0, BarX = 0;
};

class TTavraHtmlViewCore {
 public:
  using TNotify = std::function<void(void* sender)>;

  explicit TTavraHtmlViewCore(TTavraCanvas* canvas);
  ~TTavraHtmlViewCore();
  TTavraHtmlViewCore(const TTavraHtmlViewCore&) = delete;
  TTavraHtmlViewCore& operator=(const TTavraHtmlViewCore&) = delete;

  // Loading. Each raises ETavraBinaryContent for text that is not a page (the view is
  // then empty).
  void SetLines(const std::string& text);
  void SetBaseUrl(const std::string& url);
  void SetUserCss(const std::string& css);
  void LoadFromString(const std::string& html, const std::string& baseUrl);
  void ReloadIfLines();
  void AddImage(const std::string& name, std::string_view bytes);
  void Reload();

  void SetZoom(double value);
  double EffectiveScale() const;
  TTavraColorScheme GetColorScheme() const;
  void SetColorScheme(TTavraColorScheme scheme);
  void Resize();
  void SetScrollY(float y);
  void ClampScroll(float viewHeight);
  // The repaint area in device pixels; context is the widget's cairo context.
  void Paint(TTavraDeviceContext context, float x, float y, float width, float height);

  // Input (device pixels).
  void MouseDown(bool left, bool isDouble, int32_t x, int32_t y);
  void MouseMove(int32_t x, int32_t y);
  void MouseUp(bool left, int32_t x, int32_t y);
  void MouseLeave();
  bool MouseWheel(int32_t delta, bool ctrl, int32_t x, int32_t y);
  bool KeyDown(uint16_t key, bool shift, bool ctrl);
  // Committed text (typed or from the input method) for the focused element.
  bool TextInput(const std::string& text);
  // The control gained focus by Tab (or Shift+Tab): the first (last) field takes it.
  void FocusFromTab(bool backwards);
  void CaretBlink();

  // The scroll bar.
  bool ScrollbarExists() const;
  TTavraScrollbarGeometry ScrollbarGeometry() const;
  TTavraPosition ScrollbarRect() const;
  void ShowScrollbar();
  void StartScrollbarFade();
  void ScrollbarFadeTick();
  void AutoScrollTick();
  void StopAutoScroll();

  // Animations and anchors.
  void AnimationTick();
  void PauseAnimations();
  void ResumeAnimations();
  void AnchorClicked(TTavraElement* element, const std::string& url);

  // Host callbacks.
  std::function<void()> HostInvalidate;
  std::function<void(float x, float y, float width, float height)> HostInvalidateRect;
  std::function<void(TTavraCursorKind kind)> HostSetCursor;
  std::function<void()> HostSetFocus;
  std::function<float()> HostGetClientWidth;
  std::function<float()> HostGetClientHeight;
  std::function<float()> HostGetScaleFactor;
  std::function<TTavraWebColor()> HostGetBackgroundColor;
  std::function<void(const std::string& text)> HostSetClipboardText;
  std::function<uint64_t()> HostGetTickCount;
  std::function<bool()> HostIsFocused;
  std::function<void()> HostResetCaretBlink;
  std::function<void()> HostCaretMoved;

  // User events; sender is Owner.
  std::function<void(void* sender, TTavraElement* element, const std::string& url)> OnAnchorClick;
  std::function<bool(void* sender, TTavraElement* element)> OnElementClick;
  std::function<void(void* sender, const std::string& url, std::string& bytes, bool& success)> OnFetchUrl;
  TNotify OnBeforeParse, OnAfterParse, OnBeforePaint, OnAfterPaint, OnScrollChanged;
  void* Owner = nullptr;

  TTavraDocument* Document() const { return document_.get(); }
  // The picture of an SVG page (null otherwise) and its intrinsic size in user units.
  TTavraSvgCanvasRenderer* SvgRenderer() const { return svgRenderer_.get(); }
  float SvgWidth() const { return svgWidth_; }
  float SvgHeight() const { return svgHeight_; }
  TTavraNativeContainer& Container() { return *container_; }
  TTavraScrollbarSettings& ScrollbarSettings() { return scrollbar_; }
  const std::string& Lines() const { return lines_; }
  const std::string& BaseUrl() const { return baseUrl_; }
  const std::string& UserCss() const { return userCss_; }
  float ScrollY() const { return scrollY_; }
  float ContentHeight() const { return contentHeight_; }
  double Zoom() const { return zoom_; }
  // Where the input method's cursor goes: the focused text field's caret in device pixels
  // of the client area (zoomed, scaled, scrolled), one pixel wide; false without one.
  bool ImeCaret(int32_t& x, int32_t& y, int32_t& height) const;
  bool LayoutPending() const { return layoutPending_; }
  int32_t ReloadCount() const { return reloadCount_; }
  int32_t EventDepth() const { return eventDepth_; }
  size_t DeferredCount() const { return deferred_.size() + deferredSvg_.size(); }
  size_t AnimationCount() const { return animations_.size(); }
  float ScrollbarAlpha() const { return scrollbarAlpha_; }
  bool ScrollbarHover() const { return scrollbarHover_; }
  bool DraggingThumb() const { return draggingThumb_; }
  bool MouseCaptured() const { return mouseCaptured_; }
  float AutoScrollSpeed() const { return autoScrollSpeed_; }
  bool AnimationTimerActive() const { return animationTimer_.Active(); }
  bool AutoScrollTimerActive() const { return autoScrollTimer_.Active(); }
  bool FadeTimerActive() const { return fadeTimer_.Active(); }

 private:
  class TEventScope;
  void EndEvent();
  void ReleaseDocument();
  void MediaChanged();
  void Invalidate();
  void InvalidateScrollbar();
  void InvalidateDocumentRect(const TTavraPosition& box);
  void FireScrollChanged();
  float ViewWidth() const;
  float ViewHeight() const;
  float MaxScroll() const;
  uint64_t TickCount() const;
  // Scrolls the view (keys, wheel): with the fade rule under auto visibility.
  void ScrollViewTo(float target);
  void UpdateAutoScroll(int32_t y, int32_t distance, float viewHeight);
  void UpdateCursor();
  // Drags the focused field, or extends the selection, to a view point (CSS pixels).
  void ExtendAt(float x, float y);
  void ResetCaret();
  void CaretMoved();
  void PaintScrollbar(const TTavraPosition& clip);
  TTavraAnimationCursor* StartAnimation(TTavraElement* owner, TTavraAnimatedImage* animation);
  void StopAnimation(TTavraAnimationCursor* cursor);
  bool IsAnimatedImageInUse(const TTavraAnimatedImage* animation) const;
  TTavraElement* FindAnchorTarget(const std::string& name) const;
  static void DocumentChanged(void* self, TTavraDocument* document);

  TTavraCanvas* canvas_;
  std::unique_ptr<TTavraNativeContainer> container_;
  std::unique_ptr<TTavraDocument> document_;
  // Kept from frame to frame: its plan of the boxes lasts until the next layout.
  TTavraPainter painter_;
  std::vector<std::unique_ptr<TTavraDocument>> deferred_;
  std::unique_ptr<TTavraSvgCanvasRenderer> svgRenderer_;
  std::vector<std::unique_ptr<TTavraSvgCanvasRenderer>> deferredSvg_;
  float svgWidth_ = 0, svgHeight_ = 0;
  std::string lines_;
  std::string baseUrl_;
  std::string userCss_;
  bool layoutPending_ = true;
  float scrollY_ = 0;
  float contentHeight_ = 0;
  double zoom_ = 1;
  TTavraScrollbarSettings scrollbar_;
  bool mouseCaptured_ = false, wordSelection_ = false, draggingThumb_ = false, selectionPending_ = false;
  float thumbGrabOffset_ = 0;
  float autoScrollSpeed_ = 0;
  int32_t autoScrollStep_ = 20, autoScrollBoost_ = 0, autoScrollEdge_ = 10, autoScrollMoveThreshold_ = 3,
          autoScrollMaxBoost_ = 3;
  int32_t lastMouseX_ = 0, lastMouseY_ = 0;
  // Areas the document asks to repaint; the view repaints whole, so it is only cleared.
  std::vector<TTavraPosition> redrawBoxes_;
  uint64_t anchorJumpTime_ = 0;
  int32_t eventDepth_ = 0;
  int32_t lastLayoutWidth_ = -1, lastLayoutHeight_ = -1;
  double lastLayoutScale_ = 0;
  int32_t reloadCount_ = 0;
  float scrollbarAlpha_ = 0;
  bool scrollbarHover_ = false;
  std::vector<std::unique_ptr<TTavraAnimationCursor>> animations_;
  // Declared last: destroyed first, so no tick reaches a half-destroyed core.
  pelmor::toolkit::TTimer autoScrollTimer_;
  pelmor::toolkit::TTimer fadeTimer_;
  pelmor::toolkit::TTimer animationTimer_;
};

}  // namespace tavra
