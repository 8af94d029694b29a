// What the session command handlers share: their text arguments, the store opened for one call,
// and the answers of results and lists.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/errors/app_error.h"
#include "app/lib/command_helpers/blocking_job.h"
#include "app/lib/ipc/handler_registry.h"
#include "app/sessions/session_service.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/result.h"

namespace kelvane::session_commands {

// The text argument `key`, which the dispatcher has checked is there.
[[nodiscard]] inline const std::string& text_arg(const ipc::Call& call, std::string_view key) {
  return call.args.get<std::string>(key);
}

// The optional text argument `key`; none when it was absent or null.
[[nodiscard]] inline std::optional<std::string> optional_text(const ipc::Call& call,
                                                              std::string_view key) {
  const std::string* value = call.args.find<std::string>(key);
  return value ? std::optional<std::string>(*value) : std::nullopt;
}

using StoreHandler = std::function<ipc::Outcome(ipc::Call&, const sessions::SessionService&)>;

// A handler that works on the session store of the application home, opened for this call.
[[nodiscard]] inline ipc::Handler with_store(StoreHandler handler) {
  return [handler = std::move(handler)](ipc::Call& call) -> ipc::Outcome {
    auto service = sessions::SessionService::open_default();
    if (!service) return vintrel::Err(service.error().display());
    return handler(call, *service);
  };
}

// The text a failure reaches the page with: a store error's display text, or a text as it is.
[[nodiscard]] inline std::string failure_text(const errors::AppError& error) {
  return error.display();
}
[[nodiscard]] inline const std::string& failure_text(const std::string& error) {
  return error;
}

// The value's `to_json`, or the failure's text.
template <class T, class E>
[[nodiscard]] ipc::Outcome answer(const vintrel::Result<T, E>& result) {
  if (!result) return vintrel::Err(failure_text(result.error()));
  return to_json(*result);
}

// A JSON array of the items' `to_json` forms, or the failure's text.
template <class T, class E>
[[nodiscard]] ipc::Outcome answer_list(const vintrel::Result<std::vector<T>, E>& result) {
  if (!result) return vintrel::Err(failure_text(result.error()));
  vintrel::json::Json list = vintrel::json::Json::array();
  for (const T& item : *result) list.push_back(to_json(item));
  return list;
}

// Runs `job` on the blocking pool and waits for it (see app/lib/command_helpers/blocking_job.h).
using commands::run_blocking_job;

}  // namespace kelvane::session_commands
