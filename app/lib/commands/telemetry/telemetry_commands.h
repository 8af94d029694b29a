// `telemetry_record_event`: a report of the front end (a page opened, a button clicked, a probe of
// the webview), checked by `normalize_telemetry_payload` and recorded as an application event of
// the signed-in account.
//
// The command finds a `UiEventState` in the application state. A rejected report answers the
// rejection text and records nothing; an accepted one answers null at once, and its recording runs
// afterwards as one job of the blocking pool, never failing the call.
//
//   ipc::HandlerRegistry handlers;
//   telemetry_commands::register_telemetry_commands(handlers);
//
// `StoredUiEvents` records into the application event queue (app/kernel_host/app_telemetry);
// `UnrecordedUiEvents` drops the events, for states that keep none. Recording never fails its
// caller. The program's state answers the runtime facts of app/system_info;
// `unknown_runtime_facts` is the form of facts that none were read for.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/lib/ipc/handler_registry.h"
#include "engine/toolkit/json.h"

namespace kelvane::telemetry_commands {

// Where accepted reports go: the application telemetry table.
class UiEventRecorder {
 public:
  virtual ~UiEventRecorder() = default;
  // `record_ui_event_with_payload`: one row under the event's name; a failure is printed, never
  // returned. Runs on a thread of the blocking pool.
  virtual void record_ui_event_with_payload(const std::string& event_id,
                                            const vintrel::json::Json& payload,
                                            const std::optional<std::string>& account_id) = 0;
  // `record_use_command`: a command was used (its name is not kept). By default an event
  // "use_command" with an empty payload.
  virtual void record_use_command(const std::optional<std::string>& account_id);
};

// Writes every event to `app_telemetry` of the application database.
class StoredUiEvents final : public UiEventRecorder {
 public:
  void record_ui_event_with_payload(const std::string& event_id, const vintrel::json::Json& payload,
                                    const std::optional<std::string>& account_id) override;
  void record_use_command(const std::optional<std::string>& account_id) override;
};

// Drops every event.
class UnrecordedUiEvents final : public UiEventRecorder {
 public:
  void record_ui_event_with_payload(const std::string&, const vintrel::json::Json&,
                                    const std::optional<std::string>&) override {}
};

// What `telemetry_record_event` uses of the application state.
class UiEventState {
 public:
  virtual ~UiEventState() = default;
  // The signed-in account's id; none when nobody is signed in or the status cannot be read.
  [[nodiscard]] virtual std::optional<std::string> event_account_id() = 0;
  // {"os_version", "os_build", "webview_engine", "webview_version"}.
  [[nodiscard]] virtual vintrel::json::Json runtime_facts() = 0;
  // Shared, so that a recording job still running at exit keeps its recorder alive.
  [[nodiscard]] virtual std::shared_ptr<UiEventRecorder> ui_events() = 0;
};

// The facts while nothing gathers them: this build's webview engine, the versions unknown (null).
[[nodiscard]] vintrel::json::Json unknown_runtime_facts();

void register_telemetry_commands(ipc::HandlerRegistry& handlers);

}  // namespace kelvane::telemetry_commands
