// A session in a window of its own, and the automatic title of a session.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/lib/commands/sessions/command_support.h"
#include "app/lib/commands/sessions/session_commands.h"
#include "app/lib/command_helpers/command_helpers.h"
#include "app/lib/command_helpers/continuity_provider.h"
#include "app/platform/app_handle.h"
#include "app/sessions/auto_name_task.h"
#include "engine/toolkit/percent_encode.h"

namespace kelvane::session_commands {
namespace {

using ipc::Call;
using ipc::Outcome;
using sessions::SessionService;
using vintrel::Err;
using vintrel::json::Json;
using vintrel::text::form_encode;

// The hosted model that names sessions.
inline constexpr std::string_view kAutoNameModel = "deepseek-v4-flash";
inline constexpr std::string_view kChatRoute = "index.html#/chat";
inline constexpr std::string_view kWindowTitleSuffix = " - Kelvane";

std::string chat_page(std::string_view session_id, std::string_view working_dir,
                      std::string_view project_id) {
  return std::string(kChatRoute) + "?sessionId=" + form_encode(session_id) +
         "&workingDir=" + form_encode(working_dir) + "&projectId=" + form_encode(project_id);
}

// One window per session: an open one is shown and focused (failures ignored) instead of a
// second being made.
Outcome show_existing(platform::ShellPlatform& shell, const std::string& label) {
  (void)shell.show_window(label);
  (void)shell.focus_window(label);
  return Json(nullptr);
}

Outcome open_in_new_window(Call& call) {
  auto handle = platform::platform_handle_of(call);
  if (!handle) return Err(std::move(handle).error());
  platform::ShellPlatform& shell = (*handle)->platform();
  auto service = SessionService::open_default();
  if (!service) return Err(service.error().display());
  const std::string& working_dir = text_arg(call, "workingDir");
  auto meta = service->load(working_dir, text_arg(call, "sessionId"));
  if (!meta) return Err(meta.error().display());

  const std::string label = gui::session_window_label(meta->id);
  if (platform::has_window(shell, label)) return show_existing(shell, label);

  const context::WindowConfig* main = (*handle)->config().window(context::kMainWindowLabel);
  if (main == nullptr) return Err(std::string(context::kNoMainWindow));
  context::WindowConfig window = *main;
  window.label = label;
  window.page = chat_page(meta->id, working_dir, meta->project_id.value_or(""));
  window.title = meta->name + std::string(kWindowTitleSuffix);
  window.position = std::nullopt;
  window.center = true;
  window.visible = true;
  if (auto created = shell.create_window(window); !created) {
    // Another call made the session's window in the meantime: that one is the window.
    if (platform::has_window(shell, label)) return show_existing(shell, label);
    return Err(std::move(created).error());
  }
  if (auto shown = shell.show_window(label); !shown) return Err(std::move(shown).error());
  if (auto focused = shell.focus_window(label); !focused) return Err(std::move(focused).error());
  return Json(nullptr);
}

// Answers at once: the title is stored by the naming job, which runs on a job the application
// state owns and joins at the end, never on a detached thread.
Outcome auto_name(Call& call) {
  auto state = gui::shell_state_of(call);
  if (!state) return Err(std::move(state).error());
  auto chosen =
      gui::resolve_continuity_provider((*state)->auth_service(), (*state)->sorbel_service(),
                                       std::string(kAutoNameModel), std::nullopt);
  if (!chosen) return Err(std::move(chosen).error());
  auto service = SessionService::open_default();
  if (!service) return Err(service.error().display());
  (*state)->background_jobs().spawn("auto-name", [service = std::move(*service),
                                                  provider = std::move(chosen->provider),
                                                  working_dir = text_arg(call, "workingDir"),
                                                  session_id = text_arg(call, "sessionId")] {
    sessions::run_auto_name(service, working_dir, session_id, provider);
  });
  return Json(nullptr);
}

}  // namespace

void register_window_and_name_commands(ipc::HandlerRegistry& handlers) {
  (void)handlers.add("session_auto_name", auto_name);
  (void)handlers.add("session_open_in_new_window", open_in_new_window);
}

}  // namespace kelvane::session_commands
