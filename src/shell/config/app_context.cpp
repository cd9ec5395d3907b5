/*
 * Gathers the settings the shell runs with into one AppContext and derives each page's content
 * security policy from it. The service origin is settled first, because both the connect-src
 * directive and the updater endpoint are built on it. The stored policy holds no script hashes:
 * csp_for_page splits it at the separator build_csp joined it with and adds the hashes of the
 * page, and csp_meta_tag escapes the result for an HTML attribute. Compilation stops when either
 * build text is undefined.
 */
#include "shell/config/app_context.h"

#include <cstdlib>
#include <regex>
#include <span>

#include "shell/config/default_icon_data.h"

#ifndef BRINDLE_SERVICE_ORIGIN_TEXT
#error "BRINDLE_SERVICE_ORIGIN_TEXT must come from the build settings"
#endif
#ifndef BRINDLE_UPDATER_PUBKEY_TEXT
#error "BRINDLE_UPDATER_PUBKEY_TEXT must come from the build settings"
#endif

namespace brindle {
namespace {

constexpr std::string_view kPackageAuthors = "Brindle";
constexpr std::string_view kPackageDescription = "Brindle desktop trellis — look-and-feel testbed";
constexpr std::string_view kMainWindowUrl = "index.html";
constexpr std::string_view kUpdateManifestPath = "/desktop/latest.json";
constexpr std::string_view kUpdaterInstallMode = "passive";
constexpr std::string_view kScriptSrcPrefix = "script-src ";
constexpr std::string_view kDirectiveSeparator = "; ";

#ifdef BRINDLE_DEV_OVERRIDES
// An HTTPS origin: scheme, host (name, IPv4 or bracketed IPv6) and an optional
// port, nothing else. It goes into the security policy and an attribute, so
// nothing that could end a directive or the attribute may pass.
bool is_https_origin(std::string_view s) {
  static const std::regex re(R"(^https://([A-Za-z0-9.-]+|\[[0-9A-Fa-f:.]+\])(:[0-9]{1,5})?$)");
  return std::regex_match(s.begin(), s.end(), re);
}
#endif

// With BRINDLE_DEV_OVERRIDES defined, an environment value that is_https_origin refuses is passed
// over silently and the build setting is returned.
std::string service_origin() {
#ifdef BRINDLE_DEV_OVERRIDES
  // Test builds only: point the program at a loopback test server.
  if (const char* env = std::getenv("BRINDLE_SERVICE_ORIGIN"); env && is_https_origin(env)) return env;
#endif
  return BRINDLE_SERVICE_ORIGIN_TEXT;
}

// The origin is inserted as it stands, so it must not contain the separator, at which csp_for_page
// later cuts the policy apart.
std::string build_csp(const std::string& origin) {
  // This shell has neither the asset protocol nor a network IPC endpoint (the
  // bridge is a web channel), so their schemes stay and no extra origin is
  // opened to the page.
  const std::string directives[] = {
      "default-src 'self'",
      "script-src 'self' 'wasm-unsafe-eval'",
      "style-src 'self' 'unsafe-inline'",
      "img-src 'self' data: blob: asset:",
      "font-src 'self' data: blob:",
      "connect-src 'self' blob: ipc: " + origin,
      "worker-src 'self' blob:",
      "frame-src 'self' blob:",
      "object-src 'none'",
  };
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += kDirectiveSeparator;
    out += d;
  }
  return out;
}

WindowConfig main_window_config() {
  WindowConfig w;
  w.label = kMainWindowLabel;
  w.url = kMainWindowUrl;
  w.title = kProductName;
  w.width = 1280;
  w.height = 860;
  w.min_width = 960;
  w.min_height = 640;
  w.center = true;
  w.drag_drop_enabled = false;
  return w;
}

RgbaImage default_icon() {
  RgbaImage img;
  img.width = icon_data::kWidth;
  img.height = icon_data::kHeight;
  // kRgbaSize has to equal kWidth * kHeight * 4 for the layout RgbaImage promises; a 32 by 32
  // image would need 4096 bytes.
  img.rgba.assign(icon_data::kRgba, icon_data::kRgba + icon_data::kRgbaSize);
  return img;
}

// Enough for a value in double quotes only; single quotes, as in 'self', pass unchanged. Input is
// read once, so an ampersand written as part of a replacement is not escaped again.
std::string attribute_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '"') out += "&quot;";
    else out.push_back(c);
  }
  return out;
}

}  // namespace

