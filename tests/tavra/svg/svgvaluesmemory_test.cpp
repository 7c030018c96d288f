// Work of the SVG value readers on long lists, counted in bytes allocated.
#include <gtest/gtest.h>

#include <string>

#include "tavra/svg/values.h"
#include "tests/tavra/support/countednew.h"

namespace tavra {
namespace {

// A polyline's points: growing the list by a fixed step copies it once per step, which is
// quadratic in the point count; growing it by doubling allocates a small multiple of it.
TEST(SvgValuesMemory, NumberListsGrowInLinearWork) {
  for (const int count : {1000, 100000}) {
    std::string text;
    for (int i = 0; i < count; ++i) text += std::to_string(i % 1000) + (i % 2 ? "," : " ");
    TTavraSingleArray list;
    const int64_t before = allocatedBytes.load();
    ParseNumberList(text, list);
    const int64_t allocated = allocatedBytes.load() - before;
    ASSERT_EQ(list.size(), static_cast<size_t>(count));
    EXPECT_FLOAT_EQ(list[999], 999);
    EXPECT_LE(allocated, 4 * static_cast<int64_t>(count * sizeof(float))) << count;
  }
}

}  // namespace
}  // namespace tavra
