#pragma once
// Typed reads of JSON values with type-mismatch messages in the usual JSON
// reader style, e.g. "invalid type: string \"x\", expected u32" or
// "invalid value: integer `-1`, expected u32". Used by readers of command
// arguments, whose texts the page shows.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace brindle {

// Shortest round-trip text of a double as JSON readers print it: "1.0",
// "0.0001", "1e20", "1.8446744073709552e19".
std::string json_float_text(double v);

// Most characters of a value that a message quotes: an argument of many MiB
// must not come back as an error text of many MiB.
inline constexpr size_t kMaxQuotedChars = 200;

// The first kMaxQuotedChars characters (code points) of `s` followed by "…",
// or `s` itself when it is no longer. A UTF-8 sequence is never cut.
std::string message_excerpt(std::string_view s);

// A text quoted for a message: quote, backslash and control characters
// escaped; only its message_excerpt() is quoted.
std::string json_quote_debug(std::string_view s);

// How a value is named in a mismatch message: `string "x"`, "integer `5`",
// "floating point `1.0`", "boolean `true`", "null", "map", "sequence".
std::string json_unexpected(const Json& v);

// "invalid type: {unexpected}, expected {expected}"
std::string json_invalid_type(const Json& v, std::string_view expected);
// "invalid value: {unexpected}, expected {expected}"
std::string json_invalid_value(const Json& v, std::string_view expected);

Result<std::string> read_json_string(const Json& v);  // expected "a string"
Result<bool> read_json_bool(const Json& v);           // expected "a boolean"
Result<uint32_t> read_json_u32(const Json& v);        // integers 0..=u32::MAX only
Result<uint64_t> read_json_u64(const Json& v);
Result<double> read_json_f64(const Json& v);          // integers are taken as numbers too
Result<std::vector<uint32_t>> read_json_u32_seq(const Json& v);  // expected "a sequence"
Result<std::vector<uint64_t>> read_json_u64_seq(const Json& v);

}  // namespace brindle
