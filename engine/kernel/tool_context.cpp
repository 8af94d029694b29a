/*
 * Delivers a call's live output to its callback and sends its questions along whichever route the
 * context holds, with null standing for no answer.
 */
#include "engine/kernel/tool_context.h"

#include <type_traits>
#include <utility>

#include "engine/toolkit/json.h"

namespace vintrel::kernel {

ProgressSink ProgressSink::with_source_id(std::string source_id, Callback callback) {
  ProgressSink sink;
  sink.callback = std::make_shared<const Callback>(std::move(callback));
  sink.source_id = std::make_shared<const std::string>(std::move(source_id));
  return sink;
}

void ProgressSink::emit(std::string_view text) const {
  // Both checks matter: the pointer may be null, and calling an empty `std::function` throws.
  if (callback && *callback) (*callback)(text);
}

json::Json ToolContext::request(std::string_view kind, json::Json payload) const {
  return std::visit(
      [&](const auto& route) -> json::Json {
        using Route = std::decay_t<decltype(route)>;
        if constexpr (std::is_same_v<Route, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<Route, std::shared_ptr<RequestHandler>>) {
          if (!route) return nullptr;
          return route->request(kind, std::move(payload));
        } else {
          json::Json answer = route.request(kind, std::move(payload), cancel);
          // Null alone is not enough, as it may come without a cancellation, and an answer that
          // arrives despite one leaves the flag alone.
          if (answer.is_null() && cancel.is_cancelled() && request_ended_by_cancel) {
            request_ended_by_cancel->store(true);
          }
          return answer;
        }
      },
      requester);
}

}  // namespace vintrel::kernel
