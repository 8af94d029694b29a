// What the workspace command handlers share: the handler form that receives the `WorkspaceState`,
// their text arguments, and the answers of results and lists.
//
//   (void)handlers.add("workspace_recent", with_state([](Call&, WorkspaceState& state) {
//     return json_list(state.workspace().recent());
//   }));
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/errors/app_error.h"
#include "app/lib/commands/workspace/workspace_state.h"
#include "app/lib/ipc/handler_registry.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/result.h"

namespace kelvane::workspace_commands {

using StateHandler = std::function<ipc::Outcome(ipc::Call&, WorkspaceState&)>;

// A handler that first finds the call's `WorkspaceState` (refused with the shell's text when the
// managed state has none).
[[nodiscard]] ipc::Handler with_state(StateHandler handler);

// The check of a command that writes into folder `dir` and may name a chat session by its
// optional "sessionId": with a session, `dir` must be one of that session scope's roots; without
// one, it must lie where the user works (`gui::ensure_write_dir_in_session_scope`).
[[nodiscard]] vintrel::Result<void, std::string>
ensure_write_scope(const ipc::Call& call, WorkspaceState& state, std::string_view dir);

// The text argument `key`, which the dispatcher has checked is there.
[[nodiscard]] inline const std::string& text_arg(const ipc::Call& call, std::string_view key) {
  return call.args.get<std::string>(key);
}

// The error's display text as the call's failure.
[[nodiscard]] inline ipc::Outcome failed(const errors::AppError& error) {
  return vintrel::Err(error.display());
}

// null on success, else the error's text.
[[nodiscard]] inline ipc::Outcome
null_or_error(const vintrel::Result<void, errors::AppError>& done) {
  if (!done) return failed(done.error());
  return vintrel::json::Json(nullptr);
}

// null on success, else the error text itself.
[[nodiscard]] inline ipc::Outcome null_or_text(const vintrel::Result<void, std::string>& done) {
  if (!done) return vintrel::Err(done.error());
  return vintrel::json::Json(nullptr);
}

// A JSON array of the items' `to_json` forms (an empty list gives `[]`, never null).
template <class T>
[[nodiscard]] vintrel::json::Json json_list(const std::vector<T>& items) {
  vintrel::json::Json list = vintrel::json::Json::array();
  for (const T& item : items) list.push_back(to_json(item));
  return list;
}

}  // namespace kelvane::workspace_commands
