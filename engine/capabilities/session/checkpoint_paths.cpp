#include "engine/capabilities/session/checkpoint_paths.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::session {
namespace {

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Calls `visit` with each non-empty NUL-separated record of `output`.
template <class Visit>
void for_each_record(std::string_view output, Visit&& visit) {
  while (!output.empty()) {
    const std::size_t end = output.find('\0');
    const std::string_view record = output.substr(0, end);
    if (!record.empty()) visit(record);
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
}

}  // namespace

Result<void, WorkspaceCheckpointError> validate_relative_path(std::string_view path) {
  auto unsafe = [&] {
    return Err(WorkspaceCheckpointError::UnsafePath{std::string(path)});
  };
  if (path.empty() || path.front() == '/') return unsafe();
  std::string_view rest = path;
  while (true) {
    const std::size_t slash = rest.find('/');
    if (rest.substr(0, slash) == "..") return unsafe();
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return {};
}

Result<void, WorkspaceCheckpointError> validate_tree_id(std::string_view id) {
  if (id.size() < 4 || id.size() > 64 || !std::all_of(id.begin(), id.end(), is_hex_digit)) {
    return Err(WorkspaceCheckpointError::UnsafePath{std::string(id)});
  }
  return {};
}

bool is_credential_file(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Compared in place, ignoring ASCII case: a capture asks this of every file of the workspace.
  const auto is = [name](std::string_view other) {
    return text::ascii_iequals(name, other);
  };
  const auto starts = [name](std::string_view prefix) {
    return name.size() >= prefix.size() &&
           text::ascii_iequals(name.substr(0, prefix.size()), prefix);
  };
  const auto ends = [name](std::string_view suffix) {
    return name.size() >= suffix.size() &&
           text::ascii_iequals(name.substr(name.size() - suffix.size()), suffix);
  };
  if (is(".env") || starts(".env.")) return true;
  if (is("id_rsa") || is("id_ed25519") || is("credentials.json") || is("service-account.json")) {
    return true;
  }
  return ends(".pem") || ends(".key") || ends(".p12") || ends(".pfx");
}

bool has_noise_component(std::string_view path) {
  while (true) {
    const std::size_t slash = path.find('/');
    const std::string_view component = path.substr(0, slash);
    if (std::find(NOISE_DIRECTORY_NAMES.begin(), NOISE_DIRECTORY_NAMES.end(), component) !=
        NOISE_DIRECTORY_NAMES.end()) {
      return true;
    }
    if (slash == std::string_view::npos) return false;
    path.remove_prefix(slash + 1);
  }
}

std::vector<std::string> nul_split(std::string_view output) {
  std::vector<std::string> records;
  for_each_record(output,
                  [&](std::string_view record) { records.push_back(utf8::decode_lossy(record)); });
  return records;
}

std::vector<std::string> nul_records(std::string_view output) {
  std::vector<std::string> records;
  for_each_record(output, [&](std::string_view record) { records.emplace_back(record); });
  return records;
}

Result<std::set<std::string>, WorkspaceCheckpointError> nul_paths(std::string_view output) {
  auto views = nul_path_views(output);
  if (!views) return Err(std::move(views).error());
  return std::set<std::string>(views->begin(), views->end());
}

std::vector<std::string_view> nul_views(std::string_view output) {
  std::vector<std::string_view> records;
  for_each_record(output, [&](std::string_view record) { records.push_back(record); });
  return records;
}

void sort_unique(std::vector<std::string_view>& paths) {
  if (!std::is_sorted(paths.begin(), paths.end())) std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
}

Result<std::vector<std::string_view>, WorkspaceCheckpointError>
nul_path_views(std::string_view output) {
  std::vector<std::string_view> paths = nul_views(output);
  for (const std::string_view path : paths) {
    if (auto valid = validate_relative_path(path); !valid) return Err(std::move(valid).error());
  }
  sort_unique(paths);
  return paths;
}

std::optional<WorkspaceListing> parse_workspace_listing(std::string_view output) {
  WorkspaceListing listing;
  bool tagged = true;
  for_each_record(output, [&](std::string_view record) {
    if (record.size() < 3 || record[1] != ' ') {
      tagged = false;
      return;
    }
    (record[0] == '?' ? listing.untracked : listing.tracked).push_back(record.substr(2));
  });
  if (!tagged) return std::nullopt;
  sort_unique(listing.tracked);
  sort_unique(listing.untracked);
  return listing;
}

bool all_plain_entries(std::string_view output) {
  bool plain = true;
  for_each_record(output, [&](std::string_view record) {
    if (record.front() != 'H') plain = false;
  });
  return plain;
}

bool stdout_is_true(std::string_view output) {
  return utf8::trim(output) == "true";
}

Result<void, WorkspaceCheckpointError> remove_file_if_present(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Err(WorkspaceCheckpointError::io(path, errno));
  }
  return {};
}

}  // namespace vintrel::session
