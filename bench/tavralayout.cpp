// Page layout: builds, lays out and frees each page given with the fixed-metric host and
// prints the time and memory each step takes, and how many elements and boxes it made.
// Not a test; run it from a release build, e.g. on /usr/share/doc/nodejs/api/all.html.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "tavra/document/document.h"
#include "tavra/layout/renderitem.h"
#include "tests/tavra/support/fixedhost.h"

using namespace tavra;

namespace {

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

class TStopwatch {
 public:
  explicit TStopwatch(const char* what) : FWhat(what), FStart(std::chrono::steady_clock::now()), FMemory(ResidentKiB()) {}
  ~TStopwatch() {
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - FStart).count();
    std::printf("  %-22s %9.1f ms  %+9ld KiB resident\n", FWhat, ms, ResidentKiB() - FMemory);
  }

 private:
  const char* FWhat;
  std::chrono::steady_clock::time_point FStart;
  long FMemory;
};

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
      TStopwatch watch("parse, build, style");
      document = TTavraDocument::CreateFromHtml(html, &host, "", "");
    }
    {
      TStopwatch watch("layout at 800");
      document->Layout(800);
    }
    {
      TStopwatch watch("layout again at 600");
      document->Layout(600);
    }
    std::printf("  %zu elements, %zu boxes, %ld KiB resident\n", document->Elements.size(),
                CountBoxes(document->GetRootRenderItem()), ResidentKiB());
    {
      TStopwatch watch("free");
      document.reset();
    }
  }
  return 0;
}
