// Tree control node store: adds and walks a million nodes and prints the time and memory
// each step takes. Not a test; run it from a release build.
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bench/stopwatch.h"
#include "twiglatch/basetree.h"

using namespace twiglatch;

// Measures two shapes of tree in turn: a flat one made by setting the root count, then one of 1000
// parents filled node by node. Each has its own scope, so the first is destroyed before the second
// is built.
int main(int argc, char** argv) {
  const uint32_t count = argc > 1 ? static_cast<uint32_t>(std::stoul(argv[1])) : 1000000;
  std::printf("%u nodes, node header %u bytes + 8 bytes of user data\n", count, kTwigNodeHeaderSize);
  // Takes in a result from each walk and is printed at the end, so the compiler cannot drop the
  // loops as having no effect.
  uint64_t checksum = 0;
  {
    TBaseTwigTree tree;
    {
      TStopwatch watch("RootNodeCount (no events)");
      tree.SetRootNodeCount(count);
    }
    {
      TStopwatch watch("walk NoInit");
      for (PTwigNode n = tree.FirstNodeNoInit(); n; n = tree.NextNodeNoInit(n)) checksum += n->Index;
    }
    // Does nothing, and is set only after the first walk: the next one then includes the price of
    // calling a handler.
    tree.OnInitNode = [](TBaseTwigTree*, PTwigNode, PTwigNode, TTwigNodeInitStates&) {};
    {
      TStopwatch watch("walk initialising (OnInitNode per node)");
      for (PTwigNode n = tree.FirstNode(); n; n = tree.NextNode(n)) checksum += n->Index;
    }
    {
      TStopwatch watch("walk shown rows");
      for (PTwigNode n = tree.FirstVisibleNodeNoInit(); n; n = tree.NextVisibleNodeNoInit(n)) ++checksum;
    }
    // Declared after tree in the same scope, so it is destroyed first: the line covers Clear but
    // not the tree's own destructor.
    TStopwatch watch("Clear");
    tree.Clear();
  }
  {
    TBaseTwigTree tree;
    const uint32_t parents = 1000;
    {
      TStopwatch watch("AddChildNode, 1000 parents x 999 children");
      tree.BeginUpdate();
      for (uint32_t p = 0; p < parents; ++p) {
        PTwigNode parent = tree.AddChildNode(nullptr, reinterpret_cast<void*>(uintptr_t{p} + 1));
        // Starts at 1 because the parent counts as one of its group: 1000000 / 1000 gives 1000
        // nodes a group, a parent and 999 children. A count below 2000 makes parents only.
        for (uint32_t c = 1; c < count / parents; ++c)
          tree.AddChildNode(parent, reinterpret_cast<void*>(uintptr_t{c} + 1));
      }
      // Inside the timed block, so that work put off until the end of the update is counted too.
      tree.EndUpdate();
    }
    {
      TStopwatch watch("ExpandAll");
      tree.ExpandAll(nullptr);
    }
    std::printf("  shown rows %u, scroll range %lld px, position marks %zu\n", tree.VisibleNodeCount(),
                static_cast<long long>(tree.RangeY()), tree.PositionMarks().size());
    tree.OnCompareNodes = [](TBaseTwigTree* t, PTwigNode a, PTwigNode b, TColumnIndex, int32_t& result) {
      uint64_t x, y;
      // memcpy reads the 8 bytes without asking for any alignment of the node data. The values are
      // compared rather than subtracted, since a 64-bit difference need not fit the 32-bit result.
      std::memcpy(&x, t->NodeDataPointer(a), 8);
      std::memcpy(&y, t->NodeDataPointer(b), 8);
      result = x < y ? 1 : x > y ? -1 : 0;
    };
    {
      TStopwatch watch("SortNodes (descending, every level)");
      tree.SortNodes(0, TSortDirection::sdDescending, true);
    }
    {
      TStopwatch watch("walk every node initialising");
      for (PTwigNode n = tree.FirstNode(); n; n = tree.NextNode(n)) checksum += n->Index;
    }
    int freed = 0;
    // Holds a reference to freed, which is destroyed before tree, so Clear has to run within this
    // scope.
    tree.OnFreeNode = [&](TBaseTwigTree*, PTwigNode) { ++freed; };
    {
      TStopwatch watch("Clear (OnFreeNode per node)");
      tree.Clear();
    }
    std::printf("  freed %d\n", freed);
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak resident %ld KiB (checksum %llu)\n", usage.ru_maxrss, static_cast<unsigned long long>(checksum));
  return 0;
}
