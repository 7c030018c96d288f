// Folders are layers in stacks. The engine: core <- containers <- volumes <- filesystems <-
// trim <- console. Tavra: base <- images <- css <- host <- dom <- style <- layout <- document
// <- paint <- svg <- cairo <- view. Twiglatch and the toolkit layer on GTK stand alone. A file
// may include its own layer and the ones below in its stack, never a higher one, so that no
// two folders depend on each other; the toolkit is open to the view, Twiglatch and the
// program, and the program (gui) sits on everything. This test reads every source file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/testtools.h"

namespace pelmor {
namespace {

namespace fs = std::filesystem;

enum TStack { skEngine, skTavra, skTwiglatch, skToolkit, skProgram };

struct TLayer {
  const char* Folder;  // relative to the source root
  TStack Stack;
  int Level;  // higher levels of a stack may include lower ones
};

const TLayer Layers[] = {
    {"engine/core", skEngine, 0},      {"engine/containers", skEngine, 1}, {"engine/volumes", skEngine, 2},
    {"engine/filesystems", skEngine, 3}, {"engine/trim", skEngine, 4},    {"console", skEngine, 5},
    {"tavra/base", skTavra, 0},        {"tavra/images", skTavra, 1},      {"tavra/css", skTavra, 2},
    {"tavra/host", skTavra, 3},        {"tavra/dom", skTavra, 4},         {"tavra/style", skTavra, 5},
    {"tavra/layout", skTavra, 6},      {"tavra/document", skTavra, 7},      {"tavra/paint", skTavra, 8},
    {"tavra/svg", skTavra, 9},         {"tavra/cairo", skTavra, 10},      {"tavra/view", skTavra, 11},
    {"twiglatch", skTwiglatch, 0},     {"toolkit", skToolkit, 0},         {"gui", skProgram, 0},
};

// The layer a path (relative to the root, with '/') lies in, or null.
const TLayer* LayerOf(const std::string& path) {
  for (const TLayer& layer : Layers) {
    const std::string folder = std::string(layer.Folder) + "/";
    if (path.compare(0, folder.size(), folder) == 0) return &layer;
  }
  return nullptr;
}

bool MayInclude(const TLayer& from, const TLayer& to) {
  if (from.Stack == skProgram) return true;
  if (to.Stack == skToolkit)
    return from.Stack == skToolkit || from.Stack == skTwiglatch ||
           (from.Stack == skTavra && from.Level >= LayerOf("tavra/cairo/")->Level);
  return from.Stack == to.Stack && to.Level <= from.Level;
}

// The target of an include line ("#include "x"", "# include <x>"), or "" for other lines.
std::string IncludedPath(const std::string& line) {
  size_t i = line.find_first_not_of(" \t");
  if (i == std::string::npos || line[i] != '#') return "";
  i = line.find_first_not_of(" \t", i + 1);
  if (i == std::string::npos || line.compare(i, 7, "include") != 0) return "";
  i = line.find_first_not_of(" \t", i + 7);
  if (i == std::string::npos || (line[i] != '"' && line[i] != '<')) return "";
  const size_t end = line.find(line[i] == '"' ? '"' : '>', i + 1);
  return end == std::string::npos ? "" : line.substr(i + 1, end - i - 1);
}

// Every include of a higher layer or a foreign stack under root, as "file:line includes target".
std::vector<std::string> UpwardIncludes(const fs::path& root) {
  std::vector<std::string> found;
  for (const TLayer& layer : Layers) {
    const fs::path folder = root / layer.Folder;
    if (!fs::is_directory(folder)) continue;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
      if (!entry.is_regular_file()) continue;
      const std::string ext = entry.path().extension().string();
      if (ext != ".h" && ext != ".cpp" && ext != ".in") continue;
      const std::string name = fs::relative(entry.path(), root).generic_string();
      std::ifstream in(entry.path());
      std::string line;
      int number = 0;
      while (std::getline(in, line)) {
        ++number;
        const std::string target = IncludedPath(line);
        const TLayer* to = target.empty() ? nullptr : LayerOf(target);
        if (to && !MayInclude(layer, *to))
          found.push_back(name + ":" + std::to_string(number) + " includes " + target);
      }
    }
  }
  return found;
}

void WriteText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

TEST(LayersTest, NoFolderOfTheTreeIncludesAHigherOne) {
  const fs::path root = PELMOR_SOURCE_DIR;
  ASSERT_TRUE(fs::is_directory(root / "engine/core")) << root;
  const std::vector<std::string> found = UpwardIncludes(root);
  std::string list;
  for (const std::string& item : found) list += "\n  " + item;
  EXPECT_TRUE(found.empty()) << "includes of a higher layer:" << list;
}

// The check itself: an upward include is reported, same-layer, downward and system
// includes are not.
TEST(LayersTest, CheckFindsAnUpwardIncludeAndOnlyThat) {
  test::TTempDir dir;
  const fs::path root = dir.Path();
  WriteText(root / "engine/volumes/walk.h",
            "#pragma once\n#include <vector>\n#include \"engine/core/buffer.h\"\n"
            "#include \"engine/volumes/partition.h\"\n  #  include \"engine/filesystems/volume.h\"\n");
  WriteText(root / "engine/filesystems/encrypted.cpp",
            "#include \"engine/volumes/probe.h\"\n#include \"engine/containers/container.h\"\n");
  WriteText(root / "engine/core/sub/deep.cpp", "#include \"console/cmdline.h\"\n");
  WriteText(root / "console/main.cpp", "#include \"engine/trim/trim.h\"\n");
  std::vector<std::string> found = UpwardIncludes(root);
  std::sort(found.begin(), found.end());
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], "engine/core/sub/deep.cpp:1 includes console/cmdline.h");
  EXPECT_EQ(found[1], "engine/volumes/walk.h:5 includes engine/filesystems/volume.h");
}

