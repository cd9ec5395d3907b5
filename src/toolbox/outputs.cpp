/*
 * Reads page-supplied JSON into pairs of name and Base64 text, then checks a batch of them and
 * decodes it to bytes in memory. The readers test only the shape of the JSON; the limits on names,
 * counts and sizes are applied afterwards by validate_output_batch, which asks check_output_name
 * about the files in turn. Nothing here keeps state between calls, and a failure returns an error
 * in place of a partial list.
 */
#include "toolbox/outputs.h"

#include <array>
#include <unordered_set>

#include "common/fill_text.h"
#include "common/json_expect.h"
#include "common/text.h"
#include "common/utf8.h"
#include "common/base64.h"
#include "toolbox/toolbox_texts.h"

namespace brindle {

namespace t = toolbox_text;

namespace {

// Entries must be upper case: is_reserved_device_name folds the stem only, so a lower-case entry
// would never match.
constexpr std::array<std::string_view, 22> kReservedDeviceNames = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

// With both separators refused, an accepted name stays a single path component when it is appended
// to a folder.
bool is_forbidden(char32_t cp) {
  if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return true;
  switch (cp) {
    case U'/': case U'\\': case U'"': case U'*': case U':': case U'<': case U'>': case U'?': case U'|':
      return true;
    default:
      return false;
  }
}

Error invalid_name(const std::string& reason) {
  return err(ErrorCode::kInvalidArgument, fill_text(t::kInvalidNameTemplate, reason));
}

}  // namespace

Result<NativeOutput> read_native_output(Json v) {
  Json* name = nullptr;
  Json* body = nullptr;
  if (v.is_object()) {
    auto n = v.find("name");
    if (n == v.end()) return err(ErrorCode::kInvalidArgument, "missing field `name`");
    auto b = v.find("body_base64");
    if (b == v.end()) return err(ErrorCode::kInvalidArgument, "missing field `body_base64`");
    name = &*n;
    body = &*b;
  } else if (v.is_array()) {
    if (v.size() != 2)
      return err(ErrorCode::kInvalidArgument,
                 "invalid length " + std::to_string(v.size()) + ", expected struct NativeOutput with 2 elements");
    name = &v[0];
    body = &v[1];
  } else {
    return err(ErrorCode::kInvalidArgument, json_invalid_type(v, "struct NativeOutput"));
  }
  // Both pointers are set on every branch that gets here. The type test must come before get_ref
  // below, and a bad name is reported ahead of a bad body.
  for (const Json* text : {name, body})
    if (!text->is_string()) return err(ErrorCode::kInvalidArgument, json_invalid_type(*text, "a string"));
  return NativeOutput{std::move(name->get_ref<std::string&>()), std::move(body->get_ref<std::string&>())};
}

// An empty array reads as an empty list; it is validate_output_batch that refuses it.
Result<std::vector<NativeOutput>> read_native_outputs(Json v) {
  if (!v.is_array()) return err(ErrorCode::kInvalidArgument, json_invalid_type(v, "a sequence"));
  std::vector<NativeOutput> out;
  out.reserve(v.size());
  for (Json& item : v) {
    auto o = read_native_output(std::move(item));
    if (!o) return std::move(o).take_error();
    out.push_back(std::move(*o));
  }
  return out;
}

bool is_reserved_device_name(std::string_view stem) {
  for (std::string_view reserved : kReservedDeviceNames) {
    if (reserved.size() != stem.size()) continue;
    bool same = true;
    for (size_t i = 0; i < stem.size() && same; ++i) {
      char c = stem[i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
      same = c == reserved[i];
    }
    if (same) return true;
  }
  return false;
}

bool has_superscript_digit(std::string_view name) {
  // decode_utf8_at moves i past the character it reads. The text must already be valid UTF-8,
  // which check_output_name tests before calling this.
  for (size_t i = 0; i < name.size();) {
    const char32_t cp = decode_utf8_at(name, i);
    if (cp == 0xB2 || cp == 0xB3 || cp == 0xB9 || (cp >= 0x2070 && cp <= 0x209F)) return true;
  }
  return false;
}

Result<std::string> check_output_name(std::string_view name) {
  if (name.empty()) return err(ErrorCode::kInvalidArgument, t::kEmptyName);
  if (name.size() > kMaxOutputNameBytes) return err(ErrorCode::kInvalidArgument, t::kNameTooLong);
  // Names come from JSON texts; a name that is not UTF-8 could not be shown
  // or checked, so it counts as holding a forbidden character.
  if (!is_valid_utf8(name)) return err(ErrorCode::kInvalidArgument, t::kForbiddenChar);
  std::vector<char32_t> cps;
  for (size_t i = 0; i < name.size();) cps.push_back(decode_utf8_at(name, i));
  // The final-dot rule also refuses "." and "..". front() and back() need the empty name to be
  // ruled out above.
  if (is_unicode_white_space(cps.front()) || is_unicode_white_space(cps.back()) || cps.back() == U'.')
    return err(ErrorCode::kInvalidArgument, t::kTrailingDotSpace);
  for (char32_t cp : cps)
    if (is_forbidden(cp)) return err(ErrorCode::kInvalidArgument, t::kForbiddenChar);
  // The stem ends at the first dot, not the last: "nul.tar.gz" gives "nul" and is refused, while
  // ".nul" gives an empty stem and passes this test.
  const std::string_view stem = name.substr(0, name.find('.'));
  if (!stem.empty() && is_reserved_device_name(stem)) return err(ErrorCode::kInvalidArgument, t::kReservedName);
  if (has_superscript_digit(name)) return err(ErrorCode::kInvalidArgument, t::kSuperscriptDigit);
  return std::string(name);
}

Result<std::vector<ValidatedOutput>> validate_output_batch(const std::vector<NativeOutput>& files) {
  if (files.empty() || files.size() > kMaxBatchFiles)
    return err(ErrorCode::kInvalidArgument, fill_text(t::kBatchSizeTemplate, std::to_string(kMaxBatchFiles)));
  std::vector<ValidatedOutput> out;
  out.reserve(files.size());
  std::unordered_set<std::string> seen;
  size_t total = 0;
  for (const NativeOutput& f : files) {
    if (auto n = check_output_name(f.name); !n) return invalid_name(n.error());
    if (!seen.insert(to_lower_full(f.name)).second) return err(ErrorCode::kAlreadyExists, t::kDuplicateNames);
    // Testing the encoded length first avoids decoding an oversized text. The batch limit below
    // still matters for a single file: 89,478,504 characters can decode to 67,108,878 bytes, 14
    // above it.
    if (f.body_base64.size() > kMaxFileBase64Chars) return err(ErrorCode::kTooLarge, t::kFileTooLarge);
    auto content = decode_base64_strict(f.body_base64);
    if (!content) return err(ErrorCode::kInvalidArgument, t::kInvalidBase64Body);
    total += content->size();
    if (total > kMaxBatchBytes) return err(ErrorCode::kTooLarge, t::kBatchTooLarge);
    out.push_back(ValidatedOutput{f.name, std::move(*content)});
  }
  return out;
}

}  // namespace brindle
