// The addresses of a repository's remote: the host and web address that the pull-request status
// shows for "origin", and the remote address that chat telemetry records.
//
// Both forms of a git address are read: "scheme://[user@]host[:port]/owner/repo.git" and the
// short form "user@host:owner/repo.git". A local folder, a drive letter or a host without a dot
// is no hosted address.
//
// clang-format off
//   std::optional<OriginAddress> origin = parse_origin_url("git@github.com:owner/repo.git");
//   // origin->host "github.com", origin->web_url "https://github.com/owner/repo"
//   std::string recorded = resolve_repo_host_for_telemetry("https://user:token@example.com/a.git");
//   // "https://example.com/a.git"
// clang-format on
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvane::git_ops {

struct OriginAddress {
  std::string host;
  // "https://{host}/{path}", none when the address names no repository path.
  std::optional<std::string> web_url;

  friend bool operator==(const OriginAddress&, const OriginAddress&) = default;
};

// The host and web address of a remote's URL; none when it names no host with a dot.
[[nodiscard]] std::optional<OriginAddress> parse_origin_url(std::string_view url);

// `address` without the user information of its authority (the text between "://" and the last
// "@" before the path, that "@" included); an address without "://" is returned as it is.
[[nodiscard]] std::string without_user_info(std::string_view address);

// The repository address a chat telemetry event records: a remote address (containing "://", or
// starting with "git@") as given, a folder's "origin" URL as git reports it, in both cases without
// user information; empty for no value, a blank one, or a folder without an origin.
[[nodiscard]] std::string
resolve_repo_host_for_telemetry(std::optional<std::string_view> repository);

}  // namespace kelvane::git_ops
