#pragma once

// Time in tests: how long since a moment, and waiting for a condition with
// a deadline instead of sleeping a fixed time.

#include <chrono>
#include <thread>

namespace tormel::testing {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

inline long msSince(steady::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - start).count());
}

// Polls until check holds or the time is up; answers whether it held.
template <class Check>
bool eventually(Check check, std::chrono::milliseconds timeout = 5s) {
  auto deadline = steady::now() + timeout;
  while (!check()) {
    if (steady::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

}  // namespace tormel::testing
