// TestAccountState: the application state of the account commands' tests, over the services the
// test gives it, with the device id "dev-1".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/lib/commands/account/account_commands.h"
#include "app/lib/ipc/handler_registry.h"

namespace kelvane::account_commands::testing {

class TestAccountState final : public ipc::AppState, public AccountState {
 public:
  TestAccountState(auth::AuthService& auth, sorbel::SorbelService& sorbel,
                   const vintrel::Clock& clock)
      : auth_(auth), sorbel_(sorbel), clock_(clock) {}
  auth::AuthService& auth_service() override { return auth_; }
  sorbel::SorbelService& sorbel_service() override { return sorbel_; }
  std::string device_id() override { return "dev-1"; }
  const vintrel::Clock& clock() override { return clock_; }
  void record_model_bind(std::string_view source,
                         const std::optional<std::string>& account_id) override {
    model_binds.push_back(std::string(source) + " " + account_id.value_or("-"));
  }

  // "{source} {account id or -}" of every event recorded.
  std::vector<std::string> model_binds;

 private:
  auth::AuthService& auth_;
  sorbel::SorbelService& sorbel_;
  const vintrel::Clock& clock_;
};

}  // namespace kelvane::account_commands::testing
