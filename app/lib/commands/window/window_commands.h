// The commands that act on the desktop itself: minimising the calling window, the window border
// colour switch, opening the application data folder, opening or revealing a deliverable file,
// and wiping all application data before a restart.
//
// They reach windows, dialogs, the opener and the restart through the shell platform that the
// injected application handle or calling window belongs to (app/platform/app_handle.h), never
// the window system itself.
//
//   ipc::HandlerRegistry handlers;
//   window_commands::register_window_commands(handlers);
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "app/lib/ipc/handler_registry.h"
#include "engine/kernel/result.h"

namespace kelvane::window_commands {

inline constexpr std::string_view kOpenDataDirFailed = "打开目录失败：";
inline constexpr std::string_view kEmptyPath = "路径为空";
inline constexpr std::string_view kPathUnreachable = "文件不存在或无法访问：";
inline constexpr std::string_view kPathNotUtf8 = "路径包含不支持的字符";
inline constexpr std::string_view kOpenDirFailed = "无法打开目录：";
inline constexpr std::string_view kOpenFileFailed = "无法打开文件：";
inline constexpr std::string_view kRevealFailed = "无法在文件管理器中显示：";
inline constexpr std::string_view kResetCancelled = "用户已取消";
inline constexpr std::string_view kResetFailed = "清除数据失败：";
inline constexpr std::string_view kResetTitle = "清空 Kelvane 数据";
inline constexpr std::string_view kResetMessage =
    "将清空全部本地数据（登录、会话、密钥、设置）并重启，且不可恢复。确认继续？";
// Without a home folder the data folder would be a relative path below the working directory;
// nothing that is not certainly the application's is removed.
inline constexpr std::string_view kResetNoHome = "无法定位用户主目录，未清除任何数据";

// `minimize_main_window`, `window_border_color_set`, `app_data_open`, `deliverable_open_path`,
// `reset_app_data`.
void register_window_commands(ipc::HandlerRegistry& handlers);

// True when `extension` (without the dot, any case) is one whose files open with the default
// application rather than being shown in the file manager.
[[nodiscard]] bool opens_directly(std::string_view extension);

// Removes `path` and everything below it without following a symbolic link anywhere: a link is
// removed as a link, whatever it points at. A path that does not exist is no error. The error is
// the system's text.
[[nodiscard]] vintrel::Result<void, std::string>
remove_tree_no_follow(const std::filesystem::path& path);

}  // namespace kelvane::window_commands
