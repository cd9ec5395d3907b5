#pragma once
// Rename rules: how a preview rewrites the name body of every selected file.
// Pure text work: no file, no shared state, no lock.
//
// Calling order: validate_rule once per preview with the selection count, then
// apply_rule once per selected file. apply_rule never fails for a rule that
// passed validate_rule.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace brindle {

inline constexpr size_t RULE_TEXT_MAX_UNITS = 255;  // UTF-16 code units per text field
inline constexpr uint32_t NUMBER_MAX = 999999999;
inline constexpr uint32_t PADDING_MAX = 10;
inline constexpr size_t CHAIN_MAX_RULES = 8;
// Longest name body, in bytes, that applying a rule may build on the way,
// far above any legal name (255 bytes). Each replace member may multiply the
// length by up to 255, so a chain could otherwise grow a body past memory.
inline constexpr size_t RULE_BODY_MAX_BYTES = 4096;

// Field labels used in validation messages.
inline constexpr const char* kLabelPrefix = "前缀";
inline constexpr const char* kLabelSuffix = "后缀";
inline constexpr const char* kLabelFind = "查找文本";
inline constexpr const char* kLabelReplaceWith = "替换文本";
inline constexpr const char* kLabelBaseName = "名称主体";

struct RenameRule {
  struct Affix {
    std::string prefix;
    std::string suffix;
  };
  struct Replace {
    std::string find;
    std::string replace_with;
  };
  struct Number {
    std::string base_name;
    uint32_t start = 0;
    uint32_t padding = 0;
  };
  struct Chain {
    std::vector<RenameRule> rules;  // owned; a member that is a Chain fails validation
  };
  // Index order is the variant number: affix 0, replace 1, number 2, chain 3.
  using Variant = std::variant<Affix, Replace, Number, Chain>;

  Variant value;

  RenameRule() = default;
  RenameRule(Affix r) : value(std::move(r)) {}
  RenameRule(Replace r) : value(std::move(r)) {}
  RenameRule(Number r) : value(std::move(r)) {}
  RenameRule(Chain r) : value(std::move(r)) {}
};

// Reads a rule from the page's JSON (object form with "mode", or array form
// [mode, fields...]). Applies no limit of length, range or nesting. Error: the
// reader's message, e.g. "missing field `mode`" or
// "invalid value: integer `-1`, expected u32".
Result<RenameRule> parse_rename_rule(const Json& j);

// Success, or the first problem found as the text the page shows. For the
// top-level rule pass chain_member = false (member_index unused).
Status validate_rule(const RenameRule& rule, uint64_t selection_count, bool chain_member = false,
                     size_t member_index = 0);

// Length (UTF-16 units) and character check of one text field; the message
// names `label`.
Status check_rule_text(std::string_view text, std::string_view label);

// "链第{}条：{}" with member_index + 1 when chain_member is set, else `message`.
std::string wrap_chain_error(bool chain_member, size_t member_index, std::string message);

// The new name body for the file at `position` (0-based, in the sorted
// selection). No bound on the length; see apply_rule_bounded.
std::string apply_rule(const RenameRule& rule, std::string_view body, uint64_t position);

// As apply_rule, but stops and gives nullopt as soon as the body, or the
// result of any chain member, would exceed max_bytes; no more than about
// max_bytes plus one inserted text is ever held.
std::optional<std::string> apply_rule_bounded(const RenameRule& rule, std::string_view body, uint64_t position,
                                              size_t max_bytes = RULE_BODY_MAX_BYTES);

}  // namespace brindle
