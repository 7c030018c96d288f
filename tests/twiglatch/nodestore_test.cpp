// Node store: blocks, root, creation, child counts and lazy initialisation.
#include <gtest/gtest.h>

#include <cstring>

#include "twiglatch/basetree.h"

using namespace twiglatch;

TEST(NodeStore, FreshTreeHasOnlyTheRoot) {
  TBaseTwigTree tree;
  EXPECT_EQ(tree.RootNodeCount(), 0u);
  EXPECT_EQ(tree.RootNode()->TotalCount, 1u);
  EXPECT_EQ(tree.RootNode()->TotalHeight, 25u);
  EXPECT_EQ(tree.RootNode()->States.ToBits(), 0x71);
  EXPECT_EQ(tree.NodeDataPointer(nullptr), nullptr);
  EXPECT_EQ(tree.FirstNode(), nullptr);
}
