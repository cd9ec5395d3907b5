#include "engine/rules.h"

#include <algorithm>
#include <array>
#include <limits>

#include "common/json_expect.h"
#include "common/utf8.h"

namespace brindle {
namespace {

constexpr size_t kModeCount = 4;
constexpr std::array<const char*, kModeCount> kModes = {"affix", "replace", "number", "chain"};
constexpr std::array<const char*, kModeCount> kVariantSeqExpect = {
    "struct variant RenameRule::Affix with 2 elements",
    "struct variant RenameRule::Replace with 2 elements",
    "struct variant RenameRule::Number with 3 elements",
    "struct variant RenameRule::Chain with 1 element",
};
constexpr std::array<std::array<const char*, 3>, kModeCount> kFields = {{
    {"prefix", "suffix", nullptr},
    {"find", "replace_with", nullptr},
    {"base_name", "start", "padding"},
    {"rules", nullptr, nullptr},
}};
constexpr std::array<size_t, kModeCount> kFieldCount = {2, 2, 3, 1};

constexpr const char* kRuleExpect = "internally tagged enum RenameRule";
constexpr const char* kUnknownModeTail = ", expected one of `affix`, `replace`, `number`, `chain`";
// Reading recurses per chain level; validation refuses any nesting, so a
// bound far above the useful depth only guards the stack.
constexpr int kMaxReadDepth = 64;

constexpr const char* kFindEmpty = "查找文本为空";
constexpr const char* kStartRangeFmt = "起始编号须在 1..=";
constexpr const char* kPaddingRangeFmt = "编号位数须在 1..=";
constexpr const char* kNestedChain = "不允许嵌套链";
constexpr const char* kChainEmpty = "规则链为空";

std::string missing_field(const char* name) { return std::string("missing field `") + name + "`"; }

// The mode may be a variant number only for members of "rules".
Result<size_t> read_mode(const Json& v, bool nested) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    for (size_t i = 0; i < kModeCount; ++i)
      if (s == kModes[i]) return i;
    return err("unknown variant `" + message_excerpt(s) + "`" + kUnknownModeTail);
  }
  if (nested && v.is_number_unsigned()) {  // a negative number stays a type mismatch
    const uint64_t i = v.get<uint64_t>();
    if (i < kModeCount) return static_cast<size_t>(i);
    return err(json_invalid_value(v, "variant index 0 <= i < 4"));
  }
  return err(json_invalid_type(v, "variant identifier"));
}

Result<RenameRule> read_rule(const Json& j, bool nested, int depth);

RenameRule empty_rule(size_t mode) {
  switch (mode) {
    case 0: return RenameRule::Affix{};
    case 1: return RenameRule::Replace{};
    case 2: return RenameRule::Number{};
    default: return RenameRule::Chain{};
  }
}

Status set_text(std::string& out, const Json& v) {
  auto r = read_json_string(v);
  if (!r) return std::move(r).take_error();
  out = std::move(*r);
  return {};
}

Status set_u32(uint32_t& out, const Json& v) {
  auto r = read_json_u32(v);
  if (!r) return std::move(r).take_error();
  out = *r;
  return {};
}

Status set_field(RenameRule& rule, size_t field, const Json& v, int depth) {
  struct Visitor {
    size_t field;
    const Json& v;
    int depth;
    Status operator()(RenameRule::Affix& r) { return set_text(field == 0 ? r.prefix : r.suffix, v); }
    Status operator()(RenameRule::Replace& r) { return set_text(field == 0 ? r.find : r.replace_with, v); }
    Status operator()(RenameRule::Number& r) {
      if (field == 0) return set_text(r.base_name, v);
      return set_u32(field == 1 ? r.start : r.padding, v);
    }
    Status operator()(RenameRule::Chain& r) {
      if (!v.is_array()) return err(json_invalid_type(v, "a sequence"));
      r.rules.reserve(v.size());
      for (const auto& e : v) {
        auto m = read_rule(e, true, depth + 1);
        if (!m) return std::move(m).take_error();
        r.rules.push_back(std::move(*m));
      }
      return {};
    }
  };
  return std::visit(Visitor{field, v, depth}, rule.value);
}

