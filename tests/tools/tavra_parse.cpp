// tavra-parse FILE: parses an HTML file and prints its tree as the tree-construction test
// data writes it, so that any input can be checked by hand or by a script.
#include <fstream>
#include <iostream>
#include <sstream>

#include "tavra/dom/treebuilder.h"
#include "tavra/dom/treetext.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "Usage: tavra-parse FILE\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::cerr << "Cannot read " << argv[1] << "\n";
    return 1;
  }
  std::ostringstream text;
  text << in.rdbuf();
  auto root = tavra::ParseHtml(text.str());
  std::cout << tavra::ParseTreeToText(root.get());
  return 0;
}
