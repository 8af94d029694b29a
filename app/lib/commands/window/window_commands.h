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
#include "engine/i18n/texts.h"
#include "engine/toolkit/result.h"

namespace kelvane::window_commands {

inline constexpr vintrel::i18n::UiText kOpenDataDirFailed{
    vintrel::i18n::TextKey::OpenDataDirFailed};
inline constexpr vintrel::i18n::UiText kEmptyPath{vintrel::i18n::TextKey::EmptyPath};
inline constexpr vintrel::i18n::UiText kPathUnreachable{vintrel::i18n::TextKey::PathUnreachable};
inline constexpr vintrel::i18n::UiText kPathNotUtf8{vintrel::i18n::TextKey::PathNotUtf8};
inline constexpr vintrel::i18n::UiText kOpenDirFailed{vintrel::i18n::TextKey::OpenDirFailed};
inline constexpr vintrel::i18n::UiText kOpenFileFailed{vintrel::i18n::TextKey::OpenFileFailed};
inline constexpr vintrel::i18n::UiText kRevealFailed{vintrel::i18n::TextKey::RevealFailed};
inline constexpr vintrel::i18n::UiText kResetCancelled{vintrel::i18n::TextKey::ResetCancelled};
inline constexpr vintrel::i18n::UiText kResetFailed{vintrel::i18n::TextKey::ResetFailed};
inline constexpr vintrel::i18n::UiText kResetTitle{vintrel::i18n::TextKey::ResetTitle};
inline constexpr vintrel::i18n::UiText kResetMessage{vintrel::i18n::TextKey::ResetMessage};
// Without a home folder the data folder would be a relative path below the working directory;
// nothing that is not certainly the application's is removed.
inline constexpr vintrel::i18n::UiText kResetNoHome{vintrel::i18n::TextKey::ResetNoHome};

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
