// tavra-layout FILE [--width W] [--height H] [--paint]: lays an HTML file out with the
// fixed-metric test host (0.5 em advance per byte, ascent 0.9 em, descent 0.3 em, line
// height 1.2 em, media type screen, a W x H viewport, 800 x 600 by default) and prints the
// box tree, one line a box: two spaces per depth, the name, then x= y= w= h= of the border
// box in document coordinates. With --paint a line "(paint)" and the drawing calls of one
// painting follow, one line a call (the forms are listed in paintlog.h); form controls draw
// on a native canvas whose calls appear as "canvas" lines.
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "tests/tavra/support/layoutdump.h"
#include "tests/tavra/support/paintlog.h"
#include "tests/tools/readfile.h"

namespace {

bool ReadSize(const char* text, float& value) {
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (!end || *end || !(v > 0) || v > 1e7) return false;
  value = static_cast<float>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* file = nullptr;
  float width = 800, height = 600;
  bool paint = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--paint") == 0) {
      paint = true;
      continue;
    }
    const bool isWidth = std::strcmp(argv[i], "--width") == 0, isHeight = std::strcmp(argv[i], "--height") == 0;
    if ((isWidth || isHeight) && i + 1 < argc) {
      if (!ReadSize(argv[++i], isWidth ? width : height)) {
        std::cerr << "tavra-layout: bad size " << argv[i] << "\n";
        return 2;
      }
    } else if (!file && argv[i][0] != '-') {
      file = argv[i];
    } else {
      file = nullptr;
      break;
    }
  }
  if (!file) {
    std::cerr << "Usage: tavra-layout FILE [--width W] [--height H] [--paint]\n";
    return 2;
  }
  const auto text = tavra::tools::ReadInputFile(file);
  if (!text) return 1;
  if (paint) {
    tavra::testing::TPaintedDocument painted(*text, width, height, {}, false, {}, true);
    std::cout << painted.Boxes() << "(paint)\n" << painted.Paint();
    return 0;
  }
  tavra::testing::TLaidOutDocument laid(*text, width, height);
  std::cout << laid.Dump();
  return 0;
}
