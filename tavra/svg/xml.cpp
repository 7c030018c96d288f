/*
 * Turns SVG text into a tree of element and text nodes in one forward pass, and collects readable
 * text back out of such a tree. ParseXmlStream sets up the cursor state; Parse skips the prolog,
 * reads the root's start tag and hands over to ParseContent, which builds the levels below with a
 * stack of open elements. The reading methods share one position and move it past what they
 * consume. A parent owns its children, while the links between nodes are plain pointers that live
 * as long as the tree.
 */
#include "tavra/svg/xml.h"

#include <cstring>

#include "tavra/base/unicode.h"

namespace tavra {

TDOMNode::~TDOMNode() = default;

// The child must not be null, since its links are written straight away. The plain pointer is
// taken before the move because child is empty afterwards. With no LastChild yet, the node becomes
// FirstChild as well.
TDOMNode* TDOMNode::AppendChild(std::unique_ptr<TDOMNode> child) {
  TDOMNode* node = child.get();
  owned_.push_back(std::move(child));
  node->ParentNode = this;
  node->PreviousSibling = LastChild;
  node->NextSibling = nullptr;
  if (LastChild) LastChild->NextSibling = node;
  else FirstChild = node;
  LastChild = node;
  return node;
}

TDOMElement* TDOMNode::AsElement() { return IsText ? nullptr : dynamic_cast<TDOMElement*>(this); }
const TDOMElement* TDOMNode::AsElement() const { return IsText ? nullptr : dynamic_cast<const TDOMElement*>(this); }

TDOMElement::TDOMElement(std::string tagName) : TagName(std::move(tagName)) { Attributes.OwnerElement = this; }

// AttrNames and AttrValues run in parallel, so one index serves both. The static empty string lets
// a missing name return a reference that stays valid; missing and empty attributes look alike
// here, and HasAttribute tells them apart.
const std::string& TDOMElement::GetAttribute(std::string_view name) const {
  static const std::string empty;
  for (size_t i = 0; i < AttrNames.size(); ++i)
    if (AttrNames[i] == name) return AttrValues[i];
  return empty;
}

bool TDOMElement::HasAttribute(std::string_view name) const {
  for (const std::string& n : AttrNames)
    if (n == name) return true;
  return false;
}

TDOMElement* TDOMElement::FirstElementChild() const {
  for (TDOMNode* n = FirstChild; n; n = n->NextSibling)
    if (TDOMElement* e = n->AsElement()) return e;
  return nullptr;
}

TDOMElement* TDOMElement::NextElementSibling() const {
  for (TDOMNode* n = NextSibling; n; n = n->NextSibling)
    if (TDOMElement* e = n->AsElement()) return e;
  return nullptr;
}

void AppendValidUtf8(std::string& out, std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    size_t run = i;
    while (run < text.size() && static_cast<unsigned char>(text[run]) < 0x80) ++run;
    out.append(text.data() + i, run - i);
    i = run;
    if (i >= text.size()) break;
    int64_t pos = static_cast<int64_t>(i) + 1;
    const int32_t cp = Utf8Decode(text, pos);
    const size_t next = static_cast<size_t>(pos - 1);
    // U+FFFD can mean a bad sequence or the character itself, correctly written as the bytes EF BF
    // BD. The real character is copied like other valid text; a bad sequence is replaced.
    if (cp == 0xFFFD && !(next - i == 3 && text.compare(i, 3, "\xEF\xBF\xBD") == 0)) AppendUtf8(out, 0xFFFD);
    else out.append(text.data() + i, next - i);
    i = next > i ? next : i + 1;
  }
}

namespace {

inline bool IsXmlSpace(unsigned char c) { return c <= 32; }

// Pos is 1-based: the byte at Pos is s_[Pos - 1], and Pos equals Len + 1 at the end. The parser
// state and its text must outlive the reader, which keeps a reference and a pointer.
class TReader {
 public:
  explicit TReader(TXmlParser& p) : p_(p), s_(p.Text.data()) {}

