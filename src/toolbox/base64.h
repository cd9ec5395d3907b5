#pragma once
// Standard Base64 (RFC 4648 section 4, "=" padding), strict in what it reads:
// a text is accepted only when it is exactly what encode_base64 writes for
// some bytes. No white space, no URL-safe characters, no missing or extra
// padding, and the unused low bits of the last data character must be zero.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindle {

std::string encode_base64(const uint8_t* data, size_t size);
inline std::string encode_base64(std::string_view bytes) {
  return encode_base64(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// The decoded bytes, or nullopt for any text that is not canonical Base64.
// The empty text decodes to no bytes.
std::optional<std::string> decode_base64_strict(std::string_view text);

}  // namespace brindle
