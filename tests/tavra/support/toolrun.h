#pragma once
// Running the developer programs built beside a test binary (tavra-layout and others) and
// reading what they print.
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace tavra::testing {

// The program of that name in the folder of the running test binary.
inline std::string SiblingProgram(const char* name) {
  std::error_code ec;
  return (std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / name).string();
}

// Runs a shell command and returns its standard output; status gets what pclose returned
// (0 for a clean exit; left as it was when the command could not start).
inline std::string RunAndCapture(const std::string& command, int& status) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  status = pclose(pipe);
  return out;
}

}  // namespace tavra::testing
