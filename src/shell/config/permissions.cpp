/*
 * Decides from fixed tables whether a caller may invoke a command and whether a URL may be opened.
 * check_command finds the name by binary search and hands the entry's grants to grant_fits, which
 * compares the caller's origin and labels; check_open_url runs the URL through the deny and then
 * the allow patterns. Both rest on wildcard_match, which passes bracketed sets to match_set. The
 * tables are constexpr and nothing is kept between calls, so calls may come in any order.
 */
#include "shell/config/permissions.h"

#include <algorithm>
#include <array>

#include "common/fill_text.h"

namespace brindle {
namespace {

constexpr std::string_view kMainPattern[] = {"main"};
// The empty last member is the web view list, so with this grant only the window label can admit a
// caller. Every table entry points at this one array; its static storage keeps the spans valid for
// the whole run.
constexpr CommandGrant kLocalMainGrant[] = {
    {ExecutionContext::local, kMainPattern, {}},
};

constexpr AllowedCommand allow(std::string_view name) { return {name, kLocalMainGrant}; }

// The expansion of: the default sets of the core groups path, event, window,
// webview, app, image, resources, menu and tray; the dialog plugin's
// "allow-open"; the opener's default set; the process plugin's
// "allow-restart"; the updater's default set. Kept sorted by name.
constexpr std::array kAllowed = {
    allow("plugin:app|app_framework_version"),
    allow("plugin:app|bundle_type"),
    allow("plugin:app|identifier"),
    allow("plugin:app|name"),
    allow("plugin:app|register_listener"),
    allow("plugin:app|remove_listener"),
    allow("plugin:app|supports_multiple_windows"),
    allow("plugin:app|version"),
    allow("plugin:dialog|open"),
    allow("plugin:event|emit"),
    allow("plugin:event|emit_to"),
    allow("plugin:event|listen"),
    allow("plugin:event|unlisten"),
    allow("plugin:image|from_bytes"),
    allow("plugin:image|from_path"),
    allow("plugin:image|new"),
    allow("plugin:image|rgba"),
    allow("plugin:image|size"),
    allow("plugin:menu|append"),
    allow("plugin:menu|create_default"),
    allow("plugin:menu|get"),
    allow("plugin:menu|insert"),
    allow("plugin:menu|is_checked"),
    allow("plugin:menu|is_enabled"),
    allow("plugin:menu|items"),
    allow("plugin:menu|new"),
    allow("plugin:menu|popup"),
    allow("plugin:menu|prepend"),
    allow("plugin:menu|remove"),
    allow("plugin:menu|remove_at"),
    allow("plugin:menu|set_accelerator"),
    allow("plugin:menu|set_as_app_menu"),
    allow("plugin:menu|set_as_help_menu_for_nsapp"),
    allow("plugin:menu|set_as_window_menu"),
    allow("plugin:menu|set_as_windows_menu_for_nsapp"),
    allow("plugin:menu|set_checked"),
    allow("plugin:menu|set_enabled"),
    allow("plugin:menu|set_icon"),
    allow("plugin:menu|set_text"),
    allow("plugin:menu|text"),
    allow("plugin:opener|open_url"),
    allow("plugin:opener|reveal_item_in_dir"),
    allow("plugin:path|basename"),
    allow("plugin:path|dirname"),
    allow("plugin:path|extname"),
    allow("plugin:path|is_absolute"),
    allow("plugin:path|join"),
    allow("plugin:path|normalize"),
    allow("plugin:path|resolve"),
    allow("plugin:path|resolve_directory"),
    allow("plugin:process|restart"),
    allow("plugin:resources|close"),
    allow("plugin:tray|get_by_id"),
    allow("plugin:tray|new"),
    allow("plugin:tray|remove_by_id"),
    allow("plugin:tray|set_icon"),
    allow("plugin:tray|set_icon_as_template"),
    allow("plugin:tray|set_icon_with_as_template"),
    allow("plugin:tray|set_menu"),
    allow("plugin:tray|set_show_menu_on_left_click"),
    allow("plugin:tray|set_temp_dir_path"),
    allow("plugin:tray|set_title"),
    allow("plugin:tray|set_tooltip"),
    allow("plugin:tray|set_visible"),
    allow("plugin:updater|check"),
    allow("plugin:updater|download"),
    allow("plugin:updater|download_and_install"),
    allow("plugin:updater|install"),
    allow("plugin:webview|get_all_webviews"),
    allow("plugin:webview|internal_toggle_devtools"),
    allow("plugin:webview|webview_position"),
    allow("plugin:webview|webview_size"),
    allow("plugin:window|activity_name"),
    allow("plugin:window|available_monitors"),
    allow("plugin:window|current_monitor"),
    allow("plugin:window|cursor_position"),
    allow("plugin:window|get_all_windows"),
    allow("plugin:window|inner_position"),
    allow("plugin:window|inner_size"),
    allow("plugin:window|internal_toggle_maximize"),
    allow("plugin:window|is_always_on_top"),
    allow("plugin:window|is_closable"),
    allow("plugin:window|is_decorated"),
    allow("plugin:window|is_enabled"),
    allow("plugin:window|is_focused"),
    allow("plugin:window|is_fullscreen"),
    allow("plugin:window|is_maximizable"),
    allow("plugin:window|is_maximized"),
    allow("plugin:window|is_minimizable"),
    allow("plugin:window|is_minimized"),
    allow("plugin:window|is_resizable"),
    allow("plugin:window|is_visible"),
    allow("plugin:window|monitor_from_point"),
    allow("plugin:window|outer_position"),
    allow("plugin:window|outer_size"),
    allow("plugin:window|primary_monitor"),
    allow("plugin:window|scale_factor"),
    allow("plugin:window|scene_identifier"),
    allow("plugin:window|theme"),
    allow("plugin:window|title"),
};
// Adding or dropping an entry must change this number too, so the table cannot grow or shrink
// unnoticed.
static_assert(kAllowed.size() == 100);
// The binary search in check_command needs this order. It is byte-wise, and a prefix comes first:
// "emit" stands before "emit_to".
static_assert(std::ranges::is_sorted(kAllowed, {}, &AllowedCommand::name));
// lower_bound stops at the first of two equal names, so the grants of a second one would never be
// looked at.
static_assert(std::ranges::adjacent_find(kAllowed, {}, &AllowedCommand::name) == kAllowed.end());

constexpr std::string_view kOpenerAllow[] = {"mailto:*", "tel:*", "http://*", "https://*"};

// The origin must agree first; after that one matching label of either kind is enough. A grant
// with both lists empty fits nobody.
bool grant_fits(const CommandGrant& g, const CallerInfo& caller) {
  if ((g.context == ExecutionContext::local) != caller.local_page) return false;
  for (auto p : g.webview_patterns)
    if (wildcard_match(p, caller.webview_label)) return true;
  for (auto p : g.window_patterns)
    if (wildcard_match(p, caller.window_label)) return true;
  return false;
}

// Matches one bracketed set at pattern[pi] == '[' against c. Returns the
// index after ']' and whether c is in the set; npos when the set is unclosed
// (then '[' is an ordinary character).
std::size_t match_set(std::string_view p, std::size_t pi, unsigned char c, bool& in) {
  std::size_t i = pi + 1;
  bool negate = false;
  if (i < p.size() && (p[i] == '!' || p[i] == '^')) {
    negate = true;
    ++i;
  }
  bool found = false;
  bool first = true;
  // A ']' right after the opening or the negation sign is a member, not the end: "[]a]" holds ']'
  // and 'a'.
  while (i < p.size() && (p[i] != ']' || first)) {
    first = false;
    unsigned char lo = static_cast<unsigned char>(p[i]);
    unsigned char hi = lo;
    // A range needs an end character before the closing bracket, so in "[a-]" the '-' is a plain
    // member. In "[a-c]" lo is 'a', hi is 'c' and i moves on by three to the ']'.
    if (i + 2 < p.size() && p[i + 1] == '-' && p[i + 2] != ']') {
      hi = static_cast<unsigned char>(p[i + 2]);
      i += 3;
    } else {
      i += 1;
    }
    // The scan goes on after a hit, because the caller needs the index behind the ']' and must
    // learn whether the set is closed at all.
    if (lo <= c && c <= hi) found = true;
  }
  // `in` is left unset here, so a caller has to test for npos before reading it.
  if (i >= p.size()) return std::string_view::npos;
  in = found != negate;
  return i + 1;
}

}  // namespace

std::span<const AllowedCommand> allowed_commands() { return kAllowed; }

std::span<const std::string_view> opener_url_allow_patterns() { return kOpenerAllow; }

// check_open_url reads this list on calls that name no application, so a pattern added here takes
// effect there at once.
std::span<const std::string_view> opener_url_deny_patterns() { return {}; }

// Example: "a*bc" against "abxbc". After 'a' the star takes nothing and 'b' fits, but 'c' meets
// 'x'; the star then takes "b", then "bx", and "bc" fits the rest.
bool wildcard_match(std::string_view p, std::string_view t) {
  // Iterative matcher with single-star backtracking: linear in practice and
  // never recursive, so a hostile pattern cannot exhaust the stack.
  std::size_t pi = 0, ti = 0;
  std::size_t star_p = std::string_view::npos, star_t = 0;
  while (ti < t.size()) {
    if (pi < p.size()) {
      char pc = p[pi];
      if (pc == '*') {
        // The star starts out taking no characters. Only the latest star is remembered: the part
        // before it has already matched as early as it could, so moving an earlier star cannot
        // help.
        star_p = pi++;
        star_t = ti;
        continue;
      }
      if (pc == '?') {
        ++pi;
        ++ti;
        continue;
      }
      if (pc == '[') {
        bool in = false;
        std::size_t next = match_set(p, pi, static_cast<unsigned char>(t[ti]), in);
        // A closed set that lacks the character falls through to the backtracking below; an
        // unclosed one leaves '[' to be compared as itself.
        if (next != std::string_view::npos) {
          if (in) {
            pi = next;
            ++ti;
            continue;
          }
        } else if (t[ti] == '[') {
          ++pi;
          ++ti;
          continue;
        }
      } else if (pc == t[ti]) {
        ++pi;
        ++ti;
        continue;
      }
    }
    // Without a star behind us there is nothing to stretch, so the mismatch is final.
    if (star_p == std::string_view::npos) return false;
    pi = star_p + 1;
    // The star takes one more character and the pattern is tried again from just behind it.
    ti = ++star_t;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  // With the text used up, only stars may be left over: an empty text matches "*" but not "?".
  return pi == p.size();
}

Status check_command(std::string_view command, const CallerInfo& caller) {
  // One of the program's own commands from another origin goes on to the table, where every name
  // has the prefix, and is therefore refused.
  if (!command.starts_with(kPluginCommandPrefix) && caller.local_page) return ok_status();
  // No denied entries exist, so only the allowed map decides.
  auto it = std::ranges::lower_bound(kAllowed, command, {}, &AllowedCommand::name);
  // lower_bound gives the first name not less than the command, so equality must be tested:
  // "plugin:app|nam" lands on "plugin:app|name" and has to be refused.
  if (it != kAllowed.end() && it->name == command) {
    for (const auto& g : it->grants)
      if (grant_fits(g, caller)) return ok_status();
  }
  // An unknown name and a known one without a fitting grant get the same answer.
  return err(ErrorCode::kPermissionDenied, fill_text(kCommandNotAllowedText, command));
}

Status check_open_url(std::string_view url, std::optional<std::string_view> with) {
  // The scope entries name no application, so a call naming one never fits.
  if (!with) {
    bool denied = false;
    // The deny list is read to its end before any allow pattern is tried, so a deny match wins
    // whatever the allow list holds.
    for (auto p : opener_url_deny_patterns())
      if (wildcard_match(p, url)) denied = true;
    if (!denied)
      for (auto p : kOpenerAllow)
        if (wildcard_match(p, url)) return ok_status();
  }
  return err(ErrorCode::kPermissionDenied, fill_text(kUrlNotAllowedText, url));
}

}  // namespace brindle
