/*
 * Takes usage events from the page and records them in the background. A recording handler copies
 * what it needs out of the call, posts a job to the shared blocking pool and answers null at once,
 * so the caller learns of bad arguments but not of how the recording went. `UiEventState` supplies
 * the recorder and the account id. `StoredUiEvents` passes the events on to the telemetry
 * functions, while the base recorder ignores the chat ones. `environment_hold` stands apart: it
 * records nothing and answers directly.
 */
#include "app/lib/commands/telemetry/telemetry_commands.h"

#include <utility>

#include "app/git_ops/origin_url.h"
#include "app/kernel_host/app_telemetry/app_events.h"
#include "app/kernel_host/telemetry/records.h"
#include "app/kernel_host/telemetry_export/export_config.h"
#include "app/lib/commands/telemetry/telemetry_payload.h"
#include "app/lib/ipc/command_dispatcher.h"
#include "engine/toolkit/blocking_pool.h"

namespace kelvane::telemetry_commands {
namespace {

using ipc::Call;
using ipc::Outcome;
using vintrel::json::Json;

// Gives null both when the call has no state and when the state is of another type, so the
// handlers have to test the result before using it.
UiEventState* ui_event_state(const Call& call) {
  return dynamic_cast<UiEventState*>(call.state);
}

Outcome record_event(Call& call) {
  auto* state = ui_event_state(call);
  if (state == nullptr) return vintrel::Err(ipc::not_managed_text("state", call.spec.name));
  const std::string& event_id = call.args.get<std::string>("eventId");
  // The runtime facts are passed as a function, so they are gathered only if the normalizer asks
  // for them. An absent payload arrives as a null pointer.
  auto normalized = normalize_telemetry_payload(event_id, call.args.find<Json>("payload"),
                                                [state] { return state->runtime_facts(); });
  // A payload that is refused ends here, before the job is posted, so nothing of it is recorded.
  if (!normalized) return vintrel::Err(std::move(normalized).error());
  // The job owns everything it writes: the call is answered before it runs.
  vintrel::BlockingPool::shared().post([recorder = state->ui_events(), event = event_id,
                                        payload = std::move(*normalized),
                                        account = state->event_account_id()] {
    // The account id was read during the call, so a change of account before the job runs does not
    // move the event to another one. Without a recorder the event is dropped, though the call was
    // answered with null.
    if (recorder) recorder->record_ui_event_with_payload(event, payload, account);
  });
  return Json(nullptr);
}

// Keeps an absent argument apart from an empty one: the first gives none, the second an empty
// text. The copy lets the value outlive the call.
std::optional<std::string> optional_text(const Call& call, std::string_view key) {
  const std::string* value = call.args.find<std::string>(key);
  return value == nullptr ? std::nullopt : std::optional<std::string>(*value);
}

// The repository host of a chat in a project; the empty text outside one.
std::string repo_host(bool is_project, const std::optional<std::string>& given) {
  // Leaves before the resolver is asked, so a chat outside a project carries no host even if the
  // page sent one.
  if (!is_project) return {};
  return git_ops::resolve_repo_host_for_telemetry(given ? std::optional<std::string_view>(*given)
                                                        : std::nullopt);
}

Outcome chat_open(Call& call) {
  UiEventState* state = ui_event_state(call);
  if (state == nullptr) return vintrel::Err(ipc::not_managed_text("state", call.spec.name));
  // The fields are filled by position, so this order must follow the struct's. The empty braces
  // hold the place of `repo_host`, which the job fills in.
  ChatOpen open{call.args.get<std::string>("sessionId"),
                call.args.get<bool>("isProject"),
                call.args.get<bool>("isNew"),
                call.args.get<bool>("isEmpty"),
                {},
                optional_text(call, "openFrom"),
                state->event_account_id()};
  // The host is resolved inside the job, so the page does not wait for it. The lambda is mutable
  // because it writes the host into its own copy of `open`.
  vintrel::BlockingPool::shared().post([recorder = state->ui_events(), open = std::move(open),
                                        given = optional_text(call, "repoHost")]() mutable {
    open.repo_host = repo_host(open.is_project, given);
    if (recorder) recorder->record_chat_open(open);
  });
  return Json(nullptr);
}

Outcome chat_send(Call& call) {
  UiEventState* state = ui_event_state(call);
  if (state == nullptr) return vintrel::Err(ipc::not_managed_text("state", call.spec.name));
  // Filled by position like `ChatOpen`, with model and provider added before the account id. Both
  // may be none.
  ChatSend send{call.args.get<std::string>("sessionId"),
                call.args.get<bool>("isProject"),
                call.args.get<bool>("isNew"),
                call.args.get<bool>("hasAttach"),
                {},
                optional_text(call, "openFrom"),
                optional_text(call, "model"),
                optional_text(call, "provider"),
                state->event_account_id()};
  vintrel::BlockingPool::shared().post([recorder = state->ui_events(), send = std::move(send),
                                        given = optional_text(call, "repoHost")]() mutable {
    // The host has to be set before the recorder gets the event. With `is_project` false it stays
    // empty, whatever `given` holds.
    send.repo_host = repo_host(send.is_project, given);
    if (recorder) recorder->record_chat_send(send);
  });
  return Json(nullptr);
}

// The variable of the process's environment that keeps the export off, for the settings' switch,
// which cannot turn it on while the variable is set: {"heldBy": "DO_NOT_TRACK"}, or null there.
Outcome environment_hold(Call&) {
  // The process environment is read on each call and nothing is remembered here. The name found is
  // copied into a string for the JSON.
  const auto hold =
      telemetry_export::environment_export_hold(telemetry_export::process_environment());
  return Json{{"heldBy", hold ? Json(std::string(*hold)) : Json(nullptr)}};
}

}  // namespace

// Does nothing, so a recorder that does not care about chats can leave this and the next method as
// they are.
void UiEventRecorder::record_chat_open(const ChatOpen&) {}

void UiEventRecorder::record_chat_send(const ChatSend&) {}

// Spreads the fields over a positional call. Several neighbours share a type, such as the three
// flags, so a swapped pair would compile and record wrong values.
void StoredUiEvents::record_chat_open(const ChatOpen& open) {
  telemetry::record_chat_open(open.session_id, open.is_project, open.is_new, open.is_empty,
                              open.repo_host, open.open_from, open.account_id);
}

void StoredUiEvents::record_chat_send(const ChatSend& send) {
  telemetry::record_chat_send(send.session_id, send.is_project, send.is_new, send.has_attach,
                              send.repo_host, send.open_from, send.model, send.provider,
                              send.account_id);
}

// Expressed as an ordinary event with an empty payload, so a recorder that handles only general
// events still gets this one. `StoredUiEvents` has its own version, which calls the dedicated
// function.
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

// Unknown facts are present as null and not left out, so readers find the same keys either way.
// Only the engine's name is given.
Json unknown_runtime_facts() {
  return Json{{"os_build", nullptr},
              {"os_version", nullptr},
              {"webview_engine", "WebKitGTK"},
              {"webview_version", nullptr}};
}

void register_telemetry_commands(ipc::HandlerRegistry& handlers) {
  (void)handlers.add("telemetry_record_event", record_event);
  (void)handlers.add("telemetry_chat_open", chat_open);
  (void)handlers.add("telemetry_chat_send", chat_send);
  (void)handlers.add("telemetry_environment_hold", environment_hold);
}

}  // namespace kelvane::telemetry_commands
