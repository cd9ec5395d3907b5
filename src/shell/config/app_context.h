#pragma once
// The compiled-in application context: identity, window "main", content
// security policy, updater settings, default window icon, the permission
// table and the built-in UI files. The program reads no configuration file;
// everything here comes from constants and build settings.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_dirs.h"
#include "common/json.h"
#include "shell/config/builtin_files.h"

namespace brindle {

// kAppIdentifier ("com.brindle.trellis") comes from common/app_dirs.h: one
// definition, since two inline variables of one name would be merged by the linker.
inline constexpr std::string_view kProductName = "Brindle";
inline constexpr std::string_view kAppVersion = "1.0.6";
inline constexpr std::string_view kMainWindowLabel = "main";

struct WindowConfig {
  std::string label;
  std::string url;  // a page of the built-in UI, relative to the app origin
  std::string title;
  double width = 0, height = 0;          // logical pixels
  double min_width = 0, min_height = 0;  // logical pixels
  bool center = false;
  bool drag_drop_enabled = true;  // false: dropped files are not taken over
  bool visible = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool focus = true;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
};

struct SemVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // without the leading '-'; empty when not set
  std::string build;  // without the leading '+'; empty when not set
  // "major.minor.patch", then "-pre" and "+build" only when set.
  std::string to_string() const;
};

struct PackageInfo {
  std::string name;
  SemVersion version;
  std::string authors;
  std::string description;
};

struct UpdaterSettings {
  std::string endpoint;      // service origin + "/desktop/latest.json"
  std::string pubkey;        // minisign public key (Base64); empty: no key configured
  bool require_signed_version = true;
  std::string install_mode;  // "passive"
};

// An RGBA image, 4 bytes per pixel, rows top-down.
struct RgbaImage {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct AppContext {
  std::string identifier;    // names the data folders, keys the single-instance rule
  std::string product_name;
  std::string version;       // package version text
  std::vector<WindowConfig> windows;  // exactly one: "main"
  std::string csp;           // the nine-directive policy, without script hashes
  std::string service_origin;
  UpdaterSettings updater;
  // Plugin settings by plugin name; holds "updater" and nothing else:
  // {"endpoints":[...],"pubkey":"...","requireSignedVersion":true,
  //  "windows":{"installMode":"passive"}}
  Json plugin_settings;
  PackageInfo package;
  BuiltinFileTable assets;  // the asset source; a copy of the record handed in
  std::optional<RgbaImage> default_window_icon;

  // The configuration of window "main".
  const WindowConfig& main_window() const;
};

// Assembles the context from constants, build settings and `table`. Reads no
// file; cannot fail.
AppContext build_app_context(BuiltinFileTable table);
// Forwards to build_app_context.
AppContext generate_app_context(BuiltinFileTable table);

// The content security policy of a served page: the context's policy with
// builtin_csp_hashes(assets, page_path) appended to its script-src directive.
std::string csp_for_page(const AppContext& ctx, std::string_view page_path);

// The exact tag that goes right after "<head>" of the served HTML page
// `page_path`: <meta http-equiv="Content-Security-Policy" content="...">
std::string csp_meta_tag(const AppContext& ctx, std::string_view page_path);

// The default window and tray icon as a PNG file (the same image as
// AppContext::default_window_icon), for places that want an encoded image.
std::span<const std::uint8_t> default_icon_png();

}  // namespace brindle
