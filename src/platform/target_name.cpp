#include <array>
#include <string>

#include "common/fill_text.h"
#include "common/text.h"
#include "common/utf8.h"
#include "platform/file_ops.h"
#include "platform/file_texts.h"

namespace brindle {

namespace ft = file_texts;

namespace {

// The Windows device names; "com¹" and friends are reserved there as well.
constexpr std::array<std::string_view, 28> kReservedNames = {
    "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6",
    "com7", "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7",
    "lpt8", "lpt9", "com¹", "com²", "com³", "lpt¹", "lpt²", "lpt³"};

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

}  // namespace

Status check_target_name(std::string_view name) {
  if (name.empty()) return err(ft::kNameEmpty);
  if (name == "." || name == "..") return err(ft::kNameIllegal);
  if (name.find_first_of("/\\:") != std::string_view::npos) return err(ft::kNameHasSeparator);
  // Names reach here from JSON and are valid UTF-8; anything else could never
  // be journaled, so it is refused like an illegal name.
  if (!is_valid_utf8(name)) return err(ft::kNameIllegal);
  for (size_t i = 0; i < name.size();) {
    if (is_control(decode_utf8_at(name, i))) return err(ft::kNameHasControl);
  }
  for (char c : {'<', '>', '"', '|', '?', '*'}) {
    if (name.find(c) != std::string_view::npos) return err(fill_text(ft::kNameHasIllegalChar, std::string_view(&c, 1)));
  }
  if (name.back() == '.' || name.back() == ' ') return err(ft::kNameBadEnding);
  const std::string stem = ascii_lower(name.substr(0, name.find('.')));
  for (std::string_view reserved : kReservedNames) {
    if (stem == reserved) return err(fill_text(ft::kNameReserved, stem));
  }
  // Windows counts UTF-16 units; Linux file systems count bytes.
  if (utf16_length(name) > 255 || name.size() > 255) return err(ft::kNameTooLong);
  return ok_status();
}

}  // namespace brindle
