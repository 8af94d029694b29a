// serve: answers one request of the webview for a file of the front-end bundle.
//
// The URL is reduced to a key, looked up with the fall-backs that give every client-side route
// of the front end its entry document, and answered with the file's bytes, its media type and,
// for an HTML document, the page's completed content security policy.
//
//   auto asset = serve(context.frontend_bundle(), context.config.security.csp,
//                      "kelvane-app://localhost/chat/42?tab=files");
//   if (!asset) fail_request(asset.error());
//   else respond(asset->body, asset->mime_type, asset->content_security_policy);
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/context/app_config.h"
#include "app/context/frontend_bundle.h"
#include "engine/toolkit/result.h"

namespace kelvane::context {

// The placeholders that a document may carry where the shell is to put a fresh nonce; each
// occurrence gets a number of its own, which the policy then allows.
inline constexpr std::string_view kScriptNoncePlaceholder = "__KELVANE_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__KELVANE_STYLE_NONCE__";

struct ServedAsset {
  std::string key;  // the bundle key that answered, after the fall-backs
  std::string body;
  std::string mime_type;
  // The "Content-Security-Policy" header; only HTML documents have one.
  std::optional<std::string> content_security_policy;
};

// A fresh random 64-bit number for a nonce, or nothing when no randomness could be drawn.
using NonceSource = std::function<std::optional<std::uint64_t>()>;

// The path that the lookup starts from: the URL cut at its first "?" or "#", the page origin
// (kAppOrigin) removed, one trailing "/" removed, percent-decoded (invalid UTF-8 replaced), then
// "index.html" when empty, else without one leading "/". A path without an origin ("/chat/x") is
// taken as one of the page origin; a URL of another origin gives "index.html".
[[nodiscard]] std::string request_path(std::string_view url);

// The policy of `document_key`: `policy` with, in `script-src` and then `style-src`, a nonce
// source for each placeholder of that kind in `document` (each replaced there by its number)
// followed by the bundle's hashes of that kind. Fails only when a nonce is needed and none can be
// drawn.
[[nodiscard]] vintrel::Result<ContentSecurityPolicy, std::string>
complete_policy(const ContentSecurityPolicy& policy, const FrontendBundle& bundle,
                std::string_view document_key, std::string& document, const NonceSource& nonces);

// Serves `url` from `bundle`. Fails when neither the path nor any fall-back, down to the entry
// document "/index.html", is in the bundle, or when a nonce cannot be drawn.
[[nodiscard]] vintrel::Result<ServedAsset, std::string>
serve(const FrontendBundle& bundle, const ContentSecurityPolicy& policy, std::string_view url);

// As above, with the nonces drawn from `nonces` (tests give a predictable source).
[[nodiscard]] vintrel::Result<ServedAsset, std::string> serve(const FrontendBundle& bundle,
                                                              const ContentSecurityPolicy& policy,
                                                              std::string_view url,
                                                              const NonceSource& nonces);

// Nonces from OpenSSL's random generator.
[[nodiscard]] std::optional<std::uint64_t> random_nonce();

}  // namespace kelvane::context
