/*
 * Picks the folder a launch names and passes it to the page by two routes, an event and a stored
 * request. The store is a single process-wide slot guarded by its own mutex: a request fills it
 * before the event goes out, and the page's command empties it.
 */
#include "app/lib/gui/open_workspace.h"

#include <mutex>
#include <utility>

#include "app/kernel_host/events/envelope.h"
#include "app/lib/gui/setup_hook.h"
#include "app/lib/gui/window_lifecycle.h"
#include "app/workspace/open_link.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::gui {
namespace {

constexpr std::string_view kOpenOption = "--open";
constexpr std::string_view kDeepLinkPrefix = "kelvane://";

struct PendingSlot {
  std::mutex mutex;
  std::optional<std::string> path;
};

PendingSlot& pending_open_workspace() {
  // A function-local static is constructed once, on first use, even when several threads arrive
  // together.
  static PendingSlot slot;
  return slot;
}

}  // namespace

std::optional<std::string>
parse_open_workspace_request(const std::vector<std::string>& args,
                             const std::optional<std::string>& working_dir) {
  if (args.size() < 2) return std::nullopt;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == kOpenOption) {
      if (i + 1 == args.size()) return std::nullopt;
      // The first candidate decides the result, even when it resolves to nothing: in {"app", "-v",
      // "docs", "src"}, "-v" is skipped, "docs" is resolved and "src" is never looked at.
      return workspace::resolve_open_path(args[i + 1], working_dir);
    }
    if (arg.starts_with('-')) continue;
    if (arg.starts_with(kDeepLinkPrefix)) {
      if (auto folder = workspace::parse_open_workspace_args(arg)) return folder;
      continue;
    }
    return workspace::resolve_open_path(arg, working_dir);
  }
  return std::nullopt;
}

void request_open_workspace(platform::ShellPlatform& platform, std::string_view path) {
  std::string text = vintrel::utf8::decode_lossy(path);
  {
    // The inner scope releases the mutex before the window and event calls, so a take triggered by
    // them cannot block on it. Filling the slot first means a page reacting to either call already
    // finds the path.
    PendingSlot& slot = pending_open_workspace();
    std::lock_guard guard(slot.mutex);
    slot.path = text;
  }
  show_main_window(platform);
  events::emit_open_workspace(platform, text);
}

std::optional<std::string> take_pending_open_workspace() {
  PendingSlot& slot = pending_open_workspace();
  std::lock_guard guard(slot.mutex);
  // `std::exchange` leaves the slot disengaged; a plain move would leave an engaged optional
  // holding a moved-from string, and the next take would report a request.
  return std::exchange(slot.path, std::nullopt);
}

void register_shell_commands(ipc::HandlerRegistry& handlers) {
  (void)handlers.add("take_pending_open_workspace", [](ipc::Call&) -> ipc::Outcome {
    std::optional<std::string> path = take_pending_open_workspace();
    return path ? vintrel::json::Json(std::move(*path)) : vintrel::json::Json(nullptr);
  });
  register_menu_commands(handlers);
}

}  // namespace kelvane::gui
