// The project trust store: `mcp_trust.json` in the global folder lists the projects whose own
// `.mcp.json` servers may start; the settings screen records the user's trust in it
// (`trust_project`), other tools may write it too. The same shape, under another file name,
// records which project hooks files the user trusted (`record_trust_entry` writes both); an entry
// also holds the hash of the file's content, so that an edited file needs trust again.
//
// A project is trusted exactly when its key (`project_trust_key`: a SipHash of the path as given,
// not resolved) is a member of `projects` and that entry's "content_hash" is the SHA-256 (hex) of
// the project's `.mcp.json` as it reads now: trust covers the servers the user saw, and a file the
// repository changes afterwards is held back until it is trusted again. A project without the
// file needs an entry without a hash. An unreadable or malformed store trusts nothing; the
// project's servers are then held back (`Blocked`) while the user-level servers connect.
//
//   auto [allowed, blocked] = partition_by_trust(std::move(list.servers), root, engine_home,
//                                                list.project_config_hash);
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/capabilities/mcp/config.h"
#include "engine/toolkit/result.h"

namespace vintrel::mcp {

inline constexpr std::string_view kTrustFileName = "mcp_trust.json";

struct TrustEntry {
  std::string path;  // as its writer recorded it; the trust test does not read it
  std::optional<std::string> content_hash;  // "content_hash": the trusted bytes' hash, when kept

  friend bool operator==(const TrustEntry&, const TrustEntry&) = default;
};

struct TrustStore {
  std::uint32_t version = 0;  // 0: the file could not be read
  std::map<std::string, TrustEntry> projects;

  friend bool operator==(const TrustStore&, const TrustStore&) = default;
};

// 16 lowercase hex digits naming the project folder; empty only when OpenSSL has no SipHash.
[[nodiscard]] std::string project_trust_key(const std::filesystem::path& project_root);

// The store of `file_name` in `global_dir`; empty when the file is missing or unreadable (a
// malformed file is logged as such).
[[nodiscard]] TrustStore load_trust_store(const std::filesystem::path& global_dir,
                                          std::string_view file_name = kTrustFileName);

// Records `entry` under `key` in the store `file_name` of `global_dir` (created when missing),
// atomically and readable only by the user. The file's other entries and the keys this reader
// does not know are kept; a file that exists but does not read as a store is refused and left as
// it is. The error is the reader's or the operating system's text.
[[nodiscard]] Result<void, std::string> record_trust_entry(const std::filesystem::path& global_dir,
                                                           std::string_view file_name,
                                                           const std::string& key,
                                                           const TrustEntry& entry);

// Trusts the project's own servers as its `.mcp.json` reads with `config_hash`
// (`McpServerList::project_config_hash`): the entry of its key in `mcp_trust.json` then names
// that hash, so a file edited afterwards is held back again.
[[nodiscard]] Result<void, std::string>
trust_project(const std::filesystem::path& project_root, const std::filesystem::path& global_dir,
              const std::optional<std::string>& config_hash);

// `config_hash`: the hash of the project's `.mcp.json` (`McpServerList::project_config_hash`),
// none when it has none.
[[nodiscard]] bool is_project_trusted(const std::filesystem::path& project_root,
                                      const std::filesystem::path& global_dir,
                                      const std::optional<std::string>& config_hash);

struct TrustSplit {
  std::vector<McpServerConfig> allowed;
  std::vector<McpServerConfig> blocked;
};

// All servers of a trusted project are allowed; otherwise only the user-level ones, the project's
// servers blocked (whatever their own `trust` says). Both lists keep the input's order.
[[nodiscard]] TrustSplit partition_by_trust(std::vector<McpServerConfig> servers,
                                            const std::filesystem::path& project_root,
                                            const std::filesystem::path& global_dir,
                                            const std::optional<std::string>& config_hash);

}  // namespace vintrel::mcp
