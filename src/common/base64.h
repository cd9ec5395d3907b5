#pragma once
// Standard Base64 (RFC 4648 section 4, '+' '/' alphabet, '=' padding).
//
// The decoder is strict where general-purpose decoders are lenient: no white
// space, no line breaks, length a multiple of four, padding only at the end
// and only where needed, and the unused low bits of the last symbol zero, so
// each byte string has exactly one accepted encoding.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brindle {

std::string base64_encode(std::string_view bytes);

// nullopt for any text that is not the canonical encoding of some bytes.
std::optional<std::string> base64_decode_strict(std::string_view text);

// The exact decoded length of a text of `text_len` characters ending in
// `padding` '=' characters, for limits checked before decoding.
inline uint64_t base64_decoded_size(uint64_t text_len, unsigned padding) {
  return text_len / 4 * 3 - padding;
}

}  // namespace brindle
