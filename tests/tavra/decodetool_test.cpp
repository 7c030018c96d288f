/*
 * Runs the tavra-decode program as a child process and checks its printed report, its exit status
 * and the PAM files it writes. Inputs are made on the spot with Pillow, gifsicle and cwebp, and
 * the decoded pixels are compared with what Pillow and dwebp produce from the same files.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imagetest.h"

// The developer program tavra-decode, built beside this test.
namespace tavra {
namespace {

using namespace imagetest;

// Finds the tool next to the running test through /proc, so it works from any current directory
// but only on Linux. A failed link read gives an empty path instead of throwing, and the caller's
// exists check follows.
std::string ToolPath() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (self.parent_path() / "tavra-decode").string();
}

TEST(DecodeTool, WritesFramesAsDwebpDoesAndReportsDelaysAndLoops) {
  TAVRA_REQUIRE_TOOL("cwebp", "webp");
  TAVRA_REQUIRE_TOOL("dwebp", "webp");
  TAVRA_REQUIRE_TOOL("gifsicle", "gifsicle");
  TAVRA_REQUIRE_PIL();
  std::string tool = ToolPath();
  ASSERT_TRUE(std::filesystem::exists(tool)) << tool;
  TTempDir dir;
  WriteText(dir / "make.py",
            "import sys\n"
            "from PIL import Image\n"
            "d = sys.argv[1]\n"
            "for i in range(2):\n"
            "    im = Image.new('RGB', (9, 5), (i * 200, 40, 90))\n"
            "    im.putpixel((i, 1), (255, 255, 255))\n"
            "    im.save(d + '/p%d.gif' % i)\n"
            "    im.save(d + '/p%d.png' % i)\n");
  ASSERT_EQ(RunCommand("/usr/bin/python3 " + (dir / "make.py") + " " + dir.Path), 0);
  // GIF delays are in hundredths of a second, so 3 and 12 must be reported as 30 and 120 ms.
  ASSERT_EQ(RunCommand("cd " + dir.Path + " && gifsicle --loopcount=4 -d 3 p0.gif -d 12 p1.gif -o a.gif"), 0);
  int status = -1;
  std::string out = Capture(tool + " " + (dir / "a.gif") + " " + (dir / "g"), &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "loop 4\nframe 0 30 ms\nframe 1 120 ms\n");
  TReference ref = PilFrames(dir, dir / "a.gif");
  ASSERT_EQ(ref.Frames.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    std::vector<uint8_t> pam = ReadBytes(dir / ("g-" + std::to_string(i) + ".pam"));
    // After this header come 9 * 5 * 4 = 180 bytes of RGBA, compared with Pillow's frame byte for
    // byte.
    std::string header = "P7\nWIDTH 9\nHEIGHT 5\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
    ASSERT_GE(pam.size(), header.size());
    EXPECT_EQ(std::string(pam.begin(), pam.begin() + long(header.size())), header);
    EXPECT_EQ(std::vector<uint8_t>(pam.begin() + long(header.size()), pam.end()), ref.Frames[size_t(i)]) << i;
  }
  // A still WebP gives the very file dwebp -pam writes.
  ASSERT_EQ(RunCommand("cwebp -quiet -q 70 " + (dir / "p1.png") + " -o " + (dir / "s.webp")), 0);
  ASSERT_EQ(RunCommand("dwebp -quiet -pam " + (dir / "s.webp") + " -o " + (dir / "ref.pam")), 0);
  out = Capture(tool + " " + (dir / "s.webp") + " " + (dir / "w"), &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "loop 0\nframe 0 0 ms\n");
  EXPECT_EQ(ReadBytes(dir / "w-0.pam"), ReadBytes(dir / "ref.pam"));
  // A plain PNG is no animation, and a damaged file prints the reason and exits 1.
  Capture(tool + " " + (dir / "p0.png") + " " + (dir / "x") + " 2>/dev/null", &status);
  EXPECT_EQ(status, 1);
  WriteText(dir / "bad.gif", "GIF89a\x01");
  // Standard error is merged into the captured text because the reason for the failure is looked
  // for there.
  std::string err = Capture(tool + " " + (dir / "bad.gif") + " " + (dir / "x") + " 2>&1", &status);
  EXPECT_EQ(status, 1);
  EXPECT_NE(err.find("cannot be decoded"), std::string::npos) << err;
  // Both failing runs used the prefix x, so this covers the PNG as well as the damaged GIF.
  EXPECT_FALSE(std::filesystem::exists(dir / "x-0.pam"));
}

}  // namespace
}  // namespace tavra
