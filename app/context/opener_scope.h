// OpenerScope: what one call of the opener ("plugin:opener|open_url", "plugin:opener|open_path")
// may open, and the check that stands between a page and the desktop's default applications.
//
// The scopes of the call's matched grants and the opener's module scope together allow "mailto:",
// "tel:", "http://" and "https://" URLs and the system settings URLs, and any path. Opening a
// path hands it to the desktop's default application (`xdg-open`), which would run an executable
// or a `.desktop` launcher: a page script (or an agent-written page that reached the window) could
// start any program. So beyond the scope, a path is opened only when it resolves to a folder or to
// a regular, non-executable file of a deliverable type; anything else is refused.
//
//   OpenerScope scope(authority, decision.grants);
//   auto target = scope.check_path(path);     // the canonical path to open, or why not
//   if (!target) return reject(target.error());
//   opener.open(*target);                      // the checked target, not the text again
#pragma once

#include <array>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/context/command_authority.h"
#include "engine/toolkit/result.h"

namespace kelvane::context {

// The file-name extensions (compared in lower case) of the files the application delivers and
// opens directly with the default application.
inline constexpr std::array<std::string_view, 32> kDeliverableExtensions = {
    "doc", "docx", "xls",  "xlsx", "ppt",  "pptx", "pdf", "txt",  "md",  "csv", "rtf",
    "png", "jpg",  "jpeg", "gif",  "webp", "bmp",  "ico", "heic", "mp3", "wav", "flac",
    "mp4", "mov",  "avi",  "mkv",  "webm", "zip",  "rar", "7z",   "tar", "gz"};

// True when `extension` (without its dot, any case) is one of `kDeliverableExtensions`.
[[nodiscard]] bool is_deliverable_extension(std::string_view extension);

class OpenerScope {
 public:
  // The scopes of `grants` (as `CommandAuthority::decide` matched them) and the opener's module
  // scope.
  OpenerScope(const CommandAuthority& authority, std::span<const Grant> grants);

  // Ok when `url` matches an allowed "url" pattern and no denied one, and holds no control
  // character or space.
  [[nodiscard]] vintrel::Result<void, std::string> check_url(std::string_view url) const;

  // The canonical target of `path` (an absolute path; links followed) when it matches the "path"
  // patterns and is a folder or a non-executable regular file of a deliverable type.
  [[nodiscard]] vintrel::Result<std::filesystem::path, std::string>
  check_path(std::string_view path) const;

 private:
  [[nodiscard]] bool in_scope(std::string_view kind, std::string_view value) const;

  std::vector<vintrel::json::Json> allow_;
  std::vector<vintrel::json::Json> deny_;
};

}  // namespace kelvane::context
