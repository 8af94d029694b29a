// `telemetry_record_event`: a report of the front end (a page opened, a button clicked, a probe of
// the webview), checked by `normalize_telemetry_payload` and recorded as an application event of
// the signed-in account; `telemetry_chat_open` and `telemetry_chat_send`: a chat view opened, a
// message sent, recorded as chat events of the signed-in account; `telemetry_environment_hold`:
// the environment variable that keeps the export off whatever the settings' switch says.
//
// The commands find a `UiEventState` in the application state. A rejected report answers the
// rejection text and records nothing; an accepted one answers null at once, and its recording runs
// afterwards as one job of the blocking pool, never failing the call. A chat in a project records
// its repository host, which that job resolves (a project folder's "origin" is asked of git there,
// never on the command's thread); a chat outside a project records the empty text.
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

// A chat view opened.
struct ChatOpen {
  std::string session_id;
  bool is_project = false;
  bool is_new = false;
  bool is_empty = false;
  std::string repo_host;
  std::optional<std::string> open_from;
  std::optional<std::string> account_id;
};

// A message sent.
struct ChatSend {
  std::string session_id;
  bool is_project = false;
  bool is_new = false;
  bool has_attach = false;
  std::string repo_host;
  std::optional<std::string> open_from;
  std::optional<std::string> model;
  std::optional<std::string> provider;
  std::optional<std::string> account_id;
};

// Where accepted reports go: the application telemetry tables.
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
  // A row of `chat_event_telemetry`; a failure is printed, never returned. By default nothing.
  virtual void record_chat_open(const ChatOpen& open);
  virtual void record_chat_send(const ChatSend& send);
};

// Writes every event to `app_telemetry` of the application database.
class StoredUiEvents final : public UiEventRecorder {
 public:
  void record_ui_event_with_payload(const std::string& event_id, const vintrel::json::Json& payload,
                                    const std::optional<std::string>& account_id) override;
  void record_use_command(const std::optional<std::string>& account_id) override;
  void record_chat_open(const ChatOpen& open) override;
  void record_chat_send(const ChatSend& send) override;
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
