/*
 * Parses semantic versions strictly and orders them by precedence. parse() cuts the text from the
 * right, build part first, then pre-release, then the three core numbers, and any malformed piece
 * refuses the whole text. compare() relies on the leading-zero rule parse() enforces, and it
 * ignores the build part, so versions differing only there compare equal.
 */
#include "updater/semver.h"

#include <algorithm>
#include <charconv>

namespace brindle::updater {
namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<uint64_t> parse_number(std::string_view s) {
  // "0" passes but "01" does not.
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A value beyond 64 bits, such as 18446744073709551616, is refused rather than wrapped.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool valid_identifier(std::string_view s, bool numeric_needs_no_leading_zero) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  if (numeric_needs_no_leading_zero && is_digits(s) && s.size() > 1 && s[0] == '0') return false;
  return true;
}

// Always returns at least one part, and empty parts are kept: "1..2" gives "1", "" and "2". That
// is how "1.0.0-" and "1.0.0+" get refused, as an empty identifier is invalid.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  // The build part must go first since it may contain hyphens: in "1.0.0+a-b" the hyphen starts no
  // pre-release.
  if (const size_t plus = core.find('+'); plus != std::string_view::npos) {
    const std::string_view build = core.substr(plus + 1);
    for (auto id : split_dots(build))
      if (!valid_identifier(id, false)) return std::nullopt;
    v.build = std::string(build);
    core = core.substr(0, plus);
  }
  // Only the first hyphen separates; "1.0.0-a-b" has the single identifier "a-b".
  if (const size_t dash = core.find('-'); dash != std::string_view::npos) {
    for (auto id : split_dots(core.substr(dash + 1))) {
      if (!valid_identifier(id, true)) return std::nullopt;
      v.pre.emplace_back(id);
    }
    core = core.substr(0, dash);
  }
  const auto nums = split_dots(core);
  if (nums.size() != 3) return std::nullopt;
  const auto a = parse_number(nums[0]), b = parse_number(nums[1]), c = parse_number(nums[2]);
  if (!a || !b || !c) return std::nullopt;
  v.major = *a;
  v.minor = *b;
  v.patch = *c;
  return v;
}

std::strong_ordering compare(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A pre-release sorts before its release: 1.0.0-rc.1 is less than 1.0.0.
  if (a.pre.empty() != b.pre.empty())
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const std::string& x = a.pre[i];
    const std::string& y = b.pre[i];
    const bool xn = is_digits(x), yn = is_digits(y);
    if (xn && yn) {
      // Equal-length digit strings without leading zeros compare as numbers
      // in text order; a longer one is the larger number.
      if (auto c = x.size() <=> y.size(); c != 0) return c;
      if (auto c = x <=> y; c != 0) return c;
    } else if (xn != yn) {
      // A numeric identifier ranks below one with letters or hyphens.
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x <=> y; c != 0) {
      return c;
    }
  }
  // With all shared identifiers equal, the longer list wins: "alpha" is below "alpha.1".
  return a.pre.size() <=> b.pre.size();
}

}  // namespace brindle::updater
