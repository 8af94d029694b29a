// The application's own updater on Linux: it reads a channel's feed, offers the release it holds
// for this platform, downloads the package, verifies its minisign signature against the public
// key of the application configuration and installs it (install.h).
//
// The feed is a static JSON manifest: "version", "notes", "pub_date", an optional "mandatory",
// and "platforms" holding, for each target such as "linux-x86_64", the package "url" and its
// "signature" (base64 of the ".minisig" file).
//
// clang-format off
//   UpdaterBuilder builder{.pubkey = config_pubkey, .current_version = "2.4.5", .install_root = root};
//   if (auto set = builder.set_endpoint(feed_with_t); !set) return Err(set.error());
//   auto updater = builder.build();
//   auto update = updater->check();                // an error, none, or the offered release
//   auto package = download(**update, callbacks);  // verified, or an error
//   auto installed = install_update(**update, *package);
// clang-format on
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/toolkit/clock.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace vintrel::http {
class HttpClient;
}

namespace kelvane::updater_channel {

// The request time-out of a check and of a whole package download.
inline constexpr std::chrono::seconds kUpdaterTimeout{60};
// A feed larger than this is not a feed.
inline constexpr std::size_t kMaxFeedBytes = 1024 * 1024;
// A package is held in memory until it is verified; a download that grows past this is refused
// before it exhausts the memory (the program's own package is a few tens of MiB).
inline constexpr std::size_t kMaxPackageBytes = std::size_t{1} << 30;

// The feed's key for the running platform: "linux-x86_64", "linux-aarch64".
[[nodiscard]] std::string_view platform_target();

// The feed is not signed, so its version and package address vouch for nothing: a feed could offer
// an old package's genuine signature under a new version. The trusted comment of a release's
// signature therefore names what the package is, "kelvane version:<version> platform:<target>"
// (scripts/sign-package writes it), and a package installs only as the version and platform its
// comment names.
[[nodiscard]] std::string release_trusted_comment(std::string_view version,
                                                  std::string_view platform);
// Whether the verified `comment` names the package as `version` for `platform`: of its words
// separated by spaces, exactly one begins with "version:" and one with "platform:", and they are
// those two byte for byte.
[[nodiscard]] bool comment_names_release(std::string_view comment, std::string_view version,
                                         std::string_view platform);

// A feed or package address the updater fetches: https, or http to this machine's loopback (the
// tests' feeds); nothing on the way may change what an address says it offers.
[[nodiscard]] bool is_update_address(std::string_view url);

// An HTTP client under the engine's process-wide policy that also trusts the roots of
// `extra_roots_pem` (none in the product).
[[nodiscard]] vintrel::Result<std::shared_ptr<const vintrel::http::HttpClient>, std::string>
updater_http_client(std::string_view extra_roots_pem);

// One release offered by a feed, with what its download and installation need.
struct Update {
  std::string current_version{};
  std::string version{};
  std::optional<std::string> notes{};
  std::shared_ptr<const vintrel::json::Json> raw_json{};  // the whole manifest object
  std::string download_url{};
  std::string signature{};
  std::chrono::milliseconds timeout{kUpdaterTimeout};
  std::string pubkey{};
  std::filesystem::path install_root{};
  std::optional<std::filesystem::path> relocatable_folder{};
  std::shared_ptr<const vintrel::http::HttpClient> client{};
  const vintrel::Clock* clock = &vintrel::Clock::real();
};

// Decides whether the remote version counts as an update of the running one.
using VersionComparator = std::function<bool(std::string_view current, std::string_view remote)>;

class Updater;

struct UpdaterBuilder {
  std::string pubkey{};  // base64 of a minisign public-key file
  std::string current_version{};
  std::filesystem::path install_root{};
  // The relocatable folder the running program belongs to: the update replaces it whole instead
  // of going under `install_root`.
  std::optional<std::filesystem::path> relocatable_folder{};
  std::chrono::milliseconds timeout{kUpdaterTimeout};
  // Absent: an update is a remote version newer than the running one.
  VersionComparator comparator{};
  // Root certificates (PEM) trusted beside the system's; empty in the product.
  std::string extra_roots_pem{};
  const vintrel::Clock* clock = &vintrel::Clock::real();

  // The one feed address asked; refused unless `is_update_address` holds.
  [[nodiscard]] vintrel::Result<void, std::string> set_endpoint(std::string url);
  [[nodiscard]] vintrel::Result<Updater, std::string> build() const;

  std::string endpoint{};
};

class Updater {
 public:
  // One request to the feed: an error, no update, or the release offered for this platform.
  [[nodiscard]] vintrel::Result<std::optional<Update>, std::string> check() const;

 private:
  friend struct UpdaterBuilder;
  Updater(UpdaterBuilder settings, std::shared_ptr<const vintrel::http::HttpClient> client)
      : settings_(std::move(settings)), client_(std::move(client)) {}

  UpdaterBuilder settings_{};
  std::shared_ptr<const vintrel::http::HttpClient> client_{};
};

// What a download reports while it runs: every chunk with its length and the announced total
// length (none without a usable Content-Length), and once the whole body has arrived.
struct DownloadCallbacks {
  std::function<void(std::size_t chunk_length, std::optional<std::uint64_t> content_length)>
      on_chunk{};
  std::function<void()> on_finished{};
};

// The bytes of a downloaded package whose signature verified.
struct VerifiedPackage {
  std::string bytes{};
};

// Downloads the package and verifies its signature, whose trusted comment must name the update's
// version and this platform: the verified bytes, or why not. The whole download, from connecting
// to the last byte, runs under the update's time-out.
[[nodiscard]] vintrel::Result<VerifiedPackage, std::string>
download(const Update& update, const DownloadCallbacks& callbacks);

// Installs a verified package as the update's version and makes it current: in place of the
// relocatable folder when the update has one, else under the install root. Only a package that
// `download` verified can be given, so an unverified one never installs.
[[nodiscard]] vintrel::Result<void, std::string> install_update(const Update& update,
                                                                const VerifiedPackage& package);

}  // namespace kelvane::updater_channel