// 1.0.6 with pre "rc.1" and build "7" gives "1.0.6-rc.1+7".
std::string SemVersion::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

// windows must not be empty, since the fallback takes its first element; build_app_context adds
// one.
const WindowConfig& AppContext::main_window() const {
  for (const auto& w : windows)
    if (w.label == kMainWindowLabel) return w;
  return windows.front();
}

AppContext build_app_context(BuiltinFileTable table) {
  // A key text containing a double quote stops the build here.
  static_assert(std::string_view(BRINDLE_UPDATER_PUBKEY_TEXT).find('"') == std::string_view::npos);
  AppContext ctx;
  ctx.identifier = kAppIdentifier;
  ctx.product_name = kProductName;
  ctx.version = kAppVersion;
  ctx.windows.push_back(main_window_config());
  ctx.service_origin = service_origin();
  ctx.csp = build_csp(ctx.service_origin);

  ctx.updater.endpoint = ctx.service_origin + std::string(kUpdateManifestPath);
  ctx.updater.pubkey = BRINDLE_UPDATER_PUBKEY_TEXT;
  ctx.updater.require_signed_version = true;
  ctx.updater.install_mode = kUpdaterInstallMode;
  Json updater = Json::object();
  // Filled from ctx.updater by copy, so a later change to one of the two does not reach the other.
  updater["endpoints"] = Json::array({ctx.updater.endpoint});
  updater["pubkey"] = ctx.updater.pubkey;
  updater["requireSignedVersion"] = ctx.updater.require_signed_version;
  updater["windows"] = Json{{"installMode", ctx.updater.install_mode}};
  ctx.plugin_settings = Json::object();
  ctx.plugin_settings["updater"] = std::move(updater);

  ctx.package.name = kProductName;
  // A second statement of the version, apart from the text in kAppVersion; the two have to be
  // changed together.
  ctx.package.version = SemVersion{1, 0, 6, {}, {}};
  ctx.package.authors = kPackageAuthors;
  ctx.package.description = kPackageDescription;

  // Copies just the pointer, so the table must outlive the context.
  ctx.assets = table;
  ctx.default_window_icon = default_icon();
  return ctx;
}

AppContext generate_app_context(BuiltinFileTable table) { return build_app_context(table); }

std::string csp_for_page(const AppContext& ctx, std::string_view page_path) {
  std::string policy;
  std::string_view rest = ctx.csp;
  while (!rest.empty()) {
    auto end = rest.find(kDirectiveSeparator);
    // For the last directive end is npos, and substr then takes all that is left.
    std::string_view d = rest.substr(0, end);
    if (!policy.empty()) policy += kDirectiveSeparator;
    policy += d;
    // The prefix ends in a space, so a directive such as script-src-elem would not match and gets
    // no hashes.
    if (d.starts_with(kScriptSrcPrefix))
      for (auto h : builtin_csp_hashes(ctx.assets, page_path)) {
        policy += ' ';
        policy += h;
      }
    if (end == std::string_view::npos) break;
    // Must come after the npos check: npos plus the separator's 2 characters would wrap round to 1
    // and the loop would go on with a wrong remainder.
    rest.remove_prefix(end + kDirectiveSeparator.size());
  }
  return policy;
}

std::string csp_meta_tag(const AppContext& ctx, std::string_view page_path) {
  return "<meta http-equiv=\"Content-Security-Policy\" content=\"" + attribute_escape(csp_for_page(ctx, page_path)) +
         "\">";
}

std::span<const std::uint8_t> default_icon_png() { return {icon_data::kPng, icon_data::kPngSize}; }

}  // namespace brindle
