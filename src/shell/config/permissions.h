#pragma once
// The permission table of window "main": which framework and plugin commands
// ("plugin:<group>|<command>") the page may invoke, and the opener's URL
// scope. The table is expanded in advance; checking a call is a lookup by
// full name plus one wildcard match per grant. The program's own commands
// (names without the "plugin:" prefix) stand outside the table.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace brindle {

inline constexpr std::string_view kPluginCommandPrefix = "plugin:";
// "{}" is replaced by the full command name / the URL.
inline constexpr std::string_view kCommandNotAllowedText = "Command {} not allowed by ACL";
inline constexpr std::string_view kUrlNotAllowedText = "Not allowed to open url {}";

enum class ExecutionContext { local, remote };

// One grant of an allowed command.
struct CommandGrant {
  ExecutionContext context;
  std::span<const std::string_view> window_patterns;
  std::span<const std::string_view> webview_patterns;
};

struct AllowedCommand {
  std::string_view name;  // full name, e.g. "plugin:window|title"
  std::span<const CommandGrant> grants;
};

// The allowed commands, sorted by name (100 entries, one grant each). There
// are no denied commands and no command-specific scopes.
std::span<const AllowedCommand> allowed_commands();

// The opener plugin's URL scope: allow patterns in order; the deny list is
// empty.
std::span<const std::string_view> opener_url_allow_patterns();
std::span<const std::string_view> opener_url_deny_patterns();

// Who is calling: the calling window's and web view's labels, and whether the
// page is served from the application's own origin (the built-in UI).
struct CallerInfo {
  std::string_view window_label;
  std::string_view webview_label;
  bool local_page = false;
};

// Whether `command` may be invoked by `caller`. A plugin command needs an
// exact (case-sensitive) entry of the table with a fitting grant. The
// program's own commands are admitted from a local page without the table and
// refused from any other origin. A refusal carries "Command <name> not
// allowed by ACL".
Status check_command(std::string_view command, const CallerInfo& caller);

// Whether the opener may open `url`: matched as given, case-sensitively, "*"
// also matching "/"; a deny match refuses, else one allow match is needed.
// A call that names an application (`with`) is refused. A refusal carries
// "Not allowed to open url <url>".
Status check_open_url(std::string_view url, std::optional<std::string_view> with = std::nullopt);

// Wildcard match of a whole text: '*' any run of characters (including '/'),
// '?' one character, "[...]" one character of the set ("[!...]" or "[^...]"
// negates, "a-z" ranges). Case-sensitive, byte-wise.
bool wildcard_match(std::string_view pattern, std::string_view text);

}  // namespace brindle
