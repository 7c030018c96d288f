/*
 * Implements the behaviour that every node of the document tree inherits, plus the registration
 * points through which an element reaches services supplied elsewhere. Styles are shared between
 * elements and copied on first write: InitialCss hands out one object per display value, and
 * MutableCss separates an element from it. Counter calls look a value up by walking from an
 * element through its preceding siblings and ancestors, then format what they found. The remaining
 * virtual bodies are neutral answers that a derived class overrides where it has something to say.
 */
#include "tavra/dom/element.h"

#include <algorithm>
#include <limits>

#include "tavra/base/stringid.h"
#include "tavra/base/strutils.h"

namespace tavra {

namespace {

// Process-wide, and replaced as a whole by each registration. Before that every entry is null, so
// a caller tests an entry before calling it, as FormatCounter does.
TTavraDocumentServices services;
TTavraGeneratedContentFactory generatedContentFactory = nullptr;
uint64_t destroyedCount = 0;

// The sum is taken in 64 bits because signed 32-bit overflow is undefined. For example, 2147483647
// + 1 gives 2147483648 in the wide type, which is above the limit, so 2147483647 is returned.
int32_t SaturatingAdd(int32_t a, int32_t b) {
  const int64_t sum = static_cast<int64_t>(a) + b;
  if (sum > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (sum < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(sum);
}

// Leaves value untouched when it returns false, so callers set their own starting value first.
bool HoldsCounter(const TTavraElement* e, int32_t nameId, int32_t& value) {
  if (!e->Counters) return false;
  const auto it = e->Counters->find(nameId);
  if (it == e->Counters->end()) return false;
  value = it->second;
  return true;
}

}  // namespace

void RegisterDocumentServices(const TTavraDocumentServices& s) { services = s; }
const TTavraDocumentServices& DocumentServices() { return services; }
void RegisterGeneratedContentFactory(TTavraGeneratedContentFactory factory) { generatedContentFactory = factory; }

// An empty style, a negative index or an absent marker service all end in plain decimal:
// FormatCounter(7, "") gives "7".
std::string FormatCounter(int32_t value, std::string_view style) {
  const int32_t index = style.empty() ? -1 : KeywordIndex(style, kListStyleTypes, -1, ';');
  if (index >= 0 && services.ListMarkerText) return services.ListMarkerText(index, value);
  return std::to_string(value);
}

std::shared_ptr<const TTavraCssProperties> InitialCss(uint8_t display) {
  // One per display value that asks; the style of a new element is never written in place.
  static std::map<uint8_t, std::shared_ptr<const TTavraCssProperties>> initial;
  // The lookup inserts a null pointer for a display not seen before, and css refers to that slot,
  // so the assignment below fills the map itself. The map keeps its own reference for good, which
  // means an element holding an initial style is never its sole owner and MutableCss will copy
  // before writing.
  auto& css = initial[display];
  if (!css) {
    auto made = std::make_shared<TTavraCssProperties>();
    made->Display = display;
    css = std::move(made);
  }
  return css;
}

TTavraElement::TTavraElement(TTavraDocument* document)
    : Document(document), Css(InitialCss(kDisplayInline)) {}

// A new element shares its style with the map in InitialCss, so the count is at least 2 and the
// first call clones; a second call finds a count of 1 and writes in place. Do not keep the
// returned reference after Css has been handed to another holder, because a write through it would
// then change that holder's style too.
TTavraCssProperties& TTavraElement::MutableCss() {
  // Another holder (an element, the initial style, a sharing pass) keeps the old object.
  if (Css.use_count() != 1) Css = std::make_shared<TTavraCssProperties>(*Css);
  // Every style object is made non-const, so writing through this reference is sound.
  return const_cast<TTavraCssProperties&>(*Css);
}

// Children holds plain pointers, so destroying an element neither frees its children nor unlinks
// it from its parent.
TTavraElement::~TTavraElement() { ++destroyedCount; }

uint64_t ElementsDestroyedCount() { return destroyedCount; }

// Base bodies: harmless defaults.
bool TTavraElement::AppendChild(TTavraElement*) { return false; }
bool TTavraElement::InsertChildBefore(TTavraElement*, TTavraElement*) { return false; }
bool TTavraElement::RemoveChild(TTavraElement*) { return false; }
void TTavraElement::ClearChildren() {}
int32_t TTavraElement::GetId() const { return -1; }
int32_t TTavraElement::GetTag() const { return -1; }
void TTavraElement::GetTagName(std::string& name) const { name.clear(); }
void TTavraElement::SetTagName(std::string_view) {}
void TTavraElement::SetData(std::string_view) {}
void TTavraElement::SetAttr(std::string_view, std::string_view) {}
// A node without attributes answers with the caller's default.
void TTavraElement::GetAttr(std::string& value, std::string_view, std::string_view defaultValue) const {
  value = defaultValue;
}
void TTavraElement::ApplyStylesheet(TTavraStylesheet&) {}
void TTavraElement::ReapplyStyles() {}
void TTavraElement::ComputeStyles(bool) {}
bool TTavraElement::SetPseudoClass(int32_t, bool) { return false; }
bool TTavraElement::IsCollapsibleSpace() const { return false; }
bool TTavraElement::IsWhiteSpace() const { return false; }
bool TTavraElement::IsComment() const { return false; }
bool TTavraElement::IsBody() const { return false; }
bool TTavraElement::IsBreak() const { return false; }
bool TTavraElement::IsGluedTo(const TTavraElement*) const { return false; }
bool TTavraElement::IsText() const { return false; }
bool TTavraElement::IsReplaced() const { return false; }
bool TTavraElement::OnMouseOver() { return false; }
bool TTavraElement::OnMouseLeave() { return false; }
bool TTavraElement::OnLButtonDown() { return false; }
bool TTavraElement::OnLButtonUp(bool) { return false; }
bool TTavraElement::OnDoubleClick() { return false; }
void TTavraElement::OnClick() {}
void TTavraElement::OnFocus() {}
void TTavraElement::OnBlur() {}
bool TTavraElement::OnKeyDown(int32_t, int32_t) { return false; }
bool TTavraElement::OnTextInput(std::string_view) { return false; }
bool TTavraElement::IsFocusable() const { return false; }
bool TTavraElement::OnMouseDrag(float, float) { return false; }
bool TTavraElement::OnMouseWheel(float) { return false; }
void TTavraElement::GetCursor(std::string& name, float, float) const { name = Css->Cursor; }
void TTavraElement::AppendText(std::string&) const {}
void TTavraElement::GetDisplayText(std::string& text) const { text.clear(); }
// Clears first and then calls the virtual AppendText, so a class that overrides only AppendText
// gets a correct GetText as well.
void TTavraElement::GetText(std::string& text) const {
  text.clear();
  AppendText(text);
}
void TTavraElement::SetText(std::string_view) {}
void TTavraElement::ParseAttributes() {}
void TTavraElement::GetContentSize(TTavraSizeF&, float) {}
bool TTavraElement::AddStyle(const TTavraStyle&) { return false; }
void TTavraElement::Draw(TTavraDeviceContext, const TTavraPosition*, TTavraRenderItem*, float, float) {}
void TTavraElement::DrawBackground(TTavraDeviceContext, const TTavraPosition*, TTavraRenderItem*, float, float) {}
TTavraBackground* TTavraElement::GetBackground(bool) { return nullptr; }
// Only forgets the pointer and frees nothing. AddRenderItem records an item only while FirstItem
// is null, so this must run before a new first item can be remembered.
void TTavraElement::ClearRenderItems() { FirstItem = nullptr; }
void TTavraElement::ResetState() {}
bool TTavraElement::HidesChild(const TTavraElement*) const { return false; }
void TTavraElement::GetDebugName(std::string& name) const { name = "element"; }


// Float is not consulted, so a floated element still counts as in flow here.
bool TTavraElement::IsInFlow() const {
  return Css->Display != kDisplayNone && Css->Position != kPositionAbsolute && Css->Position != kPositionFixed;
}

bool TTavraElement::IsInlineLevel() const { return IsInlineLevelDisplay(Css->Display); }

bool TTavraElement::IsAtomicInline() const {
  const uint8_t d = Css->Display;
  return d == kDisplayInlineBlock || d == kDisplayInlineTable || d == kDisplayInlineFlex || d == kDisplayInlineGrid;
}

bool TTavraElement::IsBlockLevel() const {
  const uint8_t d = Css->Display;
  return d == kDisplayBlock || d == kDisplayListItem || d == kDisplayTable || d == kDisplayFlex || d == kDisplayGrid ||
         d == kDisplayFlowRoot;
}

// A block whose parent is a flex or grid container is answered first, because the switch on its
// own display would not catch it. The final test covers reasons independent of display: a plain
// block with non-visible overflow, for instance, passes the switch and returns true there.
bool TTavraElement::EstablishesBfc() const {
  const uint8_t d = Css->Display;
  if (d == kDisplayBlock && Parent) {
    const uint8_t p = Parent->Css->Display;
    if (p == kDisplayFlex || p == kDisplayInlineFlex || p == kDisplayGrid || p == kDisplayInlineGrid) return true;
  }
  switch (d) {
    case kDisplayInlineBlock:
    case kDisplayTableCaption:
    case kDisplayTableCell:
    case kDisplayFlex:
    case kDisplayInlineFlex:
    case kDisplayGrid:
    case kDisplayInlineGrid:
    case kDisplayFlowRoot:
      return true;
    default:
      break;
  }
  return IsRoot() || IsFloated() || Css->Position == kPositionAbsolute || Css->Position == kPositionFixed ||
         Css->Overflow != kOverflowVisible;
}

// The factory has already handed the element to the document, so this only links it into the tree.
// An empty child list goes to AppendChild even for ::before, since front() needs at least one
// child.
TTavraElement* TTavraElement::AddGeneratedContent(bool before) {
  if (!generatedContentFactory) return nullptr;
  TTavraElement* element = generatedContentFactory(Document, before);
  if (!element) return nullptr;
  if (before && !Children.empty()) InsertChildBefore(element, Children.front());
  else AppendChild(element);
  return element;
}

void TTavraElement::SetCounter(int32_t nameId, int32_t value) {
  if (!Counters) Counters = std::make_unique<std::map<int32_t, int32_t>>();
  (*Counters)[nameId] = value;
}

// Scans from the nearest sibling backwards: if the first and third of four siblings hold the
// counter, the fourth gets the third's value. Siblings' descendants are not searched. Without a
// match, value is 0.
const TTavraElement* TTavraElement::FindCounterInPrecedingSiblings(int32_t nameId, int32_t& value) const {
  value = 0;
  if (!Parent) return nullptr;
  const TTavraElementList& siblings = Parent->Children;
  const auto self = std::find(siblings.begin(), siblings.end(), this);
  // The iterator is decremented before use, which skips this element. If it is not in the parent's
  // list, the scan starts at the end and covers all siblings.
  for (auto it = self; it != siblings.begin();) {
    --it;
    int32_t v = 0;
    if (*it && HoldsCounter(*it, nameId, v)) {
      value = v;
      return *it;
    }
  }
  return nullptr;
}

// At each level the element's own counter wins over its siblings', and nearer levels win over
// outer ones.
bool TTavraElement::FindCounterScope(int32_t nameId, const TTavraElement*& holder, int32_t& value) const {
  for (const TTavraElement* e = this; e; e = e->Parent) {
    int32_t v = 0;
    if (HoldsCounter(e, nameId, v)) {
      holder = e;
      value = v;
      return true;
    }
    if (const TTavraElement* sibling = e->FindCounterInPrecedingSiblings(nameId, v)) {
      holder = sibling;
      value = v;
      return true;
    }
  }
  holder = nullptr;
  value = 0;
  return false;
}

// Changes the counter where it is held, not on this element. If a list holds 0 and two items each
// add 1, the list goes to 1 and then 2.
void TTavraElement::IncrementCounter(int32_t nameId, int32_t delta) {
  const TTavraElement* holder = nullptr;
  int32_t value = 0;
  if (FindCounterScope(nameId, holder, value)) {
    // The holder is an element of the same tree, reached from this one.
    const_cast<TTavraElement*>(holder)->SetCounter(nameId, SaturatingAdd(value, delta));
    return;
  }
  TTavraElement* e = this;
  const int32_t tag = GetTag();
  // With no counter in scope, one is created with delta as its value. It goes on the parent so
  // that later siblings find it on their way up; generated content first steps to the element it
  // belongs to, so the counter lands one level higher.
  if (tag == psid__tag_before || tag == psid__tag_after) e = Parent;
  if (!e) return;
  if (e->Parent) e = e->Parent;
  e->SetCounter(nameId, delta);
}

std::string TTavraElement::CounterText(std::string_view name, std::string_view style) const {
  const TTavraElement* holder = nullptr;
  int32_t value = 0;
  if (!FindCounterScope(StringToId(name), holder, value)) value = 0;
  return FormatCounter(value, style);
}

// Arguments are the counter name, the separator and an optional style; fewer than two give an
// empty string.
std::string TTavraElement::CountersText(const std::vector<std::string>& arguments) const {
  if (arguments.size() < 2) return {};
  const int32_t nameId = StringToId(arguments[0]);
  const std::string separator = TrimSet(arguments[1], "\"'");
  const std::string style = arguments.size() > 2 ? TrimSet(arguments[2], " \n\r\t\f") : std::string();
  std::vector<std::string> parts;  // innermost first
  for (const TTavraElement* e = this; e; e = e->Parent) {
    int32_t v = 0;
    // Each level adds at most one value, its own or else the nearest preceding sibling's.
    if (HoldsCounter(e, nameId, v) || e->FindCounterInPrecedingSiblings(nameId, v))
      parts.push_back(FormatCounter(v, style));
  }
  if (parts.empty()) return FormatCounter(0, style);
  std::string text;
  // Reversed so the outermost value comes first: an inner list at 2 inside an outer list at 1
  // collects "2", "1" and with "." as separator yields "1.2".
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (it != parts.rbegin()) text += separator;
    text += *it;
  }
  return text;
}

}  // namespace tavra
