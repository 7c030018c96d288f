// tavra-render: page sizes, arguments, pages that name hostile local files, and the
// installed HTML documentation rendered without a crash or a sanitizer report.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tavra/cairo/canvas.h"
#include "tavra/cairo/nativecontainer.h"
#include "tavra/cairo/pagerender.h"
#include "tavra/document/document.h"

namespace {

// Checks the page renderer from outside and from inside. Most tests write small pages into a
// temporary folder, run the tavra-render program on them through the shell, and judge it by its
// exit status and by the size in the PNG header it wrote. The last test renders installed HTML
// files in this process, with one canvas and one container shared by all files. The folder is
// removed with everything in it when its object goes out of scope, so outputs must be read before
// the test body ends.
class TTempFolder {
 public:
  // mkdtemp replaces the X's in place, so the pattern has to be a writable array and not a
  // literal.
  TTempFolder() {
    char pattern[] = "/tmp/tavra-render-XXXXXX";
    if (mkdtemp(pattern)) Path = pattern;
  }
  // With an error_code, remove_all reports failure instead of throwing out of the destructor.
  ~TTempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(Path, ec);
  }
  // Division binds tighter than addition, so dir / "p.html " + out makes the path first and then
  // appends the rest of the command line.
  std::string operator/(const std::string& name) const { return Path + "/" + name; }
  std::string Path;
};

