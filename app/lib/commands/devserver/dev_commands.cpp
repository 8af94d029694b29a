/*
 * Serves the preview commands: running and stopping a session's dev server, choosing how a file is
 * shown, proxying and probing URLs, and capturing a region of the window. Handlers recover the
 * typed objects they need from the call, and a failed step leaves the handler at once through the
 * `VINTREL_TRY` macros, with its error as the answer. The two commands that launch something from
 * a folder pass `admit` first. Servers are addressed by session id, so run, status, stop and file
 * preview must be given the same one to meet.
 */
#include "app/lib/commands/devserver/dev_commands.h"

#include <filesystem>
#include <string>

#include "app/devserver/detect.h"
#include "app/devserver/dev_server.h"
#include "app/devserver/static_server.h"
#include "app/general_workspace/general_workspace.h"
#include "app/lib/command_helpers/command_helpers.h"
#include "app/lib/ipc/command_dispatcher.h"
#include "app/platform/app_handle.h"
#include "app/preview_proxy/preview_proxy.h"
#include "app/preview_screenshot/preview_screenshot.h"
#include "engine/toolkit/base64.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/json.h"

namespace kelvane::dev_commands {
namespace {

namespace fs = std::filesystem;
using ipc::Call;
using ipc::Outcome;
using vintrel::Err;
using vintrel::json::Json;

vintrel::Result<devserver::DevServer*, std::string> manager_of(const Call& call) {
  // The cast gives null both when the call carries no manager and when it carries another type, so
  // one test covers both. The pointer is borrowed from the call and must not be deleted.
  auto* dev = dynamic_cast<devserver::DevServer*>(call.dev);
  if (dev == nullptr) return Err(ipc::not_managed_text("dev", call.spec.name));
  return dev;
}

bool flag(const Call& call, std::string_view key) {
  // For optional arguments: one that is absent counts as false, where `get` is used for those the
  // command requires.
  const bool* value = call.args.find<bool>(key);
  return value != nullptr && *value;
}

// The working folder may run scripts or be served: it lies where the user works and is not the
// general workspace's root.
vintrel::Result<void, std::string> admit(gui::ShellState& state, std::string_view dir,
                                         std::string_view out_of_scope) {
  // The scope text comes from the caller, since running and previewing word that refusal
  // differently; the general workspace's root has one text for both.
  if (!gui::is_where_the_user_works(state.workspace_service(), dir)) {
    return Err(std::string(out_of_scope));
  }
  if (general_workspace::is_general_workspace_root(dir)) return Err(std::string(kNothingToPreview));
  return {};
}

Outcome dev_status(Call& call) {
  VINTREL_TRY(devserver::DevServer * dev, manager_of(call));
  return devserver::to_json(dev->status(call.args.get<std::string>("sessionId")));
}

Outcome dev_stop(Call& call) {
  VINTREL_TRY(devserver::DevServer * dev, manager_of(call));
  // The answer is null whether or not the session had a server, so the front end may stop without
  // asking for the status first.
  dev->stop(call.args.get<std::string>("sessionId"));
  return Json(nullptr);
}

Outcome dev_run(Call& call) {
  VINTREL_TRY(gui::ShellState * state, gui::shell_state_of(call));
  VINTREL_TRY(devserver::DevServer * dev, manager_of(call));
  const std::string& session_id = call.args.get<std::string>("sessionId");
  const std::string& working_dir = call.args.get<std::string>("workingDir");
  // Has to precede `start`, which may run the folder's scripts.
  VINTREL_TRY_VOID(admit(*state, working_dir, kRunOutOfScope));
  VINTREL_TRY_VOID(dev->start(session_id, working_dir, flag(call, "force")));
  return Json(nullptr);
}

Outcome dev_preview_file(Call& call) {
  VINTREL_TRY(gui::ShellState * state, gui::shell_state_of(call));
  VINTREL_TRY(devserver::DevServer * dev, manager_of(call));
  const std::string& session_id = call.args.get<std::string>("sessionId");
  const std::string& working_dir = call.args.get<std::string>("workingDir");
  const std::string& path = call.args.get<std::string>("path");
  const bool force = flag(call, "force");
  const bool static_only = flag(call, "staticOnly");
  VINTREL_TRY_VOID(admit(*state, working_dir, kPreviewOutOfScope));
  // Resolved for both ways of previewing, so a bad path fails even where a dev server would be
  // used, although `start` is not given the file.
  VINTREL_TRY(const fs::path file, devserver::resolve_preview_file(working_dir, path));
  if (!devserver::use_dev_server_for(working_dir, file, static_only)) {
    VINTREL_TRY_VOID(dev->spawn_static_server(session_id, working_dir, file));
    return Json(nullptr);
  }
  // A dev server already starting or running is kept; the panel gets its state again.
  if (!force && dev->resend_dev_process_status(session_id)) return Json(nullptr);
  // Reached with `force` set, or when there was no state to send again. With `force` the `&&`
  // above stops early, so a running server is not merely reported but handed to `start` along with
  // the flag.
  VINTREL_TRY_VOID(dev->start(session_id, working_dir, force));
  return Json(nullptr);
}

Outcome dev_can_preview(Call& call) {
  const std::string& working_dir = call.args.get<std::string>("workingDir");
  // A question, not an action: the root that `admit` refuses with an error is answered with a
  // plain false here.
  if (general_workspace::is_general_workspace_root(working_dir)) return Json(false);
  return Json(devserver::can_preview(working_dir));
}

Outcome dev_probe(Call& call) {
  return Json(devserver::probe_url(call.args.get<std::string>("url")));
}

Outcome preview_proxy_url(Call& call) {
  auto url = preview_proxy::shared_proxy().url_for(call.args.get<std::string>("url"));
  if (!url) return Err(std::move(url).error().into_text());
  return Json(std::move(*url));
}

vintrel::Result<platform::PngImage, std::string> capture_of(const Call& call) {
  VINTREL_TRY(platform::PlatformWindow * window, platform::platform_window_of(call));
  // Filled by position, so the order x, y, w, h must match the members of `ViewRegion`.
  const platform::ViewRegion region{call.args.get<double>("x"), call.args.get<double>("y"),
                                    call.args.get<double>("w"), call.args.get<double>("h")};
  return preview_screenshot::capture_region_png(window->platform(), window->label(), region,
                                                vintrel::Clock::real());
}

Outcome screenshot_region(Call& call) {
  VINTREL_TRY(platform::PngImage png, capture_of(call));
  // Looked up again because `capture_of` hands back only the image. The capture comes first, so
  // when it fails the clipboard is left as it was.
  VINTREL_TRY(platform::PlatformWindow * window, platform::platform_window_of(call));
  VINTREL_TRY_VOID(preview_screenshot::write_png_to_clipboard(window->platform(), std::move(png),
                                                              vintrel::Clock::real()));
  return Json(nullptr);
}

Outcome screenshot_preview_region(Call& call) {
  VINTREL_TRY(const platform::PngImage png, capture_of(call));
  // JSON text cannot carry raw bytes. The encoding adds a third: 3000 bytes of PNG become 4000
  // characters.
  return Json(vintrel::base64::encode(png.bytes));
}

}  // namespace

// The handlers are plain functions without captures: managers, shell state and window are looked
// up in each call, so none of them has to exist yet when this runs.
void register_dev_commands(ipc::HandlerRegistry& handlers) {
  (void)handlers.add("dev_status", dev_status);
  (void)handlers.add("dev_stop", dev_stop);
  (void)handlers.add("dev_run", dev_run);
  (void)handlers.add("dev_preview_file", dev_preview_file);
  (void)handlers.add("dev_can_preview", dev_can_preview);
  (void)handlers.add("dev_probe", dev_probe);
  (void)handlers.add("preview_proxy_url", preview_proxy_url);
  (void)handlers.add("screenshot_region", screenshot_region);
  (void)handlers.add("screenshot_preview_region", screenshot_preview_region);
}

}  // namespace kelvane::dev_commands
