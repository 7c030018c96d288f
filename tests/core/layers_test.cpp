// The engine's folders are layers: core <- containers <- volumes <- filesystems <- trim <-
// console. A file may include its own layer and the ones below, never a higher one, so that
// no two folders depend on each other. This test reads every source file of the tree.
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

struct TLayer {
  const char* Folder;  // relative to the source root
  int Level;
};

// Higher levels may include lower ones.
const TLayer Layers[] = {
    {"engine/core", 0},  {"engine/containers", 1}, {"engine/volumes", 2},
    {"engine/filesystems", 3}, {"engine/trim", 4}, {"console", 5}, {"gui", 6},
};

// The level of the layer a path (relative to the root, with '/') lies in, or -1.
int LevelOf(const std::string& path) {
  for (const TLayer& layer : Layers) {
    const std::string folder = std::string(layer.Folder) + "/";
    if (path.compare(0, folder.size(), folder) == 0) return layer.Level;
  }
  return -1;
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

// Every include of a higher layer under root, as "file:line includes target".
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
        if (!target.empty() && LevelOf(target) > layer.Level)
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

}  // namespace
}  // namespace pelmor
