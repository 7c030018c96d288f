/*
 * Turns a stream of HTML tokens into a node tree, following the insertion modes of the HTML
 * standard. Run pulls a token, lets DepthGuardDrops discard tags when nesting is too deep, and
 * passes the rest to Dispatch, which picks the handler of the current mode_ or, inside MathML and
 * SVG, ForeignContent. Handlers share the stack of open elements, the active formatting list and
 * the text buffer, and steer by changing mode_ and by setting reprocess_ to see the same token
 * again. The tree owns the nodes; the stack and the list hold raw pointers into it. Buffered text
 * has to be flushed before the current node changes, or it lands in the wrong parent.
 */
#include "tavra/dom/treebuilder.h"

#include <algorithm>

#include "tavra/base/strutils.h"

namespace tavra {

namespace {

using NS = TTavraNamespace;
using K = TTavraTokenKind;

// The five characters HTML counts as white space. A no-break space or a vertical tab is ordinary
// text here, so it can open the body or be moved out of a table.
bool IsWsCode(int32_t c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool IsWsCharacter(const TTavraToken& t) { return t.Kind == K::tkCharacter && IsWsCode(t.CodePoint); }
bool IsStart(const TTavraToken& t, std::initializer_list<std::string_view> names) {
  return t.Kind == K::tkStartTag && IsOneOf(t.Name, names);
}
bool IsEnd(const TTavraToken& t, std::initializer_list<std::string_view> names) {
  return t.Kind == K::tkEndTag && IsOneOf(t.Name, names);
}
// The namespace test matters: an SVG "title" must not pass for the HTML one when the stack is
// searched.
bool IsHtml(const TTavraHtmlNode* n, std::string_view name) { return n->Namespace == NS::nsHtml && n->Name == name; }
bool IsHtmlOneOf(const TTavraHtmlNode* n, std::initializer_list<std::string_view> names) {
  return n->Namespace == NS::nsHtml && IsOneOf(n->Name, names);
}

// Elements that stop the search for a matching end tag and that serve as the furthest block in
// AdoptionAgency. Only the name is compared, so the MathML and SVG names share the set. The views
// point at string literals, which live as long as the program.
bool IsSpecial(const TTavraHtmlNode* n) {
  static const std::unordered_set<std::string_view> names = {
      "address", "applet", "area", "article", "aside", "base", "basefont", "bgsound", "blockquote", "body",
      "br", "button", "caption", "center", "col", "colgroup", "dd", "details", "dir", "div", "dl", "dt",
      "embed", "fieldset", "figcaption", "figure", "footer", "form", "frame", "frameset", "h1", "h2", "h3",
      "h4", "h5", "h6", "head", "header", "hgroup", "hr", "html", "iframe", "img", "input", "keygen", "li",
      "link", "listing", "main", "marquee", "menu", "meta", "nav", "noembed", "noframes", "noscript",
      "object", "ol", "p", "param", "plaintext", "pre", "script", "search", "section", "select", "source",
      "style", "summary", "table", "tbody", "td", "template", "textarea", "tfoot", "th", "thead", "title",
      "tr", "track", "ul", "wbr", "xmp", "mi", "mo", "mn", "ms", "mtext", "annotation-xml",
      "foreignobject", "desc"};
  return names.count(n->Name) != 0;
}

// End tags with these names go to AdoptionAgency. InBodyStartTag puts the same names on the active
// formatting list, so a name added here must be added there too.
bool IsFormattingName(std::string_view name) {
  return IsOneOf(name, {"a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike", "strong", "tt", "u"});
}

// Elements whose end tag an author may leave out; GenerateImpliedEndTags pops them when something
// around them closes.
bool IsImpliedEndTag(std::string_view name) {
  return IsOneOf(name, {"dd", "dt", "li", "optgroup", "option", "p", "rb", "rp", "rt", "rtc"});
}

// The wider set, with the table parts added, used when a template closes and whatever is left open
// inside it has to go.
bool IsThoroughImpliedEndTag(std::string_view name) {
  return IsOneOf(name, {"caption", "colgroup", "dd", "dt", "li", "optgroup", "option", "p", "rb", "rp", "rt", "rtc",
                        "tbody", "td", "tfoot", "th", "thead", "tr"});
}

// Elements at which HasInScope gives up. With html, body, div, table, tbody, tr, td open, a
// "</div>" finds no div, because the search ends at the td, and the outer div stays open. The SVG
// names are lower case because elements keep the tag name as the tokenizer gives it.
bool IsDefaultScopeBoundary(const TTavraHtmlNode* n) {
  switch (n->Namespace) {
    case NS::nsHtml:
      return IsOneOf(n->Name, {"applet", "caption", "html", "table", "td", "th", "marquee", "object", "template"});
    case NS::nsMathMl: return IsOneOf(n->Name, {"mi", "mo", "mn", "ms", "mtext", "annotation-xml"});
    case NS::nsSvg: return IsOneOf(n->Name, {"foreignobject", "desc", "title"});
  }
  return false;
}

// Inside these, Dispatch applies the HTML rules to text and to start tags other than mglyph and
// malignmark.
bool IsMathMlTextIntegrationPoint(const TTavraHtmlNode* n) {
  return n->Namespace == NS::nsMathMl && IsOneOf(n->Name, {"mi", "mo", "mn", "ms", "mtext"});
}

// Foreign elements whose content is HTML again. An annotation-xml qualifies through its encoding
// attribute, compared without regard to case, so "Text/HTML" counts.
bool IsHtmlIntegrationPoint(const TTavraHtmlNode* n) {
  if (n->Namespace == NS::nsSvg) return IsOneOf(n->Name, {"foreignobject", "desc", "title"});
  if (n->Namespace == NS::nsMathMl && n->Name == "annotation-xml") {
    const std::string encoding = LowerCaseAscii(GetAttribute(n, "encoding"));
    return encoding == "text/html" || encoding == "application/xhtml+xml";
  }
  return false;
}

// Names DepthGuardDrops still admits above kMaxOpenElements: void elements and elements that hold
// text only, which add no deep nesting. Dropping a script tag would also skip the tokenizer switch
// in its handler, and the script's text would be read as markup. "image" is listed because the
// guard runs before InBodyStartTag renames it to "img".
bool IsDepthExempt(std::string_view name) {
  return IsOneOf(name, {"area", "base", "basefont", "bgsound", "br", "col", "embed", "hr", "img", "image", "input",
                        "keygen", "link", "meta", "param", "source", "track", "wbr", "style", "script", "textarea",
                        "title", "xmp", "iframe", "noembed", "noframes", "plaintext"});
}

// True for an empty string. The bytes of a multi-byte UTF-8 character are 0x80 or above and match
// none of the white space codes.
bool AllWhiteSpace(std::string_view text) {
  for (char c : text)
    if (!IsWsCode(static_cast<unsigned char>(c))) return false;
  return true;
}

// Compares without regard to order. One direction is enough: the sizes are equal and a token
// carries each attribute name once, so finding each of a's attributes in b leaves none over.
bool SameAttributes(const TTavraHtmlNode* a, const TTavraHtmlNode* b) {
  if (a->Attributes.size() != b->Attributes.size()) return false;
  for (const auto& attr : a->Attributes) {
    bool found = false;
    for (const auto& other : b->Attributes)
      if (other.Name == attr.Name && other.Value == attr.Value) {
        found = true;
        break;
      }
    if (!found) return false;
  }
  return true;
}

// Gives SVG attributes their mixed-case spelling. The comparison uses the lower-case form of each
// table entry, so "viewbox" becomes "viewBox". It has to run before InsertElementForToken copies
// the attributes into the node.
void AdjustSvgAttributes(std::vector<TTavraHtmlAttribute>& attributes) {
  static const char* const kNames[] = {
      "attributeName",     "attributeType",    "baseFrequency",     "baseProfile",      "calcMode",
      "clipPathUnits",     "diffuseConstant",  "edgeMode",          "filterUnits",      "glyphRef",
      "gradientTransform", "gradientUnits",    "kernelMatrix",      "kernelUnitLength", "keyPoints",
      "keySplines",        "keyTimes",         "lengthAdjust",      "limitingConeAngle", "markerHeight",
      "markerUnits",       "markerWidth",      "maskContentUnits",  "maskUnits",        "numOctaves",
      "pathLength",        "patternContentUnits", "patternTransform", "patternUnits",   "pointsAtX",
      "pointsAtY",         "pointsAtZ",        "preserveAlpha",     "preserveAspectRatio", "primitiveUnits",
      "refX",              "refY",             "repeatCount",       "repeatDur",        "requiredExtensions",
      "requiredFeatures",  "specularConstant", "specularExponent",  "spreadMethod",     "startOffset",
      "stdDeviation",      "stitchTiles",      "surfaceScale",      "systemLanguage",   "tableValues",
      "targetX",           "targetY",          "textLength",        "viewBox"};
  for (auto& a : attributes)
    for (const char* name : kNames)
      if (a.Name == LowerCaseAscii(name)) {
        a.Name = name;
        break;
      }
}

void AdjustMathMlAttributes(std::vector<TTavraHtmlAttribute>& attributes) {
  for (auto& a : attributes)
    if (a.Name == "definitionurl") a.Name = "definitionURL";
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// A missing attribute and an empty one give the same result. The reference points into the token,
// so it holds only while the token's attributes stay unchanged.
const std::string& GetAttributeValue(const TTavraToken& t, std::string_view name) {
  // Static, so the reference returned for a missing attribute stays valid after the call.
  static const std::string kEmpty;
  for (const auto& a : t.Attributes)
    if (a.Name == name) return a.Value;
  return kEmpty;
}

}  // namespace

// Picks the layout mode from the DOCTYPE. The tests run from strictest to mildest and the first
// hit wins, so an identifier that matches nothing ends in no-quirks mode.
TTavraQuirksMode DecideQuirksMode(const std::string& name, const std::string& publicId, const std::string& systemId,
                                  bool forceQuirks, bool hasSystemId) {
  // Entries must be written in lower case, because they are compared with the lower-cased
  // identifier. As prefixes they cover families: "-//ietf//dtd html 3." also catches "-//IETF//DTD
  // HTML 3.2//EN".
  static const char* const kQuirkPrefixes[] = {
      "+//silmaril//dtd html pro v0r11 19970101//",
      "-//advasoft ltd//dtd html 3.0 aswedit + extensions//",
      "-//as//dtd html 3.0 aswedit + extensions//",
      "-//ietf//dtd html 2.0",
      "-//ietf//dtd html 2.1e//",
      "-//ietf//dtd html 3.",
      "-//ietf//dtd html 3//",
      "-//ietf//dtd html level",
      "-//ietf//dtd html strict",
      "-//ietf//dtd html//",
      "-//metrius//dtd metrius presentational//",
      "-//microsoft//dtd internet explorer",
      "-//netscape comm. corp.//dtd",
      "-//o'reilly and associates//dtd html",
      "-//softquad software//dtd hotmetal pro",
      "-//softquad//dtd hotmetal pro",
      "-//spyglass//dtd html 2.0 extended//",
      "-//sq//dtd html 2.0 hotmetal + extensions//",
      "-//sun microsystems corp.//dtd hotjava",
      "-//w3c//dtd html 3 1995-03-24//",
      "-//w3c//dtd html 3.2 draft//",
      "-//w3c//dtd html 3.2 final//",
      "-//w3c//dtd html 3.2//",
      "-//w3c//dtd html 3.2s draft//",
      "-//w3c//dtd html 4.0 frameset//",
      "-//w3c//dtd html 4.0 transitional//",
      "-//w3c//dtd html experimental 19960712//",
      "-//w3c//dtd html experimental 970421//",
      "-//w3c//dtd w3 html//",
      "-//w3o//dtd w3 html 3.0//",
      "-//webtechs//dtd mozilla html",
  };
  const std::string p = LowerCaseAscii(publicId);
  // A DOCTYPE without a name also ends here, since an empty name differs from "html".
  if (forceQuirks || LowerCaseAscii(name) != "html") return TTavraQuirksMode::qmQuirks;
  for (const char* prefix : kQuirkPrefixes)
    if (StartsWith(p, prefix)) return TTavraQuirksMode::qmQuirks;
  // These identifiers must match in full; as a prefix, "html" would catch too much.
  if (p == "-//w3o//dtd w3 html strict 3.0//en//" || p == "-/w3c/dtd html 4.0 transitional/en" || p == "html" ||
      LowerCaseAscii(systemId) == "http://www.ibm.com/data/dtd/v11/ibmxhtml1-transitional.dtd")
    return TTavraQuirksMode::qmQuirks;
  if (StartsWith(p, "-//w3c//dtd xhtml 1.0 frameset//") || StartsWith(p, "-//w3c//dtd xhtml 1.0 transitional//"))
    return TTavraQuirksMode::qmLimitedQuirks;
  // For these two the system identifier decides: "-//W3C//DTD HTML 4.01 Transitional//EN" gives
  // limited quirks with one and full quirks without.
  if (StartsWith(p, "-//w3c//dtd html 4.01 frameset//") || StartsWith(p, "-//w3c//dtd html 4.01 transitional//"))
    return hasSystemId ? TTavraQuirksMode::qmLimitedQuirks : TTavraQuirksMode::qmQuirks;
  return TTavraQuirksMode::qmNoQuirks;
}

// The builder dies on return, but Run has moved the document out of it, so the tree lives on with
// the caller.
TTavraHtmlNodePtr ParseHtml(std::string text) {
  TTavraTreeBuilder builder(std::move(text));
  return builder.Run();
}

// The tokenizer reads text without a copy, so the caller's buffer must stay valid and unchanged
// until this returns.
TTavraHtmlNodePtr ParseHtmlInPlace(std::string_view text) {
  TTavraTreeBuilder builder(text, TTavraTextInPlace{});
  return builder.Run();
}

TTavraTreeBuilder::TTavraTreeBuilder(std::string text)
    : tokenizer_(std::move(text)), document_(CreateNode(TTavraHtmlNodeKind::nkDocument)) {}

TTavraTreeBuilder::TTavraTreeBuilder(std::string_view text, TTavraTextInPlace inPlace)
    : tokenizer_(text, inPlace), document_(CreateNode(TTavraHtmlNodeKind::nkDocument)) {}

// ---- the stack of open elements ----

void TTavraTreeBuilder::Push(TTavraHtmlNode* node) {
  // openSet_ mirrors open_, and each change to one must be made to the other. There is no flush
  // here: pending text has to be placed before the call, while its parent is still the current
  // node.
  open_.push_back(node);
  openSet_.insert(node);
}

// Takes the current element off the stack and leaves the node in the tree, which owns it. An empty
// stack is accepted and left alone.
void TTavraTreeBuilder::PopCurrent() {
  if (open_.empty()) return;
  // Pending text belongs to the element it was inserted into.
  FlushText();
  openSet_.erase(open_.back());
  open_.pop_back();
}

// Removes an element from any depth and keeps those above it open. The index must be valid. Text
// is flushed first because the current node, or the place for foster-parented text, may change.
void TTavraTreeBuilder::EraseOpen(size_t index) {
  FlushText();
  openSet_.erase(open_[index]);
  open_.erase(open_.begin() + static_cast<int64_t>(index));
}

// An index past the end is cut to the stack's size and so acts as a push.
void TTavraTreeBuilder::InsertOpen(size_t index, TTavraHtmlNode* node) {
  open_.insert(open_.begin() + static_cast<int64_t>(std::min(index, open_.size())), node);
  openSet_.insert(node);
}

// The set test makes a miss cheap. The walk starts at the top, where recently opened elements lie.
int64_t TTavraTreeBuilder::OpenIndex(const TTavraHtmlNode* node) const {
  if (!IsOpen(node)) return -1;
  for (int64_t i = static_cast<int64_t>(open_.size()) - 1; i >= 0; --i)
    if (open_[static_cast<size_t>(i)] == node) return i;
  return -1;
}

// Pops up to and including the nearest HTML element of this name. If there is none, the whole
// stack is emptied, so the element must be known to be open before the call.
void TTavraTreeBuilder::PopUntil(const std::string& name) {
  while (!open_.empty()) {
    // Read before the pop, since afterwards back() is a different element.
    const bool match = IsHtml(open_.back(), name);
    PopCurrent();
    if (match) return;
  }
}

// Stops at a named element without popping it. Callers include "html" in the list so that the root
// stays open, and "template" so that a template's content cannot close the table around it.
void TTavraTreeBuilder::ClearStackBackTo(std::initializer_list<std::string_view> names) {
  while (!open_.empty() && !IsHtmlOneOf(open_.back(), names)) PopCurrent();
}

// Searches from the current node outwards. The name is tested before the boundary, so an element
// that is itself a boundary can still be found: "table" is found in table scope.
bool TTavraTreeBuilder::HasInScope(const std::string& name, TScope scope) const {
  for (auto it = open_.rbegin(); it != open_.rend(); ++it) {
    const TTavraHtmlNode* n = *it;
    if (IsHtml(n, name)) return true;
    switch (scope) {
      // Table scope ignores the default boundaries, so a "</tr>" inside a cell can look past the
      // td and find its row.
      case TScope::Table:
        if (IsHtmlOneOf(n, {"html", "table", "template"})) return false;
        break;
      case TScope::Button:
        if (IsDefaultScopeBoundary(n) || IsHtml(n, "button")) return false;
        break;
      case TScope::ListItem:
        if (IsDefaultScopeBoundary(n) || IsHtmlOneOf(n, {"ol", "ul"})) return false;
        break;
      case TScope::Default:
        if (IsDefaultScopeBoundary(n)) return false;
        break;
    }
  }
  return false;
}

// Works the other way round from HasInScope: only optgroup and option may lie between the current
// node and the target, and anything else ends the search.
bool TTavraTreeBuilder::HasInSelectScope(const std::string& name) const {
  for (auto it = open_.rbegin(); it != open_.rend(); ++it) {
    if (IsHtml(*it, name)) return true;
    if (!IsHtmlOneOf(*it, {"optgroup", "option"})) return false;
  }
  return false;
}

// Looks through the whole stack with no boundaries; the callers use it to learn whether they are
// anywhere inside a template.
bool TTavraTreeBuilder::StackContains(const std::string& name) const {
  for (const auto* n : open_)
    if (IsHtml(n, name)) return true;
  return false;
}

// Pops until the current node is not in the implied list or has the name to keep. With ul, li, p
// open and except "li", the p is popped and the li stays.
void TTavraTreeBuilder::GenerateImpliedEndTags(const std::string& except) {
  while (!open_.empty() && IsImpliedEndTag(open_.back()->Name) && open_.back()->Name != except) PopCurrent();
}

void TTavraTreeBuilder::GenerateAllImpliedEndTags() {
  while (!open_.empty() && IsThoroughImpliedEndTag(open_.back()->Name)) PopCurrent();
}

// A p must be open, or PopUntil empties the stack. For "<p><b>x" followed by a div, the b is
// popped along with the p but stays on the active formatting list, so ReconstructActiveFormatting
// reopens it for later text.
void TTavraTreeBuilder::ClosePElement() {
  GenerateImpliedEndTags("p");
  PopUntil("p");
}

// Closes the td or th of the innermost table and returns to row mode; with no cell in table scope
// nothing changes, mode_ included.
void TTavraTreeBuilder::CloseCell() {
  std::string name;
  if (HasInScope("td", TScope::Table)) name = "td";
  else if (HasInScope("th", TScope::Table)) name = "th";
  else return;
  GenerateImpliedEndTags();
  PopUntil(name);
  // Undoes the marker InRow pushed on opening the cell, so formatting left open in one cell does
  // not carry into the next.
  ClearToLastMarker();
  mode_ = Mode::imInRow;
}

// ---- inserting ----

bool TTavraTreeBuilder::CurrentIsTableLike() const {
  // Parents in which loose text and ordinary elements may not stand. While fosterParenting_ is on,
  // FlushText and InsertElementForToken send such content to FosterLocation instead.
  const auto* n = CurrentNode();
  return n && IsOneOf(n->Name, {"table", "tbody", "tfoot", "thead", "tr"});
}

// Gives the parent and the sibling to insert before; a null sibling means append. For "<table><b>"
// in a body this is the body and the table, so the b lands in front of the table. The stack must
// not be empty.
std::pair<TTavraHtmlNode*, TTavraHtmlNode*> TTavraTreeBuilder::FosterLocation() const {
  int64_t table = -1, templ = -1;
  for (int64_t i = static_cast<int64_t>(open_.size()) - 1; i >= 0; --i) {
    const auto* n = open_[static_cast<size_t>(i)];
    if (table < 0 && n->Name == "table") table = i;
    if (templ < 0 && n->Name == "template") templ = i;
  }
  // A template opened inside the table is nearer than the table, so its content stays in the
  // template.
  if (templ >= 0 && (table < 0 || templ > table)) return {open_[static_cast<size_t>(templ)], nullptr};
  // With no table open the content goes to the bottom element of the stack.
  if (table < 0) return {open_.front(), nullptr};
  TTavraHtmlNode* t = open_[static_cast<size_t>(table)];
  if (t->Parent) return {t->Parent, t};
  // A table that hangs in no parent cannot serve as a position, so the element just below it on
  // the stack takes the content.
  return {open_[static_cast<size_t>(table - 1)], nullptr};
}

// Creates the element, places it and makes it the current node. The flush comes first so that text
// read before the tag also stands before the element.
TTavraHtmlNode* TTavraTreeBuilder::InsertElementForToken(const TTavraToken& token, TTavraNamespace ns) {
  FlushText();
  auto element = CreateNode(TTavraHtmlNodeKind::nkElement);
  element->Name = token.Name;
  element->Namespace = ns;
  // Copied rather than moved, because callers still read the token's attributes afterwards, as the
  // input branch does for "type".
  element->Attributes = token.Attributes;
  TTavraHtmlNode* raw = nullptr;
  // An empty stack means the root element, which goes directly under the document.
  if (open_.empty()) {
    raw = AppendNode(document_.get(), std::move(element));
  } else if (fosterParenting_ && CurrentIsTableLike()) {
    auto [parent, before] = FosterLocation();
    raw = before ? InsertNodeBefore(parent, std::move(element), before) : AppendNode(parent, std::move(element));
  } else {
    raw = AppendNode(CurrentNode(), std::move(element));
  }
  // The tree already owns the node at this point, so the raw pointer on the stack stays valid.
  Push(raw);
  return raw;
}

// Makes an element the author left out, such as html, head, body, tbody or tr; it carries no
// attributes.
TTavraHtmlNode* TTavraTreeBuilder::InsertElementByName(const std::string& name, TTavraNamespace ns) {
  TTavraToken token;
  token.Kind = K::tkStartTag;
  token.Name = name;
  return InsertElementForToken(token, ns);
}

// Void elements have no content, so the element is closed at once and the next token goes to the
// parent.
void TTavraTreeBuilder::InsertVoid(const TTavraToken& token) {
  InsertElementForToken(token, NS::nsHtml);
  PopCurrent();
}

// The tokenizer must change state before the next NextToken call, or the content would be read as
// tags. The saved mode is the caller's: a style tag that InBody passes to InHead returns to body
// mode, not head mode.
void TTavraTreeBuilder::InsertRawText(const TTavraToken& token, TTavraTokenizerState state) {
  InsertElementForToken(token, NS::nsHtml);
  tokenizer_.SetState(state);
  originalMode_ = mode_;
  mode_ = Mode::imText;
}

void TTavraTreeBuilder::InsertComment(const std::string& text) {
  InsertCommentInto(open_.empty() ? document_.get() : CurrentNode(), text);
}

// Dispatch does not flush for comments, so it happens here and text read earlier keeps its place
// before the comment.
void TTavraTreeBuilder::InsertCommentInto(TTavraHtmlNode* parent, const std::string& text) {
  FlushText();
  auto comment = CreateNode(TTavraHtmlNodeKind::nkComment);
  comment->Text = text;
  AppendNode(parent, std::move(comment));
}

// Turns the buffered text into a node at the current insertion point. It reads the stack and
// fosterParenting_ as they are now, so it must run before either changes.
void TTavraTreeBuilder::FlushText() {
  if (textBuffer_.empty()) return;
  TTavraHtmlNode* parent = nullptr;
  TTavraHtmlNode* before = nullptr;
  if (open_.empty()) {
    parent = document_.get();
  } else if (fosterParenting_ && CurrentIsTableLike()) {
    std::tie(parent, before) = FosterLocation();
  } else {
    parent = CurrentNode();
  }
  TTavraHtmlNode* last = parent->Children.empty() ? nullptr : parent->Children.back().get();
  // Text often arrives in parts. In "a</x>b" the ignored end tag forces a flush after "a", and
  // joining puts "b" into the same node.
  const bool joinable = last && (last->Kind == TTavraHtmlNodeKind::nkText || last->Kind == TTavraHtmlNodeKind::nkWhiteSpace);
  if (before || !joinable) {
    auto node = CreateNode(AllWhiteSpace(textBuffer_) ? TTavraHtmlNodeKind::nkWhiteSpace : TTavraHtmlNodeKind::nkText);
    node->Text = std::move(textBuffer_);
    if (before) InsertNodeBefore(parent, std::move(node), before);
    else AppendNode(parent, std::move(node));
  } else {
    last->Text += textBuffer_;
    // A white space node becomes a text node as soon as other characters join it; a text node
    // keeps its kind.
    if (last->Kind == TTavraHtmlNodeKind::nkWhiteSpace && !AllWhiteSpace(textBuffer_))
      last->Kind = TTavraHtmlNodeKind::nkText;
  }
  // Needed on the path that moved the buffer too, since a moved-from string has unspecified
  // content.
  textBuffer_.clear();
}

// ---- active formatting elements ----

void TTavraTreeBuilder::PushMarker() { activeFormatting_.push_back(MarkerNode()); }

int64_t TTavraTreeBuilder::ActiveIndex(const TTavraHtmlNode* node) const {
  for (int64_t i = static_cast<int64_t>(activeFormatting_.size()) - 1; i >= 0; --i)
    if (activeFormatting_[static_cast<size_t>(i)] == node) return i;
  return -1;
}

// Adds an element and keeps at most three alike since the last marker, so "<b><b><b><b>" leaves
// four open elements but three list entries. This limits how many clones one reconstruction can
// make.
void TTavraTreeBuilder::PushActiveFormatting(TTavraHtmlNode* element) {
  // Only entries after the last marker are compared; with no marker the whole list is.
  int64_t start = 0;
  for (int64_t i = static_cast<int64_t>(activeFormatting_.size()) - 1; i >= 0; --i)
    if (activeFormatting_[static_cast<size_t>(i)] == MarkerNode()) {
      start = i + 1;
      break;
    }
  int count = 0;
  int64_t earliest = -1;
  for (int64_t i = start; i < static_cast<int64_t>(activeFormatting_.size()); ++i) {
    const auto* e = activeFormatting_[static_cast<size_t>(i)];
    if (e->Name == element->Name && e->Namespace == element->Namespace && SameAttributes(e, element)) {
      if (earliest < 0) earliest = i;
      ++count;
    }
  }
  // Three like entries are there already, so the earliest makes room for the new one.
  if (count >= 3) activeFormatting_.erase(activeFormatting_.begin() + earliest);
  // A cap on the whole list; it keeps the searches through it short on hostile nesting.
  if (activeFormatting_.size() >= kMaxActiveFormatting) activeFormatting_.erase(activeFormatting_.begin());
  activeFormatting_.push_back(element);
}

// Reopens formatting elements that were closed by a block around them. In "<p><b>x</p><p>y" the b
// leaves the stack with the first p but stays on the list, so "y" gets a clone of it in the second
// p.
void TTavraTreeBuilder::ReconstructActiveFormatting() {
  if (activeFormatting_.empty()) return;
  auto isMarkerOrOpen = [&](const TTavraHtmlNode* e) { return e == MarkerNode() || IsOpen(e); };
  // If the newest entry is open or a marker there is nothing to reopen, so this test ends most
  // work early for ordinary text.
  if (isMarkerOrOpen(activeFormatting_.back())) return;
  // Steps back to the oldest entry that follows an open element or a marker. With the list a
  // (open), b, i it stops at b.
  size_t i = activeFormatting_.size() - 1;
  while (i > 0 && !isMarkerOrOpen(activeFormatting_[i - 1])) --i;
  // Goes forwards, so each clone nests inside the one before: b first, then i within it. The size
  // test keeps clones from pushing the stack past its limit.
  for (; i < activeFormatting_.size() && open_.size() < kMaxOpenElements; ++i) {
    FlushText();
    TTavraHtmlNode* clone = AppendNode(CurrentNode(), CloneShallow(activeFormatting_[i]));
    Push(clone);
    // The list must point at the clone that is now open, or a later end tag would look for the
    // closed original.
    activeFormatting_[i] = clone;
  }
}

// Drops entries up to and including the last marker; without a marker the whole list goes.
void TTavraTreeBuilder::ClearToLastMarker() {
  while (!activeFormatting_.empty()) {
    const bool marker = activeFormatting_.back() == MarkerNode();
    activeFormatting_.pop_back();
    if (marker) return;
  }
}

// Handles end tags of formatting elements that overlap blocks. For "<b>1<p>2</b>3" the p is moved
// out of the b to its parent, a clone of b inside the p takes over "2", and a second round closes
// that clone, so "3" lands in the p without bold.
void TTavraTreeBuilder::AdoptionAgency(const std::string& name) {
  TTavraHtmlNode* current = CurrentNode();
  // The current node has the right name but is not on the active list, so no repair is needed and
  // closing it is enough.
  if (current && current->Name == name && ActiveIndex(current) < 0) {
    PopCurrent();
    return;
  }
  // Each round moves one block out of the formatting element; the limit bounds the work on deep
  // nesting.
  for (int outer = 0; outer < 8; ++outer) {
    int64_t fi = -1;
    // Looks for the newest entry of this name and stops at a marker, so an end tag in a cell or an
    // object leaves formatting opened outside alone.
    for (int64_t i = static_cast<int64_t>(activeFormatting_.size()) - 1; i >= 0; --i) {
      const auto* e = activeFormatting_[static_cast<size_t>(i)];
      if (e == MarkerNode()) break;
      if (e->Name == name) {
        fi = i;
        break;
      }
    }
    if (fi < 0) return;
    TTavraHtmlNode* formatting = activeFormatting_[static_cast<size_t>(fi)];
    const int64_t fs = OpenIndex(formatting);
    // Listed but no longer open: the entry is dropped so that ReconstructActiveFormatting does not
    // bring it back.
    if (fs < 0) {
      activeFormatting_.erase(activeFormatting_.begin() + fi);
      return;
    }
    if (!HasInScope(name)) return;
    // Finds the special element nearest above the formatting element on the stack; its content is
    // what has to be rewrapped.
    int64_t bs = -1;
    for (int64_t i = fs + 1; i < static_cast<int64_t>(open_.size()); ++i)
      if (IsSpecial(open_[static_cast<size_t>(i)])) {
        bs = i;
        break;
      }
    // No block inside, so everything down to the formatting element is closed. In "<b>1<i>2</b>3"
    // the i is popped too but remains listed, and is reopened for "3".
    if (bs < 0) {
      while (static_cast<int64_t>(open_.size()) > fs) PopCurrent();
      activeFormatting_.erase(activeFormatting_.begin() + fi);
      return;
    }
    TTavraHtmlNode* furthest = open_[static_cast<size_t>(bs)];
    // The element just below the formatting element on the stack; the moved block will hang under
    // it.
    TTavraHtmlNode* common = fs > 0 ? open_[static_cast<size_t>(fs - 1)] : document_.get();
    // The place in the active list where the replacement goes; removals and clones below have to
    // keep it in step.
    int64_t bookmark = fi;
    TTavraHtmlNode* last = furthest;
    TTavraHtmlNodePtr detachedLast;  // owns `last` while it hangs in no tree
    int64_t ns = bs;
    // Walks down the stack from the block to the formatting element and builds a chain of clones
    // around the block, innermost first.
    for (int j = 1;; ++j) {
      --ns;
      TTavraHtmlNode* node = open_[static_cast<size_t>(ns)];
      if (node == formatting) break;
      int64_t ni = ActiveIndex(node);
      // After three steps further entries leave the list instead of being cloned. Removing one
      // shifts everything behind it, so with ni at 1 a bookmark of 3 becomes 2.
      if (j > 3 && ni >= 0) {
        activeFormatting_.erase(activeFormatting_.begin() + ni);
        if (ni < fi) --fi;
        if (ni < bookmark) --bookmark;
        ni = -1;
      }
      // Not a formatting entry, so it leaves the stack without a clone. Only positions above ns
      // shift, and the next step starts by lowering ns, so the walk stays on course.
      if (ni < 0) {
        EraseOpen(static_cast<size_t>(ns));
        continue;
      }
      // The original stays in the tree with the content it already has; the empty clone takes its
      // place in the list and on the stack.
      TTavraHtmlNodePtr clone = CloneShallow(node);
      TTavraHtmlNode* cloneRaw = clone.get();
      activeFormatting_[static_cast<size_t>(ni)] = cloneRaw;
      // open_ is changed in place here, so openSet_ has to be updated by hand.
      openSet_.erase(node);
      open_[static_cast<size_t>(ns)] = cloneRaw;
      openSet_.insert(cloneRaw);
      // On the first clone the bookmark moves to just after it, so that the replacement follows it
      // in the list.
      if (last == furthest) bookmark = ni + 1;
      // Takes ownership of last: from its parent if it hangs in the tree, otherwise from
      // detachedLast, where the previous clone waits. This must come before detachedLast is
      // overwritten with the new clone.
      TTavraHtmlNodePtr lastOwned = last->Parent ? RemoveNode(last->Parent, last) : std::move(detachedLast);
      AppendNode(cloneRaw, std::move(lastOwned));
      detachedLast = std::move(clone);
      last = cloneRaw;
    }
    // The finished chain, or the block alone when nothing was cloned, moves under the common
    // ancestor.
    TTavraHtmlNodePtr lastOwned = last->Parent ? RemoveNode(last->Parent, last) : std::move(detachedLast);
    AppendNode(common, std::move(lastOwned));

    TTavraHtmlNodePtr replacement = CloneShallow(formatting);
    TTavraHtmlNode* replacementRaw = replacement.get();
    // The children move before the replacement is appended; in the other order the replacement
    // would be among the children moved into itself.
    MoveChildNodes(replacementRaw, furthest);
    AppendNode(furthest, std::move(replacement));

    // Looked up again because the inner loop may have shifted or removed entries.
    fi = ActiveIndex(formatting);
    if (fi >= 0) {
      activeFormatting_.erase(activeFormatting_.begin() + fi);
      if (fi < bookmark) --bookmark;
    }
    // Keeps the insertion point within the list whatever was removed above.
    bookmark = std::clamp<int64_t>(bookmark, 0, static_cast<int64_t>(activeFormatting_.size()));
    activeFormatting_.insert(activeFormatting_.begin() + bookmark, replacementRaw);
    const int64_t fsNow = OpenIndex(formatting);
    if (fsNow >= 0) EraseOpen(static_cast<size_t>(fsNow));
    // The replacement goes directly above the block on the stack, as it is now the block's child,
    // and later content nests in it until the next round closes it.
    const int64_t bsNow = OpenIndex(furthest);
    InsertOpen(bsNow >= 0 ? static_cast<size_t>(bsNow + 1) : open_.size(), replacementRaw);
  }
}

// Works out the mode from the stack alone, for use after a select, table or template has closed.
// It goes from the top down and the first element that implies a mode decides.
void TTavraTreeBuilder::ResetInsertionMode() {
  for (int64_t i = static_cast<int64_t>(open_.size()) - 1; i >= 0; --i) {
    const TTavraHtmlNode* n = open_[static_cast<size_t>(i)];
    const bool last = i == 0;
    // Foreign elements imply no mode and are passed over.
    if (n->Namespace != NS::nsHtml) {
      if (last) break;
      continue;
    }
    const std::string& name = n->Name;
    if (name == "select") {
      // A select inside a table needs the mode that lets table tags close it. A template met
      // before the table cuts the select off from that table.
      if (!last)
        for (int64_t k = i - 1; k >= 0; --k) {
          const TTavraHtmlNode* below = open_[static_cast<size_t>(k)];
          if (below->Namespace != NS::nsHtml) continue;
          if (below->Name == "template") break;
          if (below->Name == "table") {
            mode_ = Mode::imInSelectInTable;
            return;
          }
        }
      mode_ = Mode::imInSelect;
      return;
    }
    if ((name == "td" || name == "th") && !last) {
      mode_ = Mode::imInCell;
      return;
    }
    if (name == "tr") return void(mode_ = Mode::imInRow);
    if (IsOneOf(name, {"tbody", "thead", "tfoot"})) return void(mode_ = Mode::imInTableBody);
    if (name == "caption") return void(mode_ = Mode::imInCaption);
    if (name == "colgroup") return void(mode_ = Mode::imInColumnGroup);
    if (name == "table") return void(mode_ = Mode::imInTable);
    if (name == "template") {
      // The template's own mode, which InTemplate sets from the first tag of its content.
      mode_ = templateModes_.empty() ? Mode::imInTemplate : templateModes_.back();
      return;
    }
    if (name == "head" && !last) return void(mode_ = Mode::imInHead);
    if (name == "body") return void(mode_ = Mode::imInBody);
    if (name == "frameset") return void(mode_ = Mode::imInFrameset);
    if (name == "html") {
      // With html on top and no head yet, a head is still to come; otherwise the parser stands
      // after it.
      mode_ = headElement_ ? Mode::imAfterHead : Mode::imBeforeHead;
      return;
    }
    if (last) break;
  }
  // Reached when nothing on the stack decided, or the stack is empty.
  mode_ = Mode::imInBody;
}

// ---- the run loop ----

bool TTavraTreeBuilder::DepthGuardDrops(const TTavraToken& token) {
  // Limits nesting. While the stack is full, start tags are dropped and their names kept, so that
  // their end tags can be dropped as well instead of closing an outer element of the same name.
  if (open_.size() < kMaxOpenElements) {
    droppedCount_ = 0;
    return false;
  }
  if (token.Kind == K::tkStartTag) {
    // Exempt names have a higher limit of their own, so even they cannot grow the stack without
    // bound.
    if (open_.size() < kMaxOpenWithExemptions && IsDepthExempt(token.Name)) return false;
    // Tags beyond kDroppedNames are still dropped, but their names are not recorded.
    if (droppedCount_ < kDroppedNames) droppedTags_[static_cast<size_t>(droppedCount_++)] = token.Name;
    return true;
  }
  // Newest first. Resetting the count to i forgets the match and everything dropped inside it:
  // after div, span, b were dropped, "</span>" leaves just div recorded.
  for (int32_t i = droppedCount_ - 1; i >= 0; --i)
    if (droppedTags_[static_cast<size_t>(i)] == token.Name) {
      droppedCount_ = i;
      return true;
    }
  // An end tag that matches no dropped start tag goes through, so open elements can still be
  // closed and the stack can shrink.
  return false;
}

// Drives the parse and hands over the document, so a builder can run once.
TTavraHtmlNodePtr TTavraTreeBuilder::Run() {
  TTavraToken token;
  int eofCount = 0;
  for (;;) {
    // On a reprocess the same token object is used again, with any change a handler made, such as
    // "image" renamed to "img".
    if (!reprocess_) token = tokenizer_.NextToken();
    reprocess_ = false;
    if ((token.Kind == K::tkStartTag || token.Kind == K::tkEndTag) && DepthGuardDrops(token)) continue;
    // A line feed directly after pre, listing or textarea start tags is not part of the content.
    if (ignoreNextLineFeed_ && token.Kind == K::tkCharacter && token.CodePoint == '\n') {
      ignoreNextLineFeed_ = false;
      continue;
    }
    ignoreNextLineFeed_ = false;
    Dispatch(token);
    // Depends on the node that is current after the token was handled, and must be set before the
    // next token is read: "<![CDATA[" opens a section only in foreign content.
    tokenizer_.SetAllowCdata(CurrentNode() && CurrentNode()->Namespace != NS::nsHtml);
    // Handlers use the end of file to add or close elements and ask for another pass. Empty input
    // needs six, from the initial mode through html, head and body to InBody; the limit guards
    // against passes without end.
    if (token.Kind == K::tkEndOfFile) {
      ++eofCount;
      if (!reprocess_ || eofCount >= kMaxEndOfFilePasses) break;
    }
  }
  reprocess_ = false;
  FlushText();
  while (!open_.empty()) PopCurrent();
  // The list holds raw pointers into the tree that is about to leave the builder.
  activeFormatting_.clear();
  return std::move(document_);
}

// Chooses between the HTML rules and the foreign ones. Character tokens leave the buffer growing,
// so a run of text becomes one node; other tokens except comments flush it here.
void TTavraTreeBuilder::Dispatch(TTavraToken& token) {
  if (token.Kind != K::tkCharacter && token.Kind != K::tkComment) FlushText();
  const TTavraHtmlNode* current = CurrentNode();
  const bool start = token.Kind == K::tkStartTag;
  const bool character = token.Kind == K::tkCharacter;
  // The HTML rules apply when the stack is empty, the current node is HTML, the token is allowed
  // in at an integration point, or the input has ended. ForeignContent can therefore count on a
  // current node for tags.
  const bool html = !current || current->Namespace == NS::nsHtml ||
                    (IsMathMlTextIntegrationPoint(current) &&
                     ((start && token.Name != "mglyph" && token.Name != "malignmark") || character)) ||
                    (current->Namespace == NS::nsMathMl && current->Name == "annotation-xml" && start &&
                     token.Name == "svg") ||
                    (IsHtmlIntegrationPoint(current) && (start || character)) || token.Kind == K::tkEndOfFile;
  if (html) Process(mode_, token);
  else ForeignContent(token);
}

// Rules for tokens inside MathML and SVG. mode_ is left alone, so parsing resumes in the same mode
// when the foreign element closes.
void TTavraTreeBuilder::ForeignContent(TTavraToken& t) {
  switch (t.Kind) {
    case K::tkCharacter:
      // U+0000 becomes U+FFFD here, while InBody drops it. Its Data is empty, so framesetOk_ below
      // is not affected.
      if (t.CodePoint == 0) AppendPendingText("\xEF\xBF\xBD");
      else AppendPendingText(t.Data);
      if (!t.Data.empty() && !IsWsCode(static_cast<unsigned char>(t.Data[0]))) framesetOk_ = false;
      return;
    case K::tkComment: InsertComment(t.Data); return;
    case K::tkDoctype: return;
    case K::tkStartTag: {
      // HTML tags that end foreign content. A font tag counts only with a color, face or size
      // attribute, since SVG has a font element of its own.
      const bool breakout =
          IsOneOf(t.Name, {"b",  "big",     "blockquote", "body", "br",   "center", "code", "dd",     "div",
                           "dl", "dt",      "em",         "embed", "h1",  "h2",     "h3",   "h4",     "h5",
                           "h6", "head",    "hr",         "i",    "img",  "li",     "listing", "menu", "meta",
                           "nobr", "ol",    "p",          "pre",  "ruby", "s",      "small", "span",  "strong",
                           "strike", "sub", "sup",        "table", "tt",  "u",      "ul",    "var"}) ||
          (t.Name == "font" && std::any_of(t.Attributes.begin(), t.Attributes.end(), [](const TTavraHtmlAttribute& a) {
             return a.Name == "color" || a.Name == "face" || a.Name == "size";
           }));
      if (breakout) {
        // Stops at an HTML element or an integration point, where Dispatch sends these start tags
        // to the HTML rules, so the reprocessed token cannot come back here.
        while (CurrentNode() && CurrentNode()->Namespace != NS::nsHtml && !IsMathMlTextIntegrationPoint(CurrentNode()) &&
               !IsHtmlIntegrationPoint(CurrentNode()))
          PopCurrent();
        reprocess_ = true;
        return;
      }
      // A new element takes the namespace of its parent.
      const NS ns = CurrentNode()->Namespace;
      if (ns == NS::nsMathMl) AdjustMathMlAttributes(t.Attributes);
      else if (ns == NS::nsSvg) AdjustSvgAttributes(t.Attributes);
      InsertElementForToken(t, ns);
      // The "/" of a self-closing tag closes the element here; on ordinary HTML elements it has no
      // effect.
      if (t.SelfClosing) PopCurrent();
      return;
    }
    case K::tkEndTag: {
      if (SameTextAscii(CurrentNode()->Name, t.Name)) {
        PopCurrent();
        return;
      }
      // Looks below the current node. With svg, g, path open, "</g>" skips path and pops both path
      // and g. If an HTML element comes first, the tag is handled by the current mode instead.
      for (int64_t i = static_cast<int64_t>(open_.size()) - 2; i >= 0; --i) {
        const TTavraHtmlNode* n = open_[static_cast<size_t>(i)];
        if (n->Namespace == NS::nsHtml) {
          Process(mode_, t);
          return;
        }
        if (SameTextAscii(n->Name, t.Name)) {
          while (static_cast<int64_t>(open_.size()) > i) PopCurrent();
          return;
        }
      }
      return;
    }
    case K::tkEndOfFile: Process(mode_, t); return;
  }
}

// Handlers also call one another directly to borrow rules. mode_ does not change in such a call,
// so a borrowed handler must not take it for its own mode.
void TTavraTreeBuilder::Process(Mode mode, TTavraToken& t) {
  switch (mode) {
    case Mode::imInitial: Initial(t); break;
    case Mode::imBeforeHtml: BeforeHtml(t); break;
    case Mode::imBeforeHead: BeforeHead(t); break;
    case Mode::imInHead: InHead(t); break;
    case Mode::imInHeadNoscript: InHeadNoscript(t); break;
    case Mode::imAfterHead: AfterHead(t); break;
    case Mode::imInBody: InBody(t); break;
    case Mode::imText: Text(t); break;
    case Mode::imInTable: InTable(t); break;
    case Mode::imInTableText: InTableText(t); break;
    case Mode::imInCaption: InCaption(t); break;
    case Mode::imInColumnGroup: InColumnGroup(t); break;
    case Mode::imInTableBody: InTableBody(t); break;
    case Mode::imInRow: InRow(t); break;
    case Mode::imInCell: InCell(t); break;
    case Mode::imInSelect: InSelect(t); break;
    case Mode::imInSelectInTable: InSelectInTable(t); break;
    case Mode::imInTemplate: InTemplate(t); break;
    case Mode::imAfterBody: AfterBody(t); break;
    case Mode::imInFrameset: InFrameset(t); break;
    case Mode::imAfterFrameset: AfterFrameset(t); break;
    case Mode::imAfterAfterBody: AfterAfterBody(t); break;
    case Mode::imAfterAfterFrameset: AfterAfterFrameset(t); break;
  }
}

// ---- the insertion modes ----

void TTavraTreeBuilder::Initial(TTavraToken& t) {
  // White space before the DOCTYPE or the first tag leaves no trace in the tree.
  if (IsWsCharacter(t)) return;
  if (t.Kind == K::tkComment) return InsertComment(t.Data);
  if (t.Kind == K::tkDoctype) {
    document_->QuirksMode = DecideQuirksMode(t.Name, t.PublicId, t.SystemId, t.ForceQuirks, !t.SystemId.empty());
    mode_ = Mode::imBeforeHtml;
    return;
  }
  // A document without a DOCTYPE is in quirks mode, which later lets a table stay inside an open
  // p.
  document_->QuirksMode = TTavraQuirksMode::qmQuirks;
  mode_ = Mode::imBeforeHtml;
  reprocess_ = true;
}

void TTavraTreeBuilder::BeforeHtml(TTavraToken& t) {
  if (t.Kind == K::tkDoctype || IsWsCharacter(t)) return;
  if (t.Kind == K::tkComment) return InsertComment(t.Data);
  if (IsStart(t, {"html"})) {
    InsertElementForToken(t, NS::nsHtml);
    mode_ = Mode::imBeforeHead;
    return;
  }
  // Stray end tags are dropped, except these four, which first bring the missing html element into
  // being.
  if (t.Kind == K::tkEndTag && !IsOneOf(t.Name, {"head", "body", "html", "br"})) return;
  InsertElementByName("html");
  mode_ = Mode::imBeforeHead;
  reprocess_ = true;
}

void TTavraTreeBuilder::BeforeHead(TTavraToken& t) {
  if (t.Kind == K::tkDoctype || IsWsCharacter(t)) return;
  if (t.Kind == K::tkComment) return InsertComment(t.Data);
  if (IsStart(t, {"html"})) return InBody(t);
  if (IsStart(t, {"head"})) {
    // Remembered because AfterHead puts late head elements into it and ResetInsertionMode tests
    // whether it exists.
    headElement_ = InsertElementForToken(t, NS::nsHtml);
    mode_ = Mode::imInHead;
    return;
  }
  if (t.Kind == K::tkEndTag && !IsOneOf(t.Name, {"head", "body", "html", "br"})) return;
  // The head is created even when the author left it out, and the token is tried again inside it.
  headElement_ = InsertElementByName("head");
  mode_ = Mode::imInHead;
  reprocess_ = true;
}

// Also serves other modes for script, style, template and similar tags. They may pass only tokens
// handled before the end, since anything else reaches the fallback, which pops the current node.
void TTavraTreeBuilder::InHead(TTavraToken& t) {
  if (t.Kind == K::tkDoctype) return;
  if (IsWsCharacter(t)) return AppendPendingText(t.Data);
  if (t.Kind == K::tkComment) return InsertComment(t.Data);
  if (t.Kind == K::tkStartTag) {
    if (t.Name == "html") return InBody(t);
    if (IsOneOf(t.Name, {"base", "basefont", "bgsound", "link", "meta"})) return InsertVoid(t);
    if (t.Name == "title") return InsertRawText(t, TTavraTokenizerState::tsRcdata);
    // The content of noscript is parsed as markup, as for a browser with scripting turned off.
    if (t.Name == "noscript") {
      InsertElementForToken(t, NS::nsHtml);
      mode_ = Mode::imInHeadNoscript;
      return;
    }
    if (IsOneOf(t.Name, {"noframes", "style"})) return InsertRawText(t, TTavraTokenizerState::tsRawtext);
    if (t.Name == "script") return InsertRawText(t, TTavraTokenizerState::tsScriptData);
    if (t.Name == "template") {
      InsertElementForToken(t, NS::nsHtml);
      // Marker and template mode are pushed together and must be removed together, as the
      // "</template>" branch and the end of file in InTemplate do.
      PushMarker();
      framesetOk_ = false;
      mode_ = Mode::imInTemplate;
      templateModes_.push_back(Mode::imInTemplate);
      return;
    }
    if (t.Name == "head") return;
  }
  if (t.Kind == K::tkEndTag) {
    if (t.Name == "head") {
      PopCurrent();
      mode_ = Mode::imAfterHead;
      return;
    }
    if (t.Name == "template") {
      // Without an open template PopUntil would empty the stack, so a stray end tag is dropped
      // first.
      if (!StackContains("template")) return;
      GenerateAllImpliedEndTags();
      PopUntil("template");
      ClearToLastMarker();
      if (!templateModes_.empty()) templateModes_.pop_back();
      // Comes last, because it reads both the shortened stack and the shortened list of template
      // modes.
      ResetInsertionMode();
      return;
    }
    if (!IsOneOf(t.Name, {"body", "html", "br"})) return;
  }
  // Anything that does not belong in a head closes it and is tried again after it.
  PopCurrent();
  mode_ = Mode::imAfterHead;
  reprocess_ = true;
}

void TTavraTreeBuilder::InHeadNoscript(TTavraToken& t) {
  if (t.Kind == K::tkDoctype) return;
  if (IsStart(t, {"basefont", "bgsound", "link", "meta", "noframes", "style"})) return InHead(t);
  if (IsStart(t, {"head", "noscript"})) return;
  if (IsEnd(t, {"noscript"})) {
    PopCurrent();
    mode_ = Mode::imInHead;
    return;
  }
  // "</br>" is let through: it ends the noscript and is later turned into a br element.
  if (t.Kind == K::tkEndTag && t.Name != "br") return;
  if (t.Kind == K::tkComment || IsWsCharacter(t)) return InHead(t);
  // Other content closes the noscript and is handled by the head rules.
  PopCurrent();
  mode_ = Mode::imInHead;
  reprocess_ = true;
}

void TTavraTreeBuilder::AfterHead(TTavraToken& t) {
  if (t.Kind == K::tkDoctype) return;
  if (IsWsCharacter(t)) return AppendPendingText(t.Data);
  if (t.Kind == K::tkComment) return InsertComment(t.Data);
  if (t.Kind == K::tkStartTag) {
    if (t.Name == "html") return InBody(t);
    if (t.Name == "body") {
      InsertElementForToken(t, NS::nsHtml);
      framesetOk_ = false;
      mode_ = Mode::imInBody;
      return;
    }
    if (t.Name == "frameset") {
      InsertElementForToken(t, NS::nsHtml);
      mode_ = Mode::imInFrameset;
      return;
    }
    if (IsOneOf(t.Name, {"base", "basefont", "bgsound", "link", "meta", "noframes", "script", "style", "template", "title"})) {
      TTavraHtmlNode* head = headElement_;
      if (!head) return;
      // The head is closed already but is put back on the stack for one call, so that a late
      // script or meta lands in it.
      Push(head);
      InHead(t);
      // InHead may have left a script or template open above the head, so the head is removed by
      // position, not popped.
      const int64_t at = OpenIndex(head);
      if (at >= 0) EraseOpen(static_cast<size_t>(at));
      return;
    }
    if (t.Name == "head") return;
  }
  if (t.Kind == K::tkEndTag) {
    if (t.Name == "template") return InHead(t);
    if (!IsOneOf(t.Name, {"body", "html", "br"})) return;
  }
  // An implied body leaves framesetOk_ as it is, so a frameset tag can still replace it; an
  // explicit body tag rules that out.
  InsertElementByName("body");
  mode_ = Mode::imInBody;
  reprocess_ = true;
}

void TTavraTreeBuilder::InBody(TTavraToken& t) {
  switch (t.Kind) {
    case K::tkCharacter:
      if (t.CodePoint == 0) return;
      // Comes before the text is buffered, so that the text lands inside the reopened formatting
      // elements.
      ReconstructActiveFormatting();
      AppendPendingText(t.Data);
      // Visible text means the page has real content, and a later frameset tag is ignored.
      if (!IsWsCode(t.CodePoint)) framesetOk_ = false;
      return;
    case K::tkComment: return InsertComment(t.Data);
    case K::tkDoctype: return;
    // Cleared before the call, since the handler sets it again for pre, listing and textarea.
    case K::tkStartTag: ignoreNextLineFeed_ = false; return InBodyStartTag(t);
    case K::tkEndTag: ignoreNextLineFeed_ = false; return InBodyEndTag(t);
    case K::tkEndOfFile: FlushText(); return;
  }
}

void TTavraTreeBuilder::InBodyStartTag(TTavraToken& t) {
  // A reference into the token: when the image branch changes t.Name, this changes with it.
  const std::string& name = t.Name;
  // Repeated html and body tags only add attributes the element lacks; existing values win.
  auto mergeAttributes = [&](TTavraHtmlNode* target) {
    for (const auto& a : t.Attributes)
      if (!HasAttribute(target, a.Name)) target->Attributes.push_back(a);
  };
  if (name == "html") {
    if (!open_.empty()) mergeAttributes(open_.front());
    return;
  }
  if (IsOneOf(name, {"base", "basefont", "bgsound", "link", "meta", "noframes", "script", "style", "template", "title"}))
    return InHead(t);
  if (name == "body") {
    // A body can stand only directly above the root on the stack; if it is not there, the tag is
    // dropped.
    if (open_.size() < 2 || open_[1]->Name != "body") return;
    framesetOk_ = false;
    mergeAttributes(open_[1]);
    return;
  }
  if (name == "frameset") {
    // A frameset may replace the body only as long as nothing in it has counted as content.
    if (!framesetOk_ || open_.size() < 2 || open_[1]->Name != "body") return;
    TTavraHtmlNode* body = open_[1];
    while (open_.size() > 1) PopCurrent();
    // The list and formElement_ may point into the body, which is destroyed below, so both are
    // cleared first.
    activeFormatting_.clear();
    formElement_ = nullptr;
    if (body->Parent) RemoveNode(body->Parent, body);  // the removed body dies here
    InsertElementForToken(t, NS::nsHtml);
    mode_ = Mode::imInFrameset;
    return;
  }
  if (IsOneOf(name, {"address", "article", "aside", "blockquote", "center", "details", "dialog", "dir", "div", "dl",
                     "fieldset", "figcaption", "figure", "footer", "header", "hgroup", "main", "menu", "nav", "ol",
                     "p", "search", "section", "summary", "ul"})) {
    // A p cannot hold a block, so "<p>a<div>" ends the p first. Button scope keeps a p that lies
    // outside a button open.
    if (HasInScope("p", TScope::Button)) ClosePElement();
    InsertElementForToken(t, NS::nsHtml);
    return;
  }
  if (IsOneOf(name, {"h1", "h2", "h3", "h4", "h5", "h6"})) {
    if (HasInScope("p", TScope::Button)) ClosePElement();
    // Headings do not nest: in "<h1>a<h2>" the h1 is closed if it is still the current node.
    if (CurrentNode() && IsHtmlOneOf(CurrentNode(), {"h1", "h2", "h3", "h4", "h5", "h6"})) PopCurrent();
    InsertElementForToken(t, NS::nsHtml);
    return;
  }
  if (IsOneOf(name, {"pre", "listing"})) {
    if (HasInScope("p", TScope::Button)) ClosePElement();
    InsertElementForToken(t, NS::nsHtml);
    ignoreNextLineFeed_ = true;
    framesetOk_ = false;
    return;
  }
  if (name == "form") {
    const bool inTemplate = StackContains("template");
    // Forms do not nest outside templates. Inside one, formElement_ is neither checked nor set.
    if (formElement_ && !inTemplate) return;
    if (HasInScope("p", TScope::Button)) ClosePElement();
    TTavraHtmlNode* form = InsertElementForToken(t, NS::nsHtml);
    if (!inTemplate) formElement_ = form;
    return;
  }
  if (IsOneOf(name, {"li", "dd", "dt"})) {
    framesetOk_ = false;
    const bool li = name == "li";
    // Closes an earlier item left open. In "<ul><li><div><li>" the search passes the div and
    // closes the first li; in "<ul><li><ul><li>" the inner ul stops it, and the outer li stays
    // open.
    for (int64_t i = static_cast<int64_t>(open_.size()) - 1; i >= 0; --i) {
      const TTavraHtmlNode* n = open_[static_cast<size_t>(i)];
      if (li ? IsHtml(n, "li") : IsHtmlOneOf(n, {"dd", "dt"})) {
        const std::string closing = n->Name;
        GenerateImpliedEndTags(closing);
        PopUntil(closing);
        break;
      }
      if (n->Namespace == NS::nsHtml && IsSpecial(n) && !IsOneOf(n->Name, {"address", "div", "p"})) break;
      if (n->Namespace != NS::nsHtml && IsDefaultScopeBoundary(n)) break;
    }
    if (HasInScope("p", TScope::Button)) ClosePElement();
    InsertElementForToken(t, NS::nsHtml);
    return;
  }
  if (name == "plaintext") {
    if (HasInScope("p", TScope::Button)) ClosePElement();
    InsertElementForToken(t, NS::nsHtml);
    // The tokenizer has no way out of this state by itself, so the rest of the input becomes text.
    tokenizer_.SetState(TTavraTokenizerState::tsPlaintext);
    return;
  }
  if (name == "button") {
    // Buttons do not nest; an open one is closed with all it contains.
    if (HasInScope("button")) {
      GenerateImpliedEndTags();
      PopUntil("button");
    }
    ReconstructActiveFormatting();
    InsertElementForToken(t, NS::nsHtml);
    framesetOk_ = false;
    return;
  }
  if (name == "a") {
    for (int64_t i = static_cast<int64_t>(activeFormatting_.size()) - 1; i >= 0; --i) {
      TTavraHtmlNode* e = activeFormatting_[static_cast<size_t>(i)];
      if (e == MarkerNode()) break;
      if (e->Name == "a") {
        AdoptionAgency("a");
        // Links do not nest. AdoptionAgency can return with the old link still listed or open, so
        // what is left of it is removed from both places.
        const int64_t ai = ActiveIndex(e);
        if (ai >= 0) activeFormatting_.erase(activeFormatting_.begin() + ai);
        const int64_t oi = OpenIndex(e);
        if (oi >= 0) EraseOpen(static_cast<size_t>(oi));
        break;
      }
    }
    ReconstructActiveFormatting();
    PushActiveFormatting(InsertElementForToken(t, NS::nsHtml));
    return;
  }
  if (IsOneOf(name, {"b", "big", "code", "em", "font", "i", "s", "small", "strike", "strong", "tt", "u"})) {
    ReconstructActiveFormatting();
    PushActiveFormatting(InsertElementForToken(t, NS::nsHtml));
    return;
  }
  if (name == "nobr") {
    ReconstructActiveFormatting();
    if (HasInScope("nobr")) {
      AdoptionAgency("nobr");
      // The repair may have closed other formatting elements as well, so they are reopened before
      // the new one.
      ReconstructActiveFormatting();
    }
    PushActiveFormatting(InsertElementForToken(t, NS::nsHtml));
    return;
  }
  if (IsOneOf(name, {"applet", "marquee", "object"})) {
    ReconstructActiveFormatting();
    InsertElementForToken(t, NS::nsHtml);
    // The marker shields formatting from outside; the matching end tag clears the list back to it.
    PushMarker();
    framesetOk_ = false;
    return;
  }
  if (name == "table") {
    // In quirks mode a table does not close an open p and becomes its child.
    if (document_->QuirksMode != TTavraQuirksMode::qmQuirks && HasInScope("p", TScope::Button)) ClosePElement();
    InsertElementForToken(t, NS::nsHtml);
    framesetOk_ = false;
    mode_ = Mode::imInTable;
    return;
  }
  if (IsOneOf(name, {"area", "br", "embed", "img", "keygen", "wbr"})) {
    ReconstructActiveFormatting();
    InsertVoid(t);
    framesetOk_ = false;
    return;
  }
  if (name == "input") {
    ReconstructActiveFormatting();
    InsertVoid(t);
    // A hidden input shows nothing, so it does not keep a frameset from replacing the body.
    if (LowerCaseAscii(GetAttributeValue(t, "type")) != "hidden") framesetOk_ = false;
    return;
  }
  if (IsOneOf(name, {"param", "source", "track"})) return InsertVoid(t);
  if (name == "hr") {
    if (HasInScope("p", TScope::Button)) ClosePElement();
    InsertVoid(t);
    framesetOk_ = false;
    return;
  }
  if (name == "image") {
    // The renamed token goes through the run loop again and is handled as an img.
    t.Name = "img";
    reprocess_ = true;
    return;
  }
  if (name == "textarea") {
    InsertElementForToken(t, NS::nsHtml);
    ignoreNextLineFeed_ = true;
    tokenizer_.SetState(TTavraTokenizerState::tsRcdata);
    // Saved before mode_ changes, since Text returns to this mode at the end tag.
    originalMode_ = mode_;
    framesetOk_ = false;
    mode_ = Mode::imText;
    return;
  }
  if (name == "xmp") {
    if (HasInScope("p", TScope::Button)) ClosePElement();
    ReconstructActiveFormatting();
    framesetOk_ = false;
    return InsertRawText(t, TTavraTokenizerState::tsRawtext);
  }
  if (name == "iframe") {
    framesetOk_ = false;
    return InsertRawText(t, TTavraTokenizerState::tsRawtext);
  }
  if (IsOneOf(name, {"noembed", "noframes"})) return InsertRawText(t, TTavraTokenizerState::tsRawtext);
  if (name == "select") {
    ReconstructActiveFormatting();
    InsertElementForToken(t, NS::nsHtml);
    framesetOk_ = false;
    // mode_ is still that of the table when InTable or InCell passed the tag here, which shows
    // whether the select sits in a table.
    const bool inTable = mode_ == Mode::imInTable || mode_ == Mode::imInCaption || mode_ == Mode::imInTableBody ||
                         mode_ == Mode::imInRow || mode_ == Mode::imInCell;
    mode_ = inTable ? Mode::imInSelectInTable : Mode::imInSelect;
    return;
  }
  if (IsOneOf(name, {"optgroup", "option"})) {
    if (CurrentNode() && IsHtml(CurrentNode(), "option")) PopCurrent();
    ReconstructActiveFormatting();
    InsertElementForToken(t, NS::nsHtml);
    return;
  }
  if (IsOneOf(name, {"rb", "rtc"})) {
    if (HasInScope("ruby")) GenerateImpliedEndTags();
    InsertElementForToken(t, NS::nsHtml);
    return;
  }
  if (IsOneOf(name, {"rp", "rt"})) {
    // An open rtc is kept, since rt and rp may be its children.
    if (HasInScope("ruby")) GenerateImpliedEndTags("rtc");
    InsertElementForToken(t, NS::nsHtml);
    return;
  }
  if (name == "math" || name == "svg") {
    ReconstructActiveFormatting();
    // Adjusted before insertion, because the node gets a copy. Once the element is current,
    // Dispatch sends its content to ForeignContent.
    if (name == "math") AdjustMathMlAttributes(t.Attributes);
    else AdjustSvgAttributes(t.Attributes);
    InsertElementForToken(t, name == "math" ? NS::nsMathMl : NS::nsSvg);
    if (t.SelfClosing) PopCurrent();
    return;
  }
  // Table parts, frame and head have no meaning outside their own modes, so the tags are dropped
  // and their content stays.
  if (IsOneOf(name, {"caption", "col", "colgroup", "frame", "head", "tbody", "td", "tfoot", "th", "thead", "tr"})) return;
  // Any other name, known or not, becomes an ordinary element.
  ReconstructActiveFormatting();
  InsertElementForToken(t, NS::nsHtml);
}

void TTavraTreeBuilder::InBodyEndTag(TTavraToken& t) {
  const std::string& name = t.Name;
  if (name == "template") return InHead(t);
  if (name == "body") {
    // The body stays on the stack, so content after "</body>" can still go into it.
    if (HasInScope("body")) mode_ = Mode::imAfterBody;
    return;
  }
  if (name == "html") {
    if (HasInScope("body")) {
      mode_ = Mode::imAfterBody;
      reprocess_ = true;
    }
    return;
  }
  if (IsOneOf(name, {"address", "article", "aside", "blockquote", "button", "center", "details", "dialog", "dir", "div",
                     "dl", "fieldset", "figcaption", "figure", "footer", "header", "hgroup", "listing", "main", "menu",
                     "nav", "ol", "pre", "search", "section", "summary", "ul"})) {
    if (!HasInScope(name)) return;
    GenerateImpliedEndTags();
    PopUntil(name);
    return;
  }
  if (name == "form") {
    if (!StackContains("template")) {
      // The pointer is cleared even if the form is not in scope, so that a new form can be opened
      // afterwards.
      TTavraHtmlNode* node = formElement_;
      formElement_ = nullptr;
      if (!node || !HasInScope("form")) return;
      GenerateImpliedEndTags();
      const int64_t at = OpenIndex(node);
      // Removed from its place, not popped to: in "<form><div></form>" the div stays open and
      // keeps receiving content.
      if (at >= 0) EraseOpen(static_cast<size_t>(at));
      return;
    }
    if (!HasInScope("form")) return;
    GenerateImpliedEndTags();
    PopUntil("form");
    return;
  }
  if (name == "p") {
    // A "</p>" without an open p leaves an empty p element in the tree; it also guarantees
    // ClosePElement something to close.
    if (!HasInScope("p", TScope::Button)) InsertElementByName("p");
    ClosePElement();
    return;
  }
  if (name == "li") {
    if (!HasInScope("li", TScope::ListItem)) return;
    GenerateImpliedEndTags("li");
    PopUntil("li");
    return;
  }
  if (IsOneOf(name, {"dd", "dt"})) {
    if (!HasInScope(name)) return;
    GenerateImpliedEndTags(name);
    PopUntil(name);
    return;
  }
  if (IsOneOf(name, {"h1", "h2", "h3", "h4", "h5", "h6"})) {
    // Any heading end tag closes any open heading, so "<h1>a</h2>" ends the h1.
    if (!HasInScope("h1") && !HasInScope("h2") && !HasInScope("h3") && !HasInScope("h4") && !HasInScope("h5") &&
        !HasInScope("h6"))
      return;
    GenerateImpliedEndTags();
    while (!open_.empty()) {
      const bool heading = IsHtmlOneOf(open_.back(), {"h1", "h2", "h3", "h4", "h5", "h6"});
      PopCurrent();
      if (heading) break;
    }
    return;
  }
  if (IsFormattingName(name)) return AdoptionAgency(name);
  if (IsOneOf(name, {"applet", "marquee", "object"})) {
    if (!HasInScope(name)) return;
    GenerateImpliedEndTags();
    PopUntil(name);
    ClearToLastMarker();
    return;
  }
  // "</br>" is treated as "<br>".
  if (name == "br") {
    ReconstructActiveFormatting();
    InsertElementByName("br");
    PopCurrent();
    framesetOk_ = false;
    return;
  }
  // Other end tags close the nearest element of that name, but the search ends at a special
  // element: with span, div open, "</span>" meets the div and is dropped.
  for (int64_t i = static_cast<int64_t>(open_.size()) - 1; i >= 0; --i) {
    const TTavraHtmlNode* n = open_[static_cast<size_t>(i)];
    if (IsHtml(n, name)) {
      GenerateImpliedEndTags(name);
      while (static_cast<int64_t>(open_.size()) > i) PopCurrent();
      return;
    }
    if (IsSpecial(n)) return;
  }
}

// Collects the content of script, style, title, textarea and the like. If the input ends inside
// one, the element is closed and the end of file is handed to the saved mode.
void TTavraTreeBuilder::Text(TTavraToken& t) {
  if (t.Kind == K::tkCharacter) return AppendPendingText(std::move(t.Data));
  if (t.Kind == K::tkEndOfFile) {
    FlushText();
    PopCurrent();
    mode_ = originalMode_;
    reprocess_ = true;
    return;
  }
  if (t.Kind == K::tkEndTag) {
    FlushText();
    PopCurrent();
    mode_ = originalMode_;
  }
}

void TTavraTreeBuilder::InTable(TTavraToken& t) {
  // Text directly in a table is held back until the whole run is known, because one visible
  // character changes where all of it goes.
  if (t.Kind == K::tkCharacter && CurrentIsTableLike()) {
    pendingTableText_.clear();
    pendingTableTextHasNonSpace_ = false;
    // May be the row or table body mode, since those handlers pass text on to this one.
    originalMode_ = mode_;
    mode_ = Mode::imInTableText;
    reprocess_ = true;
    return;
  }
  if (t.Kind == K::tkComment) return InsertComment(t.Data);
  if (t.Kind == K::tkDoctype) return;
  if (t.Kind == K::tkStartTag) {
    const std::string& name = t.Name;
    if (name == "caption") {
      ClearStackBackTo({"table", "template", "html"});
      // Formatting opened in the caption ends with it, when InCaption clears back to this marker.
      PushMarker();
      InsertElementForToken(t, NS::nsHtml);
      mode_ = Mode::imInCaption;
      return;
    }
    if (name == "colgroup") {
      ClearStackBackTo({"table", "template", "html"});
      InsertElementForToken(t, NS::nsHtml);
      mode_ = Mode::imInColumnGroup;
      return;
    }
    if (name == "col") {
      ClearStackBackTo({"table", "template", "html"});
      InsertElementByName("colgroup");
      mode_ = Mode::imInColumnGroup;
      reprocess_ = true;
      return;
    }
    if (IsOneOf(name, {"tbody", "tfoot", "thead"})) {
      ClearStackBackTo({"table", "template", "html"});
      InsertElementForToken(t, NS::nsHtml);
      mode_ = Mode::imInTableBody;
      return;
    }
    if (IsOneOf(name, {"td", "th", "tr"})) {
      ClearStackBackTo({"table", "template", "html"});
      // Missing levels are added one per pass: for "<table><td>" this adds the tbody, InTableBody
      // adds the tr, and InRow inserts the td.
      InsertElementByName("tbody");
      mode_ = Mode::imInTableBody;
      reprocess_ = true;
      return;
    }
    if (name == "table") {
      // A table directly inside another one closes the first and is then tried again in the mode
      // around it.
      if (!HasInScope("table", TScope::Table)) return;
      PopUntil("table");
      ResetInsertionMode();
      reprocess_ = true;
      return;
    }
    if (IsOneOf(name, {"style", "script", "template"})) return InHead(t);
    // A hidden input may stay in the table; others are moved out in front of it by the code at the
    // end.
    if (name == "input" && LowerCaseAscii(GetAttributeValue(t, "type")) == "hidden") return InsertVoid(t);
    if (name == "form") {
      if (formElement_ || StackContains("template")) return;
      // The form is closed at once and stays empty, but formElement_ remembers it, so a second
      // form is refused until "</form>".
      formElement_ = InsertElementForToken(t, NS::nsHtml);
      PopCurrent();
      return;
    }
  }
  if (t.Kind == K::tkEndTag) {
    if (t.Name == "table") {
      if (!HasInScope("table", TScope::Table)) return;
      PopUntil("table");
      ResetInsertionMode();
      return;
    }
    if (IsOneOf(t.Name, {"body", "caption", "col", "colgroup", "html", "tbody", "td", "tfoot", "th", "thead", "tr"})) return;
    if (t.Name == "template") return InHead(t);
  }
  if (t.Kind == K::tkEndOfFile) return InBody(t);
  // Everything else uses the body rules with insertion moved in front of the table. The flag must
  // go off again, or the next tr, inserted while a tbody is current, would also be put before the
  // table.
  fosterParenting_ = true;
  InBody(t);
  fosterParenting_ = false;
}

void TTavraTreeBuilder::InTableText(TTavraToken& t) {
  if (t.Kind == K::tkCharacter) {
    if (t.CodePoint == 0) return;
    pendingTableText_ += t.Data;
    if (!IsWsCode(t.CodePoint)) pendingTableTextHasNonSpace_ = true;
    return;
  }
  if (!pendingTableText_.empty()) {
    // One visible character moves the whole run: in "<table> x <tr>" the text " x " goes before
    // the table with its spaces, while white space alone stays inside.
    if (pendingTableTextHasNonSpace_) {
      fosterParenting_ = true;
      AppendPendingText(pendingTableText_);
      // Flushed while the flag is on, since FlushText reads it to choose the position.
      FlushText();
      fosterParenting_ = false;
    } else {
      AppendPendingText(pendingTableText_);
    }
  }
  pendingTableText_.clear();
  mode_ = originalMode_;
  reprocess_ = true;
}

void TTavraTreeBuilder::InCaption(TTavraToken& t) {
  const bool closes = IsStart(t, {"caption", "col", "colgroup", "tbody", "td", "tfoot", "th", "thead", "tr"}) ||
                      IsEnd(t, {"table"});
  // Tags of the surrounding table end the caption and are then tried again in table mode;
  // "</caption>" itself is used up.
  if (closes || IsEnd(t, {"caption"})) {
    if (!HasInScope("caption", TScope::Table)) return;
    GenerateImpliedEndTags();
    PopUntil("caption");
    ClearToLastMarker();
    mode_ = Mode::imInTable;
    if (closes) reprocess_ = true;
    return;
  }
  if (IsEnd(t, {"body", "col", "colgroup", "html", "tbody", "td", "tfoot", "th", "thead", "tr"})) return;
  InBody(t);
}

void TTavraTreeBuilder::InColumnGroup(TTavraToken& t) {
  if (IsWsCharacter(t)) return AppendPendingText(t.Data);
  if (t.Kind == K::tkComment) return InsertComment(t.Data);
  if (t.Kind == K::tkDoctype) return;
  if (IsStart(t, {"html"})) return InBody(t);
  if (IsStart(t, {"col"})) return InsertVoid(t);
  if (IsStart(t, {"template"}) || IsEnd(t, {"template"})) return InHead(t);
  if (IsEnd(t, {"colgroup"})) {
    if (CurrentNode() && IsHtml(CurrentNode(), "colgroup")) {
      PopCurrent();
      mode_ = Mode::imInTable;
    }
    return;
  }
  if (IsEnd(t, {"col"})) return;
  if (t.Kind == K::tkEndOfFile) return InBody(t);
  // Closes the colgroup and tries the token again in the table. Where the current node is
  // something else, such as a template, the token is dropped.
  if (CurrentNode() && IsHtml(CurrentNode(), "colgroup")) {
    PopCurrent();
    mode_ = Mode::imInTable;
    reprocess_ = true;
  }
}

void TTavraTreeBuilder::InTableBody(TTavraToken& t) {
  if (IsStart(t, {"tr"})) {
    ClearStackBackTo({"tbody", "tfoot", "thead", "template", "html"});
    InsertElementForToken(t, NS::nsHtml);
    mode_ = Mode::imInRow;
    return;
  }
  if (IsStart(t, {"th", "td"})) {
    ClearStackBackTo({"tbody", "tfoot", "thead", "template", "html"});
    InsertElementByName("tr");
    mode_ = Mode::imInRow;
    reprocess_ = true;
    return;
  }
  if (IsStart(t, {"caption", "col", "colgroup", "tbody", "tfoot", "thead"}) || IsEnd(t, {"table"})) {
    // With no table section open, as can happen in a template, there is nothing to close and the
    // tag is dropped.
    if (!HasInScope("tbody", TScope::Table) && !HasInScope("thead", TScope::Table) && !HasInScope("tfoot", TScope::Table))
      return;
    // Leaves the section itself on top, so the single pop below closes it.
    ClearStackBackTo({"tbody", "tfoot", "thead", "template", "html"});
    PopCurrent();
    mode_ = Mode::imInTable;
    reprocess_ = true;
    return;
  }
  if (IsEnd(t, {"tbody", "tfoot", "thead"})) {
    if (!HasInScope(t.Name, TScope::Table)) return;
    ClearStackBackTo({"tbody", "tfoot", "thead", "template", "html"});
    PopCurrent();
    mode_ = Mode::imInTable;
    return;
  }
  if (IsEnd(t, {"body", "caption", "col", "colgroup", "html", "td", "th", "tr"})) return;
  InTable(t);
}

void TTavraTreeBuilder::InRow(TTavraToken& t) {
  if (IsStart(t, {"th", "td"})) {
    ClearStackBackTo({"tr", "template", "html"});
    InsertElementForToken(t, NS::nsHtml);
    mode_ = Mode::imInCell;
    // Keeps formatting of the cell apart from the rest; removed when the cell closes.
    PushMarker();
    return;
  }
  // Closes the current row. again asks for the token to be seen once more by the table body mode,
  // for tags that mean more than the end of the row.
  auto closeRow = [&](bool again) {
    if (!HasInScope("tr", TScope::Table)) return;
    ClearStackBackTo({"tr", "template", "html"});
    PopCurrent();
    mode_ = Mode::imInTableBody;
    if (again) reprocess_ = true;
  };
  if (IsStart(t, {"caption", "col", "colgroup", "tbody", "tfoot", "thead", "tr"}) || IsEnd(t, {"table"}))
    return closeRow(true);
  if (IsEnd(t, {"tr"})) return closeRow(false);
  if (IsEnd(t, {"tbody", "tfoot", "thead"})) {
    // The section has to be open; then the row is closed here and the section itself on the next
    // pass.
    if (!HasInScope(t.Name, TScope::Table)) return;
    return closeRow(true);
  }
  if (IsEnd(t, {"body", "caption", "col", "colgroup", "html", "td", "th"})) return;
  InTable(t);
}

void TTavraTreeBuilder::InCell(TTavraToken& t) {
  auto closeAndReprocess = [&] {
    if (HasInScope("td", TScope::Table) || HasInScope("th", TScope::Table)) {
      CloseCell();
      reprocess_ = true;
      return;
    }
    // No cell is open, so the mode is worked out afresh. The token is repeated only if the mode
    // changed, or the loop would never end.
    ResetInsertionMode();
    if (mode_ != Mode::imInCell) reprocess_ = true;
  };
  if (IsEnd(t, {"td", "th"})) {
    if (!HasInScope(t.Name, TScope::Table)) return;
    GenerateImpliedEndTags();
    PopUntil(t.Name);
    ClearToLastMarker();
    mode_ = Mode::imInRow;
    return;
  }
  if (IsStart(t, {"caption", "col", "colgroup", "tbody", "td", "tfoot", "th", "thead", "tr"})) return closeAndReprocess();
  if (IsEnd(t, {"body", "caption", "col", "colgroup", "html"})) return;
  if (IsEnd(t, {"table", "tbody", "tfoot", "thead", "tr"})) {
    // A stray end tag must not close the cell; only one whose element is open in this table may.
    if (!HasInScope(t.Name, TScope::Table)) return;
    return closeAndReprocess();
  }
  InBody(t);
}

void TTavraTreeBuilder::InSelect(TTavraToken& t) {
  switch (t.Kind) {
    case K::tkCharacter:
      if (t.CodePoint != 0) AppendPendingText(t.Data);
      return;
    case K::tkComment: return InsertComment(t.Data);
    case K::tkDoctype: return;
    case K::tkEndOfFile: return InBody(t);
    case K::tkStartTag: {
      const std::string& name = t.Name;
      if (name == "html") return InBody(t);
      if (name == "option") {
        if (CurrentNode() && IsHtml(CurrentNode(), "option")) PopCurrent();
        InsertElementForToken(t, NS::nsHtml);
        return;
      }
      if (name == "optgroup") {
        if (CurrentNode() && IsHtml(CurrentNode(), "option")) PopCurrent();
        if (CurrentNode() && IsHtml(CurrentNode(), "optgroup")) PopCurrent();
        InsertElementForToken(t, NS::nsHtml);
        return;
      }
      // A second select tag closes the open one and opens none itself.
      if (name == "select") {
        if (!HasInSelectScope("select")) return;
        PopUntil("select");
        ResetInsertionMode();
        return;
      }
      // These cannot stand in a select, so it is closed and the tag handled outside it.
      if (IsOneOf(name, {"input", "keygen", "textarea"})) {
        if (!HasInSelectScope("select")) return;
        PopUntil("select");
        ResetInsertionMode();
        reprocess_ = true;
        return;
      }
      if (IsOneOf(name, {"script", "template"})) return InHead(t);
      // Other start tags are dropped but their text is kept: "<select><b>x" gives the select the
      // text "x".
      return;
    }
    case K::tkEndTag: {
      const std::string& name = t.Name;
      if (name == "template") return InHead(t);
      if (name == "optgroup") {
        // An option directly inside the optgroup is closed along with it.
        if (open_.size() >= 2 && IsHtml(open_.back(), "option") && IsHtml(open_[open_.size() - 2], "optgroup"))
          PopCurrent();
        if (CurrentNode() && IsHtml(CurrentNode(), "optgroup")) PopCurrent();
        return;
      }
      if (name == "option") {
        if (CurrentNode() && IsHtml(CurrentNode(), "option")) PopCurrent();
        return;
      }
      if (name == "select") {
        if (!HasInSelectScope("select")) return;
        PopUntil("select");
        ResetInsertionMode();
      }
      return;
    }
  }
}

void TTavraTreeBuilder::InSelectInTable(TTavraToken& t) {
  // A table tag ends the select, after which the table handles the tag.
  if (IsStart(t, {"caption", "table", "tbody", "tfoot", "thead", "tr", "td", "th"})) {
    PopUntil("select");
    ResetInsertionMode();
    reprocess_ = true;
    return;
  }
  if (IsEnd(t, {"caption", "table", "tbody", "tfoot", "thead", "tr", "td", "th"})) {
    // The end tag must belong to the table around the select; otherwise it is dropped and the
    // select stays open.
    if (!HasInScope(t.Name, TScope::Table)) return;
    PopUntil("select");
    ResetInsertionMode();
    reprocess_ = true;
    return;
  }
  InSelect(t);
}

// A template may hold table parts without a table, so the first start tag decides how the content
// is parsed: "<template><tr>" goes on in table body mode.
void TTavraTreeBuilder::InTemplate(TTavraToken& t) {
  if (t.Kind == K::tkCharacter || t.Kind == K::tkComment || t.Kind == K::tkDoctype) return InBody(t);
  if (IsStart(t, {"base", "basefont", "bgsound", "link", "meta", "noframes", "script", "style", "template", "title"}) ||
      IsEnd(t, {"template"}))
    return InHead(t);
  if (t.Kind == K::tkStartTag) {
    Mode next = Mode::imInBody;
    if (IsOneOf(t.Name, {"caption", "colgroup", "tbody", "tfoot", "thead"})) next = Mode::imInTable;
    else if (t.Name == "col") next = Mode::imInColumnGroup;
    else if (t.Name == "tr") next = Mode::imInTableBody;
    else if (IsOneOf(t.Name, {"td", "th"})) next = Mode::imInRow;
    // Replaces the entry for this template, so ResetInsertionMode returns to the same mode after
    // nested content.
    if (!templateModes_.empty()) templateModes_.back() = next;
    mode_ = next;
    reprocess_ = true;
    return;
  }
  if (t.Kind == K::tkEndTag) return;
  // End of file.
  if (!StackContains("template")) return;
  // Each end-of-file pass closes one template, so nested ones need several; with none left the
  // token is not repeated and Run can stop.
  PopUntil("template");
  ClearToLastMarker();
  if (!templateModes_.empty()) templateModes_.pop_back();
  ResetInsertionMode();
  reprocess_ = true;
}

void TTavraTreeBuilder::AfterBody(TTavraToken& t) {
  if (IsWsCharacter(t)) return InBody(t);
  // A comment after "</body>" goes to the root element, not into the body that is still open.
  if (t.Kind == K::tkComment) return InsertCommentInto(open_.empty() ? document_.get() : open_.front(), t.Data);
  if (t.Kind == K::tkDoctype) return;
  if (IsStart(t, {"html"})) return InBody(t);
  if (IsEnd(t, {"html"})) {
    mode_ = Mode::imAfterAfterBody;
    return;
  }
  if (t.Kind == K::tkEndOfFile) return FlushText();
  // Late content reopens the body, which never left the stack.
  mode_ = Mode::imInBody;
  reprocess_ = true;
}

void TTavraTreeBuilder::InFrameset(TTavraToken& t) {
  if (IsWsCharacter(t)) return AppendPendingText(t.Data);
  // A frameset page has no place for text, so everything but white space is dropped.
  if (t.Kind == K::tkCharacter || t.Kind == K::tkDoctype) return;
  if (t.Kind == K::tkComment) return InsertComment(t.Data);
  if (t.Kind == K::tkStartTag) {
    if (t.Name == "html") return InBody(t);
    if (t.Name == "frameset") {
      InsertElementForToken(t, NS::nsHtml);
      return;
    }
    if (t.Name == "frame") return InsertVoid(t);
    if (t.Name == "noframes") return InHead(t);
    return;
  }
  if (IsEnd(t, {"frameset"})) {
    // Keeps the root element from being popped by a stray end tag.
    if (CurrentNode() && IsHtml(CurrentNode(), "html")) return;
    PopCurrent();
    // When the outermost frameset has closed, the parser moves past it; inside a nested one the
    // mode stays.
    if (!CurrentNode() || !IsHtml(CurrentNode(), "frameset")) mode_ = Mode::imAfterFrameset;
    return;
  }
  if (t.Kind == K::tkEndOfFile) FlushText();
}

// Unlike AfterBody, there is no way back to the body from here: tokens not named below are
// dropped.
void TTavraTreeBuilder::AfterFrameset(TTavraToken& t) {
  if (IsWsCharacter(t)) return AppendPendingText(t.Data);
  if (t.Kind == K::tkCharacter || t.Kind == K::tkDoctype) return;
  if (t.Kind == K::tkComment) return InsertComment(t.Data);
  if (IsStart(t, {"html"})) return InBody(t);
  if (IsStart(t, {"noframes"})) return InHead(t);
  if (IsEnd(t, {"html"})) {
    mode_ = Mode::imAfterAfterFrameset;
    return;
  }
  if (t.Kind == K::tkEndOfFile) FlushText();
}

void TTavraTreeBuilder::AfterAfterBody(TTavraToken& t) {
  // After "</html>" comments become children of the document itself, beside the root element.
  if (t.Kind == K::tkComment) return InsertCommentInto(document_.get(), t.Data);
  if (t.Kind == K::tkDoctype) return;
  if (IsWsCharacter(t) || IsStart(t, {"html"})) return InBody(t);
  if (t.Kind == K::tkEndOfFile) return FlushText();
  mode_ = Mode::imInBody;
  reprocess_ = true;
}

// The frameset counterpart of AfterAfterBody: unexpected content is dropped and does not return to
// the body.
void TTavraTreeBuilder::AfterAfterFrameset(TTavraToken& t) {
  if (t.Kind == K::tkComment) return InsertCommentInto(document_.get(), t.Data);
  if (t.Kind == K::tkDoctype) return;
  if (IsWsCharacter(t) || IsStart(t, {"html"})) return InBody(t);
  if (IsStart(t, {"noframes"})) return InHead(t);
  if (t.Kind == K::tkEndOfFile) FlushText();
}

}  // namespace tavra
