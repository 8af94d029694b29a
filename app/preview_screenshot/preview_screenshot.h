// Pictures of a window's web content: a region of the calling window's web view as PNG, taken on
// the main thread (where the web view lives) for a command that runs on a worker.
//
// `capture_region_png` posts the snapshot to the main loop and waits on the worker for its answer
// for at most `kSnapshotWait` by the given clock. The answer slot takes only the first completion;
// one that arrives after the worker stopped waiting is dropped.
//
// clang-format off
//   auto png = capture_region_png(window.platform(), window.label(), {0, 0, 400, 300}, clock);
//   if (!png) return Err(png.error());                 // "无效的截图区域", "截图超时", ...
//   auto copied = write_png_to_clipboard(window.platform(), std::move(*png), clock);
// clang-format on
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "app/platform/shell_platform.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/result.h"

namespace kelvane::preview_screenshot {

inline constexpr vintrel::i18n::UiText kInvalidRegion{
    vintrel::i18n::TextKey::ScreenshotInvalidRegion};
inline constexpr vintrel::i18n::UiText kSnapshotTimedOut{
    vintrel::i18n::TextKey::ScreenshotTimedOut};
inline constexpr std::chrono::seconds kSnapshotWait{15};

// The PNG of `region` of window `label`, or the failure's text: "无效的截图区域" for a width or
// height not above zero (the web view is not asked), the platform's refusal, the web view's
// failure, or "截图超时".
[[nodiscard]] vintrel::Result<platform::PngImage, std::string>
capture_region_png(platform::ShellPlatform& platform, std::string_view label,
                   platform::ViewRegion region, const vintrel::Clock& clock);

// Puts `png` on the system clipboard from the main thread and waits for it there as long as for a
// snapshot; the platform's failure text, or "截图超时" when the main loop does not get to it.
[[nodiscard]] vintrel::Result<void, std::string>
write_png_to_clipboard(platform::ShellPlatform& platform, platform::PngImage png,
                       const vintrel::Clock& clock);

}  // namespace kelvane::preview_screenshot
