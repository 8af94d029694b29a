/*
 * Builds the application's configuration record from constants and build settings, without reading
 * a file. `build_app_config` gathers the identity, the window template, the security policy, the
 * development URL and the plugin settings, and the URL is its only step that can fail. The package
 * information is made separately, because it needs the version as a parsed number where the
 * identity keeps it as text. No function changes shared state, so they can be called in any order.
 */
#include "app/context/app_config.h"

#include <curl/curl.h>

#include <memory>
#include <utility>

#include "app/app_version/app_version.h"

namespace kelvane::context {
namespace {

using vintrel::json::Json;

constexpr std::string_view kPageFile = "index.html";
// Shared by default-src and connect-src. The single quotes around 'self' are part of the policy
// syntax and must stay; ":*" admits any port on the loopback address.
constexpr std::string_view kLocalSources = "'self' ipc: http://127.0.0.1:*";
constexpr std::string_view kAuthors = "Kelvane";
constexpr std::string_view kDescription = "Kelvane desktop GUI";
constexpr std::string_view kPackageName = "kelvane";

constexpr std::array<std::string_view, 5> kIcons = {"icons/32x32.png", "icons/128x128.png",
                                                    "icons/128x128@2x.png", "icons/icon.icns",
                                                    "icons/icon.ico"};

// Splits at spaces and drops empty pieces, so "a  b" gives "a" and "b". An empty text gives an
// empty list.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const std::size_t space = text.find(' ');
    if (space != 0) out.emplace_back(text.substr(0, space));
    // This must come before the removal below: `npos + 1` wraps to 0, nothing would be removed,
    // and the loop would not end.
    if (space == std::string_view::npos) break;
    text.remove_prefix(space + 1);
  }
  return out;
}

CspDirective directive(std::string_view name, std::string_view sources) {
  return CspDirective{std::string(name), words(sources)};
}

struct ParsedUrl {
  std::string text;
};

// The URL as libcurl's parser reads and writes it back; the error is the parser's message.
vintrel::Result<ParsedUrl, std::string> parse_url(std::string_view text) {
  const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url) return vintrel::Err(std::string("out of memory"));
  // libcurl needs a null-terminated string, which a `string_view` does not promise.
  const std::string owned(text);
  // With flags of 0 libcurl does not guess a scheme, so a text without one is refused.
  if (const CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), 0);
      code != CURLUE_OK) {
    return vintrel::Err("invalid URL `" + owned + "`: " + curl_url_strerror(code));
  }
  char* written = nullptr;
  if (const CURLUcode code = curl_url_get(url.get(), CURLUPART_URL, &written, 0);
      code != CURLUE_OK) {
    return vintrel::Err("invalid URL `" + owned + "`: " + curl_url_strerror(code));
  }
  // The text is copied into the result before the buffer is released; libcurl allocated it, so it
  // must go back through `curl_free`.
  ParsedUrl result{written};
  curl_free(written);
  return result;
}

}  // namespace

std::string_view bundle_identifier() {
  return KELVANE_BUNDLE_IDENTIFIER;
}

std::array<std::string_view, 3> sorbel_web_origins() {
  return {KELVANE_SORBEL_WEB_PROD, KELVANE_SORBEL_WEB_TEST, KELVANE_SORBEL_WEB_LOCAL};
}

// Sets only what differs from the defaults of `WindowConfig` or should be explicit; everything
// else, such as being resizable, comes from the record.
WindowConfig main_window_config() {
  WindowConfig window;
  window.label = std::string(kMainWindowLabel);
  window.create_at_start = false;
  window.page = std::string(kPageFile);
  window.title = std::string(kProductName);
  window.size = {1280, 800};
  window.min_size = LogicalSize{960, 600};
  window.center = true;
  window.title_bar_style = TitleBarStyle::Overlay;
  window.hidden_title = true;
  window.traffic_light_position = LogicalPosition{16, 20};
  return window;
}

std::string ContentSecurityPolicy::text() const {
  std::string out;
  for (const CspDirective& entry : directives) {
    if (!out.empty()) out += "; ";
    out += entry.name;
    for (const std::string& source : entry.sources) {
      out += ' ';
      out += source;
    }
  }
  return out;
}

ContentSecurityPolicy content_security_policy() {
  // A connect-src directive replaces default-src for connections and does not add to it, so the
  // local sources are repeated before the web origins are appended.
  CspDirective connect = directive("connect-src", kLocalSources);
  for (std::string_view origin : sorbel_web_origins()) connect.sources.emplace_back(origin);
  return ContentSecurityPolicy{{
      directive("default-src", kLocalSources),
      std::move(connect),
      directive("img-src", "'self' data: https:"),
      directive("style-src", "'self' 'unsafe-inline'"),
      directive("font-src", "'self' data:"),
      directive("script-src", "'self' 'wasm-unsafe-eval'"),
      directive("frame-src", "http://127.0.0.1:* blob:"),
      directive("object-src", "'none'"),
  }};
}

Json plugin_settings() {
  Json plugins = Json::object();
  plugins["deep-link"] = Json{{"desktop", Json{{"schemes", Json::array({kDeepLinkScheme})}}}};
  Json updater = Json::object();
  // The endpoints are written as a list even though there is one.
  updater["endpoints"] = Json::array({std::string_view(KELVANE_UPDATER_ENDPOINT)});
  updater["pubkey"] = std::string_view(KELVANE_UPDATER_PUBKEY);
  updater["windows"] = Json{{"installMode", "quiet"}};
  plugins["updater"] = std::move(updater);
  return plugins;
}

// The pointer leads into `windows`, so it is valid only while this record lives and that vector is
// unchanged. With duplicate labels the first entry wins.
const WindowConfig* AppConfig::window(std::string_view label) const {
  for (const WindowConfig& entry : windows) {
    if (entry.label == label) return &entry;
  }
  return nullptr;
}

vintrel::Result<AppConfig, std::string> build_app_config() {
  AppConfig config;
  config.identity = Identity{std::string(kProductName), std::string(kMainBinaryName),
                             std::string(app_version::current()), std::string(bundle_identifier())};
  config.windows.push_back(main_window_config());
  config.security.csp = content_security_policy();

  // On a parse error the macro returns it from this function, so no partly filled record reaches
  // the caller.
  VINTREL_TRY(ParsedUrl dev_url, parse_url(kDevUrl));
  config.build.dev_url = std::move(dev_url.text);
  config.build.frontend_dist = std::filesystem::path(kFrontendDist);
  config.build.frontend_dist_is_directory = true;

  config.bundle.icons.assign(kIcons.begin(), kIcons.end());
  config.plugins = plugin_settings();
  return config;
}

// Parses the same version text that `build_app_config` stores unparsed, so a malformed version
// shows up here and not there.
vintrel::Result<PackageInfo, std::string> package_info() {
  VINTREL_TRY(SemVer version, parse_semver(app_version::current()));
  return PackageInfo{std::string(kProductName), std::move(version), std::string(kAuthors),
                     std::string(kDescription), std::string(kPackageName)};
}

}  // namespace kelvane::context
