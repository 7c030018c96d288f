#pragma once
// One loaded page: the element tree built from HTML text (the document owns every element),
// the three style sheets (built-in user-agent or the host's master CSS, the page's own CSS,
// the host's user CSS), the cascade in the order user-agent, presentational attributes,
// page, user, style attribute; the font cache, the media environment and restyling, both
// from scratch and after a state change such as hover. Content never raises: bad HTML is
// repaired by the parser, CSS that does not parse leaves properties unset. A failure of the
// host (an exception from a container hook) frees the half-built document and passes on.
//
// The elements asked for by the tag table that have no class of their own yet are plain
// tags; the document gives style elements their CSS text and makes its own text runs.
// The document builds the render tree (rendertree.cpp: the elements' boxes, anonymous
// table boxes, then the layout engine's own normalisation) when it is laid out and
// RenderTreeInvalid is set, and lays it out for a width (documentlayout.cpp). Painting
// and input come with their layers.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tavra/css/fonts.h"
#include "tavra/css/stylesheet.h"
#include "tavra/dom/element.h"
#include "tavra/dom/htmlnode.h"
#include "tavra/base/types.h"
#include "tavra/host/container.h"

namespace tavra {

class TTavraHitTester;

struct TTavraFontItem {
  TTavraFontHandle Handle = 0;
  TTavraFontMetrics Metrics{};
};

// A style text of the page, collected by a whole-tree pass and parsed right after it.
// Text is what its element keeps (a style element's content, a linked sheet's text): a
// sheet is not copied once more for its parse, and the pointer goes before its element does.
struct TTavraCssText {
  const std::string* Text;
  std::string BaseUrl;
  std::string Media;
};

// The built-in user-agent sheet and the quirks-mode table rule.
extern const char* const kTavraUserAgentCss;
extern const char* const kTavraQuirksCss;

// Elements nest at most this deep in a document; deeper element nodes are dropped with
// their subtrees (the parser already keeps far below it).
constexpr int32_t kMaxDocumentDepth = 1024;

class TTavraDocument {
 public:
  using TRenderTreeHook = void (*)(void* userData, TTavraDocument* document);

  explicit TTavraDocument(TTavraContainer* container);
  ~TTavraDocument();
  TTavraDocument(const TTavraDocument&) = delete;
  TTavraDocument& operator=(const TTavraDocument&) = delete;

  // Parses html and builds the styled document. An empty master text selects the built-in
  // sheet. The container is borrowed and may be null.
  static std::unique_ptr<TTavraDocument> CreateFromHtml(std::string_view html, TTavraContainer* container,
                                                        std::string_view masterCss, std::string_view userCss);

  void AddElement(std::unique_ptr<TTavraElement> element);
  TTavraElement* CreateElement(const std::string& tagName, const TTavraAttributeMap& attributes);
  // Appends the elements made for node (and its subtree) to list; split cuts text into
  // words and white-space runs through the container. A style element takes its text out
  // of the tree, which is left without it.
  void BuildElements(TTavraHtmlNode* node, TTavraElementList& list, bool split);
  // A style text for the pass that collects them; text is kept by the element that adds it
  // (see TTavraCssText).
  void AddCssText(const std::string* text, std::string_view baseUrl, std::string_view media);
  TTavraFontHandle GetFont(const TTavraFontDescription& description, TTavraFontMetrics& metrics);
  bool MatchesLang(std::string_view language) const;
  bool MediaChanged();
  void RequestRestyle();
  void Restyle();
  // After a state change (hover, focus, a checked box): re-applies the rules of the
  // elements whose state-dependent rules now match differently, and computes their styles
  // again. True when something changed.
  bool RefreshStyles();
  // Moves the hover state to element (null: nowhere) and refreshes the styles.
  bool SetHovered(TTavraElement* element);
  void RemoveSubtree(TTavraElement* element);
  void ForgetElement(TTavraElement* element);
  void InvalidateRenderTree();
  void AddTableBox(TTavraRenderItem* item) { TableBoxes.push_back(item); }
  // The element whose id is name (lower-cased first in quirks mode), anonymous and
  // generated boxes left out; null when none (anchors.cpp).
  TTavraElement* FindById(std::string_view name) const;
  // The target of a link to a fragment: by id first, else the first element whose name
  // attribute is exactly name.
  TTavraElement* FindAnchorTarget(std::string_view name) const;

  // The render tree: built from Root; built again from scratch (the anonymous boxes of the
  // last build freed) when it was marked invalid.
  void BuildRenderTree();
  void RebuildRenderTree();
  TTavraRenderItem* GetRootRenderItem() const { return RenderRoot.get(); }
  // Lays the document out for a width; returns the width the root box took.
  float Layout(float width);
  float GetContentHeight() const { return ContentHeight; }
  // A length in pixels for a font; percentages against base.
  float ToPixels(const TTavraCssLength& length, const TTavraFontMetrics& metrics, float base) const;
  // The x of an item's content box in the document (scroll offsets of its ancestors taken).
  static float AbsoluteX(const TTavraRenderItem* item);

