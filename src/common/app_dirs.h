#pragma once
// The program's data folders. Nothing here creates a folder.
#include <filesystem>

#include "common/result.h"

namespace brindle {

inline constexpr const char* kAppIdentifier = "com.brindle.trellis";

// Roaming data: $XDG_DATA_HOME if set, absolute and UTF-8, else
// $HOME/.local/share; then com.brindle.trellis. Fails with an empty error
// text; callers put their own message on it.
Result<std::filesystem::path> roaming_app_dir();

// Local data: $XDG_STATE_HOME if absolute, else $HOME/.local/state; then
// com.brindle.trellis.
Result<std::filesystem::path> local_app_dir();

}  // namespace brindle
