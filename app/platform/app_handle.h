// PlatformHandle: the application handle (A) that commands receive, as the shell's platform and
// the compiled-in application configuration; PlatformWindow: the calling window (W) as a window
// of that platform.
//
// Command modules never see the shell's own handle type; they find these views of what the
// dispatcher injects.
//
//   auto handle = platform::platform_handle_of(call);
//   if (!handle) return Err(handle.error());
//   (void)(*handle)->platform().open_path(folder);
//   auto window = platform::platform_window_of(call);
//   (void)(*window)->platform().minimize_window((*window)->label());
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "app/context/app_config.h"
#include "app/lib/ipc/command_dispatcher.h"
#include "app/lib/ipc/handler_registry.h"
#include "app/platform/shell_platform.h"
#include "engine/toolkit/result.h"

namespace kelvane::platform {

class PlatformHandle : public ipc::AppHandle {
 public:
  [[nodiscard]] virtual ShellPlatform& platform() const = 0;
  [[nodiscard]] virtual const context::AppConfig& config() const = 0;
};

// The platform handle of a call that injects the application handle, or the shell's refusal.
[[nodiscard]] inline vintrel::Result<PlatformHandle*, std::string>
platform_handle_of(const ipc::Call& call) {
  auto* handle = dynamic_cast<PlatformHandle*>(call.app);
  if (handle == nullptr) return vintrel::Err(ipc::not_managed_text("app", call.spec.name));
  return handle;
}

// The window of the calling page, on the platform that made it.
class PlatformWindow final : public ipc::CallingWindow {
 public:
  PlatformWindow(ShellPlatform& platform, std::string label)
      : platform_(platform), label_(std::move(label)) {}
  [[nodiscard]] std::string_view label() const override { return label_; }
  [[nodiscard]] ShellPlatform& platform() const { return platform_; }

 private:
  ShellPlatform& platform_;
  std::string label_;
};

// The calling window of a call that injects it, or the shell's refusal.
[[nodiscard]] inline vintrel::Result<PlatformWindow*, std::string>
platform_window_of(const ipc::Call& call) {
  auto* window = dynamic_cast<PlatformWindow*>(call.window.get());
  if (window == nullptr) return vintrel::Err(ipc::not_managed_text("window", call.spec.name));
  return window;
}

}  // namespace kelvane::platform
