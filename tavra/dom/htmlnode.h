#pragma once
// The parse tree the HTML parser hands to the document: plain nodes, no behaviour. A node
// owns its children; destroying a node destroys its subtree (without recursion, so a deep
// tree cannot exhaust the stack).
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavra {

enum class TTavraHtmlNodeKind : uint8_t { nkDocument = 0, nkElement = 1, nkText = 2, nkWhiteSpace = 3, nkComment = 4 };
enum class TTavraNamespace : uint8_t { nsHtml = 0, nsSvg = 1, nsMathMl = 2 };
enum class TTavraQuirksMode : uint8_t { qmNoQuirks = 0, qmQuirks = 1, qmLimitedQuirks = 2 };

struct TTavraHtmlAttribute {
  std::string Name;
  std::string Value;
};

class TTavraHtmlNode {
 public:
  explicit TTavraHtmlNode(TTavraHtmlNodeKind kind) : Kind(kind) {}
  ~TTavraHtmlNode();
  TTavraHtmlNode(const TTavraHtmlNode&) = delete;
  TTavraHtmlNode& operator=(const TTavraHtmlNode&) = delete;

  TTavraHtmlNodeKind Kind;
  std::string Name;  // tag name, ASCII lower case
  std::string Text;  // text, white space or comment
  TTavraNamespace Namespace = TTavraNamespace::nsHtml;
  std::vector<TTavraHtmlAttribute> Attributes;  // source order, unique names
  std::vector<std::unique_ptr<TTavraHtmlNode>> Children;
  TTavraHtmlNode* Parent = nullptr;  // not owned
  TTavraQuirksMode QuirksMode = TTavraQuirksMode::qmNoQuirks;  // root only
};

using TTavraHtmlNodePtr = std::unique_ptr<TTavraHtmlNode>;

TTavraHtmlNodePtr CreateNode(TTavraHtmlNodeKind kind);

// Appends a node that nobody owns yet.
TTavraHtmlNode* AppendNode(TTavraHtmlNode* parent, TTavraHtmlNodePtr node);
// Moves a node that is already in a tree (detached from its parent first) to the end of
// parent's children.
TTavraHtmlNode* AppendNode(TTavraHtmlNode* parent, TTavraHtmlNode* attached);
// As AppendNode, but before reference; appended when reference is not a child of parent.
TTavraHtmlNode* InsertNodeBefore(TTavraHtmlNode* parent, TTavraHtmlNodePtr node, const TTavraHtmlNode* reference);
TTavraHtmlNode* InsertNodeBefore(TTavraHtmlNode* parent, TTavraHtmlNode* attached, const TTavraHtmlNode* reference);
// Takes the node out of parent's children; the caller owns it. Null when it is not there.
TTavraHtmlNodePtr RemoveNode(TTavraHtmlNode* parent, const TTavraHtmlNode* node);
// Moves every child of source, in order, to the end of target's children.
void MoveChildNodes(TTavraHtmlNode* target, TTavraHtmlNode* source);
// First attribute of exactly that name; "" when none.
const std::string& GetAttribute(const TTavraHtmlNode* node, std::string_view name);
bool HasAttribute(const TTavraHtmlNode* node, std::string_view name);
// Kind, name, text, namespace and attributes; no children, no parent.
TTavraHtmlNodePtr CloneShallow(const TTavraHtmlNode* node);

// The list-of-formatting-elements marker; recognised by identity, never in a tree.
TTavraHtmlNode* MarkerNode();

// ASCII helpers of the parser.
bool IsOneOf(std::string_view s, std::initializer_list<std::string_view> names);
std::string AsciiLowerCase(std::string_view s);

}  // namespace tavra
