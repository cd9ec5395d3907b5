#pragma once
// Texts of the desktop shell that the user or the page sees.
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
// The detail when a list that must name at least one item is empty.
inline constexpr std::string_view kEmptyListDetail = "invalid length 0, expected at least one item";

// Holes in order: the program file, the system's reason.
inline constexpr std::string_view kStartFailedText = "cannot start {}: {}";

inline constexpr std::string_view kContextThreadFailedText = "unable to create thread with 8MiB stack";

}  // namespace brindle
