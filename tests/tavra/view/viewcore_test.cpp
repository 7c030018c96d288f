// The view core without a window: reload rules, deferred frees, zoom steps, scroll clamping,
// keys, the overlay scroll bar with its fade and drag, edge auto-scroll, in-page anchors,
// pointer, selection, copy, focus and keys routed to the document, and timers that stop
// when the core goes away.
#include "tavra/view/viewcore.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tavra/base/htmltext.h"
#include "tavra/document/document.h"
#include "tavra/dom/htmltag.h"
#include "tavra/host/recordingcanvas.h"
#include "tavra/images/frames.h"

namespace tavra {
namespace {

constexpr const char* kTallPage = "<body style='margin:0'><div style='height:600px'>x</div>"
                                  "<div id=target style='height:200px'>y</div><div style='height:2200px'></div>";

class ViewCore : public ::testing::Test {
 protected:
  TTavraRecordingCanvas canvas;
  TTavraHtmlViewCore core{&canvas};
  float clientWidth = 300, clientHeight = 200;
  uint64_t tick = 1000;
  int invalidations = 0, scrollChanges = 0, beforeParse = 0, afterParse = 0;

  void SetUp() override {
    core.HostGetClientWidth = [this] { return clientWidth; };
    core.HostGetClientHeight = [this] { return clientHeight; };
    core.HostInvalidate = [this] { ++invalidations; };
    core.HostGetTickCount = [this] { return tick; };
    core.HostGetBackgroundColor = [] { return MakeWebColor(255, 255, 255, 255); };
    core.OnScrollChanged = [this](void*) { ++scrollChanges; };
    core.OnBeforeParse = [this](void*) { ++beforeParse; };
    core.OnAfterParse = [this](void*) { ++afterParse; };
  }
  void PaintAll() { core.Paint(0, 0, 0, clientWidth, clientHeight); }
  void LoadTall() {
    core.LoadFromString(kTallPage, "");
    PaintAll();
    ASSERT_EQ(core.ContentHeight(), 3000);
  }
};

TEST_F(ViewCore, ZoomStepsOfTheWheelAndTheKeys) {
  struct TStep {
    double Start;
    int32_t Delta;
    double Expected;
  } steps[] = {{1, 120, 1.1},  {1.1, 120, 1.21}, {1.05, -120, 1}, {1, -120, 1 / 1.1},
               {1 / 1.1, 120, 1}, {4, 120, 4},    {0.25, -120, 0.25}};
  for (const auto& s : steps) {
    core.SetZoom(s.Start);
    EXPECT_TRUE(core.MouseWheel(s.Delta, true, 10, 10));
    EXPECT_DOUBLE_EQ(core.Zoom(), s.Expected) << s.Start << " " << s.Delta;
  }
  core.SetZoom(10);
  EXPECT_EQ(core.Zoom(), 4);
  core.SetZoom(0.1);
  EXPECT_EQ(core.Zoom(), 0.25);
  invalidations = 0;
  core.SetZoom(2);
  core.SetZoom(2);
  EXPECT_EQ(invalidations, 1);
  EXPECT_TRUE(core.KeyDown(vk0, false, true));
  EXPECT_EQ(core.Zoom(), 1);
}

TEST_F(ViewCore, ReloadRules) {
  LoadTall();
  core.SetScrollY(100);
  scrollChanges = beforeParse = afterParse = 0;
  // An empty page: no parse events, but the old position and height are given up.
  core.LoadFromString("", "");
  EXPECT_EQ(core.Document(), nullptr);
  EXPECT_EQ(beforeParse + afterParse, 0);
  EXPECT_EQ(scrollChanges, 1);
  EXPECT_EQ(core.ScrollY(), 0);
  // A handler that loads another page: only the inner page is shown, parsed once.
  bool nested = false;
  core.OnBeforeParse = [&](void*) {
    ++beforeParse;
    if (!nested) {
      nested = true;
      core.LoadFromString("<p id=inner>inner</p>", "");
    }
  };
  core.LoadFromString("<p id=outer>outer</p>", "");
  EXPECT_EQ(beforeParse, 2);
  EXPECT_EQ(afterParse, 1);
  ASSERT_NE(core.Document(), nullptr);
  bool innerShown = false;
  std::string id;
  for (const auto& element : core.Document()->Elements) {
    element->GetAttr(id, "id", "");
    if (id == "inner") innerShown = true;
    EXPECT_NE(id, "outer");
  }
  EXPECT_TRUE(innerShown);
  // Text that is no page raises and leaves the view empty.
  EXPECT_THROW(core.LoadFromString(std::string("<p>\x01</p>"), ""), ETavraBinaryContent);
  EXPECT_EQ(core.Document(), nullptr);
  // A file name holding control bytes, made into a page by the text helpers, always loads.
  const std::string name = "disk\x01name\x1b.vhdx";
  EXPECT_NO_THROW(core.LoadFromString(FormatHtml("Cannot open %s", {name}), ""));
  EXPECT_NO_THROW(core.LoadFromString(TextToHtml(name), ""));
  EXPECT_NE(core.Document(), nullptr);
}

// A page loaded from inside an event of the old page: the old document lives until the
// outermost event ends.
TEST_F(ViewCore, ReplacedDocumentWaitsForTheOutermostEvent) {
  LoadTall();
  TTavraDocument* old = core.Document();
  size_t deferredInside = 0;
  int elementsInside = 0;
  core.OnBeforePaint = [&](void*) {
    if (core.Document() != old) return;
    core.LoadFromString("<p>new</p>", "");
    deferredInside = core.DeferredCount();
    elementsInside = static_cast<int>(old->Elements.size());  // still readable under ASan
  };
  PaintAll();
  EXPECT_EQ(deferredInside, 1u);
  EXPECT_GT(elementsInside, 0);
  EXPECT_EQ(core.DeferredCount(), 0u);
  EXPECT_EQ(core.EventDepth(), 0);
  EXPECT_NE(core.Document(), old);
}

// An SVG file is shown as a picture: its intrinsic size is kept, no parse events fire, and
// painting fills the background, then draws the picture over the whole view.
TEST_F(ViewCore, AnSvgPageIsDrawnOverTheBackground) {
  constexpr const char* kPicture =
      "<svg xmlns='http://www.w3.org/2000/svg' width='40' height='20'>"
      "<rect width='40' height='20' fill='#ff0000'/></svg>";
  LoadTall();
  beforeParse = afterParse = 0;
  core.LoadFromString(kPicture, "");
  EXPECT_EQ(core.Document(), nullptr);
  ASSERT_NE(core.SvgRenderer(), nullptr);
  EXPECT_EQ(core.SvgWidth(), 40);
  EXPECT_EQ(core.SvgHeight(), 20);
  EXPECT_EQ(beforeParse + afterParse, 0);
  canvas.Log.clear();
  PaintAll();
  const std::string log = canvas.Text();
  const size_t background = log.find("fillrect #ffffff at 0 0 size 300 200");
  const size_t picture = log.find("fill #ff0000");
  ASSERT_NE(background, std::string::npos) << log;
  ASSERT_NE(picture, std::string::npos) << log;
  EXPECT_LT(background, picture);
  // Fitted into 300 x 200 and centred: 300 x 150 from y 25.
  EXPECT_NE(log.find("fill #ff0000 nonzero: M 0 25 L 300 25 L 300 175 L 0 175 Z"), std::string::npos) << log;
  // Replaced from inside a paint: the picture waits for the paint to end, like a document.
  core.OnBeforePaint = [&](void*) {
    if (core.SvgRenderer()) core.LoadFromString("<p>page</p>", "");
    EXPECT_EQ(core.DeferredCount(), 1u);
  };
  core.LoadFromString(kPicture, "");
  PaintAll();
  EXPECT_EQ(core.DeferredCount(), 0u);
  EXPECT_EQ(core.SvgRenderer(), nullptr);
  EXPECT_EQ(core.SvgWidth(), 0);
}

TEST_F(ViewCore, ScrollClampingAndKeys) {
  core.LoadFromString(kTallPage, "");
  // Before the first layout the upper bound is not applied.
  core.SetScrollY(5000);
  EXPECT_EQ(core.ScrollY(), 5000);
  PaintAll();
  EXPECT_EQ(core.ScrollY(), 2800);  // clamped by the layout
  core.SetScrollY(-5);
  EXPECT_EQ(core.ScrollY(), 0);
  struct TKey {
    uint16_t Key;
    float From, Expected;
  } keys[] = {{vkEnd, 0, 2800},    {vkHome, 900, 0},     {vkPageDown, 0, 200}, {vkPageUp, 100, 0},
              {vkDown, 2790, 2800}, {vkUp, 0, 0},         {vkDown, 0, 40},      {vkPageDown, 2700, 2800}};
  for (const auto& k : keys) {
    core.SetScrollY(k.From);
    EXPECT_TRUE(core.KeyDown(k.Key, false, false));
    EXPECT_EQ(core.ScrollY(), k.Expected) << k.Key << " from " << k.From;
  }
  EXPECT_FALSE(core.KeyDown(0, false, false));
  // Wheel: 40 pixels a notch, never past the ends.
  core.SetScrollY(0);
  core.MouseWheel(-240, false, 10, 10);
  EXPECT_EQ(core.ScrollY(), 80);
  core.MouseWheel(1200, false, 10, 10);
  EXPECT_EQ(core.ScrollY(), 0);
  // A resize to the same CSS size does not lay out again; a taller view clamps the position.
  core.Resize();  // the first size report lays out again
  PaintAll();
  core.SetScrollY(2800);
  core.Resize();
  EXPECT_FALSE(core.LayoutPending());
  clientHeight = 200.4f;  // rounds to the same CSS size
  core.Resize();
  EXPECT_FALSE(core.LayoutPending());
  clientHeight = 400;
  core.Resize();
  PaintAll();
  EXPECT_EQ(core.ScrollY(), 2600);
  // Zoom 2: the view shows half as many CSS pixels.
  core.SetZoom(2);
  PaintAll();
  core.KeyDown(vkEnd, false, false);
  EXPECT_EQ(core.ScrollY(), core.ContentHeight() - 200);
}

TEST_F(ViewCore, ScrollBarGeometryFadeAndDrag) {
  core.LoadFromString("<body style='margin:0'><div style='height:600px'></div>", "");
  PaintAll();
  ASSERT_EQ(core.ContentHeight(), 600);
  EXPECT_FALSE(core.ScrollbarExists());  // auto: hidden until used
  const TTavraScrollbarGeometry g = core.ScrollbarGeometry();
  EXPECT_FLOAT_EQ(g.ThumbLength, 196.0f / 3);
  EXPECT_FLOAT_EQ(g.ThumbTop, 2);
  EXPECT_FLOAT_EQ(g.BarX, 294);
  // A wheel notch shows the bar at full strength; ten fade steps hide it.
  core.MouseWheel(-120, false, 10, 10);
  EXPECT_EQ(core.ScrollbarAlpha(), 1);
  EXPECT_TRUE(core.FadeTimerActive());
  for (int i = 0; i < 9; ++i) core.ScrollbarFadeTick();
  EXPECT_GT(core.ScrollbarAlpha(), 0);
  core.ScrollbarFadeTick();
  EXPECT_EQ(core.ScrollbarAlpha(), 0);
  EXPECT_FALSE(core.FadeTimerActive());
  // Hovering near the right edge shows it and keeps it.
  core.MouseMove(290, 100);
  EXPECT_TRUE(core.ScrollbarHover());
  EXPECT_EQ(core.ScrollbarAlpha(), 1);
  core.ScrollbarFadeTick();
  EXPECT_EQ(core.ScrollbarAlpha(), 1);
  // A press below the thumb scrolls one view height.
  core.SetScrollY(0);
  core.MouseDown(true, false, 296, 150);
  EXPECT_EQ(core.ScrollY(), 200);
  core.MouseUp(true, 296, 150);
  // Dragging the thumb to the bottom of the track gives the end exactly.
  const TTavraScrollbarGeometry at = core.ScrollbarGeometry();
  core.MouseDown(true, false, 296, static_cast<int32_t>(at.ThumbTop + 5));
  EXPECT_TRUE(core.DraggingThumb());
  core.MouseMove(296, 1000);
  EXPECT_EQ(core.ScrollY(), 400);
  core.MouseMove(296, -1000);
  EXPECT_EQ(core.ScrollY(), 0);
  core.MouseUp(true, 296, 0);
  EXPECT_FALSE(core.DraggingThumb());
  // Painting draws the thumb where the geometry says (the bar is shown while hovered).
  canvas.Log.clear();
  PaintAll();
  EXPECT_NE(canvas.Text().find("fillroundrect #808080a0 at 294 2 size 4 65.33"), std::string::npos) << canvas.Text();
}

TEST_F(ViewCore, EdgeAutoScroll) {
  LoadTall();
  core.SetScrollY(100);
  core.MouseDown(true, false, 100, 100);
  EXPECT_TRUE(core.MouseCaptured());
  core.MouseMove(120, 5);  // a fast move into the top band
  EXPECT_TRUE(core.AutoScrollTimerActive());
  EXPECT_EQ(core.AutoScrollSpeed(), -40);
  core.AutoScrollTick();
  EXPECT_EQ(core.ScrollY(), 60);
  EXPECT_EQ(core.AutoScrollSpeed(), -20);  // the boost decays
  for (int i = 0; i < 10; ++i) core.AutoScrollTick();
  EXPECT_EQ(core.ScrollY(), 0);
  EXPECT_FALSE(core.AutoScrollTimerActive());
  core.MouseMove(120, 100);
  EXPECT_FALSE(core.AutoScrollTimerActive());
  core.MouseUp(true, 120, 100);
  EXPECT_FALSE(core.MouseCaptured());
}

TEST_F(ViewCore, InPageAnchors) {
  LoadTall();
  std::vector<std::string> clicked;
  core.OnAnchorClick = [&](void*, TTavraElement*, const std::string& url) { clicked.push_back(url); };
  core.AnchorClicked(nullptr, "#target");
  EXPECT_EQ(core.ScrollY(), 600);
  core.AnchorClicked(nullptr, "#nothing");
  EXPECT_EQ(core.ScrollY(), 600);
  // The wheel rests for 200 ms after a jump.
  core.MouseWheel(-120, false, 10, 10);
  EXPECT_EQ(core.ScrollY(), 600);
  tick += 200;
  core.MouseWheel(-120, false, 10, 10);
  EXPECT_EQ(core.ScrollY(), 640);
  core.AnchorClicked(nullptr, "#");
  core.AnchorClicked(nullptr, "other.html#x");
  EXPECT_EQ(clicked, (std::vector<std::string>{"#", "other.html#x"}));
  EXPECT_EQ(core.ScrollY(), 640);
}

// Presses, drags and releases reach the document in its own coordinates (the scroll offset
// added); copying goes through the host's clipboard callback.
class ViewCoreInput : public ViewCore {
 protected:
  std::vector<std::string> clipboard, clicks;
  std::vector<TTavraCursorKind> cursors;

