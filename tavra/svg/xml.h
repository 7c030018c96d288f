#pragma once
// A small, forgiving XML reader for SVG text. It never reports an error: malformed markup is
// repaired, namespaces are ignored (a prefix is dropped), only the five predefined entities
// and numeric character references are decoded, the prolog, comments, processing
// instructions and declarations are skipped, and any end tag closes the current element.
// Text is kept as UTF-8; ill-formed byte sequences become U+FFFD. The reader works with an
// explicit stack, never recursion, and builds at most kMaxXmlDepth levels below the root.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavra {

constexpr int32_t kMaxXmlDepth = 256;

class TDOMElement;

class TDOMNode {
 public:
  TDOMNode() = default;
  virtual ~TDOMNode();
  TDOMNode(const TDOMNode&) = delete;
  TDOMNode& operator=(const TDOMNode&) = delete;

  // Links the child as the last child of this node, which takes ownership.
  TDOMNode* AppendChild(std::unique_ptr<TDOMNode> child);
  TDOMElement* AsElement();
  const TDOMElement* AsElement() const;

  bool IsText = false;
  std::string NodeValue;  // the text of a text node
  TDOMNode* FirstChild = nullptr;
  TDOMNode* LastChild = nullptr;
  TDOMNode* NextSibling = nullptr;
  TDOMNode* PreviousSibling = nullptr;
  TDOMNode* ParentNode = nullptr;

 private:
  std::vector<std::unique_ptr<TDOMNode>> owned_;
};

// Refers back to its element; attributes are read through GetAttribute.
struct TDOMNamedNodeMap {
  TDOMElement* OwnerElement = nullptr;
};

class TDOMElement : public TDOMNode {
 public:
  explicit TDOMElement(std::string tagName);

  // The value of the first attribute with exactly this name (case-sensitive), or "".
  const std::string& GetAttribute(std::string_view name) const;
  bool HasAttribute(std::string_view name) const;
  // The first child that is an element, and the next element sibling; null when none.
  TDOMElement* FirstElementChild() const;
  TDOMElement* NextElementSibling() const;

  std::string TagName;                 // local name as written, without prefix
  std::vector<std::string> AttrNames;  // source order, without prefix
  std::vector<std::string> AttrValues;
  TDOMNamedNodeMap Attributes;
};

class TXMLDocument : public TDOMNode {
 public:
  TDOMElement* DocumentElement = nullptr;  // owned as the document's child
};

// The reader's state for one call.
struct TXmlParser {
  std::string_view Text;
  int64_t Pos = 1;  // 1-based index of the next byte
  int64_t Len = 0;
  int32_t Depth = 0;
  int64_t Work = 0;  // bytes and steps looked at, for the hostile-input tests
};

// A document, or null when the text is empty or holds no root element (text before the
// first element counts as no root). Whatever follows the root element is ignored.
// work, when given, receives the bytes and steps the reader looked at.
std::unique_ptr<TXMLDocument> ParseXmlStream(std::string_view text, int64_t* work = nullptr);

// Appends the text as UTF-8 with every ill-formed sequence replaced by U+FFFD.
void AppendValidUtf8(std::string& out, std::string_view text);

// The raw text of every descendant text node whose trimmed text is not empty, in document
// order, leaving out desc, title and metadata elements and their content.
std::string CollectText(const TDOMElement* element);

}  // namespace tavra
