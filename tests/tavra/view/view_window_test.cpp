// tavra-view in a real window under Xvfb: its pixels against tavra-render's PNG of the same
// page, the wheel and the End key moving the overlay scroll bar, Ctrl+C with and without a
// selection, and file names holding control bytes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

class TTempFolder {
 public:
  TTempFolder() {
    char pattern[] = "/tmp/tavra-view-XXXXXX";
    if (mkdtemp(pattern)) Path = pattern;
  }
  ~TTempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(Path, ec);
  }
  std::string operator/(const std::string& name) const { return Path + "/" + name; }
  std::string Path;
};

std::string Capture(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int rc = pclose(pipe);
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// The first window whose title matches the pattern, waiting up to a minute for it. Through
// xwindows, not `xdotool search`, which answers "none" when any window goes during its walk.
std::string FindWindow(const std::string& titlePattern) {
  return Capture(std::string(XWINDOWS) + " --sync --deadline 60 --name " + Quote(titlePattern) + " | head -1");
}

// One tavra-view process and its window.
class TViewer {
 public:
  TViewer(const std::vector<std::string>& arguments, const std::string& title) {
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<char*> argv{const_cast<char*>(TAVRA_VIEW)};
      for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(TAVRA_VIEW, argv.data());
      _exit(127);
    }
    Window = FindWindow(title);
    if (!Window.empty()) Settle();
  }
  ~TViewer() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Lets the view handle what it was sent and paint.
  void Settle() const { usleep(300000); }
  // Real input (XTEST) into the focused window: GTK ignores events sent to a window.
  void Key(const std::string& keys) const {
    std::system(("xdotool windowfocus --sync " + Window + " key " + keys + " >/dev/null 2>&1").c_str());
    Settle();
  }
  void Send(const std::string& xdotoolArguments) const {
    std::system(("xdotool " + xdotoolArguments + " >/dev/null 2>&1").c_str());
    Settle();
  }
  std::string Screenshot(const std::string& path) const {
    std::system(("import -window " + Window + " png:" + Quote(path) + " 2>/dev/null").c_str());
    return path;
  }
  // Closes the window and gives the exit status.
  int Close() {
    std::system(("xdotool windowfocus --sync " + Window + " key ctrl+w >/dev/null 2>&1").c_str());
    int status = 0;
    // Up to a minute: a sanitizer build on a loaded machine can take long to exit.
    for (int i = 0; i < 600; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      usleep(100000);
    }
    return -1;
  }

  std::string Window;

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
};

// How many pixels of two pictures differ (ImageMagick), -1 when they cannot be compared.
long DifferentPixels(const std::string& a, const std::string& b) {
  int status = 0;
  const std::string out = Capture("compare -metric AE " + Quote(a) + " " + Quote(b) + " null: 2>&1", &status);
  if (status > 1 || out.empty()) return -1;
  return std::strtol(out.c_str(), nullptr, 10);
}

// The first row, from the top, whose pixel in column x is darker than the page's white.
int FirstDarkRow(const std::string& png, int x) {
  const std::string out =
      Capture("convert " + Quote(png) + " -crop 1x200+" + std::to_string(x) + "+0 -colorspace gray txt:- | "
              "awk -F'[:,() ]+' 'NR>1 && $3+0 < 250 { print $2; exit }'");
  return out.empty() ? -1 : std::atoi(out.c_str());
}

class TavraViewWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"xdotool", "import", "compare", "xclip"})
      if (Capture(std::string("command -v ") + tool).empty()) {
        if (std::getenv("CI")) FAIL() << tool << " is missing (xdotool, imagemagick, xclip)";
        GTEST_SKIP() << tool << " is missing (xdotool, imagemagick, xclip)";
      }
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  }
  TTempFolder dir;
};

TEST_F(TavraViewWindow, ScreenshotMatchesTavraRender) {
  std::ofstream(dir / "page.html") << "<body style='margin:0'><p>One engine, one picture.</p>";
  const std::string reference = dir / "render.png";
  ASSERT_EQ(std::system((std::string(TAVRA_RENDER) + " " + Quote(dir / "page.html") + " " + Quote(reference) +
                         " --width 320 --height 240 2>/dev/null")
                            .c_str()),
            0);
  TViewer viewer({"--width", "320", "--height", "240", dir / "page.html"}, "tavra-view: page.html");
  ASSERT_FALSE(viewer.Window.empty());
  const std::string shot = viewer.Screenshot(dir / "shot.png");
  EXPECT_EQ(Capture("identify -format %wx%h " + Quote(shot)), "320x240");
  EXPECT_EQ(DifferentPixels(shot, reference), 0);
  EXPECT_EQ(viewer.Close(), 0);
}

