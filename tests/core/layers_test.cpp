// Folders are layers in stacks. The engine: core <- containers <- volumes <- filesystems <-
// trim <- console. Tavra: base <- images <- css <- host <- dom <- style <- layout <- document
// <- paint <- svg <- cairo <- view. Twiglatch: the tree core <- control (its drawing) <-
// window (the toolkit glue) <- demo. The program: gui (its services) <- gui/window <- gui/app
// (main). A file may include its own layer and the ones below in its stack, never a higher
// one, so that no two folders depend on each other; the toolkit is open to the view,
// Twiglatch and the program, and the program sits on every other stack.
//
// Includes alone miss a body that lives above its class: a method of a dom class defined in
// style compiles without an upward include and still makes dom need style at link time. So
// an out-of-line definition (A::F(, A::A(, A::~A() must lie in the folder whose files
// declare A. This test reads every source file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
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
    {"twiglatch", skTwiglatch, 0},     {"twiglatch/control", skTwiglatch, 1},
    {"twiglatch/window", skTwiglatch, 2}, {"twiglatch/demo", skTwiglatch, 3},
    {"toolkit", skToolkit, 0},
    {"gui", skProgram, 0},             {"gui/window", skProgram, 1},      {"gui/app", skProgram, 2},
};

// The layer a path (relative to the root, with '/') lies in, or null. Layers nest
// (twiglatch/control lies inside twiglatch), so the longest folder wins.
const TLayer* LayerOf(const std::string& path) {
  const TLayer* found = nullptr;
  size_t length = 0;
  for (const TLayer& layer : Layers) {
    const std::string folder = std::string(layer.Folder) + "/";
    if (folder.size() > length && path.compare(0, folder.size(), folder) == 0) {
      found = &layer;
      length = folder.size();
    }
  }
  return found;
}

bool MayInclude(const TLayer& from, const TLayer& to) {
  if (from.Stack == skProgram && to.Stack != skProgram) return true;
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

// Every source file under the layers' folders, relative to root with '/', each once.
std::vector<std::string> SourceFiles(const fs::path& root) {
  std::set<std::string> names;
  for (const TLayer& layer : Layers) {
    const fs::path folder = root / layer.Folder;
    if (!fs::is_directory(folder)) continue;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
      if (!entry.is_regular_file()) continue;
      const std::string ext = entry.path().extension().string();
      if (ext == ".h" || ext == ".cpp" || ext == ".in") names.insert(fs::relative(entry.path(), root).generic_string());
    }
  }
  return {names.begin(), names.end()};
}

// Every include of a higher layer or a foreign stack under root, as "file:line includes target".
std::vector<std::string> UpwardIncludes(const fs::path& root) {
  std::vector<std::string> found;
  for (const std::string& name : SourceFiles(root)) {
    const TLayer& layer = *LayerOf(name);
    std::ifstream in(root / name);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
      ++number;
      const std::string target = IncludedPath(line);
      const TLayer* to = target.empty() ? nullptr : LayerOf(target);
      if (to && !MayInclude(layer, *to)) found.push_back(name + ":" + std::to_string(number) + " includes " + target);
    }
  }
  return found;
}

// Whether the text ends in a number (a run of letters and digits that starts with a digit).
bool StartsNumber(const std::string& text) {
  size_t i = text.size();
  while (i > 0 && (isalnum(static_cast<unsigned char>(text[i - 1])) || text[i - 1] == '.')) --i;
  return i < text.size() && isdigit(static_cast<unsigned char>(text[i]));
}

