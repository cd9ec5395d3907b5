#pragma once
// A clock a test drives: the monotonic reading moves only when told to, and
// the wall reading is whatever the test sets.
#include <atomic>
#include <chrono>

#include "telemetry/clock.h"

namespace brindle::telemetry::testing {

class ManualClock final : public Clock {
 public:
  MonoTime monotonic() const override { return base_ + std::chrono::milliseconds(mono_ms_.load()); }
  int64_t wall_ms() const override { return wall_ms_.load(); }

  void advance(std::chrono::milliseconds d) {
    mono_ms_ += d.count();
    wall_ms_ += d.count();
  }
  void set_wall(int64_t ms) { wall_ms_ = ms; }

 private:
  MonoTime base_ = std::chrono::steady_clock::now();
  std::atomic<int64_t> mono_ms_{0};
  std::atomic<int64_t> wall_ms_{1'700'000'000'000};
};

// Real monotonic time, a wall clock shifted by a settable offset.
class ShiftedClock final : public Clock {
 public:
  MonoTime monotonic() const override { return std::chrono::steady_clock::now(); }
  int64_t wall_ms() const override { return system_clock().wall_ms() + offset_ms_.load(); }
  void shift(int64_t ms) { offset_ms_ += ms; }

 private:
  std::atomic<int64_t> offset_ms_{0};
};

}  // namespace brindle::telemetry::testing
