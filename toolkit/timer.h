#pragma once
// A repeating timer on the main loop. It never fires after Stop or after it is destroyed.
#include <functional>

namespace pelmor::toolkit {

class TTimer {
 public:
  explicit TTimer(std::function<void()> onTimer = {});
  ~TTimer();
  TTimer(const TTimer&) = delete;
  TTimer& operator=(const TTimer&) = delete;

  void SetOnTimer(std::function<void()> onTimer) { onTimer_ = std::move(onTimer); }
  // (Re)starts with the interval in milliseconds.
  void Start(unsigned intervalMs);
  void Stop();
  bool Active() const { return source_ != 0; }
  unsigned Interval() const { return interval_; }

 private:
  static int Fire(void* self);

  std::function<void()> onTimer_;
  unsigned source_ = 0;
  unsigned interval_ = 0;
};

}  // namespace pelmor::toolkit
