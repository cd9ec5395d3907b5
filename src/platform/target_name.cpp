#include <array>
#include <string>

#include "common/text.h"
#include "common/utf8.h"
#include "platform/file_ops.h"
#include "platform/file_texts.h"

namespace brindle {

namespace {

// The Windows device names; "com¹" and friends are reserved there as well.
constexpr std::array<std::string_view, 28> kReservedNames = {
    "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6",
    "com7", "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7",
    "lpt8", "lpt9", "com¹", "com²", "com³", "lpt¹", "lpt²", "lpt³"};

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

}  // namespace

Status check_target_name(std::string_view name) {
  if (name.empty()) return err("名称为空");
  if (name == "." || name == "..") return err("非法名称");
  if (name.find_first_of("/\\:") != std::string_view::npos) return err("包含路径分隔符或盘符");
  // Names reach here from JSON and are valid UTF-8; anything else could never
  // be journaled, so it is refused like an illegal name.
  if (!is_valid_utf8(name)) return err("非法名称");
  for (size_t i = 0; i < name.size();) {
    if (is_control(decode_utf8_at(name, i))) return err("包含控制字符");
  }
  for (char c : {'<', '>', '"', '|', '?', '*'}) {
    if (name.find(c) != std::string_view::npos) return err(std::string("包含非法字符 ") + c);
  }
  if (name.back() == '.' || name.back() == ' ') return err("不能以点或空格结尾");
  const std::string stem = ascii_lower(name.substr(0, name.find('.')));
  for (std::string_view reserved : kReservedNames) {
    if (stem == reserved) return err("保留设备名 " + stem);
  }
  // Windows counts UTF-16 units; Linux file systems count bytes.
  if (utf16_length(name) > 255 || name.size() > 255) return err(file_texts::kNameTooLong);
  return ok_status();
}

}  // namespace brindle
