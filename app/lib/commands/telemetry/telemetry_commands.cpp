#include "app/lib/commands/telemetry/telemetry_commands.h"

#include <utility>

#include "app/lib/commands/telemetry/telemetry_payload.h"
#include "app/lib/ipc/command_dispatcher.h"
#include "engine/toolkit/blocking_pool.h"

namespace kelvane::telemetry_commands {
namespace {

using ipc::Call;
using ipc::Outcome;
using vintrel::json::Json;

Outcome record_event(Call& call) {
  auto* state = dynamic_cast<UiEventState*>(call.state);
  if (state == nullptr) return vintrel::Err(ipc::not_managed_text("state", call.spec.name));
  const std::string& event_id = call.args.get<std::string>("eventId");
  auto normalized = normalize_telemetry_payload(event_id, call.args.find<Json>("payload"),
                                                [state] { return state->runtime_facts(); });
  if (!normalized) return vintrel::Err(std::move(normalized).error());
  // The job owns everything it writes: the call is answered before it runs.
  vintrel::BlockingPool::shared().post([recorder = state->ui_events(), event = event_id,
                                        payload = std::move(*normalized),
                                        account = state->event_account_id()] {
    if (recorder) recorder->record_ui_event_with_payload(event, payload, account);
  });
  return Json(nullptr);
}

}  // namespace

Json unknown_runtime_facts() {
  return Json{{"os_build", nullptr},
              {"os_version", nullptr},
              {"webview_engine", "WebKitGTK"},
              {"webview_version", nullptr}};
}

void register_telemetry_commands(ipc::HandlerRegistry& handlers) {
  (void)handlers.add("telemetry_record_event", record_event);
}

}  // namespace kelvane::telemetry_commands
