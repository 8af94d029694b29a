// The "open in" applications of this desktop and the handing of a path to one of them.
//
// A target's application is a desktop entry of the XDG data folders, found through GIO: the
// editors by their desktop ids (VS Code as "code", "code-oss" or its Flatpak id; Cursor; Trae,
// else Trae CN), the file manager as the user's default application for folders that calls itself
// a file manager, the terminal as the first entry (by desktop id) that calls itself a terminal
// emulator. iTerm2 and Xcode have no application on this desktop and are never listed. The icon is
// the entry's icon in the icon theme (hicolor included), drawn at 64 pixels and kept as PNG.
//
// Editors and the file manager are handed the path as their entry's Exec line takes files; a
// terminal is started from its Exec line without arguments, in the folder. Starting is
// fire-and-forget: the call returns once the child runs.
//
//   for (const OpenTargetInfo& info : available_open_targets()) menu.add(info);   // once computed
//   auto opened = open_path_in_app(canonical, WorkspaceOpenTarget::Terminal);     // file: VS Code
//   if (!opened) return Err(opened.error());                                       // "路径不存在"
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/workspace_launcher/open_target.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/result.h"

namespace kelvane::workspace_launcher {

inline constexpr vintrel::i18n::UiText kPathMissing{vintrel::i18n::TextKey::OpenPathMissing};
inline constexpr vintrel::i18n::UiText kPathNotUtf8{vintrel::i18n::TextKey::OpenPathNotUtf8};
inline constexpr vintrel::i18n::UiText kProjectDirMissing{
    vintrel::i18n::TextKey::OpenProjectDirMissing};
// "未找到可打开的应用：{}", filled with the target's label.
inline constexpr vintrel::i18n::UiText kTargetNotInstalled{
    vintrel::i18n::TextKey::OpenTargetNotInstalled};

inline constexpr int kIconSizePx = 64;
inline constexpr std::string_view kPngDataUrlPrefix = "data:image/png;base64,";

using Opened = vintrel::Result<void, std::string>;

// The installed targets in menu order, computed at the first call (concurrent first callers wait
// for it) and served from memory afterwards: applications installed later show after a restart.
[[nodiscard]] std::vector<OpenTargetInfo> available_open_targets();

// The installed targets as the desktop has them now. Detection and icon failures never fail the
// list: the target is left out, or its icon is none.
[[nodiscard]] std::vector<OpenTargetInfo> compute_open_targets();

// Opens an existing file or folder: "路径不存在" when its metadata cannot be read, "路径编码错误"
// when it is not valid UTF-8. A regular file meant for the file manager, a terminal or iTerm2
// opens in VS Code instead; folders keep their target.
[[nodiscard]] Opened open_path_in_app(const std::filesystem::path& path,
                                      WorkspaceOpenTarget target);

// Opens a project folder: "项目目录不存在" unless `folder` is an existing folder.
[[nodiscard]] Opened resolve_open_target(std::string_view folder, WorkspaceOpenTarget target);

// Hands `path` to the target's application, looked up now: "未找到可打开的应用：{}" when the
// desktop has none, the system's text when it cannot be started.
[[nodiscard]] Opened launch_in_app(const std::filesystem::path& path, WorkspaceOpenTarget target);

}  // namespace kelvane::workspace_launcher
