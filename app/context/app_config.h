// AppConfig: the shell's whole configuration, compiled in.
//
// No configuration file is read at run time: identity, the one window template, the security
// policy, build and packaging settings and the plugins' settings are constants of the program, and
// `build_app_config` assembles them into one record that the application context keeps unchanged
// for the life of the process (app/context/app_context.h).
//
//   auto config = build_app_config();
//   const WindowConfig* main = config->window("main");   // the template the setup hook builds
//   std::string policy = content_security_policy().text();
//
// Values of the deployment (the identifier, the Sorbel web origins, the updater's endpoint and
// public key) are build settings with defaults (app/context/CMakeLists.txt).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/context/semver.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/result.h"

namespace kelvane::context {

inline constexpr std::string_view kProductName = "Kelvane";
inline constexpr std::string_view kMainBinaryName = "Kelvane";
inline constexpr std::string_view kMainWindowLabel = "main";
// The failure of everything that builds a window from the main window's template without one.
inline constexpr std::string_view kNoMainWindow = "main window config not found";

// The origin of the application's own pages, served from the embedded bundle under the page
// scheme. A call from any other origin (a preview frame on 127.0.0.1, a remote page) is not one of
// the application's.
inline constexpr std::string_view kPageScheme = "kelvane-app";
inline constexpr std::string_view kAppOrigin = "kelvane-app://localhost";

// The deep-link scheme that login call-backs and "kelvane://open?" links use.
inline constexpr std::string_view kDeepLinkScheme = "kelvane";

inline constexpr std::string_view kDevUrl = "http://127.0.0.1:1421/";
inline constexpr std::string_view kFrontendDist = "../dist";

// The product's reverse-domain identifier (a build setting).
[[nodiscard]] std::string_view bundle_identifier();

// The https origins of the Sorbel service's production, test and local web sites, in this order
// (a build setting).
[[nodiscard]] std::array<std::string_view, 3> sorbel_web_origins();

struct LogicalSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};

struct LogicalPosition {
  double x = 0;
  double y = 0;
  friend bool operator==(const LogicalPosition&, const LogicalPosition&) = default;
};

enum class TitleBarStyle {
  Visible,
  Transparent,
  Overlay,  // the page extends under a transparent title bar; the buttons are drawn over it
};

// One window template. What the record does not name (theme, colours, user agent, proxy, parent,
// data directory and the like) stays at the shell's defaults.
struct WindowConfig {
  std::string label;
  bool create_at_start = false;  // a template only: the setup hook builds the window from it
  std::string page;              // a file of the embedded bundle
  std::string title;
  LogicalSize size;
  std::optional<LogicalSize> min_size;
  std::optional<LogicalSize> max_size;
  std::optional<LogicalPosition> position;  // none: centred
  bool center = false;
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
  bool hidden_title = false;
  std::optional<LogicalPosition> traffic_light_position;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool shadow = true;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  bool accept_first_mouse = false;
  bool drag_drop_enabled = true;
  bool link_previews = true;
  bool general_autofill = true;
  bool incognito = false;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool use_https_scheme = false;
  bool javascript_disabled = false;
  bool input_accessory_view_disabled = false;
};

// The main window's template: "main", 1280 x 800, at least 960 x 600, centred, title hidden,
// the page under an overlay title bar.
[[nodiscard]] WindowConfig main_window_config();

struct CspDirective {
  std::string name;
  std::vector<std::string> sources;
};

// The security policy of every page served from the bundle.
struct ContentSecurityPolicy {
  std::vector<CspDirective> directives;

  // The directives joined by "; ", each its name and sources separated by spaces.
  [[nodiscard]] std::string text() const;
  // Whether the shell may complete the directive (with nonces and the bundle's hashes): every
  // directive may be.
  [[nodiscard]] static bool modifiable(std::string_view /*directive*/) { return true; }
};

[[nodiscard]] ContentSecurityPolicy content_security_policy();

struct SecuritySettings {
  ContentSecurityPolicy csp;
  std::optional<ContentSecurityPolicy> dev_csp;  // absent: the one policy holds in every build
  bool freeze_prototype = false;
  bool asset_protocol_enabled = false;  // no local file is served by path, and its scope is empty
  std::vector<std::string> asset_protocol_scope;
  std::vector<std::string> capabilities;  // none: the grants come from the command authority
};

struct BuildSettings {
  std::string dev_url;  // as the URL parser writes it
  std::filesystem::path frontend_dist;
  bool frontend_dist_is_directory = true;
};

struct BundleSettings {
  std::vector<std::string> icons;
};

struct Identity {
  std::string product_name;
  std::string main_binary_name;
  std::string version;
  std::string identifier;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct AppConfig {
  Identity identity;
  std::vector<WindowConfig> windows;
  bool macos_private_api = true;
  bool with_global_script_interface = false;  // the front end brings its own client code
  bool gtk_application_id = false;
  SecuritySettings security;
  BuildSettings build;
  BundleSettings bundle;
  vintrel::json::Json plugins;  // plugin name -> its settings, "deep-link" then "updater"

  // The window template labelled `label`, or null.
  [[nodiscard]] const WindowConfig* window(std::string_view label) const;
};

// The plugin settings: "deep-link" (the "kelvane" scheme) and "updater" (endpoint, public key,
// Windows install mode), in this order.
[[nodiscard]] vintrel::json::Json plugin_settings();

// Assembles the configuration. Fails only when one of its constant texts (the development URL)
// does not parse, which stops the start.
[[nodiscard]] vintrel::Result<AppConfig, std::string> build_app_config();

// The package information; fails only when the version constant does not parse.
[[nodiscard]] vintrel::Result<PackageInfo, std::string> package_info();

}  // namespace kelvane::context
