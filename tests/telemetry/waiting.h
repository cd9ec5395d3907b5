#pragma once
// Waiting in tests on a shared, possibly overloaded machine: a test waits for
// the event it looks for, up to a bound no loaded machine reaches, and never
// judges how fast something happened.
#include <chrono>
#include <thread>

namespace brindle::telemetry::testing {

inline constexpr std::chrono::seconds kPatience{60};

// True as soon as `done()` holds; false when it still does not after kPatience.
template <class Pred>
bool eventually(Pred done) {
  const auto end = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace brindle::telemetry::testing