// The page is 3000 pixels tall in a 300 x 200 view. With the pointer resting by the right
// edge the bar stays shown: its thumb (16 pixels, the shortest) starts at
// 2 + scroll / 2800 x 180.
TEST_F(TavraViewWindow, WheelAndKeysMoveTheScrollBar) {
  std::ofstream(dir / "tall.html") << "<body style='margin:0'><div style='height:3000px'></div>";
  TViewer viewer({"--width", "300", "--height", "200", dir / "tall.html"}, "tavra-view: tall.html");
  ASSERT_FALSE(viewer.Window.empty());
  EXPECT_EQ(FirstDarkRow(viewer.Screenshot(dir / "0.png"), 295), -1);  // hidden until used
  viewer.Send("mousemove --window " + viewer.Window + " 295 100");
  EXPECT_NEAR(FirstDarkRow(viewer.Screenshot(dir / "1.png"), 295), 2, 1);
  viewer.Send("click --repeat 7 --delay 30 5");  // 7 notches of 40 pixels
  EXPECT_NEAR(FirstDarkRow(viewer.Screenshot(dir / "2.png"), 295), 2 + 280.0 / 2800 * 180, 1);
  viewer.Key("End");
  EXPECT_NEAR(FirstDarkRow(viewer.Screenshot(dir / "3.png"), 295), 182, 1);
  viewer.Key("Home");
  EXPECT_NEAR(FirstDarkRow(viewer.Screenshot(dir / "4.png"), 295), 2, 1);
  EXPECT_EQ(viewer.Close(), 0);
}

TEST_F(TavraViewWindow, CopyWithoutSelectionKeepsTheClipboard) {
  std::ofstream(dir / "p.html") << "<p>text</p>";
  std::system("printf before | xclip -selection clipboard -loops 1 >/dev/null 2>&1 &");
  usleep(200000);
  TViewer viewer({dir / "p.html"}, "tavra-view: p.html");
  ASSERT_FALSE(viewer.Window.empty());
  viewer.Key("ctrl+c");
  EXPECT_EQ(Capture("timeout 5 xclip -selection clipboard -o 2>/dev/null"), "before");
  EXPECT_EQ(viewer.Close(), 0);
}

// A drag with the real pointer over a line selects it; Ctrl+C puts it on the clipboard.
TEST_F(TavraViewWindow, DragSelectionAndCopy) {
  std::ofstream(dir / "d.html") << "<body style='margin:0'><p style='margin:0;font-size:20px'>drag these words</p>"
                                   "<p style='margin:0'>not this</p>";
  TViewer viewer({"--width", "320", "--height", "240", dir / "d.html"}, "tavra-view: d.html");
  ASSERT_FALSE(viewer.Window.empty());
  const std::string& w = viewer.Window;
  viewer.Send("mousemove --window " + w + " 2 12 mousedown 1 mousemove --window " + w + " 150 12 mousemove --window " +
              w + " 310 12 mouseup 1");
  viewer.Key("ctrl+c");
  EXPECT_EQ(Capture("timeout 5 xclip -selection clipboard -o 2>/dev/null"), "drag these words");
  EXPECT_EQ(viewer.Close(), 0);
}

// A file name holding control bytes: the title and the message page show U+FFFD, and the
// view never refuses its own message page as binary.
TEST_F(TavraViewWindow, ControlBytesInFileNames) {
  const std::string name = std::string("odd\x01") + "name\x1b" + ".html";
  std::ofstream(dir / name) << "<p>fine</p>";
  const std::string missing = dir / (std::string("gone\x01") + "\x1b.html");
  TViewer viewer({dir / name, missing}, "tavra-view: odd\xEF\xBF\xBDname\xEF\xBF\xBD.html");
  ASSERT_FALSE(viewer.Window.empty());
  const std::string other =
      FindWindow("tavra-view: gone\xEF\xBF\xBD\xEF\xBF\xBD.html");
  EXPECT_FALSE(other.empty());
  std::system(("xdotool windowfocus --sync " + other + " key ctrl+w >/dev/null 2>&1").c_str());
  EXPECT_EQ(viewer.Close(), 0);
}

}  // namespace
