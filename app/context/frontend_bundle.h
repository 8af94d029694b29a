// FrontendBundle: the front end's built files that the shell serves to the webview.
//
// The application context owns the bundle for the life of the process; the shell asks it for each
// file the webview requests and for the hash sources that complete a page's security policy
// (app/context/page_server.h does both).
//
//   auto context = app_context(app_frontend_bundle());
//   if (auto page = context->frontend_bundle().get("/index.html")) show(*page);
//   for (const PolicyHash& hash : context->frontend_bundle().policy_hashes("/index.html")) ...
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/context/bundle_table.h"

namespace kelvane::context {

// One file of the bundle as stored: its key ("/index.html") and its Brotli stream. The views
// point into the bundle's constant data and stay valid as long as the bundle.
struct BundleEntry {
  std::string_view key;
  std::span<const unsigned char> data;
};

// One content-security-policy source: "'sha256-" + base64 digest + "'".
struct PolicyHash {
  PolicyHashKind kind = PolicyHashKind::Script;
  std::string source;
  friend bool operator==(const PolicyHash&, const PolicyHash&) = default;
};

class FrontendBundle {
 public:
  virtual ~FrontendBundle() = default;

  // Called once when the shell starts. A bundle of constant data has nothing to prepare.
  virtual void start() const {}

  // The uncompressed bytes of the file under `key` ("/index.html"), or nothing when no file has
  // the key or its stored form cannot be read.
  [[nodiscard]] virtual std::optional<std::string> get(std::string_view key) const = 0;

  // Every file, key and stored bytes, in the order of the bundle's index.
  [[nodiscard]] virtual std::vector<BundleEntry> entries() const = 0;

  // The script hash list followed by the hashes of the inline scripts of the HTML document under
  // `document_key` (nothing more when the bundle has no such document).
  [[nodiscard]] virtual std::vector<PolicyHash>
  policy_hashes(std::string_view document_key) const = 0;
};

}  // namespace kelvane::context
