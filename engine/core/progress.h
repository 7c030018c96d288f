#pragma once
// Progress reporting and cancellation of long operations.
#include <atomic>
#include <cstdint>
#include <functional>

namespace pelmor {

using TProgressEvent = std::function<void(int32_t phase, int64_t done, int64_t total)>;

// One per job. Cancel() may be called from any thread; Report() is where a
// cancellation takes effect.
class TProgressSink {
 public:
  TProgressSink() = default;
  TProgressSink(const TProgressSink&) = delete;
  TProgressSink& operator=(const TProgressSink&) = delete;

  // Raises ECancelled "Stopped" once cancelled (without calling the callback);
  // otherwise passes the three values to OnProgress when one is assigned.
  void Report(int32_t phase, int64_t done, int64_t total);
  // Sets the flag for good.
  void Cancel() noexcept { cancelled_.store(true, std::memory_order_relaxed); }
  bool Cancelled() const noexcept { return cancelled_.load(std::memory_order_relaxed); }

  // Called on the reporting thread; may be empty.
  TProgressEvent OnProgress;

 private:
  std::atomic<bool> cancelled_{false};
};

// Names the stop flag of the work running on this thread for as long as it lives, so that
// loops deep inside the readers (over groups, records, tables, blocks), which are handed no
// sink, can still end soon after a stop. Scopes nest; a scope with a null sink leaves the
// enclosing one in effect, so a callee handed no sink never hides its caller's.
class TStopScope {
 public:
  explicit TStopScope(const TProgressSink* sink) noexcept;
  ~TStopScope();
  TStopScope(const TStopScope&) = delete;
  TStopScope& operator=(const TStopScope&) = delete;

 private:
  const TProgressSink* previous_;
};

// Raises ECancelled "Stopped" when the sink of this thread's innermost TStopScope has been
// cancelled; does nothing outside a scope. Cheap: one relaxed load.
void CheckStop();

}  // namespace pelmor
