#include <gtest/gtest.h>

#include "tavra/base/stringid.h"

namespace tavra {
namespace {

// Its own program, so that no other test has interned a name first.
TEST(InternedNames, FirstUnknownNameAfterStartUpGets383) { EXPECT_EQ(StringToId("x-first-unknown"), 383); }

}  // namespace
}  // namespace tavra
