#pragma once
// Runs a script with Debian's python (where tinycss2, cssselect, soupsieve and Pillow live)
// on a temporary file holding input; gives what the script printed ("" when it could not
// run).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/tavra/support/toolrun.h"

namespace tavra::test {

// Runs the script with the path as its one argument; gives what it printed.
inline std::string RunPythonOnFile(const std::string& script, const std::string& path) {
  const std::string command = "/usr/bin/python3 -c '" + script + "' " + path;
  int status = 0;
  return ::tavra::testing::RunAndCapture(command, status);
}

inline std::string RunPython(const std::string& script, const std::string& input) {
  char path[] = "/tmp/tavra-python-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return "";
  close(fd);
  std::ofstream(path) << input;
  std::string out = RunPythonOnFile(script, path);
  unlink(path);
  return out;
}

}  // namespace tavra::test
