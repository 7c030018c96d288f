/*
 * Builds, owns and styles the element tree of one loaded page. CreateFromHtml parses the text,
 * BuildElements turns the nodes into elements stored in Elements, and ApplyAllSheets runs the
 * cascade from Root down. Restyle repeats that cascade with a fresh author sheet, while
 * RefreshStyles only follows state changes such as hover. Elements holds the owning pointers;
 * Root, Hovered, Selected and the child lists borrow them, so frees go through FreeElements, which
 * clears the document's own references first. Style tags fill CssTexts during the attribute pass,
 * and the author sheet is parsed from it straight after.
 */
#include "tavra/document/document.h"
#include "tavra/document/generated.h"
#include "tavra/layout/hittest.h"
#include "tavra/layout/renderitem.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "tavra/css/listmarkers.h"
#include "tavra/document/anchors.h"
#include "tavra/document/elimage.h"
#include "tavra/document/elsvg.h"
#include "tavra/document/formcontrols.h"
#include "tavra/document/structural.h"
#include "tavra/style/customprops.h"
#include "tavra/style/matching.h"
#include "tavra/style/styleapply.h"
#include "tavra/style/stylesharing.h"
#include "tavra/css/media.h"
#include "tavra/dom/eltable.h"
#include "tavra/dom/htmltag.h"
#include "tavra/base/stringid.h"
#include "tavra/base/strutils.h"
#include "tavra/base/unicode.h"
#include "tavra/host/container.h"
#include "tavra/dom/treebuilder.h"

