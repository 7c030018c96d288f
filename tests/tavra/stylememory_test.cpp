// Bytes a styled document holds at its peak, counted by this binary's own operator new:
// declarations kept as tokens are shared between a rule and the elements it matches, and a
// transform list is parsed once per declaration, so one long rule over thousands of
// elements costs about what the rule costs.
#include <gtest/gtest.h>

#include <string>

#include "tests/tavra/support/countednew.h"
#include "tests/tavra/support/documenttest.h"

namespace tavra {
namespace {

constexpr int64_t kMegabyte = 1024 * 1024;

std::string Repeat(const std::string& piece, int n, const std::string& separator) {
  std::string s;
  for (int i = 0; i < n; ++i) s += (i ? separator : "") + piece;
  return s;
}

// The peak bytes above what was live before, while the page is parsed and styled.
int64_t PeakWhileStyling(const std::string& html) {
  const int64_t before = liveBytes.load();
  peakBytes.store(before);
  {
    testing::TStyledDocument d(html, " ");
    EXPECT_NE(d.Document, nullptr);
  }
  return peakBytes.load() - before;
}

TEST(StyleMemory, LongDeclarationsOverThousandsOfElementsStayUnder300MB) {
  const std::string paragraphs = Repeat("<p>x</p>", 4000, "");
  const std::string transforms = Repeat("<p></p>", 3000, "");
  struct TCase {
    const char* Name;
    std::string Html;
  } cases[] = {
      {"counter-reset of var()",
       "<style>:root { --a: c 1 } p { counter-reset: " + Repeat("var(--a)", 3000, " ") + " }</style>" + paragraphs},
      {"width of calc() in em", "<style>p { width: calc(1em + " + Repeat("1px", 3000, " + ") + ") }</style>" +
                                    paragraphs},
      {"long transform list",
       "<style>p { transform: " + Repeat("translate(1px, 2px) rotate(3deg)", 1500, " ") + " }</style>" + transforms},
  };
  for (const TCase& c : cases) {
    const int64_t peak = PeakWhileStyling(c.Html);
    std::printf("%s: %lld KB page, peak %lld MB\n", c.Name, static_cast<long long>(c.Html.size() / 1024),
                static_cast<long long>(peak / kMegabyte));
    EXPECT_LT(peak, 300 * kMegabyte) << c.Name;
  }
}

// A page's style sheet is kept once by the document (its style element's text), which takes
// it from the page's tree, and the page parser and the sheet's tokenizer read it in place: a
// sheet of megabytes is not copied again for each step on its way to the rules.
TEST(StyleMemory, APagesSheetIsKeptOnceAndNotCopiedForEachStep) {
  const size_t sheetBytes = 4 * kMegabyte;
  const std::string html = "<style>/*" + std::string(sheetBytes, 'x') + "*/ p { color: red }</style><p id=p>x</p>";
  const int64_t before = liveBytes.load();
  peakBytes.store(before);
  int64_t kept = 0;
  {
    testing::TStyledDocument d(html);
    ASSERT_NE(d.Document, nullptr);
    EXPECT_EQ(d.Css("p").Color.Red, 255);  // the sheet was read
    kept = liveBytes.load() - before;
  }
  const int64_t peak = peakBytes.load() - before;
  std::printf("sheet %zu MB: kept %.2f, peak %.2f times its size\n", sheetBytes / kMegabyte,
              static_cast<double>(kept) / static_cast<double>(sheetBytes),
              static_cast<double>(peak) / static_cast<double>(sheetBytes));
  EXPECT_LT(kept, static_cast<int64_t>(sheetBytes) * 3 / 2);
  EXPECT_LT(peak, static_cast<int64_t>(sheetBytes) * 3 / 2);
}

}  // namespace
}  // namespace tavra
