/*
 * Converts request ids between 16 bytes and UUID text, and hashes them. parse_request_id picks the
 * accepted form by length, checks and strips any wrapper and leaves the digits to parse_digits,
 * which relies on that length to fill the id exactly. format_request_id writes one spelling, lower
 * case with hyphens, whichever form was parsed.
 */
#include "toolbox/request_id.h"

#include <cstring>

#include "common/text.h"

namespace brindle {

namespace {

// 32 digits, with hyphens exactly at the positions of the 8-4-4-4-12 form
// when `hyphens` is set.
std::optional<RequestId> parse_digits(std::string_view s, bool hyphens) {
  RequestId id{};
  size_t digit = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (hyphens && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (s[i] != '-') return std::nullopt;
      continue;
    }
    const int v = hex_digit_value(s[i]);
    if (v < 0) return std::nullopt;
    // The high half comes first and is ORed into a zeroed byte: "a7" sets 0xA0, then 0xA7.
    id[digit / 2] = static_cast<uint8_t>(id[digit / 2] | (digit % 2 == 0 ? v << 4 : v));
    ++digit;
  }
  return id;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::optional<RequestId> parse_request_id(std::string_view t) {
  switch (t.size()) {
    case 32:
      return parse_digits(t, false);
    case 36:
      return parse_digits(t, true);
    case 38:
      if (t.front() != '{' || t.back() != '}') return std::nullopt;
      return parse_digits(t.substr(1, 36), true);
    case 45:
      if (!iequals_ascii(t.substr(0, 9), "urn:uuid:")) return std::nullopt;
      return parse_digits(t.substr(9), true);
    default:
      return std::nullopt;
  }
}

std::string format_request_id(const RequestId& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < id.size(); ++i) {
    // At two digits per byte, these hyphens land at text positions 8, 13, 18 and 23, where
    // parse_digits expects them.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[id[i] >> 4];
    out += kHex[id[i] & 0xF];
  }
  return out;
}

size_t RequestIdHash::operator()(const RequestId& id) const noexcept {
  uint64_t a, b;
  std::memcpy(&a, id.data(), 8);
  std::memcpy(&b, id.data() + 8, 8);
  // Multiplying one half first keeps ids with two equal halves from all hashing to 0, as a plain
  // XOR would.
  return static_cast<size_t>(a * 0x9E3779B97F4A7C15ull ^ b);
}

}  // namespace brindle
