#pragma once
// Internal: reading a journal file into memory and splitting it into lines,
// shared by the journal reader and the history import.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace brindle {

inline constexpr const char* kInvalidUtf8Text = "stream did not contain valid UTF-8";

// The whole regular file as valid UTF-8 text. Errors are the system's error
// text, or kInvalidUtf8Text. Links are not followed and a FIFO never blocks.
Result<std::string> read_utf8_file(const std::filesystem::path& path);

// Splits at '\n', removing a '\r' right before it; a non-empty remainder after
// the last '\n' is a line too. Line i of the result has number i + 1.
std::vector<std::string_view> split_journal_lines(std::string_view text);

}  // namespace brindle
