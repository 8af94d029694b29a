// EmbeddedFrontendBundle: the front-end bundle read from a table compiled into the program.
//
// It owns nothing and is never changed: a lookup is one hash, one slot and one key comparison,
// and every `get` decompresses the file's Brotli stream anew (there is no cache).
//
//   EmbeddedFrontendBundle bundle(app_frontend_table());
//   std::optional<std::string> page = bundle.get("/index.html");
//
// `app_frontend_bundle()` is the bundle of the front-end folder that the build embeds into the
// application (the CMake setting KELVANE_FRONTEND_DIST).
#pragma once

#include <memory>

#include "app/context/bundle_table.h"
#include "app/context/frontend_bundle.h"

namespace kelvane::context {

class EmbeddedFrontendBundle final : public FrontendBundle {
 public:
  // `table` must outlive the bundle; generated tables are constants of the program.
  explicit EmbeddedFrontendBundle(const BundleTable& table) : table_(table) {}

  [[nodiscard]] std::optional<std::string> get(std::string_view key) const override;
  [[nodiscard]] std::vector<BundleEntry> entries() const override;
  [[nodiscard]] std::vector<PolicyHash> policy_hashes(std::string_view document_key) const override;

 private:
  const BundleTable& table_;
};

// Decompresses one complete Brotli stream. Nothing when the stream is corrupt, ends early or is
// followed by stray bytes: a partial file is never passed off as the whole one.
[[nodiscard]] std::optional<std::string> decompress_stream(std::span<const unsigned char> stream);

// The table generated at build time from the application's front-end folder.
[[nodiscard]] const BundleTable& app_frontend_table();

// The application's bundle, for start-up to move into the application context.
[[nodiscard]] std::unique_ptr<const FrontendBundle> app_frontend_bundle();

}  // namespace kelvane::context