Result<RenameRule> read_object(const Json& j, bool nested, int depth) {
  const auto mode_it = j.find("mode");
  if (mode_it == j.end()) return err(missing_field("mode"));
  auto mode = read_mode(*mode_it, nested);
  if (!mode) return std::move(mode).take_error();
  RenameRule rule = empty_rule(*mode);
  std::array<bool, 3> seen{};
  // Fields are read in the object's member order, so the first bad member
  // names the error; missing ones are reported in declaration order after.
  for (auto it = j.begin(); it != j.end(); ++it) {
    for (size_t f = 0; f < kFieldCount[*mode]; ++f) {
      if (it.key() != kFields[*mode][f]) continue;
      auto st = set_field(rule, f, it.value(), depth);
      if (!st) return std::move(st).take_error();
      seen[f] = true;
    }
  }
  for (size_t f = 0; f < kFieldCount[*mode]; ++f)
    if (!seen[f]) return err(missing_field(kFields[*mode][f]));
  return rule;
}

Result<RenameRule> read_array(const Json& j, bool nested, int depth) {
  if (j.empty()) return err(missing_field("mode"));
  auto mode = read_mode(j[0], nested);
  if (!mode) return std::move(mode).take_error();
  const size_t fields = j.size() - 1;
  RenameRule rule = empty_rule(*mode);
  const size_t want = kFieldCount[*mode];
  for (size_t f = 0; f < std::min(fields, want); ++f) {
    auto st = set_field(rule, f, j[f + 1], depth);
    if (!st) return std::move(st).take_error();
  }
  if (fields != want)
    return err("invalid length " + std::to_string(fields) + ", expected " + kVariantSeqExpect[*mode]);
  return rule;
}

Result<RenameRule> read_rule(const Json& j, bool nested, int depth) {
  if (depth > kMaxReadDepth) return err("recursion limit exceeded");
  if (j.is_object()) return read_object(j, nested, depth);
  if (j.is_array()) return read_array(j, nested, depth);
  return err(json_invalid_type(j, kRuleExpect));
}

bool is_forbidden(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case '/': case '\\': case ':': case '"': case '*': case '<': case '>': case '?': case '|':
      return true;
    default:
      return false;
  }
}

std::string chain_prefixed(size_t member_index, std::string_view message) {
  return "链第" + std::to_string(member_index + 1) + "条：" + std::string(message);
}

std::string field_label(bool chain_member, size_t member_index, const char* label) {
  return chain_member ? chain_prefixed(member_index, label) : std::string(label);
}

}  // namespace

Result<RenameRule> parse_rename_rule(const Json& j) { return read_rule(j, false, 0); }

Status check_rule_text(std::string_view text, std::string_view label) {
  // Invalid UTF-8 can only come from code, never from the page; treat it as
  // an illegal character rather than guessing a length.
  const bool valid = is_valid_utf8(text);
  if (valid && !text.empty() && utf16_length(text) > RULE_TEXT_MAX_UNITS)
    return err(std::string(label) + "过长（上限 " + std::to_string(RULE_TEXT_MAX_UNITS) + " UTF-16 单位）");
  bool bad = !valid;
  for (size_t i = 0; !bad && i < text.size();) bad = is_forbidden(decode_utf8_at(text, i));
  if (bad) return err(std::string(label) + "含路径分隔符或非法字符");
  return {};
}

std::string wrap_chain_error(bool chain_member, size_t member_index, std::string message) {
  if (!chain_member) return message;
  return chain_prefixed(member_index, message);
}

