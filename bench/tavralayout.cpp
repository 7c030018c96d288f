// Page layout: builds, lays out and frees each page given with the fixed-metric host and
// prints the time and memory each step takes, and how many elements and boxes it made.
// Not a test; run it from a release build, e.g. on /usr/share/doc/nodejs/api/all.html.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/stopwatch.h"
#include "tavra/document/document.h"
#include "tavra/layout/renderitem.h"
#include "tests/tavra/support/fixedhost.h"

using namespace tavra;

namespace {

size_t CountBoxes(const TTavraRenderItem* root) {
  size_t count = 0;
  std::vector<const TTavraRenderItem*> pending{root};
  while (!pending.empty()) {
    const TTavraRenderItem* item = pending.back();
    pending.pop_back();
    if (!item) continue;
    ++count;
    for (const auto& child : item->Children) pending.push_back(child.get());
  }
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "Usage: bench_tavralayout FILE...\n");
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "bench_tavralayout: cannot read %s\n", argv[i]);
      return 1;
    }
    std::ostringstream text;
    text << in.rdbuf();
    const std::string html = text.str();
    std::printf("%s (%zu bytes)\n", argv[i], html.size());
    testing::TFixedMetricHost host(800, 600);
    std::unique_ptr<TTavraDocument> document;
    {
      TStopwatch watch("  parse, build, style", 24);
      document = TTavraDocument::CreateFromHtml(html, &host, "", "");
    }
    {
      TStopwatch watch("  layout at 800", 24);
      document->Layout(800);
    }
    {
      TStopwatch watch("  layout again at 600", 24);
      document->Layout(600);
    }
    std::printf("  %zu elements, %zu boxes, %ld KiB resident\n", document->Elements.size(),
                CountBoxes(document->GetRootRenderItem()), ResidentKiB());
    {
      TStopwatch watch("  free", 24);
      document.reset();
    }
  }
  return 0;
}
