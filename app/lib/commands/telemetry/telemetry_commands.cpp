#include "app/lib/commands/telemetry/telemetry_commands.h"

#include <utility>

#include "app/kernel_host/app_telemetry/app_events.h"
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

void UiEventRecorder::record_use_command(const std::optional<std::string>& account_id) {
  record_ui_event_with_payload("use_command", Json::object(), account_id);
}

void StoredUiEvents::record_ui_event_with_payload(const std::string& event_id, const Json& payload,
                                                  const std::optional<std::string>& account_id) {
  app_telemetry::record_ui_event_with_payload(event_id, payload, account_id);
}

void StoredUiEvents::record_use_command(const std::optional<std::string>& account_id) {
  app_telemetry::record_use_command(account_id);
}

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
