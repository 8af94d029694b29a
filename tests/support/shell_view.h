// The managed application state of command tests that need the shell's services: a signed-out
// account, a fake hosted model service, the given project registry, unstored telemetry events
// and background jobs the test may wait for.
//
//   auto workspace = workspace::WorkspaceService::new_default();
//   ShellView state(*workspace);
//   ipc::testing::GivenManagedState managed(&state);
//   state.jobs.wait_idle();
#pragma once

#include <memory>
#include <utility>

#include "app/lib/command_helpers/command_helpers.h"
#include "app/lib/ipc/injected.h"
#include "tests/support/fake_sorbel.h"

namespace kelvane::testing {

class ShellView final : public ipc::AppState, public gui::ShellState {
 public:
  explicit ShellView(std::shared_ptr<workspace::WorkspaceService> workspace)
      : workspace_(std::move(workspace)) {}
  auth::AuthService& auth_service() override { return auth_; }
  sorbel::SorbelService& sorbel_service() override {
    return stored_slots != nullptr ? *stored_slots : sorbel;
  }
  workspace::WorkspaceService& workspace_service() override { return *workspace_; }
  gui::AppEvents& app_events() override { return events_; }
  gui::BackgroundJobs& background_jobs() override { return jobs; }

  FakeSorbelService sorbel;
  // When set, the slots the state answers instead of `sorbel`.
  sorbel::SorbelService* stored_slots = nullptr;
  gui::BackgroundJobs jobs;

 private:
  // Nobody is signed in until a test signs in.
  auth::StoredAuthService auth_{auth::auth_file_path(), {}, vintrel::Clock::real(), {}};
  std::shared_ptr<workspace::WorkspaceService> workspace_;
  gui::UnstoredAppEvents events_;
};

}  // namespace kelvane::testing
