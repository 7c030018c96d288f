#pragma once
// What surrounds the XML reader: recognising SVG text from its first bytes, and expanding
// the internal entities of a DOCTYPE before the text is read.
#include <cstdint>
#include <string>
#include <string_view>

namespace tavra {

constexpr int64_t kSvgSniffBytes = 4096;
// Bytes that entity expansion may insert in total: each replacement costs its value's length.
constexpr int64_t kMaxEntityExpansion = 1048576;
constexpr int32_t kMaxEntityDeclarations = 10000;
// Longer entity names are not used.
constexpr size_t kMaxEntityName = 256;

bool IsSvgText(std::string_view text);
bool IsSvgBuffer(const uint8_t* bytes, int64_t length);

// What an expansion did, for the hostile-input tests.
struct TTavraEntityStats {
  int32_t Declarations = 0;
  int64_t Replacements = 0;
  int64_t Inserted = 0;
  int64_t Scanned = 0;  // bytes of text and values looked at
};

// Replaces references to the entities declared in the internal subset of the DOCTYPE that
// runs from the 1-based positions doctypeStart ("<") to doctypeEnd (">"), in the text after
// it. Each declaration in turn replaces its references throughout, so an inserted value is
// expanded only by the declarations after its own. When the next replacement would exceed
// the budget, the expansion stops and the remaining references stay as written.
void ExpandEntities(std::string& text, int64_t doctypeStart, int64_t doctypeEnd, TTavraEntityStats* stats = nullptr);

// Finds the first "<!DOCTYPE" (a "[" skips to the next "]", the first ">" outside ends it),
// expands its entities and deletes it. False when there is none.
bool RemoveDoctype(std::string& text, TTavraEntityStats* stats = nullptr);

}  // namespace tavra