namespace tavra {

namespace {

// Clears a flag when the scope ends, also when an exception passes.
struct TFlagScope {
  bool& Flag;
  explicit TFlagScope(bool& flag) : Flag(flag) { Flag = true; }
  // Sets false rather than the value found on entry, so a nested scope on the same flag would
  // clear it for the outer one too.
  ~TFlagScope() { Flag = false; }
};


// The kind is chosen when the run is made; SetData changes the text but leaves the kind.
enum class TRunKind : uint8_t { rkText, rkSpace, rkComment };

// Empty text gives class 0. IsGluedTo tests for 1 and 2 only, so an empty run neither forbids nor
// asks for glue by itself.
int32_t FirstBreakClassOf(std::string_view text) {
  if (text.empty()) return 0;
  int64_t pos = 1;  // positions are 1-based
  return LineBreakClass(Utf8Decode(text, pos));
}
// For the bytes 61 C3 A9 ("a" and a two-byte letter) pos starts at 3; A9 is a continuation byte,
// so it steps back to 2, where C3 starts the character. The pos > 1 test stops the walk at the
// first byte even when the text holds nothing but continuation bytes.
int32_t LastBreakClassOf(std::string_view text) {
  if (text.empty()) return 0;
  // Back over continuation bytes to the lead byte of the last character (1-based).
  auto pos = static_cast<int64_t>(text.size());
  while (pos > 1 && (static_cast<unsigned char>(text[static_cast<size_t>(pos - 1)]) & 0xC0) == 0x80) --pos;
  return LineBreakClass(Utf8Decode(text, pos));
}

// A run of text, white space or a comment. Text runs take their font and text fields
// from the parent tag when styles are computed, and measure themselves once then.
class TDocumentTextRun : public TTavraElement {
 public:
  TDocumentTextRun(TTavraDocument* document, std::string text, TRunKind kind)
      : TTavraElement(document), text_(std::move(text)), kind_(kind) {
    // A text or space run keeps this style until ComputeStyles replaces it with one taken from the
    // parent; a comment keeps display none, as ComputeStyles returns early for it.
    Css = InitialCss(kind == TRunKind::rkComment ? kDisplayNone : kDisplayInlineText);
    firstClass_ = static_cast<uint8_t>(FirstBreakClassOf(text_));
    lastClass_ = static_cast<uint8_t>(LastBreakClassOf(text_));
  }
  bool IsText() const override { return kind_ != TRunKind::rkComment; }
  bool IsWhiteSpace() const override { return kind_ == TRunKind::rkSpace; }
  bool IsComment() const override { return kind_ == TRunKind::rkComment; }
  // White space that collapses: white-space normal, nowrap or pre-line.
  bool IsCollapsibleSpace() const override {
    // The <= test depends on the numeric order of the white-space constants, with normal and
    // nowrap at the low end.
    return kind_ == TRunKind::rkSpace &&
           (Css->WhiteSpace <= kWhiteSpaceNowrap || Css->WhiteSpace == kWhiteSpacePreLine);
  }
  // A line feed of its own ends the line where white space is kept (pre, pre-line, pre-wrap).
  bool IsBreak() const override {
    // The range test depends on the order of the constants too. The text must be exactly one line
    // feed: a run holding "\n\n" or "\r\n" is no break.
    return kind_ == TRunKind::rkSpace && Css->WhiteSpace >= kWhiteSpacePre && Css->WhiteSpace <= kWhiteSpacePreWrap &&
           text_ == "\n";
  }
  // Hangul next to anything but a break opportunity keeps two runs on one line.
  bool IsGluedTo(const TTavraElement* previous) const override {
    // The cast also gives null for a null previous or an element of another class, and then
    // nothing is glued.
    const auto* p = dynamic_cast<const TDocumentTextRun*>(previous);
    if (!p || p->kind_ != TRunKind::rkText || kind_ != TRunKind::rkText) return false;
    // Class 1 on either side wins over class 2: classes 1 and 2 meeting give false, 0 and 2 give
    // true, 0 and 0 give false.
    if (firstClass_ == 1 || p->lastClass_ == 1) return false;
    return firstClass_ == 2 || p->lastClass_ == 2;
  }
  // Refreshes the break classes but not display_ or size_; those follow the new text only when
  // Measure runs again.
  void SetData(std::string_view text) override {
    text_ = std::string(text);
    firstClass_ = static_cast<uint8_t>(FirstBreakClassOf(text_));
    lastClass_ = static_cast<uint8_t>(LastBreakClassOf(text_));
  }
  void AppendText(std::string& text) const override {
    if (kind_ != TRunKind::rkComment) text += text_;
  }
  void GetText(std::string& text) const override { text = text_; }
  void GetDisplayText(std::string& text) const override { text = Shown(); }
  // The view points into text_, display_ or a static space, so it must not be kept across a
  // SetData or Measure call on this run.
  std::string_view DisplayTextView() const override { return Shown(); }
  void GetContentSize(TTavraSizeF& size, float) override { size = size_; }
  // A run does not handle the mouse buttons itself: its parent does, and a run without a parent
  // answers false.
  bool OnLButtonDown() override { return Parent && Parent->OnLButtonDown(); }
  bool OnLButtonUp(bool isClick) override { return Parent && Parent->OnLButtonUp(isClick); }
  // The style is derived from the parent, so the parent's own style has to be computed before its
  // runs.
  void ComputeStyles(bool) override {
    if (!Parent || kind_ == TRunKind::rkComment) return;
    Css = TextRunStyle(*Parent);
    Measure();
  }
  // Works in a fixed order: first whether the run shows as one space, then the shown text, then
  // the size, because Shown reads oneSpace_ and display_ and the width is taken from what it
  // returns.
  void Measure() {
    const TTavraCssProperties& c = *Css;
    TTavraContainer* container = Document ? Document->Container : nullptr;
    // The shown text is kept apart only when it differs, and a collapsed space not at all:
    // a page has a run per word and per space.
    oneSpace_ = IsCollapsibleSpace();
    if (oneSpace_) {
      display_.reset();
    } else {
      std::string shown;
      bool differs = false;
      if (c.TextTransform != kTextTransformNone) {
        shown = text_;
        if (container) container->TransformText(shown, c.TextTransform);
        differs = true;
      }
      const std::string& source = differs ? shown : text_;
      const bool tabs = source.find('\t') != std::string::npos;
      // Under white-space normal, line ends inside a run are removed, not turned into spaces,
      // while a tab becomes four spaces: "a\tb\n" is shown as "a", four spaces, "b". In the other
      // modes the line ends stay.
      const bool breaks = c.WhiteSpace == kWhiteSpaceNormal && source.find_first_of("\r\n") != std::string::npos;
      if (tabs || breaks) {
        std::string out;
        for (char ch : source) {
          if (ch == '\t') out += "    ";
          else if (breaks && (ch == '\n' || ch == '\r')) continue;
          else out += ch;
        }
        // source may refer to shown itself, so the result is gathered in out and moved over only
        // once the loop has finished reading.
        shown = std::move(out);
        differs = true;
      }
      if (!differs) display_.reset();
      else if (display_) *display_ = std::move(shown);
      else display_ = std::make_unique<std::string>(std::move(shown));
    }
    // A line break, or a run without a font, keeps a zero size. With a font but no container the
    // height is set and the width stays 0.
    size_ = TTavraSizeF{};
    if (!IsBreak() && c.Font) {
      size_.Height = c.FontMetrics.Height;
      const std::string& shown = Shown();
      if (!shown.empty() && container) size_.Width = container->TextWidth(shown, c.Font);
    }
    drawSpaces_ = c.FontMetrics.DrawSpaces;
  }
  void GetDebugName(std::string& name) const override {
    if (kind_ == TRunKind::rkComment) {
      name = "comment";
      return;
    }
    name = kind_ == TRunKind::rkSpace ? "space: \"" : "text: \"";
    for (char ch : text_) {
      if (ch == '\n') name += "\\n";
      else if (ch == '\r') name += "\\r";
      else if (ch == '\t') name += "\\t";
      else name += ch;
    }
    name += '"';
  }
  bool DrawSpaces() const { return drawSpaces_; }

