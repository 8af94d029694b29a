/*
 * Pins the application's built-in settings: the content security policy, the main window, the
 * identity and packaging values, the plugin settings, the updater's public key and the default
 * icon. Most tests call `build_app_config` anew and stop if it returns an error, so they share no
 * state and can run in any order. Values that come from build macros are put into the expected
 * texts from the same macros, so those checks hold for whatever values are configured; the key and
 * the origins are also checked for their form.
 */
#include "app/context/app_config.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/context/window_icon.h"
#include "engine/toolkit/text.h"

namespace kelvane::context {
namespace {

using vintrel::json::Json;

// Decodes padded base64 whose length is a multiple of four; each four characters give three bytes.
// "QUI=" first gives "A", "B" and a zero byte, and the loop over the trailing "=" then removes the
// zero. Text that cannot be decoded gives an empty string, which the callers notice by their size
// checks.
std::string base64_decode(std::string_view text) {
  std::string out(text.size() / 4 * 3, '\0');
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(text.data()),
                                     static_cast<int>(text.size()));
  // Must come before the cast below, which would turn a negative result into a huge size.
  if (length < 0) return {};
  out.resize(static_cast<std::size_t>(length));
  // EVP_DecodeBlock keeps the zero bytes that the padding stands for.
  for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) out.pop_back();
  return out;
}

// The policy is compared as one text, so the order of the directives and the spaces between the
// sources count as well. The built configuration has to carry the same text and no separate policy
// for development.
TEST(AppConfigTest, ThePolicyIsTheEightDirectivesInOrder) {
  const std::string expected = std::string("default-src 'self' ipc: http://127.0.0.1:*; "
                                           "connect-src 'self' ipc: http://127.0.0.1:* ") +
                               KELVANE_SORBEL_WEB_PROD + " " + KELVANE_SORBEL_WEB_TEST + " " +
                               KELVANE_SORBEL_WEB_LOCAL +
                               "; img-src 'self' data: https:; "
                               "style-src 'self' 'unsafe-inline'; "
                               "font-src 'self' data:; "
                               "script-src 'self' 'wasm-unsafe-eval'; "
                               "frame-src http://127.0.0.1:* blob:; "
                               "object-src 'none'";
  EXPECT_EQ(content_security_policy().text(), expected);

  const auto config = build_app_config();
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->security.csp.text(), expected);
  EXPECT_FALSE(config->security.dev_csp);
  EXPECT_FALSE(config->security.freeze_prototype);
  EXPECT_FALSE(config->security.asset_protocol_enabled);
  EXPECT_TRUE(config->security.asset_protocol_scope.empty());
  EXPECT_TRUE(config->security.capabilities.empty());
}

// A path, port, query or fragment would put one of the four searched characters after the scheme.
// Even a closing slash fails, so the origins can be joined into the policy as they are.
TEST(AppConfigTest, TheServiceOriginsAreBareHttpsOrigins) {
  for (std::string_view origin : sorbel_web_origins()) {
    SCOPED_TRACE(origin);
    EXPECT_TRUE(origin.starts_with("https://"));
    const std::string_view host = origin.substr(std::string_view("https://").size());
    EXPECT_FALSE(host.empty());
    EXPECT_EQ(host.find_first_of("/:?#"), std::string_view::npos);  // no port, no path
  }
}

