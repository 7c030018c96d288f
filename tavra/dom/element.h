#pragma once
// The element tree: the base of every node a document holds (tags, text runs, comments,
// generated content). An element links to its parent and children (the document owns
// every element; the child list does not), owns its computed style, remembers the render
// items made for it, the selectors that matched it and its CSS counters, and answers the
// document, the cascade, layout and input through virtual operations whose base bodies do
// nothing harmful. The display predicates and the one rule that turns display into a kind
// of render item live here.
//
// The document is not built yet, so the few things an element asks of it go through
// TTavraDocumentServices, which the document registers at start-up; every entry may be
// absent, and then the element does without (quirks mode off, no language, no container,
// elements made on the fly are dropped, no table-box list, every media condition holds).
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tavra/css/computed.h"
#include "tavra/css/selectors.h"
#include "tavra/host/canvas.h"

namespace tavra {

class TTavraRenderItem;

class TTavraDocument;
class TTavraElement;
class TTavraStylesheet;
class TTavraBackground;
class TTavraContainer;
struct TTavraFontDescription;

using TTavraElementList = std::vector<TTavraElement*>;

struct TTavraDocumentServices {
  int32_t (*QuirksMode)(const TTavraDocument* document) = nullptr;  // 0 no quirks, 1 quirks, 2 limited
  bool (*MatchesLang)(const TTavraDocument* document, std::string_view language) = nullptr;
  TTavraContainer* (*Container)(const TTavraDocument* document) = nullptr;
  // Takes ownership of an element made on the fly (text runs, generated content).
  void (*AddElement)(TTavraDocument* document, std::unique_ptr<TTavraElement> element) = nullptr;
  // Unlinks and frees an element and its descendants.
  void (*RemoveSubtree)(TTavraDocument* document, TTavraElement* element) = nullptr;
  void (*AddTableBox)(TTavraDocument* document, TTavraRenderItem* item) = nullptr;
  bool (*MediaHolds)(const TTavraMediaQueryListList* media) = nullptr;
  // A new text run of the document (not yet owned by it).
  std::unique_ptr<TTavraElement> (*CreateTextRun)(TTavraDocument* document, const std::string& text) = nullptr;
  // The marker text of a list-style-type index for a counter value; decimal when absent.
  std::string (*ListMarkerText)(int32_t style, int32_t value) = nullptr;
  // The document's cached font for a description; absent: no font, metrics estimated.
  TTavraFontHandle (*GetFont)(TTavraDocument* document, const TTavraFontDescription& description,
                              TTavraFontMetrics& metrics) = nullptr;
  // Told when a computed display changed, so the render tree is built again.
  void (*InvalidateRenderTree)(TTavraDocument* document) = nullptr;
  // A length in pixels for a font (percentages against base); absent: computed lengths
  // are taken as the pixels they already are.
  float (*ToPixels)(const TTavraDocument* document, const TTavraCssLength& length, const TTavraFontMetrics& metrics,
                    float base) = nullptr;
};
void RegisterDocumentServices(const TTavraDocumentServices& services);
const TTavraDocumentServices& DocumentServices();

// Makes a new ::before (before true) or ::after element, already handed to the document;
// null when it makes none.
using TTavraGeneratedContentFactory = TTavraElement* (*)(TTavraDocument* document, bool before);
void RegisterGeneratedContentFactory(TTavraGeneratedContentFactory factory);

// The initial computed style with the given display, one object shared by every element
// that has not computed its own yet.
std::shared_ptr<const TTavraCssProperties> InitialCss(uint8_t display);
// How many elements have been destroyed since the program started: whoever remembers
// elements across calls sees from it that one may be gone.
uint64_t ElementsDestroyedCount();

// Match result bits.
constexpr int32_t kMatchYes = 1;
constexpr int32_t kMatchAssumedState = 2;
constexpr int32_t kMatchBefore = 0x10;
constexpr int32_t kMatchAfter = 0x20;

// "none;circle;...;upper-roman": the list-style-type keywords, which also name counter styles.
constexpr std::string_view kListStyleTypes =
    "none;circle;disc;square;armenian;cjk-ideographic;decimal;decimal-leading-zero;georgian;hebrew;hiragana;"
    "hiragana-iroha;katakana;katakana-iroha;lower-alpha;lower-greek;lower-latin;lower-roman;upper-alpha;upper-latin;"
    "upper-roman";
std::string FormatCounter(int32_t value, std::string_view style);

// An element that makes its own render item (the document's replaced elements and form
// controls) implements this as well. The kinds of render item are layout's classes, above
// this folder, so the element tree names none: layout's CreateElementRenderItem
// (tavra/layout/elementitems.h) asks an element that implements this, and picks the item
// from the display for every other one.
class TTavraRenderItemMaker {
 public:
  // The caller owns the result; null for none.
  virtual std::unique_ptr<TTavraRenderItem> CreateRenderItem(TTavraRenderItem* parentItem) = 0;

 protected:
  ~TTavraRenderItemMaker() = default;
};

class TTavraElement {
 public:
  explicit TTavraElement(TTavraDocument* document);
  virtual ~TTavraElement();
  TTavraElement(const TTavraElement&) = delete;
  TTavraElement& operator=(const TTavraElement&) = delete;

