/*
 * Reads the system's wall clock and turns clock readings into unsigned milliseconds, refusing or
 * clamping whatever would come out negative.
 */
#include "telemetry/clock.h"

#include <time.h>

#include "common/fill_text.h"
#include "telemetry/telemetry_texts.h"

namespace brindle::telemetry {

int64_t SystemClock::wall_ms() const {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  // Floor division keeps times before 1970 negative.
  const int64_t ms = static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
  // Half a millisecond before 1970 is tv_sec -1 and tv_nsec 999,500,000, giving -1000 + 999 = -1,
  // which now_unix_ms still refuses.
  return ms;
}

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

uint64_t elapsed_ms(MonoTime start, MonoTime now) {
  // A negative difference would wrap to a huge unsigned value.
  if (start >= now) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

Result<uint64_t> now_unix_ms(const Clock& clock) {
  const int64_t ms = clock.wall_ms();
  if (ms < 0) return err(brindle::ErrorCode::kGeneric, fill_text(kClockBeforeEpoch, kClockBeforeEpochCause));
  return static_cast<uint64_t>(ms);
}

}  // namespace brindle::telemetry
