// Bytes a styled document holds at its peak, counted by this binary's own operator new:
// declarations kept as tokens are shared between a rule and the elements it matches, and a
// transform list is parsed once per declaration, so one long rule over thousands of
// elements costs about what the rule costs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "tests/tavra/support/documenttest.h"

namespace {

// Every block carries its size in a header, so the live total and its peak are exact.
constexpr size_t kHeader = 16;
std::atomic<int64_t> liveBytes{0};
std::atomic<int64_t> peakBytes{0};

void* CountedNew(size_t size) {
  void* block = std::malloc(size + kHeader);
  if (!block) throw std::bad_alloc();
  *static_cast<size_t*>(block) = size;
  const int64_t live = liveBytes.fetch_add(static_cast<int64_t>(size)) + static_cast<int64_t>(size);
  int64_t peak = peakBytes.load();
  while (live > peak && !peakBytes.compare_exchange_weak(peak, live)) {
  }
  return static_cast<char*>(block) + kHeader;
}

void CountedDelete(void* p) noexcept {
  if (!p) return;
  void* block = static_cast<char*>(p) - kHeader;
  liveBytes.fetch_sub(static_cast<int64_t>(*static_cast<size_t*>(block)));
  std::free(block);
}

}  // namespace

void* operator new(size_t size) { return CountedNew(size); }
void* operator new[](size_t size) { return CountedNew(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return CountedNew(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  try {
    return CountedNew(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { CountedDelete(p); }
void operator delete[](void* p) noexcept { CountedDelete(p); }
void operator delete(void* p, size_t) noexcept { CountedDelete(p); }
void operator delete[](void* p, size_t) noexcept { CountedDelete(p); }
// CSS tokens come from aligned slabs: counted the same way.
void* operator new(size_t size, std::align_val_t align) {
  const size_t a = static_cast<size_t>(align) > kHeader ? static_cast<size_t>(align) : kHeader;
  void* block = std::aligned_alloc(a, (size + a + a - 1) / a * a);
  if (!block) throw std::bad_alloc();
  char* user = static_cast<char*>(block) + a;
  reinterpret_cast<size_t*>(user)[-1] = size;
  reinterpret_cast<size_t*>(user)[-2] = a;
  const int64_t live = liveBytes.fetch_add(static_cast<int64_t>(size)) + static_cast<int64_t>(size);
  int64_t peak = peakBytes.load();
  while (live > peak && !peakBytes.compare_exchange_weak(peak, live)) {
  }
  return user;
}
void operator delete(void* p, std::align_val_t) noexcept {
  if (!p) return;
  liveBytes.fetch_sub(static_cast<int64_t>(static_cast<size_t*>(p)[-1]));
  std::free(static_cast<char*>(p) - static_cast<size_t*>(p)[-2]);
}
void operator delete(void* p, size_t, std::align_val_t align) noexcept { operator delete(p, align); }
void operator delete(void* p, const std::nothrow_t&) noexcept { CountedDelete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { CountedDelete(p); }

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

}  // namespace
}  // namespace tavra
