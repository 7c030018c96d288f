// Builds a styled document from arbitrary HTML (user-agent sheet, <style> elements, style
// attributes, var(), calc(), media queries, fonts) over a host with fixed font metrics, then
// moves the hover state across a few elements so state-dependent rules are applied again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tavra/document/document.h"
#include "tests/tavra/support/testhost.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view html(reinterpret_cast<const char*>(data), size);
  tavra::testing::TTestHost host;
  auto document = tavra::TTavraDocument::CreateFromHtml(html, &host, {}, {});
  if (!document) return 0;
  const size_t count = document->Elements.size();
  if (count > 0) {
    // A handful of hover targets spread over the tree, chosen by the input.
    const size_t step = count / 4 + 1;
    for (size_t i = (size > 0 ? data[size - 1] : 0) % step; i < count; i += step) {
      document->SetHovered(document->Elements[i].get());
    }
    document->SetHovered(nullptr);
  }
  return 0;
}
