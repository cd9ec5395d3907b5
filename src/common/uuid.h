#pragma once
#include <cstddef>
#include <string>

namespace brindle {

// Fills buf from getrandom(2); blocks only until the kernel pool is seeded.
void random_bytes(void* buf, size_t len);

// A random version-4 UUID in lower-case hyphenated text (36 characters).
std::string new_uuid_v4();

}  // namespace brindle
