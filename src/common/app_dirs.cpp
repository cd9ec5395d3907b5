/*
 * Builds both data folder paths through one helper, which prefers an environment variable and
 * falls back to HOME plus a fixed suffix.
 */
#include "common/app_dirs.h"

#include <cstdlib>
#include <string_view>

#include "common/utf8.h"

namespace brindle {
namespace {

bool usable_absolute(const char* v) {
  if (v == nullptr || *v == '\0') return false;
  const std::string_view s(v);
  return s.front() == '/' && is_valid_utf8(s);
}

Result<std::filesystem::path> from_env(const char* xdg_var, const char* home_suffix) {
  // A value that is empty, relative or not UTF-8 counts as unset: it falls through to HOME rather
  // than failing the call.
  if (const char* v = std::getenv(xdg_var); usable_absolute(v)) {
    return std::filesystem::path(v) / kAppIdentifier;
  }
  const char* home = std::getenv("HOME");
  if (!usable_absolute(home)) return err("");
  return std::filesystem::path(home) / home_suffix / kAppIdentifier;
}

}  // namespace

Result<std::filesystem::path> roaming_app_dir() { return from_env("XDG_DATA_HOME", ".local/share"); }

Result<std::filesystem::path> local_app_dir() { return from_env("XDG_STATE_HOME", ".local/state"); }

}  // namespace brindle