  // Virtual operations, in slot order.
  virtual bool AppendChild(TTavraElement* child);
  virtual bool InsertChildBefore(TTavraElement* child, TTavraElement* before);
  virtual bool RemoveChild(TTavraElement* child);
  virtual void ClearChildren();
  virtual int32_t GetId() const;
  virtual int32_t GetTag() const;
  virtual void GetTagName(std::string& name) const;
  virtual void SetTagName(std::string_view name);
  virtual void SetData(std::string_view text);
  virtual void SetAttr(std::string_view name, std::string_view value);
  virtual void GetAttr(std::string& value, std::string_view name, std::string_view defaultValue) const;
  virtual void ApplyStylesheet(TTavraStylesheet& sheet);
  virtual void ReapplyStyles();
  virtual void ComputeStyles(bool recursive);
  virtual bool SetPseudoClass(int32_t id, bool on);
  virtual bool IsCollapsibleSpace() const;
  virtual bool IsWhiteSpace() const;
  virtual bool IsComment() const;
  virtual bool IsBody() const;
  virtual bool IsBreak() const;
  virtual bool IsGluedTo(const TTavraElement* other) const;
  virtual bool IsText() const;
  virtual bool IsReplaced() const;
  virtual bool OnMouseOver();
  virtual bool OnMouseLeave();
  virtual bool OnLButtonDown();
  virtual bool OnLButtonUp(bool isClick);
  virtual bool OnDoubleClick();
  virtual void OnClick();
  virtual void OnFocus();
  virtual void OnBlur();
  virtual bool OnKeyDown(int32_t key, int32_t shiftState);
  virtual bool OnTextInput(std::string_view text);
  virtual bool IsFocusable() const;
  virtual bool OnMouseDrag(float x, float y);
  virtual bool OnMouseWheel(float delta);
  virtual void GetCursor(std::string& name, float x, float y) const;
  virtual void AppendText(std::string& text) const;
  virtual void GetDisplayText(std::string& text) const;
  // The text as shown, without a copy, valid while the element is unchanged; empty where
  // the element shows none of its own.
  virtual std::string_view DisplayTextView() const { return {}; }
  virtual void GetText(std::string& text) const;
  virtual void SetText(std::string_view text);
  virtual void ParseAttributes();
  virtual void GetContentSize(TTavraSizeF& size, float availableWidth);
  virtual bool AddStyle(const TTavraStyle& style);
  virtual void Draw(TTavraDeviceContext dc, const TTavraPosition* clip, TTavraRenderItem* item, float x, float y);
  virtual void DrawBackground(TTavraDeviceContext dc, const TTavraPosition* clip, TTavraRenderItem* item, float x,
                              float y);
  virtual TTavraBackground* GetBackground(bool ownOnly);
  virtual void ClearRenderItems();
  virtual void ResetState();
  virtual bool HidesChild(const TTavraElement* child) const;
  virtual void GetDebugName(std::string& name) const;

  // Fields and predicates.
  TTavraElement* GetParent() const { return Parent; }
  void SetParent(TTavraElement* parent) { Parent = parent; }
  TTavraDocument* GetDocument() const { return Document; }
  const TTavraElementList& GetChildren() const { return Children; }
  // The computed style may be shared with other elements, so it is read-only; a change
  // goes through MutableCss, which first takes a copy of a style others hold.
  const TTavraCssProperties& GetCss() const { return *Css; }
  const TTavraCssProperties& GetCssProperties() const { return *Css; }
  TTavraCssProperties& MutableCss();
  bool IsRoot() const { return Parent == nullptr; }
  bool IsInFlow() const;
  bool IsInlineLevel() const;
  bool IsAtomicInline() const;
  bool IsBlockLevel() const;
  bool IsPositioned() const { return Css->Position != kPositionStatic; }
  bool IsFloated() const { return Css->Float != TTavraElementFloat::efNone; }
  bool EstablishesBfc() const;
  bool IsSkippable() const { return IsWhiteSpace() || IsComment() || Css->Display == kDisplayNone; }
  void AddRenderItem(TTavraRenderItem* item) {
    if (!FirstItem) FirstItem = item;
  }
  TTavraRenderItem* FirstRenderItem() const { return FirstItem; }

  TTavraElement* AddBefore() { return AddGeneratedContent(true); }
  TTavraElement* AddAfter() { return AddGeneratedContent(false); }
  TTavraElement* AddGeneratedContent(bool before);

  // CSS counters. Values saturate at the 32-bit limits.
  void SetCounter(int32_t nameId, int32_t value);
  void IncrementCounter(int32_t nameId, int32_t delta);
  std::string CounterText(std::string_view name, std::string_view style) const;
  std::string CountersText(const std::vector<std::string>& arguments) const;
  bool FindCounterScope(int32_t nameId, const TTavraElement*& holder, int32_t& value) const;
  const TTavraElement* FindCounterInPrecedingSiblings(int32_t nameId, int32_t& value) const;
  void FreeUsedSelectors() { UsedSelectors.reset(); }
  void FreeCounters() { Counters.reset(); }

  TTavraElement* Parent = nullptr;
  TTavraDocument* Document;
  TTavraElementList Children;  // not owned
  std::shared_ptr<const TTavraCssProperties> Css;  // never null; possibly shared
  TTavraRenderItem* FirstItem = nullptr;  // not owned; only the first box is ever asked for
  std::unique_ptr<std::vector<TTavraUsedSelector>> UsedSelectors;
  std::unique_ptr<std::map<int32_t, int32_t>> Counters;
  // Last, so that a tag's own small fields fill the room after it.
  bool IsAnonymous = false;
};

}  // namespace tavra
