#pragma once
// The main loop of a window test run until what the test waits for has happened: every
// wait has a time limit of its own (in time, not in turns of the loop, which a loaded
// machine stretches), so a test that waits in vain fails instead of hanging.
#include <chrono>
#include <functional>
#include <thread>

#include "toolkit/mainloop.h"

namespace pelmor::toolkit::test {

// Runs pending events until done() holds; false once the limit has passed without it.
inline bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    ProcessPendingEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A test file's PumpUntil with the limit its waits usually take:
//   const TPumpUntil PumpUntil{std::chrono::seconds(60)};
// PumpUntil(done) then waits up to that limit, PumpUntil(done, limit) up to another.
struct TPumpUntil {
  std::chrono::milliseconds Limit;
  bool operator()(const std::function<bool()>& done) const { return test::PumpUntil(done, Limit); }
  bool operator()(const std::function<bool()>& done, std::chrono::milliseconds limit) const {
    return test::PumpUntil(done, limit);
  }
};

}  // namespace pelmor::toolkit::test
