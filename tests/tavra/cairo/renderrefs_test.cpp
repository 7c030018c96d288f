// Pages with text drawn by tavra-render against committed reference pictures (our own
// output, looked at when made): headings, paragraphs, lists, a table, inline formatting.
// The pages name the DejaVu faces so that the pictures do not depend on the machine's
// default fonts.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/tavra/support/pngreference.h"

namespace {

namespace fs = std::filesystem;

const char* const kPages[] = {"headings", "lists", "table", "inline"};

TEST(RenderReferences, TextPagesMatchTheirReferences) {
  if (!pelmor::testing::HavePillow()) {
    if (std::getenv("CI")) FAIL() << "Pillow is missing (Debian package python3-pil)";
    GTEST_SKIP() << "Pillow is missing (Debian package python3-pil)";
  }
  const fs::path data = fs::path(PELMOR_SOURCE_DIR) / "tests/data/tavra/render";
  const fs::path dir = fs::temp_directory_path() / ("tavra-renderrefs-" + std::to_string(getpid()));
  fs::create_directories(dir);
  for (const char* name : kPages) {
    SCOPED_TRACE(name);
    const std::string page = (data / (std::string(name) + ".html")).string();
    const std::string out = (dir / (std::string(name) + ".png")).string();
    const std::string command =
        std::string(TAVRA_RENDER) + " '" + page + "' '" + out + "' --width 480 --height 120 2>/dev/null";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
    pelmor::testing::ExpectMatchesReference(out, (data / (std::string(name) + ".png")).string(), page);
  }
  fs::remove_all(dir);
}

}  // namespace