int RunRender(const std::string& arguments) {
  const std::string command = std::string(TAVRA_RENDER) + " " + arguments + " 2>/dev/null";
  const int status = std::system(command.c_str());
  // A death by signal becomes 128 plus its number, as in a shell: signal 11 gives 139, which no
  // test can take for the expected 0, 1 or 2.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// Width and height from a PNG's header; 0 x 0 when the file is no PNG.
void PngSize(const std::string& path, uint32_t& width, uint32_t& height) {
  // Zeroed before anything can fail, so each early return leaves 0 x 0.
  width = height = 0;
  std::ifstream in(path, std::ios::binary);
  unsigned char header[24] = {};
  if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return;
  if (header[0] != 0x89 || header[1] != 'P' || header[12] != 'I' || header[15] != 'R') return;
  // PNG stores numbers with the high byte first: 00 00 03 20 gives 800. Each byte is widened
  // before its shift, so the top one cannot run into the sign bit of an int.
  auto be32 = [&](int at) {
    return (uint32_t(header[at]) << 24) | (uint32_t(header[at + 1]) << 16) | (uint32_t(header[at + 2]) << 8) |
           header[at + 3];
  };
  width = be32(16);
  height = be32(20);
}

TEST(TavraRender, PageSizes) {
  TTempFolder dir;
  std::ofstream(dir / "short.html") << "<p>Hello</p>";
  std::ofstream(dir / "tall.html") << "<body style='margin:0'><div style='height:2000px'></div>";
  // The width is the one asked for, while the height is only a minimum: a 2000-pixel div makes the
  // bitmap 2000 tall under --height 240 or 100, and a short page is filled up to 600 or 200.
  struct TCase {
    const char* File;
    const char* Options;
    uint32_t Width, Height;
  } cases[] = {{"short.html", "", 800, 600},
               {"short.html", "--width 300 --height 200", 300, 200},
               {"tall.html", "--width 320 --height 240", 320, 2000},
               {"tall.html", "--height 100", 800, 2000}};
  for (const auto& c : cases) {
    const std::string out = dir / "out.png";
    // All cases share one output name, so the old picture goes first; otherwise a run that wrote
    // nothing would be measured by its predecessor's file.
    std::remove(out.c_str());
    ASSERT_EQ(RunRender(dir / c.File + " " + out + " " + c.Options), 0) << c.File << " " << c.Options;
    uint32_t width = 0, height = 0;
    PngSize(out, width, height);
    EXPECT_EQ(width, c.Width) << c.File << " " << c.Options;
    EXPECT_EQ(height, c.Height) << c.File << " " << c.Options;
  }
}

TEST(TavraRender, BadArgumentsWriteNothing) {
  TTempFolder dir;
  std::ofstream(dir / "p.html") << "<p>x</p>";
  const std::string out = dir / "out.png";
  // Status 2 stands for arguments that are missing or out of range, status 1 for a file that
  // cannot be read or written.
  struct TCase {
    std::string Arguments;
    int Status;
  } cases[] = {{"", 2},
               {dir / "p.html", 2},
               {dir / "p.html " + out + " --width 0", 2},
               {dir / "p.html " + out + " --height x", 2},
               {dir / "p.html " + out + " --width 1e9", 2},
               {dir / "missing.html " + out, 1},
               {dir / "p.html " + dir / "no/such/folder/out.png", 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(RunRender(c.Arguments), c.Status) << c.Arguments;
    EXPECT_FALSE(std::filesystem::exists(out)) << c.Arguments;
  }
}

// Pictures and sheets naming a FIFO, /dev/zero, a folder or a 1 TiB sparse file: the page
// still renders (a hang here would stop the test).
TEST(TavraRender, HostileLocalSourcesDoNotHang) {
  TTempFolder dir;
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((dir / "folder").c_str(), 0700), 0);
  { std::ofstream(dir / "huge.png") << "x"; }
  // The file gets its length without its blocks, so it takes almost no disk space. The widening to
  // 64 bits comes before the shift because 40 is past the width of an int.
  ASSERT_EQ(truncate((dir / "huge.png").c_str(), int64_t(1) << 40), 0);
  std::string page = "<html><head>";
  for (const char* name : {"fifo", "/dev/zero", "folder", "huge.png"})
    page += std::string("<link rel=stylesheet href='") + name + "'><style>@import '" + name + "';</style>";
  page += "</head><body>";
  for (const char* name : {"fifo", "/dev/zero", "folder", "huge.png"})
    page += std::string("<img src='") + name + "'><div style=\"background:url('" + name + "')\">x</div>";
  std::ofstream(dir / "hostile.html") << page;
  // Nothing writes to the FIFO, so a plain blocking open for reading would never return. The bad
  // sources must not turn into an error status either.
  EXPECT_EQ(RunRender(dir / "hostile.html " + dir / "out.png"), 0);
  uint32_t width = 0, height = 0;
  PngSize(dir / "out.png", width, height);
  EXPECT_EQ(width, 800u);
}

// The HTML files installed under /usr/share/doc, drawn in this process with the same
// container and canvas the program uses (one process: the fonts are set up once). A sample
// of the files up to 256 KiB, evenly spread; TAVRA_ALL_DOCS=1 takes every file (minutes
// under the sanitizers).
TEST(TavraRender, InstalledDocumentationRenders) {
  const char* allDocs = std::getenv("TAVRA_ALL_DOCS");
  const bool all = allDocs && std::string(allDocs) == "1";
  std::vector<std::string> files;
  std::error_code ec;
  // With error codes, a missing or unreadable folder ends the walk instead of throwing; the files
  // found so far are still used.
  for (auto it = std::filesystem::recursive_directory_iterator("/usr/share/doc", ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const auto& path = it->path();
    const std::string ext = path.extension().string();
    if ((ext == ".html" || ext == ".htm") && it->is_regular_file(ec) && (all || it->file_size(ec) <= (256u << 10)))
      files.push_back(path.string());
  }
  if (files.empty()) GTEST_SKIP() << "no HTML documentation installed";
  // Directory order is unspecified; sorting makes the sample the same on each run over the same
  // files.
  std::sort(files.begin(), files.end());
  if (!all) {
    constexpr size_t kSample = 24;
    std::vector<std::string> sample;
    // The index spreads the picks: 100 files give 0, 4, 8, 12, 16, 20, 25 and so on up to 95. With
    // fewer than 24 files the divisor is their number, so each is taken once.
    for (size_t i = 0; i < kSample && i < files.size(); ++i) sample.push_back(files[i * files.size() / std::min(kSample, files.size())]);
    files.swap(sample);
  }
  tavra::TTavraCairoCanvas canvas;
  tavra::TTavraNativeContainer host(&canvas);
  host.ViewportWidth = 640;
  host.ViewportHeight = 480;
  for (const auto& file : files) {
    std::string html;
    ASSERT_TRUE(tavra::ReadLocalFile(file, html)) << file;
    // The container outlives each page, so the base folder and the image caches are set anew
    // before every render.
    host.BaseUrl = std::filesystem::path(file).parent_path().string();
    host.ClearImageCaches();
    const auto page = tavra::RenderPageToBitmap(html, host, canvas, 640, 480, 16384);
    EXPECT_TRUE(page.Rendered) << file;
    EXPECT_EQ(page.Width, 640) << file;
    EXPECT_GE(page.Height, 480) << file;
    // Closes this page's bitmap before the next file starts one on the same canvas.
    canvas.EndBitmap();
  }
}

}  // namespace