// Tavra's folders: a cycle between two of them shows as an upward include; the engine,
// Twiglatch and Tavra never include one another; the toolkit is open to the view and
// Twiglatch but not to the document model; the program includes anything.
TEST(LayersTest, TavraTwiglatchAndToolkitFollowTheirStacks) {
  test::TTempDir dir;
  const fs::path root = dir.Path();
  WriteText(root / "tavra/css/style.cpp", "#include \"tavra/base/types.h\"\n#include \"tavra/dom/element.h\"\n");
  WriteText(root / "tavra/dom/element.h", "#include \"tavra/css/computed.h\"\n#include \"tavra/host/canvas.h\"\n");
  WriteText(root / "tavra/layout/block.cpp", "#include \"tavra/style/matching.h\"\n#include \"engine/core/errors.h\"\n");
  WriteText(root / "tavra/view/view.cpp", "#include \"toolkit/control.h\"\n#include \"tavra/cairo/canvas.h\"\n");
  WriteText(root / "tavra/document/document.cpp", "#include \"toolkit/control.h\"\n");
  WriteText(root / "twiglatch/tree.cpp", "#include \"toolkit/control.h\"\n#include \"tavra/base/types.h\"\n");
  WriteText(root / "gui/main.cpp", "#include \"tavra/view/view.h\"\n#include \"engine/trim/runner.h\"\n"
                                    "#include \"twiglatch/tree.h\"\n");
  WriteText(root / "engine/trim/jobs.cpp", "#include \"twiglatch/tree.h\"\n");
  std::vector<std::string> found = UpwardIncludes(root);
  std::sort(found.begin(), found.end());
  const std::vector<std::string> expected = {
      "engine/trim/jobs.cpp:1 includes twiglatch/tree.h",
      "tavra/css/style.cpp:2 includes tavra/dom/element.h",
      "tavra/document/document.cpp:1 includes toolkit/control.h",
      "tavra/layout/block.cpp:2 includes engine/core/errors.h",
      "twiglatch/tree.cpp:2 includes tavra/base/types.h",
  };
  EXPECT_EQ(found, expected);
}

}  // namespace
}  // namespace pelmor
