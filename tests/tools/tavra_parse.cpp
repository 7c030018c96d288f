// tavra-parse FILE: parses an HTML file and prints its tree as the tree-construction test
// data writes it, so that any input can be checked by hand or by a script.
#include <fstream>
#include <iostream>
#include <sstream>

#include "tavra/dom/treebuilder.h"
#include "tavra/dom/treetext.h"
#include "tests/tools/readfile.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "Usage: tavra-parse FILE\n";
    return 2;
  }
  const auto text = tavra::tools::ReadInputFile(argv[1]);
  if (!text) return 1;
  auto root = tavra::ParseHtml(*text);
  std::cout << tavra::ParseTreeToText(root.get());
  return 0;
}
