/*
 * Draws bytes from the kernel's random source and formats sixteen of them as a version 4 UUID.
 */
#include "common/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace brindle {

void random_bytes(void* buf, size_t len) {
  auto* p = static_cast<unsigned char*>(buf);
  while (len > 0) {
    const ssize_t n = getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no safe fallback for ids and keys
    }
    // getrandom may deliver fewer bytes than asked, so the loop requests the rest.
    p += n;
    len -= static_cast<size_t>(n);
  }
}

std::string new_uuid_v4() {
  uint8_t b[16];
  random_bytes(b, sizeof b);
  // Fixes the version digit to 4: 0xFF becomes 0x4F.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  // Fixes the variant bits, so this digit is 8, 9, a or b.
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += hex[b[i] >> 4];
    s += hex[b[i] & 0x0F];
  }
  return s;
}

}  // namespace brindle
