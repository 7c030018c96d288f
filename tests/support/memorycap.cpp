/*
 * Reruns the current test in a child process and checks the child's verdict in the parent. An
 * environment variable tells the two apart: without it, InMemoryCap builds a shell command from
 * the cap, the variable and a filter naming this test, then checks the child's exit code and
 * output; with it, the function returns true at once, so the child does not start a child of its
 * own.
 */
#include "tests/support/memorycap.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tests/support/testtools.h"

namespace pelmor::test {

namespace {

constexpr const char* ChildMark = "PELMOR_MEMORY_CAP_CHILD";

std::string SelfPath() {
  char buffer[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  return std::string(buffer, static_cast<size_t>(n));
}

}  // namespace

bool InMemoryCap(int64_t megabytes) {
  if (std::getenv(ChildMark) != nullptr) return true;
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info == nullptr) {
    ADD_FAILURE() << "InMemoryCap outside a test";
    return false;
  }
  const std::string name = std::string(info->test_suite_name()) + "." + info->name();
  const std::string cap = std::to_string(megabytes);
  std::string prefix = std::string(ChildMark) + "=1 ";
#if defined(__SANITIZE_ADDRESS__)
  const char* inherited = std::getenv("ASAN_OPTIONS");
  // A small quarantine: freed memory the sanitizer keeps counts against the cap too.
  prefix += "ASAN_OPTIONS=" +
            ShellQuote(std::string(inherited ? inherited : "") + (inherited ? ":" : "") +
                       "mmap_limit_mb=" + cap + ":quarantine_size_mb=16:allocator_may_return_null=0") +
            " ";
#elif !defined(__SANITIZE_THREAD__)
  // ulimit -v counts in KiB, and 262144 KiB (256 MiB) come on top of the cap: 256 gives 524288.
  prefix = "ulimit -v " + std::to_string(megabytes * 1024 + 262144) + " && " + prefix;
#endif
  const TCommandResult child = RunCommand(prefix + ShellQuote(SelfPath()) +
                                          " --gtest_filter=" + ShellQuote(name));
  const std::string tail =
      child.Err.size() > 4000 ? child.Err.substr(child.Err.size() - 4000) : child.Err;
  EXPECT_EQ(child.ExitCode, 0) << "the test under a " << cap << " MB cap:\n"
                               << child.Out << tail;
  // Exit code 0 alone proves little: a filter that matches no test ends with 0 too.
  EXPECT_NE(child.Out.find("[  PASSED  ] 1 test."), std::string::npos) << child.Out << tail;
  return false;
}

}  // namespace pelmor::test
