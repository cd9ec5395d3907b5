#pragma once
// Fills the "{}" placeholders of a fixed text, left to right.
#include <string>
#include <string_view>

namespace brindle {

inline std::string fill_text(std::string_view pattern) { return std::string(pattern); }

template <class... Rest>
std::string fill_text(std::string_view pattern, std::string_view first, const Rest&... rest) {
  const size_t at = pattern.find("{}");
  if (at == std::string_view::npos) return std::string(pattern);
  std::string out(pattern.substr(0, at));
  out += first;
  out += fill_text(pattern.substr(at + 2), rest...);
  return out;
}

}  // namespace brindle
