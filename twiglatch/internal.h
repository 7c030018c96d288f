#pragma once
// Helpers shared by the tree's source files; not part of the interface.
#include <exception>

#include "twiglatch/basetree.h"

namespace twiglatch {

using NS = TTwigNodeState;
using TS = TTwigTreeState;

inline bool Has(PTwigNode node, TTwigNodeState state) { return node->States.Contains(state); }

// Brackets an operation that may raise application events while it holds node pointers.
// When the outermost one ends normally, deletions asked for meanwhile run.
class TTwigOpGuard {
 public:
  explicit TTwigOpGuard(TBaseTwigTree& tree) : FTree(tree), FExceptions(std::uncaught_exceptions()) {
    ++FTree.FOpNesting;
  }
  ~TTwigOpGuard() noexcept(false) {
    if (--FTree.FOpNesting == 0 && !FTree.FDeferred.empty() && std::uncaught_exceptions() == FExceptions)
      FTree.RunDeferredDeletions();
  }
  TTwigOpGuard(const TTwigOpGuard&) = delete;
  TTwigOpGuard& operator=(const TTwigOpGuard&) = delete;

 private:
  TBaseTwigTree& FTree;
  int FExceptions;
};

// Marks an application handler as running: deletions it asks for wait (see TTwigOpGuard).
class TTwigEventScope {
 public:
  explicit TTwigEventScope(TBaseTwigTree& tree) : FTree(tree) { ++FTree.FInEvent; }
  ~TTwigEventScope() { --FTree.FInEvent; }
  TTwigEventScope(const TTwigEventScope&) = delete;
  TTwigEventScope& operator=(const TTwigEventScope&) = delete;

 private:
  TBaseTwigTree& FTree;
};

// Restores a counter whatever way a block is left.
class TNestingRestore {
 public:
  explicit TNestingRestore(uint32_t& value) : FValue(value) { ++FValue; }
  ~TNestingRestore() {
    if (FValue > 0) --FValue;
  }
  TNestingRestore(const TNestingRestore&) = delete;
  TNestingRestore& operator=(const TNestingRestore&) = delete;

 private:
  uint32_t& FValue;
};

}  // namespace twiglatch
