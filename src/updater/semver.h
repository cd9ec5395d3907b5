#pragma once
// Semantic versions (semver.org 2.0.0): MAJOR.MINOR.PATCH[-PRE][+BUILD].
// Precedence follows the standard: numeric fields compare as numbers, a
// pre-release ranks below its release, pre-release identifiers compare
// numerically when both are numeric and else as ASCII text, and build
// metadata is ignored.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindle::updater {

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated identifiers; empty = release
  std::string build;

  // nullopt for anything that is not a valid version (leading zeros, empty
  // identifiers, a leading "v", white space, ...).
  static std::optional<SemVer> parse(std::string_view text);
};

// Precedence order; two versions that differ only in build metadata are equal.
std::strong_ordering compare(const SemVer& a, const SemVer& b);
inline bool newer_than(const SemVer& a, const SemVer& b) { return compare(a, b) > 0; }

}  // namespace brindle::updater
