// tavra-svg: the developer program that draws an SVG file onto a white PNG.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/tavra/cairo/svgoracle.h"

namespace tavra {
namespace {

namespace fs = std::filesystem;

// The directory name carries the process id, so test processes running side by side keep apart,
// and TearDown removes whatever the tests wrote there.
class SvgTool : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tavra-svgtool-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Runs the tool through the shell with its error output discarded, and gives the exit code, or
  // -1 if the shell did not exit normally. Arguments are pasted in unquoted, so paths must hold no
  // spaces.
  int Run(const std::string& args) {
    const int status = std::system((std::string(TAVRA_SVG) + " " + args + " 2>/dev/null").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  fs::path dir_;
};

// One given dimension sets the other through the 2 to 1 ratio: width 60 gives height 30, height 5
// gives width 10.
TEST_F(SvgTool, DrawsAtTheIntrinsicSizeOrTheGivenOneOnWhite) {
  const fs::path in = dir_ / "in.svg";
  std::ofstream(in) << R"x(<svg xmlns="http://www.w3.org/2000/svg" width="20" height="10" viewBox="0 0 2 1">
      <rect width="1" height="1" fill="#0000ff"/></svg>)x";
  struct {
    std::string Args;
    int32_t Width, Height;
  } cases[] = {{"", 20, 10}, {"--width 40 --height 20", 40, 20}, {"--width 60", 60, 30}, {"--height 5", 10, 5}};
  for (const auto& c : cases) {
    const std::string out = (dir_ / "out.png").string();
    ASSERT_EQ(Run(in.string() + " " + out + " " + c.Args), 0) << c.Args;
    const svgoracle::TPicture p = svgoracle::ReadPng(out);
    ASSERT_EQ(p.Width, c.Width) << c.Args;
    ASSERT_EQ(p.Height, c.Height) << c.Args;
    // The blue square fills the left half. At 20 x 10 the samples are columns 1 and 18 of row 5.
    EXPECT_EQ(p.Pixels[size_t(p.Height / 2) * size_t(p.Width) + 1], 0x0000ffu) << c.Args;
    EXPECT_EQ(p.Pixels[size_t(p.Height / 2) * size_t(p.Width) + size_t(p.Width) - 2], 0xffffffu) << c.Args;
    // A later case must not pass on the picture of the case before.
    fs::remove(out);
  }
}

TEST_F(SvgTool, RefusesWhatItCannotDraw) {
  const fs::path notSvg = dir_ / "text.svg";
  std::ofstream(notSvg) << "hello";
  const fs::path huge = dir_ / "huge.svg";
  std::ofstream(huge) << R"x(<svg xmlns="http://www.w3.org/2000/svg" width="1e12" height="1e12"/>)x";
  const std::string out = (dir_ / "out.png").string();
  // Exit code 1 is for input that cannot be drawn, 2 for a wrong command line.
  EXPECT_EQ(Run((dir_ / "missing.svg").string() + " " + out), 1);
  EXPECT_EQ(Run(notSvg.string() + " " + out), 1);
  EXPECT_EQ(Run(huge.string() + " " + out), 1);
  EXPECT_EQ(Run(notSvg.string()), 2);
  EXPECT_EQ(Run(notSvg.string() + " " + out + " --width 0"), 2);
  EXPECT_FALSE(fs::exists(out));
}

}  // namespace
}  // namespace tavra
