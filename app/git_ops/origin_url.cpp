#include "app/git_ops/origin_url.h"

#include <vector>

#include "app/git_ops/git_program.h"
#include "engine/capabilities/session/git_command.h"
#include "engine/capabilities/world/process.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::git_ops {
namespace {

constexpr std::string_view kSchemeEnd = "://";
// An origin URL is one line; more than this is not one.
constexpr std::size_t kMaxRemoteUrlBytes = 64 * 1024;

std::string_view trim(std::string_view text) {
  return vintrel::utf8::trim(text);
}

}  // namespace

std::optional<OriginAddress> parse_origin_url(std::string_view url) {
  url = trim(url);
  if (url.empty()) return std::nullopt;
  std::string_view authority;
  std::string_view path;
  if (const std::size_t scheme = url.find(kSchemeEnd); scheme != std::string_view::npos) {
    const std::string_view rest = url.substr(scheme + kSchemeEnd.size());
    const std::size_t slash = rest.find('/');
    authority = rest.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  } else {
    const std::size_t colon = url.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    authority = url.substr(0, colon);
    path = url.substr(colon + 1);
    // A folder path ("/srv/repo:x"), a Windows path ("C:\\repo") or its drive letter alone.
    if (authority.empty() || authority.find_first_of("/\\") != std::string_view::npos ||
        authority.size() == 1) {
      return std::nullopt;
    }
  }
  std::string_view host = authority;
  if (const std::size_t at = host.rfind('@'); at != std::string_view::npos) {
    host = host.substr(at + 1);
  }
  host = trim(host.substr(0, host.find(':')));
  if (host.empty() || host.find('.') == std::string_view::npos) return std::nullopt;

  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  if (path.ends_with(".git")) path.remove_suffix(4);

  OriginAddress address{std::string(host), std::nullopt};
  if (!path.empty()) address.web_url = "https://" + address.host + "/" + std::string(path);
  return address;
}

std::string without_user_info(std::string_view address) {
  const std::size_t scheme = address.find(kSchemeEnd);
  if (scheme == std::string_view::npos) return std::string(address);
  const std::size_t start = scheme + kSchemeEnd.size();
  const std::size_t authority_end = address.find('/', start);
  const std::string_view authority = address.substr(start, authority_end - start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(address);
  std::string result(address.substr(0, start));
  result += address.substr(start + at + 1);
  return result;
}

std::string resolve_repo_host_for_telemetry(std::optional<std::string_view> repository) {
  if (!repository) return {};
  const std::string_view value = trim(*repository);
  if (value.empty()) return {};
  if (value.find(kSchemeEnd) != std::string_view::npos ||
      (value.size() >= 4 && value.starts_with("git@"))) {
    return without_user_info(*repository);
  }
  vintrel::world::Command git = vintrel::session::git_command();
  git.arg("-C").arg(value).arg("remote").arg("get-url").arg("origin");
  vintrel::world::RunOptions options;
  options.max_output_bytes = kMaxRemoteUrlBytes;
  const auto output = vintrel::session::run_git_child(git, options);
  if (!output || !output->status.exited || output->status.code != 0) return {};
  const std::string url = output_text(output->stdout);
  if (url.empty()) return {};
  return without_user_info(url);
}

}  // namespace kelvane::git_ops
