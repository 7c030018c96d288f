// The leak check of the programs that draw text keeps out only what the font libraries keep
// for the process: a program that measures a text and then loses one image surface is
// reported for that surface and for nothing else. A list naming cairo's library hides the
// surface: the check tells a narrow list from a wide one.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "tests/tavra/support/toolrun.h"

namespace tavra {
namespace {

namespace fs = std::filesystem;

struct TSuppressionCase {
  const char* Name;
  const char* List;  // suppressions in a file of their own; null: the tests' own list
  int DirectLeaks;
};

void PrintTo(const TSuppressionCase& c, std::ostream* out) { *out << c.Name; }

const TSuppressionCase kCases[] = {
    {"the tests list", nullptr, 1},
    {"a list naming cairos library", "leak:libcairo.so\n", 0},
};

// The stacks of the direct leaks reported, one string each.
std::vector<std::string> DirectLeaks(const std::string& report) {
  std::vector<std::string> found;
  for (size_t at = report.find("Direct leak of"); at != std::string::npos; at = report.find("Direct leak of", at + 1))
    found.push_back(report.substr(at, report.find("\n\n", at) - at));
  return found;
}

class LeakSuppressions : public ::testing::TestWithParam<TSuppressionCase> {};

TEST_P(LeakSuppressions, OnlyTheLostSurfaceIsReported) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the leak checker comes with the address sanitizer build";
#endif
  const TSuppressionCase& c = GetParam();
  std::string options = PELMOR_LSAN_OPTIONS;
  const fs::path list = fs::temp_directory_path() / ("tavra-lsan-" + std::to_string(getpid()) + ".supp");
  if (c.List) {
    std::ofstream(list) << c.List;
    options += ":suppressions=" + list.string();  // the later flag wins
  }
  // Full stacks: the report names where the surface was lost, and a suppression sees every
  // frame it could match.
  int status = -1;
  const std::string out = testing::RunAndCapture("ASAN_OPTIONS=detect_leaks=1:fast_unwind_on_malloc=0 LSAN_OPTIONS='" +
                                                     options + "' '" TAVRA_SURFACELEAK "' 2>&1",
                                                 status);
  fs::remove(list);
  ASSERT_NE(out.find("text measured, surface status 0"), std::string::npos) << "the program did not run:\n" << out;
  const std::vector<std::string> leaks = DirectLeaks(out);
  ASSERT_EQ(static_cast<int>(leaks.size()), c.DirectLeaks) << out;
  for (const std::string& leak : leaks) EXPECT_NE(leak.find("surfaceleak.cpp:"), std::string::npos) << leak;
  EXPECT_EQ(status != 0, c.DirectLeaks > 0) << out;
}

INSTANTIATE_TEST_SUITE_P(Lists, LeakSuppressions, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TSuppressionCase>& info) {
                           std::string name;
                           for (const char* p = info.param.Name; *p; ++p)
                             if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                           return name;
                         });

}  // namespace
}  // namespace tavra
