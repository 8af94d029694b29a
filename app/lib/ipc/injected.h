// The values the shell supplies to a command's handler besides its front-end arguments.
//
// A catalogue row marks which ones its handler takes (S, D, T, A, W). The desktop host derives its
// services from these interfaces and hands them to the dispatcher through `ManagedState`; the
// dispatcher only looks them up and passes them on, so it depends on none of the services.
//
//   class HostState final : public ManagedState {
//     AppState* app_state() override { return &state_; }
//     ...
//   };
//
// Until the host registers them, `NoManagedState` stands in: it has none of the values, and a
// command that needs one is refused with the shell's "state not managed" text instead of running
// against something that does not exist.
#pragma once

#include <string_view>

namespace kelvane::ipc {

// S, parameter "state": the shared handles to the account, Sorbel, workspace and agent services,
// registered once by the setup hook.
class AppState {
 public:
  virtual ~AppState() = default;
};

// D, parameter "dev": the per-session dev-server manager.
class DevServer {
 public:
  virtual ~DevServer() = default;
};

// T, parameter "term": the terminal manager.
class TerminalManager {
 public:
  virtual ~TerminalManager() = default;
};

// A, parameter "app": the running application (windows, events, plugins).
class AppHandle {
 public:
  virtual ~AppHandle() = default;
};

// W, parameter "window": the window of the calling webview ("main", or "session-" and a suffix).
class CallingWindow {
 public:
  virtual ~CallingWindow() = default;
  [[nodiscard]] virtual std::string_view label() const = 0;
};

// The managed values, looked up by type. Each lookup answers null when the value is not managed;
// the returned object lives until the application ends.
class ManagedState {
 public:
  virtual ~ManagedState() = default;
  [[nodiscard]] virtual AppState* app_state() = 0;
  [[nodiscard]] virtual DevServer* dev_server() = 0;
  [[nodiscard]] virtual TerminalManager* terminal_manager() = 0;
  [[nodiscard]] virtual AppHandle* app_handle() = 0;
};

// A build whose host registers no managed value yet.
class NoManagedState final : public ManagedState {
 public:
  AppState* app_state() override { return nullptr; }
  DevServer* dev_server() override { return nullptr; }
  TerminalManager* terminal_manager() override { return nullptr; }
  AppHandle* app_handle() override { return nullptr; }
};

}  // namespace kelvane::ipc