Status validate_rule(const RenameRule& rule, uint64_t selection_count, bool chain_member,
                     size_t member_index) {
  const auto label = [&](const char* l) { return field_label(chain_member, member_index, l); };
  const auto wrapped = [&](std::string m) -> Status {
    return err(wrap_chain_error(chain_member, member_index, std::move(m)));
  };
  struct Visitor {
    uint64_t count;
    bool chain_member;
    size_t member_index;
    const decltype(label)& lab;
    const decltype(wrapped)& wrap;

    Status operator()(const RenameRule::Affix& r) const {
      if (auto st = check_rule_text(r.prefix, lab(kLabelPrefix)); !st) return st;
      return check_rule_text(r.suffix, lab(kLabelSuffix));
    }
    Status operator()(const RenameRule::Replace& r) const {
      if (r.find.empty()) return wrap(kFindEmpty);
      if (auto st = check_rule_text(r.find, lab(kLabelFind)); !st) return st;
      return check_rule_text(r.replace_with, lab(kLabelReplaceWith));
    }
    Status operator()(const RenameRule::Number& r) const {
      if (auto st = check_rule_text(r.base_name, lab(kLabelBaseName)); !st) return st;
      if (r.start < 1 || r.start > NUMBER_MAX) return wrap(kStartRangeFmt + std::to_string(NUMBER_MAX));
      if (r.padding < 1 || r.padding > PADDING_MAX)
        return wrap(kPaddingRangeFmt + std::to_string(PADDING_MAX));
      // start >= 1, so start + count - 1 cannot wrap in 64 bits unless count
      // is near the top; compare without forming the sum.
      if (count > 0 && count - 1 > static_cast<uint64_t>(NUMBER_MAX) - r.start)
        return wrap("编号超出上限：" + std::to_string(r.start) + " + " + std::to_string(count) + " - 1 > " +
                    std::to_string(NUMBER_MAX));
      return {};
    }
    Status operator()(const RenameRule::Chain& r) const {
      if (chain_member) return err(chain_prefixed(member_index, kNestedChain));
      if (r.rules.empty()) return err(kChainEmpty);
      if (r.rules.size() > CHAIN_MAX_RULES)
        return err("规则链过长（最多 " + std::to_string(CHAIN_MAX_RULES) + " 条）");
      for (size_t i = 0; i < r.rules.size(); ++i)
        if (auto st = validate_rule(r.rules[i], count, true, i); !st) return st;
      return {};
    }
  };
  return std::visit(Visitor{selection_count, chain_member, member_index, label, wrapped}, rule.value);
}

std::optional<std::string> apply_rule_bounded(const RenameRule& rule, std::string_view body, uint64_t position,
                                              size_t max_bytes) {
  using Out = std::optional<std::string>;
  struct Visitor {
    std::string_view body;
    uint64_t position;
    size_t max_bytes;
    Out operator()(const RenameRule::Affix& r) const {
      if (r.prefix.size() + body.size() + r.suffix.size() > max_bytes) return std::nullopt;
      std::string out;
      out.reserve(r.prefix.size() + body.size() + r.suffix.size());
      out.append(r.prefix).append(body).append(r.suffix);
      return out;
    }
    Out operator()(const RenameRule::Replace& r) const {
      if (r.find.empty()) return std::string(body);
      // Byte matching on valid UTF-8 equals character matching: a code
      // point's encoding never starts inside another's.
      std::string out;
      size_t from = 0;
      for (size_t at; (at = body.find(r.find, from)) != std::string_view::npos; from = at + r.find.size()) {
        out.append(body.substr(from, at - from)).append(r.replace_with);
        if (out.size() > max_bytes) return std::nullopt;
      }
      out.append(body.substr(from));
      if (out.size() > max_bytes) return std::nullopt;
      return out;
    }
    Out operator()(const RenameRule::Number& r) const {
      constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
      const uint64_t n = std::min<uint64_t>(kMax, static_cast<uint64_t>(r.start) + std::min(position, kMax));
      std::string digits = std::to_string(n);
      // Widths beyond 65535 are unsupported; validation keeps padding <= 10.
      const size_t width = std::min<size_t>(r.padding, 65535);
      const size_t zeros = digits.size() < width ? width - digits.size() : 0;
      if (r.base_name.size() + zeros + digits.size() > max_bytes) return std::nullopt;
      std::string out = r.base_name;
      out.append(zeros, '0');
      out += digits;
      return out;
    }
    Out operator()(const RenameRule::Chain& r) const {
      std::string cur(body);
      for (const auto& m : r.rules) {
        Out next = apply_rule_bounded(m, cur, position, max_bytes);
        if (!next) return std::nullopt;
        cur = std::move(*next);
      }
      return cur;
    }
  };
  return std::visit(Visitor{body, position, max_bytes}, rule.value);
}

std::string apply_rule(const RenameRule& rule, std::string_view body, uint64_t position) {
  return *apply_rule_bounded(rule, body, position, std::numeric_limits<size_t>::max());
}

}  // namespace brindle
