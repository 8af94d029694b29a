// The native picker of chat attachments: a modal chooser titled "选择附件" in which the user may
// pick several files and folders at once (and make a new folder), run on the main thread.
//
// `pick_attachment_paths` is the picker itself and refuses to run anywhere but on the thread that
// may open dialogs. `pick_attachment_paths_on_main` is what a command's worker calls: it posts the
// picker to the main loop, never blocking that loop, and waits for the answer on its own thread.
//
// clang-format off
//   auto picked = pick_attachment_paths_on_main(window.platform(), vintrel::Clock::real());
//   if (!picked) return Err(picked.error());   // "文件选择框未返回结果", ...
//   return *picked;                            // ["/home/ada/a.png", "/home/ada/docs"] or null
// clang-format on
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/platform/shell_platform.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace kelvane::project_services {

inline constexpr vintrel::i18n::UiText kAttachmentPickerTitle{
    vintrel::i18n::TextKey::AttachmentPickerTitle};
inline constexpr vintrel::i18n::UiText kPickerOffMainThread{
    vintrel::i18n::TextKey::AttachmentPickerOffMainThread};
inline constexpr vintrel::i18n::UiText kPickerGaveNoAnswer{
    vintrel::i18n::TextKey::AttachmentPickerGaveNoAnswer};
// How long a worker waits for the user to answer the picker.
inline constexpr std::chrono::seconds kPickerWait{3600};

// The chooser the picker opens.
[[nodiscard]] platform::FileDialog attachment_dialog();

// The paths the user picked, in the chooser's order; none when they cancelled or picked nothing.
[[nodiscard]] vintrel::Result<std::optional<std::vector<std::string>>, std::string>
pick_attachment_paths(platform::ShellPlatform& platform);

// Runs the picker on the platform's main loop and waits at most `kPickerWait` by `clock`: the
// picked paths as a JSON list, null for none, or the error text.
[[nodiscard]] vintrel::Result<vintrel::json::Json, std::string>
pick_attachment_paths_on_main(platform::ShellPlatform& platform, const vintrel::Clock& clock);

}  // namespace kelvane::project_services
