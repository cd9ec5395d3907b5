/*
 * Converts bytes to Base64 text and back, working in groups of three bytes and four characters.
 * Both directions compute the exact output size first and then write through a pointer, treating
 * the last, possibly padded group separately. The decode table is built from the encoder's
 * alphabet at compile time.
 */
#include "toolbox/base64.h"

#include <array>

namespace brindle {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> make_decode_table() {
  std::array<int8_t, 256> t{};
  // Characters outside the alphabet map to -1. That includes "=", so padding in a wrong place
  // fails like any bad character.
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kDecode = make_decode_table();

}  // namespace

std::string encode_base64(const uint8_t* d, size_t n) {
  // Filled with "=" beforehand, so the tail below writes only data characters; 4 bytes give 8
  // characters.
  std::string out((n + 2) / 3 * 4, '=');
  char* o = out.data();
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    // Bytes 1, 2, 3 form 0x010203, which splits into 0, 16, 8, 3 and gives "AQID".
    const uint32_t v = (uint32_t{d[i]} << 16) | (uint32_t{d[i + 1]} << 8) | d[i + 2];
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  if (n - i == 1) {
    const uint32_t v = uint32_t{d[i]} << 16;
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
  } else if (n - i == 2) {
    const uint32_t v = (uint32_t{d[i]} << 16) | (uint32_t{d[i + 1]} << 8);
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::string> decode_base64_strict(std::string_view t) {
  if (t.size() % 4 != 0) return std::nullopt;
  if (t.empty()) return std::string();
  size_t pad = 0;
  // Reading the second last character is in range, as the text has at least four here. A third "="
  // is refused by the table lookup.
  if (t.back() == '=') pad = t[t.size() - 2] == '=' ? 2 : 1;
  const size_t quads = t.size() / 4;
  std::string out;
  out.resize(quads * 3 - pad);
  auto* o = reinterpret_cast<uint8_t*>(out.data());
  const auto* s = reinterpret_cast<const uint8_t*>(t.data());
  // Every quad but the last holds four data characters.
  for (size_t q = 0; q + 1 < quads; ++q, s += 4) {
    const int a = kDecode[s[0]], b = kDecode[s[1]], c = kDecode[s[2]], e = kDecode[s[3]];
    // The combined value is negative as soon as one of the four is -1.
    if ((a | b | c | e) < 0) return std::nullopt;
    const uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(e);
    *o++ = static_cast<uint8_t>(v >> 16);
    *o++ = static_cast<uint8_t>(v >> 8);
    *o++ = static_cast<uint8_t>(v);
  }
  const int a = kDecode[s[0]], b = kDecode[s[1]];
  if ((a | b) < 0) return std::nullopt;
  if (pad == 2) {
    // Only the top two bits of b carry data: "/w==" (63, 48) decodes to 255, while "/x==" (63, 49)
    // is refused.
    if ((b & 0x0F) != 0) return std::nullopt;
    *o = static_cast<uint8_t>((a << 2) | (b >> 4));
    return out;
  }
  const int c = kDecode[s[2]];
  if (c < 0) return std::nullopt;
  if (pad == 1) {
    // Two bytes fill 16 of the 18 bits, so the lowest two must be zero.
    if ((c & 0x03) != 0) return std::nullopt;
    const uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6);
    o[0] = static_cast<uint8_t>(v >> 16);
    o[1] = static_cast<uint8_t>(v >> 8);
    return out;
  }
  const int e = kDecode[s[3]];
  if (e < 0) return std::nullopt;
  const uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(e);
  o[0] = static_cast<uint8_t>(v >> 16);
  o[1] = static_cast<uint8_t>(v >> 8);
  o[2] = static_cast<uint8_t>(v);
  return out;
}

}  // namespace brindle
