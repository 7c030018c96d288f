#include "toolkit/timer.h"

#include <glibmm/main.h>

#include "toolkit/mainloop.h"

namespace pelmor::toolkit {

TTimer::TTimer(std::function<void()> onTimer) : onTimer_(std::move(onTimer)) {}

TTimer::~TTimer() { Stop(); }

void TTimer::Start(unsigned intervalMs) {
  Stop();
  interval_ = intervalMs;
  // The connection is kept by its source id so that Stop can end it from anywhere.
  source_ = g_timeout_add(intervalMs, reinterpret_cast<GSourceFunc>(&TTimer::Fire), this);
}

void TTimer::Stop() {
  if (source_) g_source_remove(source_);
  source_ = 0;
}

int TTimer::Fire(void* self) {
  auto* timer = static_cast<TTimer*>(self);
  Guarded("timer", [&] {
    if (timer->onTimer_) timer->onTimer_();
  });
  // The handler may have stopped or destroyed the timer: GLib ignores the answer for a
  // source that was removed meanwhile, so the timer is not read again here.
  return G_SOURCE_CONTINUE;
}

}  // namespace pelmor::toolkit
