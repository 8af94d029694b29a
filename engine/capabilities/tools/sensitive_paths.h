// SensitivePaths: which paths and texts touch credentials or protected system locations.
//
// The set covers the engine's own credential files under its home directory, SSH, cloud and GPG
// key stores, shell start-up files, certificate and key files, `.env` files and the system
// directories. The gates that ask the user before such a path is read or written, the shell
// tools' grant scopes and destructive-target checks, and grep's credential skip all ask it.
//
//   SensitivePaths sensitive(engine_home, ".vintrel");
//   if (sensitive.path_is_sensitive("~/.ssh/id_rsa")) ...      // true
//   if (sensitive.references(R"({"path":"/proj/.env"})")) ...  // true: a .env file named
//
// A value never changes after construction; copies share the marker list.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capabilities/product_dirs.h"

namespace vintrel::tools {

// Texts that name the credential files under `base`: "{base}/auth.toml", "{base}/auth/",
// "{base}/config.toml" and "{base}/mcp_auth.toml", with `base` lower-cased (ASCII), "\" written
// "/" and trailing "/" removed. None when that leaves an empty text.
[[nodiscard]] std::vector<std::string> credential_markers_for(const std::filesystem::path& base);

// True when `path` lies under `base` and names one of the credential files there: auth.toml,
// config.toml, mcp_auth.toml (and names beginning so, such as backups), or the auth folder and
// anything in it.
[[nodiscard]] bool is_credential_path(const std::filesystem::path& path,
                                      const std::filesystem::path& base);

// True when some ".env." in `lower` (a lower-cased text) that begins a file name (at the start,
// or after a character that cannot be part of a name, such as "/", a blank or a quote) is
// followed by a name other than the harmless template suffixes (example, sample, template, dist,
// defaults), an empty name included. So ".env.local" counts and `process.env.KEY` does not.
[[nodiscard]] bool env_dot_reference_is_sensitive(std::string_view lower);

// The string values of "file_path", "path", "pattern", "url" and "query", in that order, of a
// tool call's JSON arguments object; empty when the arguments are no such object.
[[nodiscard]] std::vector<std::string> target_arg_values(std::string_view arguments);

class SensitivePaths {
 public:
  // `root` is the engine home whose credential files are protected; `dot_dir_name` (".vintrel")
  // protects the same files inside a folder of that name wherever it lies. `protected_files`,
  // the embedding application's credential files, count as the engine's own everywhere; their
  // folders are protected under their canonical forms as well.
  SensitivePaths(std::filesystem::path root, std::string_view dot_dir_name,
                 const std::vector<capabilities::ProtectedFiles>& protected_files = {});
  // The engine home, dot-directory name and protected files of `dirs`.
  explicit SensitivePaths(const capabilities::ProductDirs& dirs);

  const std::filesystem::path& root() const { return root_; }
  const std::vector<std::string>& markers() const;

  // True for a credential file of the engine home (`is_credential_path`) or one of the protected
  // files of the application, "." and ".." resolved by the text and /proc/<pid>/root/ read as
  // "/". Nothing is read from disk: callers pass the canonical form too where links matter.
  [[nodiscard]] bool is_credential_file(const std::filesystem::path& path) const;

  // True for a system location, a credential file of the engine home, a key store or start-up
  // file of the home directory, or a file named or suffixed like a credential or key. The path is
  // taken as written: "~" stands for the home directory, and "." and ".." are resolved by the
  // text alone, so that /tmp/../etc/passwd counts as /etc/passwd.
  [[nodiscard]] bool path_is_sensitive(const std::filesystem::path& path) const;

  // True for a file or folder that holds secrets someone could read: the credential files of the
  // engine home, the key stores and token stores of the home directory (SSH, cloud CLIs, GnuPG,
  // the GitHub CLI, git credentials, .netrc, container and Kubernetes logins), files named or
  // suffixed like keys and credentials, the password files of the system and the environment,
  // memory and command line of processes (/proc/*/environ, /proc/*/mem, /proc/*/cmdline). Taken
  // as written, "~" for the home directory; system folders as such do not count.
  [[nodiscard]] bool path_holds_secrets(const std::filesystem::path& path) const;

  // Paths of typical secret files (under HOME, the engine home and the folders of the protected
  // files) that a glob pattern, or a path with parts known only at run time, is tried against: a
  // pattern that could match one of them counts as a read.
  [[nodiscard]] std::vector<std::filesystem::path> secret_file_examples() const;

  // True when a text (a tool call's JSON arguments or a shell command) mentions a sensitive path:
  // a `.env` file, a key store, a key or certificate file, or a credential file of the engine or
  // the application, written out in full.
  // Every string inside JSON arguments is also read after JSON unescaping, so escapes and
  // backslash separators hide nothing.
  [[nodiscard]] bool references(std::string_view text) const;

 private:
  struct Shared;

  bool mentions(std::string_view lower) const;

  std::filesystem::path root_;
  std::shared_ptr<const Shared> shared_;
};

// The test of one search (grep, glob) whether a file it meets is a credential file of
// `sensitive`: by its own path, by its place below the canonical form of `search_root` (the
// search may have entered its root through a link) and, for a symbolic link, by where the link
// leads. The canonical forms are looked up once, on first use. Safe to call from several threads.
[[nodiscard]] std::function<bool(const std::filesystem::path&)>
credential_file_filter(SensitivePaths sensitive, std::filesystem::path search_root);

// grep's test of whether a file is left out of one search (true: skip it): log files always,
// and the credential files of `credential_file_filter` when `skip_credentials` is set.
//
//   auto skip = search_skip_predicate(sensitive, search_root, /*skip_credentials=*/true);
//   if (skip(file)) continue;
[[nodiscard]] std::function<bool(const std::filesystem::path&)>
search_skip_predicate(SensitivePaths sensitive, std::filesystem::path search_root,
                      bool skip_credentials);

}  // namespace vintrel::tools