TEST(AppConfigTest, TheOnlyWindowIsTheMainTemplate) {
  const auto config = build_app_config();
  ASSERT_TRUE(config) << config.error();
  ASSERT_EQ(config->windows.size(), 1U);
  EXPECT_EQ(config->window("settings"), nullptr);
  const WindowConfig* main = config->window("main");
  // Has to be an `ASSERT_`: an unknown name gives a null pointer, as "settings" shows, and the
  // lines below read through `main`.
  ASSERT_NE(main, nullptr);

  EXPECT_FALSE(main->create_at_start);  // only the setup hook builds it
  EXPECT_EQ(main->page, "index.html");
  EXPECT_EQ(main->title, "Kelvane");
  EXPECT_EQ(main->size, (LogicalSize{1280, 800}));
  EXPECT_EQ(main->min_size, (LogicalSize{960, 600}));
  EXPECT_FALSE(main->max_size);
  EXPECT_FALSE(main->position);
  EXPECT_TRUE(main->center);
  EXPECT_EQ(main->title_bar_style, TitleBarStyle::Overlay);
  EXPECT_TRUE(main->hidden_title);
  EXPECT_EQ(main->traffic_light_position, (LogicalPosition{16, 20}));

  // Pairs each switch with its name, because the shared `EXPECT_EQ` in the loop would otherwise
  // report just `flag.value` without saying which setting is wrong.
  struct Flag {
    std::string_view name;
    bool value;
    bool expected;
  };
  const Flag flags[] = {
      {"resizable", main->resizable, true},
      {"maximizable", main->maximizable, true},
      {"minimizable", main->minimizable, true},
      {"closable", main->closable, true},
      {"decorations", main->decorations, true},
      {"shadow", main->shadow, true},
      {"visible", main->visible, true},
      {"focus", main->focus, true},
      {"focusable", main->focusable, true},
      {"drag_drop_enabled", main->drag_drop_enabled, true},
      {"link_previews", main->link_previews, true},
      {"general_autofill", main->general_autofill, true},
      {"fullscreen", main->fullscreen, false},
      {"maximized", main->maximized, false},
      {"transparent", main->transparent, false},
      {"always_on_top", main->always_on_top, false},
      {"always_on_bottom", main->always_on_bottom, false},
      {"visible_on_all_workspaces", main->visible_on_all_workspaces, false},
      {"content_protected", main->content_protected, false},
      {"skip_taskbar", main->skip_taskbar, false},
      {"accept_first_mouse", main->accept_first_mouse, false},
      {"incognito", main->incognito, false},
      {"zoom_hotkeys_enabled", main->zoom_hotkeys_enabled, false},
      {"browser_extensions_enabled", main->browser_extensions_enabled, false},
      {"use_https_scheme", main->use_https_scheme, false},
      {"javascript_disabled", main->javascript_disabled, false},
      {"input_accessory_view_disabled", main->input_accessory_view_disabled, false},
  };
  for (const Flag& flag : flags) {
    SCOPED_TRACE(flag.name);
    EXPECT_EQ(flag.value, flag.expected);
  }
}

// The version is held in two forms, the text "2.4.5" in the identity and the numbers 2, 4, 5 in
// the package, and both expectations have to move together when it changes.
TEST(AppConfigTest, IdentityBuildAndPackagingSettings) {
  const auto config = build_app_config();
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->identity.product_name, "Kelvane");
  EXPECT_EQ(config->identity.main_binary_name, "Kelvane");
  EXPECT_EQ(config->identity.version, "2.4.5");
  EXPECT_EQ(config->identity.identifier, KELVANE_BUNDLE_IDENTIFIER);
  EXPECT_TRUE(config->macos_private_api);
  EXPECT_FALSE(config->with_global_script_interface);
  EXPECT_FALSE(config->gtk_application_id);
  EXPECT_EQ(config->build.dev_url, "http://127.0.0.1:1421/");
  EXPECT_EQ(config->build.frontend_dist, "../dist");
  EXPECT_TRUE(config->build.frontend_dist_is_directory);
  EXPECT_EQ(config->bundle.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                            "icons/128x128@2x.png",
                                                            "icons/icon.icns", "icons/icon.ico"}));

  const auto package = package_info();
  ASSERT_TRUE(package) << package.error();
  EXPECT_EQ(package->name, "Kelvane");
  EXPECT_EQ(package->version, (SemVer{2, 4, 5, "", ""}));
  EXPECT_EQ(package->authors, "Kelvane");
  EXPECT_EQ(package->description, "Kelvane desktop GUI");
  EXPECT_EQ(package->package_name, "kelvane");
}

