// tavra-svg FILE OUT.png [--width W] [--height H]: draws an SVG file with the canvas
// renderer onto a white bitmap of its intrinsic size (or W x H; with only one of them the
// other follows the picture's aspect ratio) and writes it as PNG. Pictures the file names
// by relative paths are read beside it. Exit status 1 when the file cannot be read, holds
// no SVG root, its size is past the canvas's pixel cap, or the PNG cannot be written; 2 for
// a wrong command line.
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <string>

#include "tavra/cairo/canvas.h"
#include "tavra/svg/canvasrenderer.h"

namespace {

using namespace tavra;

int Usage() {
  std::cerr << "usage: tavra-svg FILE OUT.png [--width W] [--height H]\n";
  return 2;
}

bool ParseSize(const char* text, int32_t& value) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (!end || *end != 0 || v < 1 || v > 1000000) return false;
  value = static_cast<int32_t>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string file, out;
  int32_t width = 0, height = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--width" || arg == "--height") && i + 1 < argc) {
      if (!ParseSize(argv[++i], arg == "--width" ? width : height)) return Usage();
    } else if (!arg.empty() && arg[0] == '-') {
      return Usage();
    } else if (file.empty()) {
      file = arg;
    } else if (out.empty()) {
      out = arg;
    } else {
      return Usage();
    }
  }
  if (file.empty() || out.empty()) return Usage();
  std::string text;
  if (!ReadLocalPicture(file, text) || text.empty()) {
    std::cerr << "Cannot read " << file << "\n";
    return 1;
  }
  TTavraCairoCanvas canvas;
  int status = 0;
  {
    TTavraSvgCanvasRenderer renderer(&canvas);
    const size_t slash = file.rfind('/');
    renderer.SetBaseDirectory(slash == std::string::npos ? std::string(".") : file.substr(0, slash + (slash == 0)));
    float w = 0, h = 0;
    if (!renderer.LoadFromText(text.data(), static_cast<int64_t>(text.size()), w, h)) {
      std::cerr << "No SVG picture in " << file << "\n";
      return 1;
    }
    const double ratio = renderer.ViewBoxAspectRatio() > 0 ? renderer.ViewBoxAspectRatio() : double(w) / h;
    if (width == 0 && height == 0) {
      width = std::max(1, SvgPixelSize(w));
      height = std::max(1, SvgPixelSize(h));
    } else if (width == 0) {
      width = std::max(1, SvgPixelSize(static_cast<float>(height * ratio)));
    } else if (height == 0) {
      height = std::max(1, SvgPixelSize(static_cast<float>(width / ratio)));
    }
    int64_t bytes = 0;
    if (!CanvasPixelBytes(width, height, bytes)) {
      std::cerr << "A picture of " << width << " x " << height << " pixels is too large\n";
      return 1;
    }
    canvas.BeginBitmap(width, height, MakeWebColor(255, 255, 255, 255));
    renderer.Draw(0, 0, static_cast<float>(width), static_cast<float>(height));
    try {
      canvas.SaveBitmapPngFile(out);
    } catch (const ETavraCanvasError& e) {
      std::cerr << e.what() << "\n";
      status = 1;
    }
  }
  canvas.EndBitmap();
  return status;
}