 private:
  // Returns a reference, which is why the single space is a static. oneSpace_ is tested before
  // display_, so a collapsed space never shows its stored text.
  const std::string& Shown() const {
    static const std::string kSpace = " ";
    return oneSpace_ ? kSpace : display_ ? *display_ : text_;
  }

  std::string text_;
  std::unique_ptr<std::string> display_;  // the text as shown, when not text_
  TTavraSizeF size_{};
  TRunKind kind_;
  bool drawSpaces_ = true;
  bool oneSpace_ = false;  // shown as one space: white space that collapses
  // Line-break classes of the first and last characters, worked out once per text so that
  // IsGluedTo compares two runs without decoding them again.
  uint8_t firstClass_ = 0, lastClass_ = 0;
};

// A line break: the inline layout ends its line after it.
class TDocumentBreakTag : public TTavraHtmlTag {
 public:
  using TTavraHtmlTag::TTavraHtmlTag;
  bool IsBreak() const override { return true; }
};

// A style element: its text becomes a style text of the page when attributes are read.
class TDocumentStyleTag : public TTavraHtmlTag {
 public:
  using TTavraHtmlTag::TTavraHtmlTag;
  // Hides the inherited Css, which holds the computed properties: within this class the name means
  // the sheet's text. BuildElements fills it, and CssTexts keeps a pointer to it rather than a
  // copy.
  std::string Css;
  // Only a whole-tree pass collects the text: a re-application after a state change
  // reads the attributes again and must not add the page's CSS a second time.
  void ParseOwnAttributes() override {
    if (!Document || !Document->CollectingCssTexts) return;
    std::string media;
    GetAttr(media, "media", "");
    Document->AddCssText(&Css, "", media);
  }
};

// The search starts at the parent, so an svg node does not count as its own ancestor.
bool HasSvgAncestor(const TTavraHtmlNode* node) {
  for (const TTavraHtmlNode* a = node->Parent; a; a = a->Parent)
    if (a->Kind == TTavraHtmlNodeKind::nkElement && a->Name == "svg") return true;
  return false;
}

// Element nodes deeper than this are dropped; the parser keeps far below it.
int32_t NodeDepth(const TTavraHtmlNode* node) {
  int32_t depth = 0;
  // Stops one step past the limit, so the result is at most 1025. That is enough for the "deeper
  // than 1024" test in BuildElements and bounds the walk for each node.
  for (const TTavraHtmlNode* a = node->Parent; a && depth <= kMaxDocumentDepth; a = a->Parent) ++depth;
  return depth;
}

// Gives element code a way to call the document through a table of functions. The lambdas capture
// nothing and get their document as an argument, so one table serves all documents, and each
// constructor can install it again.
void InstallDocumentServices() {
  TTavraDocumentServices s;
  s.QuirksMode = [](const TTavraDocument* d) { return static_cast<int32_t>(d->QuirksMode); };
  s.MatchesLang = [](const TTavraDocument* d, std::string_view language) { return d->MatchesLang(language); };
  s.Container = [](const TTavraDocument* d) { return d->Container; };
  s.AddElement = [](TTavraDocument* d, std::unique_ptr<TTavraElement> e) { d->AddElement(std::move(e)); };
  s.RemoveSubtree = [](TTavraDocument* d, TTavraElement* e) {
    // The element is detached before it is freed, or its parent would keep a pointer to a dead
    // child.
    if (e && e->GetParent()) e->GetParent()->RemoveChild(e);
    d->RemoveSubtree(e);
  };
  s.AddTableBox = [](TTavraDocument* d, TTavraRenderItem* item) { d->AddTableBox(item); };
  // No media list means no condition, so it holds.
  s.MediaHolds = [](const TTavraMediaQueryListList* media) { return !media || media->Matches(); };
  s.CreateTextRun = [](TTavraDocument* d, const std::string& text) -> std::unique_ptr<TTavraElement> {
    return std::make_unique<TDocumentTextRun>(d, text, TRunKind::rkText);
  };
  s.GetFont = [](TTavraDocument* d, const TTavraFontDescription& description, TTavraFontMetrics& metrics) {
    return d->GetFont(description, metrics);
  };
  s.InvalidateRenderTree = [](TTavraDocument* d) { d->InvalidateRenderTree(); };
  // The service takes style then value, FormatListMarker takes value then style: the swap is
  // intended.
  s.ListMarkerText = [](int32_t style, int32_t value) { return FormatListMarker(value, style); };
  s.ToPixels = [](const TTavraDocument* d, const TTavraCssLength& length, const TTavraFontMetrics& metrics,
                  float base) { return d->ToPixels(length, metrics, base); };
  RegisterDocumentServices(s);
}

// The element and everything under it, without recursion (documents can nest deeply); an
// element met twice is taken once.
void AddSubtree(TTavraElement* element, std::set<TTavraElement*>& into) {
  std::vector<TTavraElement*> pending{element};
  while (!pending.empty()) {
    TTavraElement* x = pending.back();
    pending.pop_back();
    // For an element already in the set, the children are not pushed again either.
    if (!into.insert(x).second) continue;
    for (TTavraElement* c : x->Children)
      if (c) pending.push_back(c);
  }
}

}  // namespace

// The caller chooses the kind by the flag; the text is not looked at.
std::unique_ptr<TTavraElement> CreateDocumentRun(TTavraDocument* document, std::string text, bool space) {
  return std::make_unique<TDocumentTextRun>(document, std::move(text), space ? TRunKind::rkSpace : TRunKind::rkText);
}

// True for comments as well, since they are made from the same class.
bool IsDocumentTextRun(const TTavraElement* element) {
  return dynamic_cast<const TDocumentTextRun*>(element) != nullptr;
}

// All three sheets exist from the start, so later code uses them without a null test.
TTavraDocument::TTavraDocument(TTavraContainer* container)
    : Container(container),
      AuthorSheet(std::make_unique<TTavraStylesheet>()),
      MasterSheet(std::make_unique<TTavraStylesheet>()),
      UserSheet(std::make_unique<TTavraStylesheet>()),
      FontFaces(std::make_unique<TTavraFontFaceRegistry>()) {
  InstallDocumentServices();
  RegisterGeneratedContent();
  InstallTagStyling();
}

TTavraDocument::~TTavraDocument() {
  // References to elements are cleared before any element dies, so that calls made back into the
  // document during the teardown find none of them.
  Hovered = Pressed = Focused = SelStart = SelEnd = nullptr;
  Root = nullptr;
  RenderRoot.reset();
  // Font handles and font data belong to the container and are given back through it, so the
  // container must outlive the document. A handle of 0 was never created and is skipped.
  if (Container) {
    for (const auto& [key, item] : Fonts)
      if (item.Handle) Container->DeleteFont(item.Handle);
    for (const auto& entry : FontFaces->Entries)
      if (entry && entry->Loaded && entry->FontData) Container->UnloadFontData(entry->FontData);
  }
  FontFaces.reset();
  Selected.clear();
  CssTexts.clear();  // it points at texts the elements keep
  // Generated boxes hand their children back through RemoveSubtree as they die; with the list
  // already empty that is a no-op, not a scan of every element per box (nor an edit of a vector
  // in the middle of its own clear).
  std::vector<std::unique_ptr<TTavraElement>> doomed = std::move(Elements);
  Elements.clear();
  doomed.clear();
  TableBoxes.clear();
  FixedBoxes.clear();
  UserSheet.reset();
  MasterSheet.reset();
  AuthorSheet.reset();
  Fonts.clear();
}

std::unique_ptr<TTavraDocument> TTavraDocument::CreateFromHtml(std::string_view html, TTavraContainer* container,
                                                               std::string_view masterCss, std::string_view userCss) {
  auto document = std::make_unique<TTavraDocument>(container);
  TTavraDocument& d = *document;
  {
    // The block frees the node tree before the sheets are parsed; BuildElements has by then copied
    // or moved out what the elements need.
    TTavraHtmlNodePtr tree = ParseHtmlInPlace(html);
    d.QuirksMode = static_cast<uint8_t>(tree->QuirksMode);
    TTavraElementList top;
    for (const auto& child : tree->Children)
      if (child->Kind == TTavraHtmlNodeKind::nkElement) d.BuildElements(child.get(), top, true);
    // With several top-level elements, the last one becomes Root.
    if (!top.empty()) d.Root = top.back();
  }
  d.MasterSheet->AddCss(masterCss.empty() ? std::string_view(kTavraUserAgentCss) : masterCss, std::string(),
                        d.QuirksMode);
  // Added also when the host supplies its own master text, and after that text, so it comes later
  // in source order.
  if (d.QuirksMode == 1) d.MasterSheet->AddCss(kTavraQuirksCss, std::string(), d.QuirksMode);
  // Prepare follows the last text added to a sheet, here as in ApplyAllSheets.
  d.MasterSheet->Prepare();
  if (!userCss.empty()) {
    d.UserSheet->AddCss(userCss, std::string(), d.QuirksMode);
    d.UserSheet->Prepare();
  }
  // Input that yields no element leaves Root null; the caller still gets a document, just one
  // without styles.
  if (d.Root) d.ApplyAllSheets(true);
  return document;
}

// Needs a non-null Root, which both callers check, and an empty author sheet and CssTexts. The
// order of the steps is the cascade: master rules, attributes, page rules, user rules, and only
// then computed values.
void TTavraDocument::ApplyAllSheets(bool firstBuild) {
  // One budget for every var() of this restyle.
  TTavraVarRestyleBudget varBudget;
  // Elements that take the same rules share their declared values from the start: a large
  // table would otherwise hold a copy of them a cell until its styles are computed.
  TTavraStyleSharingPass sharing;
  ForgetStyleTransitions();
  // Media is also the snapshot that MediaChanged later compares with. Without a container it keeps
  // the values it had.
  if (Container) Container->GetMediaFeatures(Media);
  // Must be set before the first match, or rules for :root would miss; Restyle has reset the
  // element states just before, so every pass sets it again.
  Root->SetPseudoClass(psid_root, true);
  MasterSheet->EvaluateMedia(Media);
  {
    TTavraMatchPass pass;
    Root->ApplyStylesheet(*MasterSheet);
  }
  {
    TFlagScope collecting(CollectingCssTexts);
    // ParseAttributes, sharing each element's values again once its attributes are added.
    std::vector<TTavraElement*> pending;
    if (dynamic_cast<TTavraHtmlTag*>(Root)) pending.push_back(Root);
    while (!pending.empty()) {
      TTavraElement* e = pending.back();
      pending.pop_back();
      if (auto* tag = dynamic_cast<TTavraHtmlTag*>(e)) {
        tag->ParseOwnAttributes();
        ShareDeclarations(*tag);
      }
      // Children are pushed in reverse so that the stack pops them in document order. Style texts
      // therefore reach CssTexts in source order, which decides between rules of equal weight.
      for (auto it = e->Children.rbegin(); it != e->Children.rend(); ++it)
        if (*it) pending.push_back(*it);
    }
  }
  // Has to come after the attribute pass, which is what fills CssTexts.
  AddCssTextsToAuthorSheet(firstBuild);
  AuthorSheet->Prepare();
  AuthorSheet->EvaluateMedia(Media);
  UserSheet->EvaluateMedia(Media);
  {
    TTavraMatchPass pass;
    Root->ApplyStylesheet(*AuthorSheet);
    Root->ApplyStylesheet(*UserSheet);
  }
  Root->ComputeStyles(true);
  // The render tree is built by the layout side; until then it stays to be built.
  RenderTreeInvalid = true;
}

void TTavraDocument::AddCssTextsToAuthorSheet(bool withFontFaces) {
  // Only the first build hands over the font face registry. A restyle parses the same texts again
  // and leaves the faces already registered as they are.
  AuthorSheet->FontFaces = withFontFaces ? FontFaces.get() : nullptr;
  for (const TTavraCssText& text : CssTexts) {
    std::unique_ptr<TTavraMediaQueryListList> media;
    if (!text.Media.empty()) {
      // A media text that gives no list leaves media null, so the sheet is added without a
      // condition.
      if (std::unique_ptr<TTavraMediaQueryList> list = ParseMediaQueryList(text.Media)) {
        media = std::make_unique<TTavraMediaQueryListList>();
        media->Add(list.release());  // owned by the list of lists, then by the sheet
      }
    }
    AuthorSheet->AddCssString(*text.Text, text.BaseUrl, QuirksMode, std::move(media));
  }
  // The sheet borrows the registry for the parse only.
  AuthorSheet->FontFaces = nullptr;
}

void TTavraDocument::AddElement(std::unique_ptr<TTavraElement> element) {
  if (element) Elements.push_back(std::move(element));
}

// Ownership goes to Elements; the returned pointer is borrowed and stays valid until the element
// is freed. The element is not yet attached to a parent.
TTavraElement* TTavraDocument::CreateElement(const std::string& tagName, const TTavraAttributeMap& attributes) {
  std::unique_ptr<TTavraElement> element;
  // The host gets the first choice for every tag. A null answer falls back to the built-in
  // classes, and an element it does return is owned by the document from here on.
  if (Container) element.reset(Container->CreateElement(tagName, attributes, this));
  if (!element) {
    if (tagName == "style") element = std::make_unique<TDocumentStyleTag>(this);
    else if (tagName == "br") element = std::make_unique<TDocumentBreakTag>(this);
    else if (tagName == "table") element = std::make_unique<TTavraElTable>(this);
    else if (tagName == "tr") element = std::make_unique<TTavraElTr>(this);
    else if (tagName == "td" || tagName == "th") element = std::make_unique<TTavraElTd>(this);
    else if (tagName == "img") element = std::make_unique<TTavraElImage>(this);
    else if (tagName == "video" || tagName == "audio") element = std::make_unique<TTavraElVideo>(this);
    else if (tagName == "svg") element = std::make_unique<TTavraElSvg>(this);
    else if (tagName == "a") element = std::make_unique<TTavraElAnchor>(this);
    else if (tagName == "details") element = std::make_unique<TTavraElDetails>(this);
    else if (tagName == "summary") element = std::make_unique<TTavraElSummary>(this);
    else if (auto structural = CreateStructuralElement(tagName, this)) element = std::move(structural);
    else if (auto form = CreateFormElement(tagName, attributes, this)) element = std::move(form);
    else element = std::make_unique<TTavraHtmlTag>(this);
  }
  // Runs for host-made elements as well, so they get their tag name and attributes the same way as
  // built-in ones.
  element->SetTagName(tagName);
  for (const auto& [name, value] : attributes) element->SetAttr(name, value);
  TTavraElement* raw = element.get();
  AddElement(std::move(element));
  return raw;
}

// Calls itself for each child; the depth check on element nodes is what bounds the recursion. New
// elements go into list, and the caller attaches them.
void TTavraDocument::BuildElements(TTavraHtmlNode* node, TTavraElementList& list, bool split) {
  if (!node) return;
  switch (node->Kind) {
    case TTavraHtmlNodeKind::nkElement: {
      if (NodeDepth(node) > kMaxDocumentDepth) return;
      TTavraAttributeMap attributes;
      for (const TTavraHtmlAttribute& a : node->Attributes) attributes[a.Name] = a.Value;
      const bool isTitle = node->Name == "title";
      // True here means that this title is not the page's: an earlier one was taken, or it sits
      // inside an svg. The flag is meaningful only while the element is created and is reset right
      // after.
      if (isTitle) TitleSeen = Title != nullptr || HasSvgAncestor(node);
      TTavraElement* element = CreateElement(node->Name, attributes);
      if (isTitle && !TitleSeen) Title = element;
      TitleSeen = false;
      // The content of these two never becomes text runs. Script text is dropped, and so is that
      // of a style element the host made itself, since only TDocumentStyleTag has a place for it.
      const bool rawText = node->Name == "script" || node->Name == "style";
      if (rawText) {
        if (auto* style = dynamic_cast<TDocumentStyleTag*>(element))
          for (const auto& child : node->Children)
            if (child->Kind == TTavraHtmlNodeKind::nkText || child->Kind == TTavraHtmlNodeKind::nkWhiteSpace) {
              // A sheet of megabytes is taken, not copied.
              if (style->Css.empty()) style->Css = std::move(child->Text);
              else style->Css += child->Text;
            }
      } else {
        // A title keeps its text in one piece, and so does anything below an element that was
        // built unsplit.
        const bool childSplit = split && !isTitle;
        TTavraElementList made;  // one list for every child: a page has a node per word
        for (const auto& child : node->Children) {
          made.clear();
          BuildElements(child.get(), made, childSplit);
          for (TTavraElement* e : made) element->AppendChild(e);
        }
      }
      list.push_back(element);
      return;
    }
    case TTavraHtmlNodeKind::nkText:
    case TTavraHtmlNodeKind::nkWhiteSpace: {
      auto add = [this, &list](std::string_view text, TRunKind kind) {
        auto run = std::make_unique<TDocumentTextRun>(this, std::string(text), kind);
        list.push_back(run.get());
        AddElement(std::move(run));
      };
      if (split && Container) {
        Container->SplitText(
            node->Text,
            [&add](std::string_view piece, int32_t kind, void*) {
              // Kind 0 is a word and 1 white space; pieces of any other kind are dropped.
              if (kind == 0) add(piece, TRunKind::rkText);
              else if (kind == 1) add(piece, TRunKind::rkSpace);
            },
            nullptr);
      } else {
        add(node->Text, node->Kind == TTavraHtmlNodeKind::nkText ? TRunKind::rkText : TRunKind::rkSpace);
      }
      return;
    }
    case TTavraHtmlNodeKind::nkComment: {
      auto comment = std::make_unique<TDocumentTextRun>(this, std::string(), TRunKind::rkComment);
      comment->SetData(node->Text);
      list.push_back(comment.get());
      AddElement(std::move(comment));
      return;
    }
    default: return;
  }
}

void TTavraDocument::AddCssText(const std::string* text, std::string_view baseUrl, std::string_view media) {
  // An empty style element adds no entry, so the author sheet is never given an empty text.
  if (!text || text->empty()) return;
  CssTexts.push_back({text, std::string(baseUrl), std::string(media)});
}

// Fonts are cached by a key made from the description. A failed creation is cached too, with
// handle 0, so the container is asked once per description. Size 0 returns 0 with cleared metrics
// and makes no entry.
TTavraFontHandle TTavraDocument::GetFont(const TTavraFontDescription& description, TTavraFontMetrics& metrics) {
  metrics = TTavraFontMetrics{};
  if (description.Size == 0) return 0;
  const std::string key = FontDescriptionKey(description);
  const auto found = Fonts.find(key);
  if (found != Fonts.end()) {
    metrics = found->second.Metrics;
    return found->second.Handle;
  }
  TTavraFontHandle handle = 0;
  if (Container) handle = Container->CreateFont(description, this, metrics);
  Fonts[key] = {handle, metrics};
  return handle;
}

// Only the root's lang attribute counts. With lang "en-US", "en" matches because the character
// after the prefix is a hyphen; with "english" it does not, as v[2] is "g".
bool TTavraDocument::MatchesLang(std::string_view language) const {
  std::string value;
  if (Root) Root->GetAttr(value, "lang", "");
  if (value.empty()) return false;
  const std::string v = LowerCaseAscii(value), l = LowerCaseAscii(language);
  if (v == l) return true;
  return v.size() > l.size() && v[l.size()] == '-' && v.compare(0, l.size(), l) == 0;
}

// Compares with the features of the last styling pass and does not store the new ones, so the
// answer stays true until a restyle takes them over.
bool TTavraDocument::MediaChanged() {
  if (!Container) return false;
  TTavraMediaFeatures now{};
  Container->GetMediaFeatures(now);
  for (const TTavraStylesheet* sheet : {AuthorSheet.get(), MasterSheet.get(), UserSheet.get()})
    if (sheet->MediaChanged(Media, now)) return true;
  return false;
}

void TTavraDocument::RequestRestyle() {
  // A request made while a restyle runs is dropped, not queued; one made inside an update is only
  // noted in RestylePending.
  if (Busy) return;
  if (UpdateDepth > 0) {
    RestylePending = true;
    return;
  }
  Restyle();
}

// Starts over from the existing elements, not from the HTML. The master and user sheets stay
// parsed and only have their media evaluated again; the author sheet is rebuilt from the style
// elements.
void TTavraDocument::Restyle() {
  if (!Root) return;
  TFlagScope busy(Busy);
  // Elements let go of their render items before the tree that owns them is destroyed.
  for (const auto& e : Elements) e->ClearRenderItems();
  RenderRoot.reset();
  FixedBoxes.clear();
  TableBoxes.clear();
  // The selection is dropped whole, while Hovered, Pressed and Focused survive unless their
  // element is freed below, when ForgetElement clears them.
  SelStart = SelEnd = SelAnchor = nullptr;
  SelStartOffset = SelEndOffset = 0;
  SelStartIndex = SelEndIndex = -1;
  Selecting = false;
  Selected.clear();

  // Generated boxes go with their subtrees, anonymous boxes alone; all freed in one pass.
  std::set<TTavraElement*> victims;
  // The loop only gathers victims: erasing from Elements here would invalidate its iterators.
  for (auto it = Elements.rbegin(); it != Elements.rend(); ++it) {
    TTavraElement* e = it->get();
    if (victims.count(e)) continue;
    const int32_t tag = e->GetTag();
    if (tag == psid__tag_before || tag == psid__tag_after) {
      if (e->GetParent()) e->GetParent()->RemoveChild(e);
      AddSubtree(e, victims);
    } else if (e->IsAnonymous) {
      victims.insert(e);
    }
  }
  FreeElements(victims);
  for (const auto& e : Elements) {
    // Done before the author sheet is replaced, so that no element carries matches from the old
    // sheet into the new pass.
    e->FreeUsedSelectors();
    e->ResetState();
    e->FreeCounters();
  }
  AuthorSheet = std::make_unique<TTavraStylesheet>();
  CssTexts.clear();
  ApplyAllSheets(false);
  // Called directly because Busy is still set and InvalidateRenderTree would return at once. For
  // the same reason a RequestRestyle made from the hook is ignored.
  if (OnRenderTreeInvalid) OnRenderTreeInvalid(OnRenderTreeInvalidData, this);
}

bool TTavraDocument::RefreshStyles() {
  if (!Root || Busy) return false;
  TTavraVarRestyleBudget varBudget;
  TTavraMatchPass pass;
  return RefreshChangedStyles(*Root);
}

// Both the old and the new element change state before the single refresh, so one pass covers the
// two. Moving to the element already hovered does nothing.
bool TTavraDocument::SetHovered(TTavraElement* element) {
  if (element == Hovered) return false;
  if (Hovered) Hovered->OnMouseLeave();
  Hovered = element;
  if (element) element->OnMouseOver();
  return RefreshStyles();
}

// Does not detach element from its parent; the caller does that first, as the RemoveSubtree
// service does.
void TTavraDocument::RemoveSubtree(TTavraElement* element) {
  if (!element) return;
  std::set<TTavraElement*> victims;
  AddSubtree(element, victims);
  FreeElements(victims);
}

void TTavraDocument::FreeElements(const std::set<TTavraElement*>& victims) {
  if (victims.empty()) return;
  // References are cleared for the whole set before the first element is destroyed.
  for (TTavraElement* e : victims) ForgetElement(e);
  if (victims.count(Root)) Root = nullptr;
  FreeScanCount() += Elements.size();
  // One pass over the list for any number of victims, which keeps a large removal from costing a
  // scan per element.
  std::erase_if(Elements, [&victims](const std::unique_ptr<TTavraElement>& e) { return victims.count(e.get()) != 0; });
}

void TTavraDocument::ForgetElement(TTavraElement* element) {
  // A new document member that points to an element has to be added to this list, or it would
  // dangle after a free. Root is dealt with in FreeElements.
  for (TTavraElement** field : {&Hovered, &Pressed, &Focused, &SelStart, &SelEnd, &SelAnchor, &Title})
    if (*field == element) *field = nullptr;
  Selected.erase(element);
}

void TTavraDocument::InvalidateRenderTree() {
  // Restyle marks the tree invalid and calls the hook itself at its end, so calls that arrive
  // during it are left out.
  if (Busy) return;
  RenderTreeInvalid = true;
  if (OnRenderTreeInvalid) OnRenderTreeInvalid(OnRenderTreeInvalidData, this);
}

}  // namespace tavra
