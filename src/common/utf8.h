#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace brindle {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s);

// The length (1 to 3) of the character cut short at the end of `s`: the
// first bytes of a valid character, its last ones missing. 0 when `s` does
// not end so (whether or not the rest of `s` is valid).
size_t cut_utf8_tail_length(std::string_view s);

// Decodes one code point at s[pos] from valid UTF-8 and advances pos.
// Precondition: s is valid UTF-8 and pos < s.size().
char32_t decode_utf8_at(std::string_view s, size_t& pos);

void append_utf8(std::string& out, char32_t cp);

// Number of UTF-16 code units the valid UTF-8 text would take.
size_t utf16_length(std::string_view s);

// Replaces every invalid sequence with U+FFFD; only for display texts.
std::string to_utf8_lossy(std::string_view s);

}  // namespace brindle
