#pragma once
// The engine's tests link only the engine, so they carry their own copy of the memory cap
// the disk tests use: the current test runs again in a child process of this test
// program with its memory capped.
//
//   TEST(Suite, HostileThing) {
//     if (!tavra::testing::InMemoryCap(200)) return;  // the parent checks the child's verdict
//     ... the work, run in the capped child ...
//   }
//
// A sanitizer build is capped by the sanitizer's own mmap_limit_mb (ulimit -v cannot cap
// its shadow memory), a plain build by ulimit -v.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>

namespace tavra::testing {

inline std::string CapShellQuote(const std::string& text) {
  std::string q = "'";
  for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

inline bool InMemoryCap(int64_t megabytes) {
  constexpr const char* kChildMark = "TAVRA_MEMORY_CAP_CHILD";
  if (std::getenv(kChildMark) != nullptr) return true;
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (!info) {
    ADD_FAILURE() << "InMemoryCap outside a test";
    return false;
  }
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    ADD_FAILURE() << "cannot find the test program";
    return false;
  }
  const std::string path(self, static_cast<size_t>(n));
  const std::string name = std::string(info->test_suite_name()) + "." + info->name();
  const std::string cap = std::to_string(megabytes);
  std::string command = std::string(kChildMark) + "=1 ";
#if defined(__SANITIZE_ADDRESS__)
  const char* inherited = std::getenv("ASAN_OPTIONS");
  command += "ASAN_OPTIONS=" +
             CapShellQuote(std::string(inherited ? inherited : "") + (inherited ? ":" : "") + "mmap_limit_mb=" + cap +
                           ":quarantine_size_mb=16:allocator_may_return_null=0") +
             " ";
#else
  command = "ulimit -v " + std::to_string(megabytes * 1024 + 262144) + " && " + command;
#endif
  command += CapShellQuote(path) + " --gtest_filter=" + CapShellQuote(name) + " 2>&1";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 4096> buffer{};
    size_t got;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), got);
    const int status = ::pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the test under a " << cap << " MB cap:\n"
        << (out.size() > 6000 ? out.substr(out.size() - 6000) : out);
  } else {
    ADD_FAILURE() << "cannot start the capped child";
  }
  EXPECT_NE(out.find("[  PASSED  ] 1 test."), std::string::npos) << out.substr(0, 6000);
  return false;
}

}  // namespace tavra::testing
