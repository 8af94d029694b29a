// The worktree and environment commands: permanent worktrees and worktree sessions through the
// session store, project environments through their file. Each reads its arguments, calls one
// operation and answers its result; none needs the managed state. A worktree session removed
// takes its preview with it.

#include <string>
#include <utility>

#include "app/environments/environment_store.h"
#include "app/lib/command_helpers/command_helpers.h"
#include "app/lib/commands/workspace/handler_support.h"
#include "app/lib/commands/workspace/workspace_commands.h"
#include "app/sessions/session_service.h"

namespace kelvane::workspace_commands {
namespace {

using ipc::Call;
using ipc::Outcome;
using vintrel::json::Json;

// The session store of the application home, opened for this call.
Outcome with_sessions(const std::function<Outcome(const sessions::SessionService&)>& body) {
  auto service = sessions::SessionService::open_default();
  if (!service) return failed(service.error());
  return body(*service);
}

Outcome create_permanent_worktree(Call& call) {
  return with_sessions([&](const sessions::SessionService& service) -> Outcome {
    auto folder = service.create_permanent_worktree(text_arg(call, "projectDir"));
    if (!folder) return failed(folder.error());
    return Json(std::move(*folder));
  });
}

Outcome worktrees_list(Call&) {
  return with_sessions([](const sessions::SessionService& service) -> Outcome {
    auto items = service.list_worktrees();
    if (!items) return failed(items.error());
    return json_list(*items);
  });
}

Outcome worktree_remove(Call& call) {
  return with_sessions([&](const sessions::SessionService& service) -> Outcome {
    const std::string session_id = text_arg(call, "sessionId");
    auto removed = service.remove_worktree(session_id);
    if (removed) gui::stop_preview_of_deleted(call, session_id);
    return null_or_error(removed);
  });
}

Outcome environments_list(Call&) {
  return json_list(environments::list());
}

Outcome environment_get(Call& call) {
  const auto found = environments::get(text_arg(call, "projectDir"));
  return found ? to_json(*found) : Json(nullptr);
}

Outcome environment_upsert(Call& call) {
  auto given = call.args.decode<environments::ProjectEnvironment>("env");
  if (!given) return vintrel::Err(std::move(given).error());
  auto stored = environments::upsert(std::move(*given));
  if (!stored) return failed(stored.error());
  return to_json(*stored);
}

Outcome environment_delete(Call& call) {
  return null_or_error(environments::remove(text_arg(call, "projectDir")));
}

}  // namespace

void register_worktree_commands(ipc::HandlerRegistry& handlers) {
  (void)handlers.add("workspace_create_permanent_worktree", create_permanent_worktree);
  (void)handlers.add("worktrees_list", worktrees_list);
  (void)handlers.add("worktree_remove", worktree_remove);
  (void)handlers.add("environments_list", environments_list);
  (void)handlers.add("environment_get", environment_get);
  (void)handlers.add("environment_upsert", environment_upsert);
  (void)handlers.add("environment_delete", environment_delete);
}

}  // namespace kelvane::workspace_commands