// Source text with comments, the insides of string and character literals and preprocessor
// lines blanked out; line breaks stay, so line numbers still hold.
std::string CodeOnly(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  const size_t n = text.size();
  bool lineStart = true;
  for (size_t i = 0; i < n;) {
    const char c = text[i];
    if (lineStart && c == '#') {  // a directive, with its continuation lines
      while (i < n && text[i] != '\n') {
        if (text[i] == '\\' && i + 1 < n && text[i + 1] == '\n') {
          out += '\n';
          i += 2;
          continue;
        }
        ++i;
      }
      continue;
    }
    if (c == '\n') {
      out += c;
      ++i;
      lineStart = true;
      continue;
    }
    if (c != ' ' && c != '\t') lineStart = false;
    if (c == '/' && i + 1 < n && text[i + 1] == '/') {
      while (i < n && text[i] != '\n') ++i;
      continue;
    }
    if (c == '/' && i + 1 < n && text[i + 1] == '*') {
      const size_t end = text.find("*/", i + 2);
      const size_t stop = end == std::string::npos ? n : end + 2;
      for (; i < stop; ++i)
        if (text[i] == '\n') out += '\n';
      out += ' ';
      continue;
    }
    if (c == 'R' && i + 1 < n && text[i + 1] == '"' && (i == 0 || !(isalnum(static_cast<unsigned char>(text[i - 1])) ||
                                                                    text[i - 1] == '_'))) {
      // R"delimiter( ... )delimiter"
      const size_t open = text.find('(', i + 2);
      if (open != std::string::npos) {
        const std::string close = ")" + text.substr(i + 2, open - i - 2) + "\"";
        const size_t end = text.find(close, open);
        const size_t stop = end == std::string::npos ? n : end + close.size();
        out += "\"\"";
        for (; i < stop; ++i)
          if (text[i] == '\n') out += '\n';
        continue;
      }
    }
    if (c == '\'' && i + 1 < n && isxdigit(static_cast<unsigned char>(text[i + 1])) && StartsNumber(out)) {
      ++i;  // a digit separator (1'000)
      continue;
    }
    if (c == '"' || c == '\'') {
      size_t j = i + 1;
      while (j < n && text[j] != c && text[j] != '\n') j += text[j] == '\\' ? 2 : 1;
      out += c;
      out += c;
      i = std::min(n, j + 1);
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

struct TToken {
  std::string Text;  // an identifier, "::", or one character of punctuation
  int Line;
};

std::vector<TToken> Tokens(const std::string& code) {
  std::vector<TToken> tokens;
  int line = 1;
  for (size_t i = 0; i < code.size();) {
    const unsigned char c = code[i];
    if (c == '\n') ++line;
    if (isspace(c)) {
      ++i;
      continue;
    }
    if (isalnum(c) || c == '_') {
      size_t j = i;
      while (j < code.size() && (isalnum(static_cast<unsigned char>(code[j])) || code[j] == '_')) ++j;
      tokens.push_back({code.substr(i, j - i), line});
      i = j;
    } else if (c == ':' && i + 1 < code.size() && code[i + 1] == ':') {
      tokens.push_back({"::", line});
      i += 2;
    } else {
      tokens.push_back({std::string(1, static_cast<char>(c)), line});
      ++i;
    }
  }
  return tokens;
}

bool IsIdentifier(const std::string& text) {
  return !text.empty() && (isalpha(static_cast<unsigned char>(text[0])) || text[0] == '_');
}

// The folder (relative path) of a file name relative to root.
std::string FolderOf(const std::string& name) {
  const size_t slash = name.rfind('/');
  return slash == std::string::npos ? std::string() : name.substr(0, slash);
}

// Class, struct and union names with a body ("class A {", "struct B final : C {"), but not
// forward declarations or enum classes.
void CollectDeclaredClasses(const std::vector<TToken>& t, const std::string& folder,
                            std::map<std::string, std::set<std::string>>& into) {
  for (size_t i = 0; i + 2 < t.size(); ++i) {
    if (t[i].Text != "class" && t[i].Text != "struct" && t[i].Text != "union") continue;
    if (i > 0 && t[i - 1].Text == "enum") continue;
    size_t j = i + 1;
    if (t[j].Text == "[" && j + 1 < t.size() && t[j + 1].Text == "[") {  // [[attributes]]
      while (j + 1 < t.size() && !(t[j].Text == "]" && t[j + 1].Text == "]")) ++j;
      j += 2;
    }
    if (j + 1 >= t.size() || !IsIdentifier(t[j].Text)) continue;
    size_t k = j + 1;
    if (t[k].Text == "final" && k + 1 < t.size()) ++k;
    if (t[k].Text == "{" || t[k].Text == ":") into[t[j].Text].insert(folder);
  }
}

// Skips a template argument list starting at t[i] == "<"; returns the index after its ">".
size_t SkipAngles(const std::vector<TToken>& t, size_t i) {
  int depth = 0;
  for (; i < t.size(); ++i) {
    if (t[i].Text == "<") ++depth;
    else if (t[i].Text == ">" && --depth == 0) return i + 1;
    else if (t[i].Text == ";" || t[i].Text == "{" || t[i].Text == "}") break;
  }
  return t.size();
}

// Out-of-line definitions at namespace scope, as (line, qualifier names, member). Calls
// inside bodies, in initialisers and in argument lists are not definitions.
struct TDefinition {
  int Line;
  std::vector<std::string> Qualifiers;
  std::string Member;
};

std::vector<TDefinition> OutOfLineDefinitions(const std::vector<TToken>& t) {
  std::vector<TDefinition> found;
  std::vector<bool> scopes;  // per open brace: a namespace (or extern block)?
  int parens = 0;
  size_t statement = 0;      // first token of the current statement
  for (size_t i = 0; i < t.size(); ++i) {
    const std::string& s = t[i].Text;
    if (s == "{") {
      bool space = statement < i && t[statement].Text == "extern";
      for (size_t k = statement; k < i && !space; ++k) space = t[k].Text == "namespace";
      scopes.push_back(space);
      statement = i + 1;
      continue;
    }
    if (s == "}") {
      if (!scopes.empty()) scopes.pop_back();
      statement = i + 1;
      continue;
    }
    if (s == ";") {
      statement = i + 1;
      continue;
    }
    if (s == "(") ++parens;
    if (s == ")") --parens;
    if (parens != 0 || !IsIdentifier(s)) continue;
    if (std::find(scopes.begin(), scopes.end(), false) != scopes.end()) continue;
    if (i > 0) {
      const std::string& before = t[i - 1].Text;
      if (before == "::") continue;  // inside a chain already looked at
      if (!IsIdentifier(before) && before != "*" && before != "&" && before != ">" && before != ";" &&
          before != "{" && before != "}")
        continue;  // "= A::Make(", "return"-less initialisers and the like
    }
    // A::B<T>::C(  or  A::~A(  or  A::operator==(
    std::vector<std::string> names{s};
    size_t j = i + 1;
    if (j < t.size() && t[j].Text == "<") j = SkipAngles(t, j);
    std::string member;
    while (j + 1 < t.size() && t[j].Text == "::") {
      if (t[j + 1].Text == "~" && j + 2 < t.size()) {
        member = "~" + t[j + 2].Text;
        j += 3;
        break;
      }
      if (!IsIdentifier(t[j + 1].Text)) break;
      names.push_back(t[j + 1].Text);
      j += 2;
      if (names.back() == "operator") break;
      if (j < t.size() && t[j].Text == "<") j = SkipAngles(t, j);
    }
    if (member.empty()) {
      if (names.size() < 2) continue;
      member = names.back();
      names.pop_back();
      if (member == "operator") {
        found.push_back({t[i].Line, names, member});
        i = j - 1;
        continue;
      }
    }
    if (j < t.size() && t[j].Text == "(") {
      found.push_back({t[i].Line, names, member});
      i = j - 1;  // the "(" is counted on the next round
    }
  }
  return found;
}

// Every out-of-line member definition in a .cpp file outside the folder that declares its
// class, as "file:line defines A::F, declared in folder". The class is the first name of the
// qualifier that some file declares (so namespaces and nested classes resolve to the
// enclosing class); a name declared nowhere (a namespace) is left alone.
std::vector<std::string> ForeignDefinitions(const fs::path& root) {
  std::map<std::string, std::vector<TToken>> tokens;
  std::map<std::string, std::set<std::string>> declared;
  for (const std::string& name : SourceFiles(root)) {
    if (fs::path(name).extension() == ".in") continue;
    std::ifstream in(root / name);
    std::stringstream text;
    text << in.rdbuf();
    std::vector<TToken>& t = tokens[name] = Tokens(CodeOnly(text.str()));
    CollectDeclaredClasses(t, FolderOf(name), declared);
  }
  std::vector<std::string> found;
  for (const auto& [name, t] : tokens) {
    if (fs::path(name).extension() != ".cpp") continue;
    const std::string folder = FolderOf(name);
    for (const TDefinition& d : OutOfLineDefinitions(t)) {
      for (const std::string& q : d.Qualifiers) {
        const auto it = declared.find(q);
        if (it == declared.end()) continue;
        if (!it->second.count(folder)) {
          std::string qualified;
          for (const std::string& part : d.Qualifiers) qualified += part + "::";
          found.push_back(name + ":" + std::to_string(d.Line) + " defines " + qualified + d.Member +
                          ", declared in " + *it->second.begin());
        }
        break;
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
  WriteText(root / "gui/app/main.cpp", "#include \"tavra/view/view.h\"\n#include \"engine/trim/runner.h\"\n"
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

// Twiglatch and the program are stacks of folders inside one folder: the tree core may not
// include its drawing or its window, the drawing not the window, the window not the demo;
// the program's services may not include its windows, nor the windows its main.
TEST(LayersTest, TwiglatchAndProgramFoldersAreLayersOfTheirOwn) {
  test::TTempDir dir;
  const fs::path root = dir.Path();
  WriteText(root / "twiglatch/stringtree.cpp", "#include \"twiglatch/control/icons.h\"\n#include \"twiglatch/types.h\"\n"
                                               "#include \"toolkit/luminance.h\"\n");
  WriteText(root / "twiglatch/control/icons.cpp", "#include \"twiglatch/drawing.h\"\n#include \"twiglatch/window/tree.h\"\n");
  WriteText(root / "twiglatch/window/tree.h", "#include \"twiglatch/control/icons.h\"\n#include \"toolkit/control.h\"\n"
                                              "#include \"twiglatch/demo/demo.h\"\n");
  WriteText(root / "twiglatch/demo/twig_demo.cpp", "#include \"twiglatch/window/tree.h\"\n");
  WriteText(root / "gui/pages.cpp", "#include \"gui/texts.h\"\n#include \"gui/window/mainwindow.h\"\n");
  WriteText(root / "gui/window/mainwindow.cpp", "#include \"gui/pages.h\"\n#include \"twiglatch/window/tree.h\"\n"
                                                "#include \"gui/app/options.h\"\n");
  WriteText(root / "gui/app/main.cpp", "#include \"gui/window/mainwindow.h\"\n#include \"gui/settings.h\"\n");
  std::vector<std::string> found = UpwardIncludes(root);
  std::sort(found.begin(), found.end());
  const std::vector<std::string> expected = {
      "gui/pages.cpp:2 includes gui/window/mainwindow.h",
      "gui/window/mainwindow.cpp:3 includes gui/app/options.h",
      "twiglatch/control/icons.cpp:2 includes twiglatch/window/tree.h",
      "twiglatch/stringtree.cpp:1 includes twiglatch/control/icons.h",
      "twiglatch/window/tree.h:3 includes twiglatch/demo/demo.h",
  };
  EXPECT_EQ(found, expected);
}

TEST(LayersTest, NoMemberIsDefinedOutsideTheFolderOfItsClass) {
  const fs::path root = PELMOR_SOURCE_DIR;
  ASSERT_TRUE(fs::is_directory(root / "tavra/dom")) << root;
  const std::vector<std::string> found = ForeignDefinitions(root);
  std::string list;
  for (const std::string& item : found) list += "\n  " + item;
  EXPECT_TRUE(found.empty()) << "members defined outside their class's folder:" << list;
}

// The definition check: methods, constructors, destructors and operators of a class defined
// in another folder are reported, with or without a namespace before them and for nested
// classes and templates; definitions at home, calls, initialisers, comments, strings and
// forward declarations are not.
TEST(LayersTest, DefinitionCheckFindsAMemberDefinedInAnotherFolderAndOnlyThat) {
  test::TTempDir dir;
  const fs::path root = dir.Path();
  WriteText(root / "tavra/dom/htmltag.h",
            "#pragma once\nnamespace tavra {\nclass TTavraStyle;\nclass TTavraHtmlTag final : public TTavraElement {\n"
            " public:\n  struct TAttr { void Set(); };\n  void Compute();\n  static TTavraHtmlTag* Make();\n};\n"
            "template <typename T> struct TBox {\n  void Put(T);\n};\nenum class TKind : int { kA };\n}\n");
  WriteText(root / "tavra/dom/htmltag.cpp",
            "#include \"tavra/dom/htmltag.h\"\nnamespace tavra {\nTTavraHtmlTag::TTavraHtmlTag() {}\n"
            "TTavraHtmlTag::~TTavraHtmlTag() = default;\nvoid TTavraHtmlTag::Compute() {}\n"
            "void TTavraHtmlTag::TAttr::Set() {}\n}\n");
  WriteText(root / "tavra/style/styleapply.cpp",
            "#include \"tavra/dom/htmltag.h\"\n"
            "namespace tavra {\n"
            "namespace {\n"
            "const auto kMade = TTavraHtmlTag::Make();\n"        // an initialiser calls, defines nothing
            "struct TLocal { int x; };\n"
            "void TLocal_Run(TLocal& l) { TTavraHtmlTag::Make(); }\n"
            "}\n"
            "// void TTavraHtmlTag::Compute() {}\n"
            "const char* kText = \"void TTavraHtmlTag::Compute() {\";\n"
            "const char* kRaw = R\"x(TTavraHtmlTag::Compute() { )x\";\n"
            "int kBig = 1'000;\n"
            "void ApplyAll(TTavraHtmlTag& tag) { tag.Compute(); TTavraHtmlTag::Make(); }\n"
            "void TTavraHtmlTag::Compute() {\n  Helper::Run(1);\n}\n"                    // line 13
            "}  // namespace tavra\n"
            "tavra::TTavraHtmlTag* tavra::TTavraHtmlTag::Make() { return nullptr; }\n"   // line 17
            "namespace tavra {\n"
            "void TTavraHtmlTag::TAttr::Set() {}\n"                                         // line 19
            "TTavraHtmlTag::TTavraHtmlTag(int) {}\nTTavraHtmlTag::~TTavraHtmlTag() {}\n"  // lines 20, 21
            "template <typename T>\nvoid TBox<T>::Put(T) {}\n"                             // line 23
            "bool TTavraHtmlTag::operator==(const TTavraHtmlTag&) const { return true; }\n"  // line 24
            "void Helper::Run(int) {}\n"                                                    // declared nowhere
            "}\n");
  WriteText(root / "tavra/layout/local.cpp",
            "namespace tavra {\nnamespace {\nstruct TLocal {\n  void Run();\n};\n}\nvoid TLocal::Run() {}\n}\n");
  std::vector<std::string> found = ForeignDefinitions(root);
  std::sort(found.begin(), found.end());
  const std::vector<std::string> expected = {
      "tavra/style/styleapply.cpp:13 defines TTavraHtmlTag::Compute, declared in tavra/dom",
      "tavra/style/styleapply.cpp:17 defines tavra::TTavraHtmlTag::Make, declared in tavra/dom",
      "tavra/style/styleapply.cpp:19 defines TTavraHtmlTag::TAttr::Set, declared in tavra/dom",
      "tavra/style/styleapply.cpp:20 defines TTavraHtmlTag::TTavraHtmlTag, declared in tavra/dom",
      "tavra/style/styleapply.cpp:21 defines TTavraHtmlTag::~TTavraHtmlTag, declared in tavra/dom",
      "tavra/style/styleapply.cpp:23 defines TBox::Put, declared in tavra/dom",
      "tavra/style/styleapply.cpp:24 defines TTavraHtmlTag::operator, declared in tavra/dom",
  };
  EXPECT_EQ(found, expected);
}

}  // namespace
}  // namespace pelmor
