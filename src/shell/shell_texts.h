#pragma once
// Texts of the desktop shell that the user or the page sees.
#include <initializer_list>
#include <string>
#include <string_view>

namespace brindle {

inline constexpr std::string_view kTrayId = "main-tray";
inline constexpr std::string_view kTrayShowId = "show";
inline constexpr std::string_view kTrayQuitId = "quit";
// The tray's texts in each language: update_support/locale_texts.h.

// "{}" holds the command name as the page sent it.
inline constexpr std::string_view kCommandNotFoundText = "Command {} not found";
inline constexpr std::string_view kCommandNotAvailableText = "Command {} is not available in this program";
inline constexpr std::string_view kInvalidInvokeKeyText = "Invalid invoke key";
// Holes in order: the argument's key, the command's name, the detail.
inline constexpr std::string_view kInvalidArgsText = "invalid args `{}` for command `{}`: {}";
// Holes in order: the command's name, the argument's key.
inline constexpr std::string_view kMissingKeyDetail = "command {} missing required key {}";

inline constexpr std::string_view kContextThreadFailedText = "unable to create thread with 8MiB stack";

// Replaces the "{}" holes of `pattern` in order with `values`; a value is
// never searched for holes itself.
inline std::string fill_holes(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string out;
  auto it = values.begin();
  size_t i = 0;
  while (i < pattern.size()) {
    if (it != values.end() && pattern.compare(i, 2, "{}") == 0) {
      out.append(*it++);
      i += 2;
    } else {
      out.push_back(pattern[i++]);
    }
  }
  return out;
}

inline std::string fill_hole(std::string_view pattern, std::string_view value) {
  return fill_holes(pattern, {value});
}

}  // namespace brindle
