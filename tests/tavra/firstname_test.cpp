#include <gtest/gtest.h>

#include "tavra/base/stringid.h"

namespace tavra {
namespace {

// Its own program, so that no other test has interned a name first: the built-in names,
// then "" and "*", then the first name a page brings.
TEST(InternedNames, FirstUnknownNameFollowsTheBuiltInsTheEmptyNameAndTheStar) {
  EXPECT_EQ(IdToString(EmptyNameId), "");
  EXPECT_EQ(EmptyNameId, psid_BuiltInCount);
  EXPECT_EQ(IdToString(UniversalNameId), "*");
  EXPECT_EQ(UniversalNameId, EmptyNameId + 1);
  const int32_t id = StringToId("x-first-unknown");
  EXPECT_EQ(id, UniversalNameId + 1);
  EXPECT_EQ(IdToString(id), "x-first-unknown");
  EXPECT_EQ(NameCount(), id + 1);
}

}  // namespace
}  // namespace tavra
