// Tree states, update brackets, queued change notification and long operations.
#include "twiglatch/basetree.h"
#include "twiglatch/internal.h"

namespace twiglatch {

// Raises OnStateChange only when some bit would really flip, and before FStates is written, so a
// handler still reads the old states. With tsUpdating already set, entering it again leaves
// changing empty and raises nothing.
void TBaseTwigTree::ChangeTreeStates(TTwigTreeStates enter, TTwigTreeStates leave) {
  if (OnStateChange && !FDestroying) {
    const TTwigTreeStates changing = (enter - FStates) + (FStates * leave);
    if (!changing.Empty()) {
      TTwigOpGuard guard(*this);
      TTwigEventScope scope(*this);
      OnStateChange(this, enter, leave);
    }
  }
  // Starts from FStates as the handler left it, so changes made there are built on. A state named
  // in both sets ends up cleared, since leave is taken out last.
  FStates = (FStates + enter) - leave;
}

// Brackets nest by counter, and only the outermost one suspends redrawing. Two nested brackets
// report usBegin, usUpdate, usUpdate, usEnd.
void TBaseTwigTree::BeginUpdate() {
  if (FDestroying) return;
  TTwigOpGuard guard(*this);
  if (FUpdateNesting > 0) {
    FireUpdating(TTwigUpdateState::usUpdate);
  } else {
    FireUpdating(TTwigUpdateState::usBegin);
    if (HandleAllocated()) SuspendRedraw(true);
  }
  ++FUpdateNesting;
  ChangeTreeStates({TS::tsUpdating}, {});
}

void TBaseTwigTree::EndUpdate() {
  // Counted down even during destruction, but not below zero.
  if (FUpdateNesting > 0) --FUpdateNesting;
  if (FDestroying) return;
  TTwigOpGuard guard(*this);
  if (FUpdateNesting == 0 && FStates.Contains(TS::tsUpdating)) {
    if (FStates.Contains(TS::tsUpdateHiddenChildrenNeeded)) {
      UpdateHiddenChildrenFlags();
      // Cleared directly, so OnStateChange does not hear of it.
      FStates.Exclude(TS::tsUpdateHiddenChildrenNeeded);
    }
    ChangeTreeStates({}, {TS::tsUpdating});
    PackSelection();
    InvalidatePositionMarks();
    DoValidatePositionMarks();
    if (HandleAllocated()) UpdateScrollBars(false);
    if (FStates.Contains(TS::tsStructureChangePending))
      FireStructureChange(FPendingStructureNode, FPendingStructureReason);
    // A throwing OnChange handler must not leave redrawing suspended: its exception is kept until
    // sorting and repainting are done, then rethrown.
    std::exception_ptr failure;
    if (FStates.Contains(TS::tsChangePending)) {
      try {
        FireChange(FPendingChangeNode);
      } catch (...) {
        failure = std::current_exception();
      }
    }
    if (FAutoOptions.Contains(TTwigAutoOption::toAutoSort) && AutoSortColumn())
      DoSortNodes(HeaderSortColumn(), HeaderSortDirection(), true);
    if (HandleAllocated()) {
      SuspendRedraw(false);
      Invalidate();
    }
    if (FDesigning) NotifyDesigner();
    if (failure) std::rethrow_exception(failure);
  }
  if (FUpdateNesting > 0) {
    FireUpdating(TTwigUpdateState::usUpdate);
  } else {
    FireUpdating(TTwigUpdateState::usEnd);
    EnsureSelection();
  }
}

// Records a change without raising its change event. A further one before delivery joins the
// pending one and stops its timer, so the delay counts anew from the latest change.
void TBaseTwigTree::QueueChangeEvent(bool structure, PTwigNode node, TChangeReason reason) {
  if (structure) {
    if (!FStates.Contains(TS::tsStructureChangePending))
      ChangeTreeStates({TS::tsStructureChangePending}, {});
    else if (HandleAllocated())
      StopTreeTimer(kStructureChangeTimer);
    // Only the latest node is kept, while the reason builds up: crChildAdded twice stays
    // crChildAdded, a following crChildDeleted makes it crAccumulated, and crIgnore changes
    // nothing.
    FPendingStructureNode = node;
    // Changes of one kind keep their reason; different kinds accumulate.
    if (FPendingStructureReason == TChangeReason::crIgnore)
      FPendingStructureReason = reason;
    else if (reason != TChangeReason::crIgnore && reason != FPendingStructureReason)
      FPendingStructureReason = TChangeReason::crAccumulated;
  } else {
    if (FStates.Contains(TS::tsChangePending)) {
      if (HandleAllocated()) StopTreeTimer(kChangeTimer);
    } else {
      ChangeTreeStates({TS::tsChangePending}, {});
    }
    FPendingChangeNode = node;
  }
}

void TBaseTwigTree::NodeChanged(PTwigNode node) {
  TTwigOpGuard guard(*this);
  QueueChangeEvent(false, node, TChangeReason::crIgnore);
  // Inside an update bracket the queued change waits for the outermost EndUpdate.
  if (FUpdateNesting > 0) return;
  if (FChangeDelay == 0 || FStates.Contains(TS::tsSynchMode))
    FireChange(node);
  else
    StartTreeTimer(kChangeTimer, FChangeDelay);
}

void TBaseTwigTree::StructureChanged(PTwigNode node, TChangeReason reason) {
  TTwigOpGuard guard(*this);
  QueueChangeEvent(true, node, reason);
  if (FUpdateNesting > 0) return;
  if (FChangeDelay == 0 || FStates.Contains(TS::tsSynchMode))
    FireStructureChange(node, reason);
  else
    StartTreeTimer(kStructureChangeTimer, FChangeDelay);
}

// Delivers from the pending fields, because the timer carries only its id; other ids are ignored.
void TBaseTwigTree::TimerFired(int id) {
  TTwigOpGuard guard(*this);
  if (id == kChangeTimer)
    FireChange(FPendingChangeNode);
  else if (id == kStructureChangeTimer)
    FireStructureChange(FPendingStructureNode, FPendingStructureReason);
}

void TBaseTwigTree::FireChange(PTwigNode node) {
  // Stopped first so that a running timer does not deliver the same change again.
  StopTreeTimer(kChangeTimer);
  if (OnChange && !FDestroying) {
    TTwigEventScope scope(*this);
    OnChange(this, node);
  }
  ChangeTreeStates({}, {TS::tsChangePending});
  FPendingChangeNode = nullptr;
}

void TBaseTwigTree::FireStructureChange(PTwigNode node, TChangeReason reason) {
  if (HandleAllocated()) StopTreeTimer(kStructureChangeTimer);
  // A tree being destroyed tells its application only of the nodes it frees.
  if (OnStructureChange && !FDestroying) {
    TTwigEventScope scope(*this);
    OnStructureChange(this, node, reason);
  }
  ChangeTreeStates({}, {TS::tsStructureChangePending});
  FPendingStructureNode = nullptr;
  // Back to crIgnore so the next queued change starts with its own reason.
  FPendingStructureReason = TChangeReason::crIgnore;
}

void TBaseTwigTree::FireUpdating(TTwigUpdateState state) {
  if (!OnUpdating) return;
  TTwigEventScope scope(*this);
  OnUpdating(this, state);
}

void TBaseTwigTree::BeginOperation(TTwigOperationKind kind) {
  ++FOperationNesting;
  if (OnStartOperation) {
    TTwigEventScope scope(*this);
    OnStartOperation(this, kind);
  }
  // Only the outermost operation clears the flag, so starting a nested one keeps a cancellation
  // already set during the outer one.
  if (FOperationNesting == 1) FOperationCanceled = false;
}

void TBaseTwigTree::EndOperation(TTwigOperationKind kind) {
  // Lowered before the event, so an OnEndOperation handler sees the count without this operation.
  --FOperationNesting;
  if (OnEndOperation) {
    TTwigEventScope scope(*this);
    OnEndOperation(this, kind);
  }
}

void TBaseTwigTree::StopValidation() { ChangeTreeStates({TS::tsStopValidation}, {TS::tsUseCache}); }

// Sets flags and computes nothing itself; in EndUpdate the call to DoValidatePositionMarks follows
// it.
void TBaseTwigTree::InvalidatePositionMarks() {
  ChangeTreeStates({TS::tsValidationNeeded}, {TS::tsUseCache});
  FRowIndexStale = true;
}

}  // namespace twiglatch
