/*
 * Turns LVM metadata text into a tree of named nodes and answers lookups on that tree. Parse
 * resets the cursor and the counter, then ParseSection pulls words through NextToken, recursing on
 * "{" and handing "=" to ParseValue. The first character of a token carries its kind, so a quoted
 * string keeps its opening quote until ParseValue stores it. The depth is checked before a section
 * is read and the count before an entry or list item is stored.
 */
#include "engine/volumes/lvmmeta.h"

#include <limits>

#include "engine/core/errors.h"

namespace pelmor {

namespace {

bool IsBlank(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

bool IsPunctuation(char c) {
  return c == ',' || c == '=' || c == '[' || c == ']' || c == '{' || c == '}';
}

// Where a word ends: blanks, a quote, a comment, punctuation, and a NUL (which ends the text).
bool EndsWord(char c) { return IsBlank(c) || c == '"' || c == '#' || c == '\0' || IsPunctuation(c); }

bool StartsWithAny(const std::string& token, std::string_view chars) {
  return !token.empty() && chars.find(token[0]) != std::string_view::npos;
}

}  // namespace

// The output is written only on success, so a caller's preset value survives a failure. Signs and
// blanks are refused, leading zeros are accepted.
bool ParseLvmNumber(std::string_view text, int64_t& value) {
  if (text.empty()) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so v * 10 + digit cannot pass INT64_MAX. With v =
    // 922337203685477580, digit 7 gives the limit 922337203685477580 and passes, while digit 8
    // gives 922337203685477579 and fails.
    if (v > (static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - digit) / 10) return false;
    v = v * 10 + digit;
  }
  value = static_cast<int64_t>(v);
  return true;
}

// The parser keeps duplicate names as separate children, so with two entries of one name the
// earlier one in the text wins here and in the lookups built on this.
const TLvmNode* TLvmNode::FindChild(std::string_view name) const {
  for (const auto& child : Children)
    if (child->Name == name) return child.get();
  return nullptr;
}

std::string TLvmNode::GetValue(std::string_view name, const std::string& fallback) const {
  const TLvmNode* child = FindChild(name);
  if (!child || child->Values.empty()) return fallback;
  return child->Values[0];
}

int64_t TLvmNode::GetNumber(std::string_view name) const {
  const TLvmNode* child = FindChild(name);
  int64_t value = 0;
  if (!child || child->Values.empty() || !ParseLvmNumber(child->Values[0], value))
    throw EParseError(Format("LVM metadata: %s.%s is not a number", {Name, name}));
  return value;
}

bool TLvmNode::HasValue(std::string_view name, std::string_view value) const {
  const TLvmNode* child = FindChild(name);
  if (!child) return false;
  for (const std::string& v : child->Values)
    if (v == value) return true;
  return false;
}

std::unique_ptr<TLvmNode> TLvmParser::Parse(std::string text) {
  Text = std::move(text);
  Pos = 1;
  Count = 0;
  auto root = std::make_unique<TLvmNode>();
  ParseSection(*root, 0);  // the root is freed by unwinding on any fault
  return root;
}

void TLvmParser::SkipBlanks() {
  const int32_t size = static_cast<int32_t>(Text.size());
  while (Pos <= size) {
    const char c = Text[static_cast<size_t>(Pos - 1)];
    if (c == '\0') {
      Pos = size + 1;  // a NUL ends the text
      return;
    }
    if (c == '#') {
      while (Pos <= size && Text[static_cast<size_t>(Pos - 1)] != '\n') ++Pos;
      continue;
    }
    if (!IsBlank(c)) return;
    ++Pos;
  }
}

std::string TLvmParser::NextToken() {
  SkipBlanks();
  const int32_t size = static_cast<int32_t>(Text.size());
  // Empty means the end of the text and nothing else: an empty quoted string comes back as a lone
  // quote character.
  if (Pos > size) return "";
  const char c = Text[static_cast<size_t>(Pos - 1)];
  if (c == '"') {
    // lvm2 writes \" and \\ inside strings: a backslash takes the next character as it is.
    std::string token = "\"";
    ++Pos;
    while (true) {
      if (Pos > size) throw EParseError("LVM metadata: unterminated string");
      char d = Text[static_cast<size_t>(Pos - 1)];
      ++Pos;
      if (d == '"') break;
      if (d == '\\') {
        if (Pos > size) throw EParseError("LVM metadata: unterminated string");
        d = Text[static_cast<size_t>(Pos - 1)];
        ++Pos;
      }
      token.push_back(d);
    }
    return token;
  }
  if (IsPunctuation(c)) {
    ++Pos;
    return std::string(1, c);
  }
  const int32_t from = Pos;
  while (Pos <= size && !EndsWord(Text[static_cast<size_t>(Pos - 1)])) ++Pos;
  if (Pos == from) throw EParseError(Format("LVM metadata: unexpected character at %d", {Pos}));
  return Text.substr(static_cast<size_t>(from - 1), static_cast<size_t>(Pos - from));
}

void TLvmParser::CountEntry() {
  if (++Count > LvmMaxEntries) throw EParseError("LVM metadata has too many entries");
}

void TLvmParser::ParseSection(TLvmNode& node, int32_t depth) {
  // The root is depth 0, so 32 sections may nest below it and the 33rd is refused before its
  // contents are read.
  if (depth > LvmMaxDepth) throw EParseError("LVM metadata nests too deep");
  while (true) {
    const std::string token = NextToken();
    if (token.empty() || token == "}") return;  // also a stray "}" or an open section at the end
    if (StartsWithAny(token, "\",=[]{"))
      throw EParseError(Format("LVM metadata: unexpected %s in %s", {token, node.Name}));
    CountEntry();
    // The child is linked into the tree before its contents are parsed, so an exception further
    // down frees it together with the root.
    node.Children.push_back(std::make_unique<TLvmNode>());
    TLvmNode& child = *node.Children.back();
    child.Name = token;
    const std::string next = NextToken();
    if (next == "{")
      ParseSection(child, depth + 1);
    else if (next == "=")
      ParseValue(child);
    else
      throw EParseError(Format("LVM metadata: %s is followed by %s", {token, next}));
  }
}

void TLvmParser::ParseValue(TLvmNode& node) {
  // A stored string loses its quote marker; words are stored as they are.
  auto store = [&](const std::string& token) {
    // Callers refuse empty tokens first, so token[0] is a real character. The token "\"vg0" is
    // stored as vg0, and a lone quote as an empty value.
    node.Values.push_back(token[0] == '"' ? token.substr(1) : token);
  };
  const std::string token = NextToken();
  if (token != "[") {
    if (token.empty() || StartsWithAny(token, ",=]{}"))
      throw EParseError(Format("LVM metadata: %s has no value", {node.Name}));
    store(token);
    return;
  }
  while (true) {
    const std::string item = NextToken();
    if (item.empty()) throw EParseError("LVM metadata: unterminated list");
    if (item == "]") return;
    // Commas are skipped rather than required, so [1, 2] and [1 2] give the same two values.
    if (item == ",") continue;
    // List items count with the entries: a list of millions of short items would cost
    // as much memory as millions of entries.
    CountEntry();
    store(item);
  }
}

}  // namespace pelmor
