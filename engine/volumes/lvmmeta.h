#pragma once
// The LVM2 metadata text: a tree of sections ("name { ... }") and values ("name = value",
// "name = [ v1, v2 ]") read by a small tokenizer and a recursive parser with hard limits,
// so that hostile text is an EParseError, never deep recursion or a large allocation.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pelmor {

// Limits of one parse: sections nest at most this deep (the root is depth 0), and the
// entries plus list items of the whole text are at most this many.
inline constexpr int32_t LvmMaxDepth = 32;
inline constexpr int32_t LvmMaxEntries = 1048576;

class TLvmNode {
 public:
  std::string Name;                                 // the key; empty for the root
  std::vector<std::string> Values;                  // after "=": one, or a list's items
  std::vector<std::unique_ptr<TLvmNode>> Children;  // a section's entries, in text order

  // The first child of that name, or null.
  const TLvmNode* FindChild(std::string_view name) const;
  // The first value of the named child; the default when it is missing or has no value.
  std::string GetValue(std::string_view name, const std::string& fallback) const;
  // The first value of the named child as a non-negative 64-bit number (decimal digits);
  // otherwise EParseError "LVM metadata: %s.%s is not a number" (this node's name, name).
  int64_t GetNumber(std::string_view name) const;
  // The named child exists and one of its values equals the value.
  bool HasValue(std::string_view name, std::string_view value) const;
};

// Plain decimal digits into a non-negative 64-bit number; false for anything else.
bool ParseLvmNumber(std::string_view text, int64_t& value);

class TLvmParser {
 public:
  // The root of the parsed text (empty name); the caller owns it. Every fault is an
  // EParseError; nothing is left allocated.
  std::unique_ptr<TLvmNode> Parse(std::string text);

 private:
  // A token: empty at the end of the text; a string is the quote followed by its contents.
  std::string NextToken();
  void SkipBlanks();
  void ParseSection(TLvmNode& node, int32_t depth);
  void ParseValue(TLvmNode& node);
  void CountEntry();

  std::string Text;
  int32_t Pos = 1;    // 1-based position of the next character
  int32_t Count = 0;  // entries and list items parsed so far
};

}  // namespace pelmor
