// Feeds arbitrary bytes to the HTML tokenizer and the tree builder: every input must give a
// repaired tree in linear time and without deep recursion, whatever its nesting.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tavra/dom/tokenizer.h"
#include "tavra/dom/treebuilder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // The tokenizer on its own, in the text states the tree builder switches it to.
  const uint8_t first = size > 0 ? data[0] : 0;
  tavra::TTavraTokenizer tokenizer(text);
  if (first & 1) {
    tokenizer.SetState(static_cast<tavra::TTavraTokenizerState>((first >> 1) % 5));
    tokenizer.SetLastStartTagName("script");
  }
  tokenizer.SetAllowCdata((first & 0x40) != 0);
  for (size_t n = 0; n <= 4 * size + 8; ++n) {
    if (tokenizer.NextToken().Kind == tavra::TTavraTokenKind::tkEndOfFile) break;
  }
  tavra::TTavraHtmlNodePtr root = tavra::ParseHtml(text);
  return 0;
}
