#pragma once
// Unicode text helpers on UTF-8 strings.
#include <cstddef>
#include <string>
#include <string_view>

namespace brindle {

// The Unicode White_Space property (25 code points).
bool is_unicode_white_space(char32_t cp);

// True when the valid UTF-8 text is empty or holds only White_Space characters.
bool is_blank(std::string_view s);

// Removes leading and trailing White_Space characters.
std::string_view trim_white_space(std::string_view s);

// Full Unicode lower-case mapping (root locale: final sigma, İ -> i̇) of valid
// UTF-8 text. Used only for comparing; the result is never written back.
std::string to_lower_full(std::string_view s);

// Lower-cases ASCII A-Z only.
std::string ascii_lower(std::string_view s);

// The bytes as lower-case hexadecimal digits, two per byte.
std::string lower_hex(const void* data, size_t size);

// The value of one hexadecimal digit (0-9, a-f, A-F), or -1 for any other
// character.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace brindle
