// Detection: which folder holds a project's web app, which script starts its dev server with
// which package manager, on which ports that server is expected to listen, and the server's
// address as its output announces it.
//
// Nothing here keeps state, and every file or network failure is a negative answer (nothing
// found, or false): a folder that cannot be read has no project, a `package.json` that does not
// parse has no script.
//
// clang-format off
//   if (auto project = devserver::detect(working_dir)) {
//     // project->dir, "npm", "dev"
//     auto ports = devserver::candidate_dev_ports(project->dir, project->script);  // {5173}
//   }
//   devserver::find_url("  ➜  Local:   http://localhost:5173/");  // "http://localhost:5173/"
// clang-format on
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::devserver {

// The project a preview runs: the folder of its `package.json`, its package manager ("pnpm",
// "yarn", "bun" or "npm") and the chosen script ("dev", "start" or "serve").
struct DetectedProject {
  std::filesystem::path dir;
  std::string package_manager;
  std::string script;

  // The command that runs the script: "npm run dev".
  [[nodiscard]] std::string command() const;

  friend bool operator==(const DetectedProject&, const DetectedProject&) = default;
};

// The package manager and the script of one folder.
struct PackageScript {
  std::string package_manager;
  std::string script;

  friend bool operator==(const PackageScript&, const PackageScript&) = default;
};

// A host name and a port, as `parse_host_port` reads them from a URL.
struct HostPort {
  std::string host;
  std::uint16_t port = 0;

  friend bool operator==(const HostPort&, const HostPort&) = default;
};

// How long one connection attempt of `probe_url` may take.
inline constexpr std::chrono::milliseconds kProbeConnectTimeout{400};

// The whole content of a file; none when it cannot be read.
[[nodiscard]] std::optional<std::string> read_whole_file(const std::filesystem::path& file);

// The working folder itself when it has a dev script, else the first of its direct subfolders
// (by name, ignored names left out) that has one.
[[nodiscard]] std::optional<DetectedProject> detect(const std::filesystem::path& working_dir);

// The first of "dev", "start", "serve" among the "scripts" of the folder's `package.json`, with
// the package manager its lock file names.
[[nodiscard]] std::optional<PackageScript> detect_package_manager(const std::filesystem::path& dir);

// True when the final name is ".git", "dist", ".next", "target" or "node_modules".
[[nodiscard]] bool is_ignored_project_dir(const std::filesystem::path& path);

// The text of `script` in the folder's `package.json`; empty when there is none.
[[nodiscard]] std::string script_command(const std::filesystem::path& dir, std::string_view script);

// The ports the script's server is expected on, in order and without repeats: a "--port" flag
// of the command, a PORT of ".env.local" or ".env", the framework's default port.
[[nodiscard]] std::vector<std::uint16_t> candidate_dev_ports(const std::filesystem::path& dir,
                                                             std::string_view script);

// `KELVANE_PREVIEW_PORT` when it holds a port other than 0.
[[nodiscard]] std::optional<std::uint16_t> preview_port_override();

// The local address (localhost, 127.0.0.1 or 0.0.0.0, which becomes localhost) with an explicit
// port that a line of server output announces, terminal escape sequences removed.
[[nodiscard]] std::optional<std::string> find_url(std::string_view line);

// The host and the port (explicit, or the scheme's default) of a URL.
[[nodiscard]] std::optional<HostPort> parse_host_port(std::string_view url);

// True when a TCP connection to the host and port is made within `timeout`; it is closed at once.
[[nodiscard]] bool can_connect(const std::string& host, std::uint16_t port,
                               std::chrono::milliseconds timeout);

// True when the URL's host and port accept a connection within `kProbeConnectTimeout`.
[[nodiscard]] bool probe_url(std::string_view url);

// The path part of a URL for a relative path: components joined with "/", spaces as "%20".
[[nodiscard]] std::string url_path(const std::filesystem::path& relative);

}  // namespace kelvane::devserver