  // Input (documentinput.cpp). Points are document pixels (x, y) with the client position
  // the view shows them at (clientX, clientY): fixed boxes are hit in client coordinates.
  // The pointer calls answer true when element styles changed, so that the view repaints;
  // the redraw list is the view's and is left as it is.
  TTavraElement* ElementAtPoint(float x, float y, float clientX, float clientY);
  // The text run under the point, or else the nearest one.
  TTavraElement* TextElementAtPoint(float x, float y, float clientX, float clientY);
  bool OnMouseMove(std::vector<TTavraPosition>* redraw, float x, float y, float clientX, float clientY);
  bool OnMouseLeave(std::vector<TTavraPosition>* redraw);
  bool OnLButtonDown(std::vector<TTavraPosition>* redraw, float x, float y, float clientX, float clientY);
  bool OnLButtonUp(std::vector<TTavraPosition>* redraw, float x, float y, float clientX, float clientY);
  // 120 a wheel step, positive up: to the element under the pointer, else to the nearest
  // scroll view that can move. True when the wheel was used.
  bool MouseWheel(float delta, float x, float y, float clientX, float clientY);
  void SetFocus(TTavraElement* element);
  TTavraElement* GetFocused() const { return Focused; }
  bool FocusNext(bool wrap);
  bool FocusPrevious(bool wrap);
  // The caret of the focused text field in document coordinates with its font height;
  // false when no text field has the focus. The view places the input method's window there.
  bool GetCaretRect(float& x, float& y, float& height) const;
  // Keys, text and drags go to the focused element (a form control handles them itself).
  bool KeyDown(int32_t key, int32_t shiftState);
  bool TextInput(std::string_view text);
  bool DoubleClickFocused();
  bool DragFocused(float x, float y);
  bool IsInHiddenSubtree(const TTavraElement* element) const;
  bool CanTakeFocus(const TTavraElement* element) const;
  static TTavraElement* EnclosingBlock(const TTavraElement* element);
  // The byte offset in a text element's display text nearest to the document x; y picks
  // the line of a run cut over several.
  int32_t CharIndexAt(const TTavraElement* element, float x, float y);
  void BeginSelection(float x, float y, float clientX, float clientY);
  bool ExtendSelection(float x, float y, float clientX, float clientY);
  bool ExtendWordSelection(float x, float y, float clientX, float clientY);
  bool SelectTextAt(float x, float y, float clientX, float clientY);
  void EndSelection() { Selecting = false; }
  void SelectAll();
  void ClearSelection();
  bool HasSelection() const { return !Selected.empty(); }
  void UpdateSelection();
  bool GetSelectionRange(const TTavraElement* element, int32_t& from, int32_t& to) const;
  void GetSelectedText(std::string& text) const;
  TTavraHitTester& HitTester();

  TTavraElement* Root = nullptr;
  std::unique_ptr<TTavraRenderItem> RenderRoot;
  TTavraContainer* Container = nullptr;
  std::map<std::string, TTavraFontItem> Fonts;
  std::vector<TTavraCssText> CssTexts;
  std::unique_ptr<TTavraStylesheet> AuthorSheet;
  std::unique_ptr<TTavraStylesheet> MasterSheet;
  std::unique_ptr<TTavraStylesheet> UserSheet;
  std::unique_ptr<TTavraFontFaceRegistry> FontFaces;
  float ContentWidth = 0, ContentHeight = 0;
  std::vector<TTavraPosition> FixedBoxes;
  TTavraElement* Hovered = nullptr;
  TTavraElement* Pressed = nullptr;
  TTavraMediaFeatures Media{};
  uint8_t QuirksMode = 0;
  std::vector<std::unique_ptr<TTavraElement>> Elements;
  std::vector<TTavraRenderItem*> TableBoxes;
  TTavraElement* Focused = nullptr;
  float PressX = 0, PressY = 0;
  TRenderTreeHook OnRenderTreeInvalid = nullptr;
  void* OnRenderTreeInvalidData = nullptr;
  int32_t UpdateDepth = 0;
  bool RestylePending = false;
  bool Busy = false;
  bool RenderTreeInvalid = false;
  TTavraElement* Title = nullptr;
  bool TitleSeen = false;
  TTavraElement* SelStart = nullptr;
  TTavraElement* SelEnd = nullptr;
  int32_t SelStartOffset = 0, SelEndOffset = 0;
  int32_t SelStartIndex = -1, SelEndIndex = -1;
  bool Selecting = false;
  std::set<TTavraElement*> Selected;
  TTavraElement* SelAnchor = nullptr;
  // True while a whole-tree attribute pass collects the style texts of the page.
  bool CollectingCssTexts = false;
  std::unique_ptr<TTavraHitTester> Hits;

 private:
  void ApplyAllSheets(bool firstBuild);
  void FixTables();
  void WrapRuns(TTavraRenderItem* box, uint8_t wanted, const char* displayName);
  void EnsureParentBox(TTavraRenderItem* item, uint8_t wanted, const char* displayName);
  std::unique_ptr<TTavraRenderItem> MakeTableBox(TTavraElement* parent, const char* displayName);
  void AddCssTextsToAuthorSheet(bool withFontFaces);
  void FreeElements(const std::set<TTavraElement*>& victims);

 public:
  // Entries of the element list looked at by frees, over all documents: tests hold it
  // linear in the page.
  static uint64_t& FreeScanCount() {
    static uint64_t count = 0;
    return count;
  }
};

// Whether an element is one of the document's own text runs, and its text.
bool IsDocumentTextRun(const TTavraElement* element);
// A text run (space false) or a white-space run of the document, not yet handed to it.
std::unique_ptr<TTavraElement> CreateDocumentRun(TTavraDocument* document, std::string text, bool space);

}  // namespace tavra
