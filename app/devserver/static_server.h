// The static preview server: for a project without a dev script, a small HTTP server on the
// loopback address that serves the working folder's files and opens on one entry file.
//
// This file holds the choice of the entry file (`detect_html_entry`), the checks of a file to
// preview (`resolve_preview_file`, `use_dev_server_for`), and the server itself
// (`StaticServer`), which the dev-server manager starts for a session and stops by dropping it.
//
// The server answers only requests whose `Host` is its own loopback address
// ("127.0.0.1:<port>" or "localhost:<port>"), so that a page of another site whose name an
// attacker points at 127.0.0.1 (DNS rebinding) cannot read the project's files through it; and
// it refuses (403) a path with a dot-segment or a hidden component (".env", ".git/config"),
// decoded or not, and a file whose real path leaves the folder.
//
// clang-format off
//   auto entry = devserver::detect_html_entry(dir);               // dir / "index.html"
//   auto server = devserver::StaticServer::start(root, "index.html", std::nullopt);
//   server->port();                                                // 41234
//   server.reset();                                                // closes the listener
// clang-format on
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/toolkit/result.h"

namespace kelvane::devserver {

// The one read of a request.
inline constexpr std::size_t kRequestReadBytes = 8192;

// The entry file: "index.html" of the folder, else the most recently modified HTML file in the
// folder or up to two levels below it (ignored folders left out).
[[nodiscard]] std::optional<std::filesystem::path>
detect_html_entry(const std::filesystem::path& working_dir);

// True when the extension, lower-cased, is "html" or "htm".
[[nodiscard]] bool is_html_file(const std::filesystem::path& path);

// True when the folder has a dev script or an HTML entry file.
[[nodiscard]] bool can_preview(const std::filesystem::path& dir);

// True when `file` is the detected project's own index.html and `static_only` is not set.
[[nodiscard]] bool use_dev_server_for(const std::filesystem::path& working_dir,
                                      const std::filesystem::path& file, bool static_only);

// The canonical HTML file inside the working folder that `path` (absolute, or relative to the
// folder) names; or the failure's text.
[[nodiscard]] vintrel::Result<std::filesystem::path, std::string>
resolve_preview_file(const std::filesystem::path& working_dir, const std::filesystem::path& path);

// The Content-Type of a file, by its exact extension.
[[nodiscard]] std::string_view content_type(const std::filesystem::path& path);

// The answer to one request of the server at `port`: its status code, content type and body.
struct StaticResponse {
  int status = 200;
  std::string content_type;
  std::string body;
};

// The whole response as it goes on the wire: "HTTP/1.1 <code> <reason>", Content-Type,
// Content-Length, Cache-Control: no-cache, then the body.
[[nodiscard]] std::string http_response_text(const StaticResponse& response);

// The answer to the request bytes `request` (its first read) for the server at `port` that
// serves the canonical folder `root` and opens on `entry` (relative to it).
[[nodiscard]] StaticResponse serve_static_request(std::string_view request,
                                                  const std::filesystem::path& root,
                                                  const std::filesystem::path& entry,
                                                  std::uint16_t port);

// A running static server: an accept thread and one thread per connection, all ended when it is
// dropped.
class StaticServer {
 public:
  // Listens on 127.0.0.1 at `fixed_port` when given and free, else at a port the system picks;
  // the error is the socket's failure text.
  [[nodiscard]] static vintrel::Result<std::unique_ptr<StaticServer>, std::string>
  start(std::filesystem::path root, std::filesystem::path entry,
        std::optional<std::uint16_t> fixed_port);
  ~StaticServer();
  StaticServer(const StaticServer&) = delete;
  StaticServer& operator=(const StaticServer&) = delete;

  [[nodiscard]] std::uint16_t port() const;

  struct State;

 private:
  explicit StaticServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kelvane::devserver
