#pragma once
// A strict JSON reader for documents the program reads back from disk or from
// peers: duplicate keys and nesting beyond a limit are refused (the default
// nlohmann parser silently keeps the last duplicate and recurses without
// bound). Errors of this reader end in " at byte N", N being the 0-based
// offset of the last byte read; syntax errors carry the JSON library's own
// message with its line and column.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace brindle {

// Parses one JSON text. Objects and arrays may nest max_depth levels, the
// outermost counting as the first. Only whitespace may follow the value.
Result<Json> parse_strict_json(std::string_view text, size_t max_depth = 64);

// Field readers for a parsed object. Unknown keys are simply never asked for.
// Each failure names the key: "missing field `k`" or
// "invalid type for field `k`, expected <what>".
Result<std::string> json_get_string(const Json& obj, std::string_view key);
Result<uint64_t> json_get_u64(const Json& obj, std::string_view key);
Result<int64_t> json_get_i64(const Json& obj, std::string_view key);
Result<bool> json_get_bool(const Json& obj, std::string_view key);

}  // namespace brindle