  void SetUp() override {
    ViewCore::SetUp();
    core.HostSetClipboardText = [this](const std::string& text) { clipboard.push_back(text); };
    core.HostSetCursor = [this](TTavraCursorKind kind) { cursors.push_back(kind); };
    // Clicks reach the host through the element click; the first element asked claims it.
    core.OnElementClick = [this](void*, TTavraElement* element) {
      std::string tag;
      element->GetTagName(tag);
      clicks.push_back(tag);
      return true;
    };
  }
  void Load(const std::string& html) {
    core.LoadFromString(html, "");
    PaintAll();
    ASSERT_NE(core.Document(), nullptr);
  }
  std::string Selected() const {
    std::string text;
    core.Document()->GetSelectedText(text);
    return text;
  }
  void Drag(int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
    core.MouseDown(true, false, x1, y1);
    core.MouseMove((x1 + x2) / 2, (y1 + y2) / 2);
    core.MouseMove(x2, y2);
    core.MouseUp(true, x2, y2);
  }
};

constexpr const char* kTextPage =
    "<body style='margin:0'><p style='margin:0'>alpha beta gamma</p>"
    "<p style='margin:0;cursor:pointer'><a href='other.html'>link</a> tail</p>"
    "<p style='margin:0'>last words</p>";

TEST_F(ViewCoreInput, DragSelectsAndCtrlCCopies) {
  Load(kTextPage);
  // Nothing selected: Ctrl+C is swallowed and the clipboard is left alone.
  EXPECT_TRUE(core.KeyDown(vkC, false, true));
  EXPECT_TRUE(clipboard.empty());
  Drag(1, 8, 290, 8);
  EXPECT_TRUE(core.Document()->HasSelection());
  EXPECT_FALSE(core.MouseCaptured());
  EXPECT_TRUE(core.KeyDown(vkC, false, true));
  EXPECT_EQ(clipboard, (std::vector<std::string>{"alpha beta gamma"}));
  // A drag over two lines takes the end of the first and the start of the second.
  Drag(1, 8, 1, 50);
  EXPECT_EQ(Selected().substr(0, 17), "alpha beta gamma\n") << Selected();
  EXPECT_NE(Selected().find("link"), std::string::npos) << Selected();
  // A new press clears the old selection.
  core.MouseDown(true, false, 1, 8);
  EXPECT_FALSE(core.Document()->HasSelection());
  core.MouseUp(true, 1, 8);
  // Ctrl+A selects the whole page, and the view paints the highlight under every run.
  EXPECT_TRUE(core.KeyDown(vkA, false, true));
  EXPECT_EQ(Selected(), "alpha beta gamma\nlink tail\nlast words");
  canvas.Log.clear();
  PaintAll();
  size_t highlights = 0;
  for (size_t at = canvas.Text().find("fillrect #3399ff66"); at != std::string::npos;
       at = canvas.Text().find("fillrect #3399ff66", at + 1))
    ++highlights;
  EXPECT_EQ(highlights, 7u) << canvas.Text();  // alpha, beta, gamma, link, tail, last, words
  const std::string allPainted = canvas.Text();
  // Part of a run: the highlight covers the selected bytes only.
  Drag(1, 8, 20, 8);
  const std::string part = Selected();
  ASSERT_FALSE(part.empty());
  ASSERT_LT(part.size(), 5u);
  EXPECT_EQ(std::string("alpha").substr(0, part.size()), part);
  canvas.Log.clear();
  PaintAll();
  auto firstHighlightWidth = [](const std::string& log) {
    const size_t at = log.find("fillrect #3399ff66");
    const size_t size = at == std::string::npos ? at : log.find(" size ", at);
    return size == std::string::npos ? -1.0f : std::stof(log.substr(size + 6));
  };
  EXPECT_GT(firstHighlightWidth(canvas.Text()), 0);
  EXPECT_LT(firstHighlightWidth(canvas.Text()), firstHighlightWidth(allPainted)) << canvas.Text();
  core.MouseDown(true, false, 1, 8);
  core.MouseUp(true, 1, 8);
  canvas.Log.clear();
  PaintAll();
  EXPECT_EQ(canvas.Text().find("#3399ff66"), std::string::npos);
}

TEST_F(ViewCoreInput, ClicksAndDragsOverALink) {
  std::vector<std::string> anchors;
  core.OnAnchorClick = [&](void*, TTavraElement*, const std::string& url) { anchors.push_back(url); };
  Load(kTextPage);
  // The pointer over the second line takes its cursor.
  core.MouseMove(10, 25);
  ASSERT_FALSE(cursors.empty());
  EXPECT_EQ(cursors.back(), TTavraCursorKind::ckPointer);
  core.MouseMove(10, 8);
  EXPECT_EQ(cursors.back(), TTavraCursorKind::ckDefault);
  // A press and release on the link is a click.
  core.MouseDown(true, false, 5, 25);
  core.MouseUp(true, 5, 25);
  EXPECT_EQ(clicks, (std::vector<std::string>{"a"}));
  ASSERT_EQ(anchors.size(), 1u);
  EXPECT_NE(anchors[0].find("other.html"), std::string::npos) << anchors[0];
  // A drag that starts on the link and selects text is no click.
  Drag(5, 25, 200, 25);
  EXPECT_TRUE(core.Document()->HasSelection());
  EXPECT_EQ(clicks.size(), 1u);
  EXPECT_EQ(anchors.size(), 1u);
  // Leaving the view resets the cursor.
  core.MouseLeave();
  EXPECT_EQ(cursors.back(), TTavraCursorKind::ckDefault);
}

TEST_F(ViewCoreInput, DoublePressSelectsAWordAndDragsByWords) {
  Load(kTextPage);
  core.MouseDown(true, false, 60, 8);
  core.MouseUp(true, 60, 8);
  core.MouseDown(true, true, 60, 8);
  EXPECT_TRUE(core.MouseCaptured());
  const std::string word = Selected();
  EXPECT_TRUE(word == "alpha" || word == "beta") << word;
  // Dragging on extends by whole text elements: the word under the end is taken whole.
  core.MouseMove(290, 8);
  core.MouseUp(true, 290, 8);
  EXPECT_EQ(Selected().substr(Selected().size() - 5), "gamma") << Selected();
  EXPECT_EQ(Selected().substr(0, word.size()), word);
}

TEST_F(ViewCoreInput, TheScrollOffsetIsAddedToPointerPositions) {
  LoadTall();
  core.SetScrollY(590);  // the "y" line sits at view y 10..
  Drag(0, 15, 250, 15);
  EXPECT_EQ(Selected(), "y");
  core.KeyDown(vkC, false, true);
  EXPECT_EQ(clipboard, (std::vector<std::string>{"y"}));
  // Holding the pointer in the bottom band while selecting scrolls and keeps extending.
  core.MouseDown(true, false, 0, 15);
  core.MouseMove(250, 195);
  EXPECT_TRUE(core.AutoScrollTimerActive());
  core.AutoScrollTick();
  EXPECT_GT(core.ScrollY(), 590);
  core.MouseUp(true, 250, 195);
  EXPECT_FALSE(core.AutoScrollTimerActive());
  EXPECT_EQ(Selected().substr(0, 1), "y");
}

// Focusable stand-ins for form controls, logging what reaches them.
class TLogField : public TTavraHtmlTag {
 public:
  TLogField(TTavraDocument* document, std::vector<std::string>* log) : TTavraHtmlTag(document), log_(log) {}
  bool IsFocusable() const override { return true; }
  // A form control takes the focus when pressed.
  bool OnLButtonDown() override {
    GetDocument()->SetFocus(this);
    return TTavraHtmlTag::OnLButtonDown();
  }
  bool OnKeyDown(int32_t key, int32_t shiftState) override {
    Note("key " + std::to_string(key) + " " + std::to_string(shiftState));
    return true;
  }
  bool OnTextInput(std::string_view text) override {
    Note("text " + std::string(text));
    return true;
  }
  bool OnMouseDrag(float, float) override {
    Note("drag");
    return true;
  }
  bool OnDoubleClick() override {
    Note("double");
    return true;
  }

