#pragma once
#include <time.h>

#include <cstdint>

namespace brindle {

// Wall-clock milliseconds since the Unix epoch, as stored in every record.
uint64_t now_ms();

// The system's real time in nanoseconds since the Unix epoch: the clock that
// file systems stamp change times with.
int64_t realtime_ns();

// Rounded down; 0 for any time before 1970.
uint64_t timespec_to_ms(const struct timespec& ts);

}  // namespace brindle
