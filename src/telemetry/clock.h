#pragma once
// The one clock of telemetry and its timing. Production uses SystemClock and
// the default Timing; tests inject a clock whose wall time they set (before
// 1970, or months ahead for expiry) and timings in milliseconds.
#include <chrono>
#include <cstdint>

#include "common/result.h"

namespace brindle::telemetry {

using MonoTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  // Never goes back. Waits of the worker are measured against it, so a test
  // clock must advance with real time (an offset is fine).
  virtual MonoTime monotonic() const = 0;
  // Wall-clock milliseconds since the Unix epoch; negative before 1970.
  virtual int64_t wall_ms() const = 0;
};

class SystemClock final : public Clock {
 public:
  MonoTime monotonic() const override { return std::chrono::steady_clock::now(); }
  int64_t wall_ms() const override;
};

const Clock& system_clock();

// Whole milliseconds from `start` to `now`; a start after now counts as 0.
uint64_t elapsed_ms(MonoTime start, MonoTime now);

// now_unix_ms: the wall clock, or "telemetry: clock before epoch: {}".
Result<uint64_t> now_unix_ms(const Clock& clock);

struct Timing {
  std::chrono::milliseconds command_wait{30'000};
  std::chrono::milliseconds heartbeat_interval{60'000};
  std::chrono::milliseconds retry_delay_min{30'000};
  std::chrono::milliseconds retry_delay_max{300'000};
  std::chrono::milliseconds sweep_interval_min{30'000};
  std::chrono::milliseconds connect_timeout{3'000};
  std::chrono::milliseconds request_timeout{5'000};
  uint64_t session_retention_ms = 7'776'000'000ull;  // 90 days
};

}  // namespace brindle::telemetry
