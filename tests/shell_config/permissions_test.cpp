/*
 * Pins down which commands a caller may run and which URLs it may open. Each test feeds literal
 * cases to `check_command`, `check_open_url` or `wildcard_match` and compares the verdict;
 * refusals are also compared by their full text, so rewording a message fails here. The table
 * itself is read through `allowed_commands`, then checked again through `check_command`, which
 * ties the listed grants to the decisions made from them.
 */
#include "shell/config/permissions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

namespace brindle {
namespace {

// The final `true` marks a local page; the remote caller further down differs from this one in
// that field alone.
const CallerInfo kMain{"main", "main", true};

std::string acl_text(std::string_view name) { return "Command " + std::string(name) + " not allowed by ACL"; }

TEST(Permissions, TableHoldsExactlyTheGrantedCommands) {
  const auto table = allowed_commands();
  // The group counts below add up to this 100, so granting or dropping a command means changing
  // both places.
  ASSERT_EQ(table.size(), 100u);
  std::map<std::string, int> per_group;
  for (const auto& c : table) {
    ASSERT_TRUE(c.name.starts_with("plugin:")) << c.name;
    auto bar = c.name.find('|');
    ASSERT_NE(bar, std::string_view::npos);
    // The 7 is the length of "plugin:". In "plugin:window|title" the bar is at 13, so substr(7, 6)
    // yields "window".
    ++per_group[std::string(c.name.substr(7, bar - 7))];
    // Fatal on purpose: the lines after it index `grants[0]`, which needs an element to exist.
    ASSERT_EQ(c.grants.size(), 1u);
    EXPECT_EQ(c.grants[0].context, ExecutionContext::local);
    ASSERT_EQ(c.grants[0].window_patterns.size(), 1u);
    EXPECT_EQ(c.grants[0].window_patterns[0], "main");
    EXPECT_TRUE(c.grants[0].webview_patterns.empty());
  }
  EXPECT_EQ(per_group, (std::map<std::string, int>{{"app", 8}, {"event", 4}, {"image", 5}, {"menu", 22},
                                                   {"path", 8}, {"resources", 1}, {"tray", 12}, {"webview", 4},
                                                   {"window", 28}, {"dialog", 1}, {"opener", 2}, {"process", 1},
                                                   {"updater", 4}}));
  EXPECT_TRUE(std::is_sorted(table.begin(), table.end(),
                             [](const AllowedCommand& a, const AllowedCommand& b) { return a.name < b.name; }));
  // Sends every listed name through the real check, so an entry that the lookup cannot find fails
  // here.
  for (const auto& c : table) EXPECT_TRUE(check_command(c.name, kMain).ok()) << c.name;
}

TEST(Permissions, PluginCommandsFromWindowMain) {
  struct Case {
    const char* command;
    bool admitted;
  } cases[] = {
      {"plugin:window|title", true},
      {"plugin:window|is_visible", true},
      {"plugin:window|internal_toggle_maximize", true},
      {"plugin:window|set_title", false},
      {"plugin:window|close", false},
      {"plugin:window|start_dragging", false},
      {"plugin:window|set_progress_bar", false},
      {"plugin:window|set_size", false},
      {"plugin:window|minimize", false},
      {"plugin:process|restart", true},
      {"plugin:process|exit", false},
      {"plugin:dialog|open", true},
      {"plugin:dialog|save", false},
      {"plugin:dialog|message", false},
      {"plugin:dialog|confirm", false},
      {"plugin:opener|open_url", true},
      {"plugin:opener|reveal_item_in_dir", true},
      {"plugin:opener|open_path", false},
      {"plugin:updater|download_and_install", true},
      {"plugin:event|listen", true},
      {"plugin:app|version", true},
      {"plugin:app|exit", false},
      {"plugin:app|default_window_icon", false},
      {"plugin:webview|print", false},
      {"plugin:webview|create_webview_window", false},
      {"plugin:menu|set_as_help_menu_for_nsapp", true},
      {"plugin:tray|set_tooltip", true},
      // Names match byte for byte only.
      {"plugin:Window|title", false},
      {"plugin:window|Title", false},
      {"plugin:window|title ", false},
      {"plugin:window|titl", false},
      {"plugin:window:title", false},
      {"plugin:", false},
      {"plugin:window|*", false},
  };
  for (const auto& c : cases) {
    Status s = check_command(c.command, kMain);
    EXPECT_EQ(s.ok(), c.admitted) << c.command;
    if (!c.admitted) {
      // The refused name must come back unchanged, including the trailing space of
      // "plugin:window|title ".
      EXPECT_EQ(s.error(), acl_text(c.command));
    }
  }
}

TEST(Permissions, OnlyWindowMainOnLocalPagesHoldsTheGrant) {
  // Near misses of "main" in case, length and spacing. The "*" shows that a caller's label is
  // plain text: wildcards count in the grant's pattern, not in the label.
  const char* labels[] = {"Main", "main2", "mai", "", "main ", "MAIN", "*"};
  for (const char* label : labels) {
    // The label fills both name fields, so neither is left holding "main" to match by itself.
    Status s = check_command("plugin:window|title", CallerInfo{label, label, true});
    EXPECT_FALSE(s.ok()) << label;
    EXPECT_EQ(s.error(), acl_text("plugin:window|title"));
  }
  // A remote page gets no plugin command and none of the program's own.
  const CallerInfo remote{"main", "main", false};
  EXPECT_EQ(check_command("plugin:window|title", remote).error(), acl_text("plugin:window|title"));
  // The next test admits this same command from local pages, so the refusal here comes from the
  // remote flag alone.
  EXPECT_EQ(check_command("rename_execute", remote).error(), acl_text("rename_execute"));
}

TEST(Permissions, ProgramCommandsStandOutsideTheTable) {
  // A name is outside the table when it lacks the exact prefix "plugin:". The capital P in
  // "Plugin:window|close" is enough for that, and "no_such_command" passes too: admission does not
  // mean that a command exists.
  for (const char* name : {"rename_execute", "telemetry_record", "toolbox_online_request", "set_progress",
                           "app_set_locale", "update_set_installing", "no_such_command", "Plugin:window|close"}) {
    EXPECT_TRUE(check_command(name, kMain).ok()) << name;
    // The table is not consulted, so the window label does not matter.
    EXPECT_TRUE(check_command(name, CallerInfo{"other", "other", true}).ok()) << name;
  }
}

TEST(Permissions, OpenerUrlScope) {
  // Copied into vectors so that the order of the patterns is compared as well as their text.
  EXPECT_EQ(std::vector<std::string_view>(opener_url_allow_patterns().begin(), opener_url_allow_patterns().end()),
            (std::vector<std::string_view>{"mailto:*", "tel:*", "http://*", "https://*"}));
  // With no deny patterns, the verdicts below rest on the allow list alone.
  EXPECT_TRUE(opener_url_deny_patterns().empty());
  struct Case {
    const char* url;
    bool admitted;
  } cases[] = {
      {"https://example.com/a/b?c=d#e", true},
      {"http://example.com", true},
      {"mailto:someone@example.com", true},
      {"tel:+491234", true},
      {"https://", true},
      {"HTTPS://example.com", false},
      {"Mailto:x@example.com", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.com", false},
      {"app://main/index.html", false},
      {" https://example.com", false},
      {"https:/example.com", false},
      {"", false},
  };
  for (const auto& c : cases) {
    Status s = check_open_url(c.url);
    EXPECT_EQ(s.ok(), c.admitted) << c.url;
    if (!c.admitted) {
      // For the empty URL the expected text ends with the space after "url".
      EXPECT_EQ(s.error(), "Not allowed to open url " + std::string(c.url));
    }
  }
  // A call that names an application fits none of the entries.
  EXPECT_EQ(check_open_url("https://example.com", "firefox").error(), "Not allowed to open url https://example.com");
}

// A pattern must cover the whole text: "m*n" leaves the "s" of "mains" over. "?" takes exactly one
// character, so in "man" it uses up the "n" that the pattern still needs. Both "!" and "^" negate
// a set, a "]" placed first in a set is a member of it, and an unclosed "[" stands for itself. The
// last case has no "b" to find, which makes a matcher that retries every star go through a great
// many splits.
TEST(Permissions, WildcardPatterns) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"main", "main", true},   {"main", "main2", false}, {"main", "Main", false}, {"m*", "main", true},
      {"m*n", "main", true},    {"m*n", "mains", false},  {"ma?n", "main", true},  {"ma?n", "man", false},
      {"m[a-c]in", "main", true}, {"m[!a]in", "main", false}, {"m[^b]in", "main", true}, {"[]]x", "]x", true},
      {"a[b", "a[b", true},     {"*", "", true},          {"", "", true},          {"", "x", false},
      {"https://*", "https://a/b/c", true}, {"*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
  };
  for (const auto& c : cases) EXPECT_EQ(wildcard_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

}  // namespace
}  // namespace brindle
