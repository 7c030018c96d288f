#pragma once
// What the benchmarks print for each step: its wall time and how much the resident memory
// grew over it.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

inline long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

class TStopwatch {
 public:
  // width: the column the step's name is printed in.
  explicit TStopwatch(const char* what, int width = 44)
      : FWhat(what), FWidth(width), FStart(std::chrono::steady_clock::now()), FMemory(ResidentKiB()) {}
  ~TStopwatch() {
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - FStart).count();
    std::printf("%-*s %9.1f ms  %+9ld KiB resident\n", FWidth, FWhat, ms, ResidentKiB() - FMemory);
  }
  TStopwatch(const TStopwatch&) = delete;
  TStopwatch& operator=(const TStopwatch&) = delete;

 private:
  const char* FWhat;
  int FWidth;
  std::chrono::steady_clock::time_point FStart;
  long FMemory;
};