// The order of the keys matters, so the dump is compared as text. The endpoint and the key are
// pasted between quotes without escaping; a value with a quote or backslash would therefore not
// match the dump.
TEST(AppConfigTest, PluginSettingsAreDeepLinkThenUpdaterInTheirOrder) {
  const std::string expected = std::string(R"({"deep-link":{"desktop":{"schemes":["kelvane"]}},)") +
                               R"("updater":{"endpoints":[")" + KELVANE_UPDATER_ENDPOINT +
                               R"("],"pubkey":")" + KELVANE_UPDATER_PUBKEY +
                               R"(","windows":{"installMode":"quiet"}}})";
  EXPECT_EQ(vintrel::json::dump(plugin_settings()), expected);
  const auto config = build_app_config();
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->plugins, plugin_settings());
  EXPECT_TRUE(std::string_view(KELVANE_UPDATER_ENDPOINT).starts_with("https://"));
  EXPECT_TRUE(std::string_view(KELVANE_UPDATER_ENDPOINT).ends_with("/latest.json"));
}

// The lengths fit together: 39 characters of comment, 16 hex digits, a newline, 56 characters of
// key and a last newline make 113 bytes, which base64 writes as 152 characters. The size checks
// come before the slicing and indexing that rely on them.
TEST(AppConfigTest, TheUpdaterKeyIsAMinisignPublicKeyFile) {
  const std::string_view pubkey = KELVANE_UPDATER_PUBKEY;
  ASSERT_EQ(pubkey.size(), 152U);
  const std::string file = base64_decode(pubkey);
  const auto lines = vintrel::text::split_lines(file);
  ASSERT_EQ(lines.size(), 2U) << file;
  ASSERT_TRUE(file.ends_with('\n'));

  constexpr std::string_view kComment = "untrusted comment: minisign public key ";
  ASSERT_TRUE(lines[0].starts_with(kComment)) << lines[0];
  const std::string_view key_id_hex = lines[0].substr(kComment.size());
  ASSERT_EQ(key_id_hex.size(), 16U);
  ASSERT_EQ(lines[1].size(), 56U);

  // "Ed", the 8-byte key id, the 32-byte Ed25519 key; the comment writes the id as the
  // little-endian number it is, in upper-case hex.
  const std::string key = base64_decode(lines[1]);
  // 56 characters decode to 42 bytes without padding, which is 2 + 8 + 32 for the three parts.
  ASSERT_EQ(key.size(), 42U);
  EXPECT_EQ(key.substr(0, 2), "Ed");
  std::uint64_t id = 0;
  // Starts at the last id byte so that the first one ends up lowest: the bytes 01 02 03 04 05 06
  // 07 08 become 0x0807060504030201.
  for (int i = 7; i >= 0; --i) {
    id = (id << 8) | static_cast<unsigned char>(key[2 + static_cast<std::size_t>(i)]);
  }
  std::string written;
  // Writes sixteen digits from the highest four bits down, so leading zeros are kept and the
  // length matches the comment's id.
  for (int shift = 60; shift >= 0; shift -= 4) written += "0123456789ABCDEF"[(id >> shift) & 0xF];
  EXPECT_EQ(key_id_hex, written);
}

TEST(AppConfigTest, TheDefaultWindowIconIs32PixelRgba) {
  const Icon& icon = default_window_icon();
  EXPECT_EQ(icon.width, 32U);
  EXPECT_EQ(icon.height, 32U);
  ASSERT_EQ(icon.rgba.size(), 4096U);
  EXPECT_EQ(&default_window_icon(), &icon);  // one constant, borrowed
  // Reads the fourth byte of a pixel in rows of 32: (16, 0) is at byte 67 and (31, 31) at 4095,
  // the last one. The size check above keeps these reads inside the data.
  const auto alpha = [&](std::size_t x, std::size_t y) {
    return icon.rgba[(y * 32 + x) * 4 + 3];
  };
  EXPECT_EQ(alpha(0, 0), 0);  // rounded corners
  EXPECT_EQ(alpha(31, 31), 0);
  EXPECT_EQ(alpha(16, 16), 255);
  EXPECT_EQ(alpha(16, 0), 255);
}

}  // namespace
}  // namespace kelvane::context
