#pragma once
// The language chosen on the page, kept by the program in the page's settings
// folder (webview/, beside the web engine's own storage) rather than in the
// engine's localStorage, which reaches the disk only some time after a
// change: a choice the page shows must survive the program being killed a
// moment later. The page waits for app_keep_language before it shows a
// chosen language, and asks app_kept_language at start.
//
// This is the page's setting, not the current locale of the native texts:
// app_set_locale never reads or writes it.
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "lib/dispatcher.h"
#include "platform/held_folder.h"

namespace brindle {

inline constexpr const char* kKeptLanguageFileName = "chosen-language";

// Puts `code` (one of the supported locale codes, else refused with
// "不支持的语言: {}" and nothing written) on disk as the kept language,
// flushed before it returns: once it succeeds, neither the program's death
// nor a power loss brings back an earlier choice. A failure leaves the earlier
// choice in place, except a failed flush of the folder, after which the new
// code is kept but may not survive a power loss. Calls made one after another
// leave the last one's code; overlapping calls leave one of theirs.
Status keep_page_language(const HeldFolder& settings, const std::string& code);

// The kept language, or nullopt when none is kept or what the file holds is
// not exactly one supported code (a file the program did not write, a folder
// that cannot be read). Reads at most a few bytes, never through a link.
std::optional<std::string> kept_page_language(const HeldFolder& settings);

// app_keep_language {locale} -> null, and app_kept_language -> the code or
// null; both async (they touch the disk), on the folder `settings`.
std::vector<CommandEntry> page_language_command_entries(HeldFolder settings);

}  // namespace brindle
