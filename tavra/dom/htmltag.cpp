/*
 * Implements the general element: it keeps a tag's names, attributes, classes and pseudo-class
 * states, edits its child list and answers the questions styling asks. Child lists hold plain
 * pointers; elements are handed to and removed from the document through the callbacks of
 * DocumentServices, which are tested before use. The cascade is reached through one registered
 * table of functions, and the property accessors then read Declarations, falling back to the
 * parent's computed values, so a parent must be computed before its children. Pointer events
 * change states along the ancestor chain and report whether a state changed.
 */
#include "tavra/dom/htmltag.h"

#include <algorithm>

#include "tavra/base/stringid.h"
#include "tavra/base/strutils.h"
#include "tavra/host/container.h"

namespace tavra {

namespace {

// Shared by all tags. Until RegisterTagStyling runs, its entries are null, so the three style
// passes do nothing and AddStyle returns false.
TTavraTagStyling styling;

bool IsTextRun(const TTavraElement* e) { return e->GetCss().Display == kDisplayInlineText; }
bool IsGeneratedBox(const TTavraElement* e) {
  const int32_t tag = e->GetTag();
  return tag == psid__tag_before || tag == psid__tag_after;
}

}  // namespace

// Replaces the whole table: an entry left null in s also drops the one registered before.
void RegisterTagStyling(const TTavraTagStyling& s) { styling = s; }

void TTavraHtmlTag::ApplyStylesheet(TTavraStylesheet& sheet) {
  if (styling.ApplyStylesheet) styling.ApplyStylesheet(*this, sheet);
}

void TTavraHtmlTag::ReapplyStyles() {
  if (styling.ReapplyStyles) styling.ReapplyStyles(*this);
}

void TTavraHtmlTag::ComputeStyles(bool recursive) {
  if (styling.ComputeStyles) styling.ComputeStyles(*this, recursive);
}

bool TTavraHtmlTag::AddStyle(const TTavraStyle& style) {
  return styling.AddStyle && styling.AddStyle(*this, style);
}

TTavraHtmlTag::TTavraHtmlTag(TTavraDocument* document) : TTavraElement(document) {}

TTavraHtmlTag::~TTavraHtmlTag() = default;

// The order matters: the declarations and the parent must be in place before ComputeStyles,
// because inherited values are read through Parent. With a null element the box has neither
// document nor parent.
std::unique_ptr<TTavraHtmlTag> TTavraHtmlTag::CreateAnonymous(TTavraElement* element, std::string_view styleText) {
  auto box = std::make_unique<TTavraHtmlTag>(element ? element->GetDocument() : nullptr);
  TTavraStyle style;
  style.AddDeclarations(styleText, std::string());
  box->AddStyle(style);
  box->SetParent(element);
  box->ComputeStyles(true);
  return box;
}

bool TTavraHtmlTag::AppendChild(TTavraElement* child) {
  if (!child) return false;
  child->SetParent(this);
  Children.push_back(child);
  return true;
}

// A null before means the end and goes through the virtual AppendChild, so a subclass that refuses
// some children still decides. An unknown before fails ahead of SetParent and leaves child
// unchanged.
bool TTavraHtmlTag::InsertChildBefore(TTavraElement* child, TTavraElement* before) {
  if (!child) return false;
  if (!before) return AppendChild(child);
  const auto it = std::find(Children.begin(), Children.end(), before);
  if (it == Children.end()) return false;
  child->SetParent(this);
  Children.insert(it, child);
  return true;
}

// Membership is judged by the parent pointer, not the list, so a box from CreateAnonymous, which
// is parented but not listed, is also released and gives true.
bool TTavraHtmlTag::RemoveChild(TTavraElement* child) {
  if (!child || child->GetParent() != this) return false;
  child->SetParent(nullptr);
  const auto it = std::find(Children.begin(), Children.end(), child);
  if (it != Children.end()) Children.erase(it);
  return true;
}

void TTavraHtmlTag::ClearChildren() {
  if (Children.empty()) return;
  // Works on a copy, so that this element already has no children when RemoveSubtree is called.
  // Children go last to first, each without its parent by then.
  const TTavraElementList children = Children;
  Children.clear();
  const auto& services = DocumentServices();
  for (auto it = children.rbegin(); it != children.rend(); ++it) {
    if (!*it) continue;
    (*it)->SetParent(nullptr);
    if (services.RemoveSubtree) services.RemoveSubtree(Document, *it);
  }
}

void TTavraHtmlTag::GetTagName(std::string& name) const { name = Tag < 0 ? std::string() : IdToString(Tag); }

void TTavraHtmlTag::SetTagName(std::string_view name) { Tag = StringToId(LowerCaseAscii(name)); }

// Attributes keeps name and value as written; only class and id are also turned into ids for
// matching. In quirks mode these come from lower-case text, so class="Foo" is matched as "foo"
// while GetAttr still returns "Foo".
void TTavraHtmlTag::SetAttr(std::string_view name, std::string_view value) {
  Attributes[std::string(name)] = std::string(value);
  const std::string lower = LowerCaseAscii(name);
  if (lower != "class" && lower != "id") return;
  const auto& services = DocumentServices();
  const bool quirks = services.QuirksMode && services.QuirksMode(Document) == 1;
  const std::string text = quirks ? LowerCaseAscii(value) : std::string(value);
  if (lower == "id") {
    ElementId = InternName(text);
    return;
  }
  // Setting class again replaces the earlier classes instead of adding to them.
  ClassNames.clear();
  ClassIds.clear();
  SplitTokens(text, ClassNames, " \n\r\t\f", "", "\"");
  for (const std::string& word : ClassNames) ClassIds.push_back(InternName(word));
  // std::unique drops only equal neighbours, so the sort has to come first.
  std::sort(ClassIds.begin(), ClassIds.end());
  // class="a a" is one class: a rule indexed by it must be tried once.
  ClassIds.erase(std::unique(ClassIds.begin(), ClassIds.end()), ClassIds.end());
}

// The default stands in for a missing attribute only; one that is present but empty gives "".
void TTavraHtmlTag::GetAttr(std::string& value, std::string_view name, std::string_view defaultValue) const {
  const auto it = Attributes.find(name);
  if (it == Attributes.end()) value = defaultValue;
  else value = it->second;
}

bool TTavraHtmlTag::HasPseudoClass(int32_t id) const {
  return std::find(PseudoClasses.begin(), PseudoClasses.end(), id) != PseudoClasses.end();
}

bool TTavraHtmlTag::SetPseudoClass(int32_t id, bool on) {
  bool changed = false;
  const auto it = std::find(PseudoClasses.begin(), PseudoClasses.end(), id);
  if (on && it == PseudoClasses.end()) {
    PseudoClasses.push_back(id);
    changed = true;
  } else if (!on && it != PseudoClasses.end()) {
    PseudoClasses.erase(it);
    changed = true;
  }
  // A change of focus is repeated as focus-within on this element and its ancestors. That nested
  // call has another id, so it goes no further. The result speaks only of id on this element.
  if (changed && id == psid_focus)
    for (TTavraElement* e = this; e; e = e->GetParent()) e->SetPseudoClass(psid_focus_within, on);
  return changed;
}

namespace {

// Visits the whole chain even after a change is found, since each ancestor must take the state.
bool SetOnChain(TTavraElement* from, int32_t id, bool on) {
  bool changed = false;
  for (TTavraElement* e = from; e; e = e->GetParent())
    if (e->SetPseudoClass(id, on)) changed = true;
  return changed;
}

}  // namespace

bool TTavraHtmlTag::OnMouseOver() { return SetOnChain(this, psid_hover, true); }

// Leaving also ends active, so a press does not outlast the pointer's stay. The two states are
// tested separately because both calls must run.
bool TTavraHtmlTag::OnMouseLeave() {
  bool changed = false;
  for (TTavraElement* e = this; e; e = e->GetParent()) {
    if (e->SetPseudoClass(psid_hover, false)) changed = true;
    if (e->SetPseudoClass(psid_active, false)) changed = true;
  }
  return changed;
}

bool TTavraHtmlTag::OnLButtonDown() { return SetOnChain(this, psid_active, true); }

// Active is cleared before the click is passed on, so click handling sees the released state.
bool TTavraHtmlTag::OnLButtonUp(bool isClick) {
  const bool changed = SetOnChain(this, psid_active, false);
  if (isClick) OnClick();
  return changed;
}

// The element without a parent ends the climb, and the host is not asked about it.
void TTavraHtmlTag::OnClick() {
  // Up to the root unless the host claims the click; each ancestor's own OnClick carries it on.
  if (!Parent) return;
  TTavraContainer* container = GetContainer();
  if (container && container->ElementClicked(this)) return;
  Parent->OnClick();
}

void TTavraHtmlTag::AppendText(std::string& text) const {
  for (const TTavraElement* child : Children)
    if (child) child->AppendText(text);
}

// The old children go first, so the element ends up empty when text is empty or no run can be
// made. The document receives ownership of the run, and the child list gets the raw pointer saved
// before the move.
void TTavraHtmlTag::SetText(std::string_view text) {
  ClearChildren();
  if (text.empty()) return;
  const auto& services = DocumentServices();
  if (!services.CreateTextRun || !services.AddElement) return;
  std::unique_ptr<TTavraElement> run = services.CreateTextRun(Document, std::string(text));
  if (!run) return;
  TTavraElement* raw = run.get();
  services.AddElement(Document, std::move(run));
  AppendChild(raw);
}

// Walks the subtree with its own stack instead of recursion, parents before children and siblings
// in order. Table cells depend on this, as they read texts their table has parsed. Elements that
// are not tags are skipped, but their children are still visited.
void TTavraHtmlTag::ParseAttributes() {
  std::vector<TTavraElement*> pending{this};
  while (!pending.empty()) {
    TTavraElement* e = pending.back();
    pending.pop_back();
    if (auto* tag = dynamic_cast<TTavraHtmlTag*>(e)) tag->ParseOwnAttributes();
    // Pushed in reverse because the stack pops the last one first: for children A and B, B goes in
    // before A, and A with its whole subtree is handled before B.
    for (auto it = e->Children.rbegin(); it != e->Children.rend(); ++it)
      if (*it) pending.push_back(*it);
  }
}

void TTavraHtmlTag::GetContentSize(TTavraSizeF& size, float availableWidth) {
  size.Height = 0;
  size.Width = Css->Display == kDisplayBlock ? availableWidth : 0;
}

// Clears what styling has gathered; the tag, attributes, classes and pseudo-class states stay.
void TTavraHtmlTag::ResetState() {
  Declarations.Clear();
  CounterIncrements.reset();
  CounterResets.reset();
  PreviousResets.reset();
  Restyling = false;
}

void TTavraHtmlTag::GetDebugName(std::string& name) const {
  name = Tag == -1 ? std::string("anon [html_tag]") : IdToString(Tag) + " [html_tag]";
}

// Shared fallback of the accessors once no value of the wanted kind is declared. With a parent
// value of 3, an inherited property gives 3; without a parent even an explicit inherit gives the
// default.
template <typename Field, typename Value>
Value TTavraHtmlTag::Inherited(bool inherited, TTavraValueKind kind, const Value& defaultValue, Field field) const {
  if ((inherited || kind == vkInherit) && Parent) return static_cast<Value>(Parent->GetCss().*field);
  return defaultValue;
}

int32_t TTavraHtmlTag::GetIntProperty(int32_t id, bool inherited, int32_t defaultValue,
                                      int32_t TTavraCssProperties::*field) const {
  const TTavraPropertyValue& v = Declarations.GetProperty(id);
  if (v.Kind == vkKeyword) return v.Keyword;
  return Inherited(inherited, v.Kind, defaultValue, field);
}

// The same for fields stored in one byte; Inherited widens the parent's value to the type of the
// default.
int32_t TTavraHtmlTag::GetIntProperty(int32_t id, bool inherited, int32_t defaultValue,
                                      uint8_t TTavraCssProperties::*field) const {
  const TTavraPropertyValue& v = Declarations.GetProperty(id);
  if (v.Kind == vkKeyword) return v.Keyword;
  return Inherited(inherited, v.Kind, defaultValue, field);
}

TTavraCssLength TTavraHtmlTag::GetLengthProperty(int32_t id, bool inherited, const TTavraCssLength& defaultValue,
                                                 TTavraCssLength TTavraCssProperties::*field) const {
  const TTavraPropertyValue& v = Declarations.GetProperty(id);
  if (v.Kind == vkLength) return v.Length;
  return Inherited(inherited, v.Kind, defaultValue, field);
}

TTavraWebColor TTavraHtmlTag::GetColorProperty(int32_t id, bool inherited, const TTavraWebColor& defaultValue,
                                               TTavraWebColor TTavraCssProperties::*field) const {
  const TTavraPropertyValue& v = Declarations.GetProperty(id);
  if (v.Kind == vkColor) return v.Color;
  return Inherited(inherited, v.Kind, defaultValue, field);
}

std::string TTavraHtmlTag::GetStringProperty(int32_t id, bool inherited, const std::string& defaultValue,
                                             std::string TTavraCssProperties::*field) const {
  const TTavraPropertyValue& v = Declarations.GetProperty(id);
  if (v.Kind == vkString) return v.Text;
  return Inherited(inherited, v.Kind, defaultValue, field);
}

float TTavraHtmlTag::GetNumberProperty(int32_t id, bool inherited, float defaultValue,
                                       float TTavraCssProperties::*field) const {
  const TTavraPropertyValue& v = Declarations.GetProperty(id);
  if (v.Kind == vkNumber) return v.Number;
  return Inherited(inherited, v.Kind, defaultValue, field);
}

// The pointer leads into Declarations, so it must not be kept past a change to them.
const TTavraCssLengthList* TTavraHtmlTag::GetLengthListProperty(int32_t id,
                                                                const TTavraCssLengthList* defaultList) const {
  const TTavraPropertyValue& v = Declarations.GetProperty(id);
  if (v.Kind == vkLengthList) return &v.LengthList.List();
  return defaultList;
}

// The nearest declaration wins. The climb ends at the first ancestor that is not a TTavraHtmlTag,
// and tokens then points into the declaring element's Declarations.
bool TTavraHtmlTag::FindCustomProperty(int32_t id, const TTavraCssTokenList*& tokens) const {
  for (const TTavraHtmlTag* e = this; e; e = dynamic_cast<const TTavraHtmlTag*>(e->GetParent())) {
    const TTavraPropertyValue& v = e->Declarations.GetProperty(id);
    if (v.Kind == vkTokens) {
      tokens = &v.Tokens.List();
      return true;
    }
  }
  tokens = nullptr;
  return false;
}

TTavraContainer* TTavraHtmlTag::GetContainer() const {
  const auto& services = DocumentServices();
  return Document && services.Container ? services.Container(Document) : nullptr;
}

bool TTavraHtmlTag::MatchesLang(std::string_view text) const {
  const auto& services = DocumentServices();
  return Document && services.MatchesLang && services.MatchesLang(Document, text);
}

// Looks only at the first child, so the generated box must stay at the front of the list;
// FindAfter relies on the last place in the same way.
TTavraElement* TTavraHtmlTag::FindBefore(bool create) {
  if (!Children.empty() && Children.front() && Children.front()->GetTag() == psid__tag_before) return Children.front();
  return create ? AddBefore() : nullptr;
}

TTavraElement* TTavraHtmlTag::FindAfter(bool create) {
  if (!Children.empty() && Children.back() && Children.back()->GetTag() == psid__tag_after) return Children.back();
  return create ? AddAfter() : nullptr;
}

bool TTavraHtmlTag::CanBeDisabled() const {
  switch (Tag) {
    case psid_button:
    case psid_fieldset:
    case psid_input:
    case psid_optgroup:
    case psid_option:
    case psid_select:
    case psid_textarea:
      return true;
    default:
      return false;
  }
}

bool TTavraHtmlTag::IsDisabled() const {
  if (!CanBeDisabled()) return false;
  if (HasAttr("disabled")) return true;
  const TTavraElement* below = this;
  // below is the child of e through which the climb came; it advances on continue too, as that
  // still runs the loop's step.
  for (const TTavraElement* e = Parent; e; below = e, e = e->GetParent()) {
    const auto* tag = dynamic_cast<const TTavraHtmlTag*>(e);
    if (!tag || tag->Tag != psid_fieldset || !tag->HasAttr("disabled")) continue;
    const TTavraElement* firstLegend = nullptr;
    for (const TTavraElement* c : tag->Children)
      if (c && c->GetTag() == psid_legend) {
        firstLegend = c;
        break;
      }
    // Controls inside the first legend of a disabled fieldset stay enabled. An input in that
    // legend has below equal to firstLegend and the climb goes on, so an outer disabled fieldset
    // can still disable it. In a second legend, or with no legend at all, the two differ and the
    // input is disabled.
    if (below != firstLegend) return true;
  }
  return false;
}

// Comments, generated before and after boxes and text that yields no characters do not count as
// content; another element, or even a single character of text, does.
bool TTavraHtmlTag::MatchesEmpty() const {
  for (const TTavraElement* c : Children) {
    if (!c || c->IsComment() || IsGeneratedBox(c)) continue;
    if (c->IsText() || IsTextRun(c)) {
      std::string text;
      c->AppendText(text);
      if (text.empty()) continue;
    }
    return false;
  }
  return true;
}


}  // namespace tavra