 private:
  void Note(const std::string& what) {
    std::string id;
    GetAttr(id, "id", "");
    log_->push_back(what + " " + id);
  }
  std::vector<std::string>* log_;
};

TEST_F(ViewCoreInput, TabKeysAndTextReachTheFocusedField) {
  std::vector<std::string> log;
  core.Container().OnCreateElement = [&](const std::string& tag, const TTavraAttributeMap&,
                                         TTavraDocument* document) -> TTavraElement* {
    return tag == "x-field" ? new TLogField(document, &log) : nullptr;
  };
  int resets = 0, caretMoves = 0;
  core.HostResetCaretBlink = [&] { ++resets; };
  core.HostCaretMoved = [&] { ++caretMoves; };
  Load("<body style='margin:0'><x-field id=a style='display:block;height:20px'></x-field>"
       "<p style='margin:0'>words</p><x-field id=b style='display:block;height:20px'></x-field>"
       "<div style='height:900px'></div>");
  auto focusedId = [&] {
    std::string id;
    if (core.Document()->GetFocused()) core.Document()->GetFocused()->GetAttr(id, "id", "");
    return id;
  };
  // Without focus keys scroll the view and text is not consumed.
  EXPECT_FALSE(core.TextInput("q"));
  EXPECT_TRUE(core.KeyDown(vkDown, false, false));
  EXPECT_EQ(core.ScrollY(), 40);
  core.SetScrollY(0);
  EXPECT_TRUE(core.KeyDown(vkTab, false, false));
  EXPECT_EQ(focusedId(), "a");
  EXPECT_TRUE(core.KeyDown(vkTab, false, false));
  EXPECT_EQ(focusedId(), "b");
  // Past the last field the key is left to the toolkit.
  EXPECT_FALSE(core.KeyDown(vkTab, false, false));
  EXPECT_EQ(focusedId(), "b");
  EXPECT_TRUE(core.KeyDown(vkTab, true, false));
  EXPECT_EQ(focusedId(), "a");
  // The focused field takes keys before the view scrolls, and committed text.
  const int resetsBefore = resets;
  EXPECT_TRUE(core.KeyDown(vkDown, true, false));
  EXPECT_EQ(core.ScrollY(), 0);
  EXPECT_TRUE(core.TextInput("\xC3\xA9t\xC3\xA9"));
  EXPECT_FALSE(core.TextInput(""));
  EXPECT_EQ(log, (std::vector<std::string>{"key 40 1 a", "text \xC3\xA9t\xC3\xA9 a"}));
  EXPECT_EQ(resets - resetsBefore, 2);
  EXPECT_EQ(caretMoves, 2);
  // Entering the view with Shift+Tab focuses its last field, with Tab its first.
  core.FocusFromTab(true);
  EXPECT_EQ(focusedId(), "b");
  core.FocusFromTab(false);
  EXPECT_EQ(focusedId(), "a");
  // A press into a field focuses it; a drag goes to it instead of selecting.
  log.clear();
  core.MouseDown(true, false, 10, 50);
  EXPECT_EQ(focusedId(), "b");
  core.MouseMove(40, 50);
  core.MouseUp(true, 40, 50);
  core.MouseDown(true, true, 10, 50);
  core.MouseUp(true, 10, 50);
  EXPECT_EQ(log, (std::vector<std::string>{"drag b", "double b"}));
  EXPECT_FALSE(core.Document()->HasSelection());
  // The caret blinks a focused field with a repaint.
  invalidations = 0;
  const bool visible = core.Container().CaretVisible;
  core.CaretBlink();
  EXPECT_NE(core.Container().CaretVisible, visible);
  EXPECT_EQ(invalidations, 1);
}

// The core goes away while an animation plays and the scroll timers run: nothing fires
// afterwards (ASan would report a use of the freed core).
// The input method's cursor follows the focused text field's caret: zoomed, scaled and
// moved by the scroll offset; nothing without a focused field.
TEST_F(ViewCoreInput, TheInputMethodCursorFollowsTheCaret) {
  core.HostGetScaleFactor = [] { return 2.0f; };
  Load("<body style='margin:0'><div style='height:100px'></div><input id=f value='abc'>"
       "<div style='height:900px'></div>");
  int32_t x = 0, y = 0, h = 0;
  EXPECT_FALSE(core.ImeCaret(x, y, h));
  ASSERT_TRUE(core.KeyDown(vkTab, false, false));
  float cx = 0, cy = 0, ch = 0;
  ASSERT_TRUE(core.Document()->GetCaretRect(cx, cy, ch));
  // Inside the field, which starts 100 pixels down.
  EXPECT_GE(cy, 100);
  EXPECT_LT(cy, 140);
  EXPECT_GT(ch, 5);
  ASSERT_TRUE(core.ImeCaret(x, y, h));
  EXPECT_EQ(y, std::lround(cy * 2));
  EXPECT_EQ(h, std::lround(ch * 2));
  core.SetZoom(1.5);
  PaintAll();
  core.SetScrollY(30);
  ASSERT_TRUE(core.Document()->GetCaretRect(cx, cy, ch));
  ASSERT_TRUE(core.ImeCaret(x, y, h));
  EXPECT_EQ(y, std::lround((cy - core.ScrollY()) * 3));
  EXPECT_EQ(x, std::lround(cx * 3));
  // Typing moves the caret right.
  const float before = cx;
  EXPECT_TRUE(core.TextInput("xyz"));
  ASSERT_TRUE(core.Document()->GetCaretRect(cx, cy, ch));
  EXPECT_GT(cx, before);
}

TEST(ViewCoreLifetime, TimersStopWithTheCore) {
  TTavraRecordingCanvas canvas;
  TTavraAnimatedImage animation;
  animation.AddFrame(1, 10);
  animation.AddFrame(2, 10);
  int ticks = 0;
  {
    TTavraHtmlViewCore core(&canvas);
    core.HostGetClientWidth = [] { return 300.0f; };
    core.HostGetClientHeight = [] { return 200.0f; };
    core.HostInvalidate = [&] { ++ticks; };
    core.LoadFromString(kTallPage, "");
    core.Paint(0, 0, 0, 300, 200);
    TTavraAnimationCursor* cursor = core.Container().StartAnimation(nullptr, &animation);
    ASSERT_NE(cursor, nullptr);
    EXPECT_TRUE(core.AnimationTimerActive());
    EXPECT_EQ(core.AnimationCount(), 1u);
    core.MouseWheel(-120, false, 1, 1);  // starts the fade timer
    core.MouseDown(true, false, 100, 100);
    core.MouseMove(100, 195);  // and the auto-scroll timer
    EXPECT_TRUE(core.FadeTimerActive());
    EXPECT_TRUE(core.AutoScrollTimerActive());
    // Let the timers run a little on the main loop.
    const gint64 end = g_get_monotonic_time() + 120000;
    while (g_get_monotonic_time() < end) g_main_context_iteration(nullptr, FALSE);
  }
  const int before = ticks;
  const gint64 end = g_get_monotonic_time() + 150000;
  while (g_get_monotonic_time() < end) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(ticks, before);
}

}  // namespace
}  // namespace tavra
