#pragma once
// Recounts a tree from its links and compares the kept counts and totals.
#include <gtest/gtest.h>

#include <pthread.h>

#include <cstring>
#include <functional>
#include <vector>

#include "twiglatch/basetree.h"

namespace twigtest {

using namespace twiglatch;

inline bool Shows(const TBaseTwigTree& tree, PTwigNode n) { return tree.IsNodeFullyShown(n) && tree.IsNodeVisible(n); }

// Totals bottom-up over a post-order list, so deep trees need no recursion.
inline void ExpectConsistent(TBaseTwigTree& tree) {
  std::vector<PTwigNode> post;
  for (PTwigNode n = tree.FirstNodeNoInit(); n; n = tree.NextNodeNoInit(n)) post.push_back(n);
  uint32_t visible = 0;
  for (PTwigNode n : post) {
    if (Shows(tree, n)) ++visible;
    ASSERT_EQ(n->Parent->ChildCount == 0, false);
  }
  EXPECT_EQ(tree.VisibleNodeCount(), visible);
  std::vector<PTwigNode> all = post;
  all.push_back(tree.RootNode());
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    PTwigNode n = *it;
    uint32_t count = 1, kids = 0, index = 0;
    uint64_t height = n == tree.RootNode() || !tree.IsFilteredOut(n) ? n->NodeHeight : 0;
    for (PTwigNode c = n->FirstChild; c; c = c->NextSibling) {
      EXPECT_EQ(c->Parent, n);
      EXPECT_EQ(c->Index, index++);
      count += c->TotalCount;
      ++kids;
      if (tree.IsNodeExpanded(n) || n == tree.RootNode()) height += c->TotalHeight;
      if (!c->NextSibling) {
        EXPECT_EQ(n->LastChild, c);
      }
    }
    EXPECT_EQ(n->ChildCount, kids);
    EXPECT_EQ(n->TotalCount, count);
    if (n == tree.RootNode()) {
      EXPECT_EQ(n->TotalHeight, std::max<uint64_t>(height, tree.DefaultNodeHeight()));
    } else {
      EXPECT_EQ(n->TotalHeight, height);
    }
  }
}

// Runs work on a thread with a small stack: a walk that recursed once per tree level
// would overflow it on the deep trees the tests build.
inline void OnSmallStack(std::function<void()> work) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 128 * 1024);
  pthread_t thread;
  auto body = [](void* argument) -> void* {
    (*static_cast<std::function<void()>*>(argument))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attributes, body, &work), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
}

inline void* Value(uint64_t v) { return reinterpret_cast<void*>(static_cast<uintptr_t>(v)); }

inline uint64_t ValueOf(TBaseTwigTree& tree, PTwigNode node) {
  uint64_t v;
  std::memcpy(&v, tree.NodeDataPointer(node), sizeof v);
  return v;
}

}  // namespace twigtest
