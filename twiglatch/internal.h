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

// Keeps a node pointer that deferred deletions may free before it reaches the caller.
class TTwigWatch {
 public:
  TTwigWatch(TBaseTwigTree& tree, PTwigNode* slot) : FTree(tree) { FTree.FWatched.push_back(slot); }
  ~TTwigWatch() { FTree.FWatched.pop_back(); }
  TTwigWatch(const TTwigWatch&) = delete;
  TTwigWatch& operator=(const TTwigWatch&) = delete;

 private:
  TBaseTwigTree& FTree;
};

template <typename F>
PTwigNode TBaseTwigTree::Watched(F&& work) {
  PTwigNode result = nullptr;
  TTwigWatch watch(*this, &result);
  {
    TTwigOpGuard guard(*this);
    result = work();
  }
  return result;
}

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
