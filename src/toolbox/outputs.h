#pragma once
// Files a tool page hands over for saving, and their validation: the whole
// batch is accepted or refused with one text before any dialog is shown.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace brindle {

inline constexpr size_t kMaxBatchFiles = 50;
inline constexpr size_t kMaxFileBase64Chars = 89'478'504;
inline constexpr size_t kMaxBatchBytes = 67'108'864;
inline constexpr size_t kMaxOutputNameBytes = 200;

struct NativeOutput {
  std::string name;
  std::string body_base64;
};

struct ValidatedOutput {
  std::string name;     // exactly as received
  std::string content;  // decoded bytes
};

// The command argument: an object with both keys as strings (other keys
// ignored) or an array of exactly two strings. Error: the reader's mismatch
// description naming "struct NativeOutput". The texts are moved out of the
// value, never copied.
Result<NativeOutput> read_native_output(Json v);
Result<std::vector<NativeOutput>> read_native_outputs(Json v);

// The name unchanged, or the reason it is refused (to be put into
// "invalid name: {}").
Result<std::string> check_output_name(std::string_view name);

// True for CON, PRN, AUX, NUL, COM1-9, LPT1-9, ASCII letters compared without case.
bool is_reserved_device_name(std::string_view stem);

// U+00B2, U+00B3, U+00B9 or anything in U+2070..U+209F.
bool has_superscript_digit(std::string_view name);

// Count, names, duplicates (full Unicode lower case), sizes and Base64, file
// by file; the first failure refuses the whole batch.
Result<std::vector<ValidatedOutput>> validate_output_batch(const std::vector<NativeOutput>& files);

}  // namespace brindle