  bool AtEnd() const { return p_.Pos > p_.Len; }
  unsigned char Byte(int64_t pos) const { return static_cast<unsigned char>(s_[pos - 1]); }
  unsigned char Cur() const { return Byte(p_.Pos); }
  bool StartsWith(const char* what) const {
    const int64_t n = static_cast<int64_t>(std::strlen(what));
    return p_.Pos + n - 1 <= p_.Len && std::memcmp(s_ + p_.Pos - 1, what, static_cast<size_t>(n)) == 0;
  }
  void SkipSpace() {
    while (!AtEnd() && IsXmlSpace(Cur())) ++p_.Pos, ++p_.Work;
  }
  // Moves just past the next occurrence of the marker, or to the end.
  void SkipPast(std::string_view marker) {
    const std::string_view rest = p_.Text.substr(static_cast<size_t>(p_.Pos - 1));
    const size_t at = rest.find(marker);
    // With Pos 5 and a three-byte marker found at offset 2, the new position is 5 + 2 + 3 = 10.
    const int64_t to = at == std::string_view::npos ? p_.Len + 1 : p_.Pos + static_cast<int64_t>(at + marker.size());
    p_.Work += to - p_.Pos;
    p_.Pos = to;
  }
  void SkipComment() { SkipPast("-->"); }
  void SkipProcessingInstruction() { SkipPast("?>"); }
  // After "<!": angle brackets counted from depth 1; quotes are not considered.
  void SkipDeclaration() {
    int64_t depth = 1;
    while (!AtEnd()) {
      const unsigned char c = Cur();
      ++p_.Pos, ++p_.Work;
      if (c == '<') ++depth;
      else if (c == '>' && --depth == 0) return;
    }
  }
  // Expects Pos just past the opening marker. References stay undecoded, and without a closing
  // marker the rest of the text is the content.
  std::string ReadCData() {
    const std::string_view rest = p_.Text.substr(static_cast<size_t>(p_.Pos - 1));
    const size_t at = rest.find("]]>");
    std::string out;
    p_.Work += static_cast<int64_t>(at == std::string_view::npos ? rest.size() : at + 3);
    if (at == std::string_view::npos) {
      AppendValidUtf8(out, rest);
      p_.Pos = p_.Len + 1;
    } else {
      AppendValidUtf8(out, rest.substr(0, at));
      p_.Pos += static_cast<int64_t>(at + 3);
    }
    return out;
  }
  std::string ReadName() {
    const int64_t start = p_.Pos;
    while (!AtEnd()) {
      const unsigned char c = Cur();
      if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '/' || c == '=' || c == '>') break;
      ++p_.Pos;
    }
    p_.Work += p_.Pos - start;
    std::string out;
    AppendValidUtf8(out, p_.Text.substr(static_cast<size_t>(start - 1), static_cast<size_t>(p_.Pos - start)));
    return out;
  }
  // Cuts at the first colon: xlink:href becomes href, and a:b:c becomes b:c.
  static std::string DropPrefix(std::string name) {
    const size_t colon = name.find(':');
    return colon == std::string::npos ? name : name.substr(colon + 1);
  }

