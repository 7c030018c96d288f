// Bytes a laid-out page holds for each repeated box, counted by this binary's own operator
// new: a large table costs per cell about what a list item or a plain block costs, because
// cells taking the same rules hold one set of declared values, a table keeps its cells'
// widths itself instead of a layout memory in every cell, and a box's memory of its
// layouts is kept to the entries it has, and let go once the layout is done.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <iterator>
#include <string>

#include "tests/tavra/support/countednew.h"
#include "tavra/document/document.h"
#include "tests/tavra/support/fixedhost.h"

namespace tavra {
namespace {

struct TPageBytes {
  int64_t Peak = 0;      // above what was live before, while built, styled and laid out
  int64_t Retained = 0;  // held by the laid-out page afterwards
};

TPageBytes BytesOfPage(const std::string& html) {
  const int64_t before = liveBytes.load();
  peakBytes.store(before);
  TPageBytes bytes;
  {
    testing::TFixedMetricHost host(800, 600);
    std::unique_ptr<TTavraDocument> document = TTavraDocument::CreateFromHtml(html, &host, "", "");
    EXPECT_NE(document, nullptr);
    if (document) document->Layout(800);
    bytes.Retained = liveBytes.load() - before;
  }
  bytes.Peak = peakBytes.load() - before;
  return bytes;
}

TEST(BoxMemory, TableCellsAndPlainBlocksCostLittleEach) {
  struct TCase {
    const char* Name;
    std::function<std::string(int)> Page;  // a page of n repeats
    int UnitsPerRepeat;
    int64_t MaxBytesPerUnit;     // at the peak
    int64_t MaxRetainedPerUnit;  // once laid out
  } cases[] = {
      {"table cell",
       [](int n) {
         std::string s = "<!doctype html><body><table>";
         for (int i = 0; i < n; ++i) {
           const std::string k = std::to_string(i);
           s += "<tr><td>a" + k + "</td><td>b" + k + "</td><td>c" + k + "</td><td>d" + k + "</td></tr>\n";
         }
         return s + "</table></body>";
       },
       4, 1536, 1472},
      {"plain div",
       [](int n) {
         std::string s = "<!doctype html><body>";
         for (int i = 0; i < n; ++i) s += "<div>" + std::to_string(i) + "</div>\n";
         return s + "</body>";
       },
       1, 1600, 1344},
      {"list item",
       [](int n) {
         std::string s = "<!doctype html><body><ul>";
         for (int i = 0; i < n; ++i) s += "<li>a" + std::to_string(i) + "</li>\n";
         return s + "</ul></body>";
       },
       1, 1600, 1344},
  };
  int64_t peakPerUnit[std::size(cases)] = {};
  for (size_t k = 0; k < std::size(cases); ++k) {
    const TCase& c = cases[k];
    // The difference between two sizes leaves out what the page costs whatever its length.
    constexpr int kSmall = 1000, kLarge = 3000;
    const TPageBytes small = BytesOfPage(c.Page(kSmall));
    const TPageBytes large = BytesOfPage(c.Page(kLarge));
    const int64_t units = int64_t{kLarge - kSmall} * c.UnitsPerRepeat;
    const int64_t perUnit = (large.Peak - small.Peak) / units;
    const int64_t retained = (large.Retained - small.Retained) / units;
    std::printf("%s: %lld bytes each at the peak, %lld kept\n", c.Name, static_cast<long long>(perUnit),
                static_cast<long long>(retained));
    peakPerUnit[k] = perUnit;
    EXPECT_GT(perUnit, 0) << c.Name;
    EXPECT_LE(perUnit, c.MaxBytesPerUnit) << c.Name;
    EXPECT_GT(retained, 0) << c.Name;
    EXPECT_LE(retained, c.MaxRetainedPerUnit) << c.Name;
  }
  // A cell holds one line of text as a list item does: it costs not much more, although
  // its table lays it out at three widths.
  EXPECT_LE(peakPerUnit[0] * 100, peakPerUnit[2] * 115);
}

}  // namespace
}  // namespace tavra
