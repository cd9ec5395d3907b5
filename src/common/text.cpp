/*
 * Tests and trims UTF-8 text one decoded character at a time, changes letter case, and prints
 * bytes as hex. The scanning loops have no increment of their own: decode_utf8_at moves the index
 * past each character, which requires valid input. Full lower-casing goes through UTF-16 because
 * ICU's string functions work on it.
 */
#include "common/text.h"

#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <vector>

#include "common/utf8.h"

namespace brindle {

bool is_unicode_white_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2000: case 0x2001: case 0x2002: case 0x2003: case 0x2004: case 0x2005:
    case 0x2006: case 0x2007: case 0x2008: case 0x2009: case 0x200A:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return false;
  }
}

bool is_blank(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (!is_unicode_white_space(decode_utf8_at(s, i))) return false;
  }
  return true;
}

std::string_view trim_white_space(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t next = begin;
    if (!is_unicode_white_space(decode_utf8_at(s, next))) break;
    begin = next;
  }
  // Moves past each character that is not white space, so inner spaces stay: " a b " has begin 1
  // and end 4, giving "a b".
  size_t end = begin;
  for (size_t i = begin; i < s.size();) {
    if (!is_unicode_white_space(decode_utf8_at(s, i))) end = i;
  }
  return s.substr(begin, end - begin);
}

std::string to_lower_full(std::string_view s) {
  if (s.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  int32_t len16 = 0;
  u_strFromUTF8(nullptr, 0, &len16, s.data(), static_cast<int32_t>(s.size()), &status);
  // The sizing call with no buffer reports an overflow in status, and ICU functions do nothing
  // when entered with a failure, so status is cleared before each real call.
  status = U_ZERO_ERROR;
  std::vector<UChar> src(static_cast<size_t>(len16) + 1);
  u_strFromUTF8(src.data(), len16 + 1, nullptr, s.data(), static_cast<int32_t>(s.size()), &status);
  // A failed conversion returns the text unchanged, so callers get no sign of it.
  if (U_FAILURE(status)) return std::string(s);

  status = U_ZERO_ERROR;
  // Measured again because the mapping can lengthen text: İ takes one UTF-16 unit, its lower-case
  // form two.
  const int32_t lower_len = u_strToLower(nullptr, 0, src.data(), len16, "", &status);
  std::vector<UChar> lower(static_cast<size_t>(lower_len) + 1);
  status = U_ZERO_ERROR;
  u_strToLower(lower.data(), lower_len + 1, src.data(), len16, "", &status);
  if (U_FAILURE(status)) return std::string(s);

  status = U_ZERO_ERROR;
  int32_t len8 = 0;
  u_strToUTF8(nullptr, 0, &len8, lower.data(), lower_len, &status);
  std::string out(static_cast<size_t>(len8) + 1, '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), len8 + 1, nullptr, lower.data(), lower_len, &status);
  if (U_FAILURE(status)) return std::string(s);
  // Drops the extra byte that held ICU's terminating zero.
  out.resize(static_cast<size_t>(len8));
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string lower_hex(const void* data, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto* p = static_cast<const unsigned char*>(data);
  std::string out(size * 2, '0');
  for (size_t i = 0; i < size; ++i) {
    // High half first: 0xAF gives 'a', then 'f'.
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 0xf];
  }
  return out;
}

}  // namespace brindle
