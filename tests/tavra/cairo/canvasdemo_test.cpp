#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tavra {
namespace {

namespace fs = std::filesystem;

// Compares two PNGs: prints the size match, the share of pixels where any channel differs
// by more than 16, and the largest channel difference.
const char* kCompare = R"(
import sys
from PIL import Image, ImageChops
a = Image.open(sys.argv[1]).convert("RGBA")
b = Image.open(sys.argv[2]).convert("RGBA")
if a.size != b.size:
    print("size", a.size, b.size)
    sys.exit(0)
diff = ImageChops.difference(a, b)
bands = diff.split()
worst = ImageChops.lighter(ImageChops.lighter(bands[0], bands[1]), ImageChops.lighter(bands[2], bands[3]))
hist = worst.histogram()
over = sum(hist[17:])
print("same", over / float(a.size[0] * a.size[1]), max(i for i, n in enumerate(hist) if n))
)";

// The gallery of every canvas operation against its committed reference (regenerated
// deliberately when drawing changes): at most 0.5 % of the pixels may differ by more than
// 16 in a channel, for antialiasing and glyph rasterising differences.
TEST(CanvasDemo, GalleryMatchesItsReference) {
  if (std::system("/usr/bin/python3 -c 'import PIL' >/dev/null 2>&1") != 0) {
    if (std::getenv("CI")) FAIL() << "Pillow is missing (Debian package python3-pil)";
    GTEST_SKIP() << "Pillow is missing (Debian package python3-pil)";
  }
  const fs::path dir = fs::temp_directory_path() / ("tavra-canvasdemo-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string out = (dir / "gallery.png").string();
  ASSERT_EQ(std::system((std::string(TAVRA_CANVASDEMO) + " " + out).c_str()), 0);
  const std::string reference = std::string(PELMOR_SOURCE_DIR) + "/tests/data/tavra/canvasdemo.png";
  // The comparing script is the file; the gallery and the reference are its arguments.
  std::string text;
  {
    const fs::path compare = dir / "compare.py";
    std::ofstream(compare) << kCompare;
    const std::string command = "/usr/bin/python3 " + compare.string() + " " + out + " " + reference;
    if (FILE* p = popen(command.c_str(), "r")) {
      char buffer[512];
      size_t n;
      while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) text.append(buffer, n);
      pclose(p);
    }
  }
  fs::remove_all(dir);
  std::istringstream in(text);
  std::string word;
  double share = 1;
  int worst = 255;
  ASSERT_TRUE(in >> word) << "the comparison did not run";
  ASSERT_EQ(word, "same") << text;
  ASSERT_TRUE(in >> share >> worst) << text;
  EXPECT_LE(share, 0.005) << "share of differing pixels; largest difference " << worst;
}

// Usage errors and an unwritable file are reported by the exit status.
TEST(CanvasDemo, ReportsWhatItCannotDo) {
  EXPECT_NE(std::system((std::string(TAVRA_CANVASDEMO) + " 2>/dev/null").c_str()), 0);
  EXPECT_NE(std::system((std::string(TAVRA_CANVASDEMO) + " /nonexistent-folder/x.png 2>/dev/null").c_str()), 0);
}

}  // namespace
}  // namespace tavra
