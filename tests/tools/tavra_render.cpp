// tavra-render FILE OUT.png [--width W] [--height H]: lays an HTML file out for a W x H
// viewport (800 x 600 by default) with the native host container and the cairo canvas
// (real fonts, pictures from the file's folder, no network) and writes the document as a
// PNG: the whole page, at least the viewport, at most kMaxRenderHeight pixels tall.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "tavra/cairo/canvas.h"
#include "tavra/cairo/nativecontainer.h"
#include "tavra/cairo/pagerender.h"
#include "tavra/document/document.h"
#include "tests/tools/readfile.h"

namespace {

constexpr float kMaxRenderSize = 16384;

bool ReadSize(const char* text, float& value) {
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (!end || *end || !(v >= 1) || v > kMaxRenderSize) return false;
  value = static_cast<float>(std::floor(v));
  return true;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace

int main(int argc, char** argv) {
  const char* file = nullptr;
  const char* out = nullptr;
  float width = 800, height = 600;
  for (int i = 1; i < argc; ++i) {
    const bool isWidth = std::strcmp(argv[i], "--width") == 0, isHeight = std::strcmp(argv[i], "--height") == 0;
    if ((isWidth || isHeight) && i + 1 < argc) {
      if (!ReadSize(argv[++i], isWidth ? width : height)) {
        std::cerr << "tavra-render: bad size " << argv[i] << "\n";
        return 2;
      }
    } else if (argv[i][0] != '-' && !file) {
      file = argv[i];
    } else if (argv[i][0] != '-' && !out) {
      out = argv[i];
    } else {
      file = nullptr;
      break;
    }
  }
  if (!file || !out) {
    std::cerr << "Usage: tavra-render FILE OUT.png [--width W] [--height H]\n";
    return 2;
  }
  const auto text = tavra::tools::ReadInputFile(file);
  if (!text) return 1;
  try {
    tavra::TTavraCairoCanvas canvas;
    tavra::TTavraNativeContainer host(&canvas);
    host.ViewportWidth = width;
    host.ViewportHeight = height;
    host.ColorScheme = tavra::TTavraColorScheme::pcsLight;
    host.BaseUrl = FolderOf(file);
    auto page = tavra::RenderPageToBitmap(*text, host, canvas, width, height, kMaxRenderSize);
    if (!page.Rendered) {
      std::cerr << "tavra-render: the page could not be drawn\n";
      return 1;
    }
    canvas.SaveBitmapPngFile(out);
    canvas.EndBitmap();
  } catch (const std::exception& e) {
    std::cerr << "tavra-render: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
