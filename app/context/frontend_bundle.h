// FrontendBundle: the front end's built files that the shell serves to the webview.
//
// The application context owns the bundle for the life of the process; the shell asks it for each
// file the webview requests and for the script hashes that complete a page's security policy.
//
//   auto context = app_context(std::make_unique<NoFrontendBundle>());
//   if (auto page = context->frontend_bundle().get("/index.html")) serve(*page);
//   else answer_not_found();
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::context {

class FrontendBundle {
 public:
  virtual ~FrontendBundle() = default;

  // The uncompressed bytes of the file under `key` ("/index.html"), or nothing when no file has
  // the key or its stored form cannot be read.
  [[nodiscard]] virtual std::optional<std::string> get(std::string_view key) const = 0;

  // The script hash sources ("'sha256-...'") that the policy of the HTML document under `key`
  // receives in its `script-src`.
  [[nodiscard]] virtual std::vector<std::string> policy_hashes(std::string_view key) const = 0;
};

// The bundle of a build that embeds no front end: it holds no file, so every page request is
// answered as not found instead of with a page that does not exist.
class NoFrontendBundle final : public FrontendBundle {
 public:
  std::optional<std::string> get(std::string_view key) const override;
  std::vector<std::string> policy_hashes(std::string_view key) const override;
};

}  // namespace kelvane::context
