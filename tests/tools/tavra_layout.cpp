// tavra-layout FILE [--width W[,W...]] [--height H] [--paint] [--hit X,Y] [--fresh] [--stats]: lays an HTML file out with the
// fixed-metric test host (0.5 em advance per byte, ascent 0.9 em, descent 0.3 em, line
// height 1.2 em, media type screen, a W x H viewport, 800 x 600 by default) and prints the
// box tree, one line a box: two spaces per depth, the name, then x= y= w= h= of the border
// box in document coordinates. With --paint a line "(paint)" and the drawing calls of one
// painting follow, one line a call (the forms are listed in paintlog.h); form controls draw
// on a native canvas whose calls appear as "canvas" lines. With --hit a last
// line tells what lies under the viewport point (X, Y), the page unscrolled:
//   (hit) X,Y element=NAME text=NAME offset=N
// element: the box hit (named as in the tree); text: the text run under the point or else
// the nearest one, and offset the byte offset in its text nearest to X; (none) for none.
// A list of widths lays the one document out at each in turn, the viewport resized to it, and
// prints the last layout (not with --paint): the boxes must be those of one layout at the
// last width. --stats then counts the work of every layout of the list.
// --fresh lays every box out afresh, never answering from the layout memory: the boxes
// must be the same either way. --stats adds a last line with the work the layout took:
//   (stats) layouts=N calls=M
// layouts: the boxes laid out (not answered from memory); calls: every layout asked for.
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "tests/tavra/support/layoutdump.h"
#include "tests/tavra/support/paintlog.h"
#include "tests/tools/readfile.h"
#include "tavra/layout/hittest.h"

namespace {

bool ReadSize(const char* text, float& value) {
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (!end || *end || !(v > 0) || v > 1e7) return false;
  value = static_cast<float>(v);
  return true;
}

// Widths separated by commas: "800" or "800,375,800".
bool ReadWidths(const char* text, std::vector<float>& widths) {
  widths.clear();
  std::string rest = text;
  for (;;) {
    const size_t comma = rest.find(',');
    float w = 0;
    if (!ReadSize(rest.substr(0, comma).c_str(), w)) return false;
    widths.push_back(w);
    if (comma == std::string::npos) return true;
    rest.erase(0, comma + 1);
  }
}

bool ReadPoint(const char* text, float& x, float& y) {
  char* end = nullptr;
  const double vx = std::strtod(text, &end);
  if (!end || *end != ',') return false;
  const char* rest = end + 1;
  const double vy = std::strtod(rest, &end);
  if (!end || *end || end == rest || !(vx > -1e7 && vx < 1e7) || !(vy > -1e7 && vy < 1e7)) return false;
  x = static_cast<float>(vx);
  y = static_cast<float>(vy);
  return true;
}

std::string HitLine(tavra::TTavraDocument& document, float x, float y) {
  std::string line = "(hit) " + tavra::testing::LayoutNumber(x) + "," + tavra::testing::LayoutNumber(y) + " element=";
  const tavra::TTavraRenderItem* item = document.HitTester().ItemAtPoint(document.GetRootRenderItem(), x, y, x, y);
  line += item ? tavra::testing::BoxName(*item) : "(none)";
  tavra::TTavraElement* text = document.TextElementAtPoint(x, y, x, y);
  if (text && text->FirstRenderItem())
    line += " text=" + tavra::testing::BoxName(*text->FirstRenderItem()) +
            " offset=" + std::to_string(document.CharIndexAt(text, x, y));
  else
    line += " text=(none)";
  return line + "\n";
}

}  // namespace

int main(int argc, char** argv) {
  const char* file = nullptr;
  float height = 600;
  std::vector<float> widths{800};
  bool paint = false, hit = false, fresh = false, stats = false;
  float hitX = 0, hitY = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--paint") == 0) {
      paint = true;
      continue;
    }
    if (std::strcmp(argv[i], "--fresh") == 0) {
      fresh = true;
      continue;
    }
    if (std::strcmp(argv[i], "--stats") == 0) {
      stats = true;
      continue;
    }
    if (std::strcmp(argv[i], "--hit") == 0 && i + 1 < argc) {
      if (!ReadPoint(argv[++i], hitX, hitY)) {
        std::cerr << "tavra-layout: bad point " << argv[i] << "\n";
        return 2;
      }
      hit = true;
      continue;
    }
    const bool isWidth = std::strcmp(argv[i], "--width") == 0, isHeight = std::strcmp(argv[i], "--height") == 0;
    if (isWidth && i + 1 < argc) {
      if (!ReadWidths(argv[++i], widths)) {
        std::cerr << "tavra-layout: bad widths " << argv[i] << "\n";
        return 2;
      }
    } else if (isHeight && i + 1 < argc) {
      if (!ReadSize(argv[++i], height)) {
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
    std::cerr << "Usage: tavra-layout FILE [--width W[,W...]] [--height H] [--paint] [--hit X,Y] [--fresh] [--stats]\n";
    return 2;
  }
  if (paint && widths.size() > 1) {
    std::cerr << "tavra-layout: --paint takes one width\n";
    return 2;
  }
  const auto text = tavra::tools::ReadInputFile(file);
  if (!text) return 1;
  tavra::SetLayoutMemoryAnswers(!fresh);
  if (paint) {
    tavra::testing::TPaintedDocument painted(*text, widths.back(), height, {}, false, {}, true);
    std::cout << painted.Boxes() << "(paint)\n" << painted.Paint();
    if (hit) std::cout << HitLine(*painted.Document, hitX, hitY);
    return 0;
  }
  tavra::LayoutStats() = {};
  tavra::testing::TLaidOutDocument laid(*text, widths.front(), height);
  for (size_t k = 1; k < widths.size(); ++k) laid.Relayout(widths[k]);
  const tavra::TTavraLayoutStats work = tavra::LayoutStats();
  std::cout << laid.Dump();
  if (hit) std::cout << HitLine(*laid.Document, hitX, hitY);
  if (stats) std::cout << "(stats) layouts=" << work.Layouts << " calls=" << work.DoLayoutCalls << "\n";
  return 0;
}
