// PreviewProxy: the loopback HTTP proxy in front of a session's dev server that the preview
// panel's iframe loads. Every request is fetched from the dev server as a plain GET; an HTML page
// (status 200, UTF-8) comes back with the annotation overlay's script tag first in the document
// and a hook that reports the page's title before its "</head>". The overlay itself is served at
// `kAnnotateScriptPath`.
//
// Redirects within the dev server's origin are followed (at most `kMaxRedirects`); one to another
// origin is answered to the frame as the redirect it is, with its "Location", so that a dev
// server cannot make the proxy fetch another local service and serve it as the page's own.
//
// One proxy serves one upstream. Asking for another upstream starts a new listener and closes the
// previous one; a listener whose accept fails is forgotten, so that the next call starts a new
// one instead of naming a port nobody listens on. Like the static preview server, the proxy
// answers only requests whose `Host` names its own loopback address (DNS rebinding), with 403.
//
// clang-format off
//   PreviewProxy proxy;
//   proxy.url_for("http://127.0.0.1:5173/app/");   // "http://127.0.0.1:41234/app"
//   inject_script("<head><title>A</title></head>");  // "<script src=…><head><title>A</title><script>…</head>"
// clang-format on
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/errors/app_error.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/result.h"

namespace kelvane::devserver {
class LoopbackServer;
}  // namespace kelvane::devserver

namespace kelvane::preview_proxy {

inline constexpr std::string_view kAnnotateScriptPath = "/__kelvane__/annotate.js";
inline constexpr std::string_view kScriptContentType = "text/javascript; charset=utf-8";
inline constexpr std::string_view kFallbackContentType = "text/html; charset=utf-8";
inline constexpr std::size_t kRequestReadBytes = 65536;
inline constexpr int kMaxRedirects = 5;

inline constexpr vintrel::i18n::UiText kEmptyUrl{vintrel::i18n::TextKey::PreviewProxyEmptyUrl};
inline constexpr vintrel::i18n::UiText kInvalidUrl{vintrel::i18n::TextKey::PreviewProxyInvalidUrl};

// The annotation overlay's script, served unchanged.
[[nodiscard]] std::string_view annotate_script();

// The address the iframe loads: "http://127.0.0.1:{port}" and the upstream's path (with its
// query), "/" when it has none.
[[nodiscard]] std::string proxy_iframe_url(std::uint16_t port, std::string_view upstream);

// The URL to fetch for request target `target`: the upstream's scheme and authority, then the
// target; "预览地址无效" for an upstream that is not http(s) or has no authority.
[[nodiscard]] vintrel::Result<std::string, errors::AppError>
build_upstream(std::string_view upstream, std::string_view target);

// The page with the overlay's script tag first in the document (after a leading doctype), so
// that the overlay runs before any script of the page, whatever the page names, and the title
// hook, when the page has a title, before its first "</head>" (with the tag when there is none).
// The title goes into the hook JSON-encoded with "<" escaped, so that no title can end the script
// element.
[[nodiscard]] std::string inject_script(std::string_view page);

// The proxy's answer to one request read from a connection of the listener at `port` in front of
// `upstream`; empty to close the connection without one.
[[nodiscard]] std::string answer_request(std::string_view request, std::string_view upstream,
                                         std::uint16_t port);

// The current proxy.
struct ProxyState {
  std::string upstream;
  std::uint16_t port = 0;

  friend bool operator==(const ProxyState&, const ProxyState&) = default;
};

class PreviewProxy {
 public:
  PreviewProxy();
  ~PreviewProxy();
  PreviewProxy(const PreviewProxy&) = delete;
  PreviewProxy& operator=(const PreviewProxy&) = delete;

  // The body of `preview_proxy_url`: the iframe URL for the dev server at `url`, starting a
  // listener when the upstream is new. A failure keeps the previous proxy.
  [[nodiscard]] vintrel::Result<std::string, errors::AppError> url_for(std::string_view url);

  // The proxy now serving, if its listener still accepts.
  [[nodiscard]] std::optional<ProxyState> state();

 private:
  struct Current;
  std::mutex mutex_;
  std::unique_ptr<Current> current_;
};

// The application's one proxy.
[[nodiscard]] PreviewProxy& shared_proxy();

}  // namespace kelvane::preview_proxy
