#include "app/context/opener_scope.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "engine/toolkit/json.h"
#include "engine/toolkit/text.h"

namespace kelvane::context {
namespace {

constexpr std::string_view kOpenerModule = "opener";
constexpr std::string_view kDesktopExtension = "desktop";

std::string refuse_url(std::string_view url, std::string_view why = {}) {
  std::string text = "Not allowed to open url ";
  text += url;
  if (!why.empty()) {
    text += ": ";
    text += why;
  }
  return text;
}

std::string refuse_path(std::string_view path, std::string_view why) {
  std::string text = "Not allowed to open path ";
  text += path;
  text += ": ";
  text += why;
  return text;
}

bool has_control_or_space(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7F;
  });
}

// The value's pattern for `kind` ("url" or "path"), or empty when it is not such a value.
std::string_view pattern_of(const vintrel::json::Json& value, std::string_view kind) {
  if (!value.is_object() || value.size() != 1) return {};
  const auto found = value.find(kind);
  if (found == value.end() || !found->is_string()) return {};
  return found->get_ref<const std::string&>();
}

void append_scope(const Scope* scope, std::vector<vintrel::json::Json>& allow,
                  std::vector<vintrel::json::Json>& deny) {
  if (scope == nullptr) return;
  allow.insert(allow.end(), scope->allow.begin(), scope->allow.end());
  deny.insert(deny.end(), scope->deny.begin(), scope->deny.end());
}

}  // namespace

bool is_deliverable_extension(std::string_view extension) {
  const std::string lowered = vintrel::text::ascii_lower(extension);
  return std::find(kDeliverableExtensions.begin(), kDeliverableExtensions.end(), lowered) !=
         kDeliverableExtensions.end();
}

OpenerScope::OpenerScope(const CommandAuthority& authority, std::span<const Grant> grants) {
  for (const Grant& grant : grants) {
    if (grant.scope) append_scope(authority.command_scope(*grant.scope), allow_, deny_);
  }
  append_scope(authority.module_scope(kOpenerModule), allow_, deny_);
}

bool OpenerScope::in_scope(std::string_view kind, std::string_view value) const {
  const auto matches = [&](const vintrel::json::Json& entry) {
    const std::string_view pattern = pattern_of(entry, kind);
    return !pattern.empty() && glob_match(pattern, value);
  };
  return std::any_of(allow_.begin(), allow_.end(), matches) &&
         std::none_of(deny_.begin(), deny_.end(), matches);
}

vintrel::Result<void, std::string> OpenerScope::check_url(std::string_view url) const {
  // The opener hands the URL to another program; a line break or space could be read there as a
  // second argument, so such a URL is refused whatever its scheme.
  if (has_control_or_space(url)) {
    return vintrel::Err(refuse_url(url, "it contains a control character or a space"));
  }
  if (!in_scope("url", url)) return vintrel::Err(refuse_url(url));
  return {};
}

vintrel::Result<std::filesystem::path, std::string>
OpenerScope::check_path(std::string_view path) const {
  if (!in_scope("path", path)) return vintrel::Err(refuse_path(path, "outside the allowed scope"));
  // A relative path would depend on the shell's working folder, and one beginning with "-" could
  // be read by the opener as an option.
  if (!path.starts_with('/')) return vintrel::Err(refuse_path(path, "not an absolute path"));
  std::error_code error;
  std::filesystem::path target = std::filesystem::canonical(std::filesystem::path(path), error);
  if (error) return vintrel::Err(refuse_path(path, "it does not exist or cannot be reached"));
  // The scope is asked again about where the path really leads: a link inside an allowed place
  // may point into a denied one.
  if (!in_scope("path", target.native())) {
    return vintrel::Err(refuse_path(path, "outside the allowed scope"));
  }

  struct stat info {};
  if (::stat(target.c_str(), &info) != 0) {
    return vintrel::Err(refuse_path(path, "it does not exist or cannot be reached"));
  }
  if (S_ISDIR(info.st_mode)) return target;
  if (!S_ISREG(info.st_mode)) return vintrel::Err(refuse_path(path, "not a folder or a file"));
  // Whatever its name, a file that may be executed is not handed to the default application: it
  // might run it.
  if ((info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) {
    return vintrel::Err(refuse_path(path, "executable files are not opened"));
  }
  std::string extension = target.extension().native();
  if (!extension.empty()) extension.erase(0, 1);
  if (vintrel::text::ascii_lower(extension) == kDesktopExtension) {
    return vintrel::Err(refuse_path(path, "desktop launchers are not opened"));
  }
  if (!is_deliverable_extension(extension)) {
    return vintrel::Err(refuse_path(
        path, "only folders and document, image, audio, video and archive files are opened"));
  }
  return target;
}

}  // namespace kelvane::context