  static void DecodeReference(std::string_view name, std::string& out) {
    auto literal = [&] {
      out += '&';
      AppendValidUtf8(out, name);
      out += ';';
    };
    if (name == "lt") out += '<';
    else if (name == "gt") out += '>';
    else if (name == "amp") out += '&';
    else if (name == "quot") out += '"';
    else if (name == "apos") out += '\'';
    else if (name.size() >= 2 && name[0] == '#') {
      const bool hex = name[1] == 'x' || name[1] == 'X';
      const std::string_view digits = name.substr(hex ? 2 : 1);
      // Digits build up from the left: #x41 gives 4, then 4 * 16 + 1 = 65, the letter A. Zero
      // doubles as the failure mark, so a missing digit, a wrong digit and an actual zero end as
      // literal text.
      int64_t value = 0;
      for (char ch : digits) {
        int d;
        if (ch >= '0' && ch <= '9') d = ch - '0';
        else if (hex && ch >= 'a' && ch <= 'f') d = ch - 'a' + 10;
        else if (hex && ch >= 'A' && ch <= 'F') d = ch - 'A' + 10;
        else {
          value = 0;
          break;
        }
        value = value * (hex ? 16 : 10) + d;
        // Held just above the Unicode limit so that a long digit string cannot overflow; a further
        // digit still leaves it above the limit.
        if (value > 0x10FFFF) value = 0x110000;
      }
      if (value == 0) literal();
      else if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) AppendUtf8(out, 0xFFFD);
      else AppendUtf8(out, static_cast<int32_t>(value));
    } else {
      literal();
    }
  }

  // Character data or an attribute value up to the terminator (not consumed), decoding
  // references.
  std::string ReadText(unsigned char terminator) {
    std::string out;
    while (!AtEnd()) {
      const int64_t start = p_.Pos;
      while (!AtEnd() && Cur() != terminator && Cur() != '&') ++p_.Pos;
      p_.Work += p_.Pos - start + 1;
      AppendValidUtf8(out, p_.Text.substr(static_cast<size_t>(start - 1), static_cast<size_t>(p_.Pos - start)));
      if (AtEnd() || Cur() == terminator) break;
      // At "&": a name of up to 33 bytes ended by ";".
      const int64_t amp = p_.Pos;
      // The search for the semicolon is bounded, so a stray ampersand costs a few steps instead of
      // a scan to the end.
      int64_t q = amp + 1;
      while (q <= p_.Len && q - amp <= 33) {
        const unsigned char c = Byte(q);
        if (c == ';' || c == terminator || c == '<' || c <= 32) break;
        ++q;
      }
      p_.Work += q - amp;
      if (q > p_.Len || Byte(q) != ';') {
        out += '&';
        p_.Pos = amp + 1;
        continue;
      }
      // Positions are 1-based, so amp is also the 0-based index of the byte after the ampersand.
      // With the ampersand at 10 and the semicolon at 14, the name is 3 bytes from index 10.
      DecodeReference(p_.Text.substr(static_cast<size_t>(amp), static_cast<size_t>(q - amp - 1)), out);
      p_.Pos = q + 1;
    }
    return out;
  }

  // An unquoted value gives an empty string and leaves its bytes in place, where ParseStartTag
  // goes on to read them as a further attribute name.
  std::string ReadQuotedValue() {
    SkipSpace();
    if (AtEnd()) return "";
    const unsigned char quote = Cur();
    if (quote != '"' && quote != '\'') return "";
    ++p_.Pos;
    std::string value = ReadText(quote);
    if (!AtEnd()) ++p_.Pos;
    return value;
  }

  // At "<": a new element with its attributes, or null when no name follows (the "<" stays
  // consumed). empty tells whether the tag closed itself.
  std::unique_ptr<TDOMElement> ParseStartTag(bool& empty) {
    empty = false;
    if (AtEnd() || Cur() != '<') return nullptr;
    ++p_.Pos;
    std::string name = ReadName();
    if (name.empty()) return nullptr;
    auto element = std::make_unique<TDOMElement>(DropPrefix(std::move(name)));
    for (;;) {
      SkipSpace();
      if (AtEnd() || Cur() == '/' || Cur() == '>') break;
      std::string attr = ReadName();
      // With white space, slash and closing bracket ruled out above, an equals sign is what yields
      // an empty name. Stepping over it keeps the loop moving.
      if (attr.empty()) {
        ++p_.Pos;
        continue;
      }
      attr = DropPrefix(std::move(attr));
      SkipSpace();
      std::string value;
      if (!AtEnd() && Cur() == '=') {
        ++p_.Pos;
        value = ReadQuotedValue();
      } else {
        value = attr;
      }
      element->AttrNames.push_back(std::move(attr));
      element->AttrValues.push_back(std::move(value));
    }
    if (!AtEnd() && Cur() == '/') {
      ++p_.Pos;
      empty = true;
    }
    if (!AtEnd() && Cur() == '>') ++p_.Pos;
    return element;
  }

  // The content of an element nested too deeply: skipped without building anything.
  void SkipElementContent() {
    // Counts the element whose start tag was just read as 1. An end tag takes one off whatever its
    // name, and 0 means the skipped element's own end has been passed.
    int64_t depth = 1;
    while (!AtEnd()) {
      const void* lt = std::memchr(s_ + p_.Pos - 1, '<', static_cast<size_t>(p_.Len - p_.Pos + 1));
      if (!lt) {
        p_.Pos = p_.Len + 1;
        return;
      }
      const int64_t next = static_cast<const char*>(lt) - s_ + 1;
      p_.Work += next - p_.Pos + 1;
      p_.Pos = next;
      // The comment and CDATA tests must come before the plain declaration test, which would match
      // both of them.
      if (StartsWith("</")) {
        SkipPast(">");
        if (--depth == 0) return;
      } else if (StartsWith("<!--")) {
        p_.Pos += 4;
        SkipComment();
      } else if (StartsWith("<![CDATA[")) {
        p_.Pos += 9;
        SkipPast("]]>");
      } else if (StartsWith("<?")) {
        p_.Pos += 2;
        SkipProcessingInstruction();
      } else if (StartsWith("<!")) {
        p_.Pos += 2;
        SkipDeclaration();
      } else {
        ++p_.Pos;
        // Quotes are tracked so that a closing bracket inside an attribute value does not end the
        // tag.
        unsigned char quote = 0;
        while (!AtEnd()) {
          const unsigned char c = Cur();
          if (quote) {
            if (c == quote) quote = 0;
          } else if (c == '"' || c == '\'') {
            quote = c;
          } else if (c == '>') {
            break;
          }
          ++p_.Pos, ++p_.Work;
        }
        if (AtEnd()) return;
        const bool selfClosing = Byte(p_.Pos - 1) == '/';
        ++p_.Pos;
        if (!selfClosing) ++depth;
      }
    }
  }

  static bool AllSpace(const std::string& text) {
    for (unsigned char c : text)
      if (!IsXmlSpace(c)) return false;
    return true;
  }
  // Blank text can separate words inside these elements; under other parents ParseContent drops it
  // as layout.
  static bool KeepsBlankText(const std::string& tag) {
    return EqualsLower(tag, "text") || EqualsLower(tag, "tspan");
  }
  static bool EqualsLower(const std::string& s, const char* word) {
    const size_t n = std::strlen(word);
    if (s.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
      char c = s[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != word[i]) return false;
    }
    return true;
  }

  // The children of root and, through the stack, of every element below it.
  void ParseContent(TDOMElement* root) {
    // Holds plain pointers, as an element already belongs to its parent when it is pushed. Depth
    // follows the size of this stack.
    std::vector<TDOMElement*> open{root};
    p_.Depth = 1;
    while (!open.empty() && !AtEnd()) {
      ++p_.Work;
      TDOMElement* parent = open.back();
      if (Cur() == '<') {
        if (StartsWith("</")) {
          // The end tag's name is read but not compared: the innermost open element closes. Once
          // the root is popped the loop stops, leaving the rest unread.
          p_.Pos += 2;
          (void)ReadName();
          SkipPast(">");
          open.pop_back();
          p_.Depth = static_cast<int32_t>(open.size());
        } else if (StartsWith("<!--")) {
          p_.Pos += 4;
          SkipComment();
        } else if (StartsWith("<![CDATA[")) {
          p_.Pos += 9;
          std::string text = ReadCData();
          if (!text.empty()) AppendText(parent, std::move(text));
        } else if (StartsWith("<?")) {
          p_.Pos += 2;
          SkipProcessingInstruction();
        } else if (StartsWith("<!")) {
          p_.Pos += 2;
          SkipDeclaration();
        } else {
          bool empty = false;
          std::unique_ptr<TDOMElement> child = ParseStartTag(empty);
          if (!child) continue;
          TDOMElement* element = child.get();
          parent->AppendChild(std::move(child));
          if (empty) continue;
          // The root counts as 1. With 256 elements open, the new child is still attached with its
          // attributes, but its content is skipped, which bounds the tree's depth.
          if (p_.Depth < kMaxXmlDepth) {
            open.push_back(element);
            p_.Depth = static_cast<int32_t>(open.size());
          } else {
            SkipElementContent();
          }
        }
      } else {
        std::string text = ReadText('<');
        if (text.empty()) continue;
        if (AllSpace(text) && !KeepsBlankText(parent->TagName)) continue;
        AppendText(parent, std::move(text));
      }
    }
    p_.Depth = 0;
  }

  // Makes a new node per call, so text split by a comment or CDATA section becomes neighbouring
  // nodes that are not merged.
  static void AppendText(TDOMElement* parent, std::string text) {
    auto node = std::make_unique<TDOMNode>();
    node->IsText = true;
    node->NodeValue = std::move(text);
    parent->AppendChild(std::move(node));
  }

  std::unique_ptr<TXMLDocument> Parse() {
    // Steps over a UTF-8 byte order mark, whose three bytes put the first real byte at position 4.
    if (p_.Len >= 3 && std::memcmp(s_, "\xEF\xBB\xBF", 3) == 0) p_.Pos = 4;
    for (;;) {
      SkipSpace();
      if (StartsWith("<?")) {
        p_.Pos += 2;
        SkipProcessingInstruction();
      } else if (StartsWith("<!--")) {
        p_.Pos += 4;
        SkipComment();
      } else if (StartsWith("<!")) {
        p_.Pos += 2;
        SkipDeclaration();
      } else {
        break;
      }
    }
    if (AtEnd()) return nullptr;
    bool empty = false;
    std::unique_ptr<TDOMElement> root = ParseStartTag(empty);
    if (!root) return nullptr;
    TDOMElement* element = root.get();
    auto document = std::make_unique<TXMLDocument>();
    document->AppendChild(std::move(root));
    document->DocumentElement = element;
    if (!empty) ParseContent(element);
    return document;
  }

 private:
  TXmlParser& p_;
  const char* s_;
};

}  // namespace

