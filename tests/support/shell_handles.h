// What the command tests inject in place of the program's managed state and application handle:
// a managed state that holds only what the case gives, and a handle over a platform and an
// application configuration.
//
//   kelvane::testing::PlatformHandleOver handle(platform, config);
//   kelvane::testing::GivenManagedState managed(nullptr, &handle);
#pragma once

#include "app/context/app_config.h"
#include "app/lib/ipc/injected.h"
#include "app/platform/app_handle.h"
#include "app/platform/shell_platform.h"

namespace kelvane::testing {

class GivenManagedState final : public ipc::ManagedState {
 public:
  GivenManagedState(ipc::AppState* state, ipc::AppHandle* app) : state_(state), app_(app) {}
  ipc::AppState* app_state() override { return state_; }
  ipc::DevServer* dev_server() override { return nullptr; }
  ipc::TerminalManager* terminal_manager() override { return nullptr; }
  ipc::AppHandle* app_handle() override { return app_; }

 private:
  ipc::AppState* state_;
  ipc::AppHandle* app_;
};

class PlatformHandleOver final : public platform::PlatformHandle {
 public:
  PlatformHandleOver(platform::ShellPlatform& platform, const context::AppConfig& config)
      : platform_(platform), config_(config) {}
  platform::ShellPlatform& platform() const override { return platform_; }
  const context::AppConfig& config() const override { return config_; }

 private:
  platform::ShellPlatform& platform_;
  const context::AppConfig& config_;
};

}  // namespace kelvane::testing
