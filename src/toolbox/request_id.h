#pragma once
// The page's online request ids: UUIDs read from text, compared by their 16
// bytes, so every accepted spelling of one UUID is the same id.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brindle {

using RequestId = std::array<uint8_t, 16>;

// Accepts exactly: 32 hex digits; 8-4-4-4-12; that inside "{" "}"; that behind
// "urn:uuid:" (prefix letters of either case). Hex digits of either case.
std::optional<RequestId> parse_request_id(std::string_view text);

// Lower-case hyphenated form (36 characters).
std::string format_request_id(const RequestId& id);

struct RequestIdHash {
  size_t operator()(const RequestId& id) const noexcept;
};

}  // namespace brindle
