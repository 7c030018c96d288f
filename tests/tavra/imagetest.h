#pragma once
// Helpers of the picture tests: a temporary folder, running the real tools that make
// fixtures and decode them for reference, and reading the frames Pillow composites.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tavra/images/frames.h"

namespace tavra::imagetest {

class TTempDir {
 public:
  TTempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavra-images-XXXXXX").string();
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back(0);
    if (mkdtemp(buf.data())) Path = buf.data();
  }
  ~TTempDir() {
    std::error_code ec;
    if (!Path.empty()) std::filesystem::remove_all(Path, ec);
  }
  std::string operator/(const std::string& name) const { return Path + "/" + name; }
  std::string Path;
};

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// The command's exit status (its standard output and error go to the test's log).
inline int RunCommand(const std::string& command) {
  int rc = std::system(command.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

inline std::string Capture(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

inline bool HaveTool(const std::string& name) { return RunCommand("command -v " + name + " >/dev/null 2>&1") == 0; }

// In CI a missing tool fails; elsewhere the test is skipped naming the package.
#define TAVRA_REQUIRE_TOOL(tool, package)                                                  \
  do {                                                                                     \
    if (!::tavra::imagetest::HaveTool(tool)) {                                             \
      if (std::getenv("CI")) FAIL() << tool << " is missing (Debian package " package ")"; \
      GTEST_SKIP() << tool << " is missing (Debian package " package ")";                  \
    }                                                                                      \
  } while (0)

#define TAVRA_REQUIRE_PIL()                                                                          \
  do {                                                                                               \
    if (::tavra::imagetest::RunCommand("/usr/bin/python3 -c 'import PIL' >/dev/null 2>&1") != 0) {          \
      if (std::getenv("CI")) FAIL() << "Pillow is missing (Debian package python3-pil)";             \
      GTEST_SKIP() << "Pillow is missing (Debian package python3-pil)";                              \
    }                                                                                                \
  } while (0)

// The frames of an animation as Pillow composites them: RGBA bytes per frame.
struct TReference {
  int Width = 0, Height = 0;
  int Loop = -1;  // -1: no loop entry
  std::vector<int> Durations;
  std::vector<std::vector<uint8_t>> Frames;
};

inline TReference PilFrames(const TTempDir& dir, const std::string& file) {
  std::string script = dir / "pilframes.py";
  WriteText(script,
            "import sys\n"
            "from PIL import Image\n"
            "im = Image.open(sys.argv[1])\n"
            "n = getattr(im, 'n_frames', 1)\n"
            "print(im.size[0], im.size[1], im.info.get('loop', -1), n)\n"
            "for i in range(n):\n"
            "    im.seek(i)\n"
            "    f = im.convert('RGBA')\n"
            "    open(sys.argv[2] + '-%d.rgba' % i, 'wb').write(f.tobytes())\n"
            "    print(int(im.info.get('duration', 0)))\n");
  TReference ref;
  std::istringstream out(Capture("/usr/bin/python3 " + script + " " + file + " " + (dir / "pil")));
  int n = 0;
  out >> ref.Width >> ref.Height >> ref.Loop >> n;
  for (int i = 0; i < n; ++i) {
    int d = 0;
    out >> d;
    ref.Durations.push_back(d);
    ref.Frames.push_back(ReadBytes(dir / ("pil-" + std::to_string(i) + ".rgba")));
  }
  return ref;
}

// B, G, R, A straight alpha to R, G, B, A; the colour of a fully transparent pixel is
// meaningless and becomes 0 in both pictures compared.
inline std::vector<uint8_t> BgraToRgba(const std::vector<uint8_t>& bgra) {
  std::vector<uint8_t> rgba(bgra.size());
  for (size_t i = 0; i + 3 < bgra.size(); i += 4) {
    bool clear = bgra[i + 3] == 0;
    rgba[i] = clear ? 0 : bgra[i + 2];
    rgba[i + 1] = clear ? 0 : bgra[i + 1];
    rgba[i + 2] = clear ? 0 : bgra[i];
    rgba[i + 3] = bgra[i + 3];
  }
  return rgba;
}

inline std::vector<uint8_t> ClearTransparent(std::vector<uint8_t> rgba) {
  for (size_t i = 0; i + 3 < rgba.size(); i += 4)
    if (rgba[i + 3] == 0) rgba[i] = rgba[i + 1] = rgba[i + 2] = 0;
  return rgba;
}

// Index of the first differing pixel, or -1.
inline int64_t FirstDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size()) return 0;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return int64_t(i / 4);
  return -1;
}

// The decoded animation has the reference's size and frames, each frame with the given
// delay and the pixels Pillow composited (fully transparent pixels compared as zeros).
inline void ExpectFramesMatch(const TTavraRawAnimation& anim, const TReference& ref,
                              const std::vector<int>& delays) {
  EXPECT_EQ(anim.Width, ref.Width);
  EXPECT_EQ(anim.Height, ref.Height);
  ASSERT_EQ(anim.Frames.size(), ref.Frames.size());
  ASSERT_EQ(anim.Frames.size(), delays.size());
  for (size_t i = 0; i < anim.Frames.size(); ++i) {
    EXPECT_EQ(anim.Frames[i].Delay, delays[i]) << "frame " << i;
    EXPECT_EQ(FirstDifference(BgraToRgba(anim.Frames[i].Pixels), ClearTransparent(ref.Frames[i])), -1)
        << "frame " << i;
  }
}

// The RGBA bytes of one pixel of a decoded frame.
inline std::vector<uint8_t> FramePixel(const TTavraRawAnimation& a, size_t frame, int x, int y) {
  const uint8_t* p = a.Frames[frame].Pixels.data() + (size_t(y) * size_t(a.Width) + size_t(x)) * 4;
  return std::vector<uint8_t>(p, p + 4);
}

}  // namespace tavra::imagetest
