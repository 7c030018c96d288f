#pragma once
// The developer programs read their one input file whole; a file that cannot be read
// says so on standard error.
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

namespace tavra::tools {

inline std::optional<std::string> ReadInputFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "Cannot read " << path << "\n";
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace tavra::tools
