/*
 * Runs the tavra-svgdump program as a child process and judges it by its printed text and exit
 * status. Two tests compare the output with stored fixtures, one feeds it unreadable input from a
 * temporary folder, and the last runs it over the SVG icons installed on the machine. They all
 * find the program next to the test binary and start it through a shell, so redirections are part
 * of the command text.
 */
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

// The developer program tavra-svgdump, built beside this test.
namespace tavra {
namespace {

// Goes by the location of the running binary, so the tests work from any working directory. It
// relies on Linux's /proc.
std::string ToolPath() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (self.parent_path() / "tavra-svgdump").string();
}

// Only standard output is collected; a caller that wants error messages adds 2>&1. The status is
// written only if the command could be started, which is why callers preset it to -1; a program
// ended by a signal also gives -1.
std::string Capture(const std::string& command, int* status) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    // Closed only after reading to the end of the output, so the child can write everything before
    // its exit status is collected.
    const int rc = pclose(p);
    *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }
  return out;
}

// A file that cannot be opened reads as an empty string, so a lost fixture shows up as a mismatch
// with the printed text.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Styles, an entity in a style element, href inheritance, patterns, currentColor, the font
// shorthand and paint fallbacks, printed in the stable form kept in tests/data.
TEST(SvgDumpTool, PrintsStatesAndPaintServersOfTheFixture) {
  const std::string data = std::string(PELMOR_SOURCE_DIR) + "/tests/data/svg/";
  int status = -1;
  const std::string out = Capture(ToolPath() + " " + data + "dump.svg", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, ReadFile(data + "dump.txt"));
}

// Every shape, a marker pair, use of a symbol, switch, a nested viewport, clip, group
// opacity and anchored text, drawn into the recording canvas.
TEST(SvgDumpTool, DrawPrintsTheDrawingCallsOfTheFixture) {
  const std::string data = std::string(PELMOR_SOURCE_DIR) + "/tests/data/svg/";
  int status = -1;
  const std::string out = Capture(ToolPath() + " --draw " + data + "draw.svg", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, ReadFile(data + "draw.txt"));
}

TEST(SvgDumpTool, FailsForFilesWithoutARootElement) {
  // mkdtemp writes the final name over the X characters, so this must be a writable array.
  char dir[] = "/tmp/tavra-svgdump-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  const std::string text = std::string(dir) + "/text.svg", good = std::string(dir) + "/good.svg";
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // program reads it.
  std::ofstream(text) << "not xml <svg/>";
  std::ofstream(good) << "<svg fill='red'/>";
  int status = -1;
  std::string out = Capture(ToolPath() + " " + text + " 2>&1", &status);
  EXPECT_EQ(status, 1);
  EXPECT_NE(out.find("no root element"), std::string::npos) << out;
  // The readable file comes first: its state must still be printed, although the missing one after
  // it makes the whole run return 1.
  out = Capture(ToolPath() + " " + good + " " + std::string(dir) + "/missing.svg 2>/dev/null", &status);
  EXPECT_EQ(status, 1);
  EXPECT_NE(out.find("== " + good + "\nsvg fill=#ff0000 "), std::string::npos) << out;
  std::filesystem::remove_all(dir);
}

// Every SVG icon of the installed themes reads, in one run of the program.
TEST(SvgDumpTool, ReadsEveryInstalledSvgIcon) {
  const std::string themes = "/usr/share/icons";
  std::vector<std::string> files;
  std::error_code ec;
  if (std::filesystem::is_directory(themes + "/Adwaita"))
    for (const auto& entry : std::filesystem::recursive_directory_iterator(themes, ec))
      if (entry.is_regular_file() && entry.path().extension() == ".svg") files.push_back(entry.path().string());
  // A missing theme is an error on the build server, where it would silently drop this test, but
  // only a skip on a developer's machine.
  if (files.empty()) {
    if (std::getenv("CI")) FAIL() << "no icon theme (Debian package adwaita-icon-theme)";
    GTEST_SKIP() << "no icon theme (Debian package adwaita-icon-theme)";
  }
  char list[] = "/tmp/tavra-svgdump-list-XXXXXX";
  // mkstemp only reserves a unique name here; the list is written through a stream whose block
  // ends before xargs reads the file.
  const int fd = mkstemp(list);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    std::ofstream out(list);
    // The quotes make xargs take a path with blanks as one argument.
    for (const std::string& f : files) out << "'" << f << "'\n";
  }
  int status = -1;
  // xargs splits a list that is too long for one command line into several runs, and its own
  // status is nonzero if one of them fails.
  const std::string out = Capture("xargs " + ToolPath() + " < " + list + " 2>&1", &status);
  EXPECT_EQ(status, 0) << out.substr(0, 2000);
  size_t headers = 0, roots = 0;
  std::istringstream in(out);
  std::string line, previous;
  while (std::getline(in, line)) {
    // A root counts only on the line right after a "== " header, so equal totals below mean that
    // each header is followed by a state line.
    if (line.rfind("== ", 0) == 0) ++headers;
    else if (previous.rfind("== ", 0) == 0 && line.find(" fill=") != std::string::npos) ++roots;
    previous = line;
  }
  EXPECT_GE(headers, files.size());
  EXPECT_EQ(roots, headers);
  // And every one draws within the element budget.
  const std::string drawn = Capture("xargs " + ToolPath() + " --draw < " + list + " 2>&1", &status);
  std::remove(list);
  EXPECT_EQ(status, 0) << drawn.substr(0, 2000);
  std::istringstream lines(drawn);
  size_t ends = 0, painted = 0;
  while (std::getline(lines, line)) {
    // The count follows the nine characters of "elements ", so "elements 123" is read as 123.
    if (line.rfind("elements ", 0) == 0) {
      ++ends;
      EXPECT_LT(std::stol(line.substr(9)), 100000) << line;
    } else if (line.rfind("fill ", 0) == 0 || line.rfind("stroke ", 0) == 0) {
      ++painted;
    }
  }
  EXPECT_EQ(ends, files.size());
  // This compares totals: the icons must average at least one fill or stroke line each, but a
  // single icon may have none.
  EXPECT_GE(painted, files.size());
}

}  // namespace
}  // namespace tavra
