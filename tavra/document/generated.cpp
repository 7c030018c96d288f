/*
 * Builds the children of before and after boxes from the CSS content property. AddStyle turns the
 * property into plain text, ParseContent reads that from left to right and appends words, spaces,
 * counter texts and pictures, and the result is compared with what the box held before. Equal
 * content keeps the old elements; different content replaces them. Children holds bare pointers,
 * Owned keeps the current elements alive, and Retired keeps replaced ones alive.
 * RegisterGeneratedContent has to run first for CreateBox to be used as the factory.
 */
#include "tavra/document/generated.h"

#include <algorithm>
#include <utility>

#include "tavra/base/stringid.h"
#include "tavra/base/strutils.h"
#include "tavra/base/unicode.h"
#include "tavra/css/style.h"
#include "tavra/css/csstokens.h"
#include "tavra/document/document.h"
#include "tavra/document/elimage.h"
#include "tavra/style/customprops.h"

namespace tavra {

namespace {

bool IsContentSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string Trimmed(std::string_view text) {
  size_t a = 0, b = text.size();
  while (a < b && IsContentSpace(text[a])) ++a;
  while (b > a && IsContentSpace(text[b - 1])) --b;
  return std::string(text.substr(a, b - a));
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a quoted string from just after its opening quote; p ends after the closing one.
std::string ReadString(const std::string& text, size_t& p, char quote) {
  std::string out;
  while (p < text.size() && text[p] != quote) {
    const char c = text[p++];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (p >= text.size()) break;  // a backslash at the very end ends the string
    const char next = text[p];
    if (HexValue(next) >= 0) {
      uint32_t value = 0;
      int digits = 0;
      // At most six hex digits form one code point, and a single space after them belongs to the
      // escape: \41 followed by a space and B gives "AB". CR LF counts as one such space.
      while (p < text.size() && digits < 6 && HexValue(text[p]) >= 0) {
        value = value * 16 + static_cast<uint32_t>(HexValue(text[p++]));
        ++digits;
      }
      // Zero, surrogates and values past the Unicode range become U+FFFD, the replacement
      // character, so that only valid code points are encoded.
      if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) value = 0xFFFD;
      AppendUtf8(out, static_cast<int32_t>(value));
      if (p + 1 < text.size() && text[p] == '\r' && text[p + 1] == '\n') p += 2;
      else if (p < text.size() && IsContentSpace(text[p])) ++p;
    } else if (next == '\n' || next == '\f') {
      // An escaped line break continues the string and adds nothing to it.
      ++p;
    } else if (next == '\r') {
      ++p;
      if (p < text.size() && text[p] == '\n') ++p;
    } else {
      out += next;
      ++p;
    }
  }
  if (p < text.size()) ++p;
  return out;
}

// Arguments split at commas outside double quotes, each trimmed.
std::vector<std::string> SplitArguments(std::string_view text) {
  std::vector<std::string> parts;
  std::string part;
  bool quoted = false;
  for (char c : text) {
    if (c == '"') quoted = !quoted;
    if (c == ',' && !quoted) {
      parts.push_back(Trimmed(part));
      part.clear();
    } else {
      part += c;
    }
  }
  // Added even when empty, so the result has at least one part and ParseContent may read parts[0]
  // unchecked. Quotes stay in the parts.
  parts.push_back(Trimmed(part));
  return parts;
}

TTavraElement* CreateBox(TTavraDocument* document, bool before) {
  auto box = std::make_unique<TTavraElBeforeAfter>(document, before);
  TTavraElement* raw = box.get();
  if (document) document->AddElement(std::move(box));
  else box.release();  // without a document the caller's tree owns it
  return raw;
}

}  // namespace

void RegisterGeneratedContent() { RegisterGeneratedContentFactory(&CreateBox); }

TTavraElBeforeAfter::TTavraElBeforeAfter(TTavraDocument* document, bool before) : TTavraHtmlTag(document) {
  SetTagName(before ? "-tag-before" : "-tag-after");
}

// The children are detached here because the members, Owned among them, are destroyed only after
// this body has run.
TTavraElBeforeAfter::~TTavraElBeforeAfter() { ClearChildren(); }

void TTavraElBeforeAfter::ClearRenderItems() {
  TTavraHtmlTag::ClearRenderItems();
  for (TTavraElement* child : Children)
    if (child) child->ClearRenderItems();
}

std::string TTavraElBeforeAfter::GeneratedText() const {
  std::string out;
  for (const TTavraElement* child : Children) {
    if (!child) continue;
    if (child->IsText()) {
      child->AppendText(out);
    } else {
      std::string src;
      child->GetAttr(src, "src", "");
      // The \x01 marks keep a picture from comparing equal to text that happens to spell its
      // source.
      out += '\x01' + src + '\x01';
    }
  }
  return out;
}

void TTavraElBeforeAfter::AddRuns(const std::string& text) {
  size_t p = 0;
  while (p < text.size()) {
    const bool space = IsContentSpace(text[p]);
    // A word becomes one run but white space gives one run per character: "a", two spaces and "b"
    // make four runs.
    size_t end = p + 1;
    if (!space)
      while (end < text.size() && !IsContentSpace(text[end])) ++end;
    std::unique_ptr<TTavraElement> run = CreateDocumentRun(Document, text.substr(p, end - p), space);
    // Only a run that AppendChild accepted is kept; a refused one is freed at the end of this
    // round.
    if (AppendChild(run.get())) Owned.push_back(std::move(run));
    p = end;
  }
}

void TTavraElBeforeAfter::AddPicture(const std::string& arguments) {
  std::string source = Trimmed(arguments);
  if (!source.empty() && (source.front() == '"' || source.front() == '\'')) source.erase(0, 1);
  if (!source.empty() && (source.back() == '"' || source.back() == '\'')) source.pop_back();
  if (source.empty()) return;
  auto picture = std::make_unique<TTavraElImage>(Document);
  picture->SetTagName("img");
  // Both attributes have to be in place before ParseAttributes reads them.
  picture->SetAttr("src", source);
  picture->SetAttr("style", "display:inline-block");
  picture->ParseAttributes();
  if (AppendChild(picture.get())) Owned.push_back(std::move(picture));
}

bool TTavraElBeforeAfter::ParseContent(const std::string& text) {
  const size_t before = Children.size();
  // Collects bare characters until a bracket makes them a function name. In counter(n) ". " it
  // holds "counter" at the bracket, and the space after the call is dropped when the quote begins.
  std::string pending;
  size_t p = 0;
  while (p < text.size()) {
    const char c = text[p];
    if (c == '"' || c == '\'') {
      pending.clear();
      ++p;
      AddRuns(ReadString(text, p, c));
    } else if (c == '(') {
      const std::string name = LowerCaseAscii(Trimmed(pending));
      // Without a closing bracket the arguments run to the end of the text.
      const size_t close = text.find(')', p + 1);
      const std::string args = text.substr(p + 1, close == std::string::npos ? std::string::npos : close - p - 1);
      p = close == std::string::npos ? text.size() : close + 1;
      pending.clear();
      if (name == "attr") {
        // The attribute's name is matched without case; its value shows as written.
        if (Parent) {
          std::string value;
          Parent->GetAttr(value, LowerCaseAscii(Trimmed(args)), "");
          value = Trimmed(value);
          if (!value.empty()) AddRuns(value);
        }
      } else if (name == "counter") {
        const std::vector<std::string> parts = SplitArguments(args);
        AddRuns(CounterText(parts[0], parts.size() >= 2 ? parts[1] : std::string()));
      } else if (name == "counters") {
        AddRuns(CountersText(SplitArguments(args)));
      } else if (name == "url") {
        AddPicture(args);
      }
    } else {
      pending += c;
      ++p;
    }
  }
  return Children.size() > before;
}

bool TTavraElBeforeAfter::AddStyle(const TTavraStyle& style) {
  TTavraHtmlTag::AddStyle(style);
  const TTavraPropertyValue& content = style.GetProperty(psid_content);
  std::string text;
  if (content.Kind == vkString) {
    text = Trimmed(std::string(content.Text));
  } else if (content.Kind == vkTokens) {
    const TTavraCssTokenList& tokens = content.Tokens.List();
    text = Trimmed(SubstituteVarReferences(
        CssTokensToText(tokens, 0, static_cast<int64_t>(tokens.size()), false), this));
  }
  // An attribute can change while the content text stays the same, so content that mentions attr
  // is rebuilt rather than skipped.
  const bool hasAttr = LowerCaseAscii(text).find("attr") != std::string::npos;
  if (!Children.empty() && text == LastContent && !hasAttr) return true;
  // Has to be taken before Children is cleared, since it is read from them.
  const std::string old = GeneratedText();
  std::vector<TTavraElement*> oldChildren(Children.begin(), Children.end());
  std::vector<std::unique_ptr<TTavraElement>> oldOwned = std::move(Owned);
  Owned.clear();
  Children.clear();
  static const char* const kWords[] = {"none", "normal", "open-quote", "close-quote", "no-open-quote",
                                       "no-close-quote"};
  const bool word = std::any_of(std::begin(kWords), std::end(kWords), [&](const char* w) { return text == w; });
  const bool made = !word && !text.empty() && ParseContent(text);
  auto putBack = [&] {
    // The order matters: the new children are detached and their pointers dropped before the
    // assignment to Owned frees them. Only then do the old pointers return.
    for (TTavraElement* child : Children) child->SetParent(nullptr);
    Children.clear();
    Owned = std::move(oldOwned);
    Children.assign(oldChildren.begin(), oldChildren.end());
  };
  if (!made) {
    putBack();
    return true;
  }
  LastContent = text;
  if (!oldChildren.empty() && GeneratedText() == old) {
    // Same children: keep the old ones, whose render items may be in use.
    putBack();
    return true;
  }
  // Replaced elements leave the document and the tree but are not freed, because render items may
  // still point at them.
  for (auto& child : oldOwned) {
    if (Document) Document->ForgetElement(child.get());
    child->SetParent(nullptr);
    Retired.push_back(std::move(child));
  }
  // First-time content replaces nothing, so only a real exchange of children asks for a new render
  // tree.
  if (!oldChildren.empty() && Document) Document->InvalidateRenderTree();
  return true;
}

}  // namespace tavra
