/*
 * Checks the application context built from a table of UI files: identity, main window, security
 * policy, updater settings and window icon. Each test builds its own context, from the fixture
 * table or from an empty one, and compares it with literals or with the EXPECTED_ macros. The
 * policy test starts from kBasePolicy and adds the hashes that builtin_csp_hashes gives for a
 * page, so it checks how the two are joined and not the hashes themselves. The icon is checked
 * both as raw pixels and as PNG bytes.
 */
#include "shell/config/app_context.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>

#include "support/temp_folder.h"
#include "test_tables.h"

namespace brindle {
namespace {

using testing::fixture_table;

// The policy before script hashes are added. It is compared as whole text, so the order of
// directives and the spacing count. Nine directives are parted by eight semicolons, with none at
// the end.
const std::string kBasePolicy =
    "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob: asset:; font-src 'self' data: blob:; connect-src 'self' blob: ipc: " +
    std::string(EXPECTED_SERVICE_ORIGIN) +
    "; worker-src 'self' blob:; frame-src 'self' blob:; object-src 'none'";

TEST(AppContext, IdentityWindowAndPackage) {
  const AppContext ctx = generate_app_context(fixture_table());
  EXPECT_EQ(ctx.identifier, "com.brindle.trellis");
  EXPECT_EQ(ctx.product_name, "Brindle");
  EXPECT_EQ(ctx.version, "1.0.6");
  EXPECT_EQ(ctx.package.name, "Brindle");
  EXPECT_EQ(ctx.package.version.to_string(), "1.0.6");
  EXPECT_EQ(ctx.package.authors, "Brindle");
  EXPECT_EQ(ctx.package.description, "Brindle desktop trellis — look-and-feel testbed");
  ASSERT_EQ(ctx.windows.size(), 1u);
  const WindowConfig& w = ctx.main_window();
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Brindle");
  EXPECT_EQ(w.width, 1280);
  EXPECT_EQ(w.height, 860);
  EXPECT_EQ(w.min_width, 960);
  EXPECT_EQ(w.min_height, 640);
  EXPECT_TRUE(w.center);
  EXPECT_FALSE(w.drag_drop_enabled);
  EXPECT_TRUE(w.visible && w.resizable && w.decorations && w.closable);
  EXPECT_FALSE(w.fullscreen || w.maximized || w.always_on_top || w.skip_taskbar);
  // The context points at the same raw table it was given; the pointers are compared, not the
  // contents.
  EXPECT_EQ(ctx.assets.raw, fixture_table().raw);
}

// The pre-release part follows "-" and the build part follows "+", in that order; an empty part
// drops its sign too.
TEST(AppContext, SemVersionText) {
  EXPECT_EQ((SemVersion{1, 2, 3, "rc.1", ""}).to_string(), "1.2.3-rc.1");
  EXPECT_EQ((SemVersion{1, 2, 3, "", "b7"}).to_string(), "1.2.3+b7");
  EXPECT_EQ((SemVersion{1, 2, 3, "rc.1", "b7"}).to_string(), "1.2.3-rc.1+b7");
}

TEST(AppContext, SecurityPolicyAndPerPageMetaTag) {
  const AppContext ctx = build_app_context(fixture_table());
  EXPECT_EQ(ctx.service_origin, EXPECTED_SERVICE_ORIGIN);
  EXPECT_EQ(ctx.csp, kBasePolicy);

  // Each hash brings its own leading space, so the joined text can be inserted right after the
  // last script-src keyword and before the semicolon.
  std::string hashes;
  for (auto h : builtin_csp_hashes(ctx.assets, "/tools/inline.html")) hashes += " " + std::string(h);
  std::string policy = kBasePolicy;
  const std::string script = "script-src 'self' 'wasm-unsafe-eval'";
  policy.insert(policy.find(script) + script.size(), hashes);
  EXPECT_EQ(csp_for_page(ctx, "/tools/inline.html"), policy);
  EXPECT_EQ(csp_meta_tag(ctx, "/tools/inline.html"),
            "<meta http-equiv=\"Content-Security-Policy\" content=\"" + policy + "\">");
  // The hashes (four global, two inline) land in script-src only.
  EXPECT_EQ(std::count(policy.begin(), policy.end(), ';'), 8);
  // The index page has no inline scripts, so its policy carries the global hashes alone and is
  // shorter.
  EXPECT_LT(csp_for_page(ctx, "/index.html").size(), policy.size());

  // Without UI files the policy is the base policy.
  const AppContext empty = build_app_context(BuiltinFileTable{});
  EXPECT_EQ(csp_for_page(empty, "/index.html"), kBasePolicy);
}

TEST(AppContext, UpdaterSettingsAreTheOnlyPluginSettings) {
  const AppContext ctx = build_app_context(fixture_table());
  const std::string endpoint = std::string(EXPECTED_SERVICE_ORIGIN) + "/desktop/latest.json";
  EXPECT_EQ(ctx.updater.endpoint, endpoint);
  EXPECT_EQ(ctx.updater.pubkey, EXPECTED_UPDATER_PUBKEY);
  // The whole dump is compared, so an extra plugin or an extra key fails here as well.
  EXPECT_EQ(ctx.plugin_settings.dump(),
            "{\"updater\":{\"endpoints\":[\"" + endpoint + "\"],\"pubkey\":\"" EXPECTED_UPDATER_PUBKEY
            "\",\"requireSignedVersion\":true,\"windows\":{\"installMode\":\"passive\"}}}");
  EXPECT_TRUE(ctx.plugin_settings["updater"]["requireSignedVersion"].is_boolean());
}

TEST(AppContext, DefaultWindowIconIsAnRgbaImageAndAPng) {
  const AppContext ctx = build_app_context(fixture_table());
  ASSERT_TRUE(ctx.default_window_icon.has_value());
  const RgbaImage& icon = *ctx.default_window_icon;
  EXPECT_EQ(icon.width, 64u);
  EXPECT_EQ(icon.height, 64u);
  ASSERT_EQ(icon.rgba.size(), 64u * 64u * 4u);
  // Transparent corners, an opaque middle.
  EXPECT_EQ(icon.rgba[3], 0);
  // Pixels lie row by row with four bytes each, alpha last. Row 32, column 32 is pixel 32 * 64 +
  // 32 = 2080, so its alpha is byte 2080 * 4 + 3 = 8323.
  EXPECT_EQ(icon.rgba[(32 * 64 + 32) * 4 + 3], 255);

  const auto png = default_icon_png();
  // A PNG opens with an 8-byte signature and a 25-byte IHDR chunk, 33 bytes together, so the fixed
  // offsets read below are in range and image data must follow.
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(std::string(png.begin(), png.begin() + 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(std::string(png.begin() + 12, png.begin() + 16), "IHDR");
  EXPECT_EQ(png[19], 64);  // width, big-endian
  EXPECT_EQ(png[23], 64);  // height
}

TEST(AppContext, DefaultWindowIconIsRenderedFromTheApplicationSvg) {
  testing::TempFolder t;
  const std::string render = std::string(RSVG_CONVERT) + " --width 64 --height 64 --output " +
                             (t / "icon.png").string() + " " + ICON_SVG;
  ASSERT_EQ(std::system(render.c_str()), 0);
  const auto png = default_icon_png();
  // The files must match byte for byte, so a converter that encodes the same picture differently
  // fails this test.
  EXPECT_EQ(std::string(png.begin(), png.end()), t.read("icon.png"));

  // The pixels are that PNG's: the light lattice where two bars cross in the
  // middle, the amber gradient between the bars.
  const RgbaImage icon = *build_app_context(fixture_table()).default_window_icon;
  // Each channel may differ by up to 3. For x 32 and y 24 the first byte read is (24 * 64 + 32) *
  // 4 = 6272.
  auto expect_pixel = [&](int x, int y, std::array<int, 4> want) {
    for (int i = 0; i < 4; ++i)
      EXPECT_NEAR(icon.rgba[(y * 64 + x) * 4 + i], want[i], 3) << x << "," << y << " channel " << i;
  };
  expect_pixel(32, 32, {0xfa, 0xe4, 0xbc, 255});
  expect_pixel(32, 24, {154, 83, 32, 255});  // 37% of the way down the tile
  expect_pixel(0, 0, {0, 0, 0, 0});
}

}  // namespace
}  // namespace brindle