std::unique_ptr<TXMLDocument> ParseXmlStream(std::string_view text, int64_t* work) {
  if (text.empty()) return nullptr;
  TXmlParser parser;
  parser.Text = text;
  parser.Len = static_cast<int64_t>(text.size());
  TReader reader(parser);
  auto document = reader.Parse();
  if (work) *work = parser.Work;
  return document;
}

std::string CollectText(const TDOMElement* element) {
  std::string out;
  if (!element) return out;
  // Depth-first in document order without recursion: the next node is the first child, else
  // the next sibling of the nearest ancestor that has one.
  const TDOMNode* node = element->FirstChild;
  while (node) {
    bool descend = false;
    if (node->IsText) {
      for (unsigned char c : node->NodeValue)
        if (c > 32) {
          out += node->NodeValue;
          break;
        }
    } else {
      // The reader marks its plain nodes with IsText, so what remains below an element is an
      // element and the static cast holds.
      const auto* e = static_cast<const TDOMElement*>(node);
      std::string tag;
      for (char c : e->TagName) tag += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      // Leaving descend false passes over the whole subtree, as the walk then goes on to the next
      // sibling.
      descend = tag != "desc" && tag != "title" && tag != "metadata";
    }
    if (descend && node->FirstChild) {
      node = node->FirstChild;
      continue;
    }
    while (node && node != element && !node->NextSibling) node = node->ParentNode;
    // Reaching element again ends the walk, so its own siblings are not visited.
    if (!node || node == element) break;
    node = node->NextSibling;
  }
  return out;
}

}  // namespace tavra
