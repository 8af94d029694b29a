// Process groups of dev servers: killing a whole group, the pidfile of the groups this
// application started, and the clean-up at start-up of groups an earlier run left behind.
//
// Every dev server runs as its own process group led by the login shell that runs the project's
// script. The manager records a group in the pidfile when it starts a server and removes it when
// the server exits or is stopped; `DevServer::stop_all` at exit removes the file. When the
// application was ended without stopping its servers (a crash, a forced quit), the next start
// runs `kill_orphaned_dev_servers` before it creates the manager.
//
// The pidfile "kelvane-devserver.pid" lives in the user's own runtime folder (`XDG_RUNTIME_DIR`,
// else a 0700 folder "run" under the application data folder), never in the shared temporary
// folder, where another user could plant it or a link in its place. It is read with
// `O_NOFOLLOW` and replaced atomically. A recorded id is killed at start-up only when its process
// still leads its group, belongs to this user and runs a dev-server command: an id that now names
// an unrelated program is left alone.
//
// clang-format off
//   devserver::Pidfile pidfile = devserver::Pidfile::standard();
//   devserver::kill_orphaned_dev_servers(pidfile);   // at start-up
//   pidfile.record(child_pgid);
//   devserver::killpg(child_pgid);
//   pidfile.remove_entry(child_pgid);
// clang-format on
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace kelvane::devserver {

inline constexpr std::string_view kPidfileName = "kelvane-devserver.pid";

// Searched in the lower-cased command line of a recorded group's leader.
inline constexpr std::string_view kDevServerMarkers[] = {"vite", "run dev", "pnpm",
                                                         "yarn", "bun ",    "npm run"};

// The per-user pidfile's path: in `XDG_RUNTIME_DIR` when that is an absolute folder of this user
// that no one else may write, else in the "run" folder of the application data folder.
[[nodiscard]] std::filesystem::path pidfile_path();

// The list of recorded process groups: one decimal id per line, in the order recorded, each id
// once. Every read-modify-write holds one process-wide lock, so concurrent sessions lose no id
// and bring back none they removed. Failures to read, write or remove are ignored: an unreadable
// file reads as empty.
class Pidfile {
 public:
  explicit Pidfile(std::filesystem::path path) : path_(std::move(path)) {}
  // At `pidfile_path()`.
  [[nodiscard]] static Pidfile standard();

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  // The ids of the lines that read as unsigned 32-bit numbers (trimmed); others are skipped.
  [[nodiscard]] std::vector<std::uint32_t> read() const;
  // Writes the list; an empty list removes the file.
  void write(const std::vector<std::uint32_t>& pgids) const;
  // Adds the id unless it is listed already.
  void record(std::uint32_t pgid) const;
  // Drops every occurrence of the id.
  void remove_entry(std::uint32_t pgid) const;
  void clear() const;

 private:
  std::filesystem::path path_;
};

// Sends SIGKILL to the whole process group. Ids 0 and 1 are never signalled: they would reach
// this application's own group or every process of the user.
void killpg(std::uint32_t pgid);

// True when `pid` names a process of this user that leads its own process group and whose
// command line contains one of `kDevServerMarkers`.
[[nodiscard]] bool is_our_dev_server_leader(std::uint32_t pid);

// Kills every recorded group whose leader is one of our dev servers, then removes the pidfile.
void kill_orphaned_dev_servers(const Pidfile& pidfile);

}  // namespace kelvane::devserver
