#pragma once
#include <time.h>

#include <cstdint>

namespace brindle {

// Wall-clock milliseconds since the Unix epoch, as stored in every record.
uint64_t now_ms();

// Rounded down; 0 for any time before 1970.
uint64_t timespec_to_ms(const struct timespec& ts);

}  // namespace brindle
