// What the command tests inject in place of the program's application handle: a handle over a
// platform and an application configuration.
//
//   kelvane::testing::PlatformHandleOver handle(platform, config);
//   ipc::testing::GivenManagedState managed(nullptr, &handle);
#pragma once

#include "app/context/app_config.h"
#include "app/platform/app_handle.h"
#include "app/platform/shell_platform.h"

namespace kelvane::testing {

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
