/*
 * Reads the real-time clock and converts its seconds and nanoseconds to one integer.
 */
#include "common/time_util.h"

namespace brindle {

uint64_t timespec_to_ms(const struct timespec& ts) {
  // A negative count cast to unsigned would become a huge time.
  if (ts.tv_sec < 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint64_t now_ms() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return timespec_to_ms(ts);
}

int64_t realtime_ns() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace brindle
