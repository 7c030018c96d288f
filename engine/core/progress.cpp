/*
 * Turns a cancelled sink into an ECancelled exception, raised through the sink itself or through a
 * per-thread pointer that nested scopes set and restore.
 */
#include "engine/core/progress.h"

#include "engine/core/errors.h"

namespace pelmor {

void TProgressSink::Report(int32_t phase, int64_t done, int64_t total) {
  if (Cancelled()) throw ECancelled("Stopped");
  if (OnProgress) OnProgress(phase, done, total);
}

namespace {
thread_local const TProgressSink* currentStop = nullptr;
}  // namespace

TStopScope::TStopScope(const TProgressSink* sink) noexcept : previous_(currentStop) {
  if (sink != nullptr) currentStop = sink;
}

// Correct only if scopes end in reverse order on their own thread.
TStopScope::~TStopScope() { currentStop = previous_; }

void CheckStop() {
  if (currentStop != nullptr && currentStop->Cancelled()) throw ECancelled("Stopped");
}

}  // namespace pelmor
