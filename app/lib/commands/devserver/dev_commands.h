// The commands of the preview panel: a session's dev server (`dev_status`, `dev_stop`, `dev_run`,
// `dev_preview_file`), whether a folder has anything to preview (`dev_can_preview`), whether a
// preview address answers (`dev_probe`) and the address the preview's iframe loads
// (`preview_proxy_url`, through the application's one preview proxy); and a picture of a region
// of the calling window's web content, on the clipboard (`screenshot_region`) or answered as
// base64 PNG text (`screenshot_preview_region`).
//
// The manager is found as the injected dev-server value (D): the host's managed value also
// implements `devserver::DevServer`, and a value that does not is refused with the shell's "state
// not managed" text. A command that runs a project's scripts or serves its files first admits
// the working folder: it must lie in an opened project, the general workspace or a folder of
// session worktrees, and must not be the general workspace's root itself.
//
//   ipc::HandlerRegistry handlers;
//   dev_commands::register_dev_commands(handlers);
#pragma once

#include <string_view>

#include "app/lib/ipc/handler_registry.h"
#include "engine/i18n/texts.h"

namespace kelvane::dev_commands {

inline constexpr vintrel::i18n::UiText kPreviewOutOfScope{
    vintrel::i18n::TextKey::DevPreviewOutOfScope};
inline constexpr vintrel::i18n::UiText kRunOutOfScope{vintrel::i18n::TextKey::DevRunOutOfScope};
inline constexpr vintrel::i18n::UiText kNothingToPreview{
    vintrel::i18n::TextKey::DevNothingToPreview};

void register_dev_commands(ipc::HandlerRegistry& handlers);

}  // namespace kelvane::dev_commands
